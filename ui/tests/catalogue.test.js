'use strict';
// The three catalogues stay whole: structure, the agreed key set and order, and every key that the
// page scripts and the program name (literally or built at run time) present in all three.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { lint } = require('./lib/catalogue-lint.js');
const { builtKeys, configKeys } = require('./lib/built-keys.js');

const UI = path.resolve(__dirname, '..');
const REPO = path.resolve(UI, '..');
const SOURCES = ['corvane', 'zv-update'].map((d) => path.join(REPO, d));

describe('the real catalogues', () => {
  const result = lint({ uiDir: UI, sourceDirs: SOURCES, builtKeys: builtKeys(UI), notKeys: configKeys(UI) });

  test('pass every check', (t) => {
    assert.deepEqual(result.problems, []);
    // Keys that nothing names yet (some serve another platform's build) are listed, not failed.
    t.diagnostic(`${result.unused.length} keys named by no script or source yet: ${result.unused.join(' ')}`);
  });

  test('hold the agreed 1229 keys in the agreed order', () => {
    const expected = fs.readFileSync(path.join(__dirname, 'fixtures', 'catalogue-keys.txt'), 'utf8').split('\n').filter(Boolean);
    assert.equal(expected.length, 1229);
    for (const lang of ['ru', 'en', 'de']) assert.deepEqual(Object.keys(result.catalogues[lang]), expected, lang);
  });

  test('carry exactly the four plural objects', () => {
    const plural = (lang) => Object.keys(result.catalogues[lang]).filter((k) => typeof result.catalogues[lang][k] !== 'string');
    const want = ['host.clients.files_many', 'panel.files.more', 'panel.files.skipped', 'tray.pin.attempts'];
    for (const lang of ['ru', 'en', 'de']) assert.deepEqual(plural(lang).sort(), want, lang);
  });

  test('use the share labels that a window in another language reads back', () => {
    // The share-text parser accepts these labels in lower case; a catalogue that renames one
    // would write a text that other computers cannot read.
    const labels = { fingerprint: ['fingerprint', 'fingerabdruck', 'отпечаток'], server: ['server', 'сервер'] };
    for (const lang of ['ru', 'en', 'de']) {
      const c = result.catalogues[lang];
      assert.ok(labels.fingerprint.includes(c['share.text.fingerprint'].toLowerCase()), lang);
      assert.ok(labels.server.includes(c['share.text.server'].toLowerCase()), lang);
    }
  });
});

// A tree small enough to show each fault: three catalogues, the two list files, one page script
// and one program source.
function baseTree() {
  return {
    'i18n/ru.json': { 'common.close': 'Закрыть', 'host.app.line': 'Хост: {state}', 'tray.pin.locked': 'Раз.\nДва.', 'panel.files.more': { one: 'и ещё {n}', few: 'и ещё {n}', many: 'и ещё {n}', other: 'и ещё {n}' } },
    'i18n/en.json': { 'common.close': 'Close', 'host.app.line': 'Host: {state}', 'tray.pin.locked': 'One.\nTwo.', 'panel.files.more': { one: 'and {n} more', other: 'and {n} more' } },
    'i18n/de.json': { 'common.close': 'Schließen', 'host.app.line': 'Host: {state}', 'tray.pin.locked': 'Eins.\nZwei.', 'panel.files.more': { one: 'und {n} weitere', other: 'und {n} weitere' } },
    'i18n/pending-de.txt': '# complete\n',
    'i18n/lint-allow.txt': '# none\njs/sample.js\n',
    'js/page.js': "// Закрыть is a comment\nconst a = t('common.close'); const f = 'app.toml'; const c = 'host.listen';\n",
    'js/sample.js': "const sample = 'Пример';\n",
    'src/corvane/a.cpp': '// "host.title" in a comment\nauto k = "host.app.line";\n',
  };
}

function writeTree(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'catalogue-lint-'));
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, typeof content === 'string' ? content : JSON.stringify(content, null, 2) + '\n');
  }
  return dir;
}

function lintTree(mutate, built = []) {
  const files = baseTree();
  mutate(files);
  const dir = writeTree(files);
  try {
    return lint({ uiDir: dir, sourceDirs: [path.join(dir, 'src', 'corvane')], builtKeys: built }).problems;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

describe('the lint on fixture trees', () => {
  test('passes the base tree', () => {
    assert.deepEqual(lintTree(() => {}), []);
  });

  const cases = [
    ['a key in one catalogue only', (f) => { f['i18n/de.json']['common.copy'] = 'Kopieren'; }, /common\.copy: in i18n\/de\.json but not in i18n\/ru\.json/],
    ['a placeholder renamed in one language', (f) => { f['i18n/de.json']['host.app.line'] = 'Host: {status}'; }, /host\.app\.line: placeholders differ between languages \(ru \{state\}, en \{state\}, de \{status\}\)/],
    ['a used key that no catalogue has', (f) => { f['js/page.js'] += "t('host.title');\n"; }, /host\.title \(js\/page\.js:3\): missing in i18n\/ru\.json, i18n\/en\.json, i18n\/de\.json/],
    ['a program key missing in one catalogue', (f) => { delete f['i18n/en.json']['host.app.line']; }, /host\.app\.line \(corvane\/a\.cpp:2\): missing in i18n\/en\.json/],
    ['keys in another order', (f) => { const { 'common.close': c, ...rest } = f['i18n/en.json']; f['i18n/en.json'] = { ...rest, 'common.close': c }; }, /i18n\/en\.json: key order differs/],
    ['a Russian plural without "many"', (f) => { delete f['i18n/ru.json']['panel.files.more'].many; }, /panel\.files\.more: plural categories few\/one\/other instead of few\/many\/one\/other/],
    ['a plural in one language only', (f) => { f['i18n/de.json']['panel.files.more'] = 'und {n} weitere'; }, /panel\.files\.more: a plural object in some languages and a text in others/],
    ['an empty text', (f) => { f['i18n/ru.json']['common.close'] = ' '; }, /i18n\/ru\.json: common\.close: empty text/],
    ['markup in a text', (f) => { f['i18n/en.json']['common.close'] = '<b>Close</b>'; }, /common\.close: holds markup/],
    ['an entity in a text', (f) => { f['i18n/en.json']['common.close'] = 'Close &amp; go'; }, /common\.close: holds markup/],
    ['a typographic dash', (f) => { f['i18n/ru.json']['common.close'] = 'Закрыть — сейчас'; }, /common\.close: holds a typographic dash/],
    ['a line break in another key', (f) => { f['i18n/en.json']['common.close'] = 'Close\nnow'; }, /common\.close: holds a line break/],
    ['the lock notice on one line', (f) => { f['i18n/de.json']['tray.pin.locked'] = 'Eins. Zwei.'; }, /tray\.pin\.locked: lost its line break/],
    ['Cyrillic in the English catalogue', (f) => { f['i18n/en.json']['common.close'] = 'Закрыть'; }, /common\.close: Cyrillic text in the en catalogue/],
    ['a key outside the grammar', (f) => { for (const l of ['ru', 'en', 'de']) f[`i18n/${l}.json`]['common.Close-x'] = 'x'; }, /common\.Close-x: key does not follow the key grammar/],
    ['a key of no family', (f) => { for (const l of ['ru', 'en', 'de']) f[`i18n/${l}.json`]['misc.x'] = 'x'; }, /misc\.x: unknown family/],
    ['a number as value', (f) => { f['i18n/en.json']['common.close'] = 5; }, /common\.close: value is neither a text nor a plural object/],
    ['a key written twice', (f) => { f['i18n/en.json'] = '{\n  "common.close": "Close",\n  "common.close": "Shut",\n  "host.app.line": "Host: {state}",\n  "tray.pin.locked": "One.\\nTwo.",\n  "panel.files.more": {\n    "one": "and {n} more",\n    "other": "and {n} more"\n  }\n}\n'; }, /i18n\/en\.json: not in the canonical layout .* written twice/],
    ['another indent', (f) => { f['i18n/ru.json'] = JSON.stringify(f['i18n/ru.json'], null, 4) + '\n'; }, /i18n\/ru\.json: not in the canonical layout/],
    ['a byte order mark', (f) => { f['i18n/de.json'] = '\ufeff' + JSON.stringify(f['i18n/de.json'], null, 2) + '\n'; }, /i18n\/de\.json: (starts with a byte order mark|not JSON)/],
    ['a pending German key', (f) => { f['i18n/pending-de.txt'] = '# open\nhost.title\n'; }, /i18n\/pending-de\.txt:2: a pending key \(host\.title\)/],
    ['Cyrillic in a script outside the allowance', (f) => { f['js/page.js'] += "const s = 'Готово';\n"; }, /js\/page\.js:3: Cyrillic text outside comments/],
    ['Cyrillic in a script the allowance no longer lists', (f) => { f['i18n/lint-allow.txt'] = '# none\n'; }, /js\/sample\.js:1: Cyrillic text outside comments/],
  ];
  for (const [name, mutate, expected] of cases) {
    test(`fails on ${name}`, () => {
      const problems = lintTree(mutate);
      assert.ok(problems.some((p) => expected.test(p)), `no problem matches ${expected}:\n${problems.join('\n')}`);
    });
  }

  test('holds keys built at run time against the catalogues', () => {
    const problems = lintTree(() => {}, [{ key: 'session.exit.network.title', why: 'session outcome titles' }]);
    assert.deepEqual(problems, ['session.exit.network.title (session outcome titles): missing in i18n/ru.json, i18n/en.json, i18n/de.json']);
  });
});
