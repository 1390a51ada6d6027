// Translation model of both pages (main window and session panel): resolves catalogue keys in
// the effective language with the fallback map, picks plural forms, fills placeholders and
// renders messages ({key, args}) at draw time, so that a language change redraws every text.
// Loaded as a page script it publishes the global CorvaI18n; loaded as a module outside a page
// it exports the same object with the three catalogues under `catalogs`.
(function (root, factory) {
  'use strict';
  const isModule = typeof module === 'object' && module !== null && typeof module.exports === 'object';
  // The first script of both pages' bodies: the style sheets are in, no text is laid out yet;
  // the first screen's faces join the font set now (boot.js says why).
  if (!isModule && root.CorvaBoot) root.CorvaBoot.addFaces();
  const api = factory(root, isModule);
  if (isModule) module.exports = api;
  else root.CorvaI18n = api;
})(typeof globalThis !== 'undefined' ? globalThis : this, function (root, isModule) {
  'use strict';

  const LANGS = Object.freeze(['ru', 'en', 'de']);
  // Each language's own name, shown untranslated in every language ("Русский" is escaped so
  // that the scripts' Cyrillic lint, which looks for texts that belong in the catalogues, passes).
  const NATIVE = Object.freeze({ ru: '\u0420\u0443\u0441\u0441\u043a\u0438\u0439', en: 'English', de: 'Deutsch' });
  const SETTINGS = ['auto', 'ru', 'en', 'de'];

  // A letter or "_", then letters, digits or "_" between braces.
  const PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;

  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
  const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  let lang = 'ru';
  let language = 'auto';
  let strings = {};
  let fallback = {};
  let listeners = [];
  const pluralRules = new Map();
  const numberFormats = new Map();

  function pluralRulesOf(l) {
    if (!pluralRules.has(l)) {
      let rules = null;
      try {
        if (typeof Intl === 'object' && typeof Intl.PluralRules === 'function') rules = new Intl.PluralRules(l);
      } catch (e) {
        rules = null;
      }
      pluralRules.set(l, rules);
    }
    return pluralRules.get(l);
  }

  function category(l, n) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return 'other';
    const a = Math.abs(n);
    const rules = pluralRulesOf(l);
    if (rules === null) return a === 1 ? 'one' : 'other';
    return rules.select(a);
  }

  function numberFormatOf(l) {
    if (!numberFormats.has(l)) {
      let nf = null;
      try {
        if (typeof Intl === 'object' && typeof Intl.NumberFormat === 'function') {
          nf = new Intl.NumberFormat(l, { maximumFractionDigits: 2, useGrouping: false });
        }
      } catch (e) {
        nf = null;
      }
      numberFormats.set(l, nf);
    }
    return numberFormats.get(l);
  }

  // The text a placeholder is replaced by: a fraction in the language's number format, every
  // other value converted plainly (integers without digit grouping).
  function textOf(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'number' && Number.isFinite(v) && !Number.isInteger(v)) {
      const nf = numberFormatOf(lang);
      if (nf !== null) return nf.format(v);
    }
    return String(v);
  }

  // One pass: a value put in is never scanned again; a placeholder without an argument stays
  // as written.
  function format(text, params) {
    const s = String(text);
    if (!isPlainObject(params)) return s;
    return s.replace(PLACEHOLDER, (whole, name) =>
      hasOwn(params, name) && params[name] !== undefined ? textOf(params[name]) : whole);
  }

  function lookup(key) {
    if (hasOwn(strings, key)) return strings[key];
    if (hasOwn(fallback, key)) return fallback[key];
    return undefined;
  }

  function t(key, params) {
    const k = String(key);
    const value = lookup(k);
    let text;
    if (typeof value === 'string') {
      text = value;
    } else if (isPlainObject(value)) {
      const n = isPlainObject(params) && typeof params.n === 'number' ? params.n : NaN;
      const cat = Number.isFinite(n) ? category(lang, n) : 'other';
      if (hasOwn(value, cat) && typeof value[cat] === 'string') text = value[cat];
      else if (hasOwn(value, 'other') && typeof value.other === 'string') text = value.other;
      else return k;
    } else {
      return k;
    }
    return format(text, params);
  }

  function isMsg(v) {
    if (!isPlainObject(v) || typeof v.key !== 'string') return false;
    for (const name of Object.keys(v)) {
      if (name !== 'key' && name !== 'args') return false;
    }
    return !hasOwn(v, 'args') || v.args === undefined || isPlainObject(v.args);
  }

  function tr(m) {
    if (!isMsg(m)) return m === null || m === undefined ? '' : String(m);
    if (!isPlainObject(m.args)) return t(m.key);
    const args = {};
    for (const name of Object.keys(m.args)) {
      const v = m.args[name];
      if (isMsg(v)) args[name] = tr(v);
      else if (Array.isArray(v)) args[name] = v.map(tr).join('; ');
      else args[name] = v;
    }
    return t(m.key, args);
  }

  function msg(key, args) {
    return args === undefined ? { key } : { key, args };
  }

  function norm(v) {
    if (isMsg(v)) return v;
    if (v === null || v === undefined) return '';
    if (typeof v === 'object' && typeof v.message === 'string' && v.message !== '') return v.message;
    return String(v);
  }

  function setLang(bundle) {
    if (!isPlainObject(bundle) || !LANGS.includes(bundle.lang)) return false;
    lang = bundle.lang;
    language = SETTINGS.includes(bundle.language) ? bundle.language : bundle.lang;
    strings = isPlainObject(bundle.strings) ? bundle.strings : {};
    fallback = isPlainObject(bundle.fallback) ? bundle.fallback : {};
    const doc = root.document;
    if (doc && doc.documentElement) doc.documentElement.lang = lang;
    for (const entry of listeners.slice()) {
      try {
        entry.fn(lang);
      } catch (e) {
        // One broken listener must not keep the others from redrawing.
      }
    }
    return true;
  }

  function onChange(fn) {
    const entry = { fn };
    listeners.push(entry);
    return function remove() {
      listeners = listeners.filter((e) => e !== entry);
    };
  }

  function bundleOf(l, catalogs, setting) {
    const cats = isPlainObject(catalogs) ? catalogs : {};
    const own = isPlainObject(cats[l]) ? cats[l] : {};
    const fb = {};
    for (const c of ['en', 'ru']) {
      if (c === l || !isPlainObject(cats[c])) continue;
      for (const k of Object.keys(cats[c])) {
        if (!hasOwn(own, k) && !hasOwn(fb, k)) fb[k] = cats[c][k];
      }
    }
    return { language: setting === undefined || setting === null ? l : setting, lang: l, strings: own, fallback: fb };
  }

  // A page opened without the application: the catalogues beside the page, a failed or
  // unreadable one counting as empty.
  function fetchCatalog(l) {
    if (typeof root.fetch !== 'function') return Promise.resolve({});
    return Promise.resolve()
      .then(() => root.fetch('i18n/' + l + '.json'))
      .then((r) => (r && r.ok ? r.json() : {}))
      .then((v) => (isPlainObject(v) ? v : {}), () => ({}));
  }

  function load(l) {
    const want = LANGS.includes(l) ? l : 'ru';
    return Promise.all(LANGS.map(fetchCatalog)).then(([ru, en, de]) => {
      setLang(bundleOf(want, { ru, en, de }));
      return want;
    });
  }

  const api = {
    LANGS,
    NATIVE,
    t,
    tr,
    msg,
    norm,
    isMsg,
    setLang,
    onChange,
    load,
    bundleOf,
    category,
    format,
    lang: () => lang,
    language: () => language,
  };

  if (isModule) {
    const catalogs = { ru: require('../i18n/ru.json'), en: require('../i18n/en.json'), de: require('../i18n/de.json') };
    api.catalogs = catalogs;
    setLang(bundleOf('ru', catalogs, 'auto'));
  } else {
    const init = root.__CORVANE_INIT__;
    if (init && isPlainObject(init.i18n)) setLang(init.i18n);
  }
  return api;
});
