'use strict';
// The boot script on a fake document, as the page runs it: the theme from the init object, else
// the address's query parameter, anything else "a"; the root keeps no other class.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE = fs.readFileSync(path.join(__dirname, '..', 'js', 'boot.js'), 'utf8');

function boot(init, search) {
  const attrs = {};
  const documentElement = { className: 'v-a stale', setAttribute: (k, v) => { attrs[k] = String(v); } };
  const window = { document: { documentElement }, location: { search } };
  if (init !== undefined) window.__CORVANE_INIT__ = init;
  vm.runInContext(SOURCE, vm.createContext(window), { filename: 'boot.js' });
  return { cls: documentElement.className, variant: attrs['data-variant'] };
}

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
