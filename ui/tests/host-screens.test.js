'use strict';
// The host screens drawn from screen data records: "This computer" with its role switch, steps,
// app-mode card and clients, the encoder and software codec groups, and the five host settings
// pages with their rows, marks, apply bar, PIN group and quality profile.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const Q = require('../js/quality-profiles.js');
const S = require('../js/screens.js');
const Mo = require('../js/model.js');
const M = require('./lib/markup.js');
const R = require('./lib/records.js');
const A = require('../js/app.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
before(() => useLang('en'));
after(() => useLang('ru'));

const tree = (name, data, theme) => M.parse(S.render(name, theme || 'a', data).body);
const one = (t, name, value) => {
  const found = M.byAttr(t, name, value);
  assert.equal(found.length, 1, `one [${name}${value === undefined ? '' : '=' + value}], found ${found.length}`);
  return found[0];
};
const none = (t, name, value) => assert.equal(M.byAttr(t, name, value).length, 0, `no [${name}${value === undefined ? '' : '=' + value}]`);
const text = (el) => M.textOf(el).replace(/\s+/g, ' ').trim();
const actions = (t) => M.byAttr(t, 'data-action').map((e) => e.attrs['data-action']);
const button = (t, action) => one(t, 'data-action', action);
const disabled = (el) => Object.prototype.hasOwnProperty.call(el.attrs, 'disabled');

// The model's screen data after the given steps, as the window draws it.
function modelData(steps, init) {
  const m = Mo.createModel(S, R.uiState(init));
  steps(m);
  return m.screenData(0);
}

describe('host main screen', () => {
  test('the left card follows the active mode', () => {
    const svc = R.hostView();
    const rows = [
      ['role unknown, app-mode host running', { hostRole: null, appHost: R.appHostView({ state: 'running', host: R.hostView() }) }, 'app', 'ID - while the app is open'],
      ['role unknown, app-mode host off', { hostRole: null, appHost: R.appHostView(), host: svc }, 'service', 'ID - unattended access'],
      ['app without its status', { hostRole: R.hostRoleView({ choice: 'app' }), appHost: R.appHostView({ state: 'starting' }) }, 'app', 'The ID appears when the host starts'],
      ['off without a service', { hostRole: R.hostRoleView({ choice: 'off' }) }, 'off', 'Off: the service does not accept connections'],
      ['service silent', { hostRole: R.hostRoleView({ choice: 'unattended' }), host: { connected: false, error: 'pipe closed' } }, 'service', 'pipe closed'],
      ['service waiting', { hostRole: R.hostRoleView({ choice: 'unattended' }) }, 'service', 'Waiting for a connection to ZV-Host'],
    ];
    for (const [name, data, mode, says] of rows) {
      const t = tree('host-main', data);
      const left = one(t, 'data-hm-left', mode);
      assert.ok(text(left).includes(says), `${name}: ${text(left)}`);
      assert.equal(M.byAttr(left, 'data-pin-hint').length, mode === 'off' ? 0 : 1, name);
    }
  });

  test('the identity block groups the ID by three and reads No data for what is missing', () => {
    const rows = [['271951601', '271 951 601'], ['1234', '123 4'], [271951601, '271 951 601'], ['', 'No data'], [undefined, 'No data'], ['ab<c>', 'ab<c>']];
    for (const [id, shown] of rows) {
      const t = tree('host-main', { hostRole: R.hostRoleView({ choice: 'unattended' }), host: R.hostView({ status: R.hostStatus({ identity: { device_id: id } }) }) });
      assert.equal(text(one(t, 'data-host-id')), shown, String(id));
      assert.equal(text(one(t, 'data-host-fp')), 'No data');
      button(t, 'share-open');
    }
  });

  test('the facts name the registration with its server and error, and warn of a registered host without a PIN', () => {
    const rows = [
      [{ state: 'registered', server: 'rdv.example.net:7301' }, true, 'Registration: registered rdv.example.net:7301', false],
      [{ state: 'error', server: 'r:1', error: 'refused' }, false, 'Registration: error r:1: refused', true],
      [{ state: 'linking' }, false, 'Registration: linking', true],
      [{ state: 'off', server: 'r:1' }, false, 'Registration: off', false],
      [{}, false, 'Registration: No data', false],
    ];
    for (const [rdv, pin, line, warned] of rows) {
      const t = tree('host-main', { hostRole: R.hostRoleView({ choice: 'unattended' }), host: R.hostView({ status: R.hostStatus({ rendezvous: rdv, pin_set: pin, listen: null }) }) });
      assert.equal(text(one(t, 'data-fact', 'registration')), line);
      none(t, 'data-fact', 'listen');
      assert.equal(M.byAttr(t, 'data-pin-note').length, warned ? 1 : 0, line);
    }
  });

  test('clients show their file notes under their own row; t0 shows no client details', () => {
    const status = R.hostStatus({ clients: [
      { session: 7, client_fingerprint: 'C<1>', path: 'direct', peer_ip: '10.0.0.2', duration_s: 65 },
      { session: 9, client_fingerprint: 'C2', path: 'relay', duration_s: 3 },
    ] });
    const files = [{ session: 7, files: 1, name: 'a.txt' }, { session: 7, files: 3, name: 'b<x>.png' }, { session: 9, files: 2, name: 'c.bin' }, { session: 11, files: 1, name: 'gone' }];
    const t = tree('host-main', { hostRole: R.hostRoleView({ choice: 'unattended' }), host: R.hostView({ status, files }) });
    const rows = M.all(one(t, 'data-clients'), (e) => e.name === 'tr' && (e.attrs['data-client'] || e.attrs['data-files-session']));
    assert.deepEqual(rows.map((r) => r.attrs['data-client'] || 'files ' + r.attrs['data-files-session']), ['7', 'files 7', 'files 7', '9', 'files 9']);
    assert.deepEqual(rows.filter((r) => r.attrs['data-files-session']).map(text),
      ['The client sent the file «a.txt»', 'The client sent 3 files («b<x>.png»)', 'The client sent 2 files («c.bin»)']);
    assert.ok(text(rows[0]).includes('C<1>') && text(rows[0]).includes('65 s'), text(rows[0]));
    // Drawn later than the view came, a duration has counted on; its cell says from when.
    const m = Mo.createModel(S, R.uiState());
    m.setHostRole(R.hostRoleView({ choice: 'unattended' }));
    m.setHost(R.hostView({ status, files }), 100000);
    const later = M.parse(S.render('host-main', 'a', m.screenData(122500)).body);
    const cells = M.all(one(later, 'data-clients'), (e) => e.attrs['data-client-since'] !== undefined);
    assert.deepEqual(cells.map((c) => [c.attrs['data-client-since'], text(c)]), [['35000', '87 s'], ['97000', '25 s']]);
    const drop = M.byAttr(t, 'data-action', 'disconnect-client');
    assert.deepEqual(drop.map((b) => b.attrs['data-session']), ['7', '9']);

    const t0 = tree('host-main', { hostRole: R.hostRoleView({ choice: 'unattended' }), host: R.hostView({ level: 't0', status, files }) });
    one(t0, 'data-clients-t0');
    none(t0, 'data-clients');
    none(t0, 'data-files-session');
  });

  test('in app mode the clients are the app-mode host\'s and leave through app_host_disconnect', () => {
    const app = R.appHostView({ state: 'running', pin_set: true, host: R.hostView({ status: R.hostStatus({ clients: [{ session: 4, client_fingerprint: 'A' }] }) }) });
    const t = tree('host-main', { hostRole: R.hostRoleView({ choice: 'app', phase: 'app_running' }), appHost: app, host: R.hostView() });
    assert.deepEqual(M.byAttr(t, 'data-action', 'app-host-disconnect').map((b) => b.attrs['data-session']), ['4']);
    none(t, 'data-action', 'disconnect-client');
    none(t, 'data-host-service');
    button(t, 'app-host-refresh');
  });

  test('the role switch: unknown, pressed and disabled buttons, the administrator badge, an unknown phase without text', () => {
    let t = tree('host-main', { hostRole: null });
    one(t, 'data-host-role', 'unknown');
    none(t, 'data-host-role-set');
    t = tree('host-main', { hostRole: R.hostRoleView({ choice: 'app', phase: 'warp', unattended_allowed: false, reason: 'why', message: 'done' }) });
    one(t, 'data-host-role', 'app');
    const btns = M.byAttr(t, 'data-host-role-set');
    assert.deepEqual(btns.map((b) => [b.attrs['data-host-role-set'], b.attrs['aria-pressed'], disabled(b), M.byAttr(b, 'data-uac-badge').length]),
      [['off', 'false', false, 0], ['app', 'true', false, 0], ['unattended', 'false', true, 1]]);
    assert.equal(text(one(t, 'data-role-phase', 'warp')), '');
    assert.equal(text(one(t, 'data-role-reason')), 'why');
    assert.equal(text(one(t, 'data-role-message')), 'done');
    // "unattended" again asks for the administrator only while its service is not running.
    for (const [phase, badged] of [['service_running', 0], ['service_not_running', 1]]) {
      t = tree('host-main', { hostRole: R.hostRoleView({ choice: 'unattended', phase }) });
      assert.equal(M.byAttr(one(t, 'data-host-role-set', 'unattended'), 'data-uac-badge').length, badged, phase);
      assert.equal(text(one(t, 'data-role-phase', phase)), I.t('host.role.phase.' + phase));
    }
  });

  test('app from unattended without a PIN: step 1 of 2 the PIN, then step 2 of 2 the confirmation, then the new ID', () => {
    const steps = [];
    const d = (more) => modelData((m) => {
      m.setHostRole(R.hostRoleView({ choice: 'unattended', phase: 'service_running' }));
      m.setAppHost(R.appHostView({ pin_set: false }));
      m.roleClick('app');
      if (more) more(m);
    });
    let t = tree('host-main', d());
    let flow = one(t, 'data-role-flow', 'pin');
    steps.push(text(M.all(flow, (e) => e.name === 'h3')[0]));
    assert.equal(M.byAttr(flow, 'data-app-pin').length, 2);
    assert.equal(text(button(t, 'app-host-pin')), 'Save PIN');
    button(t, 'role-flow-cancel');
    assert.ok(text(flow).includes(I.t('host.role.pin.next')));
    t = tree('host-main', d((m) => {
      m.setAppHost(R.appHostView({ pin_set: true }));
      m.roleFlowPinSaved();
    }));
    flow = one(t, 'data-role-flow', 'confirm');
    steps.push(text(M.all(flow, (e) => e.name === 'h3')[0]));
    one(flow, 'data-uac-note');
    assert.deepEqual(actions(flow), ['role-flow-continue', 'role-flow-cancel']);
    assert.deepEqual(steps, ['Step 1 of 2. ' + I.t('host.role.pin.title'), 'Step 2 of 2. ' + I.t('host.role.confirm.app')]);
    t = tree('host-main', d((m) => {
      m.setAppHost(R.appHostView({ pin_set: true }));
      m.roleFlowPinSaved();
      m.roleFlowContinue();
    }));
    one(one(t, 'data-role-flow', 'progress'), 'data-uac-note');
    t = tree('host-main', d((m) => {
      m.setAppHost(R.appHostView({ pin_set: true, state: 'running', host: R.hostView({ status: R.hostStatus({ identity: { device_id: '555666777' } }) }) }));
      m.roleFlowPinSaved();
      m.roleFlowContinue();
      m.roleFlowDone(R.hostRoleView({ choice: 'app', phase: 'app_running' }));
    }));
    assert.equal(text(one(t, 'data-role-flow-id')), '555 666 777');
    button(t, 'role-flow-close');
    // Before the host says its ID, the step says so in plain text, not in the ID's type.
    t = tree('host-main', d((m) => {
      m.setAppHost(R.appHostView({ pin_set: true, state: 'starting' }));
      m.roleFlowPinSaved();
      m.roleFlowContinue();
      m.roleFlowDone(R.hostRoleView({ choice: 'app', phase: 'app_starting' }));
    }));
    const pending = one(one(t, 'data-role-flow', 'done'), 'data-role-flow-id');
    assert.equal(text(pending), I.t('host.id.pending'));
    assert.ok('data-host-id-pending' in pending.attrs && !/\bhm-id\b/.test(pending.attrs.class), pending.attrs.class);
  });

  test('app from off without a PIN is one step that saves and turns on; a lost PIN opens it without Cancel', () => {
    let t = tree('host-main', modelData((m) => {
      m.setHostRole(R.hostRoleView({ choice: 'off' }));
      m.setAppHost(R.appHostView({ pin_set: false }));
      m.roleClick('app');
    }));
    let flow = one(t, 'data-role-flow', 'pin');
    assert.equal(text(M.all(flow, (e) => e.name === 'h3')[0]), I.t('host.role.pin.title'));
    assert.equal(text(button(t, 'app-host-pin')), 'Save PIN and turn on');
    button(t, 'role-flow-cancel');

    const implicit = { hostRole: R.hostRoleView({ choice: 'app', phase: 'app_needs_pin' }), appHost: R.appHostView({ pin_set: false }), appHostError: I.msg('pin.err.digits') };
    t = tree('host-main', implicit);
    flow = one(t, 'data-role-flow', 'pin');
    one(t, 'data-role-flow-implicit');
    none(t, 'data-action', 'role-flow-cancel');
    assert.equal(text(one(flow, 'data-app-host-error')), I.t('pin.err.digits'), 'an app-mode error shows in the open PIN step');
    assert.equal(M.byAttr(t, 'data-app-host-error').length, 1);
    t = tree('host-main', { ...implicit, appHost: R.appHostView({ pin_set: true }) });
    none(t, 'data-role-flow');
  });

  test('the confirmation names the transition', () => {
    const rows = [
      ['off', 'unattended', 'host.role.confirm.off', 'host.role.confirm.sub.off'],
      ['unattended', 'unattended', 'host.role.confirm.again', 'host.role.confirm.sub.again'],
      ['unattended', 'app', 'host.role.confirm.on', 'host.role.confirm.sub.on_from_app'],
      ['unattended', 'off', 'host.role.confirm.on', 'host.role.confirm.sub.on'],
    ];
    for (const [target, choice, title, sub] of rows) {
      const t = tree('host-main', { hostRole: R.hostRoleView({ choice }), roleFlow: { target, step: 'confirm', total: 1, uac: true } });
      const flow = one(t, 'data-role-flow', 'confirm');
      assert.equal(text(M.all(flow, (e) => e.name === 'h3')[0]), I.t(title), target + ' from ' + choice);
      assert.ok(text(flow).includes(I.t(sub)), target + ' from ' + choice);
    }
  });

  test('the app-mode card: its state and restarts, Retry blocked while the service serves, Refresh while it runs', () => {
    const rows = [
      ['error, start allowed', { state: 'error', restarts: 2 }, {}, 'Host: error (restarts: 2)', 'app-host-start', false, false],
      ['error, service serves', { state: 'error' }, { app_start_allowed: false }, 'Host: error', 'app-host-start', true, true],
      ['restarting', { state: 'restarting', restarts: 1 }, {}, 'Host: restarting after a failure (restarts: 1)', 'app-host-refresh', false, false],
      ['unknown state counts as off', { state: 'zombie' }, {}, 'Host: off', null, false, false],
    ];
    for (const [name, app, role, line, act, off, hint] of rows) {
      const t = tree('host-main', { hostRole: R.hostRoleView({ choice: 'app', ...role }), appHost: R.appHostView(app), appHostError: 'boom' });
      const card = one(t, 'data-app-host');
      assert.ok(text(card).startsWith(line), `${name}: ${text(card)}`);
      assert.equal(text(one(card, 'data-app-host-error')), 'boom', name);
      const acts = actions(card);
      assert.deepEqual(acts, act ? [act] : [], name);
      if (act) assert.equal(disabled(button(card, act)), off, name);
      assert.equal(M.byAttr(card, 'data-app-start-blocked').length, hint ? 1 : 0, name);
    }
  });

  test('offers autostart only in app mode with autostart known and off, and the codec only when the view offers it', () => {
    const rows = [
      [{ enabled: false }, 'app', 1], [{ enabled: true }, 'app', 0], [null, 'app', 0], [{ enabled: false }, 'off', 0],
    ];
    for (const [autostart, choice, shown] of rows) {
      const t = tree('host-main', { autostart, hostRole: R.hostRoleView({ choice }) });
      assert.equal(M.byAttr(t, 'data-autostart-offer').length, shown, JSON.stringify([autostart, choice]));
    }
    none(tree('host-main', { codec: { view: R.codecView() } }), 'data-openh264-offer');
    const t = tree('host-main', { codec: { view: R.codecView({ offer: true, hw_encoder: false }) } });
    one(one(t, 'data-openh264-offer'), 'data-uac-note');
    none(tree('host-main', { mac: true, codec: { view: R.codecView({ offer: true }) } }), 'data-openh264-offer');
  });

  test('macOS: one card, permissions with "checking" for an unknown value, and none without a record', () => {
    let t = tree('host-main', { mac: true, host: R.hostView({ status: R.hostStatus({ permissions: { screen_recording: 'granted', accessibility: 'maybe' } }) }), hostSettings: { message: 'saved' } });
    one(t, 'data-mac-host');
    none(t, 'data-host-role');
    const states = M.byAttr(t, 'data-perm').map((p) => [p.attrs['data-perm'], M.byAttr(p, 'data-perm-state')[0].attrs['data-perm-state'], text(p)]);
    assert.deepEqual(states, [['screen_recording', 'granted', 'Screen recording: granted'], ['accessibility', 'unknown', 'Accessibility: checking']]);
    one(t, 'data-perm-missing');
    assert.equal(M.byAttr(t, 'data-host-pin').length, 2);
    assert.deepEqual(actions(t).filter((a) => a.startsWith('mac-') || a === 'host-pin'), ['mac-permissions', 'mac-full-disk', 'mac-reveal-host', 'host-pin', 'mac-agent-stop']);
    assert.equal(text(one(t, 'data-mac-message')), 'saved');
    t = tree('host-main', { mac: true, host: R.hostView() });
    none(t, 'data-mac-perms');
    t = tree('host-main', { mac: true, host: { connected: false } });
    one(t, 'data-host-no-answer');
    assert.deepEqual(actions(t), ['mac-agent-start', 'mac-permissions', 'host-refresh']);
  });
});

describe('clicks', () => {
  // The shell takes a click for the nearest element with one of its click attributes: a control
  // inside another such element would act as that one.
  test('every control of the host screens is the nearest click target of its own clicks', () => {
    const attrs = A.CLICKS.map(([a]) => a);
    const app = R.appHostView({ state: 'error', host: R.hostView({ status: R.hostStatus({ clients: [{ session: 3, client_fingerprint: 'F' }] }) }) });
    const records = [
      R.hostileScreenData(),
      { hostRole: R.hostRoleView({ choice: 'app' }), appHost: app, roleFlow: { target: 'unattended', step: 'confirm', total: 1, uac: true }, autostart: { enabled: false }, codec: { view: R.codecView({ offer: true }) } },
      { hostRole: null, host: R.hostView({ status: R.hostStatus({ clients: [{ session: 3, client_fingerprint: 'F' }] }) }) },
      { mac: true, host: R.hostView({ status: R.hostStatus({ permissions: { screen_recording: 'denied' } }) }) },
      { showAdvanced: true, codec: { view: R.codecView({ installed: true, restart: ['service', 'app'] }) }, hostSettings: { view: R.hostSettingsView({ restart_required: ['video.fps'] }) } },
    ];
    for (const data of records) {
      for (const name of S.SCREENS.map((s) => s.name).filter((n) => n.startsWith('host-'))) {
        const nested = [];
        const visit = (e, outer) => {
          const own = attrs.find((a) => Object.prototype.hasOwnProperty.call(e.attrs || {}, a));
          if (own && outer) nested.push(`${own}=${e.attrs[own]} inside ${outer}`);
          for (const c of e.children || []) visit(c, own ? `${own}=${e.attrs[own]}` : outer);
        };
        visit(tree(name, data), null);
        assert.deepEqual(nested, [], name);
      }
    }
  });
});

describe('encoder status and software codec', () => {
  const video = (o) => tree('host-video', o);

  test('the encoder line is the chosen mode\'s host, only while its channel is up', () => {
    const svc = R.hostView({ status: R.hostStatus({ encoder: { backend: 'nvenc', codec: 'hevc', adapter: 'RTX' } }) });
    const app = R.appHostView({ state: 'running', host: R.hostView({ status: R.hostStatus({ encoder: { backend: 'openh264', codec: 'h264' } }) }) });
    const rows = [
      ['service', svc, 'nvenc', 'NVIDIA NVENC, HEVC (RTX)'],
      ['app', svc, 'openh264', 'OpenH264 (software), H.264'],
      ['service', { ...svc, connected: false }, 'none', I.t('settings.encoder.none')],
    ];
    for (const [mode, host, now, line] of rows) {
      const el = one(video({ host, appHost: app, hostSettings: { mode } }), 'data-encoder-now');
      assert.deepEqual([el.attrs['data-encoder-now'], text(el)], [now, line], mode);
    }
    const t = video({ host: R.hostView({ status: R.hostStatus({ encoder: { backend: 'vpl', codec: 'h264', note: 'vpl_too_wide:5120x1440' } }) }) });
    assert.equal(text(one(t, 'data-encoder-note')), 'The 5120×1440 screen is wider than Intel encodes - the software codec is used.');
  });

  test('the OpenH264 group in each state', () => {
    let g = one(video({ codec: { view: null } }), 'data-group', 'openh264');
    one(g, 'data-openh264-checking');
    none(g, 'data-action');
    none(g, 'data-openh264-message');
    g = one(video({ codec: { view: null, message: 'status failed' } }), 'data-group', 'openh264');
    assert.equal(text(one(g, 'data-openh264-message')), 'status failed', 'a failed status request shows while checking');

    g = one(video({ codec: { view: R.codecView({ needs_admin: true, available: false, hw_encoder: false }), message: 'fetch failed' } }), 'data-group', 'openh264');
    one(g, 'data-openh264-installed', 'no');
    assert.ok(text(g).includes(I.t('settings.codec.no_host')) && text(g).includes(I.t('settings.codec.uac')) && text(g).includes(I.t('settings.codec.hw_missing')));
    assert.equal(disabled(button(g, 'openh264-install')), true, 'no host program beside the application');
    assert.equal(text(one(g, 'data-openh264-message')), 'fetch failed');
    assert.equal(button(g, 'openh264-license').attrs.title, 'https://www.openh264.org/BINARY_LICENSE.txt');

    g = one(video({ codec: { view: R.codecView(), busy: true } }), 'data-group', 'openh264');
    assert.equal(disabled(button(g, 'openh264-install')), true);
    assert.equal(text(one(g, 'data-openh264-message')), 'Downloading and checking...');

    g = one(video({ codec: { view: R.codecView({ installed: true, version: '2.6.0', needs_admin: false, attribution: '', license_text: 'Copyright <c>', message: 'installed', restart: ['service', 'app'] }) } }), 'data-group', 'openh264');
    assert.equal(text(one(g, 'data-openh264-installed', '2.6.0')), 'installed 2.6.0');
    assert.equal(disabled(button(g, 'openh264-remove')), false);
    assert.equal(text(one(g, 'data-openh264-cisco')), 'OpenH264 Video Codec provided by Cisco Systems, Inc.');
    assert.equal(text(one(g, 'data-openh264-license-text')), 'Copyright <c>');
    const restart = one(g, 'data-openh264-restart');
    assert.deepEqual(actions(restart), ['host-admin-restart', 'openh264-restart-app'], 'both restarts after one note');
    assert.equal(M.all(restart, (e) => e.name === 'p').length, 1);
    assert.equal(M.byAttr(g, 'data-uac-note').length, 1, 'without needs_admin only the service restart carries the notice');
  });
});

describe('host settings pages', () => {
  const page = (name, hs, more) => tree(name, { hostSettings: hs, ...more });
  const loaded = (o) => R.hostSettingsView(o);
  const control = (t, key) => one(t, 'data-host-setting', key);

  test('a view without a read-only list makes log.dir read-only; the window\'s errors and message win over the view\'s', () => {
    const hs = S.hostSettingsOf(S.dataOf({ hostSettings: { mode: 'x', view: { loaded: true, errors: { 'video.fps': 'a', '': 'form' }, message: 'view' }, errors: { 'video.fps': 'b' }, message: '' } }));
    assert.deepEqual([hs.mode, hs.readOnly, hs.errors, hs.message], ['service', ['log.dir'], { 'video.fps': 'b', '': 'form' }, 'view']);
    assert.equal(S.hostSettingsOf(S.dataOf({ hostSettings: { message: 'mine', view: { message: 'view', read_only: [] } } })).message, 'mine');
    assert.deepEqual(S.hostSettingsOf(S.dataOf({ hostSettings: { view: { read_only: [] } } })).readOnly, []);
  });

  test('the restart summary names each setting once and "other parameters" once at the end', () => {
    assert.equal(S.restartNames(['video.codec', 'x.y', 'video.codec', 'host.listen', 'z']),
      `${I.t('set.host.video.codec.name')}, ${I.t('set.host.host.listen.name')}, other parameters`);
    const t = page('host-access', { mode: 'service', view: loaded({ restart_required: ['host.listen', 'z'] }) });
    const s = one(t, 'data-restart-summary');
    assert.ok(text(s).startsWith('A service restart is required to apply: '), text(s));
    button(s, 'host-admin-restart');
    const a = one(page('host-access', { mode: 'app', view: loaded({ mode: 'app', restart_required: ['host.listen'] }) }), 'data-restart-summary');
    assert.ok(text(a).startsWith('A host restart is required to apply: '));
    none(a, 'data-action');
  });

  test('controls: options with "-" for a missing value, checkboxes only for true, scaled and plain numbers, read-only disabled', () => {
    const values = { 'transport.fixed_bitrate_bps': 20000000, 'video.fps': 60, 'video.chroma': null, 'host.display': 'x', 'audio.enabled': 'true' };
    const t = page('host-video', { view: loaded({ values }) }, { showAdvanced: true });
    const rate = control(t, 'transport.fixed_bitrate_bps');
    assert.deepEqual([rate.attrs.value, rate.attrs.step, rate.attrs['data-scale'], rate.attrs.min, rate.attrs.max], ['20', '0.1', '1000000', '0.1', '1000']);
    const fps = control(t, 'video.fps');
    assert.deepEqual([fps.attrs.value, fps.attrs.step, fps.attrs.min, fps.attrs.max], ['60', '1', '1', '480']);
    assert.equal(control(t, 'host.display').attrs.value, '', 'a value that is not a number shows empty');
    const chroma = M.all(control(t, 'video.chroma'), (e) => e.name === 'option');
    assert.deepEqual(chroma.map((o) => [o.attrs.value, 'selected' in o.attrs]), [['', true], ['yuv444', false], ['yuv420', false]]);
    const s = page('host-sound', { view: loaded({ values }) }, { showAdvanced: true });
    assert.equal('checked' in control(s, 'audio.enabled').attrs, false, 'only true checks a box');
    assert.equal(control(page('host-video', { view: loaded({ values: { 'transport.fixed_bitrate_bps': 1234567 } }) }), 'transport.fixed_bitrate_bps').attrs.value, '1.2');
    // What the shell reads back from these controls: 0.5 in the rate field stages 500 000; letters
    // in a number field stage a number that is none, which Apply refuses as not whole.
    assert.equal(A.hostSettingValue({ type: 'number', value: '0.5', scale: rate.attrs['data-scale'] }), 500000);
    const m = Mo.createModel(S, R.uiState());
    m.setHostSetting('video.fps', A.hostSettingValue({ type: 'number', value: 'abc', scale: fps.attrs['data-scale'] }));
    assert.equal(m.hostSettingsForm(), null);
    assert.deepEqual(m.state.hostErrors, { 'video.fps': { key: 'settings.host.err.int' } });
    assert.ok(Number.isNaN(A.hostSettingValue({ type: 'number', value: '', bad: true })), 'the browser empties a field of letters and calls it bad input');
    assert.equal(A.hostSettingValue({ type: 'number', value: '' }), null);
    const ro = page('host-access', { view: loaded({ read_only: ['rendezvous.enabled'] }) });
    assert.equal(disabled(control(ro, 'rendezvous.enabled')), true);
    assert.ok(text(one(ro, 'data-host-row', 'rendezvous.enabled')).includes(I.t('settings.host.readonly')));
  });

  test('before the view arrives the product defaults show with their note until edited', () => {
    const t0 = page('host-sound', { view: {} });
    const files = control(t0, 'files.direction');
    assert.deepEqual(M.all(files, (e) => e.name === 'option' && 'selected' in e.attrs).map(text), ['Both ways']);
    one(one(t0, 'data-host-row', 'files.direction'), 'data-host-unknown');
    assert.equal(text(one(t0, 'data-host-settings-message')), 'Loading settings...');
    const a = page('host-access', { view: {} });
    assert.equal('checked' in control(a, 'rendezvous.enabled').attrs, true);
    one(one(a, 'data-host-row', 'rendezvous.enabled'), 'data-host-unknown');
    const e = page('host-access', { view: {}, edits: { 'rendezvous.enabled': false } });
    none(e, 'data-host-unknown');
    assert.equal('checked' in control(e, 'rendezvous.enabled').attrs, false);
    // The model sends only the edit, never a shown default.
    const m = Mo.createModel(S, R.uiState());
    assert.deepEqual(m.hostSettingsForm(), {});
    m.setHostSetting('rendezvous.enabled', false);
    assert.deepEqual(m.hostSettingsForm(), { 'rendezvous.enabled': false });
  });

  test('marks stand in order restart, overridden, edited; field errors under their row and the form\'s beside the status', () => {
    const t = page('host-video', { view: loaded({ values: { 'video.fps': 60 }, restart_required: ['video.fps'], overridden: ['video.fps'], errors: { '': 'whole form' } }),
      edits: { 'video.fps': 90 }, errors: { 'video.fps': I.msg('settings.host.err.int') }, message: I.msg('settings.host.err.fix') });
    const r = one(t, 'data-host-row', 'video.fps');
    const marks = M.all(r, (e) => e.name === 'span' && /\bbadge\b/.test(e.attrs.class || '')).map(text);
    assert.deepEqual(marks, ['restart required', 'set by the service environment', 'changed']);
    assert.equal(text(one(r, 'data-field-error', 'video.fps')), 'enter a whole number');
    assert.equal(control(t, 'video.fps').attrs.value, '90');
    assert.equal(text(one(t, 'data-host-settings-message')), 'Fix the marked fields');
    assert.equal(text(one(t, 'data-field-error', '')), 'whole form');
  });

  test('a missing select value offers "-", and Apply with it refuses with "enter a value"', () => {
    const m = Mo.createModel(S, R.uiState({ show_advanced: true }));
    m.setHostSettings(loaded({ values: {} }));
    m.setHostSetting('video.codec', null);
    assert.equal(m.hostSettingsForm(), null);
    const t = tree('host-video', m.screenData(0));
    assert.equal(text(one(one(t, 'data-host-row', 'video.codec'), 'data-field-error', 'video.codec')), 'enter a value');
    assert.equal(M.all(control(t, 'video.codec'), (e) => e.name === 'option')[0].attrs.value, '');
  });

  test('the apply bar while busy, and its administrator notice only for the service on Windows', () => {
    const busy = page('host-sound', { view: loaded(), busy: true, message: 'old' });
    assert.equal(disabled(button(busy, 'host-settings-apply')), true);
    assert.equal(text(one(busy, 'data-host-settings-message')), 'Applying...');
    assert.equal(disabled(M.all(busy, (e) => e.name === 'fieldset')[0]), true);
    const rows = [[{}, 'service', 1], [{}, 'app', 0], [{ mac: true }, 'service', 0]];
    for (const [more, mode, n] of rows) {
      const bar = M.all(page('host-sound', { mode, view: loaded({ mode }) }, more), (e) => e.name === 'div' && e.attrs.class === 'set-bar')[0];
      assert.equal(M.byAttr(bar, 'data-uac-note').length, n, JSON.stringify([more, mode]));
    }
  });

  test('the PIN group by mode: an administrator window for the service, two fields for the app mode and macOS', () => {
    const rows = [[{}, 'service', 0, 'set'], [{}, 'app', 2, 'unset'], [{ mac: true }, 'service', 2, 'set']];
    for (const [more, mode, fields, state] of rows) {
      const g = one(page('host-access', { mode, view: loaded({ mode, pin_set: state === 'set' }) }, more), 'data-group', 'pin');
      one(g, 'data-pin-state', state);
      assert.equal(M.byAttr(g, 'data-host-pin').length, fields, mode);
      button(g, 'host-pin');
    }
  });

  test('with Advanced off host-access has rendezvous.enabled and the PIN group, and host-network only its note', () => {
    const t = page('host-access', { view: loaded() });
    assert.deepEqual(M.byAttr(t, 'data-host-setting').map((e) => e.attrs['data-host-setting']), ['rendezvous.enabled']);
    one(t, 'data-group', 'pin');
    const n = page('host-network', { view: loaded() });
    one(n, 'data-network-hidden');
    none(n, 'data-host-setting');
    none(n, 'data-action', 'host-settings-apply');
    const adv = page('host-network', { view: loaded() }, { showAdvanced: true });
    assert.deepEqual(M.byAttr(adv, 'data-host-setting').map((e) => e.attrs['data-host-setting']), ['transport.cc', 'video.ltr', 'video.fec']);
    button(adv, 'host-settings-apply');
    const listen = (mode) => text(one(page('host-access', { mode, view: loaded({ mode }) }, { showAdvanced: true }), 'data-host-row', 'host.listen'));
    assert.ok(listen('app').includes('47990') && !listen('service').includes('47990'));
  });

  test('macOS pages have no mode switch, backend, preset, OpenH264, warm-up or administrator notice', () => {
    const t = page('host-video', { view: loaded() }, { mac: true, showAdvanced: true });
    none(t, 'data-host-modes');
    for (const key of ['encoder.backend', 'video.preset', 'video.warm', 'encoder.intel_avc444']) none(t, 'data-host-setting', key);
    none(t, 'data-group', 'openh264');
    none(t, 'data-group', 'warm');
    none(t, 'data-uac-note');
    none(t, 'data-profile-restart');
    control(t, 'video.codec');
    const w = page('host-video', { view: loaded() }, { showAdvanced: true });
    one(w, 'data-host-modes');
    for (const key of ['encoder.backend', 'video.preset', 'video.warm', 'encoder.intel_avc444']) control(w, key);
    for (const p of S.SETTINGS_PAGES.filter((x) => x.startsWith('host-') && x !== 'host-security')) none(tree(p, { mac: true }), 'data-host-modes');
  });

  test('the Intel AVC444 row shows where Intel encodes or may', () => {
    const nvidia = R.hostView({ status: R.hostStatus({ encoder: { backend: 'nvenc', codec: 'hevc' } }) });
    const intel = R.hostView({ status: R.hostStatus({ encoder: { backend: 'vpl', codec: 'h264' } }) });
    const rows = [
      ['NVIDIA, auto, Advanced off', nvidia, { 'encoder.backend': 'auto' }, {}, false, 0],
      ['staged vpl', nvidia, { 'encoder.backend': 'auto' }, { 'encoder.backend': 'vpl' }, false, 1],
      ['encoding on Intel now', intel, {}, {}, false, 1],
      ['switched on', nvidia, { 'encoder.intel_avc444': true }, {}, false, 1],
      ['its own edit', nvidia, {}, { 'encoder.intel_avc444': false }, false, 1],
      ['Advanced on', nvidia, {}, {}, true, 1],
    ];
    for (const [name, host, values, edits, showAdvanced, n] of rows) {
      const t = page('host-video', { view: loaded({ values }), edits }, { host, showAdvanced });
      assert.equal(M.byAttr(t, 'data-host-setting', 'encoder.intel_avc444').length, n, name);
    }
  });

  test('the profile switch: unknown before the view, named on its values, Custom with the differences once edited', () => {
    const medium = Q.table('medium', 'windows');
    let b = one(page('host-video', { view: {} }), 'data-profile-block');
    assert.deepEqual(M.byAttr(b, 'data-host-profile').map(disabled), [true, true, true]);
    none(b, 'data-profile');
    b = one(page('host-video', { view: loaded({ values: medium }) }), 'data-profile-block');
    assert.deepEqual(M.byAttr(b, 'data-host-profile').map((e) => e.attrs['aria-pressed']), ['false', 'true', 'false']);
    assert.ok(text(one(b, 'data-profile', 'medium')).includes(Q.summary('medium', 'windows', 'host')));
    assert.equal(text(one(b, 'data-profile-restart')), I.t('profile.restart.service'));
    b = one(page('host-video', { view: loaded({ values: medium }), edits: { 'video.preset': 'p6' } }), 'data-profile-block');
    const custom = text(one(b, 'data-profile', 'custom'));
    assert.ok(custom.startsWith(I.t('profile.desc.custom')) && custom.includes('P6'), custom);
    assert.equal(disabled(one(b, 'data-host-profile-custom')), true);
    // The switch stages quality and medium as the model's profile operation does.
    const m = Mo.createModel(S, R.uiState());
    m.setHostSettings(loaded({ values: medium }));
    m.applyHostProfile('quality');
    b = one(tree('host-video', m.screenData(0)), 'data-profile-block');
    assert.equal(one(b, 'data-host-profile', 'quality').attrs['aria-pressed'], 'true');
    m.applyHostProfile('medium');
    assert.equal(one(tree('host-video', m.screenData(0)), 'data-host-profile', 'medium').attrs['aria-pressed'], 'true');
  });

  test('the mode switch presses the chosen mode and the page carries it', () => {
    for (const mode of ['service', 'app']) {
      const t = page('host-sound', { mode, view: loaded({ mode }) });
      assert.deepEqual(M.byAttr(t, 'data-host-mode').map((e) => [e.attrs['data-host-mode'], e.attrs['aria-pressed']]), [['service', String(mode === 'service')], ['app', String(mode === 'app')]]);
      one(t, 'data-host-settings', mode);
      one(t, 'data-host-intro', mode);
    }
  });
});
