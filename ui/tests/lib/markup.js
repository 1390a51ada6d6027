'use strict';
// A small reader of the markup that the pages' scripts produce, for the tests: it builds the
// element tree the way a browser would for this markup (void elements, self-closed SVG shapes,
// end tags closing what they match), decodes the entities the scripts write, and offers the
// queries the tests need: elements by attribute, the text inside an element, the text a person
// sees or hears (text nodes and the attributes read out), and the safety problems of a tree.

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decode(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[A-Za-z]+);/g, (whole, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return Object.prototype.hasOwnProperty.call(NAMED, e) ? NAMED[e] : whole;
  });
}

function node(name, attrs, parent) {
  return { name, attrs, children: [], parent };
}

// Returns the root of the tree: {name: '#root', children}. Text nodes are {text}.
function parse(html) {
  const s = String(html);
  const root = node('#root', {}, null);
  let cur = root;
  let i = 0;
  const n = s.length;
  while (i < n) {
    const lt = s.indexOf('<', i);
    const textEnd = lt < 0 ? n : lt;
    if (textEnd > i) cur.children.push({ text: decode(s.slice(i, textEnd)), parent: cur });
    if (lt < 0) break;
    if (s.startsWith('<!--', lt)) {
      const end = s.indexOf('-->', lt);
      i = end < 0 ? n : end + 3;
      continue;
    }
    if (s[lt + 1] === '!') {
      const end = s.indexOf('>', lt);
      i = end < 0 ? n : end + 1;
      continue;
    }
    if (s[lt + 1] === '/') {
      const end = s.indexOf('>', lt);
      const name = s.slice(lt + 2, end < 0 ? n : end).trim().toLowerCase();
      let up = cur;
      while (up && up.name !== name) up = up.parent;
      if (up && up.parent) cur = up.parent;
      i = end < 0 ? n : end + 1;
      continue;
    }
    if (!/[A-Za-z]/.test(s.charAt(lt + 1))) {
      cur.children.push({ text: '<', parent: cur });
      i = lt + 1;
      continue;
    }
    let j = lt + 1;
    while (j < n && !/[\s/>]/.test(s[j])) j++;
    const name = s.slice(lt + 1, j).toLowerCase();
    const attrs = {};
    let selfClosed = false;
    while (j < n && s[j] !== '>') {
      if (/\s/.test(s[j])) {
        j++;
        continue;
      }
      if (s[j] === '/') {
        selfClosed = true;
        j++;
        continue;
      }
      let k = j;
      while (k < n && !/[\s/>=]/.test(s[k])) k++;
      const an = s.slice(j, k).toLowerCase();
      let value = '';
      j = k;
      let w = j;
      while (w < n && /\s/.test(s[w])) w++;
      if (s[w] === '=') {
        let v = w + 1;
        while (v < n && /\s/.test(s[v])) v++;
        if (s[v] === '"' || s[v] === "'") {
          const q = s.indexOf(s[v], v + 1);
          value = s.slice(v + 1, q < 0 ? n : q);
          j = q < 0 ? n : q + 1;
        } else {
          let e = v;
          while (e < n && !/[\s>]/.test(s[e])) e++;
          value = s.slice(v, e);
          j = e;
        }
      }
      if (!Object.prototype.hasOwnProperty.call(attrs, an)) attrs[an] = decode(value);
      selfClosed = false;
    }
    const el = node(name, attrs, cur);
    cur.children.push(el);
    if (!VOID.has(name) && !selfClosed) cur = el;
    i = j + 1;
  }
  return root;
}

function walk(el, fn) {
  for (const c of el.children || []) {
    if (c.name !== undefined) {
      fn(c);
      walk(c, fn);
    }
  }
}

function all(root, pred) {
  const out = [];
  walk(root, (e) => {
    if (pred(e)) out.push(e);
  });
  return out;
}

// Elements carrying the attribute, with the value when one is given.
function byAttr(root, name, value) {
  return all(root, (e) => Object.prototype.hasOwnProperty.call(e.attrs, name) && (value === undefined || e.attrs[name] === value));
}

function textOf(el) {
  let out = '';
  for (const c of el.children || []) out += c.text !== undefined ? c.text : textOf(c);
  return out;
}

// Attributes whose values a person sees or hears.
const READ_OUT = ['title', 'aria-label', 'placeholder', 'alt', 'value'];

// Every piece of text a person is shown: text nodes (outside SVG shapes) and read-out attributes.
function visibleTexts(root) {
  const out = [];
  const visit = (el) => {
    for (const c of el.children || []) {
      if (c.text !== undefined) {
        if (c.text.trim() !== '') out.push(c.text);
      } else {
        for (const a of READ_OUT) if (Object.prototype.hasOwnProperty.call(c.attrs, a) && c.attrs[a] !== '') out.push(c.attrs[a]);
        visit(c);
      }
    }
  };
  visit(root);
  return out;
}

// The elements the pages write; anything else in a tree is an injection.
const ELEMENTS = new Set([
  'a', 'aside', 'b', 'button', 'code', 'details', 'div', 'fieldset', 'h1', 'h2', 'h3', 'h4', 'header', 'i', 'img', 'input', 'label',
  'legend', 'li', 'main', 'nav', 'option', 'output', 'p', 'pre', 'section', 'select', 'small', 'span', 'strong',
  'summary', 'table', 'tbody', 'td', 'textarea', 'th', 'thead', 'tr', 'ul', 'ol',
  'svg', 'path', 'rect', 'circle', 'line', 'polyline', 'polygon', 'ellipse', 'g',
]);

// Problems that a tree must not have: an element the pages never write, an event handler or an
// inline style attribute, an address that runs script.
function safetyProblems(root) {
  const problems = [];
  walk(root, (e) => {
    if (!ELEMENTS.has(e.name)) problems.push(`element <${e.name}>`);
    for (const [a, v] of Object.entries(e.attrs)) {
      if (a.startsWith('on')) problems.push(`attribute ${a} on <${e.name}>`);
      if (a === 'style') problems.push(`inline style on <${e.name}>`);
      if ((a === 'href' || a === 'src') && /^\s*javascript:/i.test(v)) problems.push(`script address on <${e.name}>`);
      if (!/^[a-z][a-z0-9-]*$/.test(a)) problems.push(`attribute name ${JSON.stringify(a)} on <${e.name}>`);
    }
  });
  return problems;
}

module.exports = { parse, decode, walk, all, byAttr, textOf, visibleTexts, safetyProblems };
