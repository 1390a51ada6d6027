'use strict';
// The checks that keep the three catalogues whole, run on a tree laid out as the pages' folder
// (i18n/*.json, i18n/pending-de.txt, i18n/lint-allow.txt, js/*.js) plus the program's source
// folders. lint() returns the problems found as readable lines and the keys nobody names.

const fs = require('node:fs');
const path = require('node:path');
const { scan } = require('./source-scan.js');

const LANGS = ['ru', 'en', 'de'];
const CATEGORIES = { ru: ['one', 'few', 'many', 'other'], en: ['one', 'other'], de: ['one', 'other'] };
const FAMILIES = [
  'admin', 'app', 'apphost', 'autostart', 'codec', 'common', 'connect', 'ctl', 'encoder', 'err',
  'fav', 'files', 'form', 'host', 'launch', 'mac', 'panel', 'paste', 'pin', 'profile', 'replace',
  'sess', 'session', 'set', 'settings', 'share', 'tray', 'trust', 'update',
];
// Keys whose text may hold a line break.
const MULTILINE = new Set(['tray.pin.locked']);
// Literals of the sources that look like keys of a family but name settings of the application
// and of the host (beside those of the settings catalogue, which the caller passes as notKeys).
const NOT_KEYS = new Set([
  'app.theme', 'app.language', 'app.autostart', 'app.show_advanced', 'app.overlay_panel',
  'app.overlay_autohide', 'app.overlay_hide_delay_ms', 'update.check', 'host.listen',
  'host.display', 'host.agent_as_user', 'host.resolution_switch', 'files.direction',
  'encoder.backend', 'encoder.slice_output', 'encoder.intel_avc444', 'host.allowlist_v4',
]);
const FILE_SUFFIX = /\.(js|json|html|css|toml|txt|png|svg|ico|woff2?|ttf|lock|key|exe|dll|so|log|csv|tmp|bak|part|md|cpp|hpp|h)$/;

const KEY_GRAMMAR = /^[a-z0-9_]+(\.[a-z0-9_]+)*$/;
const PAGE_KEY_GRAMMAR = /^settings\.page\.[a-z0-9_]+(-[a-z0-9_]+)+$/;
const KEY_SHAPED = new RegExp('^(' + FAMILIES.join('|') + ')(\\.[a-z0-9_-]+)+$');
const PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;
const MARKUP = /<\/?[A-Za-z!]|&(#[0-9]+|#x[0-9a-fA-F]+|[A-Za-z][A-Za-z0-9]*);/;
const TYPOGRAPHIC_DASH = /[\u2010-\u2015\u2212\uFE58\uFE63\uFF0D]/;
const CYRILLIC = /[\u0400-\u04FF]/;

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function placeholders(value) {
  const texts = typeof value === 'string' ? [value] : Object.values(value);
  const names = new Set();
  for (const t of texts) for (const m of String(t).matchAll(PLACEHOLDER)) names.add(m[1]);
  return [...names].sort();
}

function readCatalogue(file, lang, problems) {
  const name = `i18n/${lang}.json`;
  let raw;
  try {
    raw = fs.readFileSync(file);
  } catch (e) {
    problems.push(`${name}: cannot be read (${e.code || e.message})`);
    return null;
  }
  const text = raw.toString('utf8');
  if (!Buffer.from(text, 'utf8').equals(raw)) problems.push(`${name}: not valid UTF-8`);
  if (text.charCodeAt(0) === 0xfeff) problems.push(`${name}: starts with a byte order mark`);
  let obj;
  try {
    obj = JSON.parse(text);
  } catch (e) {
    problems.push(`${name}: not JSON (${e.message})`);
    return null;
  }
  if (!isPlainObject(obj)) {
    problems.push(`${name}: not one JSON object`);
    return null;
  }
  // The canonical layout (two-space indent, one key per line) is also what makes a key written
  // twice show up: parsing keeps only one of them.
  if (text !== JSON.stringify(obj, null, 2) + '\n') {
    problems.push(`${name}: not in the canonical layout (two-space indent, one key per line, final newline) or a key is written twice`);
  }
  for (const [key, value] of Object.entries(obj)) {
    const where = `${name}: ${key}`;
    if (!KEY_GRAMMAR.test(key) && !PAGE_KEY_GRAMMAR.test(key)) problems.push(`${where}: key does not follow the key grammar`);
    if (!FAMILIES.includes(key.split('.')[0])) problems.push(`${where}: unknown family`);
    let texts;
    if (typeof value === 'string') {
      texts = [value];
    } else if (isPlainObject(value)) {
      const cats = Object.keys(value).sort();
      const want = [...CATEGORIES[lang]].sort();
      if (cats.join() !== want.join()) problems.push(`${where}: plural categories ${cats.join('/')} instead of ${want.join('/')}`);
      texts = Object.values(value);
      if (texts.some((t) => typeof t !== 'string')) {
        problems.push(`${where}: plural form that is not a text`);
        continue;
      }
    } else {
      problems.push(`${where}: value is neither a text nor a plural object`);
      continue;
    }
    for (const t of texts) {
      if (t.trim() === '') problems.push(`${where}: empty text`);
      if (MARKUP.test(t)) problems.push(`${where}: holds markup`);
      if (TYPOGRAPHIC_DASH.test(t)) problems.push(`${where}: holds a typographic dash (write " - ")`);
      if (/[\r\n]/.test(t) !== MULTILINE.has(key)) {
        problems.push(MULTILINE.has(key) ? `${where}: lost its line break` : `${where}: holds a line break`);
      }
      if (lang !== 'ru' && CYRILLIC.test(t)) problems.push(`${where}: Cyrillic text in the ${lang} catalogue`);
      if (lang === 'en' && /[«»]/.test(t)) problems.push(`${where}: Russian quotation marks in the en catalogue (write “…”)`);
    }
  }
  return obj;
}

function compareCatalogues(cats, problems) {
  const [first, ...rest] = LANGS;
  const order = Object.keys(cats[first]);
  for (const lang of rest) {
    const keys = Object.keys(cats[lang]);
    const own = new Set(keys);
    const base = new Set(order);
    for (const k of order) if (!own.has(k)) problems.push(`${k}: in i18n/${first}.json but not in i18n/${lang}.json`);
    for (const k of keys) if (!base.has(k)) problems.push(`${k}: in i18n/${lang}.json but not in i18n/${first}.json`);
    const common = order.filter((k) => own.has(k));
    const theirs = keys.filter((k) => base.has(k));
    const at = common.findIndex((k, i) => theirs[i] !== k);
    if (at >= 0) problems.push(`i18n/${lang}.json: key order differs from i18n/${first}.json from ${common[at]} on`);
  }
  for (const key of order) {
    if (!LANGS.every((l) => key in cats[l])) continue;
    const kinds = LANGS.map((l) => (typeof cats[l][key] === 'string' ? 'text' : 'plural'));
    if (new Set(kinds).size > 1) {
      problems.push(`${key}: a plural object in some languages and a text in others (${LANGS.map((l, i) => `${l} ${kinds[i]}`).join(', ')})`);
      continue;
    }
    const sets = LANGS.map((l) => placeholders(cats[l][key]).join(','));
    if (new Set(sets).size > 1) {
      problems.push(`${key}: placeholders differ between languages (${LANGS.map((l, i) => `${l} {${sets[i]}}`).join(', ')})`);
    }
  }
}

function readListFile(file, label, problems, { commentsOnly }) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    problems.push(`${label}: cannot be read (${e.code || e.message})`);
    return [];
  }
  const entries = [];
  text.split(/\r?\n/).forEach((line, i) => {
    const s = line.trim();
    if (s === '' || s.startsWith('#')) return;
    if (commentsOnly) problems.push(`${label}:${i + 1}: a pending key (${s}): the German catalogue must be complete`);
    entries.push(s);
  });
  return entries;
}

function listFiles(dir, pattern) {
  const out = [];
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    return out;
  }
  for (const e of entries) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      if (e.name !== 'node_modules' && !e.name.startsWith('.')) out.push(...listFiles(p, pattern));
    } else if (pattern.test(e.name)) {
      out.push(p);
    }
  }
  return out.sort();
}

// options: uiDir (the pages' folder), sourceDirs (folders of the program's C++ sources),
// builtKeys (keys made from parts at run time, each {key, why}), notKeys (further literals that
// look like keys but name something else, such as configuration keys).
function lint({ uiDir, sourceDirs = [], builtKeys = [], notKeys = [] }) {
  const problems = [];
  const skip = new Set(notKeys);
  const isKey = (text) => isKeyShaped(text) && !skip.has(text);
  const cats = {};
  for (const lang of LANGS) cats[lang] = readCatalogue(path.join(uiDir, 'i18n', `${lang}.json`), lang, problems);
  const complete = LANGS.every((l) => cats[l] !== null);
  if (complete) compareCatalogues(cats, problems);

  readListFile(path.join(uiDir, 'i18n', 'pending-de.txt'), 'i18n/pending-de.txt', problems, { commentsOnly: true });
  const allowed = new Set(readListFile(path.join(uiDir, 'i18n', 'lint-allow.txt'), 'i18n/lint-allow.txt', problems, { commentsOnly: false }));

  const used = new Map(); // key -> first place that names it
  const note = (key, where) => {
    if (!used.has(key)) used.set(key, where);
  };
  const scripts = listFiles(path.join(uiDir, 'js'), /\.js$/);
  for (const file of scripts) {
    const rel = path.relative(uiDir, file).split(path.sep).join('/');
    const { literals, code } = scan(fs.readFileSync(file, 'utf8'), 'js');
    if (!allowed.has(rel)) {
      const lines = code.split('\n');
      const at = lines.findIndex((l) => CYRILLIC.test(l));
      if (at >= 0) problems.push(`${rel}:${at + 1}: Cyrillic text outside comments (texts belong in the catalogues)`);
    }
    for (const l of literals) if (isKey(l.text)) note(l.text, `${rel}:${l.line}`);
  }
  for (const dir of sourceDirs) {
    for (const file of listFiles(dir, /\.(cpp|hpp|h|cc)$/)) {
      const { literals } = scan(fs.readFileSync(file, 'utf8'), 'cpp');
      const rel = path.relative(path.dirname(dir), file).split(path.sep).join('/');
      for (const l of literals) if (isKey(l.text)) note(l.text, `${rel}:${l.line}`);
    }
  }
  for (const b of builtKeys) note(b.key, b.why);

  if (complete) {
    for (const [key, where] of used) {
      const missing = LANGS.filter((l) => !(key in cats[l]));
      if (missing.length > 0) problems.push(`${key} (${where}): missing in ${missing.map((l) => `i18n/${l}.json`).join(', ')}`);
    }
  }
  const unused = complete ? Object.keys(cats.en).filter((k) => !used.has(k)) : [];
  return { problems, unused, catalogues: cats };
}

function isKeyShaped(text) {
  return KEY_SHAPED.test(text) && !NOT_KEYS.has(text) && !FILE_SUFFIX.test(text);
}

module.exports = { lint, isKeyShaped, placeholders, LANGS, CATEGORIES, FAMILIES };
