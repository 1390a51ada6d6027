'use strict';
// The connect screen as the frontend model draws it, in the three themes: the form with its PIN
// field, the fingerprint line and its badges, the loud warning of a changed key, the Connect
// buttons, the status line and the folded form; the session card from connecting to its outcome
// with the countdown ring; the host rows with their marks and buttons, hostile texts included.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const S = require('../js/screens.js');
const M = require('../js/model.js');
const H = require('./lib/markup.js');
const R = require('./lib/records.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
useLang('en');
const FP = 'ZV1-7A3F-22C9-5B10-99QX';
const SERVER = 'rdv.example.net:7301';
const THEMES = ['a', 'b', 'c'];

// A model on the connect screen with the given hosts and form.
function model(o) {
  const opt = o || {};
  const m = M.createModel(S, R.uiState({ theme: opt.theme || 'a', recent: [] }));
  m.setHosts(opt.hosts || []);
  for (const [k, v] of Object.entries(opt.form || {})) m.setField(k, v);
  if (opt.pinLen) m.setPinLen(opt.pinLen);
  if (opt.saved) m.setClientSettings({ 'rendezvous.server': opt.saved });
  return m;
}
function draw(m, theme, now) {
  return H.parse(S.render('connect', theme, m.screenData(now === undefined ? 0 : now)).body);
}
const one = (tree, attr, value) => {
  const got = H.byAttr(tree, attr, value);
  assert.equal(got.length, 1, `${attr}=${value}: ${got.length} elements`);
  return got[0];
};
const none = (tree, attr, value) => assert.equal(H.byAttr(tree, attr, value).length, 0, `${attr}=${value}`);
const text = (el) => H.textOf(el).replace(/\s+/g, ' ').trim();
const hasClass = (el, c) => (el.attrs.class || '').split(/\s+/).includes(c);
const favourite = (o) => R.hostListEntry({ favorite: true, trusted: true, fingerprint: FP, pin_saved: true, pin_fingerprint: FP, ...o });

describe('the form', () => {
  test('the PIN field never holds a value; its dots follow the typed length in each theme', () => {
    for (const [theme, cls] of [['a', 'pin-dots'], ['b', 'b-pin'], ['c', 'c-pin']]) {
      const tree = draw(model({ theme, pinLen: 4 }), theme);
      const pin = one(tree, 'data-pin');
      assert.equal(pin.attrs.type, 'password');
      assert.equal(pin.attrs.value, undefined, theme);
      assert.deepEqual([pin.attrs.inputmode, pin.attrs.maxlength, pin.attrs.autocomplete, pin.attrs.spellcheck], ['numeric', '6', 'off', 'false']);
      assert.equal(pin.attrs.placeholder, '6 digits');
      const dots = one(tree, 'data-pin-dots');
      assert.ok(hasClass(dots, cls), theme);
      assert.deepEqual(dots.children.filter((c) => c.name === 'i').map((i) => hasClass(i, 'f')), [true, true, true, true, false, false], theme);
    }
  });

  test('"saved" stands in the PIN field only under all four conditions, compared trimmed and case-blind', () => {
    const byId = { mode: 'id', id: '271951601', server: SERVER };
    const rows = [
      ['a favourite by ID on its server', [favourite()], byId, true],
      ['the server typed in other case and with blanks', [favourite()], { ...byId, server: ' RDV.example.NET:7301 ' }, true],
      ['the fingerprint typed in lower case', [favourite()], { ...byId, fingerprint: FP.toLowerCase() }, true],
      ['another fingerprint typed', [favourite()], { ...byId, fingerprint: 'ZV1-0000-0000-0000' }, false],
      ['another server', [favourite()], { ...byId, server: 'other.example:1' }, false],
      ['an ID favourite without a server', [favourite({ server: '' })], { ...byId, server: '' }, false],
      ['an ID favourite without a server, a server typed', [favourite({ server: '' })], byId, false],
      ['no PIN saved', [favourite({ pin_saved: false })], byId, false],
      // A saved PIN whose key was removed waits for the next one: with no key typed, or the
      // key the journal records by now, but never with another typed key.
      ['a PIN that waits for a key', [favourite({ pin_fingerprint: '', trusted: false, fingerprint: '' })], byId, true],
      ['a PIN that waits for a key, a key typed', [favourite({ pin_fingerprint: '', trusted: false, fingerprint: '' })],
        { ...byId, fingerprint: 'ZV1-0000-0000-0000' }, false],
      ['a PIN that waits for a key, the recorded key typed', [favourite({ pin_fingerprint: '' })], { ...byId, fingerprint: FP.toLowerCase() }, true],
      ['a PIN that waits for a key, another key than the recorded one typed', [favourite({ pin_fingerprint: '' })],
        { ...byId, fingerprint: 'ZV1-0000-0000-0000' }, false],
      ['not a favourite', [favourite({ favorite: false })], byId, false],
      ['by address, no server needed', [favourite({ key: '10.0.0.5:47989', mode: 'address', address: '10.0.0.5:47989', id: '', server: '' })],
        { mode: 'address', address: ' 10.0.0.5:47989 ' }, true],
    ];
    for (const [label, hosts, form, saved] of rows) {
      for (const theme of THEMES) {
        const pin = one(draw(model({ theme, hosts, form }), theme), 'data-pin');
        assert.equal(pin.attrs.placeholder, saved ? 'saved' : '6 digits', `${label} ${theme}`);
        assert.equal('data-pin-from-store' in pin.attrs, saved, `${label} ${theme}`);
      }
    }
  });

  test('the server line warns without a server and shows it with a link to change it', () => {
    for (const theme of THEMES) {
      let tree = draw(model({ theme, form: { mode: 'id', id: '271951601', server: '  ' } }), theme);
      let line = one(tree, 'data-server-line');
      assert.match(text(line), /The rendezvous server is not set/);
      assert.equal(H.byAttr(line, 'data-nav', 'app-launch').length, 1);
      tree = draw(model({ theme, form: { mode: 'id', id: '271951601', server: SERVER } }), theme);
      line = one(tree, 'data-server-line');
      assert.equal(text(line), 'via server ' + SERVER + ' · change');
      assert.equal(H.all(line, (e) => e.name === 'code')[0].children[0].text, SERVER);
      none(draw(model({ theme, form: { mode: 'address', address: 'h:1' } }), theme), 'data-server-line');
    }
  });

  test('the mode switch, the host field and the paste button follow the mode', () => {
    for (const theme of THEMES) {
      let tree = draw(model({ theme, form: { mode: 'id', id: '271 951 601' } }), theme);
      assert.ok(hasClass(one(tree, 'data-mode', 'id'), 'on'));
      assert.ok(!hasClass(one(tree, 'data-mode', 'address'), 'on'));
      const id = one(tree, 'data-field', 'id');
      assert.deepEqual([id.attrs.value, id.attrs.placeholder, id.attrs.spellcheck, id.attrs.autocomplete], ['271 951 601', '271 951 601', 'false', 'off']);
      one(tree, 'data-action', 'paste-clip');
      tree = draw(model({ theme, form: { mode: 'address', address: '10.0.0.5:1' } }), theme);
      assert.equal(one(tree, 'data-field', 'address').attrs.placeholder, '192.168.1.24:47989');
      none(tree, 'data-action', 'paste-clip');
      none(tree, 'data-field', 'id');
    }
  });
});

describe('the fingerprint', () => {
  const known = R.hostListEntry({ trusted: true, fingerprint: FP });
  const byId = { mode: 'id', id: '271951601', server: SERVER };

  test('stays folded unless blocked, typed or unfolded', () => {
    for (const theme of THEMES) {
      const m = model({ theme, hosts: [known], form: { ...byId, id: '123456789' } });
      let tree = draw(m, theme);
      one(tree, 'data-fp-folded');
      one(tree, 'data-action', 'fp-open');
      none(tree, 'data-field', 'fingerprint');
      m.openFingerprint();
      tree = draw(m, theme);
      const field = one(tree, 'data-field', 'fingerprint');
      // The shape of a real fingerprint: eight groups after the prefix.
      assert.match(field.attrs.placeholder, /^ZV1(-[0-9A-HJKMNP-TV-Z]{4}){8}$/);
      one(draw(model({ theme, form: { ...byId, fingerprint: ' x ' } }), theme), 'data-fp-open');
      none(draw(model({ theme, form: { ...byId, fingerprint: '   ' } }), theme), 'data-fp-open');
    }
  });

  test('its badge: blocked, mismatch (exact), known, set by hand, first connection; theme c in short words', () => {
    const changed = R.hostListEntry({ trusted: true, fingerprint: FP, fingerprint_changed: 'ZV1-NEW1-NEW2-NEW3' });
    const rows = [
      ['blocked', [changed], FP, 'changed', 'fingerprint changed', 'fp changed', 'err'],
      ['another key typed', [known], 'ZV1-0000-1111-2222', 'mismatch', 'differs from the recorded one', 'mismatch', 'err'],
      ['the same key in lower case', [known], FP.toLowerCase(), 'mismatch', 'differs from the recorded one', 'mismatch', 'err'],
      ['the same key', [known], ' ' + FP + ' ', 'known', 'known host', 'known', 'ok'],
      ['a known host, nothing typed', [known], '', 'known', 'known host', 'known', 'ok'],
      ['an unknown host, a key typed', [], FP, 'manual', 'set by hand', 'pinned', 'accent'],
      ['an unknown host', [], '', 'first', 'first connection', 'TOFU', 'warn'],
    ];
    for (const [label, hosts, fingerprint, which, en, c, tone] of rows) {
      for (const theme of THEMES) {
        const m = model({ theme, hosts, form: { ...byId, fingerprint } });
        m.openFingerprint();
        const badge = one(draw(m, theme), 'data-fp-badge');
        assert.equal(badge.attrs['data-fp-badge'], which, `${label} ${theme}`);
        assert.equal(text(badge), theme === 'c' ? c : en, `${label} ${theme}`);
        assert.ok(hasClass(badge, tone), `${label} ${theme}`);
      }
    }
  });

  test('a blocked host: the loud warning under the form, both Connect buttons disabled, the card not repeating it', () => {
    const changed = R.hostListEntry({ trusted: true, fingerprint: FP, fingerprint_changed: 'ZV1-NEW1-NEW2-NEW3' });
    for (const theme of THEMES) {
      const m = model({ theme, hosts: [changed], form: byId });
      m.setSession(R.sessionStatus({ state: 'closed', exit: 'fingerprint_changed', exit_code: 5, key: 'id:271951601',
        fingerprint_changed: { expected: FP, observed: 'ZV1-NEW1-NEW2-NEW3' } }), 0);
      const tree = draw(m, theme);
      const alert = one(tree, 'data-fp-changed');
      assert.equal(alert.attrs.role, 'alert');
      assert.match(text(alert), /Recorded: ZV1-7A3F-22C9-5B10-99QX/);
      assert.match(text(alert), /Presented by the host: ZV1-NEW1-NEW2-NEW3/);
      const connects = H.byAttr(tree, 'data-action', 'connect');
      assert.equal(connects.length, 2, theme);
      for (const b of connects) assert.ok('disabled' in b.attrs, theme);
      one(tree, 'data-exit', 'fingerprint_changed');
    }
  });

  test('an unblocked card of a changed key carries the warning with the code and the log', () => {
    for (const theme of THEMES) {
      const m = model({ theme, form: { mode: 'address', address: 'other:1' } });
      m.setSession(R.sessionStatus({ state: 'closed', exit: 'fingerprint_changed', exit_code: 5, log: '/tmp/l.log',
        fingerprint_changed: { expected: '', observed: 'ZV1-NEW1' } }), 0);
      const alert = one(draw(m, theme), 'data-fp-changed');
      assert.match(text(alert), /Recorded: unknown/);
      assert.match(text(alert), /\(code 5\)log: \/tmp\/l\.log$/);
    }
  });
});

describe('the status line, the Connect button and the folded form', () => {
  test('reads "Not connected" without a card, the error when there is one, nothing beside a card', () => {
    for (const theme of THEMES) {
      const m = model({ theme });
      assert.equal(text(one(draw(m, theme), 'data-status')), 'Not connected');
      m.setError('Something is wrong <b>');
      const err = one(draw(m, theme), 'data-status');
      assert.equal(text(err), 'Something is wrong <b>');
      assert.ok(hasClass(err, 'err'));
      m.setError('');
      m.setSession(R.sessionStatus({ state: 'closed', exit: 'clean' }), 0);
      assert.equal(text(one(draw(m, theme), 'data-status')), '');
    }
  });

  test('while a session is active the form folds into one line and Connect is disabled', () => {
    for (const theme of THEMES) {
      const m = model({ theme, form: { mode: 'address', address: '10.0.0.5:47989' } });
      m.setSession(R.sessionStatus({ state: 'connecting', target: '' }), 0);
      let tree = draw(m, theme);
      assert.equal(text(one(tree, 'data-form-collapsed')), 'Connecting to: 10.0.0.5:47989 (the form is unavailable during a session)');
      none(tree, 'data-connect-form');
      none(tree, 'data-mode');
      none(tree, 'data-action', 'connect');
      m.setPinLen(6);
      m.setSession(R.sessionStatus({ state: 'connected', target: 'h.example:1', connected_ms: 0 }), 0);
      tree = draw(m, theme);
      assert.equal(text(one(tree, 'data-form-collapsed')), 'Connecting to: h.example:1 · PIN entered (the form is unavailable during a session)');
    }
  });

  test('the lightning icon on Connect except in theme c, whose button row ends with the state', () => {
    for (const theme of THEMES) {
      const tree = draw(model({ theme }), theme);
      const b = one(tree, 'data-action', 'connect');
      assert.equal(H.all(b, (e) => e.name === 'svg').length, theme === 'c' ? 0 : 1, theme);
      assert.equal(text(b), 'Connect');
    }
    assert.match(text(H.all(draw(model({ theme: 'c' }), 'c'), (e) => hasClass(e, 'conn-btns'))[0]), /state: idle$/);
  });
});

describe('the session card', () => {
  const card = (tree) => one(tree, 'data-session-card');

  test('connected: status, both timers in place, video, keys, the v1 note, show and disconnect', () => {
    for (const theme of THEMES) {
      const m = model({ theme });
      m.setSession(R.sessionStatus({ state: 'connected', target: 'h.example:1', connected_ms: 0 }), 0);
      const tree = draw(m, theme, 65000);
      const c = card(tree);
      assert.ok(!hasClass(c, 'done'));
      assert.equal(text(one(c, 'data-timer')), m.timerText(65000));
      none(c, 'data-stalled');
      assert.match(text(c), /Cursor into the window: Ctrl\+Alt\+Shift\+Z/);
      assert.match(text(c), /without the v2 contract/);
      one(c, 'data-action', 'show-stream');
      assert.ok(!('disabled' in one(c, 'data-action', 'disconnect').attrs));
      none(c, 'data-action', 'session-dismiss');
      assert.equal(H.all(c, (e) => hasClass(e, 'link') && e.name === 'span').length, 5, 'five links of the chain');
    }
  });

  test('stalled: the stalled time, its note; closing: Disconnect disabled', () => {
    for (const theme of THEMES) {
      const m = model({ theme });
      m.setSession(R.sessionStatus({ state: 'stalled', connected_ms: 0, stalled_ms: 4000 }), 0);
      const c = card(draw(m, theme, 10000));
      assert.equal(text(one(c, 'data-stalled')), m.stalledText(10000));
      one(c, 'data-timer');
      assert.match(text(one(c, 'data-stalled-note')), /Nothing is received from the host/);
      m.setSession(R.sessionStatus({ state: 'closing' }), 11000);
      const closing = card(draw(m, theme, 11000));
      assert.ok('disabled' in one(closing, 'data-action', 'disconnect').attrs);
      none(closing, 'data-action', 'show-stream');
    }
  });

  test('closed: the outcome with its code except for clean and host_disconnected, again, the log, the ring', () => {
    const rows = [
      ['clean', 0, 'off', false],
      ['host_disconnected', 4, 'warn', false],
      ['bad_pin', 3, 'err', true],
      ['host_offline', 2, 'err', true],
    ];
    for (const [exit, code, dot, shown] of rows) {
      for (const theme of THEMES) {
        const m = model({ theme });
        m.setSession(R.sessionStatus({ state: 'connecting' }), 0);
        m.setSession(R.sessionStatus({ state: 'closed', exit, exit_code: code, log: '/logs/s.log' }), 1000);
        const c = card(draw(m, theme, 1000));
        assert.ok(hasClass(c, 'done'));
        const n = one(c, 'data-exit', exit);
        assert.equal(/\(code \d\)/.test(text(n)), shown, `${exit} ${theme}`);
        assert.match(text(n), /log: \/logs\/s\.log$/);
        one(c, 'data-action', 'open-logs');
        assert.equal(text(one(c, 'data-action', 'connect')), 'Connect again');
        const head = H.all(c, (e) => hasClass(e, 'sess-head'))[0];
        assert.ok(H.all(head, (e) => hasClass(e, 'dot') && hasClass(e, dot)).length === 1, `${exit} dot ${dot}`);
        const close = one(c, 'data-autoclose');
        assert.equal(close.attrs['data-action'], 'session-dismiss');
        assert.equal(close.attrs.title, 'Closes in 60 s');
        assert.equal(close.attrs['aria-label'], 'Close');
        const ring = one(close, 'data-ring');
        assert.deepEqual([ring.attrs.r, ring.attrs.cx, ring.attrs.cy, ring.attrs['stroke-dasharray'], ring.attrs['stroke-dashoffset']], ['11', '14', '14', '69.12', '0.00']);
        assert.equal(text(one(close, 'data-autoclose-count')), '60');
        assert.equal(one(close, 'data-autoclose-count').attrs['aria-hidden'], 'true');
      }
    }
  });

  test('the ring follows the minute left; a dismissed card is gone until the next session', () => {
    const m = model();
    m.setSession(R.sessionStatus({ state: 'closed', exit: 'clean' }), 0);
    m.autoCloseTick(15000, false);
    const close = one(draw(m, 'a', 15000), 'data-autoclose');
    assert.equal(one(close, 'data-ring').attrs['stroke-dashoffset'], S.ringOffset(0.75));
    assert.equal(close.attrs.title, 'Closes in 45 s');
    m.dismissSession();
    none(draw(m, 'a'), 'data-session-card');
    assert.equal(text(one(draw(m, 'a'), 'data-status')), 'Not connected');
  });
});

describe('the host list', () => {
  const row = (tree, key) => H.byAttr(tree, 'data-key', key).find((e) => e.attrs['data-action'] === 'pick');

  test('titles, names and sub lines: grouped IDs, short fingerprints, a server only when not the default', () => {
    const rows = [
      [R.hostListEntry({ id: '271951601', fingerprint: 'ZV1-7A3F-22C9-5B10-99QX' }), 'ID 271 951 601', 'ZV1-7A3F…99QX · rdv.example.net:7301'],
      [R.hostListEntry({ id: '27195160', key: 'id:27195160', fingerprint: 'ZV1-7A3F' }), 'ID 27195160', 'ZV1-7A3F · rdv.example.net:7301'],
      [R.hostListEntry({ key: 'id:1', id: '1', fingerprint: 'zv1-7a3f-22c9-5b10', server: SERVER }), 'ID 1', 'zv1-7a3f-22c9-5b10 · rdv.example.net:7301'],
      [R.hostListEntry({ key: 'id:2', id: '2', fingerprint: '', server: 'default.example:1' }), 'ID 2', 'no fingerprint saved'],
      [R.hostListEntry({ key: 'id:3', id: '3', name: 'Office', favorite: true, fingerprint: 'ZV1-AAAA-BBBB-CCCC' }), 'Office', 'ID 3 · ZV1-AAAA…CCCC · rdv.example.net:7301'],
      [R.hostListEntry({ key: 'h:1', mode: 'address', address: 'h:1', id: '', server: 'x' }), 'h:1', 'no fingerprint saved'],
    ];
    const m = model({ hosts: rows.map((r) => r[0]), saved: 'default.example:1' });
    for (const theme of ['a', 'b']) {
      const tree = draw(m, theme);
      for (const [e, name, sub] of rows) {
        const r = row(tree, e.key);
        assert.equal(text(H.all(r, (x) => hasClass(x, 'host-name'))[0]), name, `${theme} ${e.key}`);
        const subEl = H.all(r, (x) => hasClass(x, 'host-sub'))[0];
        assert.equal(text(subEl), sub, `${theme} ${e.key}`);
        assert.equal(subEl.attrs.title, e.fingerprint, 'the tooltip holds the whole fingerprint');
      }
    }
    const c = draw(m, 'c');
    assert.equal(text(H.all(row(c, 'id:2'), (x) => hasClass(x, 'host-sub'))[0]), 'no fingerprint saved · recent');
  });

  test('marks and buttons: dot, trust badge, PIN mark, star, pencil, forget; b avatars, c forget as text', () => {
    const hosts = [
      R.hostListEntry({ key: 'id:1', id: '1', trusted: true, fingerprint: FP }),
      R.hostListEntry({ key: 'id:2', id: '2', trusted: true, fingerprint: FP, fingerprint_changed: 'ZV1-NEW1' }),
      R.hostListEntry({ key: 'h:3', mode: 'address', address: 'h:3', id: '', favorite: true, pin_saved: true, pin_fingerprint: FP }),
    ];
    for (const theme of THEMES) {
      const tree = draw(model({ theme, hosts }), theme);
      const [trusted, changed, fav] = ['id:1', 'id:2', 'h:3'].map((k) => row(tree, k));
      if (theme === 'b') {
        assert.deepEqual([trusted, fav].map((r) => text(H.all(r, (x) => hasClass(x, 'avatar'))[0])), ['ID', 'IP']);
      } else {
        const dot = (r) => H.all(r, (x) => hasClass(x, 'dot'))[0].attrs.class;
        assert.deepEqual([trusted, changed, fav].map(dot), ['dot ok', 'dot warn', 'dot off'], theme);
      }
      one(changed, 'data-host-changed');
      none(trusted, 'data-host-changed');
      if (theme !== 'c') {
        assert.equal(text(H.all(trusted, (x) => hasClass(x, 'badge'))[0]), 'trusted');
        assert.equal(text(H.all(fav, (x) => hasClass(x, 'badge'))[0]), 'recent');
      } else {
        assert.match(text(H.all(trusted, (x) => hasClass(x, 'host-sub'))[0]), / · known$/);
        assert.equal(text(one(changed, 'data-host-changed')), 'fp changed');
      }
      const pin = one(fav, 'data-pin-saved');
      assert.equal(pin.attrs.title, 'PIN saved');
      assert.equal(text(pin), 'PIN');
      none(trusted, 'data-pin-saved');
      assert.ok(hasClass(fav, 'fav') && !hasClass(trusted, 'fav'));
      const star = one(fav, 'data-action', 'fav-toggle');
      assert.deepEqual([star.attrs['aria-pressed'], star.attrs.title, star.attrs['data-key']], ['true', 'Remove from favorites', 'h:3']);
      assert.equal(one(trusted, 'data-action', 'fav-toggle').attrs.title, 'Add to favorites');
      assert.equal(one(fav, 'data-action', 'fav-edit').attrs.title, 'Name and PIN');
      none(trusted, 'data-action', 'fav-edit');
      const forget = one(fav, 'data-action', 'forget');
      if (theme === 'c') assert.equal(text(forget), 'forget');
      else assert.equal(forget.attrs.title, 'Forget host');
    }
  });

  test('an empty list says so; hostile names, targets and log paths stay text', () => {
    for (const theme of THEMES) {
      assert.equal(text(one(draw(model({ theme }), theme), 'data-hosts-empty')), theme === 'c' ? 'no known hosts' : 'No known hosts yet: a host appears here after the first connection.');
    }
    for (const hostile of Object.values(R.HOSTILE)) {
      const hosts = [R.hostListEntry({ key: hostile, name: hostile, favorite: true, fingerprint: hostile, server: hostile, mode: 'address', address: hostile })];
      for (const theme of THEMES) {
        const m = model({ theme, hosts, form: { mode: 'address', address: hostile } });
        m.setSession(R.sessionStatus({ state: 'closed', exit: 'other', text: hostile, target: hostile, log: hostile, exit_code: 1 }), 0);
        const tree = draw(m, theme);
        assert.deepEqual(H.safetyProblems(tree), [], `${hostile} ${theme}`);
        const seen = H.visibleTexts(tree).join('\n');
        for (const part of [hostile, 'log: ' + hostile]) assert.ok(seen.includes(part), `${part} ${theme}`);
        assert.equal(row(tree, hostile).attrs['data-key'], hostile);
      }
    }
  });
});

test('every text of the screen resolves in ru, en and de', () => {
  const keys = new Set(Object.keys(I.catalogs.en));
  for (const lang of ['ru', 'en', 'de']) {
    useLang(lang);
    for (const theme of THEMES) {
      const m = model({ theme, hosts: [favourite(), R.hostListEntry({ key: 'id:2', id: '2' })], form: { mode: 'id', id: '271951601', server: SERVER } });
      m.setSession(R.sessionStatus({ state: 'closed', exit: 'bad_pin', exit_code: 3, log: '/l' }), 0);
      m.openFingerprint();
      const leaked = H.visibleTexts(draw(m, theme)).flatMap((t) => [...t.matchAll(/[A-Za-z0-9_]+(?:\.[A-Za-z0-9_-]+)+/g)].map((x) => x[0]).filter((k) => keys.has(k)));
      assert.deepEqual(leaked, [], `${lang} ${theme}`);
    }
  }
  useLang('en');
});
