'use strict';
// The viewer settings pages, the developer page and the stream window preview as drawn: the
// controls chosen for each setting, the rows that come and go with the window mode and with
// Advanced, the values shown for missing and scaled settings, the page frame before and after
// the settings arrive, and the quality profile switch.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const S = require('../js/screens.js');
const M = require('./lib/markup.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
useLang('en');

// What the program sends for a fresh client.toml and app.toml.
const SAVED = Object.freeze({
  'client.present': 'borderless',
  'client.window_size': '1280x720',
  'client.resolution': 'host',
  'client.scale': 'fit',
  'client.allow_tearing': true,
  'client.local_cursor': false,
  'client.relative_auto': true,
  'client.system_keys': 'fullscreen',
  'client.ctrl_as_cmd': false,
  'client.smoothing': 'auto',
  'client.smoothing_max_ms': 25,
  'client.max_bitrate_bps': 0,
  'client.decoder': 'auto',
  'client.chroma': 'auto',
  'clipboard.direction': 'both',
  'files.direction': 'both',
  'audio.enabled': true,
  'app.overlay_panel': true,
  'app.overlay_autohide': true,
  'app.overlay_hide_delay_ms': 3000,
  'rendezvous.relay_override': '',
  'metrics.frames_csv': false,
});

const loaded = (over, extra) => Object.assign({ settings: Object.assign({}, SAVED, over), settingsLoaded: true }, extra);
const tree = (name, data, theme) => M.parse(S.render(name, theme || 'a', data).body);
const control = (t, key) => M.byAttr(t, 'data-setting', key)[0];
const keys = (t) => M.byAttr(t, 'data-setting').map((e) => e.attrs['data-setting']);
const selected = (sel) => M.all(sel, (e) => e.name === 'option' && 'selected' in e.attrs).map((e) => e.attrs.value);

describe('viewer settings pages', () => {
  test('list their settings; advanced rows and the whole reception group only with Advanced', () => {
    const cases = [
      ['client-screen', false, ['client.present', 'client.resolution', 'client.scale', 'app.overlay_panel', 'app.overlay_autohide']],
      ['client-screen', true, ['client.present', 'client.resolution', 'client.scale', 'client.allow_tearing', 'app.overlay_panel', 'app.overlay_autohide', 'app.overlay_hide_delay_ms']],
      ['client-input', false, ['client.local_cursor', 'client.relative_auto', 'client.system_keys', 'client.ctrl_as_cmd']],
      ['client-sound', false, ['clipboard.direction', 'audio.enabled', 'files.direction']],
      ['client-quality', false, ['client.smoothing_max_ms']],
      ['client-quality', true, ['client.smoothing_max_ms', 'client.max_bitrate_bps', 'client.decoder', 'client.chroma']],
    ];
    for (const [page, adv, want] of cases) {
      const t = tree(page, loaded({}, { showAdvanced: adv }));
      assert.deepEqual(keys(t), want, page + ' advanced ' + adv);
      assert.equal(M.byAttr(t, 'data-group', 'decode').length, page === 'client-quality' && adv ? 1 : 0);
    }
  });

  test('show the window size row only while the window mode is windowed', () => {
    assert.ok(!keys(tree('client-screen', loaded())).includes('client.window_size'));
    const t = tree('client-screen', loaded({ 'client.present': 'windowed' }));
    assert.deepEqual(keys(t).slice(0, 2), ['client.present', 'client.window_size']);
    assert.equal(control(t, 'client.window_size').attrs.value, '1280x720');
    assert.match(M.textOf(t), /Width x height/);
  });

  test('choose each control by the setting and its value', () => {
    const t = (page, over) => tree(page, loaded(over, { showAdvanced: true }));
    const screen = t('client-screen');
    assert.equal(control(screen, 'client.present').name, 'select');
    assert.equal(control(screen, 'client.allow_tearing').attrs.type, 'checkbox');
    assert.ok('checked' in control(screen, 'client.allow_tearing').attrs);
    const delay = control(screen, 'app.overlay_hide_delay_ms');
    assert.deepEqual([delay.attrs.type, delay.attrs['data-scale'], delay.attrs.min, delay.attrs.max, delay.attrs.value], ['number', '1000', '1', '10', '3']);
    const quality = t('client-quality', { 'client.max_bitrate_bps': 50000000 });
    const cap = control(quality, 'client.max_bitrate_bps');
    assert.deepEqual([cap.attrs['data-scale'], cap.attrs.min, cap.attrs.max, cap.attrs.value], ['1000000', '0', '1000', '50']);
    const slider = control(quality, 'client.smoothing_max_ms');
    assert.deepEqual([slider.attrs.type, slider.attrs.min, slider.attrs.max, slider.attrs.step], ['range', '0', '120', '1']);
    assert.equal(M.textOf(M.byAttr(quality, 'data-smoothing-value')[0]), '25 ms');
    // A missing scaled value is an empty field; an unknown number setting is a plain number field.
    assert.equal(M.parse(S.settingControl('client.max_bitrate_bps', undefined)).children[0].attrs.value, '');
    const plain = M.parse(S.settingControl('client.other', 7)).children[0];
    assert.deepEqual([plain.attrs.type, plain.attrs.min, plain.attrs.value], ['number', '0', '7']);
    assert.equal(M.parse(S.settingControl('client.other', 'x')).children[0].attrs.type, 'text');
    assert.equal(selected(M.parse(S.settingControl('client.scale', 'one_to_one')))[0], 'one_to_one');
  });

  test('show missing values as their defaults', () => {
    const sound = tree('client-sound', loaded({ 'clipboard.direction': undefined, 'files.direction': undefined, 'audio.enabled': undefined }));
    assert.deepEqual(selected(control(sound, 'clipboard.direction')), ['off']);
    assert.deepEqual(selected(control(sound, 'files.direction')), ['both']);
    assert.ok('checked' in control(sound, 'audio.enabled').attrs);
    const off = tree('client-sound', loaded({ 'audio.enabled': false }));
    assert.ok(!('checked' in control(off, 'audio.enabled').attrs));
    const cases = [
      [{ 'client.smoothing': 'off', 'client.smoothing_max_ms': 80 }, '0'],
      [{ 'client.smoothing': undefined, 'client.smoothing_max_ms': undefined }, '25'],
      [{ 'client.smoothing_max_ms': 60 }, '60'],
    ];
    for (const [over, want] of cases) assert.equal(control(tree('client-quality', loaded(over)), 'client.smoothing_max_ms').attrs.value, want, JSON.stringify(over));
  });

  test('name the directions in the current language at every render', () => {
    const names = () => M.all(control(tree('client-sound', loaded()), 'clipboard.direction'), (e) => e.name === 'option').map(M.textOf);
    assert.deepEqual(names(), ['Off', 'From the host', 'To the host', 'Both ways']);
    useLang('de');
    try {
      assert.notDeepEqual(names(), ['Off', 'From the host', 'To the host', 'Both ways']);
    } finally {
      useLang('en');
    }
  });

  test('hold the fields and Save until the settings arrive, then show the save message', () => {
    for (const page of ['client-screen', 'client-input', 'client-sound', 'client-quality', 'dev']) {
      const before = tree(page, { settings: {} });
      assert.ok('disabled' in M.byAttr(before, 'data-client-fields')[0].attrs, page);
      assert.ok('disabled' in M.byAttr(before, 'data-action', 'save-settings')[0].attrs, page);
      assert.equal(M.textOf(M.byAttr(before, 'data-settings-message')[0]), 'Loading settings...', page);
      const after = tree(page, loaded());
      assert.ok(!('disabled' in M.byAttr(after, 'data-client-fields')[0].attrs), page);
      assert.ok(!('disabled' in M.byAttr(after, 'data-action', 'save-settings')[0].attrs), page);
      assert.equal(M.textOf(M.byAttr(after, 'data-settings-message')[0]), '', page);
    }
    const saved = tree('client-input', loaded({}, { settingsMessage: I.msg('settings.saved') }));
    assert.equal(M.textOf(M.byAttr(saved, 'data-settings-message')[0]), 'Saved');
    assert.equal(M.byAttr(saved, 'data-settings-message')[0].attrs.role, 'status');
    // Before the values arrive a row is a text field, except where the row has a list.
    const early = tree('client-input', { settings: {} });
    assert.equal(control(early, 'client.local_cursor').attrs.type, 'text');
    assert.equal(control(early, 'client.system_keys').name, 'select');
  });

  test('carry the next-connection note and their coming-soon lines', () => {
    const soon = { 'client-screen': ['screen'], 'client-input': [], 'client-sound': ['sound_client'], 'client-quality': [] };
    for (const page of Object.keys(soon)) {
      const t = tree(page, loaded());
      assert.equal(M.byAttr(t, 'data-client-note').length, 1, page);
      assert.deepEqual(M.byAttr(t, 'data-soon').map((e) => e.attrs['data-soon']), soon[page], page);
    }
  });
});

describe('reception quality profile', () => {
  const block = (data) => M.byAttr(tree('client-quality', data), 'data-client-profile-block')[0];
  const buttons = (b) => M.all(b, (e) => e.name === 'button' && /seg-i/.test(e.attrs.class || ''));

  test('offers no profile before the settings arrive and never a clickable Custom', () => {
    const early = buttons(block({ settings: {} }));
    assert.equal(early.length, 4);
    assert.ok(early.every((b) => 'disabled' in b.attrs && b.attrs['aria-pressed'] === 'false'));
    assert.equal(M.byAttr(block({ settings: {} }), 'data-profile-summary').length + M.byAttr(block({ settings: {} }), 'data-profile-diff').length, 0);
    const b = buttons(block(loaded()));
    assert.deepEqual(b.map((e) => 'disabled' in e.attrs), [false, false, false, true]);
    assert.deepEqual(b.slice(0, 3).map((e) => e.attrs['data-client-profile']), ['speed', 'medium', 'quality']);
  });

  test('presses the profile the values match, counting off smoothing as 0 ms, else Custom with the differences', () => {
    const pressed = (b) => buttons(b).filter((e) => e.attrs['aria-pressed'] === 'true').map(M.textOf);
    const medium = block(loaded());
    assert.deepEqual(pressed(medium), ['Balanced']);
    assert.equal(M.byAttr(medium, 'data-profile-summary').length, 1);
    const speed = block(loaded({ 'client.smoothing': 'off', 'client.smoothing_max_ms': 25, 'client.chroma': 'yuv420' }));
    assert.deepEqual(pressed(speed), ['Speed']);
    const custom = block(loaded({ 'client.smoothing_max_ms': 40 }));
    assert.deepEqual(pressed(custom), ['Custom']);
    assert.match(M.textOf(M.byAttr(custom, 'data-profile-diff')[0]), /Balanced/);
    assert.match(M.textOf(medium), /next connection/);
  });
});

describe('developer page', () => {
  test('holds the note and the two client settings, without an Advanced switch or any PIN field', () => {
    const t = tree('dev', loaded({}, { devUnlocked: true, showAdvanced: true }));
    assert.equal(M.byAttr(t, 'data-dev-note').length, 1);
    assert.deepEqual(keys(t), ['rendezvous.relay_override', 'metrics.frames_csv']);
    assert.equal(control(t, 'rendezvous.relay_override').attrs.type, 'text');
    assert.equal(control(t, 'metrics.frames_csv').attrs.type, 'checkbox');
    assert.equal(M.byAttr(t, 'data-advanced-toggle').length, 0);
    const pinish = M.all(t, (e) => Object.entries(e.attrs).some(([k, v]) => /pin/i.test(k) || /pin/i.test(v)) || e.attrs.type === 'password');
    assert.deepEqual(pinish, []);
    const main = M.all(t, (e) => e.attrs.class === 'set-main')[0];
    assert.doesNotMatch(M.textOf(main), /PIN/);
  });
});

describe('developer page host group', () => {
  const hostView = (over) => ({ mode: 'service', loaded: true, values: { 'transport.nack': true }, read_only: ['log.dir'], restart_required: [], overridden: [], errors: {}, message: null, ...over });
  const dev = (hostSettings, more) => tree('dev', loaded({}, { devUnlocked: true, hostSettings, ...more }));
  const hostGroup = (t) => M.byAttr(t, 'data-group', 'dev-host')[0];

  test('holds the negative acknowledgements switch of the chosen mode with its switch and apply bar', () => {
    const cases = [
      // [host settings, the box checked, the box disabled, uac note, edited mark]
      [{ mode: 'service', view: hostView() }, true, false, true, false],
      [{ mode: 'app', view: hostView({ mode: 'app', values: { 'transport.nack': false } }) }, false, false, false, false],
      [{ mode: 'app', view: hostView({ mode: 'app' }), edits: { 'transport.nack': false } }, false, false, false, true],
      [{ mode: 'service', view: hostView(), busy: true }, true, true, true, false],
    ];
    for (const [hs, checked, off, uac, edited] of cases) {
      const t = dev(hs);
      const g = hostGroup(t);
      const box = M.byAttr(g, 'data-host-setting', 'transport.nack')[0];
      const set = M.all(g, (e) => e.name === 'fieldset')[0];
      const label = JSON.stringify(hs);
      assert.deepEqual(['checked' in box.attrs, 'disabled' in set.attrs, M.byAttr(g, 'data-edited').length === 1], [checked, off, edited], label);
      assert.deepEqual(M.byAttr(g, 'data-host-setting').map((e) => e.attrs['data-host-setting']), ['transport.nack'], label);
      assert.deepEqual(M.byAttr(g, 'data-host-mode').filter((e) => e.attrs['aria-pressed'] === 'true').map((e) => e.attrs['data-host-mode']), [hs.mode], label);
      assert.match(M.textOf(g), /Turn it off only for diagnostics/);
      assert.equal(M.byAttr(t, 'data-action', 'host-settings-apply').length, 1, label);
      assert.equal(M.byAttr(t, 'data-settings-page', 'dev')[0].attrs['data-host-settings'], hs.mode, label);
      assert.equal(M.byAttr(t, 'data-uac-note').length === 1, uac, label);
    }
  });

  test('shows the apply bar loading until the host settings arrive, and the key error in the row', () => {
    assert.equal(M.textOf(M.byAttr(dev({ mode: 'service' }), 'data-host-settings-message')[0]), 'Loading settings...');
    const t = dev({ mode: 'app', view: hostView({ mode: 'app' }), errors: { 'transport.nack': 'refused' } });
    assert.equal(M.textOf(M.byAttr(t, 'data-field-error', 'transport.nack')[0]), 'refused');
  });

  test('has no host mode switch and no administrator note on macOS', () => {
    const t = dev({ mode: 'service', view: hostView() }, { mac: true });
    assert.equal(M.byAttr(t, 'data-host-mode').length, 0);
    assert.equal(M.byAttr(t, 'data-host-setting', 'transport.nack').length, 1);
    assert.equal(M.byAttr(t, 'data-uac-note').length, 0);
  });
});

describe('stream preview', () => {
  test('draws the same sample texts in every language', () => {
    for (const theme of S.THEMES) {
      const seen = ['ru', 'en', 'de'].map((lang) => {
        useLang(lang);
        const r = S.render('stream', theme, {});
        return [r.title, r.hint, r.chrome, r.body];
      });
      useLang('en');
      assert.deepEqual(seen[1], seen[0], theme);
      assert.deepEqual(seen[2], seen[0], theme);
    }
  });

  test('draws the three-part panel in a and b and one status line in c', () => {
    for (const theme of ['a', 'b']) {
      const t = tree('stream', {}, theme);
      assert.equal(M.byAttr(t, 'data-preview-panel').length, 1, theme);
      assert.equal(M.byAttr(t, 'data-preview-line').length, 0, theme);
      const text = M.textOf(t);
      for (const s of ['Подключено', 'через relay', 'Игровой ПК', '48.2 Мбит/с', 'Вирт.', 'Передача файла', '12.1 / 19.4 МБ', 'поток с хоста · 1920×1080 @120']) assert.ok(text.includes(s), theme + ' ' + s);
      const pressed = M.all(t, (e) => e.attrs['aria-pressed'] === 'true').map((e) => e.attrs.title || M.textOf(e));
      assert.deepEqual(pressed, ['1', 'Локальный курсор', 'Мышь в игре (захват)', 'Автоскрытие панели: 3 с'], theme);
    }
    const c = tree('stream', {}, 'c');
    assert.equal(M.byAttr(c, 'data-preview-panel').length, 0);
    assert.equal(M.textOf(M.byAttr(c, 'data-preview-line')[0]), 'STATE: CONNECTED (relay) | RTT 12ms | 48.2Mbps | 120fps | LOSS 0.0% | MON 1 | F1 overlay | F2 monitor | AUTOHIDE on 3s');
    assert.equal(M.textOf(M.byAttr(c, 'data-preview-file')[0]), 'file: setup-corvane-0.9.4.msi · 12.1/19.4MB · 62%');
    assert.deepEqual(['a', 'b', 'c'].map((th) => S.render('stream', th, {}).chrome), ['Corvane · Поток (frameless)', 'Corvane · Поток', 'client/stream']);
  });
});
