'use strict';
// The pages' translation model: lookup chain, plural categories, placeholders, messages, bundles,
// language switches, and the shared format cases that the program's rendering passes too.

const { test, describe, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const I = require('../js/i18n.js');

const SCRIPT = path.join(__dirname, '..', 'js', 'i18n.js');
const CASES = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'i18n', 'format-cases.json'), 'utf8'));

function use(lang, strings, fallback = {}) {
  assert.equal(I.setLang({ language: lang, lang, strings, fallback }), true);
}

describe('as a module', () => {
  test('reads the three catalogues and starts Russian with the setting "auto"', () => {
    assert.deepEqual(Object.keys(I.catalogs).sort(), ['de', 'en', 'ru']);
    assert.equal(Object.keys(I.catalogs.en).length, 1229);
    assert.equal(I.lang(), 'ru');
    assert.equal(I.language(), 'auto');
    assert.equal(I.t('session.exit.user.title'), 'Отключено');
  });

  test('publishes the languages and their own names', () => {
    assert.deepEqual(I.LANGS, ['ru', 'en', 'de']);
    assert.deepEqual(I.NATIVE, { ru: 'Русский', en: 'English', de: 'Deutsch' });
  });
});

describe('plural categories', () => {
  test('of the shared cases', () => {
    for (const [lang, n, cat] of CASES.plural) assert.equal(I.category(lang, n), cat, `${lang} ${n}`);
  });

  test('of fractions and of what is not a number', () => {
    assert.equal(I.category('ru', 2.5), 'other');
    assert.equal(I.category('en', 1.5), 'other');
    assert.equal(I.category('ru', NaN), 'other');
    assert.equal(I.category('ru', Infinity), 'other');
    assert.equal(I.category('de', '1'), 'other');
  });
});

describe('the shared format cases', () => {
  for (const c of CASES.format) {
    test(`${c.lang}: ${JSON.stringify(c.value)} with ${JSON.stringify(c.args)}`, () => {
      use(c.lang, { 'case.value': c.value });
      assert.equal(I.t('case.value', c.args), c.out);
    });
  }
});

describe('resolving a key', () => {
  test('takes the strings, then the fallback, then gives the key', () => {
    use('de', { 'a.own': 'eigen' }, { 'a.own': 'own', 'a.fb': 'fallback' });
    assert.equal(I.t('a.own'), 'eigen');
    assert.equal(I.t('a.fb'), 'fallback');
    assert.equal(I.t('a.none'), 'a.none');
  });

  test('gives the key for a null value, a number, and names of the object prototype', () => {
    use('en', { 'a.null': null, 'a.num': 5 });
    assert.equal(I.t('a.null'), 'a.null');
    assert.equal(I.t('a.num'), 'a.num');
    assert.equal(I.t('constructor'), 'constructor');
    assert.equal(I.t('__proto__'), '__proto__');
  });

  test('picks a plural form by the effective language even when the value is a fallback', () => {
    // An English value met in a Russian window is formed by the Russian rules: 2 is "few",
    // which the English value lacks, so "other" is taken.
    use('ru', {}, { 'a.p': { one: '{n} item', other: '{n} items' } });
    assert.equal(I.t('a.p', { n: 21 }), '21 item');
    assert.equal(I.t('a.p', { n: 2 }), '2 items');
  });

  test('gives the key when neither the form nor "other" exists', () => {
    use('ru', { 'a.p': { one: '{n} клиент' } });
    assert.equal(I.t('a.p', { n: 5 }), 'a.p');
    assert.equal(I.t('a.p', { n: 1 }), '1 клиент');
  });

  test('writes a fraction in the language with at most two decimals and takes "other" for it', () => {
    const value = { one: '{n} Stunde', other: '{n} Stunden' };
    const rows = [['ru', '2,5'], ['de', '2,5'], ['en', '2.5']];
    for (const [lang, text] of rows) {
      use(lang, { 'a.p': value, 'a.v': 'v={v}' });
      assert.equal(I.t('a.p', { n: 2.5 }), `${text} Stunden`, lang);
    }
    use('en', { 'a.v': '{v}' });
    assert.equal(I.t('a.v', { v: 1.23456 }), '1.23');
    assert.equal(I.t('a.v', { v: 12345.5 }), '12345.5');
    assert.equal(I.t('a.v', { v: 12345 }), '12345');
  });

  test('counts a negative number by its absolute value', () => {
    use('ru', { 'a.p': { one: 'один {n}', few: 'несколько {n}', many: 'много {n}', other: '{n}' } });
    assert.equal(I.t('a.p', { n: -21 }), 'один -21');
    assert.equal(I.t('a.p', { n: -3 }), 'несколько -3');
  });
});

describe('messages', () => {
  beforeEach(() => use('en', { 'm.pair': '{first} / {second}', 'm.one': 'one {x}', 'm.plain': 'plain', 'm.list': 'Items: {list}' }));

  test('render nested messages first and join lists with "; "', () => {
    assert.equal(I.tr(I.msg('m.pair', { first: I.msg('m.one', { x: 1 }), second: 'text' })), 'one 1 / text');
    assert.equal(I.tr(I.msg('m.list', { list: [I.msg('m.one', { x: 'a' }), I.msg('m.plain')] })), 'Items: one a; plain');
  });

  test('show a plain text as it is and null as nothing', () => {
    assert.equal(I.tr('Текст от программы'), 'Текст от программы');
    assert.equal(I.tr(null), '');
    assert.equal(I.tr(undefined), '');
    assert.equal(I.tr(42), '42');
  });

  test('are objects with a text key and an optional object of arguments, and nothing else', () => {
    const rows = [
      [{ key: 'm.plain' }, true],
      [{ key: 'm.plain', args: {} }, true],
      [{ key: 'm.plain', args: { a: 1 }, extra: 1 }, false],
      [{ key: 'm.plain', args: [] }, false],
      [{ key: 'm.plain', args: null }, false],
      [{ key: 5 }, false],
      [['m.plain'], false],
      ['m.plain', false],
      [null, false],
    ];
    for (const [v, want] of rows) assert.equal(I.isMsg(v), want, JSON.stringify(v));
    assert.equal(I.tr({ key: 'm.plain', args: {}, extra: 1 }), '[object Object]');
  });

  test('are made with or without arguments', () => {
    assert.deepEqual(I.msg('m.plain'), { key: 'm.plain' });
    assert.deepEqual(I.msg('m.one', { x: 1 }), { key: 'm.one', args: { x: 1 } });
  });

  test('are what state keeps of a rejection', () => {
    const m = I.msg('m.plain');
    assert.equal(I.norm(m), m);
    assert.equal(I.norm(new Error('boom')), 'boom');
    assert.equal(I.norm({ message: '' }), '[object Object]');
    assert.equal(I.norm(null), '');
    assert.equal(I.norm(undefined), '');
    assert.equal(I.norm(7), '7');
    assert.equal(I.norm('text'), 'text');
  });
});

describe('bundles', () => {
  const catalogs = {
    ru: { 'k.all': 'ru', 'k.ru_only': 'ru only', 'k.ru_de': 'ru de' },
    en: { 'k.all': 'en', 'k.en_only': 'en only' },
    de: { 'k.all': 'de', 'k.ru_de': 'de ru' },
  };

  test('fall back to English, then Russian, skipping their own language', () => {
    assert.deepEqual(I.bundleOf('ru', catalogs), { language: 'ru', lang: 'ru', strings: catalogs.ru, fallback: { 'k.en_only': 'en only' } });
    assert.deepEqual(I.bundleOf('en', catalogs, 'auto').fallback, { 'k.ru_only': 'ru only', 'k.ru_de': 'ru de' });
    assert.deepEqual(I.bundleOf('de', catalogs).fallback, { 'k.en_only': 'en only', 'k.ru_only': 'ru only' });
    assert.equal(I.bundleOf('de', catalogs, 'auto').language, 'auto');
  });

  test('count a missing catalogue as empty', () => {
    assert.deepEqual(I.bundleOf('de', { ru: { a: 'x' } }), { language: 'de', lang: 'de', strings: {}, fallback: { a: 'x' } });
    assert.deepEqual(I.bundleOf('en', undefined), { language: 'en', lang: 'en', strings: {}, fallback: {} });
  });

  test('of the panel resolve only the five panel families', () => {
    const panelFamilies = ['panel.', 'session.', 'files.', 'common.', 'encoder.short.'];
    const full = I.bundleOf('de', I.catalogs);
    const pick = (m) => Object.fromEntries(Object.entries(m).filter(([k]) => panelFamilies.some((p) => k.startsWith(p))));
    I.setLang({ ...full, strings: pick(full.strings), fallback: pick(full.fallback) });
    assert.equal(I.t('panel.quit'), 'Sitzung beenden');
    assert.equal(I.t('host.title'), 'host.title');
  });
});

describe('adopting a bundle', () => {
  let savedDocument;
  beforeEach(() => {
    savedDocument = globalThis.document;
    globalThis.document = { documentElement: { lang: '' } };
  });
  afterEach(() => {
    if (savedDocument === undefined) delete globalThis.document;
    else globalThis.document = savedDocument;
  });

  test('sets the language, the setting and the root element\'s lang, then calls the listeners in order', () => {
    const calls = [];
    const offA = I.onChange((l) => calls.push(`a:${l}`));
    const offB = I.onChange(() => {
      throw new Error('a broken listener');
    });
    const offC = I.onChange((l) => calls.push(`c:${l}`));
    try {
      assert.equal(I.setLang(I.bundleOf('de', I.catalogs, 'auto')), true);
      assert.deepEqual(calls, ['a:de', 'c:de']);
      assert.equal(I.lang(), 'de');
      assert.equal(I.language(), 'auto');
      assert.equal(globalThis.document.documentElement.lang, 'de');
      assert.equal(I.t('panel.quit'), 'Sitzung beenden');
      offA();
      I.setLang({ lang: 'en', strings: {} });
      assert.deepEqual(calls, ['a:de', 'c:de', 'c:en']);
      assert.equal(I.language(), 'en', 'a bundle without a setting takes its language as the setting');
    } finally {
      offA();
      offB();
      offC();
    }
  });

  test('refuses a missing bundle or another language and changes nothing', () => {
    use('en', { 'k.x': 'x' });
    const calls = [];
    const off = I.onChange((l) => calls.push(l));
    try {
      for (const b of [undefined, null, {}, { lang: 'fr', strings: { 'k.x': 'fr' } }, { lang: 'auto' }, 'de']) {
        assert.equal(I.setLang(b), false, JSON.stringify(b));
      }
      assert.equal(I.lang(), 'en');
      assert.equal(I.t('k.x'), 'x');
      assert.deepEqual(calls, []);
    } finally {
      off();
    }
  });
});

describe('a page opened without the application', () => {
  let savedFetch;
  beforeEach(() => {
    savedFetch = globalThis.fetch;
  });
  afterEach(() => {
    globalThis.fetch = savedFetch;
  });

  test('fetches the three catalogues and counts a failed or unreadable one as empty', async () => {
    const asked = [];
    globalThis.fetch = async (url) => {
      asked.push(url);
      if (url === 'i18n/ru.json') throw new Error('offline');
      if (url === 'i18n/en.json') return { ok: false, json: async () => ({ 'k.en': 'en' }) };
      return { ok: true, json: async () => ({ 'k.de': 'Deutsch' }) };
    };
    assert.equal(await I.load('de'), 'de');
    assert.deepEqual(asked.sort(), ['i18n/de.json', 'i18n/en.json', 'i18n/ru.json']);
    assert.equal(I.lang(), 'de');
    assert.equal(I.language(), 'de');
    assert.equal(I.t('k.de'), 'Deutsch');
    assert.equal(I.t('k.en'), 'k.en');
  });

  test('takes Russian for a language it does not know', async () => {
    globalThis.fetch = async () => ({ ok: true, json: async () => { throw new SyntaxError('not JSON'); } });
    assert.equal(await I.load('fr'), 'ru');
    assert.equal(I.lang(), 'ru');
    assert.equal(I.t('common.close'), 'common.close');
  });
});

describe('as a page script', () => {
  function runInPage(init) {
    const documentElement = { lang: '' };
    const window = { document: { documentElement }, __CORVANE_INIT__: init };
    window.window = window;
    window.globalThis = window;
    vm.runInNewContext(fs.readFileSync(SCRIPT, 'utf8'), window, { filename: SCRIPT });
    return { window, documentElement };
  }

  test('publishes CorvaI18n and adopts the initial bundle before anything draws', () => {
    const bundle = { language: 'auto', lang: 'de', strings: { 'panel.quit': 'Sitzung beenden' }, fallback: {} };
    const { window, documentElement } = runInPage(Object.freeze({ i18n: bundle }));
    assert.equal(typeof window.CorvaI18n, 'object');
    assert.equal(window.CorvaI18n.catalogs, undefined);
    assert.equal(window.CorvaI18n.lang(), 'de');
    assert.equal(documentElement.lang, 'de');
    assert.equal(window.CorvaI18n.t('panel.quit'), 'Sitzung beenden');
  });

  test('without an initial state starts Russian with no texts', () => {
    const { window, documentElement } = runInPage(undefined);
    assert.equal(window.CorvaI18n.lang(), 'ru');
    assert.equal(window.CorvaI18n.language(), 'auto');
    assert.equal(documentElement.lang, '');
    assert.equal(window.CorvaI18n.t('panel.quit'), 'panel.quit');
  });
});
