'use strict';
// A small lexer for the page scripts and the program's C++ sources: it splits a source text into
// comments and string literals well enough to find the literals (with their text) and the code
// outside comments. JavaScript template literals with substitutions count as code, not as
// literals: a key built at run time is checked through the lists of built keys instead.

const IDENT = /[A-Za-z0-9_$]/;

// Characters after which a "/" in JavaScript starts a regular expression rather than a division.
const KEYWORDS_BEFORE_EXPRESSION = new Set([
  'return', 'typeof', 'instanceof', 'in', 'of', 'new', 'delete', 'void', 'throw', 'case', 'do',
  'else', 'yield', 'await',
]);

function regexAllowed(prev, word) {
  if (prev === '') return true;
  if (IDENT.test(prev)) return KEYWORDS_BEFORE_EXPRESSION.has(word);
  return /[(,=:[!&|?{};+\-*%<>~^]/.test(prev);
}

function unescape(body) {
  return body.replace(/\\(u\{[0-9a-fA-F]+\}|u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|[\s\S])/g, (m, e) => {
    if (e[0] === 'u' && e.length > 1) {
      const hex = e[1] === '{' ? e.slice(2, -1) : e.slice(1);
      return String.fromCodePoint(parseInt(hex, 16));
    }
    if (e[0] === 'x' && e.length === 3) return String.fromCharCode(parseInt(e.slice(1), 16));
    return { n: '\n', r: '\r', t: '\t', '0': '\0' }[e] ?? e;
  });
}

// lang: "js" or "cpp". Returns {literals: [{text, line}], code: text with comments removed}.
function scan(src, lang) {
  const literals = [];
  let code = '';
  let i = 0;
  let line = 1;
  let prev = ''; // last significant character of code, for the regex rule
  let word = ''; // the identifier or keyword that ends at prev
  const n = src.length;
  const count = (s) => {
    for (const c of s) if (c === '\n') line++;
  };
  while (i < n) {
    const c = src[i];
    const d = src[i + 1];
    if (c === '/' && d === '/') {
      const end = src.indexOf('\n', i);
      i = end < 0 ? n : end;
      continue;
    }
    if (c === '/' && d === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      const body = src.slice(i, stop);
      count(body);
      code += body.replace(/[^\n]/g, ' ');
      i = stop;
      continue;
    }
    if (lang === 'cpp' && c === 'R' && d === '"' && !IDENT.test(src[i - 1] || '')) {
      const open = src.indexOf('(', i + 2);
      const delim = src.slice(i + 2, open);
      const close = src.indexOf(')' + delim + '"', open);
      const stop = close < 0 ? n : close + delim.length + 2;
      literals.push({ text: src.slice(open + 1, close < 0 ? n : close), line });
      const body = src.slice(i, stop);
      count(body);
      code += body;
      i = stop;
      prev = '"';
      continue;
    }
    if (c === '"' || c === "'" || (c === '`' && lang === 'js')) {
      // A C++ digit separator (1'000'000) is not a character literal.
      if (c === "'" && lang === 'cpp' && /[0-9A-Fa-f]/.test(src[i - 1] || '') && /[0-9A-Fa-f]/.test(d || '')) {
        code += c;
        i++;
        continue;
      }
      let j = i + 1;
      let substituted = false;
      while (j < n && src[j] !== c) {
        if (src[j] === '\\') j += 2;
        else if (c === '`' && src[j] === '$' && src[j + 1] === '{') {
          substituted = true;
          let depth = 1;
          j += 2;
          while (j < n && depth > 0) {
            if (src[j] === '{') depth++;
            else if (src[j] === '}') depth--;
            j++;
          }
        } else if (c !== '`' && src[j] === '\n') break;
        else j++;
      }
      const body = src.slice(i + 1, Math.min(j, n));
      if (!substituted) literals.push({ text: unescape(body), line });
      const whole = src.slice(i, Math.min(j + 1, n));
      count(whole);
      code += whole;
      i = j + 1;
      prev = '"';
      continue;
    }
    if (c === '/' && lang === 'js' && regexAllowed(prev, word)) {
      let j = i + 1;
      let inClass = false;
      while (j < n && src[j] !== '\n') {
        if (src[j] === '\\') j += 2;
        else if (src[j] === '[') inClass = true, j++;
        else if (src[j] === ']') inClass = false, j++;
        else if (src[j] === '/' && !inClass) break;
        else j++;
      }
      code += src.slice(i, j + 1);
      i = j + 1;
      prev = '/';
      continue;
    }
    if (c === '\n') line++;
    if (IDENT.test(c)) word = IDENT.test(prev) && prev === src[i - 1] ? word + c : c;
    if (!/\s/.test(c)) prev = c;
    code += c;
    i++;
  }
  return { literals, code };
}

module.exports = { scan };
