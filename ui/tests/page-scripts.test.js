'use strict';
// The scripts run as plain page scripts, in the order the pages load them: each publishes its
// global, takes the translation module from CorvaI18n, and follows a language change.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const I = require('../js/i18n.js');

const JS = path.join(__dirname, '..', 'js');
const PANEL_FAMILIES = ['panel.', 'session.', 'files.', 'common.', 'encoder.short.'];

// The body scripts of a page, in the order it loads them.
function bodyScripts(html) {
  const text = fs.readFileSync(path.join(JS, '..', html), 'utf8');
  const body = text.slice(text.indexOf('<body'));
  return [...body.matchAll(/<script src="js\/([^"]+)"><\/script>/g)].map((m) => m[1]);
}

function page(scripts, bundle) {
  const documentElement = { lang: '' };
  // A document without the pages' root elements: the scripts that start on one find none.
  const document = { documentElement, getElementById: () => null };
  const window = { document, __CORVANE_INIT__: Object.freeze({ i18n: bundle }) };
  window.window = window;
  window.globalThis = window;
  const context = vm.createContext(window);
  for (const name of scripts) {
    const file = path.join(JS, name);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  return { window, documentElement };
}

function panelBundle(lang) {
  const full = I.bundleOf(lang, I.catalogs);
  const pick = (m) => Object.fromEntries(Object.entries(m).filter(([k]) => PANEL_FAMILIES.some((p) => k.startsWith(p))));
  return { ...full, strings: pick(full.strings), fallback: pick(full.fallback) };
}

test('the main window\'s scripts publish their globals and follow a language change', () => {
  const { window, documentElement } = page(bodyScripts('index.html'), I.bundleOf('en', I.catalogs, 'auto'));
  // Each script finds the globals it takes already published: they are loaded in that order.
  for (const name of ['CorvaI18n', 'CorvaSettingsCatalog', 'CorvaQualityProfiles', 'CorvaScreenParts', 'CorvaScreenConnect',
    'CorvaScreenHost', 'CorvaScreenHostSettings', 'CorvaScreenSettings', 'CorvaScreens', 'CorvaSession', 'CorvaModelRules', 'CorvaModelConnect',
    'CorvaModelSettings', 'CorvaModelWindow', 'CorvaModel', 'CorvaAppRules', 'CorvaAppConnect', 'CorvaAppSettings',
    'CorvaAppInput', 'CorvaApp']) {
    assert.equal(typeof window[name], 'object', name);
  }
  assert.equal(documentElement.lang, 'en');
  const fps = window.CorvaSettingsCatalog.settingHelp('host', 'video.fps');
  assert.equal(fps.name, 'Frame rate');
  assert.equal(window.CorvaSession.liveText(null), 'Not connected');
  assert.equal(window.CorvaQualityProfiles.summary('medium', 'windows'), 'P5, ceiling 20 Mbit/s, 4:4:4, audio 128 kbit/s');

  // The language-changed bundle, adopted as the window shell does.
  assert.equal(window.CorvaI18n.setLang(I.bundleOf('de', I.catalogs, 'de')), true);
  assert.equal(documentElement.lang, 'de');
  assert.equal(fps.name, 'Bildrate');
  assert.equal(window.CorvaI18n.t('panel.quit'), 'Sitzung beenden');
  assert.equal(window.CorvaI18n.t('host.title'), 'Hauptseite des Hosts');
  assert.equal(window.CorvaModel.shareText({ id: '271951601' }, {}).split('\n')[0], 'Corvane - Verbindungsdaten');
  // The screen engine reads the catalogue rows through the page's own globals.
  const row = window.CorvaScreens.settingRow('host', 'video.fps');
  assert.ok(row.includes('Bildrate'), row);
  assert.equal(window.CorvaScreens.render('dev', 'c').chrome, 'settings/dev');
});

test('the panel\'s reduced bundle serves the session view but no other family', () => {
  const { window } = page(bodyScripts('panel.html'), panelBundle('en'));
  for (const name of ['CorvaI18n', 'CorvaSession', 'CorvaPanelRules', 'CorvaPanel', 'CorvaPanelApp']) {
    assert.equal(typeof window[name], 'object', name);
  }
  const S = window.CorvaSession;
  assert.equal(S.liveText({ state: 'connected', path: 'relay' }), 'Connected via relay');
  assert.equal(S.encoderShort({ encoder: 'nvenc', codec: 'hevc' }), 'NVIDIA HEVC');
  window.CorvaI18n.setLang(panelBundle('de'));
  assert.equal(window.CorvaI18n.t('panel.quit'), 'Sitzung beenden');
  assert.equal(window.CorvaI18n.t('host.title'), 'host.title');
  assert.equal(S.teleCells({ loss_ratio: 0.5 })[3].k, 'Verlust');
});
