'use strict';
// Every word a screen shows is in the catalogue of the page's language: each of the sixteen
// screens and the session panel, in ru, en and de, in the three themes, drawn from records a
// person meets (a host registered, one without a server, a session, an update on offer, the
// codec in its states). A word passes when the page language's catalogue has it, when the
// record itself brought it (a host name, a path, a fingerprint), or when it is one of the fixed
// literals the screens write in every language (product and codec names, "ID", "PIN").
// The stream window's preview, fixed sample data in one language, is left out.
// English texts use English quotation marks.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const S = require('../js/screens.js');
const P = require('../js/panel.js');
const M = require('./lib/markup.js');
const R = require('./lib/records.js');

const LANGS = ['ru', 'en', 'de'];
const WORD = /\p{L}+/gu;

// Written the same in every language: names of products, codecs, protocols and units, and the
// short markers the screens show as they are.
const FIXED = new Set([
  'corvane', 'zv', 'openh264', 'cisco', 'nvidia', 'nvenc', 'amd', 'amf', 'intel', 'quick', 'sync', 'apple', 'videotoolbox',
  'hevc', 'avc', 'h', 'id', 'ip', 'pin', 'uac', 'tls', 'rtt', 'fps', 'mbit', 'kbit', 'ms', 'hz', 'x', 'nvml', 'rgb',
  'macos', 'windows', 'linux', 'debian', 'toml', 'csv', 'json',
  // each language under its own name in the language choice
  'русский', 'english', 'deutsch',
]);

// Words of two letters or more; single letters (in "x", "a1b2c3d4") say nothing of a language.
// Whole texts that stand in every language as they are: the publisher's attribution and the
// connect form's sample fingerprint.
const FIXED_TEXTS = ['OpenH264 Video Codec provided by Cisco Systems, Inc.', 'ZV1-7A3F-22C9-5B10-QK4D-M8XT-P2RW-H6NC-0JZE'];
const words = (text) => [...String(text).matchAll(WORD)].map((m) => m[0].toLowerCase()).filter((w) => w.length > 1);
const catalogueWords = (lang) => {
  const out = new Set();
  for (const v of Object.values(I.catalogs[lang])) for (const t of typeof v === 'string' ? [v] : Object.values(v)) for (const w of words(t)) out.add(w);
  return out;
};
// The free texts the records bring, which a screen shows as they are (names, addresses,
// fingerprints, notes); the records' enumerated words (states, paths, modes) are not among them:
// a screen that shows one of those raw is what this test looks for.
const DATA_TEXTS = ['office-pc', 'report.pdf', 'Fixes.', 'rdv.example.net:7301', 'NVIDIA RTX 4070', 'Licence.',
  'Dell', 'TV', 'ZV1-AB12-CD34', 'ZV1-EF56', '[fd00::2]:47990', R.hostListEntry().fingerprint,
  R.hostStatus().identity.fingerprint];
const DATA = new Set(DATA_TEXTS.flatMap(words));

// What a person reads: text nodes outside SVG shapes and the attributes read out or shown as a
// tip (a control's value is the record's, not a text of the page); addresses are left out.
const SHOWN_ATTRS = ['title', 'aria-label', 'placeholder', 'alt'];
function shownTexts(root) {
  const out = [];
  const visit = (el) => {
    for (const c of el.children || []) {
      if (c.text !== undefined) out.push(c.text);
      else {
        if (c.name === 'svg') continue;
        for (const a of SHOWN_ATTRS) if (typeof c.attrs[a] === 'string') out.push(c.attrs[a]);
        visit(c);
      }
    }
  };
  visit(root);
  return out.map((t) => FIXED_TEXTS.reduce((x, f) => x.split(f).join(' '), t).replace(/https?:\/\/\S+/g, ' '));
}

// The words of the markup that no catalogue text, record or fixed literal explains.
function strangers(html, known) {
  const out = new Set();
  for (const t of shownTexts(M.parse(html))) for (const w of words(t)) if (!known.has(w) && !FIXED.has(w)) out.add(w);
  return [...out].sort();
}

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));

// A registered service host with a client, the app-mode host without a rendezvous server on
// every address, the codec from the system, an update on offer.
function records() {
  const registered = R.hostStatus({
    clients: [{ session: 7, client_fingerprint: 'ZV1-AB12-CD34', path: 'relay', peer_ip: '192.0.2.9', since_unix: 0, duration_s: 65 },
      { session: 8, client_fingerprint: 'ZV1-EF56', path: 'direct', peer_ip: '192.0.2.10', since_unix: 0, duration_s: 3 }],
    rendezvous: { state: 'error', server: 'rdv.example.net:7301', error: 'connect_failed' },
    pin_set: false,
    encoder: { backend: 'openh264', codec: 'h264', chroma: 'yuv420', adapter: null, note: 'vpl_lost' },
  });
  const direct = R.hostStatus({ rendezvous: { state: 'off', server: null, error: null }, listen: '0.0.0.0:47990', reachable: ['192.0.2.2:47990', '[fd00::2]:47990'] });
  const base = {
    form: { mode: 'id', address: '', server: '', id: '271 951 601', fingerprint: 'ZV1-7A3F-22C9-5B10' },
    fpOpen: true,
    hosts: [R.hostListEntry({ name: 'office-pc', favorite: true, trusted: true }), R.hostListEntry({ key: '192.0.2.5:47989', mode: 'address', address: '192.0.2.5:47989', id: '', fingerprint: '' })],
    sess: { s: R.sessionStatus({ state: 'idle' }), active: false },
    sessionCard: true,
    settings: { 'rendezvous.server': '', 'log.dir': '', 'log.filter': 'info', 'client.window_size': '1280x720' },
    settingsLoaded: true,
    host: R.hostView({ status: registered, files: [{ session: 7, name: 'report.pdf', items: 1, files: 1, bytes: 10 }] }),
    appHost: R.appHostView({ state: 'running', pin_set: true, host: R.hostView({ status: direct }) }),
    hostRole: R.hostRoleView({ choice: 'app', phase: 'app_running' }),
    hostSettings: { mode: 'app', view: R.hostSettingsView({ mode: 'app' }) },
    autostart: { enabled: false, stale: false },
    language: 'auto',
    update: R.updateView({ phase: 'available', latest: '0.5.0', notes: 'Fixes.', offered: true }),
    build: 'a1b2c3d4',
    appVersion: '0.4.33',
    showAdvanced: true,
    devUnlocked: true,
  };
  const codec = (o) => ({ view: R.codecView(o), busy: false, message: '' });
  return [
    ['registered, codec from the system', Object.assign({}, base, { codec: codec({ source: 'system', source_version: '2.3.1', can_download: false, offer: false }) })],
    ['no codec, no release', Object.assign({}, base, { hostRole: R.hostRoleView({ choice: 'unattended', phase: 'service_running' }), codec: codec({ offer: true, can_download: false }) })],
    ['a pinned release', Object.assign({}, base, { codec: codec({ offer: true, can_download: true, license_text: 'Licence.' }), update: R.updateView({ has_server: false }) })],
    ['a session, theme words', Object.assign({}, base, { sess: { s: R.sessionStatus({ state: 'connected', path: 'direct', target: 'office-pc' }), active: true }, blocked: null })],
    ['address mode', Object.assign({}, base, { form: { mode: 'address', address: '192.0.2.5:47989', server: '', id: '', fingerprint: '' } })],
  ];
}

describe('page words', () => {
  test('every screen in every language and theme speaks its catalogue', () => {
    const found = [];
    for (const lang of LANGS) {
      useLang(lang);
      const own = catalogueWords(lang);
      for (const [label, record] of records()) {
        const known = new Set([...own, ...DATA]);
        // The stream window's preview is fixed sample data, the same in every language.
        for (const { name } of S.SCREENS.filter((x) => x.name !== 'stream')) {
          for (const theme of S.THEMES) {
            const r = S.render(name, theme, record);
            const odd = strangers(r.body, known);
            if (odd.length > 0) found.push(`${lang} ${theme} ${name} (${label}): ${odd.join(' ')}`);
            if (lang === 'en' && /[«»]/.test(shownTexts(M.parse(r.body)).join(' '))) found.push(`en ${theme} ${name} (${label}): «»`);
          }
        }
      }
    }
    useLang('ru');
    assert.deepEqual(found, []);
  });

  test('the whole window, its bar and its dialogs, speaks its catalogue', () => {
    const Model = require('../js/model.js');
    const found = [];
    for (const lang of LANGS) {
      useLang(lang);
      const known = new Set([...catalogueWords(lang), ...DATA]);
      for (const theme of S.THEMES) {
        const m = Model.createModel(S, R.uiState({ theme, lang }));
        m.setAppVersion('0.4.33');
        m.setHost(R.hostView({ status: R.hostStatus({ rendezvous: { state: 'off', server: null, error: null }, reachable: ['192.0.2.2:47990'] }) }));
        m.setUpdate(R.updateView({ phase: 'available', latest: '0.5.0', offered: true }));
        m.setSession(R.sessionStatus({ state: 'connected', path: 'relay', target: 'office-pc' }), 0);
        for (const { name } of S.SCREENS.filter((x) => x.name !== 'stream')) {
          m.go(name);
          for (const [dialog, open] of [['none', () => {}], ['share', () => m.shareOpen()]]) {
            open();
            const odd = strangers(m.view(0), known);
            if (odd.length > 0) found.push(`${lang} ${theme} ${name} ${dialog}: ${odd.join(' ')}`);
          }
          m.shareClose();
        }
      }
    }
    useLang('ru');
    assert.deepEqual(found, []);
  });

  test('the session panel\'s path badge and bar speak the panel\'s language', () => {
    const found = [];
    for (const lang of LANGS) {
      useLang(lang);
      for (const path of ['direct', 'relay']) {
        const status = R.sessionStatus({ state: 'connected', contract: 2, path, target: 'office-pc', mode: 'address', video: R.videoView(), telemetry: R.telemetryView() });
        const known = new Set([...catalogueWords(lang), ...DATA]);
        for (const theme of ['a', 'b', 'c']) {
          const tree = M.parse(P.render(theme, status, true, '', {}));
          const badge = M.all(tree, (e) => /\bbadge\b/.test(e.attrs.class || ''))[0];
          assert.equal(M.textOf(badge), I.t('session.path.' + path), `${lang} ${theme}`);
          const odd = strangers(P.render(theme, status, true, '', {}), known);
          if (odd.length > 0) found.push(`${lang} ${theme} ${path}: ${odd.join(' ')}`);
        }
      }
    }
    useLang('ru');
    assert.deepEqual(found, []);
  });
});
