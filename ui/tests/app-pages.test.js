'use strict';
// The application pages as drawn: the language list in each language's own name, the startup
// row while the autostart state is unknown, stale or failed, the rendezvous server's notes about
// the host modes, the log detail control over stored filters, and the about page's update row
// by phase.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const S = require('../js/screens.js');
const M = require('./lib/markup.js');

I.setLang(I.bundleOf('en', I.catalogs));

const tree = (name, data) => M.parse(S.render(name, 'a', data).body);
const one = (t, name, value) => M.byAttr(t, name, value)[0];
const selected = (sel) => M.all(sel, (e) => e.name === 'option' && 'selected' in e.attrs).map((e) => e.attrs.value);
const loaded = (settings, extra) => Object.assign({ settings, settingsLoaded: true }, extra);

describe('startup and network', () => {
  test('lists the languages by their own names with the current one selected, auto when missing', () => {
    for (const [language, want] of [[undefined, 'auto'], ['de', 'de'], ['xx', 'auto']]) {
      const sel = one(tree('app-launch', { language }), 'data-language');
      assert.deepEqual(selected(sel), [want], String(language));
      assert.deepEqual(M.all(sel, (e) => e.name === 'option').map(M.textOf), ['Auto (system language)', 'Русский', 'English', 'Deutsch']);
    }
    const failed = tree('app-launch', { languageError: 'no such bundle' });
    assert.equal(M.all(failed, (e) => e.attrs.role === 'alert').map(M.textOf).join(), 'no such bundle');
  });

  test('holds the autostart switch while its state is unknown and names a stale entry and an error', () => {
    const cases = [
      [null, '', true, false, false, /Works only in the Corvane app/],
      [{ enabled: true, stale: false }, '', false, true, false, null],
      [{ enabled: true, stale: true }, 'denied', false, true, true, /another copy of Corvane/],
    ];
    for (const [autostart, autostartError, disabled, checked, stale, line] of cases) {
      const t = tree('app-launch', { autostart, autostartError });
      const box = one(t, 'data-autostart');
      assert.deepEqual(['disabled' in box.attrs, 'checked' in box.attrs, M.byAttr(t, 'data-autostart-stale').length === 1], [disabled, checked, stale], JSON.stringify(autostart));
      if (line) assert.match(M.textOf(one(t, 'data-group', 'startup')), line);
      if (autostartError) assert.ok(M.all(t, (e) => e.attrs.role === 'alert').some((e) => M.textOf(e) === 'denied'));
    }
    assert.equal(M.byAttr(tree('app-launch', { mac: true }), 'data-group', 'startup').length, 0, 'no startup group on macOS');
  });

  test('tells which host modes share the server', () => {
    const data = loaded({ 'rendezvous.server': 'rdv.example:7301' }, {
      clientSavedServer: 'rdv.example:7301',
      hostServers: { service: 'rdv.example:7301', app: '' },
    });
    const t = tree('app-launch', data);
    assert.match(M.textOf(one(t, 'data-server-host', 'service')), /^Unattended access \(service\): the same server/);
    assert.match(M.textOf(one(t, 'data-server-host', 'app')), /not set/);
    assert.equal(M.byAttr(t, 'data-server-follow').length, 0);
    const own = tree('app-launch', Object.assign({}, data, { hostServers: { app: 'other.example:1' } }));
    assert.equal(M.byAttr(own, 'data-server-host', 'service').length, 0, 'a mode not loaded has no line');
    assert.match(M.textOf(one(own, 'data-server-host', 'app')), /other\.example:1/);
    const follow = tree('app-launch', Object.assign({}, data, { serverFollow: ['service', 'app'] }));
    assert.match(M.textOf(one(follow, 'data-server-follow')), /the service gets the new server/);
    const mac = tree('app-launch', Object.assign({}, data, { mac: true, hostServers: { service: 'rdv.example:7301' }, serverFollow: ['service'] }));
    assert.match(M.textOf(one(mac, 'data-server-host', 'service')), /^Host of this Mac: /);
    assert.match(M.textOf(one(mac, 'data-server-follow')), /host of this Mac gets the new server/);
    assert.equal(one(t, 'data-setting', 'rendezvous.server').attrs.value, 'rdv.example:7301');
    assert.ok('disabled' in one(tree('app-launch', {}), 'data-client-fields').attrs);
  });
});

describe('logs', () => {
  test('say under the folder row why the folder did not open', () => {
    const why = 'No program on this desktop opens folders. The logs are in /home/u/logs';
    const t = tree('app-logs', loaded({}, { logsError: why }));
    assert.equal(M.textOf(one(t, 'data-logs-error')), why);
    assert.equal(M.byAttr(tree('app-logs', loaded({})), 'data-logs-error').length, 0);
  });

  test('show the client log rows only with Advanced', () => {
    assert.equal(M.byAttr(tree('app-logs', loaded({})), 'data-group', 'log-client').length, 0);
    assert.equal(M.byAttr(tree('app-logs', loaded({})), 'data-action', 'open-logs').length, 1);
    const t = tree('app-logs', loaded({ 'log.dir': '/var/log/x' }, { showAdvanced: true }));
    assert.equal(one(t, 'data-setting', 'log.dir').attrs.value, '/var/log/x');
    assert.equal(M.byAttr(t, 'data-action', 'save-settings').length, 1);
  });

  test('show the host log of the chosen mode with Advanced: the folder read-only, the detail over the edit or the view', () => {
    const view = (over) => ({ mode: 'app', loaded: true, values: { 'log.dir': '/home/u/.local/state/zv/log', 'log.filter': 'zv=debug' }, read_only: ['log.dir'], ...over });
    const page = (hostSettings, more) => tree('app-logs', loaded({}, { showAdvanced: true, hostSettings, ...more }));
    assert.equal(M.byAttr(tree('app-logs', loaded({}, { hostSettings: { mode: 'app', view: view() } })), 'data-group', 'log-host').length, 0, 'not without Advanced');
    const cases = [
      // [host settings, level shown, custom field text, folder disabled]
      [{ mode: 'app', view: view() }, 'custom', 'zv=debug', true],
      [{ mode: 'app', view: view(), edits: { 'log.filter': 'debug' } }, 'debug', null, true],
      [{ mode: 'service', view: view({ mode: 'service', values: {}, read_only: [] }) }, 'info', null, false],
    ];
    for (const [hs, level, field, ro] of cases) {
      const t = page(hs);
      const label = JSON.stringify(hs);
      const section = M.all(t, (e) => e.attrs.class === 'host-section')[0];
      assert.equal(section.attrs['data-host-settings'], hs.mode, label);
      const g = one(section, 'data-group', 'log-host');
      assert.deepEqual(selected(one(g, 'data-log-level', 'host')), [level], label);
      const f = one(g, 'data-host-setting', 'log.filter');
      assert.equal(f ? f.attrs.value : null, field, label);
      assert.equal('disabled' in one(g, 'data-host-setting', 'log.dir').attrs, ro, label);
      assert.equal(M.byAttr(g, 'data-host-mode').length, 2, label);
      assert.equal(M.byAttr(t, 'data-action', 'host-settings-apply').length, 1, label);
    }
    // the custom line chosen in the window shows the field over a level value
    const custom = page({ mode: 'app', view: view({ values: { 'log.filter': 'info' } }) }, { logCustom: { host: true } });
    assert.equal(one(custom, 'data-host-setting', 'log.filter').attrs.value, 'info');
    // a read-only filter holds both controls
    const locked = page({ mode: 'app', view: view({ read_only: ['log.dir', 'log.filter'] }) });
    assert.ok('disabled' in one(locked, 'data-log-level', 'host').attrs);
    assert.ok('disabled' in one(locked, 'data-host-setting', 'log.filter').attrs);
    // the client's save bar comes before the host section, on macOS without the mode switch
    const mac = page({ mode: 'service', view: view({ mode: 'service' }) }, { mac: true });
    assert.equal(M.byAttr(mac, 'data-host-mode').length, 0);
    const order = M.all(mac, (e) => e.attrs['data-action'] === 'save-settings' || e.attrs['data-action'] === 'host-settings-apply').map((e) => e.attrs['data-action']);
    assert.deepEqual(order, ['save-settings', 'host-settings-apply']);
  });

  test('the log detail shows a stored filter as a custom line, the two levels without a field', () => {
    const cases = [
      [{ value: 'zv=debug,quinn=warn' }, 'custom', 'zv=debug,quinn=warn'],
      [{ value: 'debug' }, 'debug', null],
      [{ value: undefined }, 'info', null],
      [{ value: 'info', custom: true }, 'custom', 'info'],
      [{ value: undefined, custom: true }, 'custom', ''],
    ];
    for (const [o, level, field] of cases) {
      const t = M.parse(S.logLevelControl(Object.assign({ scope: 'client' }, o)));
      assert.deepEqual(selected(one(t, 'data-log-level', 'client')), [level], JSON.stringify(o));
      const f = one(t, 'data-setting', 'log.filter');
      assert.equal(f ? f.attrs.value : null, field, JSON.stringify(o));
    }
    const host = M.parse(S.logLevelControl({ scope: 'host', value: 'a=b', readonly: true }));
    assert.ok('disabled' in one(host, 'data-log-level', 'host').attrs);
    assert.ok('disabled' in one(host, 'data-host-setting', 'log.filter').attrs);
  });
});

describe('about', () => {
  const view = (over) => Object.assign({ supported: true, enabled: true, current: '0.4.33', phase: 'idle', latest: '', notes: '', done: 0, total: 0, offered: false, error: null }, over);

  test('reads the status by phase, the download as a whole percent', () => {
    const cases = [
      [{ phase: 'checking' }, 'Checking…'],
      [{ phase: 'available', latest: '0.4.34' }, 'Version 0.4.34 is available'],
      [{ phase: 'downloading', latest: '0.4.34', done: 512, total: 1024 }, 'Downloading version 0.4.34: 50 %'],
      [{ phase: 'downloading', latest: '0.4.34', done: 1023, total: 1024 }, 'Downloading version 0.4.34: 99 %'],
      [{ phase: 'downloading', latest: '0.4.34', done: 512, total: 0 }, 'Downloading version 0.4.34: 0 %'],
      [{ phase: 'error' }, 'The check failed'],
      [{ phase: 'whatever' }, 'Not checked yet'],
    ];
    for (const [over, want] of cases) assert.equal(S.updateStatus(view(over), false), want, JSON.stringify(over));
    assert.notEqual(S.updateStatus(view({ phase: 'installing', latest: '1' }), true), S.updateStatus(view({ phase: 'installing', latest: '1' }), false));
  });

  test('offers Update while a version is available, else Check now, held while busy', () => {
    const button = (over) => {
      const t = tree('app-about', { update: view(over), build: 'a1b2c3d4' });
      const b = M.all(t, (e) => e.name === 'button' && /update-(install|check)/.test(e.attrs['data-action'] || ''))[0];
      return [b.attrs['data-action'], 'disabled' in b.attrs];
    };
    assert.deepEqual(button({ phase: 'available', latest: '0.4.34', offered: true }), ['update-install', false]);
    assert.deepEqual(button({ phase: 'downloading', latest: '0.4.34', offered: true }), ['update-check', true]);
    assert.deepEqual(button({ phase: 'latest' }), ['update-check', false]);
    const t = tree('app-about', { update: view({ phase: 'available', latest: '0.4.34', offered: true, notes: 'Fixes.', error: I.msg('update.err.network') }), build: 'a1b2c3d4', updateError: 'refused' });
    assert.equal(M.textOf(one(t, 'data-update-notes')), 'Fixes.');
    assert.equal(M.byAttr(t, 'data-update-error').length, 2);
    assert.match(M.textOf(one(t, 'data-update-row')), /Installed version 0\.4\.33 \(a1b2c3d4\)/);
    assert.ok('checked' in one(t, 'data-update-check').attrs);
  });

  test('shows only the version without a self-updating build', () => {
    const t = tree('app-about', { update: { supported: false }, appVersion: '0.4.33', build: 'a1b2c3d4' });
    assert.equal(M.byAttr(t, 'data-group', 'update').length, 0);
    assert.match(M.textOf(one(t, 'data-version-row')), /Installed version 0\.4\.33 \(a1b2c3d4\)/);
    assert.equal(M.textOf(one(tree('app-about', {}), 'data-version-row')), 'No data');
  });
});
