'use strict';
// Compares the pages' copies of line icons with their drawings in the npm package lucide-static:
// each copy must hold the same shapes, with the same attributes, in the same order.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const M = require('./markup.js');

const DIR = path.join(__dirname, '..', '..', 'node_modules', 'lucide-static', 'icons');

// icons: {name: {from, shapes}}; drawn(name): the markup of our svg element for that icon.
// Skips the test when the package is not installed.
function assertLucideDrawings(t, icons, drawn) {
  if (!fs.existsSync(DIR)) {
    t.skip('ui/node_modules/lucide-static is not installed (bash scripts/setup installs it)');
    return;
  }
  const shapes = (el) => el.children.filter((c) => c.name !== undefined).map((c) => [c.name, c.attrs, c.children.length]);
  for (const [name, icon] of Object.entries(icons)) {
    const theirs = M.all(M.parse(fs.readFileSync(path.join(DIR, icon.from + '.svg'), 'utf8')), (e) => e.name === 'svg')[0];
    assert.equal(theirs.attrs.viewbox, '0 0 24 24', icon.from);
    assert.equal(theirs.attrs['stroke-width'], '2', icon.from);
    const ours = M.all(M.parse(drawn(name)), (e) => e.name === 'svg')[0];
    assert.deepEqual(shapes(ours), shapes(theirs), `${name} (${icon.from})`);
  }
}

module.exports = { assertLucideDrawings };
