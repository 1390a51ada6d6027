'use strict';
// The shape of the page scripts, for the check that keeps them readable: the functions of a
// script with the lines each spans, found by a small lexer that blanks comments, strings,
// template texts and regular expressions and then matches braces. A function is a body brace
// after a parameter list (a declaration, a function expression or a method) or after "=>".

const IDENT = /[A-Za-z0-9_$]/;
const NOT_FUNCTIONS = new Set(['if', 'for', 'while', 'switch', 'catch', 'with', 'return', 'typeof', 'await']);
const BEFORE_REGEX = new Set(['return', 'typeof', 'instanceof', 'in', 'of', 'new', 'delete', 'void', 'throw', 'case', 'do', 'else', 'yield', 'await']);

// The source with every comment, string, template text and regular expression replaced by
// spaces (line breaks kept), so that only code brackets remain.
function skeleton(src) {
  let out = '';
  let i = 0;
  let prev = '';
  let word = '';
  const n = src.length;
  const blank = (s) => s.replace(/[^\n]/g, ' ');
  // Template texts hold code in their substitutions; `stack` holds the brace depth at which each
  // open substitution returns to its template.
  const stack = [];
  let depth = 0;
  const template = () => {
    // At a backtick or just after the "}" that closes a substitution: the text up to the next
    // backtick or "${".
    let j = i;
    while (j < n && src[j] !== '`') {
      if (src[j] === '\\') j += 2;
      else if (src[j] === '$' && src[j + 1] === '{') break;
      else j++;
    }
    if (j < n && src[j] === '$') {
      out += blank(src.slice(i, j)) + '  ';
      stack.push(depth);
      i = j + 2;
    } else {
      out += blank(src.slice(i, j + 1));
      i = j + 1;
    }
    prev = '"';
  };
  while (i < n) {
    const c = src[i];
    const d = src[i + 1];
    if (c === '/' && d === '/') {
      const end = src.indexOf('\n', i);
      const stop = end < 0 ? n : end;
      out += blank(src.slice(i, stop));
      i = stop;
    } else if (c === '/' && d === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      out += blank(src.slice(i, stop));
      i = stop;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < n && src[j] !== c && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      out += blank(src.slice(i, j + 1));
      i = j + 1;
      prev = '"';
    } else if (c === '`') {
      out += ' ';
      i++;
      template();
    } else if (c === '}' && stack.length && stack[stack.length - 1] === depth) {
      stack.pop();
      out += ' ';
      i++;
      template();
    } else if (c === '/' && (prev === '' || (IDENT.test(prev) ? BEFORE_REGEX.has(word) : /[(,=:[!&|?{};+\-*%<>~^]/.test(prev)))) {
      let j = i + 1;
      let inClass = false;
      while (j < n && src[j] !== '\n') {
        if (src[j] === '\\') j += 2;
        else if (src[j] === '[') (inClass = true), j++;
        else if (src[j] === ']') (inClass = false), j++;
        else if (src[j] === '/' && !inClass) break;
        else j++;
      }
      out += blank(src.slice(i, j + 1));
      i = j + 1;
      prev = '/';
    } else {
      if (c === '{') depth++;
      else if (c === '}') depth--;
      if (IDENT.test(c)) word = IDENT.test(prev) && prev === src[i - 1] ? word + c : c;
      if (!/\s/.test(c)) prev = c;
      out += c;
      i++;
    }
  }
  return out;
}

const lineAt = (s, at) => {
  let line = 1;
  for (let k = 0; k < at; k++) if (s[k] === '\n') line++;
  return line;
};

// [{name, line, lines}] for every function of `src`: name as written before its parameters (or
// "=>" for an arrow), the line it starts on, and the number of lines from there to its end.
function functions(src) {
  const s = skeleton(src);
  const open = [];
  const match = new Map();
  const parens = [];
  const parenOf = new Map();
  for (let k = 0; k < s.length; k++) {
    const c = s[k];
    if (c === '{') open.push(k);
    else if (c === '}') match.set(open.pop(), k);
    else if (c === '(') parens.push(k);
    else if (c === ')') parenOf.set(k, parens.pop());
  }
  const out = [];
  for (const [at, end] of [...match.entries()].sort((a, b) => a[0] - b[0])) {
    let j = at - 1;
    while (j >= 0 && /\s/.test(s[j])) j--;
    let name = null;
    if (s[j] === '>' && s[j - 1] === '=') name = '=>';
    else if (s[j] === ')' && parenOf.has(j)) {
      let p = parenOf.get(j) - 1;
      while (p >= 0 && /\s/.test(s[p])) p--;
      let q = p;
      while (q >= 0 && IDENT.test(s[q])) q--;
      const before = s.slice(q + 1, p + 1);
      if (before === 'function') name = 'function';
      else if (before && !NOT_FUNCTIONS.has(before)) name = before;
    }
    if (name === null) continue;
    const line = lineAt(s, at);
    out.push({ name, line, lines: lineAt(s, end) - line + 1 });
  }
  return out;
}

module.exports = { skeleton, functions };
