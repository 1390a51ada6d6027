'use strict';
// The style sheets, the font faces and the logos: the themes' tokens and their telling
// exceptions, the font faces held against their npm packages, the panel's narrowing table, and
// the three images as drawn.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const CSS = require('./lib/css.js');
const H = require('./lib/markup.js');

const UI = path.resolve(__dirname, '..');
const read = (rel) => fs.readFileSync(path.join(UI, rel), 'utf8');
const sheet = (name) => CSS.parse(read(`css/${name}.css`));
const SHEETS = ['fonts', 'base', 'theme-a', 'theme-b', 'theme-c', 'app', 'panel'];
const FONTS = path.join(UI, 'node_modules', '@fontsource-variable');

describe('themes', () => {
  const themes = { a: CSS.tokens(sheet('theme-a'), '.v-a'), b: CSS.tokens(sheet('theme-b'), '.v-b'), c: CSS.tokens(sheet('theme-c'), '.v-c') };

  test('declare the same tokens, with the ones the window is checked by', () => {
    assert.deepEqual(Object.keys(themes.b).sort(), Object.keys(themes.a).sort());
    assert.deepEqual(Object.keys(themes.c).sort(), Object.keys(themes.a).sort());
    assert.equal(Object.keys(themes.a).length, 30);
    const rows = [
      ['a', '#111317', '#FF5C39', '16px', "'Space Grotesk','Manrope','Outfit',system-ui,sans-serif"],
      ['b', '#F4F6F8', '#2F6FEB', '18px', "'Outfit','Jost',system-ui,sans-serif"],
      ['c', '#121418', '#E0A33E', '6px', "'JetBrains Mono',ui-monospace,monospace"],
    ];
    for (const [t, bg, accent, radius, font] of rows) {
      assert.deepEqual([themes[t]['--bg'], themes[t]['--accent'], themes[t]['--radius'], themes[t]['--font-ui']], [bg, accent, radius, font], t);
      assert.equal(themes[t]['--font-mono'], "'JetBrains Mono',ui-monospace,monospace", t);
    }
  });

  test('keep their exceptions: a faint error tone in a, light scheme in b, dense type and accent warnings in c', () => {
    assert.equal(themes.a['--err-soft'], 'rgba(240,80,110,.03)');
    assert.equal(themes.b['--err-soft'], 'rgba(196,43,54,.08)');
    const b = sheet('theme-b').find((r) => r.selectors.includes('.v-b'));
    assert.equal(b.decls['color-scheme'], 'light');
    const root = sheet('theme-c').find((r) => r.selectors.includes('html.v-c'));
    assert.equal(root.decls['font-size'], '13.5px');
    assert.equal(themes.c['--warn'], themes.c['--accent']);
  });

  test('the panel has its own opaque background per theme; base.css has the spacing scale', () => {
    const panel = sheet('panel');
    assert.deepEqual(['.v-a', '.v-b', '.v-c'].map((s) => CSS.tokens(panel, s)['--panel-bg']), ['#111317', '#FFFFFF', '#171A20']);
    assert.deepEqual(CSS.tokens(sheet('base'), ':root'), { '--sp-1': '4px', '--sp-2': '8px', '--sp-3': '12px', '--sp-4': '16px', '--sp-5': '20px', '--sp-6': '24px' });
  });

  test('no sheet reaches outside the pages or writes a literal colour outside the tokens', () => {
    for (const name of SHEETS) {
      const text = read(`css/${name}.css`);
      assert.doesNotMatch(text, /@import|url\(\s*['"]?(https?:|\/\/|data:)/, name);
      if (name === 'base' || name === 'app') {
        // Components are coloured only through the tokens (the dialogs' backdrop excepted).
        const literal = text.replace(/\/\*[\s\S]*?\*\//g, '').match(/#[0-9A-Fa-f]{3,8}\b|rgba?\((?!0,0,0,\.55\))[^)]*\)/g);
        assert.equal(literal, null, name);
      }
    }
    assert.ok(sheet('panel').some((r) => r.selectors.includes('*') && r.decls.animation === 'none !important' && r.decls.transition === 'none !important'));
  });
});

describe('font faces', () => {
  const RANGES = {
    latin: 'U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD',
    'latin-ext': 'U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF',
    cyrillic: 'U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116',
  };
  const FAMILIES = {
    'Space Grotesk': ['300 700', ['latin', 'latin-ext']],
    Outfit: ['100 900', ['latin', 'latin-ext']],
    'JetBrains Mono': ['100 800', ['latin', 'latin-ext', 'cyrillic']],
    Manrope: ['200 800', ['cyrillic']],
    Jost: ['100 900', ['cyrillic']],
  };
  const faces = sheet('fonts').filter((r) => r.at === 'font-face').map((r) => r.decls);
  const fileOf = (f) => /^url\(\.\.\/fonts\/([a-z0-9-]+\.woff2)\) format\('woff2'\)$/.exec(f.src)[1];
  const pkgOf = (family) => family.toLowerCase().replace(/ /g, '-');

  test('are the nine variable faces, one subset each, swapped in', () => {
    const seen = faces.map((f) => {
      const family = f['font-family'].replace(/'/g, '');
      const file = fileOf(f);
      const subset = Object.keys(RANGES).find((s) => file === `${pkgOf(family)}-${s}-wght-normal.woff2`);
      assert.ok(subset, file);
      assert.deepEqual([f['font-style'], f['font-display'], f['font-weight'], f['unicode-range']], ['normal', 'swap', FAMILIES[family][0], RANGES[subset]], file);
      return `${family}/${subset}`;
    });
    assert.deepEqual(seen, Object.entries(FAMILIES).flatMap(([family, [, subsets]]) => subsets.map((s) => `${family}/${s}`)));
  });

  test('name files, ranges, weights and licences that their npm packages ship', (t) => {
    if (!fs.existsSync(FONTS)) {
      t.skip('ui/node_modules is not installed (bash scripts/setup installs it)');
      return;
    }
    for (const f of faces) {
      const family = f['font-family'].replace(/'/g, '');
      const dir = path.join(FONTS, pkgOf(family));
      const file = fileOf(f);
      assert.ok(fs.statSync(path.join(dir, 'files', file)).size > 1000, file);
      const subset = file.slice(pkgOf(family).length + 1, -'-wght-normal.woff2'.length);
      assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'unicode.json'), 'utf8'))[subset], f['unicode-range'], file);
      const axis = JSON.parse(fs.readFileSync(path.join(dir, 'metadata.json'), 'utf8')).variable.wght;
      assert.equal(`${axis.min} ${axis.max}`, f['font-weight'], file);
    }
    for (const family of Object.keys(FAMILIES)) {
      const licence = fs.readFileSync(path.join(FONTS, pkgOf(family), 'LICENSE'), 'utf8');
      assert.match(licence, /SIL Open Font License, Version 1\.1/, family);
    }
  });
});

describe('panel narrowing', () => {
  const rules = sheet('panel');
  // What a bar element is, as the panel script marks it.
  const PARTS = {
    metrics: '.tp-metrics', state: '.tp-state', host: '.tp-host', path: '.tp-left .badge', monitor: '.tp-btn[data-action="monitor"]',
    volume: '.tp-volume', captions: '.tp-label', ctrlcmd: '.tp-btn[data-action="ctrl_cmd"]', files: '.tp-btn[data-action="files"]',
    scale: '.tp-btn[data-action="scale"]', clipboard: '.tp-btn[data-action="clipboard"]', move: '.tp-btn.tp-key[data-action="move"]',
  };
  const hiddenAt = (width) => Object.keys(PARTS).filter((part) => rules.some((r) => {
    const w = CSS.maxWidth(r.media);
    return w !== null && width <= w && r.decls.display === 'none' && r.selectors.includes(PARTS[part]);
  }));

  test('gives parts up by the width table and never the key buttons', () => {
    const rows = [
      [900, []],
      [821, []],
      [820, ['metrics']],
      [561, ['metrics']],
      [560, ['metrics', 'state', 'host', 'path', 'monitor', 'volume', 'captions']],
      [420, ['metrics', 'state', 'host', 'path', 'monitor', 'volume', 'captions']],
      [419, ['metrics', 'state', 'host', 'path', 'monitor', 'volume', 'captions', 'ctrlcmd', 'files']],
      [399, ['metrics', 'state', 'host', 'path', 'monitor', 'volume', 'captions', 'ctrlcmd', 'files', 'scale']],
      [380, ['metrics', 'state', 'host', 'path', 'monitor', 'volume', 'captions', 'ctrlcmd', 'files', 'scale']],
      [359, ['metrics', 'state', 'host', 'path', 'monitor', 'volume', 'captions', 'ctrlcmd', 'files', 'scale', 'clipboard']],
      [320, ['metrics', 'state', 'host', 'path', 'monitor', 'volume', 'captions', 'ctrlcmd', 'files', 'scale', 'clipboard']],
    ];
    for (const [width, hidden] of rows) assert.deepEqual(hiddenAt(width), hidden, `${width}px`);
    const key = rules.find((r) => r.selectors.includes('.tp-btn.tp-key'));
    assert.equal(key.decls.display, 'inline-flex !important');
    for (const r of rules.filter((x) => x.decls.display === 'none')) for (const s of r.selectors) assert.doesNotMatch(s, /tp-key|quit|fullscreen|move/, s);
  });

  test('the four fitting classes hide labels, state, metrics and the left parts', () => {
    const by = (cls) => rules.filter((r) => r.selectors.some((s) => s.startsWith(`#panel.${cls} `)) && r.decls.display === 'none').flatMap((r) => r.selectors.map((s) => s.split(' ').slice(1).join(' ')));
    assert.deepEqual(by('fit-labels'), ['.tp-label']);
    assert.deepEqual(by('fit-state'), ['.tp-state', '.tp-host']);
    assert.deepEqual(by('fit-metrics'), ['.tp-metrics']);
    assert.deepEqual(by('fit-left'), ['.tp-left .badge', '.tp-btn[data-action="monitor"]', '.tp-volume']);
  });
});

describe('images', () => {
  const svg = (name) => H.all(H.parse(read(`img/${name}.svg`)), (e) => e.name === 'svg')[0];
  const markOf = (root) => H.all(root, (e) => ['circle', 'path'].includes(e.name)).map((e) => [e.name, e.attrs]);
  const mark = (ink) => [
    ['circle', { cx: '12', cy: '12', r: '10.4', fill: 'none', stroke: '#FF5C39', 'stroke-width': '2' }],
    ['path', { d: 'M6.46 15.43C8.96 8.83 14.38 18.20 17.54 8.57', fill: 'none', stroke: ink, 'stroke-width': '2', 'stroke-linecap': 'round' }],
    ['circle', { cx: '6.46', cy: '15.43', r: '1.9', fill: ink }],
    ['circle', { cx: '17.54', cy: '8.57', r: '1.9', fill: ink }],
  ];

  test('are images named Corvane', () => {
    for (const name of ['corvane-logo-dark', 'corvane-logo-light', 'corvane-mark-dark']) {
      const root = svg(name);
      assert.deepEqual([root.attrs.role, root.attrs['aria-label']], ['img', 'Corvane'], name);
      assert.equal(H.textOf(H.all(root, (e) => e.name === 'title')[0]), 'Corvane', name);
    }
  });

  test('the mark is a coral ring with the curve and its two dots', () => {
    const root = svg('corvane-mark-dark');
    assert.deepEqual([root.attrs.width, root.attrs.height, root.attrs.viewbox], ['24', '24', '0 0 24 24']);
    assert.deepEqual(markOf(root), mark('#FFFFFF'));
  });

  test('the logos hold the mark moved by 2,2 and the wordmark with its last two letters in coral', () => {
    for (const [name, ink, text] of [['corvane-logo-dark', '#FFFFFF', '#E9ECF1'], ['corvane-logo-light', '#111317', '#101319']]) {
      const root = svg(name);
      assert.deepEqual([root.attrs.width, root.attrs.height, root.attrs.viewbox], ['122', '28', '0 0 122 28'], name);
      const g = H.all(root, (e) => e.name === 'g')[0];
      assert.equal(g.attrs.transform, 'translate(2 2)', name);
      assert.deepEqual(markOf(g), mark(ink), name);
      const word = H.all(root, (e) => e.name === 'text')[0];
      assert.deepEqual([word.attrs.x, word.attrs.y, word.attrs['font-size'], word.attrs['font-weight'], word.attrs['letter-spacing'], word.attrs.fill],
        ['34', '19.5', '19', '600', '-0.2', text], name);
      assert.equal(word.attrs['font-family'], "'Segoe UI',system-ui,-apple-system,sans-serif");
      assert.equal(H.textOf(word), 'Corvane', name);
      const tail = H.all(word, (e) => e.name === 'tspan')[0];
      assert.deepEqual([H.textOf(tail), tail.attrs.fill, tail.attrs['letter-spacing'], tail.attrs['font-family']],
        ['ne', '#FF5C39', '1.2', "'Cascadia Mono','Consolas','JetBrains Mono',monospace"], name);
    }
  });
});
