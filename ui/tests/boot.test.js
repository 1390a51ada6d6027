'use strict';
// The boot script on a fake document, as the page runs it: the theme from the init object, else
// the address's query parameter, anything else "a"; the root keeps no other class.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', 'js', 'boot.js'), 'utf8');

function boot(init, search, withHead) {
  return run(init, search, withHead).result;
}

// The boot script's run; `given`: the font files the program hands the page (name → base64),
// with a font engine that makes a face of any bytes but the ones named in `refused`.
function run(init, search, withHead, given, refused = []) {
  const attrs = {};
  const documentElement = { className: 'v-a stale', setAttribute: (k, v) => { attrs[k] = String(v); } };
  const links = [];
  const added = [];
  const document = { documentElement, fonts: { add: (f) => added.push(f) } };
  if (withHead) {
    document.head = { appendChild: (e) => links.push(e) };
    document.createElement = (tag) => ({ tag });
  }
  const window = { document, location: { search } };
  if (init !== undefined) window.__CORVANE_INIT__ = init;
  if (given !== undefined) {
    window.__CORVANE_FACES__ = given;
    window.Uint8Array = { fromBase64: (text) => ({ bytesOf: text }) };
    window.FontFace = function FontFace(family, source, descriptors) {
      Object.assign(this, { family, source, ...descriptors, status: refused.includes(source.bytesOf) ? 'error' : 'loaded' });
    };
  }
  vm.runInContext(SOURCE, vm.createContext(window), { filename: 'boot.js' });
  return {
    result: withHead ? links : { cls: documentElement.className, variant: attrs['data-variant'] },
    links, added, window, lang: documentElement.lang,
  };
}

// The faces each theme's tokens name for the interface and for mono text, by family.
const CSS = (name) => fs.readFileSync(path.join(__dirname, '..', 'css', name), 'utf8');
function familiesOf(theme) {
  const css = CSS(`theme-${theme}.css`);
  const stack = (token) => new RegExp(`--${token}:\\s*([^;]+);`).exec(css)[1];
  return [stack('font-ui'), stack('font-mono')].join(',').split(',').map((f) => f.trim().replace(/'/g, ''));
}
const FACES = [...CSS('fonts.css').matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => {
  const desc = (name) => new RegExp(`${name}:\\s*([^;]+);`).exec(m[1])[1].trim();
  return {
    family: desc('font-family').replace(/'/g, ''), file: /url\(\.\.\/fonts\/([a-z0-9-]+)\.woff2\)/.exec(m[1])[1],
    style: desc('font-style'), weight: desc('font-weight'), display: desc('font-display'), unicodeRange: desc('unicode-range'),
  };
});
// The first screen's files of each theme and language.
const FIRST_SCREEN = [
  ['a', 'ru', ['space-grotesk-latin', 'jetbrains-mono-latin', 'manrope-cyrillic', 'jetbrains-mono-cyrillic']],
  ['a', 'en', ['space-grotesk-latin', 'jetbrains-mono-latin']],
  ['b', 'ru', ['outfit-latin', 'jetbrains-mono-latin', 'jost-cyrillic', 'jetbrains-mono-cyrillic']],
  ['b', 'de', ['outfit-latin', 'jetbrains-mono-latin']],
  ['c', 'ru', ['jetbrains-mono-latin', 'jetbrains-mono-cyrillic']],
  ['c', undefined, ['jetbrains-mono-latin']],
];
// What the program hands every page: the Latin and Cyrillic files, the base64 standing for the name.
const GIVEN = Object.fromEntries(FACES.map((f) => f.file.replace(/-wght-normal$/, ''))
  .filter((f) => /-(latin|cyrillic)$/.test(f)).map((f) => [f, 'bytes of ' + f]));

test('chooses the init theme, else the query parameter, else a', () => {
  const rows = [
    ['init only', { theme: 'c' }, '', 'c'],
    ['query only', undefined, '?theme=b', 'b'],
    ['both: the init object wins', { theme: 'b' }, '?theme=c', 'b'],
    ['neither', undefined, '', 'a'],
    ['an init object without a theme', {}, '?platform=macos&theme=c', 'c'],
    ['an empty init theme', { theme: '' }, '?theme=c', 'c'],
    ['junk in the query', undefined, '?theme=x', 'a'],
    ['an empty query theme', undefined, '?theme=', 'a'],
    ['a theme in upper case', undefined, '?theme=B', 'a'],
    ['a broken escape', undefined, '?theme=%E0%A4%A', 'a'],
    ['an escaped letter', undefined, '?theme=%63', 'c'],
    ['junk in the init object wins over a good query', { theme: 'x' }, '?theme=c', 'a'],
    ['an init theme that is no text', { theme: 2 }, '?theme=b', 'b'],
    ['an init object that is no object', 'c', '?theme=b', 'b'],
    ['no location', undefined, undefined, 'a'],
  ];
  for (const [name, init, search, want] of rows) {
    assert.deepEqual(boot(init, search), { cls: 'v-' + want, variant: want }, name);
  }
});

test('starts loading the font files of the theme and the language, each once, from the page folder', () => {
  for (const [theme, lang, files] of FIRST_SCREEN) {
    const links = boot({ theme, lang }, '', true);
    assert.deepEqual(links.map((l) => l.href), files.map((f) => `fonts/${f}-wght-normal.woff2`), `${theme} ${lang}`);
    for (const l of links) {
      assert.deepEqual([l.tag, l.rel, l.as, l.type, l.crossOrigin], ['link', 'preload', 'font', 'font/woff2', 'anonymous']);
    }
    // Each is a face that fonts.css declares for a family the theme's stacks name.
    for (const f of files) {
      const face = FACES.find((x) => x.file === `${f}-wght-normal`);
      assert.ok(face, `${f} is declared in fonts.css`);
      assert.ok(familiesOf(theme).includes(face.family), `${face.family} is in theme ${theme}'s stacks`);
    }
  }
  // A document without a head (the page outside the program's window) only gets its theme.
  assert.deepEqual(boot({ theme: 'b' }, ''), { cls: 'v-b', variant: 'b' });
});

test('makes the first screen\'s faces of the handed files, as fonts.css declares them, and adds them once when asked', () => {
  for (const [theme, lang, files] of FIRST_SCREEN) {
    const r = run({ theme, lang }, '', true, { ...GIVEN });
    assert.deepEqual(r.links, [], `${theme} ${lang}: no file is loaded`);
    assert.equal('__CORVANE_FACES__' in r.window, false, 'the handed files are let go');
    assert.deepEqual(r.added, [], 'nothing joins the font set before the style sheets are in');
    r.window.CorvaBoot.addFaces();
    r.window.CorvaBoot.addFaces();
    assert.deepEqual(r.added.map((f) => f.source.bytesOf), files.map((f) => GIVEN[f]), `${theme} ${lang}`);
    for (const [at, f] of r.added.entries()) {
      const css = FACES.find((x) => x.file === `${files[at]}-wght-normal`);
      assert.deepEqual([f.family, f.style, f.weight, f.display, f.unicodeRange],
        [css.family, css.style, css.weight, css.display, css.unicodeRange], files[at]);
    }
  }
});

test('loads the files it was not handed, or whose face the engine refuses, as before', () => {
  const rows = [
    ['no file handed', {}, [], ['space-grotesk-latin', 'jetbrains-mono-latin', 'manrope-cyrillic', 'jetbrains-mono-cyrillic']],
    ['one missing', { ...GIVEN, 'manrope-cyrillic': undefined }, [], ['manrope-cyrillic']],
    ['one refused', GIVEN, [GIVEN['jetbrains-mono-latin']], ['jetbrains-mono-latin']],
    ['no object', 'junk', [], ['space-grotesk-latin', 'jetbrains-mono-latin', 'manrope-cyrillic', 'jetbrains-mono-cyrillic']],
  ];
  for (const [name, given, refused, loaded] of rows) {
    const r = run({ theme: 'a', lang: 'ru' }, '', true, given, refused);
    assert.deepEqual(r.links.map((l) => l.href), loaded.map((f) => `fonts/${f}-wght-normal.woff2`), name);
    r.window.CorvaBoot.addFaces();
    assert.equal(r.added.length, 4 - loaded.length, name);
  }
});

test('gives the root the init object\'s language when it is one of the pages\' languages', () => {
  const rows = [[{ lang: 'en' }, 'en'], [{ lang: 'de' }, 'de'], [{ lang: 'ru' }, 'ru'], [{ lang: 'fr' }, undefined],
    [{ lang: 7 }, undefined], [{}, undefined], [undefined, undefined]];
  for (const [init, want] of rows) assert.equal(run(init, '', true).lang, want, JSON.stringify(init));
});
