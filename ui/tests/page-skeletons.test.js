'use strict';
// The two pages' skeletons: the elements in their fixed order, the boot script in the head before
// any style sheet, the body scripts in load order without defer or async, and nothing inline.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./lib/markup.js');

const UI = path.resolve(__dirname, '..');
const page = (name) => H.parse(fs.readFileSync(path.join(UI, name), 'utf8'));
const elements = (el) => el.children.filter((c) => c.name !== undefined);
const describeEl = (e) => {
  if (e.name === 'script') return `script ${e.attrs.src}`;
  if (e.name === 'link') return `${e.attrs.rel} ${e.attrs.href}`;
  if (e.name === 'meta') return e.attrs.charset ? `meta charset ${e.attrs.charset}` : `meta ${e.attrs.name} ${e.attrs.content}`;
  if (e.name === 'title') return `title ${H.textOf(e)}`;
  return e.name + (e.attrs.id ? '#' + e.attrs.id : '');
};
const SHEETS = ['fonts', 'base', 'theme-a', 'theme-b', 'theme-c'].map((s) => `stylesheet css/${s}.css`);

// The screen engine's scripts: what the screens share, the screens by group, and the engine.
const SCREEN_SCRIPTS = ['screen-parts', 'screen-connect', 'screen-host', 'screen-host-settings', 'screen-settings', 'screens'];
// The model's scripts: its rules, its operations by concern, and the model.
const MODEL_SCRIPTS = ['model-rules', 'model-connect', 'model-settings', 'model-window', 'model'];
// The window shell's scripts: its rules, its concerns, and the shell that starts on the page.
const SHELL_SCRIPTS = ['app-rules', 'app-connect', 'app-settings', 'app-input', 'app'];

const PAGES = {
  'index.html': {
    root: { lang: 'ru', class: 'v-a', 'data-variant': 'a' },
    head: ['meta charset utf-8', 'meta viewport width=device-width, initial-scale=1', 'title Corvane', 'script js/boot.js', ...SHEETS, 'stylesheet css/app.css'],
    body: ['div#app', ...['i18n', 'settings-catalog', 'quality-profiles', ...SCREEN_SCRIPTS, 'session', ...MODEL_SCRIPTS, ...SHELL_SCRIPTS].map((s) => `script js/${s}.js`)],
  },
  'panel.html': {
    root: { lang: 'ru' },
    head: ['meta charset utf-8', 'title Corvane', 'script js/boot.js', ...SHEETS, 'stylesheet css/panel.css'],
    body: ['main#panel', ...['i18n', 'session', 'panel-rules', 'panel', 'panel-app'].map((s) => `script js/${s}.js`)],
  },
};

test('the pages hold their elements in the fixed order', () => {
  for (const [name, want] of Object.entries(PAGES)) {
    const html = elements(page(name));
    assert.equal(html.length, 1, name);
    assert.deepEqual(html[0].attrs, want.root, name);
    const [head, body] = elements(html[0]);
    assert.deepEqual([head.name, body.name], ['head', 'body'], name);
    assert.deepEqual(elements(head).map(describeEl), want.head, name);
    assert.deepEqual(elements(body).map(describeEl), want.body, name);
    const root = elements(body)[0];
    assert.deepEqual(root.children, [], `${name}: the view is rendered into an empty element`);
  }
});

test('the pages have no inline script or style and load nothing later or from outside', () => {
  for (const name of Object.keys(PAGES)) {
    const tree = page(name);
    for (const s of H.all(tree, (e) => e.name === 'script')) {
      assert.deepEqual(s.children, [], `${name}: inline script`);
      assert.ok(!('defer' in s.attrs) && !('async' in s.attrs), `${name}: ${s.attrs.src}`);
      assert.ok(fs.existsSync(path.join(UI, s.attrs.src)), s.attrs.src);
    }
    for (const l of H.all(tree, (e) => e.name === 'link')) assert.ok(fs.existsSync(path.join(UI, l.attrs.href)), l.attrs.href);
    assert.deepEqual(H.all(tree, (e) => e.name === 'style' || 'style' in e.attrs || Object.keys(e.attrs).some((a) => a.startsWith('on'))), [], name);
    assert.doesNotMatch(fs.readFileSync(path.join(UI, name), 'utf8'), /(src|href)="(https?:)?\/\//, name);
  }
});
