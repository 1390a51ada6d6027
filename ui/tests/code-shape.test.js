'use strict';
// The page scripts stay readable: no script over 800 lines, no function over 150 (the module
// factory that wraps a whole script counts as the script, not as a function), no line over 140
// characters. And the reader the check stands on finds what it must and nothing else.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { functions } = require('./lib/code-shape.js');

const JS = path.join(__dirname, '..', 'js');
const MAX_MODULE_LINES = 800;
const MAX_FUNCTION_LINES = 150;
const MAX_LINE = 140;

// The factory of a page script's module wrapper starts on the line that calls the wrapper.
const isModuleFactory = (lines, f) => /^\}\)\(typeof globalThis/.test(lines[f.line - 1]);

test('the reader finds every kind of function, and no braces of texts or of statements', () => {
  const rows = [
    ['a declaration', 'function a(x) {\n  return x;\n}\n', [['a', 1, 3]]],
    ['an arrow with a body', 'const f = (x) => {\n  return x;\n};\n', [['=>', 1, 3]]],
    ['an arrow of one parameter', 'const f = x => {\n};\n', [['=>', 1, 2]]],
    ['a method and a function expression', 'const o = {\n  m(a) {\n  },\n  n: function () {\n  },\n};\n', [['m', 2, 2], ['function', 4, 2]]],
    ['nested functions, each on its own', 'function a() {\n  function b() {\n  }\n}\n', [['a', 1, 4], ['b', 2, 2]]],
    ['statements are no functions', 'if (a) {\n}\nfor (;;) {\n}\nwhile (b) {\n}\nswitch (c) {\n}\n', []],
    ['braces in strings and comments', "const s = '{(';\n// function x() {\n/* } */\nfunction a() {\n  return '}';\n}\n", [['a', 4, 3]]],
    ['a template with a substitution', 'function a() {\n  return `}${ {b: 1}.b }{`;\n}\n', [['a', 1, 3]]],
    ['a regular expression with braces', 'function a(s) {\n  return /[{}]\\}/.test(s);\n}\n', [['a', 1, 3]]],
  ];
  for (const [name, src, want] of rows) {
    assert.deepEqual(functions(src).map((f) => [f.name, f.line, f.lines]), want, name);
  }
});

test('no page script, function or line is longer than its limit', () => {
  const problems = [];
  for (const file of fs.readdirSync(JS).filter((f) => f.endsWith('.js')).sort()) {
    const src = fs.readFileSync(path.join(JS, file), 'utf8');
    const lines = src.split('\n');
    if (lines.length > MAX_MODULE_LINES) problems.push(`${file}: ${lines.length} lines`);
    for (const f of functions(src)) {
      if (f.lines > MAX_FUNCTION_LINES && !isModuleFactory(lines, f)) problems.push(`${file}:${f.line}: ${f.name} has ${f.lines} lines`);
    }
    lines.forEach((l, i) => {
      if (l.length > MAX_LINE) problems.push(`${file}:${i + 1}: ${l.length} characters`);
    });
  }
  assert.deepEqual(problems, []);
});
