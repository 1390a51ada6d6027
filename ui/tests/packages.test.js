'use strict';
// What the pages take from npm is pinned: each package at one exact version, checked by its
// digest, fetched from the npm registry and nowhere else, with nothing of it run at install.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const UI = path.resolve(__dirname, '..');
const pkg = JSON.parse(fs.readFileSync(path.join(UI, 'package.json'), 'utf8'));
const lock = JSON.parse(fs.readFileSync(path.join(UI, 'package-lock.json'), 'utf8'));

const PINNED = {
  '@fontsource-variable/jetbrains-mono': '5.3.0',
  '@fontsource-variable/jost': '5.3.0',
  '@fontsource-variable/manrope': '5.3.0',
  '@fontsource-variable/outfit': '5.3.0',
  '@fontsource-variable/space-grotesk': '5.3.0',
  'lucide-static': '0.468.0',
};

test('package.json names the six packages at exact versions and nothing else', () => {
  assert.deepEqual(pkg.dependencies, PINNED);
  assert.equal(pkg.devDependencies, undefined);
  assert.equal(pkg.scripts, undefined);
  assert.equal(pkg.private, true);
});

test('the lock file pins each package by version and digest to the npm registry', () => {
  assert.equal(lock.lockfileVersion, 3);
  assert.deepEqual(lock.packages[''].dependencies, PINNED);
  const entries = Object.entries(lock.packages).filter(([where]) => where !== '');
  assert.deepEqual(entries.map(([where]) => where.replace(/^node_modules\//, '')).sort(), Object.keys(PINNED).sort());
  for (const [where, e] of entries) {
    const name = where.replace(/^node_modules\//, '');
    assert.equal(e.version, PINNED[name], where);
    assert.match(e.integrity, /^sha512-[A-Za-z0-9+/]+={0,2}$/, where);
    // npm records the download address when it writes one; only the registry's may stand there.
    if (e.resolved !== undefined) assert.ok(e.resolved.startsWith(`https://registry.npmjs.org/${name}/-/`), `${where}: ${e.resolved}`);
    for (const k of ['hasInstallScript', 'link', 'dependencies', 'optionalDependencies', 'bin']) assert.equal(e[k], undefined, `${where}: ${k}`);
  }
});

test('the installed tree matches the lock file', (t) => {
  const dir = path.join(UI, 'node_modules');
  if (!fs.existsSync(dir)) {
    t.skip('ui/node_modules is not installed (bash scripts/setup installs it)');
    return;
  }
  for (const [name, version] of Object.entries(PINNED)) {
    const p = JSON.parse(fs.readFileSync(path.join(dir, name, 'package.json'), 'utf8'));
    assert.equal(p.version, version, name);
  }
});
