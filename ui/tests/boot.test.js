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
  const attrs = {};
  const documentElement = { className: 'v-a stale', setAttribute: (k, v) => { attrs[k] = String(v); } };
  const links = [];
  const document = { documentElement };
  if (withHead) {
    document.head = { appendChild: (e) => links.push(e) };
    document.createElement = (tag) => ({ tag });
  }
  const window = { document, location: { search } };
  if (init !== undefined) window.__CORVANE_INIT__ = init;
  vm.runInContext(SOURCE, vm.createContext(window), { filename: 'boot.js' });
  return withHead ? links : { cls: documentElement.className, variant: attrs['data-variant'] };
}

// The faces each theme's tokens name for the interface and for mono text, by family.
const CSS = (name) => fs.readFileSync(path.join(__dirname, '..', 'css', name), 'utf8');
function familiesOf(theme) {
  const css = CSS(`theme-${theme}.css`);
  const stack = (token) => new RegExp(`--${token}:\\s*([^;]+);`).exec(css)[1];
  return [stack('font-ui'), stack('font-mono')].join(',').split(',').map((f) => f.trim().replace(/'/g, ''));
}
const FACES = [...CSS('fonts.css').matchAll(/font-family:\s*'([^']+)';[^}]*url\(\.\.\/fonts\/([a-z0-9-]+)\.woff2\)/g)]
  .map((m) => ({ family: m[1], file: m[2] }));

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
  const rows = [
    ['a', 'ru', ['space-grotesk-latin', 'jetbrains-mono-latin', 'manrope-cyrillic', 'jetbrains-mono-cyrillic']],
    ['a', 'en', ['space-grotesk-latin', 'jetbrains-mono-latin']],
    ['b', 'ru', ['outfit-latin', 'jetbrains-mono-latin', 'jost-cyrillic', 'jetbrains-mono-cyrillic']],
    ['b', 'de', ['outfit-latin', 'jetbrains-mono-latin']],
    ['c', 'ru', ['jetbrains-mono-latin', 'jetbrains-mono-cyrillic']],
    ['c', undefined, ['jetbrains-mono-latin']],
  ];
  for (const [theme, lang, files] of rows) {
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
