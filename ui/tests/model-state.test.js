'use strict';
// The frontend model's state and operations on plain objects, without a page: its start from
// the init object, refusals that leave the state alone, the connect form, paste, share and
// favourites, the session with its countdown and changed-key marks, the viewer and host
// settings with their profiles and saves, the host role steps, the update and the codec.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const I = require('../js/i18n.js');
const Q = require('../js/quality-profiles.js');
const S = require('../js/screens.js');
const M = require('../js/model.js');
const R = require('./lib/records.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
const model = (init) => M.createModel(S, init === undefined ? R.uiState() : init);
const snapshot = (m) => JSON.stringify(m.state);
const FP = 'ZV1-7A3F-22C9-5B10';
const trusted = (o) => R.hostListEntry({ fingerprint: FP, trusted: true, ...o });

describe('start', () => {
  test('takes theme, platform, build, language, Advanced and the form of the first recent host', () => {
    const m = model(R.uiState({
      theme: 'c', platform: 'macos', build: 'deadbeef', language: 'de', show_advanced: true,
      recent: [{ mode: 'address', address: '10.0.0.5:47989', fingerprint: FP }, R.recentHost()],
    }));
    const s = m.state;
    assert.deepEqual([s.theme, s.platform, s.build, s.language, s.showAdvanced, s.screen], ['c', 'macos', 'deadbeef', 'de', true, 'connect']);
    assert.deepEqual(s.form, { mode: 'address', address: '10.0.0.5:47989', server: '', id: '', fingerprint: FP });
    assert.equal(m.isMac(), true);
    assert.equal(m.tab(), 'connect');
  });

  test('falls back for a missing or malformed init object', () => {
    for (const init of [undefined, null, {}, { theme: 'z', platform: 'linux', build: 7, language: 'fr', show_advanced: 'yes', recent: 'x' }, { recent: [null] }]) {
      const s = M.createModel(S, init).state;
      assert.deepEqual([s.theme, s.platform, s.build, s.language, s.showAdvanced], ['a', 'windows', '', 'auto', false], JSON.stringify(init));
      assert.deepEqual(s.form, S.FORM_EMPTY);
      assert.equal(s.session.state, 'idle');
    }
    assert.deepEqual(M.createModel(S, { recent: [R.recentHost({ mode: 'relay' })] }).state.form.mode, 'id');
  });

  test('has the constants of the window', () => {
    assert.equal(M.AUTO_CLOSE_MS, 60000);
    assert.deepEqual(M.TABS.map((t) => [t.tab, t.label, t.home]), [
      ['host', 'app.tab.host', 'host-main'], ['connect', 'app.tab.connect', 'connect'], ['settings', 'app.tab.settings', 'client-screen'],
    ]);
    assert.deepEqual(M.TAB_HOME, { host: 'host-main', connect: 'connect', settings: 'client-screen' });
    assert.deepEqual(M.FIELDS, ['mode', 'address', 'server', 'id', 'fingerprint']);
    assert.deepEqual(M.LANGUAGES, ['auto', 'ru', 'en', 'de']);
    const rows = [['host-main', 'host'], ['connect', 'connect'], ['dev', 'settings'], ['client-quality', 'settings'], ['host-video', 'settings'], ['app-about', 'settings'], ['stream', null], ['x', null]];
    for (const [screen, tab] of rows) assert.equal(M.tabOf(screen), tab, screen);
  });

  test('takes the built-in rendezvous server from the program, the configuration reader\'s', (t) => {
    assert.equal(model({ rendezvous_default: ' rdv.builtin.test:7301 ' }).state.rendezvousDefault, 'rdv.builtin.test:7301');
    assert.equal(model({}).state.rendezvousDefault, '', 'a program that names none');
    assert.equal(model({ rendezvous_default: 7301 }).state.rendezvousDefault, '');
    const tool = process.env.ZV_PROFILE_DEFAULTS;
    if (!tool || !fs.existsSync(tool)) {
      t.skip('pages-profile-defaults is not built (set ZV_PROFILE_DEFAULTS; ctest does once it is built)');
      return;
    }
    // The scripts hold no copy of it: the reader's value is whatever the build names.
    const defaults = JSON.parse(execFileSync(tool, { encoding: 'utf8' }));
    assert.equal(typeof defaults.builtin['rendezvous.server'], 'string');
    const scripts = fs.readdirSync(path.join(__dirname, '..', 'js')).map((f) => fs.readFileSync(path.join(__dirname, '..', 'js', f), 'utf8')).join('\n');
    if (defaults.builtin['rendezvous.server'] !== '') assert.ok(!scripts.includes(defaults.builtin['rendezvous.server']));
    assert.ok(!/\.example:7301/.test(scripts), 'no placeholder server in the scripts');
  });
});

describe('unknown values', () => {
  test('are refused and leave the state as it was', () => {
    const m = model();
    m.setHostRole(R.hostRoleView());
    m.shareSet('fp', true);
    const before = snapshot(m);
    const refusals = [
      ['go', () => m.go('nowhere'), false],
      ['setTheme', () => m.setTheme('d'), false],
      ['setTheme to the current one', () => m.setTheme('a'), false],
      ['setLanguage', () => m.setLanguage('fr'), false],
      ['setField name', () => m.setField('pin', '123456'), false],
      ['setField mode', () => m.setField('mode', 'relay'), false],
      ['setLogLevel scope', () => m.setLogLevel('server', 'info'), false],
      ['setLogLevel level', () => m.setLogLevel('client', 'trace'), false],
      ['setHostMode', () => m.setHostMode('agent'), false],
      ['setHostSettings without a mode', () => m.setHostSettings(R.hostSettingsView({ mode: 'x' })), false],
      ['hostSettingsApplied without a mode', () => m.hostSettingsApplied({ loaded: true }), false],
      ['roleClick', () => m.roleClick('admin'), null],
      ['accessRequest', () => m.accessRequest('everyone'), null],
      ['shareSet while closed', () => m.shareSet('fp', false), false],
      ['setSession without a state', () => m.setSession({ key: 'k' }, 0), false],
      ['setSession of a non-object', () => m.setSession('connected', 0), false],
      ['setCodec of a non-object', () => m.setCodec('installed'), false],
      ['pickHost of an unknown key', () => m.pickHost('id:1'), false],
      ['favOpen of an unknown key', () => m.favOpen('id:1'), false],
      ['applyClientProfile before the settings arrive', () => m.applyClientProfile('speed'), false],
      ['applyHostProfile before the view arrives', () => m.applyHostProfile('speed'), false],
      ['roleFlowContinue without a confirm step', () => m.roleFlowContinue(), null],
      ['dismissUpdate without an offer', () => m.dismissUpdate(), false],
    ];
    for (const [name, op, want] of refusals) {
      assert.equal(op(), want, name);
      assert.equal(snapshot(m), before, name);
    }
  });

  test('missing payloads become empty records or null, lists that are no list empty', () => {
    const m = model();
    m.setHost(null);
    m.setAppHost(undefined);
    m.setHostRole(5);
    m.setUpdate('new');
    m.setHosts({ 0: R.hostListEntry() });
    m.setAutostart([]);
    assert.deepEqual([m.state.host, m.state.appHost, m.state.hostRole, m.state.update, m.state.hosts, m.state.autostart], [{}, {}, null, null, [], null]);
    m.setHosts([R.hostListEntry(), null, 'x']);
    assert.equal(m.state.hosts.length, 1);
  });

  test('store command rejections as messages', () => {
    const m = model();
    const rows = [
      [I.msg('fav.err.no_host'), { key: 'fav.err.no_host' }],
      [new Error('pipe broken'), 'pipe broken'],
      ['plain', 'plain'],
      [null, ''],
      [404, '404'],
    ];
    for (const [err, want] of rows) {
      for (const store of ['setError', 'appHostError', 'hostRoleError', 'updateError', 'autostartError', 'languageError', 'settingsError', 'codecError', 'setHostMessage', 'setStreamMessage']) {
        m[store](err);
      }
      for (const field of ['error', 'appHostError', 'hostRoleError', 'updateError', 'autostartError', 'languageError', 'settingsMessage', 'codecMessage', 'hostMessage', 'streamMessage']) {
        assert.deepEqual(m.state[field], want, `${field} ${String(err)}`);
      }
    }
  });
});

describe('connect form', () => {
  const hosts = [trusted({ key: 'id:271951601', id: '271951601' }), trusted({ key: 'id:111222333', id: '111222333', fingerprint: 'ZV1-1111-2222' })];

  test('the fingerprint follows the host: filled for a known one, cleared for another, kept while the host stays', () => {
    const m = model(R.uiState({ recent: [] }));
    m.setHosts(hosts);
    m.setField('id', '271 951 601');
    assert.equal(m.state.form.fingerprint, FP);
    m.setField('id', '271951601');
    assert.equal(m.state.form.fingerprint, FP, 'the same key');
    m.setField('id', '111222333');
    assert.equal(m.state.form.fingerprint, 'ZV1-1111-2222');
    m.setField('id', '999888777');
    assert.equal(m.state.form.fingerprint, '');
    m.setField('fingerprint', 'ZV1-HAND-TYPED');
    m.setField('server', 'rdv.example.net:7301');
    assert.equal(m.state.form.fingerprint, 'ZV1-HAND-TYPED', 'a server edit keeps it');
    assert.equal(m.state.serverEdited, true);
    m.setField('mode', 'address');
    assert.equal(m.state.form.fingerprint, '', 'another mode is another host');
  });

  test('stores every value as a string', () => {
    const m = model();
    m.setField('id', 271951601);
    m.setField('address', null);
    assert.deepEqual([m.state.form.id, m.state.form.address], ['271951601', '']);
  });

  test('picking a host fills mode, ID and server or address, and the PIN binding before the fingerprint', () => {
    const m = model(R.uiState({ recent: [] }));
    m.setHosts([
      R.hostListEntry({ key: 'id:5', id: '000000005', server: 'own.example.net:7301', fingerprint: FP, pin_fingerprint: 'ZV1-PIN', favorite: true }),
      R.hostListEntry({ key: 'id:6', id: '000000006', server: '', fingerprint: FP }),
      R.hostListEntry({ key: '10.0.0.9:47989', mode: 'address', id: '', server: '', address: '10.0.0.9:47989' }),
    ]);
    m.openFingerprint();
    m.setError('old');
    assert.equal(m.pickHost('id:5'), true);
    assert.deepEqual(m.state.form, { mode: 'id', address: '', server: 'own.example.net:7301', id: '000000005', fingerprint: 'ZV1-PIN' });
    assert.deepEqual([m.state.fpOpen, m.state.error, m.state.serverEdited], [false, '', true]);
    m.pickHost('id:6');
    assert.deepEqual([m.state.form.server, m.state.form.fingerprint], ['own.example.net:7301', FP], 'no server of its own keeps the form\'s');
    m.pickHost('10.0.0.9:47989');
    assert.deepEqual([m.state.form.mode, m.state.form.address, m.state.form.fingerprint], ['address', '10.0.0.9:47989', '']);
  });

  test('opening the fingerprint field is news only once; the PIN length is clamped', () => {
    const m = model();
    assert.equal(m.openFingerprint(), true);
    assert.equal(m.openFingerprint(), false);
    for (const [n, want] of [[3, 3], [9, 6], [-1, 0], [2.7, 2], ['4', 0]]) {
      m.setPinLen(n);
      assert.equal(m.state.pinLen, want, String(n));
    }
  });

  describe('connectRequest', () => {
    const byId = R.uiState({ recent: [R.recentHost({ id: ' 271 951 601 ', server: ' rdv.example.net:7301 ', fingerprint: ' ' + FP + ' ' })] });

    test('sends the trimmed form with the PIN and no local cursor', () => {
      const m = model(byId);
      assert.deepEqual(m.connectRequest(' 123456 '), {
        request: { mode: 'id', address: '', server: 'rdv.example.net:7301', id: '271 951 601', pin: '123456', fingerprint: FP, local_cursor: false },
      });
      assert.equal(m.state.error, '');
    });

    test('refuses while a session runs, then a blocked host, then a form error', () => {
      const m = model(byId);
      m.setSession(R.sessionStatus({ state: 'connected', key: 'id:1' }), 0);
      assert.deepEqual(m.connectRequest(''), { error: { key: 'form.err.session_active' }, field: null });
      m.setSession(R.sessionStatus({ state: 'closed', exit: 'clean' }), 1);
      m.setHosts([trusted({ fingerprint_changed: 'ZV1-NEW' })]);
      assert.deepEqual(m.connectRequest('12'), { error: { key: 'form.err.fp_changed' }, field: 'fingerprint' });
      assert.deepEqual(m.state.error, { key: 'form.err.fp_changed' });
      m.setHosts([]);
      assert.deepEqual(m.connectRequest('12'), { error: { key: 'form.err.pin' }, field: 'pin' });
      assert.deepEqual(m.state.error, { key: 'form.err.pin' });
    });

    test('a changed key of the window blocks as a list entry does; forgetting lifts the window\'s mark', () => {
      const m = model(byId);
      m.setSession(R.sessionStatus({ state: 'closed', key: 'id:271951601', exit: 'fingerprint_changed', fingerprint_changed: { expected: FP, observed: 'ZV1-OTHER' } }), 0);
      assert.deepEqual(m.blockedHost(), { expected: FP, observed: 'ZV1-OTHER' });
      assert.equal(m.connectRequest('').field, 'fingerprint');
      m.forgetHost('id:271951601');
      assert.equal(m.blockedHost(), null);
      m.setHosts([trusted({ fingerprint: '', fingerprint_changed: 'ZV1-X' })]);
      assert.deepEqual(m.blockedHost(), { expected: '', observed: 'ZV1-X' });
    });
  });
});

describe('paste', () => {
  test('fills the form in ID mode, the known fingerprint first, and undoes to the form before', () => {
    const m = model(R.uiState({ recent: [R.recentHost({ mode: 'address', address: '10.0.0.5:1' })] }));
    m.setHosts([trusted()]);
    m.setError('x');
    assert.equal(m.applyPasted({ id: '271951601' }), true);
    assert.deepEqual([m.state.form.mode, m.state.form.id, m.state.form.fingerprint, m.state.error], ['id', '271 951 601', FP, '']);
    assert.deepEqual(m.state.pasted && [m.state.pasted.fp, m.state.pasted.server, m.state.pasted.pin], [false, false, false]);
    m.applyPasted({ id: '271951601', fingerprint: 'ZV1-PASTED', server: 'p.example.net:7301', pin: '123456' });
    assert.deepEqual([m.state.form.fingerprint, m.state.form.server, m.state.serverEdited], ['ZV1-PASTED', 'p.example.net:7301', true]);
    assert.deepEqual([m.state.pasted.fp, m.state.pasted.server, m.state.pasted.pin], [true, true, true]);
    assert.equal(m.undoPasted(), true);
    assert.equal(m.state.form.id, '271 951 601', 'the form before the second paste');
    assert.equal(m.undoPasted(), false);
    assert.equal(m.applyPasted({ fingerprint: FP }), false);
  });

  test('a miss keeps its reason, and leaving the screen clears the note', () => {
    const m = model();
    m.pasteMissed();
    assert.deepEqual(m.state.pasteMiss, { key: 'paste.miss' });
    m.pasteMissed(I.msg('share.err.busy'));
    assert.deepEqual(m.state.pasteMiss, { key: 'share.err.busy' });
    m.go('connect');
    assert.notEqual(m.state.pasteMiss, '', 'the same screen keeps it');
    m.go('client-screen');
    assert.equal(m.state.pasteMiss, '');
    assert.equal(m.clearPasted(), false);
    m.applyPasted({ id: '271951601' });
    assert.equal(m.clearPasted(), true);
  });
});

describe('share', () => {
  const withService = (status) => {
    const m = model();
    m.setHost(R.hostView({ status: R.hostStatus(status) }));
    return m;
  };

  test('names the server only when the host uses another one than the built-in', () => {
    useLang('en');
    const BUILTIN = 'rdv.builtin.test:7301';
    const rows = [
      [{ rendezvous: { state: 'registered', server: BUILTIN, error: null } }, null],
      [{ rendezvous: { state: 'registered', server: 'own.example.net:7301', error: null } }, 'Server: own.example.net:7301'],
    ];
    for (const [status, line] of rows) {
      const m = model({ rendezvous_default: BUILTIN });
      m.setHost(R.hostView({ status: R.hostStatus(status) }));
      assert.equal(m.shareOpen(), true);
      const lines = m.shareView('').text.split('\n');
      assert.deepEqual(lines.filter((l) => l.startsWith('Server')), line ? [line] : [], JSON.stringify(status));
      assert.equal(lines[1], 'ID: 271 951 601');
    }
    useLang('ru');
  });

  test('gives the ID only with a server to find it, and the direct addresses the host gives', () => {
    useLang('en');
    const reachable = ['192.0.2.2:47989', '[fd00::2]:47989'];
    const FPL = 'Fingerprint: ZV1-7A3F-22C9-5B10';
    const both = ['Address: 192.0.2.2:47989', 'Address: [fd00::2]:47989'];
    const rows = [
      ['registered, with addresses', { reachable }, ['ID: 271 951 601', ...both, FPL, 'Server: rdv.example.net:7301']],
      ['no server', { rendezvous: { state: 'off', server: null, error: null }, reachable }, [...both, FPL]],
      ['a server, but off', { rendezvous: { state: 'off', server: 'own.example.net:7301', error: null }, reachable }, [...both, FPL]],
      ['no record', { rendezvous: null, reachable: ['192.0.2.2:47989', '', 7] }, ['Address: 192.0.2.2:47989', FPL]],
    ];
    for (const [name, status, want] of rows) {
      const m = withService(status);
      assert.equal(m.shareOpen(), true, name);
      const lines = m.shareView('').text.split('\n');
      assert.deepEqual(lines.slice(1, -1), want, name);
    }
    // Nothing a viewer could use: no share.
    assert.equal(withService({ rendezvous: { state: 'off', server: null, error: null } }).shareOpen(), false);
    // What a viewer's window reads back from an address-only text: the first address.
    const addressOnly = withService({ rendezvous: null, reachable });
    addressOnly.shareOpen();
    const text = addressOnly.shareView('').text;
    assert.deepEqual(M.parseShareText(text), { address: '192.0.2.2:47989', fingerprint: 'ZV1-7A3F-22C9-5B10' });
    useLang('ru');
  });

  test('prints the fingerprint when chosen and known, and a PIN only with six digits copyable', () => {
    useLang('en');
    const m = withService({});
    m.shareOpen();
    assert.deepEqual(m.state.share, { fp: true, pin: false, msg: '', ok: false });
    assert.match(m.shareView('').text, /Fingerprint: ZV1-7A3F-22C9-5B10/);
    assert.match(m.shareView('').text, /I will send the PIN separately\./);
    m.shareSet('fp', false);
    assert.doesNotMatch(m.shareView('').text, /Fingerprint/);
    m.shareSet('pin', true);
    const three = m.shareView('123');
    assert.equal(three.canCopy, false);
    assert.equal(three.text.split('\n').pop(), 'PIN: 123___');
    assert.equal(m.shareView('').text.split('\n').pop(), 'PIN: ______');
    assert.equal(m.shareView('123456').canCopy, true);
    assert.equal(m.shareView('12345a').canCopy, false);
    m.shareMessage(I.msg('share.copied'), true);
    assert.deepEqual([m.state.share.msg, m.state.share.ok], [{ key: 'share.copied' }, true]);
    m.shareSet('pin', false);
    assert.deepEqual([m.state.share.msg, m.state.share.ok], ['', false]);
    useLang('ru');
  });

  test('takes the host that "This computer" shows, and opens only with an ID to share', () => {
    const app = R.hostView({ status: R.hostStatus({ identity: { device_id: '555 666 777', fingerprint: '' } }) });
    const rows = [
      ['role app', R.hostRoleView({ choice: 'app' }), R.appHostView({ state: 'running', host: app }), '555666777'],
      ['role unattended', R.hostRoleView({ choice: 'unattended' }), R.appHostView({ state: 'running', host: app }), '271951601'],
      ['role off', R.hostRoleView({ choice: 'off' }), R.appHostView({ state: 'running', host: app }), null],
      ['no role, app host running', null, R.appHostView({ state: 'running', host: app }), '555666777'],
      ['no role, app host off', null, R.appHostView({ state: 'off', host: app }), '271951601'],
    ];
    for (const [name, role, appHost, id] of rows) {
      const m = withService({});
      m.setHostRole(role);
      m.setAppHost(appHost);
      const src = m.shareSource();
      assert.equal(src ? src.id : null, id, name);
      assert.equal(m.shareOpen(), id !== null, name);
    }
    const none = [R.hostView({ connected: false }), R.hostView({ status: null }), R.hostView({ status: R.hostStatus({ identity: null }) }), {}];
    for (const v of none) {
      const m = model();
      m.setHost(v);
      assert.equal(m.shareOpen(), false, JSON.stringify(v));
      assert.equal(m.state.share, null);
    }
  });
});

describe('favourites', () => {
  const favModel = (entry) => {
    const m = model();
    m.setHosts([R.hostListEntry({ favorite: true, name: 'Office', ...entry }), R.hostListEntry({ key: 'id:2', id: '000000002' })]);
    return m;
  };

  test('open only for a favourite, with its name', () => {
    const m = favModel({});
    assert.equal(m.favOpen('id:2'), false);
    assert.equal(m.favOpen('id:271951601'), true);
    assert.deepEqual(m.state.fav, { key: 'id:271951601', name: 'Office', clear: false, msg: '' });
    assert.equal(m.favClearPin(), true);
    assert.equal(m.favClearPin(), false);
    assert.equal(m.favClose(), true);
    assert.equal(m.favClose(), false);
  });

  test('favRequest keeps, removes or binds the PIN', () => {
    const rows = [
      ['no PIN typed keeps the saved one', {}, false, '', { pin: '', clear_pin: false }],
      ['removal chosen without a new PIN', {}, true, '', { pin: '', clear_pin: true }],
      ['a new PIN on a trusted entry binds its fingerprint', { trusted: true, fingerprint: ' ' + FP + ' ' }, true, ' 123456 ', { pin: '123456', clear_pin: false, expected_fingerprint: FP }],
      ['a new PIN on an unverified entry binds nothing', { trusted: false, fingerprint: FP }, false, '123456', { pin: '123456', clear_pin: false, expected_fingerprint: '' }],
    ];
    for (const [name, entry, clear, pin, want] of rows) {
      const m = favModel(entry);
      m.favOpen('id:271951601');
      m.favName('  Home PC  ');
      if (clear) m.favClearPin();
      assert.deepEqual(m.favRequest(pin), { request: { key: 'id:271951601', name: 'Home PC', ...want } }, name);
    }
  });

  test('favRequest refuses a PIN that is not six digits, and nothing without a dialog', () => {
    const m = favModel({});
    assert.deepEqual(m.favRequest('123456'), { error: '' });
    m.favOpen('id:271951601');
    for (const pin of ['12345', '1234567', '12 456', 'abcdef']) {
      assert.deepEqual(m.favRequest(pin), { error: { key: 'fav.err.pin_digits' } }, pin);
      assert.deepEqual(m.state.fav.msg, { key: 'fav.err.pin_digits' });
    }
    m.favRequest('');
    assert.equal(m.state.fav.msg, '');
  });
});

describe('session', () => {
  const ss = R.sessionStatus;

  test('a connecting status after an inactive one starts a new session in the window', () => {
    const m = model();
    m.go('app-about');
    m.setStreamMessage('old');
    m.setSession(ss({ state: 'closed', exit: 'clean' }), 0);
    m.dismissSession();
    m.setError('typed wrong');
    m.setSession(ss({ state: 'connecting', key: 'id:1', target: '271951601' }), 1000);
    assert.deepEqual([m.state.screen, m.state.sessionDismissed, m.state.streamMessage, m.state.passed, m.state.error], ['connect', false, '', [0], '']);
    m.go('client-screen');
    m.setSession(ss({ state: 'relay', key: 'id:1' }), 2000);
    m.setSession(ss({ state: 'connecting', key: 'id:1' }), 2500);
    assert.equal(m.state.screen, 'client-screen', 'connecting while active starts nothing new');
    m.setSession(ss({ state: 'connected', key: 'id:1', connected_ms: 500, path: 'relay' }), 3000);
    m.setSession(ss({ state: 'connected', key: 'id:1', connected_ms: 1500, path: 'relay' }), 4000);
    assert.deepEqual(m.state.passed, [0, 1, 2], 'each link once');
    assert.equal(m.state.connectedAt, 2500);
    assert.equal(m.timerText(65500), '01:03');
    m.setSession(ss({ state: 'stalled', key: 'id:1', connected_ms: 3000, stalled_ms: 1000 }), 5500);
    assert.deepEqual([m.state.connectedAt, m.state.stalledAt], [2500, 4500]);
    assert.equal(m.stalledText(10500), '00:06');
    m.setSession(ss({ state: 'closing', key: 'id:1' }), 6000);
    assert.deepEqual([m.state.connectedAt, m.state.stalledAt, m.timerText(7000)], [null, null, '']);
  });

  test('the countdown starts at the first closed status only and runs one minute of unheld time', () => {
    const m = model();
    m.setSession(ss({ state: 'connected' }), 0);
    assert.equal(m.state.autoClose, null);
    m.setSession(ss({ state: 'closed', exit: 'network', exit_code: 4 }), 1000);
    assert.deepEqual(m.autoCloseView(), { s: 60, frac: 1 });
    assert.equal(m.autoCloseTick(11000, false), null);
    m.setSession(ss({ state: 'closed', exit: 'network', exit_code: 4 }), 12000);
    assert.deepEqual(m.autoCloseView(), { s: 50, frac: 50000 / 60000 }, 'a repeated closed does not restart it');
    assert.equal(m.autoCloseTick(42000, true), null, '30 s held');
    assert.equal(m.autoCloseTick(42000, false), null);
    assert.equal(m.autoCloseView().s, 50, 'held time does not count');
    assert.equal(m.autoCloseTick(30000, false), null, 'a clock going back counts nothing');
    assert.equal(m.autoCloseView().s, 50);
    assert.equal(m.autoCloseTick(40500, false), null);
    assert.equal(m.autoCloseView().s, 40, 'rounded up');
    assert.equal(m.autoCloseTick(79999, false), null);
    assert.equal(m.autoCloseTick(80000, false), 'closed');
    assert.deepEqual([m.state.sessionDismissed, m.state.autoClose, m.autoCloseView()], [true, null, null]);
    assert.equal(m.autoCloseTick(90000, false), null);
    m.setSession(ss({ state: 'closed', exit: 'network' }), 91000);
    assert.equal(m.state.autoClose, null, 'a dismissed card stays closed');
  });

  test('the close button ends the countdown; another state stops it', () => {
    const m = model();
    assert.equal(m.dismissSession(), false);
    m.setSession(ss({ state: 'closed', exit: 'clean' }), 0);
    assert.equal(m.dismissSession(), true);
    assert.equal(m.dismissSession(), false);
    m.setSession(ss({ state: 'connecting' }), 1);
    m.setSession(ss({ state: 'closed', exit: 'clean' }), 2);
    assert.notEqual(m.state.autoClose, null);
    m.setSession(ss({ state: 'idle' }), 3);
    assert.equal(m.state.autoClose, null);
  });

  test('marks a changed key on a code-14 close and clears it on a connection', () => {
    const m = model();
    m.setSession(ss({ state: 'closed', key: 'id:1', exit: 'fingerprint_changed', fingerprint_changed: { expected: 'ZV1-A', observed: 'ZV1-B' } }), 0);
    m.setSession(ss({ state: 'closed', key: 'id:2', exit: 'fingerprint_changed' }), 0);
    m.setSession(ss({ state: 'closed', key: 'id:3', exit: 'network' }), 0);
    assert.deepEqual(m.state.changed, { 'id:1': { expected: 'ZV1-A', observed: 'ZV1-B' }, 'id:2': { expected: '', observed: '' } });
    m.setHosts([R.hostListEntry({ key: 'id:1', fingerprint_changed: 'ZV1-LIST' }), R.hostListEntry({ key: 'id:4', fingerprint_changed: 'ZV1-D' })]);
    assert.deepEqual(m.changedMap(), { 'id:1': 'ZV1-LIST', 'id:2': '', 'id:4': 'ZV1-D' });
    m.setSession(ss({ state: 'connected', key: 'id:2' }), 0);
    assert.deepEqual(Object.keys(m.state.changed), ['id:1']);
  });

  test('a trust or replacement question opens the connect screen; telemetry lives with the connection', () => {
    const m = model();
    m.go('host-main');
    m.setSession(ss({ state: 'closed', trust: FP }), 0);
    assert.deepEqual([m.state.trust, m.state.screen], [FP, 'connect']);
    m.go('host-main');
    m.setSession(ss({ state: 'closed', replace: R.replaceView() }), 0);
    assert.deepEqual([m.state.trust, m.state.replace.observed, m.state.screen], [null, 'ZV1-DDDD-EEEE-FFFF', 'connect']);
    m.setSession(ss({ state: 'closed', replace: R.replaceView({ observed: '' }) }), 0);
    assert.equal(m.state.replace, null);

    m.setSession(ss({ state: 'connecting' }), 0);
    assert.equal(m.setTelemetry(R.telemetryView()), null, 'nothing before the connection');
    m.setSession(ss({ state: 'connected', telemetry: R.telemetryView({ fps: 60 }) }), 1);
    assert.equal(m.state.telemetry.fps, 60);
    assert.equal(m.setTelemetry(R.telemetryView({ fps: 90 }))[2].v, '90');
    m.setSession(ss({ state: 'stalled' }), 2);
    assert.equal(m.state.telemetry.fps, 90, 'the last one received stays');
    m.setSession(ss({ state: 'closed' }), 3);
    assert.equal(m.state.telemetry, null);
  });

  test('the session record for the screen follows the status', () => {
    useLang('en');
    const m = model();
    const idle = m.sessView(0);
    assert.deepEqual([idle.active, idle.chain, idle.live, idle.dot, idle.autoClose], [false, [], 'Not connected', 'off', null]);
    m.setSession(ss({ state: 'connected', path: 'direct', connected_ms: 0, contract: 2, video: R.videoView(), telemetry: R.telemetryView() }), 0);
    const v = m.sessView(61000);
    assert.deepEqual([v.active, v.dot, v.timer, v.v2, v.live], [true, 'ok', '01:01', true, 'Connected directly']);
    assert.equal(v.chain.length, 5);
    assert.equal(v.tele[0].v, '13 ms');
    assert.match(v.vtext, /^1920×1080/);
    useLang('ru');
  });
});

describe('viewer settings', () => {
  const loaded = (values) => {
    const m = model(R.uiState({ recent: [] }));
    m.setClientSettings(values || { 'rendezvous.server': 'rdv.example.net:7301', 'client.smoothing_max_ms': 25 });
    return m;
  };

  test('take the saved server into the form unless the user typed one', () => {
    const m = loaded();
    assert.equal(m.state.form.server, 'rdv.example.net:7301');
    assert.equal(m.state.settingsLoaded, true);
    m.setField('server', 'mine.example.net:7301');
    m.setClientSettings({ 'rendezvous.server': 'other.example.net:7301' });
    assert.equal(m.state.form.server, 'mine.example.net:7301');
  });

  test('a save answered during further edits keeps the newer edits staged', () => {
    const m = loaded();
    m.setSetting('client.smoothing_max_ms', 40);
    m.setSetting('audio.enabled', false);
    const sent = m.settingsPatch();
    assert.deepEqual(sent, { 'client.smoothing_max_ms': 40, 'audio.enabled': false });
    m.setSetting('client.smoothing_max_ms', 60); // typed while the save runs
    m.settingsSaved(sent, { 'rendezvous.server': 'rdv.example.net:7301', 'client.smoothing_max_ms': 40, 'audio.enabled': false });
    assert.deepEqual(m.state.settingsDirty, { 'client.smoothing_max_ms': 60 });
    assert.equal(m.state.clientSettings['client.smoothing_max_ms'], 60);
    assert.equal(m.state.clientSaved['client.smoothing_max_ms'], 40);
    assert.deepEqual(m.state.settingsMessage, { key: 'settings.saved' });
  });

  test('a save of the server puts the saved value into the form', () => {
    const m = loaded();
    m.setField('server', 'typed.example.net:7301');
    m.setSetting('rendezvous.server', 'new.example.net:7301');
    m.settingsSaved(m.settingsPatch(), { 'rendezvous.server': 'new.example.net:7301' });
    assert.deepEqual([m.state.form.server, m.state.serverEdited], ['new.example.net:7301', false]);
  });

  test('smoothing: 0 switches it off, another value turns it back on with the ceiling', () => {
    const rows = [
      [{ 'client.smoothing': 'auto' }, 0, { 'client.smoothing': 'off' }],
      [{ 'client.smoothing': 'off' }, 30, { 'client.smoothing': 'auto', 'client.smoothing_max_ms': 30 }],
      [{ 'client.smoothing': 'auto' }, 500, { 'client.smoothing_max_ms': 120 }],
      [{}, 12.6, { 'client.smoothing_max_ms': 13 }],
      [{}, 'abc', { 'client.smoothing': 'off' }],
    ];
    for (const [values, ms, staged] of rows) {
      const m = loaded(values);
      m.setSmoothing(ms);
      assert.deepEqual(m.state.settingsDirty, staged, String(ms));
    }
  });

  test('the log level stages info or debug for its side; custom only shows the field', () => {
    const m = loaded();
    assert.equal(m.setLogLevel('client', 'custom'), true);
    assert.deepEqual([m.state.logCustom.client, m.state.settingsDirty], [true, {}]);
    m.setLogLevel('client', 'debug');
    m.setLogLevel('host', 'info');
    assert.deepEqual([m.state.logCustom.client, m.state.settingsDirty['log.filter'], m.state.hostEdits.service['log.filter']], [false, 'debug', 'info']);
  });

  test('settingsProblem names the first staged value out of bounds', () => {
    const m = loaded();
    m.setSetting('client.max_bitrate_bps', 1001000000);
    assert.deepEqual(m.settingsProblem(), { key: 'settings.invalid.max_bitrate', args: { min: '1', max: '1000' } });
    m.setSetting('client.max_bitrate_bps', 0);
    assert.equal(m.settingsProblem(), null);
  });

  test('the medium profile on medium values stages nothing and drops earlier profile edits', () => {
    const medium = Q.table('medium', 'windows', 'client');
    const m = loaded({ ...medium });
    m.setSetting('client.chroma', 'yuv420');
    assert.equal(m.applyClientProfile('medium'), true);
    assert.deepEqual(m.settingsPatch(), {});
    m.applyClientProfile('quality');
    assert.deepEqual(m.settingsPatch(), { 'client.smoothing_max_ms': 60, 'client.allow_tearing': false });
  });

  test('a profile away from a differing value stages it as unset with its default', () => {
    const m = loaded({ ...Q.table('medium', 'windows', 'client'), 'client.chroma': 'yuv420' });
    m.applyClientProfile('medium');
    assert.deepEqual(m.settingsPatch(), { 'client.chroma': null });
    assert.equal(m.state.clientSettings['client.chroma'], 'auto');
    m.settingsSaved(m.settingsPatch(), Q.table('medium', 'windows', 'client'));
    assert.deepEqual([m.state.settingsDirty, m.state.settingsUnset], [{}, {}]);
  });

  test('a profile with smoothing turns an off smoothing back on by removing the key', () => {
    const m = loaded({ ...Q.table('medium', 'windows', 'client'), 'client.smoothing': 'off' });
    m.applyClientProfile('medium');
    assert.deepEqual(m.settingsPatch(), { 'client.smoothing_max_ms': null, 'client.smoothing': null });
    assert.equal(m.state.clientSettings['client.smoothing'], 'auto');
    m.applyClientProfile('speed');
    assert.deepEqual(m.settingsPatch(), { 'client.chroma': 'yuv420' }, 'speed has no smoothing: off stays');
  });

  test('a new viewer server follows into each host mode that held the old one, service first', () => {
    const m = loaded({ 'rendezvous.server': 'old.example.net:7301' });
    const view = (mode, server) => R.hostSettingsView({ mode, values: { 'rendezvous.server': server } });
    m.setHostSettings(view('app', 'old.example.net:7301'));
    m.setHostSettings(view('service', 'old.example.net:7301'));
    const patch = { 'rendezvous.server': 'new.example.net:7301' };
    assert.deepEqual(m.hostServerFollowUps(patch), [
      { mode: 'service', form: { 'rendezvous.server': 'new.example.net:7301' } },
      { mode: 'app', form: { 'rendezvous.server': 'new.example.net:7301' } },
    ]);
    m.setHostSettings(view('service', 'own.example.net:7301'));
    assert.deepEqual(m.hostServerFollowUps(patch).map((f) => f.mode), ['app']);
    assert.deepEqual(m.hostServerFollowUps({ 'rendezvous.server': 'old.example.net:7301' }), []);
    assert.deepEqual(m.hostServerFollowUps({ 'audio.enabled': true }), []);
    assert.deepEqual(loaded({}).hostServerFollowUps(patch), [], 'no saved value');
  });
});

describe('host settings', () => {
  test('the mode is the service on macOS, else the user\'s pick, the role, the running app-mode host', () => {
    const rows = [
      ['macOS', { platform: 'macos' }, 'app', R.hostRoleView({ choice: 'app' }), R.appHostView({ state: 'running' }), 'service'],
      ['picked', {}, 'service', R.hostRoleView({ choice: 'app' }), null, 'service'],
      ['role app', {}, null, R.hostRoleView({ choice: 'app' }), null, 'app'],
      ['role unattended', {}, null, R.hostRoleView({ choice: 'unattended' }), R.appHostView({ state: 'running' }), 'service'],
      ['role without a choice', {}, null, R.hostRoleView({ choice: undefined }), R.appHostView({ state: 'running' }), 'service'],
      ['no role, app host restarting', {}, null, null, R.appHostView({ state: 'restarting' }), 'app'],
      ['no role, app host in error', {}, null, null, R.appHostView({ state: 'error' }), 'service'],
    ];
    for (const [name, init, picked, role, app, want] of rows) {
      const m = model(R.uiState(init));
      if (picked) m.setHostMode(picked);
      m.setHostRole(role);
      m.setAppHost(app);
      assert.equal(m.hostMode(), want, name);
    }
  });

  test('the form marks numbers that are none and empty values, and sends removals as null', () => {
    const m = model();
    m.setHostSetting('video.fps', NaN);
    m.setHostSetting('video.codec', null);
    m.setHostSetting('audio.enabled', true);
    assert.equal(m.hostSettingsForm(), null);
    assert.deepEqual(m.state.hostErrors, { 'video.fps': { key: 'settings.host.err.int' }, 'video.codec': { key: 'settings.host.err.value' } });
    assert.deepEqual(m.state.hostMessage, { key: 'settings.host.err.fix' });
    m.setHostSetting('video.fps', 60);
    assert.deepEqual(Object.keys(m.state.hostErrors), ['video.codec'], 'an edit clears its own mark');
    m.setHostSetting('video.codec', 'h264');
    assert.deepEqual(m.hostSettingsForm(), { 'video.fps': 60, 'video.codec': 'h264', 'audio.enabled': true });
  });

  test('edits belong to the mode they were made in', () => {
    const m = model();
    m.setHostSetting('video.fps', 90);
    m.setHostMode('app');
    assert.deepEqual(m.hostSettingsForm(), {});
    m.setHostSetting('video.fps', 30);
    m.setHostMode('service');
    assert.deepEqual(m.hostSettingsForm(), { 'video.fps': 90 });
  });

  test('the medium profile on medium values stages nothing; one differing key is staged as unset', () => {
    const medium = Q.table('medium', 'windows');
    const m = model();
    m.setHostSettings(R.hostSettingsView({ values: { ...medium } }));
    m.setHostSetting('video.preset', 'p4');
    assert.equal(m.applyHostProfile('medium'), true);
    assert.deepEqual(m.hostSettingsForm(), {});
    m.setHostSettings(R.hostSettingsView({ values: { ...medium, 'audio.bitrate_kbps': 96 } }));
    m.applyHostProfile('medium');
    assert.deepEqual(m.hostSettingsForm(), { 'audio.bitrate_kbps': null });
    assert.equal(m.state.hostEdits.service['audio.bitrate_kbps'], 128);
    m.applyHostProfile('quality');
    assert.deepEqual(m.hostSettingsForm(), { 'video.preset': 'p6', 'transport.fixed_bitrate_bps': 40000000, 'audio.bitrate_kbps': 192 });
  });

  test('a profile names the keys that the service environment forces', () => {
    useLang('en');
    const m = model();
    m.setHostSettings(R.hostSettingsView({ values: { ...Q.table('medium', 'windows') }, overridden: ['video.preset', 'audio.bitrate_kbps'] }));
    m.applyHostProfile('speed');
    assert.equal(I.tr(m.state.hostMessage), `Not changed, set by the service environment: ${I.t('profile.key.video.preset')}; ${I.t('profile.key.audio.bitrate_kbps')}.`);
    assert.deepEqual(Object.keys(m.hostSettingsForm()), ['video.chroma', 'transport.fixed_bitrate_bps']);
    m.applyHostProfile('medium');
    assert.equal(m.state.hostMessage, '');
    useLang('ru');
  });

  test('a profile on macOS leaves the colour mode alone', () => {
    const m = model(R.uiState({ platform: 'macos' }));
    m.setHostSettings(R.hostSettingsView({ values: { ...Q.table('medium', 'windows'), 'video.chroma': 'yuv420' } }));
    m.setHostSetting('video.chroma', 'yuv444');
    m.applyHostProfile('medium');
    assert.deepEqual(m.hostSettingsForm(), { 'video.chroma': 'yuv444' });
  });

  test('an apply answer drops the edits unless it reports errors or that nothing was applied', () => {
    const rows = [
      ['applied', R.hostSettingsView({ message: I.msg('host.settings.applied') }), true],
      ['field errors', R.hostSettingsView({ errors: { 'video.fps': 'bad' } }), false],
      ['cancelled key', R.hostSettingsView({ message: I.msg('admin.plan.cancelled') }), false],
      ['not applied key', R.hostSettingsView({ message: I.msg('not_applied') }), false],
      ['the program\'s cancel', R.hostSettingsView({ message: I.msg('host.settings.cancelled') }), false],
      ['the program\'s conflict', R.hostSettingsView({ message: I.msg('host.settings.conflict.not_applied') }), false],
      ['the code of a helper that applied nothing', R.hostSettingsView({ message: I.msg('host.settings.code.not_applied', { code: '5' }) }), false],
      // Only keys say that nothing was applied: a ready text is shown and matched by nothing.
      ['a ready text that reads like a cancel', R.hostSettingsView({ message: 'Отменено пользователем' }), true],
      ['another text', R.hostSettingsView({ message: 'Applied' }), true],
    ];
    for (const [name, answer, dropped] of rows) {
      const m = model();
      m.setHostSetting('video.fps', 60);
      m.hostBusy(true);
      m.setHostMessage('x');
      m.hostBusy(true);
      assert.equal(m.hostSettingsApplied(answer), true, name);
      assert.equal(m.state.hostBusy, false, name);
      assert.equal(m.state.hostViews.service, answer, name);
      assert.deepEqual(m.state.hostEdits.service, dropped ? {} : { 'video.fps': 60 }, name);
    }
    const rowsNA = [[I.msg('x.cancelled'), true], [I.msg('cancelled'), true], [I.msg('x.cancelled_uac'), false], ['Cancelled', false], [null, false]];
    for (const [msg, want] of rowsNA) assert.equal(M.notApplied(msg), want, JSON.stringify(msg));
  });
});

describe('host role', () => {
  const roleModel = (role, app) => {
    const m = model();
    m.setHostRole(R.hostRoleView(role));
    m.setAppHost(R.appHostView(app));
    return m;
  };

  test('a click opens the steps it needs, switches at once, or does nothing', () => {
    const rows = [
      ['no role view', null, {}, 'app', null, null],
      ['not allowed', { choice: 'off', app_allowed: false }, { pin_set: true }, 'app', null, null],
      ['already there', { choice: 'app' }, { pin_set: true }, 'app', null, null],
      ['off to app with a PIN', { choice: 'off' }, { pin_set: true }, 'app', 'switch', { target: 'app', step: 'progress', total: 1, uac: false }],
      ['off to app without a PIN', { choice: 'off' }, { pin_set: false }, 'app', 'flow', { target: 'app', step: 'pin', total: 1, uac: false }],
      ['unattended to app without a PIN', { choice: 'unattended' }, { pin_set: false }, 'app', 'flow', { target: 'app', step: 'pin', total: 2, uac: true }],
      ['off to unattended', { choice: 'off' }, {}, 'unattended', 'flow', { target: 'unattended', step: 'confirm', total: 1, uac: true }],
      ['unattended again, service stopped', { choice: 'unattended', phase: 'service_not_running' }, {}, 'unattended', 'flow', { target: 'unattended', step: 'confirm', total: 1, uac: true }],
      ['unattended again, service running', { choice: 'unattended', phase: 'service_running' }, {}, 'unattended', null, null],
      ['app to off', { choice: 'app' }, {}, 'off', 'switch', { target: 'off', step: 'progress', total: 1, uac: false }],
      // Viewers connected to this computer: turning access off asks first, naming how many.
      ['app to off with two viewers', { choice: 'app' }, { host: R.hostView({ status: R.hostStatus({ clients: [{ session: 1 }, { session: 2 }] }) }) }, 'off', 'flow',
        { target: 'off', step: 'confirm', total: 1, uac: false, clients: 2 }],
      ['app to off without viewers', { choice: 'app' }, { host: R.hostView({ status: R.hostStatus({ clients: [] }) }) }, 'off', 'switch',
        { target: 'off', step: 'progress', total: 1, uac: false }],
    ];
    for (const [name, role, app, target, want, flow] of rows) {
      const m = role ? roleModel(role, app) : model();
      m.hostRoleError('old');
      assert.equal(m.roleClick(target), want, name);
      assert.deepEqual(m.state.roleFlow, flow, name);
      if (want) assert.equal(m.state.hostRoleError, '', name);
    }
  });

  test('app from unattended without a PIN: the PIN, then step 2 of 2 the confirmation, then the new ID', () => {
    const m = roleModel({ choice: 'unattended' }, { pin_set: false });
    m.roleClick('app');
    m.setAppHost(R.appHostView({ pin_set: true }));
    assert.equal(m.roleFlowPinSaved(), 'flow');
    assert.deepEqual(m.state.roleFlow, { target: 'app', step: 'confirm', total: 2, uac: true });
    assert.equal(m.roleFlowContinue(), 'app');
    assert.equal(m.state.roleFlow.step, 'progress');
    assert.equal(m.roleFlowContinue(), null);
    m.roleFlowDone(R.hostRoleView({ choice: 'app', phase: 'app_running' }));
    assert.deepEqual(m.state.roleFlow, { target: 'app', step: 'done', total: 2, uac: true });
    assert.equal(m.state.hostRole.choice, 'app');
  });

  test('app from off without a PIN switches right after the PIN is stored; a failure ends the steps', () => {
    const m = roleModel({ choice: 'off' }, { pin_set: false });
    m.roleClick('app');
    assert.equal(m.roleFlowPinSaved(), 'switch');
    assert.deepEqual(m.state.roleFlow, { target: 'app', step: 'progress', total: 1, uac: false });
    m.roleFlowDone(null);
    assert.equal(m.state.roleFlow, null);
    m.roleClick('unattended');
    m.roleFlowContinue();
    m.roleFlowDone(R.hostRoleView({ choice: 'unattended' }));
    assert.equal(m.state.roleFlow, null, 'only the app mode shows a done step');
  });

  test('a done step gives way when the app-mode host fails after the switch', () => {
    const m = roleModel({ choice: 'off' }, { pin_set: true });
    assert.equal(m.roleClick('app'), 'switch');
    m.roleFlowDone(R.hostRoleView({ choice: 'app', phase: 'app_starting' }));
    assert.equal(m.state.roleFlow.step, 'done');
    m.setHostRole(R.hostRoleView({ choice: 'app', phase: 'app_running' }));
    assert.equal(m.state.roleFlow.step, 'done', 'a running host keeps it');
    m.setHostRole(R.hostRoleView({ choice: 'app', phase: 'app_error' }));
    assert.equal(m.state.roleFlow, null);
    // the failure already in the switch's own answer: no done step at all
    m.roleClick('off');
    m.roleClick('app');
    m.roleFlowDone(R.hostRoleView({ choice: 'app', phase: 'app_error' }));
    assert.equal(m.state.roleFlow, null);
  });

  test('off with a viewer connected: the confirmation names the viewers, Continue switches, Cancel keeps the mode', () => {
    const m = roleModel({ choice: 'app' }, { pin_set: true, host: R.hostView({ status: R.hostStatus({ clients: [{ session: 1 }] }) }) });
    assert.equal(m.accessRequest('off'), 'flow');
    assert.equal(m.state.screen, 'host-main');
    assert.equal(m.roleFlowCancel(), true);
    assert.equal(m.state.roleFlow, null);
    m.roleClick('off');
    assert.equal(m.roleFlowContinue(), 'off');
    assert.equal(m.state.roleFlow.step, 'progress');
  });

  test('the tray\'s access request opens the host screen and acts as a click', () => {
    const m = roleModel({ choice: 'off' }, { pin_set: true });
    assert.equal(m.accessRequest('app'), 'switch');
    assert.equal(m.state.screen, 'host-main');
    assert.equal(m.roleFlowCancel(), true);
    assert.equal(m.state.roleFlow, null);
  });
});

describe('update and codec', () => {
  test('an ask reopens the question once per new ask', () => {
    const m = model();
    const ask = { version: '0.5.0', client: true, host: false };
    m.updateError('old');
    m.setUpdate(R.updateView({ phase: 'downloading', latest: '0.5.0', offered: true, ask }));
    assert.deepEqual(m.state.updateConfirm, { ...ask, again: true });
    assert.equal(m.state.updateError, '');
    m.setUpdateConfirm(null);
    m.setUpdate(R.updateView({ phase: 'downloading', latest: '0.5.0', offered: true, ask: { ...ask } }));
    assert.equal(m.state.updateConfirm, null, 'the same ask twice opens it once');
    m.setUpdate(R.updateView({ phase: 'downloading', latest: '0.5.0', offered: true, ask: { ...ask, host: true } }));
    assert.deepEqual(m.state.updateConfirm, { ...ask, host: true, again: true });
    m.setUpdate(null);
    assert.equal(m.state.updateAskSeen, '');
  });

  test('"Later" hides one offered version once', () => {
    const m = model();
    m.setUpdate(R.updateView({ phase: 'available', latest: '0.5.0', offered: true }));
    assert.equal(m.dismissUpdate(), true);
    assert.equal(m.dismissUpdate(), false);
    m.setUpdate(R.updateView({ phase: 'available', latest: '0.5.1', offered: true }));
    assert.equal(m.dismissUpdate(), true);
    m.setUpdate(R.updateView({ phase: 'latest', latest: '0.5.1', offered: false }));
    assert.equal(m.dismissUpdate(), false);
  });

  test('the codec view ends the busy mark and brings its message', () => {
    const m = model();
    m.codecError('x');
    m.codecBusy(true);
    assert.deepEqual([m.state.codecBusy, m.state.codecMessage], [true, '']);
    m.setCodec(R.codecView({ installed: true, message: I.msg('codec.installed') }));
    assert.deepEqual([m.state.codecBusy, m.state.codecMessage], [false, { key: 'codec.installed' }]);
    m.setCodec(R.codecView());
    assert.equal(m.state.codecMessage, '');
  });

  test('a host restarted for the codec leaves the restart list, the other stays', () => {
    const m = model();
    m.setCodec(R.codecView({ installed: true, restart: ['service', 'app'] }));
    m.codecHostRestarted('app', I.msg('settings.codec.host_restarted'));
    assert.deepEqual(m.state.codec.restart, ['service']);
    assert.deepEqual(m.state.codecMessage, { key: 'settings.codec.host_restarted' });
    const none = model();
    assert.equal(none.codecHostRestarted('app', 'x'), true, 'without a view only the message');
    assert.equal(none.state.codec, null);
  });
});

test('no PIN ever enters the state', () => {
  const m = model(R.uiState({ recent: [R.recentHost()] }));
  m.setHost(R.hostView());
  m.setHosts([R.hostListEntry({ favorite: true, trusted: true, fingerprint: FP })]);
  m.connectRequest('482913');
  m.applyPasted({ id: '271951601', pin: '573920' });
  m.shareOpen();
  m.shareSet('pin', true);
  m.shareView('604182');
  m.favOpen('id:271951601');
  m.favRequest('739104');
  m.favRequest('73910');
  m.setPinLen(6);
  const all = snapshot(m) + m.view(0);
  for (const pin of ['482913', '573920', '604182', '739104', '73910']) assert.ok(!all.includes(pin), pin);
});
