'use strict';
// A small reader of the pages' style sheets for the tests: rules with their selectors,
// declarations and the media condition they stand under (one level of @media, as the sheets
// use), and the @font-face blocks.

function stripComments(s) {
  return s.replace(/\/\*[\s\S]*?\*\//g, '');
}

function declarations(body) {
  const out = {};
  for (const part of body.split(';')) {
    const at = part.indexOf(':');
    if (at < 0) continue;
    const name = part.slice(0, at).trim();
    if (name) out[name] = part.slice(at + 1).trim();
  }
  return out;
}

// Returns [{media, selectors: [...], decls: {name: value}, at}] where at is "font-face" for
// those blocks.
function parse(text) {
  const s = stripComments(String(text));
  const rules = [];
  let i = 0;
  const read = (media, end) => {
    while (i < end) {
      const open = s.indexOf('{', i);
      if (open < 0 || open >= end) {
        i = end;
        return;
      }
      const head = s.slice(i, open).trim();
      if (head.startsWith('@media')) {
        let depth = 1;
        let j = open + 1;
        while (j < s.length && depth > 0) {
          if (s[j] === '{') depth++;
          else if (s[j] === '}') depth--;
          j++;
        }
        i = open + 1;
        read(head.slice(6).trim(), j - 1);
        i = j;
        continue;
      }
      const close = s.indexOf('}', open);
      const body = s.slice(open + 1, close);
      if (head.startsWith('@font-face')) rules.push({ media: null, at: 'font-face', selectors: [], decls: declarations(body) });
      else rules.push({ media, at: null, selectors: head.split(',').map((x) => x.trim()).filter(Boolean), decls: declarations(body) });
      i = close + 1;
    }
  };
  read(null, s.length);
  return rules;
}

// The custom properties declared by rules whose selector is exactly the given one.
function tokens(rules, selector) {
  const out = {};
  for (const r of rules) {
    if (r.media === null && r.selectors.includes(selector)) {
      for (const [k, v] of Object.entries(r.decls)) if (k.startsWith('--')) out[k] = v;
    }
  }
  return out;
}

// The largest width of a "(max-width: Npx)" condition, or null for any other.
function maxWidth(media) {
  const m = /^\(max-width:\s*([0-9.]+)px\)$/.exec(media || '');
  return m ? Number(m[1]) : null;
}

module.exports = { parse, tokens, maxWidth, declarations };
