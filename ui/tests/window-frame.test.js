'use strict';
// The whole window as the model draws it, read through its data attributes: the bar, the main
// area with the update notice, the placeholder line and the paste note, and the five dialogs,
// each from the state that opens it; hostile texts in them, and every text resolved in the
// three languages.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const I = require('../js/i18n.js');
const S = require('../js/screens.js');
const M = require('../js/model.js');
const H = require('./lib/markup.js');
const R = require('./lib/records.js');
const { configKeys } = require('./lib/built-keys.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
const FP = 'ZV1-7A3F-22C9-5B10';
const model = (init) => M.createModel(S, R.uiState(init));
const draw = (m, now) => H.parse(m.view(now === undefined ? 0 : now));
const one = (tree, name, value) => {
  const found = H.byAttr(tree, name, value);
  assert.equal(found.length, 1, `${name}${value === undefined ? '' : '=' + value}: ${found.length} elements`);
  return found[0];
};
const none = (tree, name, value) => assert.equal(H.byAttr(tree, name, value).length, 0, `${name} present`);
const classes = (el) => (el.attrs.class || '').split(/\s+/);
const buttons = (el) => H.all(el, (e) => 'data-action' in e.attrs).map((e) => e.attrs['data-action']);

describe('order and main area', () => {
  test('bar, then main with its classes and screen, then the open dialogs', () => {
    const m = model({ theme: 'b' });
    m.setSession(R.sessionStatus({ state: 'closed', trust: FP }), 0);
    m.setUpdateConfirm({ version: '0.5.0', client: false, host: false });
    const tree = draw(m);
    const top = tree.children.filter((c) => c.name !== undefined);
    assert.deepEqual(top.map((e) => e.name), ['header', 'main', 'div', 'div']);
    assert.deepEqual(classes(top[0]), ['app-bar']);
    assert.deepEqual(classes(top[1]), ['app-main', 'win-body', 'v-b']);
    assert.equal(top[1].attrs['data-screen'], 'connect');
    assert.ok(H.byAttr(top[2], 'data-trust-dialog').length === 1 && H.byAttr(top[3], 'data-update-dialog').length === 1);
  });

  test('the body goes through the style rewrite', () => {
    const fake = Object.assign({}, S, { render: (name, theme, data) => Object.assign(S.render(name, theme, data), { body: '<div class="x" style="width:5px">a style="b"</div>' }) });
    const html = M.createModel(fake, {}).view(0);
    assert.ok(html.includes('<div class="x" data-style="width:5px">a style="b"</div>'), html);
  });

  test('a screen outside the tabs gets the placeholder line with its number', () => {
    useLang('en');
    const m = model();
    m.go('stream');
    const stub = H.all(draw(m), (e) => e.attrs.class === 'app-stub');
    assert.equal(stub.length, 1);
    assert.match(H.textOf(stub[0]), /^Screen 2 - a placeholder/);
    m.go('client-screen');
    assert.equal(H.all(draw(m), (e) => e.attrs.class === 'app-stub').length, 0);
    useLang('ru');
  });
});

describe('window bar', () => {
  test('shows the logo for the theme as a picture 105 by 24, with its double for dense screens', () => {
    for (const [theme, logo] of [['a', 'img/corvane-logo-dark'], ['b', 'img/corvane-logo-light'], ['c', 'img/corvane-logo-dark']]) {
      const img = H.all(draw(model({ theme })), (e) => e.name === 'img')[0];
      assert.deepEqual([img.attrs.src, img.attrs.srcset, img.attrs.width, img.attrs.height, img.attrs.alt],
        [logo + '.png', logo + '@2x.png 2x', '105', '24', 'Corvane'], theme);
    }
  });

  test('shows the version label only when it is one', () => {
    useLang('en');
    const rows = [['0.4.33', 'a1b2c3d4', '0.4.33 (build a1b2c3d4)'], ['0.4.33', '', '0.4.33'], ['', 'a1b2c3d4', null], ['0.4 .33', 'x', null], ['<b>', '', null]];
    for (const [version, build, label] of rows) {
      const m = model({ build });
      m.setAppVersion(version);
      const el = H.byAttr(draw(m), 'data-app-version');
      assert.deepEqual(el.map(H.textOf), label === null ? [] : [label], version);
    }
    useLang('ru');
  });

  test('marks the tab of the current screen and sends each tab home', () => {
    const rows = [['connect', 'connect'], ['host-main', 'host'], ['host-video', 'settings'], ['dev', 'settings'], ['stream', null]];
    for (const [screen, tab] of rows) {
      const m = model();
      m.go(screen);
      const tabs = H.byAttr(draw(m), 'data-tab');
      assert.deepEqual(tabs.map((e) => [e.attrs['data-tab'], e.attrs['data-nav']]), [['host', 'host-main'], ['connect', 'connect'], ['settings', 'client-screen']]);
      assert.ok(tabs.every((e) => classes(e).includes('app-tab')));
      assert.deepEqual(tabs.filter((e) => classes(e).includes('on')).map((e) => e.attrs['data-tab']), tab ? [tab] : [], screen);
    }
  });

  test('offers the three themes, the current one on', () => {
    useLang('en');
    const tree = draw(model({ theme: 'c' }));
    const items = H.byAttr(tree, 'data-theme');
    assert.deepEqual(items.map((e) => [e.attrs['data-theme'], H.textOf(e), classes(e).includes('on')]), [['a', 'A', false], ['b', 'B', false], ['c', 'C', true]]);
    assert.equal(items[0].parent.attrs.title, 'Theme');
    useLang('ru');
  });
});

describe('update notice and badge', () => {
  const withUpdate = (view, init) => {
    const m = model(init);
    m.setUpdate(R.updateView(view));
    return m;
  };

  test('downloading shows the whole percent, 0 while the total is unknown', () => {
    useLang('en');
    const rows = [[512, 1024, '50'], [0, 0, '0'], [1023, 1024, '99'], [10, undefined, '0'], [2048, 1024, '100']];
    for (const [done, total, pct] of rows) {
      const el = one(draw(withUpdate({ phase: 'downloading', latest: '0.5.0', offered: true, done, total })), 'data-update-note', 'downloading');
      assert.match(H.textOf(el), new RegExp(`Downloading version 0\\.5\\.0: ${pct} %`), `${done}/${total}`);
      assert.deepEqual(buttons(el), ['update-cancel']);
    }
    useLang('ru');
  });

  test('installing says Corvane closes, in the macOS wording on a Mac', () => {
    useLang('en');
    assert.match(H.textOf(one(draw(withUpdate({ phase: 'installing', latest: '0.5.0', offered: true })), 'data-update-note', 'installing')), /Corvane will close and open again/);
    assert.match(H.textOf(one(draw(withUpdate({ phase: 'installing', latest: '0.5.0' }, { platform: 'macos' })), 'data-update-note', 'installing')), /Corvane will restart/);
    useLang('ru');
  });

  test('an offer shows the notice with its error until "Later"; the badge stays; a newer version comes back', () => {
    useLang('en');
    const m = withUpdate({ phase: 'available', latest: '0.5.0', offered: true, error: I.msg('update.err.no_offer') });
    let tree = draw(m);
    const note = one(tree, 'data-update-note', 'available');
    assert.deepEqual(buttons(note), ['update-install', 'update-later']);
    assert.ok(classes(H.byAttr(note, 'data-action', 'update-install')[0]).includes('primary'));
    assert.equal(H.textOf(one(note, 'data-update-error')), 'No update is on offer');
    const badge = one(tree, 'data-update-badge');
    assert.deepEqual([badge.attrs['data-nav'], badge.attrs.title, badge.attrs['aria-label']], ['app-about', 'Corvane 0.5.0 is available. Open “Updates”', 'Corvane 0.5.0 is available. Open “Updates”']);
    m.dismissUpdate();
    tree = draw(m);
    none(tree, 'data-update-note');
    one(tree, 'data-update-badge');
    m.setUpdate(R.updateView({ phase: 'available', latest: '0.5.1', offered: true }));
    tree = draw(m);
    one(tree, 'data-update-note', 'available');
    useLang('ru');
  });

  test('nothing without support, a version or an offer', () => {
    for (const view of [{ supported: false, phase: 'available', latest: '0.5.0', offered: true }, { phase: 'available', latest: null, offered: true }, { phase: 'latest', latest: '0.4.33', offered: false }]) {
      const tree = draw(withUpdate(view));
      none(tree, 'data-update-note');
      none(tree, 'data-update-badge');
    }
  });
});

describe('paste note', () => {
  test('names what came from the clipboard, only on the connect screen', () => {
    useLang('en');
    const m = model();
    m.applyPasted({ id: '271951601', fingerprint: FP, server: 'p.example.net:7301', pin: '123456' });
    let note = one(draw(m), 'data-paste-note');
    assert.equal(H.textOf(note), 'Filled in from the clipboard: ID, fingerprint from the clipboard, checked on connect, rendezvous server, PIN. PIN filled in: check it. Undo');
    one(note, 'data-paste-fp');
    assert.deepEqual(buttons(note), ['paste-undo']);
    m.applyPasted({ id: '271951601' });
    note = one(draw(m), 'data-paste-note');
    assert.match(H.textOf(note), /: ID\. Enter the PIN yourself: it is sent separately\. Undo$/);
    m.pasteMissed();
    const tree = draw(m);
    none(tree, 'data-paste-note');
    assert.equal(H.textOf(one(tree, 'data-paste-miss')), 'The clipboard holds no host ID');
    m.state.screen = 'host-main'; // the note belongs to the connect screen alone
    none(draw(m), 'data-paste-miss');
    useLang('ru');
  });
});

describe('new host dialog', () => {
  const trustModel = (hosts, fp) => {
    const m = model();
    m.setHosts(hosts);
    m.setSession(R.sessionStatus({ state: 'closed', trust: fp || FP }), 0);
    return m;
  };
  const t = (fp, o) => R.hostListEntry({ key: 'id:' + fp, fingerprint: fp, trusted: true, ...o });

  test('warns when trusted hosts exist and none has this fingerprint', () => {
    const rows = [
      ['three others', [t('ZV1-AAAA'), t('ZV1-BBBB'), t('ZV1-CCCC')], FP, true],
      ['none trusted', [R.hostListEntry({ fingerprint: 'ZV1-AAAA' })], FP, false],
      ['an empty list', [], FP, false],
      ['one of them in lower case with blanks', [t('ZV1-AAAA'), t(FP), t('ZV1-CCCC')], 'zv1 7a3f 22c9 5b10', false],
      ['an untrusted one with this fingerprint', [t('ZV1-AAAA'), R.hostListEntry({ fingerprint: FP })], FP, true],
    ];
    for (const [name, hosts, fp, warned] of rows) {
      const tree = draw(trustModel(hosts, fp));
      const dlg = one(tree, 'data-trust-dialog');
      assert.equal(H.byAttr(dlg, 'data-trust-other-known').length, warned ? 1 : 0, name);
      // The whole fingerprint as text, each group with its dash one piece that a line never
      // breaks.
      const shown = one(dlg, 'data-fp');
      assert.equal(shown.name, 'code', name);
      assert.equal(H.textOf(shown), fp, name);
      const groups = H.all(shown, (e) => (e.attrs.class || '') === 'fp-g').map((g) => H.textOf(g));
      assert.equal(groups.join(''), fp, name);
      assert.ok(groups.slice(0, -1).every((g) => g.endsWith('-')), name);
    }
  });

  test('is labelled by its title and offers copy, trust and cancel', () => {
    useLang('en');
    const dlg = one(draw(trustModel([])), 'data-trust-dialog');
    assert.deepEqual([dlg.attrs.role, dlg.attrs['aria-modal'], dlg.attrs['aria-labelledby']], ['dialog', 'true', 'tofu-title']);
    assert.equal(H.textOf(H.all(dlg, (e) => e.attrs.id === 'tofu-title')[0]), 'New host');
    assert.deepEqual(buttons(dlg), ['copy-fp', 'trust-accept', 'trust-cancel']);
    useLang('ru');
  });

  test('a failed answer is told in the question, which stays, until the question changes', () => {
    useLang('en');
    const m = trustModel([]);
    none(draw(m), 'data-trust-error');
    m.setTrustError({ key: 'sess.err.no_client' });
    const told = one(one(draw(m), 'data-trust-dialog'), 'data-trust-error');
    assert.equal(H.textOf(told), 'The viewer program zv-client was not found next to Corvane');
    assert.equal(told.attrs.role, 'alert');
    // The form behind the question does not get it.
    assert.equal(H.byAttr(draw(m), 'data-status').filter((e) => /not found/.test(H.textOf(e))).length, 0);
    // The same question published again keeps the reason; another question, or none, drops it.
    m.setSession(R.sessionStatus({ state: 'closed', trust: FP }), 0);
    one(draw(m), 'data-trust-error');
    m.setSession(R.sessionStatus({ state: 'closed', trust: 'ZV1-BBBB' }), 0);
    none(draw(m), 'data-trust-error');
    m.setTrustError('<b>x</b>');
    assert.equal(H.textOf(one(draw(m), 'data-trust-error')), '<b>x</b>');
    m.setSession(R.sessionStatus({ state: 'closed' }), 0);
    m.setSession(R.sessionStatus({ state: 'closed', trust: 'ZV1-BBBB' }), 0);
    none(draw(m), 'data-trust-error');
    useLang('ru');
  });
});

describe('key replacement dialog', () => {
  const replaceModel = (q) => {
    const m = model();
    m.setSession(R.sessionStatus({ state: 'closed', replace: R.replaceView(q) }), 0);
    return m;
  };

  test('shows both keys in full, the safe answer first as the default', () => {
    useLang('en');
    const dlg = one(draw(replaceModel({ drops_pin: true })), 'data-replace-dialog');
    assert.equal(dlg.attrs.role, 'alertdialog');
    none(dlg, 'data-replace-new');
    assert.equal(H.textOf(one(dlg, 'data-replace-expected')), 'ZV1-AAAA-BBBB-CCCC');
    assert.equal(H.textOf(one(dlg, 'data-replace-observed')), 'ZV1-DDDD-EEEE-FFFF');
    assert.match(H.textOf(one(dlg, 'data-replace-observed').parent), /^in the form/);
    one(dlg, 'data-replace-drops-pin');
    assert.deepEqual(buttons(dlg), ['replace-cancel', 'replace-accept']);
    const [keep, accept] = H.byAttr(dlg, 'data-action');
    assert.ok('data-replace-default' in keep.attrs && classes(keep).includes('primary'));
    assert.ok(!('data-replace-default' in accept.attrs) && classes(accept).includes('danger'));
    assert.deepEqual([H.textOf(keep), H.textOf(accept)], ['Do not replace', 'Replace the key and connect']);
    useLang('ru');
  });

  test('names an unknown recorded key and a favourite as the source', () => {
    useLang('en');
    const dlg = one(draw(replaceModel({ expected: '', from_favorite: true })), 'data-replace-dialog');
    assert.equal(H.textOf(one(dlg, 'data-replace-expected')), 'unknown');
    assert.match(H.textOf(one(dlg, 'data-replace-observed').parent), /^in the favorite/);
    none(dlg, 'data-replace-drops-pin');
    useLang('ru');
  });

  test('asks about a new host with its one fingerprint', () => {
    useLang('en');
    const dlg = one(draw(replaceModel({ new_host: true, expected: '' })), 'data-replace-new');
    assert.ok('data-replace-dialog' in dlg.attrs);
    none(dlg, 'data-replace-expected');
    assert.match(H.textOf(one(dlg, 'data-replace-observed').parent), /^fingerprint/);
    const [keep, accept] = H.byAttr(dlg, 'data-action');
    assert.deepEqual([keep.attrs['data-action'], H.textOf(keep), 'data-replace-default' in keep.attrs], ['replace-cancel', 'Do not connect', true]);
    assert.deepEqual([accept.attrs['data-action'], H.textOf(accept)], ['replace-accept', 'The fingerprint is right, connect']);
    useLang('ru');
  });
});

describe('share dialog', () => {
  const shareModel = (identity, init) => {
    const m = model(Object.assign({ rendezvous_default: 'rdv.builtin.test:7301' }, init));
    m.setHost(R.hostView({ status: R.hostStatus({ identity, rendezvous: { state: 'registered', server: 'rdv.builtin.test:7301', error: null } }) }));
    m.shareOpen();
    return m;
  };
  const opt = (dlg, name) => one(dlg, 'data-share-opt', name);

  test('a host without a fingerprint: its box unticked and disabled, no fingerprint line', () => {
    useLang('en');
    const dlg = one(draw(shareModel({ device_id: '271951601', fingerprint: '' })), 'data-share-dialog');
    const fp = opt(dlg, 'fp');
    assert.ok(!('checked' in fp.attrs) && 'disabled' in fp.attrs);
    assert.deepEqual(H.textOf(one(dlg, 'data-share-preview')).split('\n'), ['Corvane - connection details', 'ID: 271 951 601', 'I will send the PIN separately.']);
    useLang('ru');
  });

  test('the ID is always in; the PIN field opens with its box; copying needs six digits', () => {
    useLang('en');
    const m = shareModel({ device_id: '271951601', fingerprint: FP });
    let dlg = one(draw(m), 'data-share-dialog');
    const idBox = H.all(dlg, (e) => e.name === 'input' && e.attrs.type === 'checkbox')[0];
    assert.ok('checked' in idBox.attrs && 'disabled' in idBox.attrs && !('data-share-opt' in idBox.attrs));
    assert.match(H.textOf(idBox.parent), /^ID 271 951 601$/);
    assert.ok('checked' in opt(dlg, 'fp').attrs && !('disabled' in opt(dlg, 'fp').attrs));
    assert.ok('disabled' in one(dlg, 'data-share-pin').attrs);
    assert.ok(!('disabled' in H.byAttr(dlg, 'data-action', 'share-copy')[0].attrs));
    assert.match(H.textOf(opt(dlg, 'pin').parent), /The clipboard is kept out of its history/);
    m.shareSet('pin', true);
    dlg = one(draw(m), 'data-share-dialog');
    const pin = one(dlg, 'data-share-pin');
    assert.deepEqual([pin.attrs.inputmode, pin.attrs.maxlength, pin.attrs.placeholder, 'disabled' in pin.attrs], ['numeric', '6', '6 digits', false]);
    assert.ok('disabled' in H.byAttr(dlg, 'data-action', 'share-copy')[0].attrs);
    assert.equal(H.textOf(one(dlg, 'data-share-preview')).split('\n').pop(), 'PIN: ______');
    m.shareMessage(I.msg('share.copied'), true);
    const msg = one(draw(m), 'data-share-msg');
    assert.deepEqual([H.textOf(msg), classes(msg).includes('ok')], ['Copied.', true]);
    useLang('ru');
  });

  test('without a server the direct addresses stand where the ID would', () => {
    useLang('en');
    const m = model({});
    m.setHost(R.hostView({ status: R.hostStatus({ rendezvous: { state: 'off', server: null, error: null }, reachable: ['192.0.2.2:47989', '[fd00::2]:47989'] }) }));
    m.shareOpen();
    const dlg = one(draw(m), 'data-share-dialog');
    const box = H.all(dlg, (e) => e.name === 'input' && e.attrs.type === 'checkbox')[0];
    assert.ok('checked' in box.attrs && 'disabled' in box.attrs);
    assert.equal(H.textOf(box.parent), 'Addresses for a direct connection 192.0.2.2:47989, [fd00::2]:47989');
    assert.doesNotMatch(H.textOf(one(dlg, 'data-share-preview')), /ID:/);
    useLang('ru');
  });

  test('leaves the Windows clipboard note out on a Mac, and is gone without host data', () => {
    useLang('en');
    const dlg = one(draw(shareModel({ device_id: '271951601', fingerprint: FP }, { platform: 'macos' })), 'data-share-dialog');
    assert.doesNotMatch(H.textOf(opt(dlg, 'pin').parent), /clipboard is kept out/);
    const m = shareModel({ device_id: '271951601', fingerprint: FP });
    m.setHost(R.hostView({ connected: false, status: null }));
    none(draw(m), 'data-share-dialog');
    useLang('ru');
  });
});

describe('favourite dialog', () => {
  const favModel = (entry, init) => {
    const m = model(init);
    m.setHosts([R.hostListEntry({ favorite: true, name: 'Office', ...entry })]);
    m.favOpen('id:271951601');
    return m;
  };

  test('shows the host, its name, the PIN state and what the PIN is bound to', () => {
    useLang('en');
    const m = favModel({ pin_saved: true, trusted: true, fingerprint: FP });
    let dlg = one(draw(m), 'data-fav-dialog');
    assert.equal(H.textOf(one(dlg, 'data-fav-host')), 'ID 271 951 601');
    const name = one(dlg, 'data-fav-name');
    assert.deepEqual([name.attrs.value, name.attrs.maxlength, name.attrs.placeholder], ['Office', '40', 'ID 271 951 601']);
    const pin = one(dlg, 'data-fav-pin');
    assert.deepEqual([pin.attrs.type, pin.attrs.inputmode, pin.attrs.maxlength, pin.attrs.value], ['password', 'numeric', '6', undefined]);
    assert.equal(H.textOf(one(dlg, 'data-fav-pin-state')), 'A PIN is saved');
    assert.match(H.textOf(dlg), new RegExp(`only for the host with the fingerprint ${FP}`));
    assert.match(H.textOf(dlg), /stored encrypted for your user account/);
    assert.deepEqual(buttons(dlg), ['fav-pin-clear', 'fav-save', 'fav-close']);
    m.favClearPin();
    m.favRequest('12345');
    dlg = one(draw(m), 'data-fav-dialog');
    assert.equal(H.textOf(one(dlg, 'data-fav-pin-state')), 'The PIN is removed when you save');
    assert.deepEqual(buttons(dlg), ['fav-save', 'fav-close']);
    const msg = one(dlg, 'data-fav-msg');
    assert.deepEqual([H.textOf(msg), msg.attrs.role], ['The PIN is 6 digits', 'alert']);
    useLang('ru');
  });

  test('an unverified host cannot bind a PIN; a Mac keeps it in the keychain', () => {
    useLang('en');
    const dlg = one(draw(favModel({ trusted: false, fingerprint: FP }, { platform: 'macos' })), 'data-fav-dialog');
    assert.equal(H.textOf(one(dlg, 'data-fav-pin-state')), 'No PIN saved');
    assert.match(H.textOf(dlg), /connect to it first/);
    assert.match(H.textOf(dlg), /keychain/);
    assert.deepEqual(buttons(dlg), ['fav-save', 'fav-close']);
    useLang('ru');
  });

  test('is not drawn once its host is no longer a favourite', () => {
    const m = favModel({});
    m.setHosts([R.hostListEntry({ favorite: false })]);
    none(draw(m), 'data-fav-dialog');
    assert.notEqual(m.state.fav, null);
  });
});

describe('update question', () => {
  const ask = (c, init) => {
    const m = model(init);
    m.setUpdateConfirm(c);
    return one(draw(m), 'data-update-dialog');
  };

  test('names what closes and asks to update and close', () => {
    useLang('en');
    let dlg = ask({ version: '0.5.0', client: true, host: true, again: true });
    assert.equal(dlg.attrs.role, 'alertdialog');
    assert.match(H.textOf(dlg), /^Update Corvane to version 0\.5\.0\?/);
    one(dlg, 'data-update-again');
    one(dlg, 'data-update-drops', 'client');
    one(dlg, 'data-update-drops', 'host');
    const ok = one(dlg, 'data-update-default');
    assert.deepEqual([ok.attrs['data-action'], H.textOf(ok)], ['update-confirm', 'Update and close the session']);
    assert.deepEqual(buttons(dlg), ['update-confirm', 'update-confirm-cancel']);
    dlg = ask({ version: '0.5.0', client: false, host: true });
    assert.equal(H.textOf(one(dlg, 'data-update-default')), 'Update and close the session');
    dlg = ask({ version: '0.5.0', client: false, host: false });
    none(dlg, 'data-update-again');
    none(dlg, 'data-update-drops');
    assert.equal(H.textOf(one(dlg, 'data-update-default')), 'Update');
    dlg = ask({ version: '0.5.0', client: true, host: false }, { platform: 'macos' });
    assert.match(H.textOf(one(dlg, 'data-update-drops', 'client')), /when Corvane restarts/);
    assert.match(H.textOf(dlg), /The new version is installed and Corvane restarts/);
    useLang('ru');
  });
});

describe('the questions before a removal', () => {
  const OLD = 'ZV1-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA';
  const NEW = 'ZV1-BBBB-BBBB-BBBB-BBBB-BBBB-BBBB-BBBB-BBBB';
  const entry = R.hostListEntry({ favorite: true, trusted: true, name: 'Office', fingerprint: OLD, fingerprint_changed: NEW, pin_saved: true, pin_fingerprint: OLD });

  test('name the host, for a key both keys, and stand the safe answer first', () => {
    useLang('en');
    const rows = [
      ['forget-key', 'Remove the recorded key of Office (ID 271 951 601)?', 'Remove the key'],
      ['forget-host', 'Forget Office (ID 271 951 601)?', 'Forget'],
      ['fav-remove', 'Remove Office (ID 271 951 601) from favorites?', 'Remove'],
    ];
    for (const [kind, title, ok] of rows) {
      const m = model();
      m.setHosts([entry]);
      assert.equal(m.askConfirm(kind, entry.key), true, kind);
      const dlg = one(draw(m), 'data-confirm-dialog');
      assert.deepEqual([dlg.attrs.role, dlg.attrs['data-confirm']], ['alertdialog', kind]);
      assert.equal(H.textOf(H.all(dlg, (e) => e.attrs.id === 'confirm-title')[0]), title, kind);
      assert.deepEqual(buttons(dlg), ['confirm-cancel', 'confirm-ok'], kind);
      const safe = one(dlg, 'data-confirm-default');
      assert.deepEqual([safe.attrs['data-action'], safe.attrs.class], ['confirm-cancel', 'btn primary'], kind);
      assert.equal(H.textOf(one(dlg, 'data-action', 'confirm-ok')), ok, kind);
      assert.equal(H.byAttr(dlg, 'data-confirm-recorded').length, kind === 'forget-key' ? 1 : 0, kind);
    }
    const m = model();
    m.setHosts([entry]);
    m.askConfirm('forget-key', entry.key);
    const dlg = one(draw(m), 'data-confirm-dialog');
    assert.equal(H.textOf(one(dlg, 'data-confirm-recorded')), OLD);
    assert.equal(H.textOf(one(dlg, 'data-confirm-presented')), NEW);
    // Only a host whose key changed has a recorded key to remove; only a listed host is asked about.
    const plain = model();
    plain.setHosts([R.hostListEntry()]);
    assert.equal(plain.askConfirm('forget-key', 'id:271951601'), false);
    assert.equal(plain.askConfirm('forget-host', 'id:1'), false);
    useLang('ru');
  });
});

// Every dialog and notice open at once.
function everything(text) {
  const m = model({ build: 'a1b2c3d4' });
  m.setAppVersion('0.4.33');
  m.setHost(R.hostView({ status: R.hostStatus({ identity: { device_id: '271951601', fingerprint: text } }) }));
  m.setHosts([R.hostListEntry({ favorite: true, trusted: true, pin_saved: true, name: text, fingerprint: text })]);
  m.setUpdate(R.updateView({ phase: 'available', latest: '0.5.0', offered: true, error: text }));
  m.setSession(R.sessionStatus({ state: 'closed', trust: text, replace: R.replaceView({ expected: text, observed: text, drops_pin: true }) }), 0);
  m.shareOpen();
  m.favOpen('id:271951601');
  m.favError(text);
  m.setUpdateConfirm({ version: text, client: true, host: true, again: true });
  m.applyPasted({ id: '271951601', fingerprint: 'ZV1-AB', server: 'x.example.net:1', pin: '123456' });
  return m;
}

test('hostile texts in the frame and dialogs stay text', () => {
  for (const text of Object.values(R.HOSTILE)) {
    const tree = draw(everything(text));
    assert.deepEqual(H.safetyProblems(tree), [], text);
    assert.equal(H.all(tree, (e) => e.name === 'img').length, 1, 'only the logo');
    const visible = H.visibleTexts(tree).join('\n');
    assert.ok(visible.includes(text), text);
    assert.equal(H.textOf(one(tree, 'data-fp')), text);
    assert.equal(one(tree, 'data-fav-name').attrs.value, text);
  }
});

test('every text of the frame and dialogs resolves in ru, en and de', () => {
  const keys = new Set([...Object.keys(I.catalogs.en), ...configKeys(path.resolve(__dirname, '..'))]);
  const texts = {};
  for (const lang of ['ru', 'en', 'de']) {
    useLang(lang);
    const m = everything('ZV1-ABCD');
    const outer = m.view(0);
    m.setUpdate(R.updateView({ phase: 'downloading', latest: '0.5.0', offered: true, done: 1, total: 2 }));
    m.go('stream');
    const html = outer + m.view(0);
    const visible = H.visibleTexts(H.parse(html));
    const leaked = visible.flatMap((t) => [...t.matchAll(/[A-Za-z0-9_]+(?:\.[A-Za-z0-9_-]+)+/g)].map((x) => x[0]).filter((k) => keys.has(k)));
    assert.deepEqual(leaked, [], lang);
    texts[lang] = visible.join('\n');
  }
  assert.notEqual(texts.ru, texts.en);
  assert.notEqual(texts.en, texts.de);
  useLang('ru');
});
