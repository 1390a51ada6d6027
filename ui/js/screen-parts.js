// What the main window's screens share (screens.js puts them together): escaping and
// translated text with markup, icons, setting rows, groups, help tooltips, notices, segmented
// switches; the screen data record with its visibility rules; the settings navigation and the
// settings page frame; and the few rules that the model and the window shell take from here
// (host titles, the active host mode, the elevation rule of a role switch, the countdown ring,
// the encoder line, the fingerprint alert).
//
// Loaded as a page script it publishes CorvaScreenParts and takes CorvaI18n and
// CorvaSettingsCatalog from the globals; as a module it exports the same object.
//
// The icons' shapes are copied from the Lucide icon set (npm package lucide-static 0.468.0;
// ui/tests/screens.test.js compares every copy with the package's drawing), under its licence:
//
//   ISC License
//
//   Copyright (c) for portions of Lucide are held by Cole Bemis 2013-2022 as part of Feather
//   (MIT). All other copyright (c) for Lucide are held by Lucide Contributors 2022.
//
//   Permission to use, copy, modify, and/or distribute this software for any purpose with or
//   without fee is hereby granted, provided that the above copyright notice and this permission
//   notice appear in all copies.
//
//   THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES WITH REGARD TO THIS
//   SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL
//   THE AUTHOR BE LIABLE FOR ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY
//   DAMAGES WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN ACTION OF
//   CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF OR IN CONNECTION WITH THE USE
//   OR PERFORMANCE OF THIS SOFTWARE.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./settings-catalog.js'));
  } else {
    root.CorvaScreenParts = factory(root.CorvaI18n, root.CorvaSettingsCatalog);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, C) {
  'use strict';

  const own = (o, k) => o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  const str = (v) => (typeof v === 'string' ? v : '');

  const THEMES = Object.freeze(['a', 'b', 'c']);
  const FORM_EMPTY = Object.freeze({ mode: 'id', address: '', server: '', id: '', fingerprint: '' });

  // ---- escaping and translated markup ---------------------------------------------------

  // Every text from a translation, the model or the program goes through here; attributes are
  // always written in double quotes, so the double quote is escaped and the single one is not.
  function esc(v) {
    const s = v === null || v === undefined ? '' : I.isMsg(v) ? I.tr(v) : String(v);
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  // One attribute with its value escaped, with the blank before it.
  function attr(name, value) {
    return ' ' + name + '="' + esc(value) + '"';
  }

  const MARK_OPEN = '\u0001';
  const MARK_CLOSE = '\u0002';
  const MARKS = /[\u0001\u0002]/g;
  const PLACED = /\u0001([A-Za-z_][A-Za-z0-9_]*)\u0002/g;

  // A translation whose parameters given as {html} go in as markup, the rest as escaped text.
  // The markup parameters travel through the translation as U+0001 name U+0002; the same two
  // characters are taken out of every text parameter, so that text cannot pose as one.
  function th(key, params) {
    const args = {};
    const html = {};
    if (isObject(params)) {
      for (const name of Object.keys(params)) {
        const v = params[name];
        if (isObject(v) && own(v, 'html')) {
          html[name] = String(v.html);
          args[name] = MARK_OPEN + name + MARK_CLOSE;
        } else {
          args[name] = typeof v === 'string' ? v.replace(MARKS, '') : v;
        }
      }
    }
    return esc(I.tr(I.msg(String(key), args))).replace(PLACED, (whole, name) => (own(html, name) ? html[name] : ''));
  }

  // The pages' policy allows no inline style attribute, so every "style" attribute of a tag
  // becomes "data-style" (the shell moves its value into the element's style object). Only
  // attributes inside tags are renamed: text, and attribute values, stay as written, so an
  // escaped user text that reads ' style="' is shown as it is.
  function cspSafe(html) {
    const s = html === null || html === undefined ? '' : String(html);
    const n = s.length;
    let out = '';
    let i = 0;
    while (i < n) {
      const lt = s.indexOf('<', i);
      if (lt < 0) {
        out += s.slice(i);
        break;
      }
      out += s.slice(i, lt);
      if (s.startsWith('<!--', lt)) {
        const end = s.indexOf('-->', lt + 4);
        const stop = end < 0 ? n : end + 3;
        out += s.slice(lt, stop);
        i = stop;
        continue;
      }
      if (!/[A-Za-z]/.test(s.charAt(lt + 1))) {
        out += '<';
        i = lt + 1;
        continue;
      }
      let j = lt + 1;
      while (j < n && !/[\s/>]/.test(s[j])) j++;
      out += s.slice(lt, j);
      while (j < n && s[j] !== '>') {
        if (/[\s/]/.test(s[j])) {
          out += s[j++];
          continue;
        }
        let k = j;
        while (k < n && !/[\s/>=]/.test(s[k])) k++;
        const name = s.slice(j, k);
        out += name.toLowerCase() === 'style' ? 'data-style' : name;
        j = k;
        let w = j;
        while (w < n && /\s/.test(s[w])) w++;
        if (s[w] === '=') {
          let v = w + 1;
          while (v < n && /\s/.test(s[v])) v++;
          let end = v;
          if (s[v] === '"' || s[v] === "'") {
            const q = s.indexOf(s[v], v + 1);
            end = q < 0 ? n : q + 1;
          } else {
            while (end < n && !/[\s>]/.test(s[end])) end++;
          }
          out += s.slice(j, end);
          j = end;
        }
      }
      if (j < n) {
        out += '>';
        j++;
      }
      i = j;
    }
    return out;
  }

  // ---- icons ----------------------------------------------------------------------------

  // name: [Lucide icon it is drawn from, its shapes]
  const ICON_TABLE = {
    copy: ['copy',
      '<rect width="14" height="14" x="8" y="8" rx="2" ry="2"/><path d="M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2"/>'],
    shield: ['shield',
      '<path d="M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 ' +
      '1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z"/>'],
    shieldcheck: ['shield-check',
      '<path d="M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 ' +
      '1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z"/><path d="m9 12 2 2 4-4"/>'],
    monitor: ['monitor',
      '<rect width="20" height="14" x="2" y="3" rx="2"/><line x1="8" x2="16" y1="21" y2="21"/><line x1="12" x2="12" y1="17" y2="21"/>'],
    zap: ['zap',
      '<path d="M4 14a1 1 0 0 1-.78-1.63l9.9-10.2a.5.5 0 0 1 .86.46l-1.92 6.02A1 1 0 0 0 13 10h7a1 1 0 0 1 .78 1.63l-9.9 10.2a.5.5 0 0 ' +
      '1-.86-.46l1.92-6.02A1 1 0 0 0 11 14z"/>'],
    wifi: ['wifi',
      '<path d="M12 20h.01"/><path d="M2 8.82a15 15 0 0 1 20 0"/><path d="M5 12.859a10 10 0 0 1 14 0"/>' +
      '<path d="M8.5 16.429a5 5 0 0 1 7 0"/>'],
    radio: ['radio',
      '<path d="M4.9 19.1C1 15.2 1 8.8 4.9 4.9"/><path d="M7.8 16.2c-2.3-2.3-2.3-6.1 0-8.5"/><circle cx="12" cy="12" r="2"/>' +
      '<path d="M16.2 7.8c2.3 2.3 2.3 6.1 0 8.5"/><path d="M19.1 4.9C23 8.8 23 15.1 19.1 19"/>'],
    server: ['server',
      '<rect width="20" height="8" x="2" y="2" rx="2" ry="2"/><rect width="20" height="8" x="2" y="14" rx="2" ry="2"/>' +
      '<line x1="6" x2="6.01" y1="6" y2="6"/><line x1="6" x2="6.01" y1="18" y2="18"/>'],
    link: ['link',
      '<path d="M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71"/>' +
      '<path d="M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71"/>'],
    sliders: ['sliders-horizontal',
      '<line x1="21" x2="14" y1="4" y2="4"/><line x1="10" x2="3" y1="4" y2="4"/><line x1="21" x2="12" y1="12" y2="12"/>' +
      '<line x1="8" x2="3" y1="12" y2="12"/><line x1="21" x2="16" y1="20" y2="20"/><line x1="12" x2="3" y1="20" y2="20"/>' +
      '<line x1="14" x2="14" y1="2" y2="6"/><line x1="8" x2="8" y1="10" y2="14"/><line x1="16" x2="16" y1="18" y2="22"/>'],
    key: ['key',
      '<path d="m15.5 7.5 2.3 2.3a1 1 0 0 0 1.4 0l2.1-2.1a1 1 0 0 0 0-1.4L19 4"/><path d="m21 2-9.6 9.6"/>' +
      '<circle cx="7.5" cy="15.5" r="5.5"/>'],
    lock: ['lock', '<rect width="18" height="11" x="3" y="11" rx="2" ry="2"/><path d="M7 11V7a5 5 0 0 1 10 0v4"/>'],
    refresh: ['refresh-cw',
      '<path d="M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8"/><path d="M21 3v5h-5"/>' +
      '<path d="M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16"/><path d="M8 16H3v5"/>'],
    trash: ['trash-2',
      '<path d="M3 6h18"/><path d="M19 6v14c0 1-1 2-2 2H7c-1 0-2-1-2-2V6"/><path d="M8 6V4c0-1 1-2 2-2h4c1 0 2 1 2 2v2"/>' +
      '<line x1="10" x2="10" y1="11" y2="17"/><line x1="14" x2="14" y1="11" y2="17"/>'],
    alert: ['triangle-alert',
      '<path d="m21.73 18-8-14a2 2 0 0 0-3.48 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.73-3"/><path d="M12 9v4"/><path d="M12 17h.01"/>'],
    check: ['circle-check', '<circle cx="12" cy="12" r="10"/><path d="m9 12 2 2 4-4"/>'],
    x: ['circle-x', '<circle cx="12" cy="12" r="10"/><path d="m15 9-6 6"/><path d="m9 9 6 6"/>'],
    clock: ['clock', '<circle cx="12" cy="12" r="10"/><polyline points="12 6 12 12 16 14"/>'],
    activity: ['activity',
      '<path d="M22 12h-2.48a2 2 0 0 0-1.93 1.46l-2.35 8.36a.25.25 0 0 1-.48 0L9.24 2.18a.25.25 0 0 0-.48 0l-2.35 8.36A2 2 0 0 1 4.49 ' +
      '12H2"/>'],
    gamepad: ['gamepad-2',
      '<line x1="6" x2="10" y1="11" y2="11"/><line x1="8" x2="8" y1="9" y2="13"/><line x1="15" x2="15.01" y1="12" y2="12"/>' +
      '<line x1="18" x2="18.01" y1="10" y2="10"/>' +
      '<path d="M17.32 5H6.68a4 4 0 0 0-3.978 3.59c-.006.052-.01.101-.017.152C2.604 9.416 2 14.456 2 16a3 3 0 0 0 3 3c1 0 1.5-.5 ' +
      '2-1l1.414-1.414A2 2 0 0 1 9.828 16h4.344a2 2 0 0 1 1.414.586L17 18c.5.5 1 1 2 1a3 3 0 0 0 ' +
      '3-3c0-1.545-.604-6.584-.685-7.258-.007-.05-.011-.1-.017-.151A4 4 0 0 0 17.32 5z"/>'],
    file: ['file', '<path d="M15 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V7Z"/><path d="M14 2v4a2 2 0 0 0 2 2h4"/>'],
    clipboard: ['clipboard',
      '<rect width="8" height="4" x="8" y="2" rx="1" ry="1"/>' +
      '<path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>'],
    volume: ['volume-2',
      '<path d="M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 ' +
      '1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z"/><path d="M16 9a5 5 0 0 1 0 6"/><path d="M19.364 18.364a9 9 0 0 0 0-12.728"/>'],
    folder: ['folder',
      '<path d="M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"/>'],
    power: ['power', '<path d="M12 2v10"/><path d="M18.4 6.6a9 9 0 1 1-12.77.04"/>'],
    users: ['users',
      '<path d="M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2"/><circle cx="9" cy="7" r="4"/><path d="M22 21v-2a4 4 0 0 0-3-3.87"/>' +
      '<path d="M16 3.13a4 4 0 0 1 0 7.75"/>'],
    chevron: ['chevron-down', '<path d="m6 9 6 6 6-6"/>'],
    eye: ['eye',
      '<path d="M2.062 12.348a1 1 0 0 1 0-.696 10.75 10.75 0 0 1 19.876 0 1 1 0 0 1 0 .696 10.75 10.75 0 0 1-19.876 0"/>' +
      '<circle cx="12" cy="12" r="3"/>'],
    gauge: ['gauge', '<path d="m12 14 4-4"/><path d="M3.34 19a10 10 0 1 1 17.32 0"/>'],
    plus: ['plus', '<path d="M5 12h14"/><path d="M12 5v14"/>'],
    keyboard: ['keyboard',
      '<path d="M10 8h.01"/><path d="M12 12h.01"/><path d="M14 8h.01"/><path d="M16 12h.01"/><path d="M18 8h.01"/><path d="M6 8h.01"/>' +
      '<path d="M7 16h10"/><path d="M8 12h.01"/><rect width="20" height="16" x="2" y="4" rx="2"/>'],
    panels: ['panels-top-left', '<rect width="18" height="18" x="3" y="3" rx="2"/><path d="M3 9h18"/><path d="M9 21V9"/>'],
    arrowright: ['arrow-right', '<path d="M5 12h14"/><path d="m12 5 7 7-7 7"/>'],
    star: ['star',
      '<path d="M11.525 2.295a.53.53 0 0 1 .95 0l2.31 4.679a2.123 2.123 0 0 0 1.595 1.16l5.166.756a.53.53 0 0 1 .294.904l-3.736 ' +
      '3.638a2.123 2.123 0 0 0-.611 1.878l.882 5.14a.53.53 0 0 1-.771.56l-4.618-2.428a2.122 2.122 0 0 0-1.973 0L6.396 21.01a.53.53 0 0 ' +
      '1-.77-.56l.881-5.139a2.122 2.122 0 0 0-.611-1.879L2.16 9.795a.53.53 0 0 1 .294-.906l5.165-.755a2.122 2.122 0 0 0 1.597-1.16z"/>'],
    pencil: ['pencil',
      '<path d="M21.174 6.812a1 1 0 0 0-3.986-3.987L3.842 16.174a2 2 0 0 0-.5.83l-1.321 4.352a.5.5 0 0 0 .623.622l4.353-1.32a2 2 0 0 0 ' +
      '.83-.497z"/><path d="m15 5 4 4"/>'],
    download: ['download',
      '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><polyline points="7 10 12 15 17 10"/><line x1="12" x2="12" y1="15" y2="3"/>'],
  };
  const ICON = Object.freeze(Object.fromEntries(Object.entries(ICON_TABLE).map(([k, [from, shapes]]) => [k,
    Object.freeze({ from, shapes })])));

  // A line icon in a 24 by 24 box drawn in the text colour; an unknown name gives an empty one.
  function ic(name, cls) {
    const shapes = typeof name === 'string' && own(ICON, name) ? ICON[name].shapes : '';
    const c = cls ? 'ic ' + esc(cls) : 'ic';
    return '<svg class="' + c +
      '" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" ' +
      'stroke-linejoin="round" aria-hidden="true" focusable="false">' + shapes + '</svg>';
  }

  // ---- shared markup --------------------------------------------------------------------

  const TONES = ['ok', 'err', 'warn', 'accent', 'soon'];
  const toneClass = (tone) => (TONES.includes(tone) ? ' ' + tone : '');

  // o: {tone, icon, html (the text as markup), role ("alert" or "status"), attrs, cls}
  function note(o) {
    const n = o || {};
    return '<div class="note' + toneClass(n.tone) + (n.cls ? ' ' + n.cls : '') + '"' +
      (n.role ? attr('role', n.role) : '') + (n.attrs ? ' ' + n.attrs : '') + '>' +
      (n.icon ? ic(n.icon) : '') + '<div class="note-text">' + (n.html || '') + '</div></div>';
  }

  function badge(tone, html, attrs) {
    return '<span class="badge' + toneClass(tone) + '"' + (attrs ? ' ' + attrs : '') + '>' + (html || '') + '</span>';
  }

  // Stands before every step that starts an administrator prompt.
  function uacNote() {
    return note({ icon: 'shield', html: esc(I.t('host.role.uac_note')), attrs: 'data-uac-note' });
  }

  const SOON = Object.freeze(['screen', 'sound_client', 'video', 'sound_host', 'security']);

  // A group of features that does not exist yet.
  function soonLine(which) {
    if (!SOON.includes(which)) throw new Error('unknown coming-soon line: ' + which);
    return note({ tone: 'soon', icon: 'clock', html: esc(I.t('settings.soon', { text: I.t('settings.soon.' + which) })),
      attrs: attr('data-soon', which).slice(1) });
  }

  // items: [{label (text) or html, attrs, on, disabled, title}]; o: {cls, attrs, label}
  function seg(items, o) {
    const opts = o || {};
    const inner = (Array.isArray(items) ? items : []).map((it) =>
      '<button type="button" class="seg-i' + (it.on ? ' on' : '') + '"' + (it.attrs ? ' ' + it.attrs : '') +
      ' aria-pressed="' + (it.on ? 'true' : 'false') + '"' + (it.disabled ? ' disabled' : '') +
      (it.title ? attr('title', it.title) : '') + '>' + (it.html !== undefined ? it.html : esc(it.label)) + '</button>').join('');
    return '<div class="seg' + (opts.cls ? ' ' + opts.cls : '') + '" role="group"' +
      (opts.label ? attr('aria-label', opts.label) + attr('title', opts.label) : '') + (opts.attrs ? ' ' + opts.attrs : '') + '>' + inner +
        '</div>';
  }

  // Fixed help identifiers of the rows that are not catalogue rows.
  const TIP_IDS = Object.freeze({ clientProfile: 'tip-client-profile', hostProfile: 'tip-host-profile',
    encoderNow: 'tip-host-encoder-now' });

  function tipId(scope, key) {
    return 'tip-' + scope + '-' + String(key).replace(/[^A-Za-z0-9]+/g, '-');
  }

  // The "?" help button and the tooltip it points at.
  function tip(id, text) {
    return '<span class="tip-wrap"><button type="button" class="tip-btn"' + attr('aria-label', I.t('common.tip_what')) +
      attr('aria-describedby', id) + '>?</button><span class="tip" role="tooltip"' + attr('id', id) + '>' + esc(text) + '</span></span>';
  }

  // One row of a settings page. o: {title (text or message), help, tip (the identifier of its
  // help, needed with help), marks, sub and control (markup), attrs, cls}.
  function row(o) {
    const r = o || {};
    if (esc(r.help) !== '' && !r.tip) throw new Error('a row with help needs the identifier of its tooltip: ' + esc(r.title));
    const help = esc(r.help) !== '' ? tip(r.tip, r.help) : '';
    return '<div class="row' + (r.cls ? ' ' + r.cls : '') + '"' + (r.attrs ? ' ' + r.attrs : '') + '>' +
      '<div class="row-text"><div class="row-title"><span class="row-name">' + esc(r.title) + '</span>' + help + (r.marks || '') +
        '</div>' +
      (r.sub ? '<div class="row-sub">' + r.sub + '</div>' : '') + '</div>' +
      (r.control ? '<div class="row-ctl">' + r.control + '</div>' : '') + '</div>';
  }

  const SCOPES = ['client', 'host'];

  // A row of a setting with its name (and unit) and help from the settings catalogue. The key
  // itself is never written as text: it belongs in the control's data-setting attribute.
  function settingRow(scope, key, o) {
    const e = SCOPES.includes(scope) ? C.settingHelp(scope, key) : null;
    if (!e) throw new Error('setting is not in settings-catalog.js: ' + scope + ' ' + key);
    const title = 'unit' in e ? e.name + ', ' + e.unit : e.name;
    return row(Object.assign({}, o, { title, help: e.help, tip: tipId(scope, key) }));
  }

  // A titled block of rows; its key is written only as data-group. o: {key, title, hint, head
  // (markup after the title), rows (markup), attrs}
  function group(o) {
    const g = o || {};
    return '<section class="group"' + attr('data-group', g.key) + (g.attrs ? ' ' + g.attrs : '') + '>' +
      '<div class="group-head"><h3 class="group-title">' + esc(g.title) + '</h3>' + (g.head || '') + '</div>' +
      (esc(g.hint) !== '' ? '<p class="group-hint">' + esc(g.hint) + '</p>' : '') + (g.rows || '') + '</section>';
  }

  // The one "Advanced" switch of all settings sections.
  function advancedToggle(on) {
    return '<label class="adv-toggle"><input type="checkbox" class="sw" data-advanced-toggle' + (on ? ' checked' : '') + '><span>' +
      esc(I.t('settings.advanced')) + '</span></label>';
  }

  // ---- the screen data record and what it shows ----------------------------------------

  const IDLE_SESSION = Object.freeze({ state: 'idle' });

  function sessOf(v) {
    const s = isObject(v) ? v : {};
    return Object.assign({
      active: false,
      chain: [],
      live: I.t('session.not_connected'),
      dot: 'off',
      info: { title: I.t('session.not_connected'), hint: '', cls: '', loud: false },
      timer: '',
      stalled: '',
      autoClose: null,
      v2: false,
      tele: [],
      vlabel: '',
      vtext: '',
      cap: null,
      ind: { cursor: 'na', capture: 'na' },
    }, s, { s: isObject(s.s) && typeof s.s.state === 'string' ? s.s : IDLE_SESSION });
  }

  const message = (v) => (I.isMsg(v) ? v : typeof v === 'string' ? v : '');
  const obj = (v) => (isObject(v) ? v : {});
  const list = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
  const orNull = (v) => (isObject(v) ? v : null);
  const mono = (v) => '<code class="mono">' + esc(v) + '</code>';
  const sub = (key) => esc(I.t(key));

  // The record with every field present, missing or malformed ones at their defaults: an empty
  // form, an idle session, empty lists, no views. Builders get the record in this form.
  function dataOf(data) {
    const d = obj(data);
    const f = obj(d.form);
    const hs = obj(d.hostSettings);
    const cd = obj(d.codec);
    const lc = obj(d.logCustom);
    return {
      mac: d.mac === true,
      form: {
        mode: f.mode === 'address' ? 'address' : 'id',
        address: str(f.address),
        server: str(f.server),
        id: str(f.id),
        fingerprint: str(f.fingerprint),
      },
      fpOpen: d.fpOpen === true,
      hosts: list(d.hosts),
      known: orNull(d.known),
      error: message(d.error),
      pinLen: num(d.pinLen) ? Math.max(0, Math.min(6, Math.trunc(d.pinLen))) : 0,
      sess: sessOf(d.sess),
      sessionCard: d.sessionCard === true,
      blocked: orNull(d.blocked),
      changed: obj(d.changed),
      streamMessage: message(d.streamMessage),
      clientSavedServer: str(d.clientSavedServer),
      settings: obj(d.settings),
      settingsLoaded: d.settingsLoaded === true,
      settingsMessage: message(d.settingsMessage),
      host: obj(d.host),
      appHost: obj(d.appHost),
      // The time drawn and when each host's view came (the clients' durations count on).
      now: num(d.now) ? d.now : 0,
      hostSeenAt: num(d.hostSeenAt) ? d.hostSeenAt : 0,
      appHostSeenAt: num(d.appHostSeenAt) ? d.appHostSeenAt : 0,
      appHostError: message(d.appHostError),
      hostRole: orNull(d.hostRole),
      hostRoleError: message(d.hostRoleError),
      roleFlow: orNull(d.roleFlow),
      hostSettings: {
        mode: hs.mode === 'app' ? 'app' : 'service',
        view: obj(hs.view),
        edits: obj(hs.edits),
        busy: hs.busy === true,
        message: message(hs.message),
        errors: obj(hs.errors),
      },
      codec: { view: orNull(cd.view), busy: cd.busy === true, message: message(cd.message) },
      autostart: orNull(d.autostart),
      autostartError: message(d.autostartError),
      logsError: message(d.logsError),
      language: ['auto', 'ru', 'en', 'de'].includes(d.language) ? d.language : 'auto',
      languageError: message(d.languageError),
      hostServers: obj(d.hostServers),
      serverFollow: Array.isArray(d.serverFollow) ? d.serverFollow.filter((m) => m === 'service' || m === 'app') : [],
      update: orNull(d.update),
      updateError: message(d.updateError),
      build: str(d.build),
      appVersion: str(d.appVersion),
      showAdvanced: d.showAdvanced === true,
      devUnlocked: d.devUnlocked === true,
      logCustom: { client: lc.client === true, host: lc.host === true },
    };
  }

  // What is shown when, in one place (d: a record from dataOf; shown: the screen shown).
  const VISIBLE = Object.freeze({
    // a navigation item marked advanced (host-network)
    advancedNavItem: (d, page, shown) => d.showAdvanced || page === shown,
    // the settings of host-network; without them the page holds only a note
    hostNetworkSettings: (d) => d.showAdvanced,
    // the "Diagnostics" heading with the developer page
    devNav: (d, shown) => d.devUnlocked || shown === 'dev',
    // rows marked advanced on any settings page
    advancedRow: (d) => d.showAdvanced,
    // the host mode switch "Settings for": not on macOS, where only the service's settings exist
    hostModeSwitch: (d) => !d.mac,
    // host-main: two columns with the role switch, else one card for the host of this Mac
    hostMainColumns: (d) => !d.mac,
    // the autostart group of app-launch
    autostartGroup: (d) => !d.mac,
    // the OpenH264 group and offer, the encoder choice, the encoder speed, the card warm-up
    windowsHostParts: (d) => !d.mac,
    // the updates group of app-about
    updateGroup: (d) => isObject(d.update) && d.update.supported === true,
  });

  // ---- settings navigation and page frame ----------------------------------------------

  const SETTINGS_TREE = Object.freeze([
    Object.freeze({ heading: 'settings.tree.client', pages: Object.freeze([
      { page: 'client-screen' }, { page: 'client-input' }, { page: 'client-sound' }, { page: 'client-quality' },
    ].map(Object.freeze)) }),
    Object.freeze({ heading: 'settings.tree.host', pages: Object.freeze([
      { page: 'host-access' }, { page: 'host-video' }, { page: 'host-sound' }, { page: 'host-network', mark: 'advanced' },
      { page: 'host-security', badge: 'stage10' },
    ].map(Object.freeze)) }),
    Object.freeze({ heading: 'settings.tree.app', pages: Object.freeze([
      { page: 'app-launch' }, { page: 'app-logs' }, { page: 'app-about' },
    ].map(Object.freeze)) }),
  ]);

  function navItem(page, shown, badgeName) {
    const on = page === shown;
    return '<button type="button" class="set-nav-i' + (on ? ' on' : '') + '"' + attr('data-nav', page) +
      (on ? ' aria-current="page"' : '') + '>' +
      '<span>' + esc(I.t('settings.page.' + page)) + '</span>' +
      (badgeName ? badge('soon', esc(I.t('settings.badge.' + badgeName))) : '') + '</button>';
  }

  function navSection(headingKey, items, extra) {
    return '<div class="set-nav-sec"' + (extra || '') + '><div class="set-nav-h">' + esc(I.t(headingKey)) + '</div>' + items + '</div>';
  }

  // The left column of every settings page.
  function settingsNav(shown, data) {
    const d = dataOf(data);
    let out = '';
    for (const section of SETTINGS_TREE) {
      const items = section.pages
        .filter((it) => it.mark !== 'advanced' || VISIBLE.advancedNavItem(d, it.page, shown))
        .map((it) => navItem(it.page, shown, it.badge))
        .join('');
      out += navSection(section.heading, items);
    }
    if (VISIBLE.devNav(d, shown)) out += navSection('settings.tree.diag', navItem('dev', shown), ' data-nav-diag');
    return '<nav class="set-nav"' + attr('aria-label', I.t('app.tab.settings')) + '>' + out + '</nav>';
  }

  const SETTINGS_PAGES = Object.freeze([
    'client-screen', 'client-input', 'client-sound', 'client-quality', 'host-access', 'host-video', 'host-sound',
    'host-network', 'host-security', 'app-launch', 'app-logs', 'app-about', 'dev',
  ]);
  const PAGE_HINTS = Object.freeze({
    'client-screen': 'client / screen',
    'client-input': 'client / input',
    'client-sound': 'client / sound',
    'client-quality': 'client / quality',
    'host-access': 'host / access',
    'host-video': 'host / video',
    'host-sound': 'host / sound',
    'host-network': 'host / network',
    'host-security': 'host / security',
    'app-launch': 'app / launch',
    'app-logs': 'app / logs',
    'app-about': 'app / about',
    dev: 'settings / dev',
  });
  const NO_ADVANCED_TOGGLE = Object.freeze(['host-security', 'app-launch', 'app-about', 'dev']);
  // Pages about the host's settings carry the chosen host mode on their outer element.
  const carriesHostMode = (page) => page === 'dev' || (page.startsWith('host-') && page !== 'host-main');

  // The frame of a settings page: the navigation, then a content column of the head line (the
  // page's title, what the page puts there, the "Advanced" switch), the top notes, the groups
  // and the bottom bar. parts: {head, top, main, bar} as markup. Returns the render result.
  function settingsPage(page, theme, data, parts) {
    const d = dataOf(data);
    const p = parts || {};
    const title = I.t('settings.page.' + page);
    const head = '<div class="set-head"><h1 class="set-title">' + esc(title) + '</h1>' +
      (p.head ? '<div class="set-head-items">' + p.head + '</div>' : '') +
      (NO_ADVANCED_TOGGLE.includes(page) ? '' : advancedToggle(d.showAdvanced)) + '</div>';
    const body = '<div class="set-layout"' + attr('data-settings-page', page) +
      (carriesHostMode(page) ? attr('data-host-settings', d.hostSettings.mode) : '') + '>' +
      settingsNav(page, d) + '<div class="set-content">' + head +
      (p.top ? '<div class="set-top">' + p.top + '</div>' : '') +
      '<div class="set-main">' + (p.main || '') + '</div>' +
      (p.bar ? '<div class="set-bar">' + p.bar + '</div>' : '') + '</div></div>';
    return { title, hint: PAGE_HINTS[page] || '', chrome: theme === 'c' ? 'settings/' + page : 'Corvane · ' + title, body };
  }

  // ---- rules the model and the shell share ---------------------------------------------

  const groupId = (digits) => digits.replace(/([0-9]{3})(?=[0-9])/g, '$1 ');

  // "ID " and the ID in three groups of three, or the address.
  function hostTitle(entry) {
    const e = obj(entry);
    if (e.mode === 'id') {
      const id = String(e.id === undefined || e.id === null ? '' : e.id);
      const digits = id.replace(/\s+/g, '');
      return 'ID ' + (/^[0-9]{9}$/.test(digits) ? groupId(digits) : id);
    }
    return str(e.address);
  }

  const APP_ACTIVE = ['starting', 'running', 'restarting', 'error'];
  const ROLES = ['off', 'app', 'unattended'];

  // The host whose card "This computer" shows: "app", "service" or "off".
  function activeHostMode(role, appHost) {
    if (isObject(role) && ROLES.includes(role.choice)) {
      return role.choice === 'app' ? 'app' : role.choice === 'unattended' ? 'service' : 'off';
    }
    return isObject(appHost) && APP_ACTIVE.includes(appHost.state) ? 'app' : 'service';
  }

  // Whether switching to the target goes through the administrator prompt.
  function roleNeedsUac(role, target) {
    const r = obj(role);
    if (target === r.choice) return target === 'unattended' && r.phase === 'service_not_running';
    return target === 'unattended' || r.choice === 'unattended';
  }

  // The countdown ring: radius 11 in a 28 by 28 box.
  const RING_CIRCUMFERENCE = 2 * Math.PI * 11;

  function ringOffset(frac) {
    const f = num(frac) ? Math.max(0, Math.min(1, frac)) : 0;
    return (RING_CIRCUMFERENCE * (1 - f)).toFixed(2);
  }

  const ENCODER_NAMES = Object.freeze(['nvenc', 'amf', 'vpl', 'openh264', 'videotoolbox', 'fake']);

  // The host's current encoder as {text, note} (note '' when none), or null without one.
  function encoderLine(enc) {
    if (!isObject(enc) || typeof enc.backend !== 'string' || enc.backend === '') return null;
    const name = ENCODER_NAMES.includes(enc.backend) ? I.t('encoder.name.' + enc.backend) : enc.backend;
    let codec = enc.codec === 'h264' ? 'H.264' : enc.codec === 'hevc' ? 'HEVC' : '';
    if (codec !== '' && enc.chroma === 'avc444') codec = I.t('settings.encoder.avc444', { codec });
    const adapter = str(enc.adapter);
    const text = name + (codec !== '' ? ', ' + codec : '') + (adapter !== '' ? ' (' + adapter + ')' : '');
    const wide = /^vpl_too_wide:([0-9]+)x([0-9]+)$/.exec(str(enc.note));
    let noteText = '';
    if (wide) noteText = I.t('settings.encoder.note.too_wide',
      { size: wide[1] + '×' + wide[2], adapter: adapter !== '' ? adapter : 'Intel' });
    else if (enc.note === 'vpl_lost') noteText = I.t('settings.encoder.note.lost');
    else if (enc.note === 'vpl_no_hevc') noteText = I.t('settings.encoder.note.no_hevc');
    return { text, note: noteText };
  }

  // The loud warning of a changed host key: rec {expected, observed}, the hint (the default one
  // when empty) and extra markup after it.
  function fpAlert(rec, hint, extra) {
    const r = obj(rec);
    const fp = (v) => (str(v) !== '' ? '<code class="mono">' + esc(v) + '</code>' : esc(I.t('connect.fp_alert.unknown')));
    return note({
      tone: 'err',
      icon: 'alert',
      role: 'alert',
      attrs: 'data-fp-changed',
      html: '<b>' + esc(I.t('connect.fp_alert.title')) + '</b>' +
        '<div class="fp-line">' + esc(I.t('connect.fp_alert.recorded')) + ' ' + fp(r.expected) + '</div>' +
        '<div class="fp-line">' + esc(I.t('connect.fp_alert.presented')) + ' ' + fp(r.observed) + '</div>' +
        '<div class="hint">' + (esc(hint) !== '' ? esc(hint) : esc(I.t('connect.fp_alert.hint'))) + '</div>' + (extra || ''),
    });
  }

  return Object.freeze({ RING_CIRCUMFERENCE, str, own, attr, esc, seg, ic, th, mono, badge, fpAlert, isObject, num,
    ringOffset, obj, note, toneClass, hostTitle, sub, groupId, list, ROLES, uacNote, roleNeedsUac,
    activeHostMode, VISIBLE, encoderLine, row, tip, TIP_IDS, group, settingRow, message,
    settingsPage, soonLine, THEMES, dataOf, FORM_EMPTY, SETTINGS_TREE, SETTINGS_PAGES, SOON, ICON,
    cspSafe, tipId, advancedToggle, settingsNav });
});
