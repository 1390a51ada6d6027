'use strict';
// The screen engine: every screen in every theme and language from no record and from a record
// full of hostile text, the escaping and markup helpers, the policy-safe style rewrite, the
// settings navigation's visibility rules, help identifiers, catalogue rows, the shared rules
// the model takes from here, and the icons held against their source package.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const I = require('../js/i18n.js');
const C = require('../js/settings-catalog.js');
const S = require('../js/screens.js');
const M = require('./lib/markup.js');
const R = require('./lib/records.js');
const { configKeys } = require('./lib/built-keys.js');
const { assertLucideDrawings } = require('./lib/lucide.js');

const UI = path.resolve(__dirname, '..');
const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
const NAMES = S.SCREENS.map((s) => s.name);
const CATALOGUE_KEYS = new Set(Object.keys(I.catalogs.en));
const CONFIG_KEYS = new Set(configKeys(UI));
const KEY_SHAPED = /[A-Za-z0-9_]+(?:\.[A-Za-z0-9_-]+)+/g;

// Catalogue keys and configuration keys that a person would see in the markup.
function leakedKeys(html) {
  const out = [];
  for (const t of M.visibleTexts(M.parse(html))) {
    for (const m of t.matchAll(KEY_SHAPED)) if (CATALOGUE_KEYS.has(m[0]) || CONFIG_KEYS.has(m[0])) out.push(m[0]);
  }
  return out;
}

describe('render', () => {
  test('draws all sixteen screens in each theme and language, without a record and from a hostile one', () => {
    const hostile = R.hostileScreenData();
    for (const lang of ['ru', 'en', 'de']) {
      useLang(lang);
      for (const name of NAMES) {
        for (const theme of S.THEMES) {
          for (const [label, data] of [['no record', undefined], ['hostile record', hostile]]) {
            const where = `${name} ${theme} ${lang} ${label}`;
            const r = S.render(name, theme, data);
            assert.equal(r.name, name, where);
            assert.equal(r.num, NAMES.indexOf(name) + 1, where);
            for (const k of ['title', 'hint', 'chrome', 'body']) assert.equal(typeof r[k], 'string', `${where}: ${k}`);
            assert.notEqual(r.title, '', where);
            const tree = M.parse(r.body);
            assert.deepEqual(M.safetyProblems(tree), [], where);
            assert.deepEqual(leakedKeys(r.body), [], where);
          }
        }
      }
    }
    useLang('ru');
  });

  test('numbers the screens from 1 and finds them from 0', () => {
    assert.equal(NAMES.length, 16);
    assert.equal(S.render('connect', 'a').num, 1);
    assert.equal(S.render('dev', 'a').num, 16);
    const rows = [['connect', 0], ['stream', 1], ['host-main', 6], ['app-about', 14], ['dev', 15], ['nope', -1], ['', -1], [undefined, -1]];
    for (const [name, at] of rows) assert.equal(S.screenIndex(name), at, String(name));
  });

  test('draws theme a for a theme outside the three', () => {
    for (const t of ['z', '', null, undefined, 'A']) assert.deepEqual(S.render('connect', t), S.render('connect', 'a'), String(t));
    assert.notDeepEqual(S.render('connect', 'c'), S.render('connect', 'a'));
  });

  test('refuses an unknown screen by name', () => {
    assert.throws(() => S.render('settings', 'a'), { message: 'unknown screen: settings' });
  });

  test('gives the chrome line by theme', () => {
    useLang('en');
    const rows = [
      ['connect', 'a', {}, 'Corvane · Connect'],
      ['connect', 'b', {}, 'Corvane · Connection'],
      ['connect', 'c', {}, 'client/connect'],
      ['host-main', 'a', {}, 'Corvane · Host'],
      ['host-main', 'a', { mac: true }, 'Corvane · This Mac'],
      ['stream', 'c', {}, 'client/stream'],
      ['client-screen', 'a', {}, 'Corvane · Screen and window'],
      ['host-security', 'b', {}, 'Corvane · Security'],
      ['app-logs', 'c', {}, 'settings/app-logs'],
      ['dev', 'c', {}, 'settings/dev'],
      ['dev', 'a', {}, 'Corvane · For developers'],
    ];
    for (const [name, theme, data, chrome] of rows) assert.equal(S.render(name, theme, data).chrome, chrome, `${name} ${theme}`);
    assert.equal(S.render('host-video', 'a').hint, 'host / video');
    useLang('ru');
  });
});

describe('escaping', () => {
  test('esc turns any value into text safe in markup and in a double-quoted attribute', () => {
    useLang('en');
    const rows = [
      [null, ''],
      [undefined, ''],
      ['<&">', '&lt;&amp;&quot;&gt;'],
      ['&amp;', '&amp;amp;'],
      ["it's", "it's"],
      [0, '0'],
      [false, 'false'],
      [I.msg('common.close'), 'Close'],
      [I.msg('update.notice', { version: '<1>' }), 'Corvane &lt;1&gt; is available'],
    ];
    for (const [v, want] of rows) assert.equal(S.esc(v), want, JSON.stringify(v));
    useLang('ru');
  });

  test('th puts markup parameters in unescaped and escapes everything else', () => {
    useLang('en');
    const b = '<span class="badge">x</span>';
    assert.equal(S.th('paste.part.fp', { badge: { html: b } }), 'fingerprint ' + b);
    assert.equal(S.th('update.notice', { version: '<b>' }), 'Corvane &lt;b&gt; is available');
    // A text parameter cannot pose as a markup parameter.
    assert.equal(S.th('settings.follow.service', { text: '\u0001x\u0002<i>' }), 'service: x&lt;i&gt;');
    // A message parameter is rendered in the current language, then escaped.
    assert.equal(S.th('settings.soon', { text: I.msg('update.notice', { version: '"9"' }) }), 'Coming soon: Corvane &quot;9&quot; is available.');
    useLang('ru');
  });
});

describe('cspSafe', () => {
  test('moves every inline style attribute to data-style with the same value and leaves the rest', () => {
    const body = '<div style="width: 40%" class="a"><span  STYLE=\'color:red\'>x</span><svg style=opacity:.5></svg><i data-style="keep"></i>' +
      '<input value="a style=&quot;b&quot;" title=" style=" style="">';
    const out = S.cspSafe(body);
    const tree = M.parse(out);
    assert.deepEqual(M.all(tree, (e) => 'style' in e.attrs), []);
    assert.deepEqual(M.byAttr(tree, 'data-style').map((e) => e.attrs['data-style']), ['width: 40%', 'color:red', 'opacity:.5', 'keep', '']);
    assert.equal(M.byAttr(tree, 'value')[0].attrs.value, 'a style="b"');
    assert.equal(M.byAttr(tree, 'title')[0].attrs.title, ' style=');
  });

  test('leaves escaped user text holding style= as written', () => {
    for (const user of [R.HOSTILE.attr, 'a style="b"', ' style=x', R.HOSTILE.mixed]) {
      const body = '<p class="n">' + S.esc(user) + '</p><pre>' + S.esc(user) + '</pre><!-- style="c" -->';
      assert.equal(S.cspSafe(body), body, user);
      assert.equal(M.textOf(M.parse(S.cspSafe(body))), user + user);
    }
  });

  test('takes any text', () => {
    assert.equal(S.cspSafe(null), '');
    assert.equal(S.cspSafe('a < b > c'), 'a < b > c');
    assert.equal(S.cspSafe('<div style="x"'), '<div data-style="x"');
  });
});

describe('settings navigation', () => {
  const items = (shown, data) => M.all(M.parse(S.settingsNav(shown, data)), (e) => 'data-nav' in e.attrs).map((e) => e.attrs['data-nav']);

  test('lists the three sections in order, the shown page marked', () => {
    const tree = M.parse(S.render('client-input', 'a', { showAdvanced: true }).body);
    const nav = M.byAttr(tree, 'data-nav');
    assert.deepEqual(nav.map((e) => e.attrs['data-nav']), [
      'client-screen', 'client-input', 'client-sound', 'client-quality', 'host-access', 'host-video', 'host-sound',
      'host-network', 'host-security', 'app-launch', 'app-logs', 'app-about',
    ]);
    assert.deepEqual(nav.filter((e) => /\bon\b/.test(e.attrs.class)).map((e) => e.attrs['data-nav']), ['client-input']);
    useLang('en');
    const sec = M.byAttr(M.parse(S.settingsNav('app-about', {})), 'data-nav', 'host-security')[0];
    assert.equal(M.textOf(sec), 'Securitystage 10');
    useLang('ru');
  });

  test('lists host-network only with Advanced on or while it is shown', () => {
    assert.equal(items('host-access', { showAdvanced: false }).includes('host-network'), false);
    assert.equal(items('host-network', { showAdvanced: false }).includes('host-network'), true);
    assert.equal(items('host-access', { showAdvanced: true }).includes('host-network'), true);
  });

  test('lists the developer page only while unlocked or shown', () => {
    assert.equal(items('client-screen', {}).includes('dev'), false);
    assert.equal(items('client-screen', { devUnlocked: true }).includes('dev'), true);
    assert.equal(items('dev', { devUnlocked: false }).includes('dev'), true);
    useLang('en');
    assert.match(M.textOf(M.parse(S.settingsNav('client-screen', { devUnlocked: true }))), /Diagnostics/);
    assert.doesNotMatch(M.textOf(M.parse(S.settingsNav('client-screen', {}))), /Diagnostics/);
    useLang('ru');
  });
});

describe('settings page frame', () => {
  const page = (name, data) => M.parse(S.render(name, 'a', data).body);

  test('carries the Advanced switch on every settings page but four, reflecting the setting', () => {
    const without = ['host-security', 'app-launch', 'app-about', 'dev'];
    for (const name of S.SETTINGS_PAGES) {
      const toggles = M.byAttr(page(name, { showAdvanced: true }), 'data-advanced-toggle');
      assert.equal(toggles.length, without.includes(name) ? 0 : 1, name);
      if (toggles.length) assert.ok('checked' in toggles[0].attrs, name);
    }
    assert.ok(!('checked' in M.byAttr(page('client-screen', {}), 'data-advanced-toggle')[0].attrs));
  });

  test('names the host mode on the host pages and the developer page only', () => {
    for (const name of S.SETTINGS_PAGES) {
      const marked = M.byAttr(page(name, { hostSettings: { mode: 'app' } }), 'data-host-settings');
      const host = name === 'dev' || name.startsWith('host-');
      assert.deepEqual(marked.map((e) => e.attrs['data-host-settings']), host ? ['app'] : [], name);
    }
    assert.equal(M.byAttr(page('host-video', { hostSettings: { mode: 'x' } }), 'data-host-settings')[0].attrs['data-host-settings'], 'service');
  });

  test('holds the network settings only with Advanced on, else a note', () => {
    assert.equal(M.byAttr(page('host-network', {}), 'data-network-hidden').length, 1);
    assert.equal(M.byAttr(page('host-network', { showAdvanced: true }), 'data-network-hidden').length, 0);
  });

  test('shows the coming-soon lines of the five pages that have one', () => {
    useLang('en');
    const soon = Object.fromEntries(S.SETTINGS_PAGES.map((n) => [n, M.byAttr(page(n, {}), 'data-soon').map((e) => e.attrs['data-soon'])]));
    assert.deepEqual(Object.entries(soon).filter(([, v]) => v.length).map(([n, v]) => [n, v[0]]), [
      ['client-screen', 'screen'], ['client-sound', 'sound_client'], ['host-video', 'video'], ['host-sound', 'sound_host'], ['host-security', 'security'],
    ]);
    assert.equal(M.textOf(M.parse(S.soonLine('video'))), 'Coming soon: virtual displays that adapt to the client.');
    assert.throws(() => S.soonLine('gamepad'), /unknown coming-soon line: gamepad/);
    useLang('ru');
  });
});

describe('rows', () => {
  test('help identifiers follow the rule, with the three fixed ones', () => {
    const rows = [
      ['client', 'client.max_bitrate_bps', 'tip-client-client-max-bitrate-bps'],
      ['host', 'video.fps', 'tip-host-video-fps'],
      ['host', 'a..b__c', 'tip-host-a-b-c'],
      ['client', 'x-y.z', 'tip-client-x-y-z'],
    ];
    for (const [scope, key, id] of rows) assert.equal(S.tipId(scope, key), id);
    assert.deepEqual(Object.values(S.TIP_IDS), ['tip-client-profile', 'tip-host-profile', 'tip-host-encoder-now']);
  });

  test('a catalogue row takes name, unit and help in the current language and never shows its key', () => {
    useLang('en');
    const html = S.settingRow('client', 'client.max_bitrate_bps', { control: '<input data-setting="client.max_bitrate_bps" data-scale="1000000">' });
    const tree = M.parse(html);
    assert.equal(M.textOf(M.all(tree, (e) => e.attrs.class === 'row-name')[0]), C.CLIENT['client.max_bitrate_bps'].name + ', Mbit/s');
    const tipEl = M.byAttr(tree, 'role', 'tooltip')[0];
    assert.equal(tipEl.attrs.id, 'tip-client-client-max-bitrate-bps');
    assert.equal(M.textOf(tipEl), C.CLIENT['client.max_bitrate_bps'].help);
    const btn = M.byAttr(tree, 'aria-describedby', tipEl.attrs.id)[0];
    assert.equal(btn.attrs['aria-label'], 'What is this?');
    assert.deepEqual(leakedKeys(html), []);
    // A shared setting is found from either scope; a language switch needs only a redraw.
    assert.match(S.settingRow('host', 'rendezvous.server'), /Rendezvous server/);
    useLang('de');
    const de = I.catalogs.de['set.client.client.max_bitrate_bps.name'];
    assert.ok(S.settingRow('client', 'client.max_bitrate_bps').includes(S.esc(de)));
    useLang('ru');
  });

  test('a key outside the catalogue is a development error', () => {
    assert.throws(() => S.settingRow('host', 'video.bogus'), { message: 'setting is not in settings-catalog.js: host video.bogus' });
    assert.throws(() => S.settingRow('general', 'app.language'), { message: 'setting is not in settings-catalog.js: general app.language' });
    assert.throws(() => S.row({ title: 'x', help: 'y' }), /needs the identifier of its tooltip/);
  });

  test('groups write their key only as data-group', () => {
    const html = S.group({ key: 'openh264', title: 'Codec', hint: 'h', rows: S.row({ title: 't' }) });
    const tree = M.parse(html);
    assert.equal(M.byAttr(tree, 'data-group', 'openh264').length, 1);
    assert.doesNotMatch(M.textOf(tree), /openh264/);
  });
});

describe('hostile text', () => {
  // Each maker puts the text somewhere a person reads it.
  const makers = {
    row: (t) => S.row({ title: t, help: t, tip: 'tip-x', sub: S.esc(t) }),
    group: (t) => S.group({ key: t, title: t, hint: t }),
    note: (t) => S.note({ tone: 'err', icon: 'alert', html: S.esc(t) }),
    seg: (t) => S.seg([{ label: t, attrs: S.attr('data-mode', t).slice(1), title: t }], { label: t }),
    th: (t) => S.th('settings.follow.service', { text: t }),
    fpAlert: (t) => S.fpAlert({ expected: t, observed: t }, t),
    tip: (t) => S.tip('tip-' + t, t),
  };

  test('comes out as the same visible text and makes no element or attribute', () => {
    for (const [label, text] of Object.entries(R.HOSTILE)) {
      for (const [name, make] of Object.entries(makers)) {
        const html = S.cspSafe(make(text));
        const tree = M.parse(html);
        assert.deepEqual(M.safetyProblems(tree), [], `${name} ${label}`);
        assert.ok(M.visibleTexts(tree).some((t) => t.includes(text)), `${name} ${label}: ${html}`);
        assert.equal(M.all(tree, (e) => e.name === 'img' || e.name === 'b' && name !== 'fpAlert').length, 0, `${name} ${label}`);
      }
    }
  });
});

describe('shared rules', () => {
  test('hostTitle groups a nine-digit ID and leaves others as they are', () => {
    const rows = [
      [{ mode: 'id', id: '271951601' }, 'ID 271 951 601'],
      [{ mode: 'id', id: ' 271 951601 ' }, 'ID 271 951 601'],
      [{ mode: 'id', id: '27195160' }, 'ID 27195160'],
      [{ mode: 'id', id: '1234567890' }, 'ID 1234567890'],
      [{ mode: 'address', address: '192.168.1.24:47989', id: '271951601' }, '192.168.1.24:47989'],
      [{}, ''],
      [null, ''],
    ];
    for (const [e, want] of rows) assert.equal(S.hostTitle(e), want, JSON.stringify(e));
  });

  test('activeHostMode follows the role, else the app-mode host', () => {
    const rows = [
      [{ choice: 'app' }, { state: 'off' }, 'app'],
      [{ choice: 'unattended' }, { state: 'running' }, 'service'],
      [{ choice: 'off' }, { state: 'running' }, 'off'],
      [null, { state: 'running' }, 'app'],
      [null, { state: 'error' }, 'app'],
      [{ phase: 'switching' }, { state: 'starting' }, 'app'],
      [null, { state: 'off' }, 'service'],
      [null, { state: 'sleeping' }, 'service'],
      [null, null, 'service'],
    ];
    for (const [role, app, want] of rows) assert.equal(S.activeHostMode(role, app), want, JSON.stringify([role, app]));
  });

  test('roleNeedsUac asks for the current choice only to start a stopped service', () => {
    const rows = [
      [{ choice: 'unattended', phase: 'service_not_running' }, 'unattended', true],
      [{ choice: 'unattended', phase: 'service_running' }, 'unattended', false],
      [{ choice: 'app', phase: 'app_running' }, 'app', false],
      [{ choice: 'app' }, 'unattended', true],
      [{ choice: 'unattended' }, 'app', true],
      [{ choice: 'unattended' }, 'off', true],
      [{ choice: 'off' }, 'app', false],
      [{ choice: 'app' }, 'off', false],
    ];
    for (const [role, target, want] of rows) assert.equal(S.roleNeedsUac(role, target), want, JSON.stringify([role, target]));
  });

  test('ringOffset is the share gone of the ring, with two decimals', () => {
    const rows = [[1, '0.00'], [0, '69.12'], [0.5, '34.56'], [2, '0.00'], [-1, '69.12'], [NaN, '69.12'], ['x', '69.12']];
    for (const [f, want] of rows) assert.equal(S.ringOffset(f), want, String(f));
  });

  test('encoderLine names encoder, codec and adapter, with the reason a better one is not used', () => {
    useLang('en');
    const rows = [
      [{ backend: 'vpl', codec: 'h264', chroma: 'avc444', adapter: 'Intel Arc A380' }, 'Intel Quick Sync, AVC444 (H.264 ×2) (Intel Arc A380)', ''],
      [{ backend: 'nvenc', codec: 'hevc' }, 'NVIDIA NVENC, HEVC', ''],
      [{ backend: 'openh264', codec: 'h264', note: 'vpl_too_wide:5120x1440' }, 'OpenH264 (software), H.264', 'The 5120×1440 screen is wider than Intel encodes - the software codec is used.'],
      [{ backend: 'openh264', codec: 'h264', adapter: 'UHD 630', note: 'vpl_lost' }, 'OpenH264 (software), H.264 (UHD 630)', 'Intel Quick Sync failed three times in a minute - the software codec is used until the host restarts.'],
      [{ backend: 'mystery', codec: 'av1', note: 'odd' }, 'mystery', ''],
      [{ backend: 'fake', codec: 'h264', chroma: 'avc444' }, 'test, AVC444 (H.264 ×2)', ''],
    ];
    for (const [e, text, note] of rows) assert.deepEqual(S.encoderLine(e), { text, note }, JSON.stringify(e));
    assert.equal(S.encoderLine({}), null);
    assert.equal(S.encoderLine(null), null);
    assert.match(S.encoderLine({ backend: 'vpl', note: 'vpl_too_wide:3840x2160', adapter: 'Arc' }).note, /3840×2160 screen is wider than Arc/);
    useLang('ru');
  });

  test('fpAlert shows both fingerprints, unknown when empty, with the default hint', () => {
    useLang('en');
    const tree = M.parse(S.fpAlert({ expected: '', observed: 'ZV1-AB' }));
    const el = M.byAttr(tree, 'data-fp-changed')[0];
    assert.equal(el.attrs.role, 'alert');
    const text = M.textOf(el);
    assert.match(text, /Recorded: unknown/);
    assert.match(text, /Presented by the host: ZV1-AB/);
    assert.match(text, /Someone may be posing/);
    assert.match(M.textOf(M.parse(S.fpAlert({}, 'own hint', '<i data-x>extra</i>'))), /own hintextra$/);
    useLang('ru');
  });
});

describe('icons', () => {
  const NAMES_36 = ['copy', 'shield', 'shieldcheck', 'monitor', 'zap', 'wifi', 'radio', 'server', 'link', 'sliders', 'key', 'lock',
    'refresh', 'trash', 'alert', 'check', 'x', 'clock', 'activity', 'gamepad', 'file', 'clipboard', 'volume', 'folder', 'power',
    'users', 'chevron', 'eye', 'gauge', 'plus', 'keyboard', 'panels', 'arrowright', 'star', 'pencil', 'download'];

  test('are the 36 named line icons in a 24 box in the text colour; an unknown one is empty', () => {
    assert.deepEqual(Object.keys(S.ICON), NAMES_36);
    const svg = M.parse(S.ic('copy', 'big')).children[0];
    assert.equal(svg.name, 'svg');
    assert.deepEqual(
      [svg.attrs.class, svg.attrs.viewbox, svg.attrs.fill, svg.attrs.stroke, svg.attrs['stroke-width'], svg.attrs['stroke-linecap'], svg.attrs['stroke-linejoin']],
      ['ic big', '0 0 24 24', 'none', 'currentColor', '2', 'round', 'round']);
    assert.equal(M.parse(S.ic('copy')).children[0].attrs.class, 'ic');
    const empty = M.parse(S.ic('nope')).children[0];
    assert.equal(empty.name, 'svg');
    assert.deepEqual(empty.children, []);
  });

  test('equal their drawings in lucide-static', (t) => {
    assertLucideDrawings(t, S.ICON, (name) => S.ic(name));
  });
});
