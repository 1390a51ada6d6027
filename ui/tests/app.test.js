'use strict';
// The main window's shell driven with a fake bridge and a fake page: the order of the start-up,
// what each action sends and where its answer or error lands, the PIN fields that never redraw,
// the keys, and the page opened without the program.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const I = require('../js/i18n.js');
const S = require('../js/screens.js');
const M = require('../js/model.js');
const A = require('../js/app.js');
const R = require('./lib/records.js');

const flush = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setImmediate(r));
};

// A bridge whose answers come from `answers` (a value, a function of the arguments, or
// {reject: error}); `hold` names commands whose answers wait until released.
function fakeBridge(answers, hold) {
  const log = [];
  const calls = [];
  const handlers = {};
  const held = {};
  return {
    log,
    calls,
    handlers,
    held,
    emit(event, payload) {
      for (const h of handlers[event] || []) h.fn({ event, payload });
    },
    listen(event, fn, options) {
      log.push('listen ' + event + (options && options.target ? '@' + options.target : ''));
      (handlers[event] = handlers[event] || []).push({ fn, options });
      return Promise.resolve(() => {});
    },
    invoke(cmd, args) {
      log.push(cmd);
      calls.push([cmd, args]);
      if (hold && hold.includes(cmd)) {
        return new Promise((resolve, reject) => {
          held[cmd] = { resolve, reject };
        });
      }
      const a = Object.prototype.hasOwnProperty.call(answers || {}, cmd) ? answers[cmd] : null;
      const v = typeof a === 'function' ? a(args) : a;
      if (v && typeof v === 'object' && Object.prototype.hasOwnProperty.call(v, 'reject')) return Promise.reject(v.reject);
      return Promise.resolve(v === undefined ? null : v);
    },
    version: () => Promise.resolve('0.4.33'),
  };
}

function fakePort() {
  const p = {
    mounts: 0,
    last: null,
    pairs: {},
    taken: [],
    events: [],
    hiddenPage: false,
    held: false,
    mount(c) {
      p.mounts++;
      p.last = c;
    },
    rootTheme: (t) => p.events.push(['theme', t]),
    pinDots: (n) => p.events.push(['dots', n]),
    pinVisible: (on) => p.events.push(['eye', on]),
    sharePreview: (v) => p.events.push(['preview', v]),
    telemetry: (cells) => p.events.push(['tele', cells]),
    timers: (a, b) => p.events.push(['timers', a, b]),
    durations: (now, format) => p.events.push(['durations', now, format(7)]),
    cardHeld: () => p.held,
    autoClose: (offset, s, title) => p.events.push(['ring', offset, s, title]),
    profileBlock: (attr) => p.events.push(['block', attr]),
    smoothingValue: (t) => p.events.push(['smoothing', t]),
    removePasteNote: () => p.events.push(['note-gone']),
    takePinPair(attr) {
      p.taken.push(attr);
      return p.pairs[attr] || ['', ''];
    },
    focus: (sel) => p.events.push(['focus', sel]),
    scrollTop: () => p.events.push(['top']),
    hidden: () => p.hiddenPage,
    hideTips: () => p.events.push(['tips-off']),
    copyFingerprint: () => p.events.push(['copy-fp']),
    attach: () => p.events.push(['attached']),
  };
  return p;
}

function fakeTimers() {
  const t = { timeouts: [], intervals: [] };
  t.setTimeout = (fn, ms) => t.timeouts.push({ fn, ms });
  t.setInterval = (fn, ms) => t.intervals.push({ fn, ms });
  return t;
}

const HOST_VIEW = {
  connected: true,
  status: { identity: { device_id: '271951601', fingerprint: 'ZV1-7A3F-22C9-5B10' }, rendezvous: { state: 'registered', server: 'rdv.example.net:7301' } },
};

function rig(opts) {
  const o = opts || {};
  I.setLang(I.bundleOf(o.lang || 'en', I.catalogs, 'auto'));
  const bridge = o.noBridge ? null : fakeBridge(o.answers, o.hold);
  const port = fakePort();
  const timers = fakeTimers();
  const model = M.createModel(S, Object.assign({ theme: 'a', platform: 'windows' }, o.init || {}));
  let clock = 1000000;
  const shell = A.createShell({
    model,
    bridge,
    port,
    location: { search: o.search || '' },
    setTimeout: timers.setTimeout,
    setInterval: timers.setInterval,
    now: () => clock,
    clipboard: o.clipboard,
  });
  return {
    shell,
    model,
    bridge,
    port,
    timers,
    log: bridge ? bridge.log : [],
    advance: (ms) => {
      clock += ms;
    },
    // The text the window shows now.
    shown: () => model.view(clock),
    sent: (cmd) => (bridge ? bridge.calls.filter(([c]) => c === cmd).map(([, a]) => a) : []),
  };
}

async function started(opts) {
  const r = rig(opts);
  await r.shell.start();
  await flush();
  r.log.length = 0;
  if (r.bridge) r.bridge.calls.length = 0;
  return r;
}

describe('start-up', () => {
  test('each listener is registered before its snapshot is asked for, in the window\'s order', async () => {
    const r = rig();
    await r.shell.start();
    await flush();
    assert.deepEqual(r.log, [
      'listen host-status', 'host_status',
      'listen app-host-status', 'app_host_status',
      'listen host-role', 'host_role_status',
      'listen theme-changed', 'listen language-changed@main', 'listen host-access-request', 'listen session-status', 'listen session-telemetry',
      'get_state', 'session_status', 'list_hosts',
      'listen update-status', 'update_status', 'autostart_status',
      'get_client_settings',
    ]);
    assert.deepEqual(r.port.events[0], ['attached']);
    assert.deepEqual(r.timers.intervals.map((t) => t.ms), [1000]);
    assert.ok(r.shown().includes('0.4.33'), 'the version reaches the window bar');
  });

  test('on macOS the app-mode host, role, update and autostart are left out and the host is polled', async () => {
    const r = rig({ init: { platform: 'macos' }, answers: { status: HOST_VIEW } });
    await r.shell.start();
    await flush();
    assert.deepEqual(r.log, [
      'listen host-status', 'host_status',
      'listen theme-changed', 'listen language-changed@main', 'listen host-access-request', 'listen session-status', 'listen session-telemetry',
      'get_state', 'session_status', 'list_hosts', 'get_client_settings',
    ]);
    const poll = r.timers.intervals.find((t) => t.ms === 3000);
    assert.ok(poll, 'a 3 s poll');
    r.log.length = 0;
    poll.fn(); // the connect tab is shown: no poll
    r.shell.click({ kind: 'nav', value: 'host-main' });
    await flush();
    assert.ok(!r.log.includes('openh264_status'), 'no codec on macOS');
    r.port.hiddenPage = true;
    poll.fn();
    r.port.hiddenPage = false;
    poll.fn();
    await flush();
    assert.deepEqual(r.log.filter((c) => c === 'status'), ['status']);
  });

  test('?screen=N opens the N-th screen; anything else keeps the connect screen', () => {
    const cases = [['?screen=7', 'host-main'], ['?screen=16', 'dev'], ['?screen=1', 'connect'], ['?screen=17', null], ['?screen=0', null], ['?screen=x', null], ['', null]];
    for (const [search, want] of cases) assert.equal(A.screenOfQuery(search), want, search);
    const r = rig({ search: '?lang=en&screen=3' });
    r.shell.start();
    assert.equal(r.model.state.screen, 'client-screen');
  });

  test('the screen shown is kept in the address, the other parameters with it', async () => {
    const remembered = [];
    const r = rig({ search: '?lang=en&screen=3' });
    const shell = A.createShell({
      model: r.model, bridge: null, port: r.port, location: { search: '?lang=en&screen=3' },
      setTimeout: r.timers.setTimeout, setInterval: r.timers.setInterval, now: () => 0,
      remember: (search) => remembered.push(search),
    });
    shell.start();
    assert.deepEqual(remembered, [], 'the address already names the screen');
    shell.click({ kind: 'nav', value: 'host-main' });
    shell.click({ kind: 'nav', value: 'host-main' }); // the same screen: nothing new
    shell.click({ kind: 'nav', value: 'connect' });
    assert.deepEqual(remembered, ['?lang=en&screen=7', '?lang=en']);
    assert.equal(A.screenOfQuery(remembered[0]), 'host-main');
    // The first screen is where the page opens anyway: no parameter names it.
    assert.equal(A.addressWithScreen('', 'connect'), '');
    assert.equal(A.addressWithScreen('?theme=c', 'connect'), '?theme=c');
    assert.equal(A.addressWithScreen('?screen=2&platform=macos', 'nowhere'), '?platform=macos');
  });

  test('a screen opened by the address loads what it shows, after the start-up calls', async () => {
    const cases = [['?screen=13', ['host_settings', 'host_settings']], ['?screen=14', ['host_settings']], ['?screen=3', []]];
    for (const [search, want] of cases) {
      const r = rig({ search });
      await r.shell.start();
      await flush();
      const at = r.log.indexOf('get_client_settings');
      assert.deepEqual(r.log.slice(at + 1), want, search);
    }
    const r = rig({ search: '?screen=13' });
    await r.shell.start();
    await flush();
    assert.deepEqual(r.sent('host_settings'), [{ mode: 'service' }, { mode: 'app' }]);
  });

  test('the state\'s language in use only records the setting; another one brings its bundle', async () => {
    const cases = [
      // [get_state's answer, the bundle's calls, the language then in use, the setting then]
      [{ theme: 'c', lang: 'en', language: 'en' }, 0, 'en', 'en'],
      [{ theme: 'c', lang: 'de', language: 'de' }, 1, 'de', 'de'],
      [{ theme: 'c' }, 0, 'en', 'auto'],
    ];
    for (const [state, bundles, lang, setting] of cases) {
      const r = rig({ answers: { i18n_bundle: I.bundleOf('de', I.catalogs, 'de'), get_state: state } });
      await r.shell.start();
      await flush();
      const what = JSON.stringify(state);
      assert.equal(r.log.filter((c) => c === 'i18n_bundle').length, bundles, what);
      assert.equal(I.lang(), lang, what);
      assert.equal(r.model.language(), setting, what);
      assert.deepEqual(r.port.events.filter((e) => e[0] === 'theme'), [['theme', 'c']], what);
      assert.equal(r.model.state.theme, 'c', what);
    }
  });
});

describe('events', () => {
  test('theme-changed and language-changed are applied as the model accepts them', async () => {
    const r = await started();
    const before = r.port.mounts;
    r.bridge.emit('theme-changed', 'a'); // the theme in use: nothing to do
    assert.equal(r.port.mounts, before);
    r.bridge.emit('theme-changed', 'b');
    assert.deepEqual(r.port.events.slice(-1), [['theme', 'b']]);
    assert.equal(r.port.mounts, before + 1);
    r.bridge.emit('theme-changed', 'z');
    assert.equal(r.port.mounts, before + 1);
    r.bridge.emit('language-changed', I.bundleOf('de', I.catalogs, 'de'));
    assert.equal(I.lang(), 'de');
    assert.ok(r.shown().includes('Verbinden') || r.shown().includes('Host'), 'drawn in German');
  });

  test('a status repeated unchanged leaves the window as it is', async () => {
    const r = await started();
    const before = r.port.mounts;
    const offer = { supported: true, enabled: true, current: '0.4.33', phase: 'available', latest: '0.5.0', offered: true, ask: null };
    r.bridge.emit('update-status', offer);
    r.bridge.emit('update-status', JSON.parse(JSON.stringify(offer)));
    r.bridge.emit('host-status', HOST_VIEW); // nothing on the connect screen shows it
    assert.equal(r.port.mounts, before + 1);
    assert.ok(r.port.last.view.includes('data-update-badge'));
    r.bridge.emit('update-status', { ...offer, latest: '0.5.1' });
    assert.equal(r.port.mounts, before + 2);
  });

  test('a closed session status reloads the host list once per status', async () => {
    const r = await started();
    r.bridge.emit('session-status', { state: 'connecting' });
    r.bridge.emit('session-status', { state: 'closed', exit: 'normal' });
    r.bridge.emit('session-status', { state: 'closed', exit: 'normal' });
    await flush();
    assert.equal(r.log.filter((c) => c === 'list_hosts').length, 2);
  });

  test('telemetry writes into its cells without a redraw, only while the session is live', async () => {
    const r = await started();
    r.bridge.emit('session-telemetry', { rtt_ms: 12 });
    assert.equal(r.port.events.filter((e) => e[0] === 'tele').length, 0);
    r.bridge.emit('session-status', { state: 'connected', connected_ms: 0 });
    const mounts = r.port.mounts;
    for (let i = 0; i < 5; i++) r.bridge.emit('session-telemetry', { rtt_ms: 12 + i, fps: 60 });
    assert.equal(r.port.mounts, mounts);
    const tele = r.port.events.filter((e) => e[0] === 'tele');
    assert.equal(tele.length, 5);
    assert.equal(tele[4][1].find((c) => c.id === 'rtt').v, '16 ms');
  });

  test('an access request from the tray opens the host screen and switches at once when no step is needed', async () => {
    const role = { choice: 'off', off_allowed: true, app_allowed: true, unattended_allowed: true, service_installed: false };
    const r = await started({ answers: { host_role_set: { ...role, choice: 'app' } } });
    r.model.setHostRole(role);
    r.model.setAppHost({ pin_set: true });
    r.bridge.emit('host-access-request', 'app');
    await flush();
    assert.equal(r.model.state.screen, 'host-main');
    assert.deepEqual(r.sent('host_role_set'), [{ target: 'app' }]);
    assert.equal(r.model.hostRole().choice, 'app');
  });
});

describe('the connect form', () => {
  const VALID = (r) => {
    r.model.setField('server', 'rdv.example.net:7301');
    r.model.setField('id', '271951601');
    r.shell.input({ kind: 'pin', value: '123456' });
  };

  test('connect sends the request with the typed PIN, applies the status and reloads the list', async () => {
    const r = await started({ answers: { connect: { state: 'connecting' } } });
    VALID(r);
    assert.deepEqual(r.port.events.slice(-1), [['dots', 6]]);
    r.shell.click({ kind: 'action', value: 'connect' });
    await flush();
    const [args] = r.sent('connect');
    assert.equal(args.request.id, '271951601');
    assert.equal(args.request.pin, '123456');
    assert.equal(r.model.state.session.state, 'connecting');
    assert.deepEqual(r.log, ['connect', 'list_hosts']);
    assert.ok(!JSON.stringify(r.model.state).includes('123456'), 'the PIN never enters the model');
  });

  test('an error becomes the form error; a stale-list error reloads the list too', async () => {
    const cases = [[{ key: 'fav.err.pin_missing' }, true], [{ key: 'form.err.other' }, false], ['plain text', false]];
    for (const [err, reloads] of cases) {
      const r = await started({ answers: { connect: { reject: err } } });
      VALID(r);
      r.shell.key({ key: 'Enter', connectField: true });
      await flush();
      assert.deepEqual(r.model.state.error, err);
      assert.equal(r.log.includes('list_hosts'), reloads, JSON.stringify(err));
    }
  });

  test('an invalid form only redraws and sends nothing', async () => {
    const r = await started();
    r.model.setField('id', '12');
    r.shell.click({ kind: 'action', value: 'connect' });
    await flush();
    assert.deepEqual(r.log, []);
    assert.notEqual(r.model.state.error, '');
  });

  test('Ctrl+V into the ID field: share data fill the form and focus the PIN, an ID pastes as text', async () => {
    const r = await started();
    r.shell.input({ kind: 'pin', value: '111111' });
    assert.equal(r.shell.pasteId('271 951 601'), false);
    assert.equal(r.shell.pasteId('Some text\nwithout an id'), false);
    const share = 'Corvane - connection data\nID: 271 951 601\nFingerprint: ZV1-7A3F-22C9-5B10\nServer: rdv.example.net:7301';
    assert.equal(r.shell.pasteId(share), true);
    assert.deepEqual(r.model.state.form, { mode: 'id', address: '', server: 'rdv.example.net:7301', id: '271 951 601', fingerprint: 'ZV1-7A3F-22C9-5B10' });
    assert.deepEqual(r.port.events.slice(-1), [['focus', '[data-pin]']]);
    assert.equal(r.shell.pasteId('id\uFF1A 271951602'), true, 'the full-width colon, any case');
    assert.equal(r.model.state.form.id, '271 951 602');
    r.shell.click({ kind: 'action', value: 'paste-undo' });
    assert.equal(r.port.last.pin, '111111');
  });

  test('paste-clip reads the clipboard through the program; a PIN line sets the PIN and Undo restores it', async () => {
    const r = await started({ answers: { clipboard_text: 'ID: 271951601\nPIN: 654321' } });
    r.model.setField('id', '999999999');
    r.shell.input({ kind: 'pin', value: '12' });
    r.shell.click({ kind: 'action', value: 'paste-clip' });
    await flush();
    assert.equal(r.model.state.form.id, '271 951 601');
    assert.equal(r.port.last.pin, '654321');
    r.shell.click({ kind: 'action', value: 'paste-undo' });
    assert.equal(r.model.state.form.id, '999999999');
    assert.equal(r.port.last.pin, '12');
    // An edit makes the paste note stale.
    r.shell.pasteId('ID: 271951601\n');
    r.shell.input({ kind: 'field', name: 'id', value: '271951602' });
    assert.deepEqual(r.port.events.slice(-1), [['note-gone']]);
    assert.equal(r.model.state.pasted, null);
  });

  test('paste-clip without an ID or with a failed read shows the paste note', async () => {
    for (const [answer, want] of [['hello', { key: 'paste.miss' }], [{ reject: { key: 'share.err.paste_platform' } }, { key: 'share.err.paste_platform' }]]) {
      const r = await started({ answers: { clipboard_text: answer } });
      r.shell.click({ kind: 'action', value: 'paste-clip' });
      await flush();
      assert.deepEqual(r.model.state.pasteMiss, want);
    }
  });
});

describe('share and favourite PINs', () => {
  test('the share PIN keeps digits only, at most six, and rewrites the preview without a redraw', async () => {
    const r = await started({ answers: { share_copy: { protected: true, clear_after_s: 30 } } });
    r.model.setHost(HOST_VIEW);
    r.shell.click({ kind: 'action', value: 'share-open' });
    r.shell.input({ kind: 'share-opt', name: 'pin', checked: true });
    assert.deepEqual(r.port.events.slice(-1), [['focus', '[data-share-pin]']]);
    const mounts = r.port.mounts;
    assert.equal(r.shell.input({ kind: 'share-pin', value: '12a4' }), '124');
    const preview = r.port.events.slice(-1)[0][1];
    assert.ok(preview.text.includes('PIN: 124___'), preview.text);
    assert.equal(preview.canCopy, false);
    assert.equal(r.port.mounts, mounts);
    r.shell.click({ kind: 'action', value: 'share-copy' });
    await flush();
    assert.deepEqual(r.sent('share_copy'), [], 'no copy before six digits');
    assert.equal(r.shell.input({ kind: 'share-pin', value: '1234567' }), '123456');
    r.shell.click({ kind: 'action', value: 'share-copy' });
    await flush();
    assert.ok(r.sent('share_copy')[0].text.includes('PIN: 123456'));
    assert.deepEqual(r.model.state.share.msg, { key: 'share.copied_pin', args: { sec: 30 } });
    // Unticking the PIN box forgets the typed PIN.
    r.shell.input({ kind: 'share-opt', name: 'pin', checked: false });
    assert.equal(r.port.last.sharePin, '');
  });

  test('favourites: the new PIN is cleaned, sent once and forgotten; a stale error reloads the list', async () => {
    const entry = { key: 'id:271951601', mode: 'id', id: '271951601', favorite: true, trusted: true, fingerprint: 'ZV1-7A3F' };
    const r = await started({ answers: { favorite_edit: [entry] } });
    r.model.setHosts([entry]);
    r.shell.click({ kind: 'action', value: 'fav-edit', key: entry.key });
    assert.deepEqual(r.port.events.slice(-1), [['focus', '[data-fav-name]']]);
    assert.equal(r.shell.input({ kind: 'fav-pin', value: '12-34-56-7' }), '123456');
    r.shell.key({ key: 'Enter', inFav: true });
    await flush();
    assert.equal(r.sent('favorite_edit')[0].request.pin, '123456');
    assert.equal(r.model.state.fav, null);
    assert.equal(r.port.last.favPin, '');

    // A favourite's removal asks first; Cancel keeps it, the confirmation sends it and a
    // failure stays in the question.
    const s = await started({ answers: { favorite_toggle: { reject: { key: 'fav.err.changed' } } } });
    s.model.setHosts([entry]);
    s.shell.click({ kind: 'action', value: 'fav-toggle', key: entry.key });
    await flush();
    assert.deepEqual(s.sent('favorite_toggle'), []);
    assert.deepEqual(s.model.state.confirm, { kind: 'fav-remove', key: entry.key, msg: '' });
    assert.equal(s.port.last.confirmOpen, true);
    s.shell.click({ kind: 'action', value: 'confirm-cancel' });
    assert.equal(s.model.state.confirm, null);
    assert.deepEqual(s.sent('favorite_toggle'), []);
    s.shell.click({ kind: 'action', value: 'fav-toggle', key: entry.key });
    s.shell.click({ kind: 'action', value: 'confirm-ok' });
    await flush();
    assert.deepEqual(s.sent('favorite_toggle'), [{ key: entry.key, on: false }]);
    assert.deepEqual(s.model.state.confirm.msg, { key: 'fav.err.changed' });
    assert.ok(s.log.includes('list_hosts'));
    // Adding a favourite asks nothing.
    const plain = Object.assign({}, entry, { favorite: false });
    s.model.confirmClose();
    s.model.setHosts([plain]);
    s.shell.click({ kind: 'action', value: 'fav-toggle', key: plain.key });
    await flush();
    assert.deepEqual(s.sent('favorite_toggle').slice(-1), [{ key: plain.key, on: true }]);
    assert.equal(s.model.state.confirm, null);
  });
});

describe('the PIN belongs to its host', () => {
  const hostA = R.hostListEntry({ key: '10.0.0.5:47989', mode: 'address', address: '10.0.0.5:47989', id: '', server: '', trusted: true, fingerprint: 'ZV1-AAAA' });
  const hostB = R.hostListEntry({ key: '10.0.0.6:47989', mode: 'address', address: '10.0.0.6:47989', id: '', server: '', trusted: true, fingerprint: 'ZV1-BBBB' });
  const saved = Object.assign({}, hostB, { favorite: true, pin_saved: true, pin_fingerprint: 'ZV1-BBBB' });

  test('a PIN typed for one host is dropped when another is chosen, by the list or by typing', async () => {
    const r = await started({ answers: { connect: { state: 'connecting' } } });
    r.model.setHosts([hostA, hostB]);
    r.shell.click({ kind: 'action', value: 'pick', key: hostA.key });
    r.shell.input({ kind: 'pin', value: '111111' });
    r.shell.click({ kind: 'action', value: 'pick', key: hostB.key });
    assert.equal(r.port.last.pin, '', 'the pick of another host');
    assert.equal(r.model.state.pinLen, 0);
    // Enter with the field empty: nothing goes to host B.
    r.shell.key({ key: 'Enter', connectField: true });
    await flush();
    assert.deepEqual(r.sent('connect'), []);
    assert.deepEqual(r.model.state.error, { key: 'form.err.pin_required' });

    r.shell.input({ kind: 'pin', value: '222222' });
    r.shell.input({ kind: 'field', name: 'address', value: '10.0.0.6:4798' });
    assert.equal(r.port.last.pin, '', 'an edit of the address');
    r.shell.input({ kind: 'field', name: 'address', value: '10.0.0.6:47989' });
    r.shell.input({ kind: 'pin', value: '333333' });
    r.shell.click({ kind: 'mode', value: 'id' });
    assert.equal(r.port.last.pin, '', 'another mode names another host');
    r.shell.click({ kind: 'mode', value: 'address' });
    r.shell.input({ kind: 'pin', value: '444444' });
    r.shell.input({ kind: 'field', name: 'fingerprint', value: 'ZV1-BBBB' });
    r.shell.click({ kind: 'action', value: 'connect' });
    await flush();
    assert.deepEqual(r.sent('connect').map((a) => [a.request.address, a.request.pin]), [['10.0.0.6:47989', '444444']], 'the fingerprint is no other host');
  });

  test('a PIN typed before any host is named stays; a favourite with a saved PIN says so and sends none', async () => {
    const r = await started({ answers: { connect: { state: 'connecting' } } });
    r.model.setHosts([saved]);
    r.shell.input({ kind: 'pin', value: '555555' });
    r.shell.click({ kind: 'mode', value: 'address' });
    r.shell.input({ kind: 'field', name: 'address', value: '10.0.0.7:1' });
    assert.equal(r.port.last.pin, '555555');
    // The favourite's row: the typed PIN goes, the field reads "saved" and Connect sends none.
    r.shell.click({ kind: 'action', value: 'pick', key: saved.key });
    assert.equal(r.port.last.pin, '');
    assert.match(r.port.last.view, /data-pin-from-store/);
    r.shell.click({ kind: 'action', value: 'connect' });
    await flush();
    assert.deepEqual(r.sent('connect').map((a) => a.request.pin), ['']);
  });

  test('the message of a failed check follows the typing; a new attempt replaces the last outcome', async () => {
    const r = await started();
    r.bridge.emit('session-status', { state: 'connecting' });
    r.bridge.emit('session-status', { state: 'closed', exit: 'bad_pin', exit_code: 11 });
    assert.equal(r.model.screenData(0).sessionCard, true);
    r.shell.click({ kind: 'mode', value: 'address' });
    r.shell.input({ kind: 'field', name: 'address', value: 'h:99999' });
    r.shell.click({ kind: 'action', value: 'connect' });
    assert.deepEqual(r.model.state.error, { key: 'form.err.port' });
    assert.equal(r.model.screenData(0).sessionCard, false, 'the old outcome gives way');
    r.shell.input({ kind: 'field', name: 'address', value: 'h' });
    assert.deepEqual(r.model.state.error, { key: 'form.err.address' });
    r.shell.input({ kind: 'field', name: 'address', value: 'h:1' });
    assert.equal(r.model.state.error, '', 'the field passes: no message, and none of the next field yet');
    r.shell.click({ kind: 'action', value: 'connect' });
    assert.deepEqual(r.model.state.error, { key: 'form.err.pin_required' });
    r.shell.input({ kind: 'pin', value: '12' });
    assert.deepEqual(r.model.state.error, { key: 'form.err.pin' });
    r.shell.input({ kind: 'pin', value: '123456' });
    assert.equal(r.model.state.error, '');
    assert.equal(r.port.last.view.includes('data-status><span class="dot off"'), true, 'the status line says it at once');
  });
});

describe('a changed key and removals ask first', () => {
  const OLD = 'ZV1-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA';
  const NEW = 'ZV1-BBBB-BBBB-BBBB-BBBB-BBBB-BBBB-BBBB-BBBB';
  const changed = R.hostListEntry({ key: '10.0.0.5:47989', mode: 'address', address: '10.0.0.5:47989', id: '', server: '', trusted: true,
    fingerprint: OLD, fingerprint_changed: NEW, favorite: true, name: 'Office', pin_saved: true, pin_fingerprint: OLD });

  test('the recorded key goes after a confirmation naming both keys; the next Connect learns the new one', async () => {
    const after = Object.assign({}, changed, { trusted: false, fingerprint: '', fingerprint_changed: null, pin_fingerprint: '' });
    const r = await started({ answers: { forget_host_key: [after], connect: { state: 'connecting' } } });
    r.bridge.emit('session-status', { state: 'connecting' });
    r.bridge.emit('session-status', { state: 'closed', exit: 'fingerprint_changed', key: changed.key,
      fingerprint_changed: { expected: OLD, observed: NEW } });
    r.model.setHosts([changed]);
    r.shell.click({ kind: 'action', value: 'pick', key: changed.key });
    assert.match(r.port.last.view, /data-action="forget-key"/);
    r.shell.click({ kind: 'action', value: 'forget-key' });
    assert.equal(r.port.last.confirmOpen, true);
    const dialog = r.port.last.view.slice(r.port.last.view.indexOf('data-confirm-dialog'));
    assert.ok(dialog.includes(OLD) && dialog.includes(NEW) && dialog.includes('10.0.0.5:47989'), 'the host and both keys');
    assert.deepEqual(r.sent('forget_host_key'), []);
    r.shell.click({ kind: 'action', value: 'confirm-ok' });
    await flush();
    assert.deepEqual(r.sent('forget_host_key'), [{ key: changed.key, fingerprint: OLD }]);
    assert.equal(r.model.state.confirm, null);
    assert.equal(r.model.state.form.fingerprint, '', 'the old key leaves the form');
    assert.equal(r.model.blockedHost(), null);
    assert.doesNotMatch(r.port.last.view, /data-fp-changed/, 'neither under the form nor on the finished card');
    // The saved PIN waits for the new key: the field says "saved", and Connect sends no key.
    assert.match(r.port.last.view, /data-pin-from-store/);
    r.shell.click({ kind: 'action', value: 'connect' });
    await flush();
    assert.deepEqual(r.sent('connect').map((a) => [a.request.pin, a.request.fingerprint]), [['', '']]);
  });

  test('a removal that failed stays in its question; Cancel and Escape keep everything', async () => {
    const r = await started({ answers: { forget_host_key: { reject: { key: 'connect.forget_key.changed' } }, forget_host: [] } });
    r.model.setHosts([changed]);
    r.shell.click({ kind: 'action', value: 'pick', key: changed.key });
    r.shell.click({ kind: 'action', value: 'forget-key' });
    r.shell.click({ kind: 'action', value: 'confirm-ok' });
    await flush();
    assert.deepEqual(r.model.state.confirm.msg, { key: 'connect.forget_key.changed' });
    assert.ok(r.log.includes('list_hosts'), 'the list is read again');
    r.shell.key({ key: 'Escape' });
    assert.equal(r.model.state.confirm, null);
    assert.equal(r.model.state.form.fingerprint, OLD);
    // The trash button asks too.
    r.shell.click({ kind: 'action', value: 'forget', key: changed.key });
    assert.equal(r.model.state.confirm.kind, 'forget-host');
    assert.deepEqual(r.sent('forget_host'), []);
    r.shell.click({ kind: 'action', value: 'confirm-cancel' });
    assert.deepEqual(r.sent('forget_host'), []);
    r.shell.click({ kind: 'action', value: 'forget', key: changed.key });
    r.shell.click({ kind: 'action', value: 'confirm-ok' });
    await flush();
    assert.deepEqual(r.sent('forget_host'), [{ key: changed.key }]);
    assert.deepEqual(r.model.state.hosts, []);
  });

  test('a host trusted while the form names it shows its key in the form', async () => {
    const r = await started();
    const fresh = R.hostListEntry({ key: '10.0.0.9:1', mode: 'address', address: '10.0.0.9:1', id: '', server: '' });
    r.model.setHosts([fresh]);
    r.shell.click({ kind: 'action', value: 'pick', key: fresh.key });
    assert.match(r.port.last.view, /data-fp-folded/);
    r.bridge.emit('session-status', { state: 'connecting' });
    r.model.setHosts([Object.assign({}, fresh, { trusted: true, fingerprint: NEW })]);
    assert.equal(r.model.state.form.fingerprint, NEW);
    r.bridge.emit('session-status', { state: 'closed', exit: 'clean' });
    assert.match(r.port.last.view, /data-fp-badge="known"/);
  });
});

describe('keys', () => {
  test('Ctrl+Shift+D in either case or by the physical key, never with Alt', () => {
    const cases = [
      [{ key: 'D', ctrlKey: true, shiftKey: true }, true],
      [{ key: 'd', ctrlKey: true, shiftKey: true }, true],
      [{ key: '\u0412', code: 'KeyD', ctrlKey: true, shiftKey: true }, true],
      [{ key: 'D', ctrlKey: true, shiftKey: true, altKey: true }, false],
      [{ key: 'D', ctrlKey: true }, false],
      [{ key: 'D', shiftKey: true }, false],
    ];
    for (const [k, want] of cases) assert.equal(A.isDevKey(k), want, JSON.stringify(k));
  });

  test('the developer key opens dev, again returns to the viewer screen', async () => {
    const r = await started();
    assert.equal(r.shell.key({ key: 'D', ctrlKey: true, shiftKey: true }), true);
    assert.equal(r.model.state.screen, 'dev');
    assert.ok(r.log.includes('host_settings'), 'the dev screen loads the host settings');
    r.shell.key({ key: 'd', ctrlKey: true, shiftKey: true });
    assert.equal(r.model.state.screen, 'client-screen');
    assert.equal(r.shell.key({ key: 'D', ctrlKey: true, shiftKey: true, altKey: true }), false);
    assert.equal(r.model.state.screen, 'client-screen');
  });

  test('Escape hides tooltips, closes the dialogs and keeps the recorded key', async () => {
    const r = await started();
    r.model.setHost(HOST_VIEW);
    r.shell.click({ kind: 'action', value: 'share-open' });
    r.bridge.emit('session-status', { state: 'closed', replace: { expected: 'ZV1-AAAA', observed: 'ZV1-BBBB' } });
    assert.equal(r.port.last.replaceOpen, true);
    await flush();
    r.log.length = 0;
    r.shell.key({ key: 'Escape' });
    await flush();
    assert.equal(r.model.state.share, null);
    assert.deepEqual(r.sent('replace_fingerprint'), [{ fingerprint: 'ZV1-BBBB', accept: false }]);
    assert.ok(r.port.events.some((e) => e[0] === 'tips-off'));
    assert.ok(!r.log.includes('list_hosts'), 'a kept key leaves the list as it is');
  });
});

describe('settings', () => {
  test('the value of a field: scale, empty number, check box, the bitrate cap', () => {
    const cases = [
      ['client.max_bitrate_bps', { type: 'number', value: '500', scale: '1000000' }, 500000000],
      ['client.max_bitrate_bps', { type: 'number', value: '', scale: '1000000' }, 0],
      ['client.delay', { type: 'number', value: '', scale: null }, null],
      ['client.delay', { type: 'range', value: '1.5', scale: '1000' }, 1500],
      ['client.audio', { type: 'checkbox', checked: true }, true],
      ['client.present', { type: 'select-one', value: '' }, ''],
    ];
    for (const [key, c, want] of cases) assert.equal(A.settingValue(key, c), want, key + ' ' + JSON.stringify(c));
    assert.equal(A.hostSettingValue({ type: 'select-one', value: '' }), null);
    assert.equal(A.hostSettingValue({ type: 'number', value: '2.5', scale: '1000' }), 2500);
    assert.equal(A.hostSettingValue({ type: 'text', value: 'x' }), 'x');
  });

  test('a new server is applied to the service, then to the app mode, and the message lists both', async () => {
    const order = [];
    const r = await started({
      hold: ['host_settings_apply'],
      answers: { save_client_settings: { 'rendezvous.server': 'new.example:7301' } },
    });
    r.model.setClientSettings({ 'rendezvous.server': 'old.example:7301' });
    for (const mode of ['service', 'app']) r.model.setHostSettings({ mode, loaded: true, values: { 'rendezvous.server': 'old.example:7301' } });
    r.shell.input({ kind: 'setting', name: 'rendezvous.server', type: 'text', value: 'new.example:7301' });
    r.shell.click({ kind: 'action', value: 'save-settings' });
    await flush();
    assert.deepEqual(r.log, ['save_client_settings', 'host_settings_apply']);
    order.push(r.sent('host_settings_apply')[0].mode);
    r.bridge.held.host_settings_apply.resolve({ mode: 'service', loaded: true, values: {}, message: 'written' });
    await flush();
    order.push(r.sent('host_settings_apply')[1].mode);
    r.bridge.held.host_settings_apply.reject('access denied');
    await flush();
    assert.deepEqual(order, ['service', 'app']);
    I.setLang(I.bundleOf('en', I.catalogs, 'auto'));
    assert.equal(I.tr(r.model.state.settingsMessage), 'Saved. Host server - service: written; app mode: access denied');
  });

  test('a failed save runs no follow-up; a bounds problem sends nothing', async () => {
    const r = await started({ answers: { save_client_settings: { reject: 'disk full' } } });
    r.model.setClientSettings({ 'rendezvous.server': 'old.example:7301' });
    r.model.setHostSettings({ mode: 'service', loaded: true, values: { 'rendezvous.server': 'old.example:7301' } });
    r.shell.input({ kind: 'setting', name: 'rendezvous.server', type: 'text', value: 'new.example:7301' });
    r.shell.click({ kind: 'action', value: 'save-settings' });
    await flush();
    assert.deepEqual(r.log, ['save_client_settings']);
    assert.equal(r.model.state.settingsMessage, 'disk full');
  });

  test('a switch or a choice of another host setting shows its mark at once; typing redraws nothing', async () => {
    const r = await started();
    r.model.setHostSettings({ mode: 'service', loaded: true, values: { 'audio.enabled': true, 'clipboard.direction': 'off', 'video.fps': 60 } });
    r.model.go('host-sound');
    const mounts = r.port.mounts;
    r.shell.input({ kind: 'host-setting', name: 'video.fps', type: 'number', value: '3' });
    assert.equal(r.port.mounts, mounts, 'a number being typed');
    r.shell.input({ kind: 'host-setting', name: 'audio.enabled', type: 'checkbox', checked: false });
    assert.equal(r.port.mounts, mounts + 1);
    r.shell.input({ kind: 'host-setting', name: 'clipboard.direction', type: 'select-one', value: 'to_client' });
    assert.equal(r.port.mounts, mounts + 2);
    assert.deepEqual(Object.keys(r.model.state.hostEdits.service).sort(), ['audio.enabled', 'clipboard.direction', 'video.fps']);
  });

  test('a profile key edit replaces only its block; the smoothing slider writes its value', async () => {
    const r = await started();
    const mounts = r.port.mounts;
    r.shell.input({ kind: 'host-setting', name: 'video.fps', type: 'number', value: '30' });
    r.shell.input({ kind: 'host-setting', name: 'video.preset', type: 'select-one', value: 'p4' });
    r.shell.input({ kind: 'setting', name: 'client.smoothing_max_ms', type: 'range', value: '40' });
    assert.equal(r.port.mounts, mounts);
    assert.deepEqual(r.port.events.filter((e) => e[0] !== 'focus').slice(-3), [
      ['block', 'data-profile-block'], ['block', 'data-client-profile-block'], ['smoothing', '40 ms'],
    ]);
  });
});

describe('host administration', () => {
  test('host_admin outcomes become the host message; after a restart the settings reload 1.5 s later', async () => {
    const cases = [[{ exit_code: 0 }, 'The service has been restarted'], [{ exit_code: 6 }, 'Cancelled'],
      [{ exit_code: 3 }, 'Not done (code 3): the reason is shown in the administrator window']];
    for (const [answer, want] of cases) {
      const r = await started({ answers: { host_admin: answer } });
      r.shell.click({ kind: 'action', value: 'host-admin-restart' });
      await flush();
      assert.equal(I.tr(r.model.state.hostMessage), want);
      assert.deepEqual(r.log, ['host_admin']);
      assert.deepEqual(r.timers.timeouts.map((t) => t.ms), [1500]);
      r.timers.timeouts[0].fn();
      await flush();
      assert.deepEqual(r.log, ['host_admin', 'host_settings']);
    }
  });

  test('the host PIN: the service asks the administrator window, the app mode sends the typed pair once', async () => {
    const r = await started({ answers: { host_admin: { exit_code: 0 }, app_host_set_pin: { state: 'running' } } });
    r.shell.click({ kind: 'action', value: 'host-pin' });
    await flush();
    assert.deepEqual(r.sent('host_admin'), [{ action: 'pin' }]);
    assert.deepEqual(r.port.taken, [], 'no PIN passes the page for the service');
    assert.deepEqual(r.log, ['host_admin', 'host_settings']);

    r.shell.click({ kind: 'host-mode', value: 'app' });
    r.port.pairs['data-host-pin'] = ['123456', '123465'];
    r.shell.click({ kind: 'action', value: 'host-pin' });
    assert.deepEqual(r.model.state.hostMessage, { key: 'pin.err.mismatch' });
    r.port.pairs['data-host-pin'] = ['123456', '123456'];
    r.log.length = 0;
    r.shell.click({ kind: 'action', value: 'host-pin' });
    await flush();
    assert.deepEqual(r.port.taken, ['data-host-pin', 'data-host-pin']);
    assert.deepEqual(r.sent('app_host_set_pin'), [{ pin: '123456' }]);
    assert.deepEqual(r.model.state.hostMessage, { key: 'host.msg.pin_changed_restarted' });
    assert.deepEqual(r.log, ['app_host_set_pin', 'host_settings']);
    assert.deepEqual(r.sent('host_settings').slice(-1), [{ mode: 'app' }]);
  });

  test('the codec host restart starts only after the stop answered', async () => {
    const r = await started({ hold: ['app_host_stop'], answers: { app_host_start: { state: 'running' } } });
    r.shell.click({ kind: 'action', value: 'openh264-restart-app' });
    await flush();
    assert.deepEqual(r.log, ['app_host_stop']);
    r.bridge.held.app_host_stop.resolve({ state: 'stopped' });
    await flush();
    assert.deepEqual(r.log, ['app_host_stop', 'app_host_start']);
    assert.equal(r.model.state.appHost.state, 'running');
    assert.deepEqual(r.model.state.codecMessage, { key: 'settings.codec.host_restarted' });
  });

  test('screens load what they show', async () => {
    const cases = [
      ['host-main', ['openh264_status']],
      ['host-video', ['host_settings', 'openh264_status']],
      ['host-access', ['host_settings']],
      ['app-launch', ['host_settings', 'host_settings']],
      ['app-logs', ['host_settings']],
      ['client-input', []],
    ];
    for (const [screen, want] of cases) {
      const r = await started();
      r.shell.click({ kind: 'nav', value: screen });
      await flush();
      assert.deepEqual(r.log, want, screen);
      assert.ok(r.port.events.some((e) => e[0] === 'top'), screen);
    }
  });

  test('an answer that arrives after the screen changed is stored and throws nothing', async () => {
    const r = await started({ hold: ['host_settings', 'openh264_status'] });
    r.shell.click({ kind: 'nav', value: 'host-video' });
    r.shell.click({ kind: 'nav', value: 'connect' });
    r.bridge.held.host_settings.resolve({ mode: 'service', loaded: true, values: {} });
    r.bridge.held.openh264_status.reject({ key: 'codec.err.download' });
    await flush();
    assert.equal(r.model.state.screen, 'connect');
    assert.equal(r.model.state.hostViews.service.loaded, true);
  });
});

describe('where answers and errors land', () => {
  // [what the page reports, answers, what is sent, where the outcome shows]
  const cases = [
    ['a failed refresh is the host card\'s error', { kind: 'action', value: 'host-refresh' }, { status: { reject: 'no pipe' } },
      ['status'], (m) => m.state.host.error, 'no pipe'],
    ['a client is disconnected by its session number', { kind: 'action', value: 'disconnect-client', session: '7' }, { disconnect_client: { connected: true, clients: [] } },
      ['disconnect_client'], (m) => m.state.host.connected, true],
    ['the stream window that is gone', { kind: 'action', value: 'show-stream' }, { show_stream_window: false },
      ['show_stream_window'], (m) => m.state.streamMessage, { key: 'connect.session.stream_missing' }],
    ['an autostart error', { kind: 'action', value: 'autostart-on' }, { autostart_set: { reject: { key: 'autostart.err.windows_only' } } },
      ['autostart_set'], (m) => m.state.autostartError, { key: 'autostart.err.windows_only' }],
    ['a language error', { input: { kind: 'language', value: 'de' } }, { set_language: { reject: 'no catalogue' } },
      ['set_language'], (m) => m.state.languageError, 'no catalogue'],
    ['a logs folder error', { kind: 'action', value: 'open-logs' }, { open_logs: { reject: 'gone' } },
      ['open_logs'], (m) => m.state.error, 'gone'],
    ['the advanced switch, sent once the model took it', { input: { kind: 'advanced-toggle', checked: true } }, {},
      ['set_show_advanced'], (m) => m.state.showAdvanced, true],
    ['the same advanced state sends nothing', { input: { kind: 'advanced-toggle', checked: false } }, {},
      [], (m) => m.state.showAdvanced, false],
    ['an update check stores the view', { kind: 'action', value: 'update-check' }, { update_check_now: { supported: true, phase: 'latest' } },
      ['update_check_now'], (m) => m.update().phase, 'latest'],
    ['the codec marks busy and stores its view', { kind: 'action', value: 'openh264-install' }, { openh264_install: { installed: true, message: '' } },
      ['openh264_install'], (m) => [m.state.codecBusy, m.state.codec.installed], [false, true]],
  ];
  for (const [name, what, answers, sent, where, want] of cases) {
    test(name, async () => {
      const r = await started({ answers });
      if (what.input) r.shell.input(what.input);
      else r.shell.click(what);
      await flush();
      assert.deepEqual(r.log, sent);
      assert.deepEqual(where(r.model), want);
    });
  }

  test('from the logs page its folder error shows there, and goes once the folder opened', async () => {
    const missing = { key: 'sess.err.logs_no_opener', args: { path: '/home/u/.local/share/zv/client-logs' } };
    let answer = { reject: missing };
    const r = await started({ answers: { open_logs: () => answer } });
    r.shell.click({ kind: 'nav', value: 'app-logs' });
    r.shell.click({ kind: 'action', value: 'open-logs' });
    await flush();
    assert.deepEqual(r.model.state.logsError, missing);
    assert.equal(r.model.state.error, '', 'not the connect form');
    answer = '/home/u/.local/share/zv/client-logs';
    r.shell.click({ kind: 'action', value: 'open-logs' });
    await flush();
    assert.equal(r.model.state.logsError, '');
  });

  test('a session number reaches the command as a number', async () => {
    const r = await started();
    r.shell.click({ kind: 'action', value: 'app-host-disconnect', session: '12' });
    await flush();
    assert.deepEqual(r.sent('app_host_disconnect'), [{ session: 12 }]);
  });
});

describe('the timer', () => {
  test('the countdown of a finished session writes its ring and seconds; holding the card stops it', async () => {
    const r = await started();
    r.bridge.emit('session-status', { state: 'connecting' });
    r.bridge.emit('session-status', { state: 'closed', exit: 'normal' });
    const tick = r.timers.intervals.find((t) => t.ms === 1000).fn;
    const ring = () => r.port.events.filter((e) => e[0] === 'ring').slice(-1)[0];
    r.advance(1000);
    tick();
    assert.deepEqual(ring().slice(2), [59, 'Closes in 59 s']);
    r.port.held = true;
    r.advance(5000);
    tick();
    assert.equal(ring()[2], 59, 'held: the seconds stay');
    r.port.held = false;
    r.advance(1000);
    tick();
    assert.equal(ring()[2], 58);
    r.advance(60000);
    tick();
    assert.equal(r.model.state.sessionDismissed, true);
    const rings = r.port.events.filter((e) => e[0] === 'ring').length;
    r.advance(1000);
    tick();
    assert.equal(r.port.events.filter((e) => e[0] === 'ring').length, rings, 'no countdown after the close');
  });
});

describe('macOS', () => {
  test('the host PIN goes to the agent; an action shows its message and refreshes 1.5 s later', async () => {
    const r = await started({ init: { platform: 'macos' }, answers: { mac_host_set_pin: 'PIN set', status: { reject: 'busy' }, mac_host_agent: true } });
    r.port.pairs['data-host-pin'] = ['123456', '123456'];
    r.shell.click({ kind: 'action', value: 'host-pin' });
    await flush();
    assert.deepEqual(r.log, ['mac_host_set_pin', 'host_settings']);
    assert.deepEqual(r.sent('host_settings'), [{ mode: 'service' }]);
    assert.equal(r.model.state.hostMessage, 'PIN set');
    r.log.length = 0;
    r.shell.click({ kind: 'action', value: 'mac-agent-stop' });
    await flush();
    assert.deepEqual(r.sent('mac_host_agent'), [{ on: false }]);
    assert.deepEqual(r.model.state.hostMessage, { key: 'host.msg.mac_stopped' });
    const later = r.timers.timeouts.find((t) => t.ms === 1500);
    later.fn();
    await flush();
    assert.deepEqual(r.log, ['mac_host_agent', 'status', 'host_status'], 'a failed status falls back to host_status');
  });
});

describe('updates and the role', () => {
  test('update-install asks update_prepare first; the confirmation sends booleans', async () => {
    const r = await started({ answers: { update_prepare: { version: '0.5.0', client: 1, host: false }, update_install: { phase: 'installing' } } });
    r.shell.click({ kind: 'action', value: 'update-install' });
    await flush();
    assert.deepEqual(r.log, ['update_prepare']);
    r.shell.click({ kind: 'action', value: 'update-confirm' });
    await flush();
    assert.deepEqual(r.sent('update_install'), [{ confirm: { version: '0.5.0', client: false, host: false } }]);
    assert.equal(r.model.updateConfirm(), null);
  });

  test('the PIN step of the role switch sends the PIN, then switches', async () => {
    const role = { choice: 'off', off_allowed: true, app_allowed: true, unattended_allowed: true };
    const r = await started({ answers: { app_host_set_pin: { pin_set: true }, host_role_set: { ...role, choice: 'app' } } });
    r.model.setHostRole(role);
    r.shell.click({ kind: 'host-role-set', value: 'app' });
    assert.equal(r.model.roleFlow().step, 'pin');
    r.port.pairs['data-app-pin'] = ['654321', '654321'];
    r.shell.click({ kind: 'action', value: 'app-host-pin' });
    await flush();
    assert.deepEqual(r.log, ['app_host_set_pin', 'host_role_set']);
    assert.equal(r.model.hostRole().choice, 'app');
  });
});

describe('without the program', () => {
  // The catalogues beside the page, served as the page's fetch would.
  const serveCatalogues = () => {
    const saved = globalThis.fetch;
    globalThis.fetch = (url) => {
      const file = path.join(__dirname, '..', String(url));
      return Promise.resolve({ ok: fs.existsSync(file), json: () => Promise.resolve(JSON.parse(fs.readFileSync(file, 'utf8'))) });
    };
    return () => {
      globalThis.fetch = saved;
    };
  };

  test('connect with a valid form says it works only in the app, in the ?lang language', async () => {
    const restore = serveCatalogues();
    try {
      for (const [lang, want] of [['en', 'Connecting works only in the Corvane app'], ['de', null], ['', null]]) {
        const r = rig({ noBridge: true, search: lang ? '?lang=' + lang : '' });
        await r.shell.start();
        assert.equal(I.lang(), lang || 'ru');
        r.model.setField('server', 'rdv.example.net:7301');
        r.model.setField('id', '271951601');
        r.shell.input({ kind: 'pin', value: '123456' });
        r.shell.click({ kind: 'action', value: 'connect' });
        assert.deepEqual(r.model.state.error, { key: 'app.only.connect' });
        const text = I.tr(r.model.state.error);
        assert.equal(text, want || I.t('app.only.connect'));
        assert.ok(lang === 'en' || text !== 'Connecting works only in the Corvane app', lang);
        assert.equal(r.model.language(), lang || 'auto');
      }
    } finally {
      restore();
    }
  });

  test('the actions that need the program say so where they belong', async () => {
    const r = rig({ noBridge: true });
    await r.shell.start();
    r.model.setHost(HOST_VIEW);
    const cases = [
      ['save-settings', () => r.model.state.settingsMessage, 'app.only.save'],
      ['host-settings-apply', () => r.model.state.hostMessage, 'app.only.host_settings'],
      ['app-host-start', () => r.model.state.appHostError, 'app.only.app_mode'],
      ['openh264-install', () => r.model.state.codecMessage, 'app.only.generic'],
      ['paste-clip', () => r.model.state.pasteMiss, 'app.only.clipboard_read'],
    ];
    for (const [action, where, key] of cases) {
      r.shell.click({ kind: 'action', value: action });
      await flush();
      assert.deepEqual(where(), { key }, action);
    }
    r.shell.click({ kind: 'action', value: 'share-open' });
    r.shell.click({ kind: 'action', value: 'share-copy' });
    await flush();
    assert.deepEqual(r.model.state.share.msg, { key: 'app.only.copy' });
    r.shell.click({ kind: 'theme', value: 'c' });
    assert.equal(r.model.state.theme, 'c', 'the theme is applied at once');
  });
});
