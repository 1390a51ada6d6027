// The screen engine of the main window: turns one screen data record into the markup of one of
// the sixteen screens, in one of the three themes. It keeps no state: every render builds the
// whole body from the record that the frontend model assembles, so a change of theme or
// language redraws the current screen without losing anything the model holds. Besides the
// screens it holds what their markup shares (escaping, translated text with markup, icons,
// setting rows, groups, help tooltips, notices, segmented switches), the settings navigation
// with its visibility rules, the settings page frame, and the few rules that the model and the
// window shell take from here (host titles, the active host mode, the elevation rule of a role
// switch, the countdown ring, the encoder line).
//
// Loaded as a page script it publishes CorvaScreens and takes CorvaI18n, CorvaSettingsCatalog
// and CorvaQualityProfiles from the globals; as a module it exports the same object and imports
// the three as modules.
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
    module.exports = factory(require('./i18n.js'), require('./settings-catalog.js'), require('./quality-profiles.js'));
  } else {
    root.CorvaScreens = factory(root.CorvaI18n, root.CorvaSettingsCatalog, root.CorvaQualityProfiles);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, C, Q) {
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
    copy: ['copy', '<rect width="14" height="14" x="8" y="8" rx="2" ry="2"/><path d="M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2"/>'],
    shield: ['shield', '<path d="M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z"/>'],
    shieldcheck: ['shield-check', '<path d="M20 13c0 5-3.5 7.5-7.66 8.95a1 1 0 0 1-.67-.01C7.5 20.5 4 18 4 13V6a1 1 0 0 1 1-1c2 0 4.5-1.2 6.24-2.72a1.17 1.17 0 0 1 1.52 0C14.51 3.81 17 5 19 5a1 1 0 0 1 1 1z"/><path d="m9 12 2 2 4-4"/>'],
    monitor: ['monitor', '<rect width="20" height="14" x="2" y="3" rx="2"/><line x1="8" x2="16" y1="21" y2="21"/><line x1="12" x2="12" y1="17" y2="21"/>'],
    zap: ['zap', '<path d="M4 14a1 1 0 0 1-.78-1.63l9.9-10.2a.5.5 0 0 1 .86.46l-1.92 6.02A1 1 0 0 0 13 10h7a1 1 0 0 1 .78 1.63l-9.9 10.2a.5.5 0 0 1-.86-.46l1.92-6.02A1 1 0 0 0 11 14z"/>'],
    wifi: ['wifi', '<path d="M12 20h.01"/><path d="M2 8.82a15 15 0 0 1 20 0"/><path d="M5 12.859a10 10 0 0 1 14 0"/><path d="M8.5 16.429a5 5 0 0 1 7 0"/>'],
    radio: ['radio', '<path d="M4.9 19.1C1 15.2 1 8.8 4.9 4.9"/><path d="M7.8 16.2c-2.3-2.3-2.3-6.1 0-8.5"/><circle cx="12" cy="12" r="2"/><path d="M16.2 7.8c2.3 2.3 2.3 6.1 0 8.5"/><path d="M19.1 4.9C23 8.8 23 15.1 19.1 19"/>'],
    server: ['server', '<rect width="20" height="8" x="2" y="2" rx="2" ry="2"/><rect width="20" height="8" x="2" y="14" rx="2" ry="2"/><line x1="6" x2="6.01" y1="6" y2="6"/><line x1="6" x2="6.01" y1="18" y2="18"/>'],
    link: ['link', '<path d="M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71"/><path d="M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71"/>'],
    sliders: ['sliders-horizontal', '<line x1="21" x2="14" y1="4" y2="4"/><line x1="10" x2="3" y1="4" y2="4"/><line x1="21" x2="12" y1="12" y2="12"/><line x1="8" x2="3" y1="12" y2="12"/><line x1="21" x2="16" y1="20" y2="20"/><line x1="12" x2="3" y1="20" y2="20"/><line x1="14" x2="14" y1="2" y2="6"/><line x1="8" x2="8" y1="10" y2="14"/><line x1="16" x2="16" y1="18" y2="22"/>'],
    key: ['key', '<path d="m15.5 7.5 2.3 2.3a1 1 0 0 0 1.4 0l2.1-2.1a1 1 0 0 0 0-1.4L19 4"/><path d="m21 2-9.6 9.6"/><circle cx="7.5" cy="15.5" r="5.5"/>'],
    lock: ['lock', '<rect width="18" height="11" x="3" y="11" rx="2" ry="2"/><path d="M7 11V7a5 5 0 0 1 10 0v4"/>'],
    refresh: ['refresh-cw', '<path d="M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8"/><path d="M21 3v5h-5"/><path d="M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16"/><path d="M8 16H3v5"/>'],
    trash: ['trash-2', '<path d="M3 6h18"/><path d="M19 6v14c0 1-1 2-2 2H7c-1 0-2-1-2-2V6"/><path d="M8 6V4c0-1 1-2 2-2h4c1 0 2 1 2 2v2"/><line x1="10" x2="10" y1="11" y2="17"/><line x1="14" x2="14" y1="11" y2="17"/>'],
    alert: ['triangle-alert', '<path d="m21.73 18-8-14a2 2 0 0 0-3.48 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.73-3"/><path d="M12 9v4"/><path d="M12 17h.01"/>'],
    check: ['circle-check', '<circle cx="12" cy="12" r="10"/><path d="m9 12 2 2 4-4"/>'],
    x: ['circle-x', '<circle cx="12" cy="12" r="10"/><path d="m15 9-6 6"/><path d="m9 9 6 6"/>'],
    clock: ['clock', '<circle cx="12" cy="12" r="10"/><polyline points="12 6 12 12 16 14"/>'],
    activity: ['activity', '<path d="M22 12h-2.48a2 2 0 0 0-1.93 1.46l-2.35 8.36a.25.25 0 0 1-.48 0L9.24 2.18a.25.25 0 0 0-.48 0l-2.35 8.36A2 2 0 0 1 4.49 12H2"/>'],
    gamepad: ['gamepad-2', '<line x1="6" x2="10" y1="11" y2="11"/><line x1="8" x2="8" y1="9" y2="13"/><line x1="15" x2="15.01" y1="12" y2="12"/><line x1="18" x2="18.01" y1="10" y2="10"/><path d="M17.32 5H6.68a4 4 0 0 0-3.978 3.59c-.006.052-.01.101-.017.152C2.604 9.416 2 14.456 2 16a3 3 0 0 0 3 3c1 0 1.5-.5 2-1l1.414-1.414A2 2 0 0 1 9.828 16h4.344a2 2 0 0 1 1.414.586L17 18c.5.5 1 1 2 1a3 3 0 0 0 3-3c0-1.545-.604-6.584-.685-7.258-.007-.05-.011-.1-.017-.151A4 4 0 0 0 17.32 5z"/>'],
    file: ['file', '<path d="M15 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V7Z"/><path d="M14 2v4a2 2 0 0 0 2 2h4"/>'],
    clipboard: ['clipboard', '<rect width="8" height="4" x="8" y="2" rx="1" ry="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>'],
    volume: ['volume-2', '<path d="M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z"/><path d="M16 9a5 5 0 0 1 0 6"/><path d="M19.364 18.364a9 9 0 0 0 0-12.728"/>'],
    folder: ['folder', '<path d="M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"/>'],
    power: ['power', '<path d="M12 2v10"/><path d="M18.4 6.6a9 9 0 1 1-12.77.04"/>'],
    users: ['users', '<path d="M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2"/><circle cx="9" cy="7" r="4"/><path d="M22 21v-2a4 4 0 0 0-3-3.87"/><path d="M16 3.13a4 4 0 0 1 0 7.75"/>'],
    chevron: ['chevron-down', '<path d="m6 9 6 6 6-6"/>'],
    eye: ['eye', '<path d="M2.062 12.348a1 1 0 0 1 0-.696 10.75 10.75 0 0 1 19.876 0 1 1 0 0 1 0 .696 10.75 10.75 0 0 1-19.876 0"/><circle cx="12" cy="12" r="3"/>'],
    gauge: ['gauge', '<path d="m12 14 4-4"/><path d="M3.34 19a10 10 0 1 1 17.32 0"/>'],
    plus: ['plus', '<path d="M5 12h14"/><path d="M12 5v14"/>'],
    keyboard: ['keyboard', '<path d="M10 8h.01"/><path d="M12 12h.01"/><path d="M14 8h.01"/><path d="M16 12h.01"/><path d="M18 8h.01"/><path d="M6 8h.01"/><path d="M7 16h10"/><path d="M8 12h.01"/><rect width="20" height="16" x="2" y="4" rx="2"/>'],
    panels: ['panels-top-left', '<rect width="18" height="18" x="3" y="3" rx="2"/><path d="M3 9h18"/><path d="M9 21V9"/>'],
    arrowright: ['arrow-right', '<path d="M5 12h14"/><path d="m12 5 7 7-7 7"/>'],
    star: ['star', '<path d="M11.525 2.295a.53.53 0 0 1 .95 0l2.31 4.679a2.123 2.123 0 0 0 1.595 1.16l5.166.756a.53.53 0 0 1 .294.904l-3.736 3.638a2.123 2.123 0 0 0-.611 1.878l.882 5.14a.53.53 0 0 1-.771.56l-4.618-2.428a2.122 2.122 0 0 0-1.973 0L6.396 21.01a.53.53 0 0 1-.77-.56l.881-5.139a2.122 2.122 0 0 0-.611-1.879L2.16 9.795a.53.53 0 0 1 .294-.906l5.165-.755a2.122 2.122 0 0 0 1.597-1.16z"/>'],
    pencil: ['pencil', '<path d="M21.174 6.812a1 1 0 0 0-3.986-3.987L3.842 16.174a2 2 0 0 0-.5.83l-1.321 4.352a.5.5 0 0 0 .623.622l4.353-1.32a2 2 0 0 0 .83-.497z"/><path d="m15 5 4 4"/>'],
    download: ['download', '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><polyline points="7 10 12 15 17 10"/><line x1="12" x2="12" y1="15" y2="3"/>'],
  };
  const ICON = Object.freeze(Object.fromEntries(Object.entries(ICON_TABLE).map(([k, [from, shapes]]) => [k, Object.freeze({ from, shapes })])));

  // A line icon in a 24 by 24 box drawn in the text colour; an unknown name gives an empty one.
  function ic(name, cls) {
    const shapes = typeof name === 'string' && own(ICON, name) ? ICON[name].shapes : '';
    const c = cls ? 'ic ' + esc(cls) : 'ic';
    return '<svg class="' + c + '" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + shapes + '</svg>';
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
    return note({ tone: 'soon', icon: 'clock', html: esc(I.t('settings.soon', { text: I.t('settings.soon.' + which) })), attrs: attr('data-soon', which).slice(1) });
  }

  // items: [{label (text) or html, attrs, on, disabled, title}]; o: {cls, attrs, label}
  function seg(items, o) {
    const opts = o || {};
    const inner = (Array.isArray(items) ? items : []).map((it) =>
      '<button type="button" class="seg-i' + (it.on ? ' on' : '') + '"' + (it.attrs ? ' ' + it.attrs : '') +
      ' aria-pressed="' + (it.on ? 'true' : 'false') + '"' + (it.disabled ? ' disabled' : '') +
      (it.title ? attr('title', it.title) : '') + '>' + (it.html !== undefined ? it.html : esc(it.label)) + '</button>').join('');
    return '<div class="seg' + (opts.cls ? ' ' + opts.cls : '') + '" role="group"' +
      (opts.label ? attr('aria-label', opts.label) + attr('title', opts.label) : '') + (opts.attrs ? ' ' + opts.attrs : '') + '>' + inner + '</div>';
  }

  // Fixed help identifiers of the rows that are not catalogue rows.
  const TIP_IDS = Object.freeze({ clientProfile: 'tip-client-profile', hostProfile: 'tip-host-profile', encoderNow: 'tip-host-encoder-now' });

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
      '<div class="row-text"><div class="row-title"><span class="row-name">' + esc(r.title) + '</span>' + help + (r.marks || '') + '</div>' +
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
    return '<label class="adv-toggle"><input type="checkbox" class="sw" data-advanced-toggle' + (on ? ' checked' : '') + '><span>' + esc(I.t('settings.advanced')) + '</span></label>';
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
    return '<button type="button" class="set-nav-i' + (on ? ' on' : '') + '"' + attr('data-nav', page) + (on ? ' aria-current="page"' : '') + '>' +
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
    if (wide) noteText = I.t('settings.encoder.note.too_wide', { size: wide[1] + '×' + wide[2], adapter: adapter !== '' ? adapter : 'Intel' });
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

  // ---- the screens ----------------------------------------------------------------------

  // The body of a screen whose own builder is still to come: its title and hint.
  function minimalBody(name, title, hint) {
    return '<section class="screen-min"' + attr('data-screen-min', name) + '><h1>' + esc(title) + '</h1>' +
      (hint ? '<p class="hint">' + esc(hint) + '</p>' : '') + '</section>';
  }

  // ---- the connect screen ----------------------------------------------------------------

  // Placeholders of the shapes the fields take: a fingerprint has eight groups after its prefix.
  const CONNECT_PLACEHOLDER = Object.freeze({ id: '271 951 601', address: '192.168.1.24:47989', fingerprint: 'ZV1-7A3F-22C9-5B10-QK4D-M8XT-P2RW-H6NC-0JZE' });
  const folded = (v) => str(v).trim().toLowerCase();
  const mono = (v) => '<code class="mono">' + esc(v) + '</code>';
  const SHORT_FP = /^(ZV1-[A-Z0-9]{4})(?:-[A-Z0-9]{4})+-([A-Z0-9]{4})$/;

  // The first group, "…" and the last group of a fingerprint of three or more groups; anything
  // else whole.
  function shortFingerprint(fp) {
    const s = str(fp);
    const m = SHORT_FP.exec(s);
    return m ? m[1] + '…' + m[2] : s;
  }

  // Whether an empty PIN field means the favourite's stored PIN (the connect command fills it).
  // A saved PIN without a fingerprint waits for a key (its old one was removed): it goes with the
  // key the user confirms next, or with the one the journal records by then.
  function savedPinApplies(d) {
    const e = d.known;
    if (!e || e.favorite !== true || e.pin_saved !== true) return false;
    if (d.form.mode === 'id' && (folded(e.server) === '' || folded(d.form.server) !== folded(e.server))) return false;
    const typed = folded(d.form.fingerprint);
    const bound = folded(e.pin_fingerprint);
    if (bound === '') return typed === '' || (e.trusted === true && typed === folded(e.fingerprint));
    return typed === '' || typed === bound;
  }

  function hostChanged(d, e) {
    return str(e.fingerprint_changed) !== '' || own(d.changed, e.key);
  }

  const linkBtn = (action, html, extra) => '<button type="button" class="link"' + attr('data-action', action) + (extra || '') + '>' + html + '</button>';
  const navLink = (key) => '<button type="button" class="link" data-nav="app-launch">' + esc(I.t(key)) + '</button>';

  function modeSwitch(d) {
    return seg([
      { label: I.t('connect.mode.id'), attrs: 'data-mode="id"', on: d.form.mode === 'id' },
      { label: I.t('connect.mode.address'), attrs: 'data-mode="address"', on: d.form.mode === 'address' },
    ], { cls: 'conn-mode', label: I.t('connect.label.mode') });
  }

  function hostInput(d) {
    const f = d.form.mode;
    return '<input class="input conn-host" type="text"' + attr('data-field', f) + attr('value', d.form[f]) +
      attr('placeholder', CONNECT_PLACEHOLDER[f]) + attr('aria-label', I.t(f === 'id' ? 'connect.label.id' : 'connect.label.address')) +
      ' spellcheck="false" autocomplete="off">';
  }

  function pasteButton() {
    return '<button type="button" class="link paste-btn" data-action="paste-clip"' + attr('title', I.t('connect.paste.title')) + '>' +
      ic('clipboard') + '<span>' + esc(I.t('connect.paste.button')) + '</span></button>';
  }

  const PIN_DOTS = Object.freeze({ a: 'pin-dots', b: 'b-pin', c: 'c-pin' });

  function pinDots(theme, n) {
    let dots = '';
    for (let i = 0; i < 6; i++) dots += i < n ? '<i class="f"></i>' : '<i></i>';
    return '<span class="' + PIN_DOTS[theme] + '" data-pin-dots aria-hidden="true">' + dots + '</span>';
  }

  // The PIN field: never a value in the markup (the shell puts the typed PIN back after a draw).
  function pinField(theme, d) {
    const stored = savedPinApplies(d);
    const show = I.t('connect.pin.show');
    return '<span class="pin-row"><span class="pin-field"><input class="input" type="password" data-pin inputmode="numeric" maxlength="6" autocomplete="off" spellcheck="false"' +
      attr('placeholder', I.t(stored ? 'connect.pin.saved' : 'connect.pin.placeholder')) + (stored ? ' data-pin-from-store' : '') +
      attr('aria-label', I.t('connect.label.pin')) + '><button type="button" class="pin-eye" data-action="pin-eye"' + attr('aria-label', show) + attr('title', show) + '>' +
      ic('eye') + '</button></span>' + pinDots(theme, d.pinLen) + '</span>';
  }

  function serverLine(d) {
    const server = d.form.server.trim();
    if (server === '') {
      return '<div class="conn-server warn" data-server-line>' + ic('alert') + '<span>' + esc(I.t('connect.server.missing')) + '</span> ' + navLink('connect.server.set') + '</div>';
    }
    return '<div class="conn-server" data-server-line><span>' + th('connect.server.via', { server: { html: mono(server) } }) + '</span> · ' + navLink('connect.server.change') + '</div>';
  }

  // The fingerprint badge, in its order of precedence; theme c shows a short English word.
  function fpBadge(theme, d) {
    const c = theme === 'c';
    const typed = d.form.fingerprint.trim();
    const trusted = d.known !== null && d.known.trusted === true;
    const pick = (tone, icon, key, word) => badge(tone, (icon ? ic(icon) : '') + esc(c ? word : I.t(key)), 'data-fp-badge="' + key.split('.').pop() + '"');
    if (d.blocked) return pick('err', 'alert', 'connect.known.changed', 'fp changed');
    if (trusted && typed !== '' && typed !== str(d.known.fingerprint)) return pick('err', 'alert', 'connect.fp.mismatch', 'mismatch');
    if (trusted) return pick('ok', 'shieldcheck', 'connect.fp.known', 'known');
    if (typed !== '') return pick('accent', '', 'connect.fp.manual', 'pinned');
    return pick('warn', 'alert', 'connect.fp.first', 'TOFU');
  }

  function fpBlock(theme, d) {
    const open = d.blocked !== null || d.form.fingerprint.trim() !== '' || d.fpOpen;
    const c = theme === 'c';
    if (!open) {
      return '<div class="conn-fp fold" data-fp-folded>' + (c ? '' : '<span class="label">' + esc(I.t('connect.label.fp_short')) + '</span>') +
        '<span class="hint">' + esc(I.t('connect.fp.line_hint')) + '</span> ' + linkBtn('fp-open', esc(I.t('connect.fp.set'))) + '</div>';
    }
    return '<div class="conn-fp" data-fp-open>' + (c ? '' : '<label class="label">' + esc(I.t('connect.label.fp')) + '</label>') +
      '<div class="conn-fp-field"><input class="input mono" type="text" data-field="fingerprint"' + attr('value', d.form.fingerprint) +
      attr('placeholder', CONNECT_PLACEHOLDER.fingerprint) + attr('aria-label', I.t('connect.label.fp')) + ' spellcheck="false" autocomplete="off">' +
      fpBadge(theme, d) + '</div></div>';
  }

  function connectButton(theme, d) {
    const off = d.sess.active || d.blocked !== null;
    return '<button type="button" class="btn primary" data-action="connect"' + (off ? ' disabled' : '') + '>' +
      (theme === 'c' ? '' : ic('zap')) + '<span>' + esc(I.t('common.connect')) + '</span></button>';
  }

  const cardShown = (d) => d.sessionCard && d.sess.s.state !== 'idle';

  function statusLine(d) {
    if (esc(d.error) !== '') return '<div class="conn-status err" data-status>' + ic('alert') + '<span>' + esc(d.error) + '</span></div>';
    if (!cardShown(d)) return '<div class="conn-status" data-status><span class="dot off"></span><span>' + esc(I.t('session.not_connected')) + '</span></div>';
    return '<div class="conn-status" data-status></div>';
  }

  function collapsedLine(d) {
    const s = d.sess.s;
    const target = str(s.target) !== '' ? str(s.target) : d.form.mode === 'address' ? d.form.address : d.form.id;
    return '<div class="hint conn-collapsed" data-form-collapsed>' + esc(I.t(d.pinLen > 0 ? 'connect.collapsed.pin' : 'connect.collapsed.plain', { target })) + '</div>';
  }

  // Under the form, the way out: the recorded key of the host removed after a confirmation.
  function blockedAlert(d) {
    if (!d.blocked) return '';
    const remove = '<div class="fp-actions"><button type="button" class="btn danger sm" data-action="forget-key">' + ic('trash') + '<span>' +
      esc(I.t('connect.fp_alert.remove')) + '</span></button></div>';
    return fpAlert(d.blocked, '', remove);
  }

  function formA(d) {
    const id = d.form.mode === 'id';
    const host = '<div class="conn-block conn-host-block"><div class="conn-label"><label class="label">' + esc(I.t(id ? 'connect.label.id' : 'connect.label.address')) + '</label>' +
      (id ? pasteButton() : '') + '</div>' + hostInput(d) + '<div class="hint">' + esc(I.t(id ? 'connect.sub.id_a' : 'connect.sub.address_a')) + '</div></div>';
    const pin = '<div class="conn-block"><label class="label">' + esc(I.t('connect.label.pin')) + '</label>' + pinField('a', d) + '</div>';
    return '<div class="conn-form card" data-connect-form><div class="conn-row">' + host + pin + '</div>' + (id ? serverLine(d) : '') + fpBlock('a', d) +
      blockedAlert(d) + '<div class="conn-btns">' + connectButton('a', d) + '</div>' + statusLine(d) + '</div>';
  }

  function formB(d) {
    const id = d.form.mode === 'id';
    const host = '<div class="conn-block conn-host-block"><div class="conn-label"><label class="label">' + esc(I.t(id ? 'connect.label.id' : 'connect.label.address')) + '</label>' +
      (id ? pasteButton() : '') + '</div>' + hostInput(d) + '<div class="hint">' + esc(I.t(id ? 'connect.sub.id_b' : 'connect.sub.address_b')) + '</div></div>';
    const pin = '<div class="conn-block"><label class="label">' + esc(I.t('connect.label.pin')) + '</label>' + pinField('b', d) + '</div>';
    return '<div class="conn-form card" data-connect-form><div class="conn-block"><label class="label">' + esc(I.t('connect.label.mode')) + '</label>' + modeSwitch(d) + '</div>' +
      '<div class="conn-row">' + host + pin + '</div>' + (id ? serverLine(d) : '') + fpBlock('b', d) + blockedAlert(d) +
      '<div class="conn-btns">' + connectButton('b', d) + '</div>' + statusLine(d) + '</div>';
  }

  const kv = (key, value) => '<div class="kv"><span class="kv-k">' + esc(key) + '</span><span class="kv-v">' + value + '</span></div>';

  function formC(d) {
    const id = d.form.mode === 'id';
    let lines = kv(I.t('connect.c.mode'), modeSwitch(d));
    if (id) {
      lines += kv(I.t('connect.label.id'), hostInput(d) + '<span class="hint">' + esc(I.t('connect.c.digits')) + '</span>' + pasteButton());
      lines += kv(I.t('connect.c.server'), serverLine(d));
    } else {
      lines += kv(I.t('connect.c.address'), hostInput(d) + '<span class="hint">' + esc(I.t('connect.c.addr_hint')) + '</span>');
    }
    lines += kv('PIN', pinField('c', d)) + kv(I.t('connect.c.fp'), fpBlock('c', d));
    return '<div class="conn-form card" data-connect-form><div class="label">session · connect</div>' + lines + blockedAlert(d) +
      '<div class="conn-btns">' + connectButton('c', d) + '<span class="conn-state mono">state: ' + esc(d.sess.s.state) + '</span></div>' + statusLine(d) + '</div>';
  }

  // The close button of a finished card, with the countdown ring while the card closes itself.
  function closeButton(d) {
    const close = I.t('common.close');
    const ac = d.sess.autoClose;
    if (!isObject(ac)) return linkBtn('session-dismiss', ic('x'), attr('aria-label', close) + attr('title', close));
    const secs = num(ac.s) ? Math.max(0, Math.trunc(ac.s)) : 0;
    const c = RING_CIRCUMFERENCE.toFixed(2);
    return linkBtn('session-dismiss',
      '<svg class="ring" viewBox="0 0 28 28" width="28" height="28" aria-hidden="true" focusable="false"><circle class="track" cx="14" cy="14" r="11"/>' +
      '<circle class="bar" data-ring cx="14" cy="14" r="11" stroke-dasharray="' + c + '" stroke-dashoffset="' + ringOffset(ac.frac) + '"/></svg>' +
      ic('x') + '<span class="autoclose-count" data-autoclose-count aria-hidden="true">' + secs + '</span>',
      ' data-autoclose' + attr('aria-label', close) + attr('title', I.t('connect.session.autoclose', { s: secs })));
  }

  const NO_CODE = ['clean', 'host_disconnected'];

  function sessionNote(d) {
    const s = d.sess.s;
    const info = obj(d.sess.info);
    if (s.state === 'stalled') return note({ icon: 'alert', html: esc(I.t('connect.session.stalled_note')), attrs: 'data-stalled-note' });
    if (s.state !== 'closed') return '';
    const code = num(s.exit_code) ? esc(I.t('connect.session.code', { code: s.exit_code })) : '';
    const log = str(s.log) !== '' ? '<div class="sess-log">' + esc(I.t('connect.session.log', { path: s.log })) + '</div>' : '';
    if (s.exit === 'fingerprint_changed' && !d.blocked) {
      return fpAlert(s.fingerprint_changed, info.hint, (code ? '<div>' + code + '</div>' : '') + log);
    }
    const tone = info.cls === 'ok' || info.cls === 'err' ? info.cls : '';
    return note({
      tone,
      icon: tone === 'ok' ? 'check' : 'alert',
      attrs: attr('data-exit', str(s.exit)).slice(1),
      html: '<b>' + esc(info.title) + '</b>' + (code && !NO_CODE.includes(s.exit) ? ' ' + code : '') +
        (esc(info.hint) !== '' ? '<div class="sess-hint">' + esc(info.hint) + '</div>' : '') + log,
    });
  }

  function sessionCard(theme, d) {
    const v = d.sess;
    const s = v.s;
    const live = s.state === 'connected' || s.state === 'stalled';
    const done = !v.active;
    const title = theme === 'c' ? '<div class="label">session</div>' : '<div class="sess-title">' + ic('activity') + '<span>' + esc(I.t('connect.session.title')) + '</span></div>';
    const head = '<div class="sess-head"><span class="dot' + toneClass(v.dot) + (v.dot === 'off' ? ' off' : '') + '"></span><span class="sess-live">' + esc(v.live) + '</span>' +
      (s.state === 'stalled' ? ' <span class="mono" data-stalled>' + esc(v.stalled) + '</span>' : '') +
      (live ? ' · <span class="mono" data-timer>' + esc(v.timer) + '</span>' : '') +
      (str(s.target) !== '' ? ' <span class="mono sess-target">' + esc(s.target) + '</span>' : '') +
      (s.state === 'closed' ? '<span class="sess-close">' + closeButton(d) + '</span>' : '') + '</div>';
    const links = (Array.isArray(v.chain) ? v.chain : []).map((l) => '<span class="link ' + esc(obj(l).s) + '">' + esc(obj(l).t) + '</span>');
    const chain = '<div class="chain">' + links.join(ic('arrowright')) + '</div>';
    let body = '';
    if (live && esc(v.vtext) !== '') body += '<div class="sess-video">' + esc(I.t('connect.session.video', { text: v.vtext })) + '</div>';
    if (live && isObject(v.cap)) body += '<div class="hint" data-cap-note>' + ic('alert') + esc(v.cap.text) + '</div>';
    if (v.active) body += '<div class="hint">' + esc(I.t('connect.session.keys')) + '</div>';
    if (live && !v.v2) body += '<div class="hint">' + ic('clock') + esc(I.t('connect.session.v1')) + '</div>';
    body += sessionNote(d);
    let actions = '';
    if (v.active) {
      if (live) {
        actions += '<button type="button" class="btn" data-action="show-stream">' + ic('monitor') + '<span>' + esc(I.t('connect.session.show')) + '</span></button>';
        if (esc(d.streamMessage) !== '') actions += '<span class="hint" role="status">' + esc(d.streamMessage) + '</span>';
      }
      actions += '<button type="button" class="btn" data-action="disconnect"' + (s.state === 'closing' ? ' disabled' : '') + '>' + ic('power') + '<span>' + esc(I.t('common.disconnect')) + '</span></button>';
    } else {
      actions += '<button type="button" class="btn primary" data-action="connect"' + (d.blocked ? ' disabled' : '') + '><span>' + esc(I.t('connect.session.reconnect')) + '</span></button>' +
        '<button type="button" class="btn" data-action="open-logs">' + ic('folder') + '<span>' + esc(I.t('connect.session.open_logs')) + '</span></button>';
    }
    return '<section class="card sess-card' + (done ? ' done' : '') + '" data-session-card' + attr('data-state', s.state) + '>' + title + head + chain + body +
      '<div class="sess-actions">' + actions + '</div></section>';
  }

  // One row of the host list.
  function hostRow(theme, d, e) {
    const changed = hostChanged(d, e);
    const trusted = e.trusted === true;
    const fav = e.favorite === true;
    const title = hostTitle(e);
    const ownName = str(e.name) !== '';
    const fp = str(e.fingerprint);
    const server = str(e.server).trim();
    const sub = (ownName ? title + ' · ' : '') + (fp !== '' ? shortFingerprint(fp) : I.t('connect.known.no_fp')) +
      (e.mode === 'id' && server !== '' && server !== d.clientSavedServer.trim() ? ' · ' + server : '');
    const dot = '<span class="dot ' + (changed ? 'warn' : trusted ? 'ok' : 'off') + '"></span>';
    const key = attr('data-key', e.key);
    const pinMark = fav && e.pin_saved === true ? badge('accent', ic('key') + 'PIN', attr('title', I.t('connect.known.pin_saved')).slice(1) + ' data-pin-saved') : '';
    const starTitle = I.t(fav ? 'connect.known.fav_remove' : 'connect.known.fav_add');
    const star = '<button type="button" class="link star' + (fav ? ' on' : '') + '" data-action="fav-toggle"' + key + ' aria-pressed="' + (fav ? 'true' : 'false') + '"' +
      attr('title', starTitle) + attr('aria-label', starTitle) + '>' + ic('star') + '</button>';
    const editTitle = I.t('connect.known.fav_edit');
    const pencil = fav ? '<button type="button" class="link" data-action="fav-edit"' + key + attr('title', editTitle) + attr('aria-label', editTitle) + '>' + ic('pencil') + '</button>' : '';
    const name = '<div class="host-name">' + esc(ownName ? e.name : title) + '</div>';
    const open = '<div class="host-row' + (fav ? ' fav' : '') + (changed ? ' changed' : '') + '" data-action="pick"' + key + ' role="button" tabindex="0">';
    if (theme === 'c') {
      const mark = changed ? badge('warn', 'fp changed', 'data-host-changed') + ' ' : '';
      const forget = '<button type="button" class="link" data-action="forget"' + key + '>' + esc(I.t('connect.known.forget')) + '</button>';
      return open + dot + '<div class="host-main">' + name + '<div class="host-sub"' + attr('title', fp) + '>' + mark + esc(sub) + ' · ' +
        esc(I.t(trusted ? 'connect.known.known_c' : 'connect.known.recent')) + '</div></div><div class="host-btns">' + pinMark + star + pencil + forget + '</div></div>';
    }
    const lead = theme === 'b' ? '<span class="avatar">' + (e.mode === 'id' ? 'ID' : 'IP') + '</span>' : dot;
    const trust = changed ? badge('warn', ic('alert') + esc(I.t('connect.known.changed')), 'data-host-changed')
      : trusted ? badge('ok', esc(I.t('connect.known.trusted'))) : badge('', esc(I.t('connect.known.recent')));
    const forgetTitle = I.t('connect.known.forget_title');
    const forget = '<button type="button" class="link" data-action="forget"' + key + attr('title', forgetTitle) + attr('aria-label', forgetTitle) + '>' + ic('trash') + '</button>';
    return open + lead + '<div class="host-main">' + name + '<div class="host-sub"' + attr('title', fp) + '>' + esc(sub) + '</div></div>' +
      '<div class="host-side">' + trust + '<div class="host-btns">' + pinMark + star + pencil + forget + '</div></div></div>';
  }

  function hostList(theme, d) {
    if (d.hosts.length === 0) return '<p class="hint" data-hosts-empty>' + esc(I.t(theme === 'c' ? 'connect.known.empty_c' : 'connect.known.empty')) + '</p>';
    return '<div class="host-list">' + d.hosts.map((e) => hostRow(theme, d, e)).join('') + '</div>';
  }

  function buildConnect(theme, d) {
    const title = I.t('connect.title');
    const hint = I.t('connect.hint');
    const chrome = theme === 'c' ? 'client/connect' : I.t(theme === 'b' ? 'connect.chrome.b' : 'connect.chrome.a');
    const collapsed = d.sess.active;
    const card = cardShown(d) ? sessionCard(theme, d) : '';
    let main;
    let side;
    if (theme === 'a') {
      main = (collapsed ? '' : modeSwitch(d)) + card + (collapsed ? collapsedLine(d) : formA(d));
      side = '<h2 class="conn-head">' + esc(I.t('connect.known.head_a')) + '</h2>' + hostList(theme, d);
    } else if (theme === 'b') {
      main = card + (collapsed ? collapsedLine(d) : formB(d));
      side = '<h2 class="conn-head">' + esc(I.t('connect.known.head_b')) + '</h2>' + hostList(theme, d) +
        note({ tone: 'accent', icon: 'shieldcheck', html: esc(I.t('connect.known.note')) });
    } else {
      main = card + (collapsed ? collapsedLine(d) : formC(d));
      side = '<div class="label">' + esc(I.t('connect.c.known')) + '</div>' + hostList(theme, d);
    }
    const body = '<div class="conn-grid" data-connect-screen><div class="conn-main">' + main + '</div><aside class="conn-side">' + side + '</aside></div>';
    return { title, hint, chrome, body };
  }


  // ---- the host main screen ---------------------------------------------------------------

  // A button of an action; label is markup. extra: further attributes, each with its blank.
  function actionBtn(action, label, cls, extra) {
    return '<button type="button" class="btn' + (cls ? ' ' + cls : '') + '"' + attr('data-action', action) + (extra || '') + '>' + label + '</button>';
  }

  const alertNote = (m, attrs) => (esc(m) !== '' ? note({ tone: 'err', icon: 'alert', role: 'alert', html: esc(m), attrs }) : '');
  const statusOf = (view) => (isObject(obj(view).status) ? view.status : null);
  const noData = () => I.t('common.no_data');

  // A device ID with a blank after every group of three digits followed by a further digit.
  function idText(v) {
    const s = typeof v === 'number' && Number.isInteger(v) ? String(v) : str(v);
    if (s === '') return noData();
    return /^[0-9]+$/.test(s) ? groupId(s) : s;
  }

  // What to tell the person who connects: the host's ID, its fingerprint and "Share access…".
  function identityBlock(labelKey, status) {
    const id = obj(obj(status).identity);
    const fp = str(id.fingerprint);
    return '<div class="hm-identity" data-host-identity><div class="label">' + esc(I.t(labelKey)) + '</div>' +
      '<div class="hm-id mono" data-host-id>' + esc(idText(id.device_id)) + '</div>' +
      '<div class="label">' + esc(I.t('host.fp')) + '</div>' +
      '<div class="hm-fp mono" data-host-fp>' + esc(fp !== '' ? fp : noData()) + '</div>' +
      actionBtn('share-open', ic('copy') + '<span>' + esc(I.t('host.share.open')) + '</span>', 'primary') + '</div>';
  }

  const RDV_STATES = ['registered', 'connecting', 'error'];

  // The rendezvous registration of a host status as one text.
  function registrationText(rdv) {
    const r = obj(rdv);
    const state = str(r.state);
    if (state === '') return noData();
    if (state === 'off') return I.t('host.rdv.off');
    let out = RDV_STATES.includes(state) ? I.t('host.rdv.' + state) : state;
    if (str(r.server) !== '') out += ' ' + r.server;
    if (state === 'error' && str(r.error) !== '') out += ': ' + r.error;
    return out;
  }

  // Version, direct address, registration and PIN of a host, one paragraph each.
  function hostFacts(status) {
    const s = obj(status);
    const p = (key, v, a) => '<p class="hm-fact"' + (a || '') + '>' + esc(I.t(key, { v })) + '</p>';
    const version = str(obj(s.service).version);
    const rdv = obj(s.rendezvous);
    let out = p('host.facts.version', version !== '' ? version : noData(), ' data-fact="version"');
    if (str(s.listen) !== '') out += p('host.facts.listen', s.listen, ' data-fact="listen"');
    out += p('host.facts.registration', registrationText(rdv), ' data-fact="registration"');
    out += p('host.facts.pin', I.t(s.pin_set === true ? 'host.facts.pin_set' : 'host.facts.pin_unset'), ' data-fact="pin"');
    if (s.pin_set !== true && str(rdv.state) !== '' && rdv.state !== 'off') out += note({ tone: 'warn', icon: 'alert', html: esc(I.t('host.facts.pin_note')), attrs: 'data-pin-note' });
    return '<div class="hm-facts">' + out + '</div>';
  }

  // The connected clients of a host with the files each has sent; action: the disconnect action.
  // clock {seen, now}: when the view came and the time drawn; a duration counts on from the
  // view's (the shell updates the cells in place each second from data-client-since).
  function clientsTable(view, action, clock) {
    const c0 = obj(clock);
    const seen = num(c0.seen) ? c0.seen : 0;
    const drawn = num(c0.now) ? c0.now : 0;
    const v = obj(view);
    if (v.level === 't0') return '<p class="hint" data-clients-t0>' + esc(I.t('host.clients.t0')) + '</p>';
    const clients = list(obj(v.status).clients);
    const files = list(v.files);
    const head = ['host.clients.fp', 'host.clients.path', 'host.clients.addr', 'host.clients.duration'].map((k) => '<th>' + esc(I.t(k)) + '</th>').join('') + '<th></th>';
    let rows = '';
    for (const c of clients) {
      const session = num(c.session) ? String(c.session) : str(c.session);
      const secs = num(c.duration_s) ? Math.max(0, Math.trunc(c.duration_s)) : 0;
      const shown = seen > 0 && drawn >= seen ? secs + Math.floor((drawn - seen) / 1000) : secs;
      rows += '<tr' + attr('data-client', session) + '><td class="mono">' + esc(c.client_fingerprint) + '</td><td>' + esc(c.path) + '</td><td class="mono">' + esc(c.peer_ip) + '</td>' +
        '<td' + (seen > 0 ? attr('data-client-since', String(seen - secs * 1000)) : '') + '>' + esc(I.t('host.clients.seconds', { n: shown })) + '</td><td>' +
        actionBtn(action, esc(I.t('common.disconnect')), 'danger sm', attr('data-session', session)) + '</td></tr>';
      for (const f of files) {
        if (String(f.session) !== session) continue;
        const count = num(f.files) ? f.files : 1;
        const t = count === 1 ? I.t('host.clients.files_one', { name: str(f.name) }) : I.t('host.clients.files_many', { n: count, name: str(f.name) });
        rows += '<tr class="hm-file"' + attr('data-files-session', session) + '><td colspan="5">' + ic('file') + '<span>' + esc(t) + '</span></td></tr>';
      }
    }
    return '<table class="hm-clients" data-clients' + attr('data-level', str(v.level)) + '><thead><tr>' + head + '</tr></thead><tbody>' + rows + '</tbody></table>';
  }

  const APP_STATES = ['off', 'starting', 'running', 'restarting', 'error'];
  const appStateOf = (appHost) => (APP_STATES.includes(obj(appHost).state) ? appHost.state : 'off');
  const appActive = (appHost) => appStateOf(appHost) !== 'off';
  const PHASES = Object.freeze(['off', 'app_needs_pin', 'app_starting', 'app_running', 'app_restarting', 'app_error', 'service_starting',
    'service_running', 'service_stopping', 'service_not_running', 'scm_unknown', 'switching']);
  const roleKnown = (role) => isObject(role) && ROLES.includes(role.choice);

  // The step the role panel shows: the model's, else the PIN step the screen opens by itself
  // when the app mode was chosen but its PIN is gone.
  function flowOf(d) {
    if (isObject(d.roleFlow) && typeof d.roleFlow.step === 'string') return d.roleFlow;
    const role = d.hostRole;
    if (isObject(role) && role.phase === 'app_needs_pin' && d.appHost.pin_set !== true) return { target: 'app', step: 'pin', total: 1, uac: false, implicit: true };
    return null;
  }

  const stepLead = (n, flow) => (flow.total === 2 ? esc(I.t('host.role.step', { n, total: 2 })) + ' ' : '');

  const CONFIRM_TEXTS = Object.freeze({ app: ['host.role.confirm.app', 'host.role.confirm.sub.app'], off: ['host.role.confirm.off', 'host.role.confirm.sub.off'] });

  function confirmTexts(target, choice) {
    if (own(CONFIRM_TEXTS, target)) return CONFIRM_TEXTS[target];
    if (choice === 'unattended') return ['host.role.confirm.again', 'host.role.confirm.sub.again'];
    return ['host.role.confirm.on', choice === 'app' ? 'host.role.confirm.sub.on_from_app' : 'host.role.confirm.sub.on'];
  }

  // The two PIN fields of a form that sets a PIN; the shell reads and empties them at the click.
  function pinPair(attrName, placeholder, again) {
    const field = (n, ph) => '<input class="input pin-input" type="password" inputmode="numeric" maxlength="6" autocomplete="new-password"' +
      attr(attrName, n) + attr('placeholder', ph) + attr('aria-label', ph) + '>';
    return '<div class="pin-pair">' + field('1', placeholder) + field('2', again) + '</div>';
  }

  function roleFlowPanel(d, flow) {
    const role = obj(d.hostRole);
    const title = (html) => '<h3 class="flow-title">' + html + '</h3>';
    let inner = '';
    if (flow.step === 'pin') {
      const second = flow.total === 2;
      inner = title(stepLead(1, flow) + esc(I.t('host.role.pin.title'))) + '<p class="hint">' + esc(I.t('host.role.pin.text')) + '</p>' +
        pinPair('data-app-pin', I.t('host.role.pin.placeholder'), I.t('common.again')) +
        '<div class="flow-btns">' + actionBtn('app-host-pin', esc(I.t(second ? 'host.role.pin.save' : 'host.role.pin.save_on')), 'primary') +
        (flow.implicit ? '' : actionBtn('role-flow-cancel', esc(I.t('common.cancel')))) + '</div>' +
        alertNote(d.appHostError, 'data-app-host-error') + (second ? '<p class="hint">' + esc(I.t('host.role.pin.next')) + '</p>' : '');
    } else if (flow.step === 'confirm') {
      const [t, sub] = confirmTexts(flow.target, role.choice);
      const clients = num(flow.clients) && flow.clients > 0
        ? note({ tone: 'warn', icon: 'users', role: 'alert', attrs: 'data-role-clients', html: esc(I.t('host.role.confirm.sub.off_clients', { clients: flow.clients })) })
        : '';
      inner = title(stepLead(2, flow) + esc(I.t(t))) + (flow.uac ? '<p>' + esc(I.t(sub)) + '</p>' : '') + clients + (flow.uac ? uacNote() : '') +
        '<div class="flow-btns">' + actionBtn('role-flow-continue', esc(I.t('common.continue')), 'primary') + actionBtn('role-flow-cancel', esc(I.t('common.cancel'))) + '</div>';
    } else if (flow.step === 'progress') {
      inner = '<p class="flow-progress">' + esc(I.t('host.role.switching')) + '</p>' + (flow.uac ? uacNote() : '');
    } else if (flow.step === 'done') {
      const id = obj(obj(statusOf(d.appHost.host)).identity).device_id;
      const pending = id === undefined || id === null || id === '';
      // Until the host says its ID, the text in its place reads as text, not as an ID.
      const idBlock = pending ? '<div class="hm-pending" data-role-flow-id data-host-id-pending>' + esc(I.t('host.id.pending')) + '</div>'
        : '<div class="hm-id mono" data-role-flow-id>' + esc(idText(id)) + '</div>';
      inner = title(esc(I.t('host.role.done.title'))) + '<div class="label">' + esc(I.t('host.id.app')) + '</div>' +
        idBlock + '<p class="hint">' + esc(I.t('host.role.done.text')) + '</p>' +
        '<div class="flow-btns">' + actionBtn('role-flow-close', esc(I.t('common.done')), 'primary') + '</div>';
    }
    return '<div class="role-flow"' + attr('data-role-flow', flow.step) + (flow.implicit ? ' data-role-flow-implicit' : '') + '>' + inner + '</div>';
  }

  // The switch of the three host roles with the phase, the steps and the outcome.
  function roleSwitch(d, flow) {
    const label = '<div class="label">' + esc(I.t('host.role.title')) + '</div>';
    const role = d.hostRole;
    if (!roleKnown(role)) {
      return '<div class="role-switch" data-host-role="unknown">' + label + '<p class="hint">' + esc(I.t('host.role.unknown')) + '</p>' + alertNote(d.hostRoleError, 'data-role-error') + '</div>';
    }
    const buttons = ROLES.map((r) => {
      const on = role.choice === r;
      const uac = roleNeedsUac(role, r) ? ' ' + badge('warn', ic('shield') + esc(I.t('host.role.uac_badge')), 'data-uac-badge') : '';
      return '<button type="button" class="role-opt' + (on ? ' on' : '') + '"' + attr('data-host-role-set', r) + ' aria-pressed="' + (on ? 'true' : 'false') + '"' +
        (role[r + '_allowed'] === false ? ' disabled' : '') + '><span class="role-opt-text"><span class="role-opt-title">' + esc(I.t('host.role.' + r + '.title')) + uac + '</span>' +
        '<span class="role-opt-cap hint">' + esc(I.t('host.role.' + r + '.cap')) + '</span></span></button>';
    }).join('');
    const more = '<details class="role-more"><summary>' + esc(I.t('host.role.more')) + '</summary><ul>' +
      ROLES.map((r) => '<li><b>' + esc(I.t('host.role.' + r + '.title')) + '</b> ' + esc(I.t('host.role.' + r + '.desc')) + '</li>').join('') + '</ul></details>';
    const phase = str(role.phase);
    const phaseText = PHASES.includes(phase) ? esc(I.t('host.role.phase.' + phase)) : '';
    return '<div class="role-switch"' + attr('data-host-role', role.choice) + '>' + label + '<div class="role-btns">' + buttons + '</div>' + more +
      '<p class="role-phase"' + attr('data-role-phase', phase) + '>' + phaseText + '</p>' + (flow ? roleFlowPanel(d, flow) : '') +
      (esc(role.reason) !== '' ? '<p class="hint" data-role-reason>' + esc(role.reason) + '</p>' : '') +
      alertNote(role.message, 'data-role-message') + alertNote(d.hostRoleError, 'data-role-error') + '</div>';
  }

  // The state of the app-mode host with its facts, messages, Retry and Refresh.
  function appHostCard(d, flow) {
    const a = d.appHost;
    const state = appStateOf(a);
    const restarts = num(a.restarts) && a.restarts !== 0 ? ' ' + I.t('host.app.restarts', { n: a.restarts }) : '';
    const status = statusOf(a.host);
    let out = '<p class="hm-app-line">' + esc(I.t('host.app.line', { state: I.t('host.app.state.' + state) }) + restarts) + '</p>';
    if (status) out += hostFacts(status);
    out += alertNote(a.message, 'data-app-host-message');
    if (!(flow && flow.step === 'pin')) out += alertNote(d.appHostError, 'data-app-host-error');
    if (state === 'error') {
      const blocked = roleKnown(d.hostRole) && d.hostRole.app_start_allowed === false;
      out += '<div class="hm-btns">' + actionBtn('app-host-start', esc(I.t('common.retry')), 'primary', blocked ? ' disabled' : '') + '</div>' +
        (blocked ? '<p class="hint" data-app-start-blocked>' + esc(I.t('host.app.start_blocked')) + '</p>' : '');
    } else if (state !== 'off') {
      out += '<div class="hm-btns">' + actionBtn('app-host-refresh', ic('refresh') + '<span>' + esc(I.t('common.refresh')) + '</span>') + '</div>';
    }
    return '<div class="hm-app"' + attr('data-app-host', state) + '>' + out + '</div>';
  }

  function autostartOffer(d) {
    const a = d.autostart;
    if (!isObject(a) || a.enabled !== false || !roleKnown(d.hostRole) || d.hostRole.choice !== 'app') return '';
    return note({ icon: 'power', attrs: 'data-autostart-offer', html: esc(I.t('host.autostart_offer')) + ' ' + actionBtn('autostart-on', esc(I.t('set.general.app.autostart.name')), 'sm') }) +
      alertNote(d.autostartError, 'data-autostart-error');
  }

  function hostMainWindows(d) {
    const mode = activeHostMode(d.hostRole, d.appHost);
    const flow = flowOf(d);
    const svc = statusOf(d.host);
    const appStatus = statusOf(d.appHost.host);
    let left;
    if (mode === 'app') {
      left = appStatus ? identityBlock('host.id.app', appStatus)
        : '<div class="label">' + esc(I.t('host.mode.app')) + '</div><div class="hm-pending" data-host-id-pending>' + esc(I.t('host.id.pending')) + '</div>';
    } else if (mode === 'off' && !svc) {
      left = '<div class="label">' + esc(I.t('host.service.label')) + '</div><div class="hm-value">' + esc(I.t('host.service.off')) + '</div>';
    } else if (!svc) {
      left = '<div class="label">' + esc(I.t('host.service.label')) + '</div><div class="hm-value" data-host-no-answer>' + esc(I.t('host.service.no_answer')) + '</div>' +
        '<p class="hint">' + esc(esc(d.host.error) !== '' ? d.host.error : I.t('host.service.waiting')) + '</p>';
    } else {
      left = identityBlock('host.id.service', svc);
    }
    if (mode !== 'off') left += '<p class="hint" data-pin-hint>' + esc(I.t('host.pin_hint')) + '</p>';
    let right = roleSwitch(d, flow);
    if (mode !== 'app' && svc) {
      right += '<div class="hm-service" data-host-service>' + hostFacts(svc) + alertNote(d.host.error, 'data-host-error') +
        '<div class="hm-btns">' + actionBtn('host-refresh', ic('refresh') + '<span>' + esc(I.t('common.refresh')) + '</span>') + '</div></div>';
    }
    if (appActive(d.appHost) || mode === 'app') right += appHostCard(d, flow);
    const activeView = mode === 'app' ? d.appHost.host : d.host;
    const clock = { seen: mode === 'app' ? d.appHostSeenAt : d.hostSeenAt, now: d.now };
    const clients = statusOf(activeView) ? '<section class="card hm-clients-card">' + clientsTable(activeView, mode === 'app' ? 'app-host-disconnect' : 'disconnect-client', clock) + '</section>' : '';
    const offers = autostartOffer(d) + (VISIBLE.windowsHostParts(d) ? codecOffer(d.codec) : '');
    return '<div class="hm" data-host-main' + attr('data-hm-mode', mode) + '>' + (offers ? '<div class="hm-offers">' + offers + '</div>' : '') +
      '<div class="hm-cols"><section class="card hm-left"' + attr('data-hm-left', mode) + '>' + left + '</section>' +
      '<section class="card hm-right">' + right + '</section></div>' + clients + '</div>';
  }

  const PERMS = ['screen_recording', 'accessibility'];
  const PERM_STATES = Object.freeze({ granted: 'ok', denied: 'warn', not_determined: 'warn', unknown: 'warn' });

  function macPermissions(status) {
    if (!isObject(status.permissions)) return '';
    const p = status.permissions;
    let missing = false;
    const lines = PERMS.map((name) => {
      const state = own(PERM_STATES, p[name]) ? p[name] : 'unknown';
      if (state !== 'granted') missing = true;
      const b = badge(PERM_STATES[state], esc(I.t('host.mac.perm.state.' + state)), attr('data-perm-state', state).slice(1));
      return '<p class="hm-perm"' + attr('data-perm', name) + '>' + th('host.mac.perm.line', { name: I.t('host.mac.perm.' + name), state: { html: b } }) + '</p>';
    }).join('');
    const warn = missing ? note({ tone: 'err', icon: 'alert', attrs: 'data-perm-missing', html: esc(I.t('host.mac.perm.missing')) + ' ' + actionBtn('mac-permissions', esc(I.t('host.mac.grant')), 'primary sm') }) : '';
    const disk = '<div class="hm-perm-disk"><b>' + esc(I.t('host.mac.perm.full_disk')) + '</b> <span class="hint">' + esc(I.t('host.mac.perm.full_disk_hint')) + '</span>' +
      '<div class="hm-btns">' + actionBtn('mac-full-disk', esc(I.t('host.mac.perm.full_disk_open')), 'sm') + actionBtn('mac-reveal-host', esc(I.t('host.mac.perm.full_disk_reveal')), 'sm') + '</div></div>';
    return '<div class="hm-perms" data-mac-perms><div class="label">' + esc(I.t('host.mac.perms')) + '</div>' + lines + warn + disk + '</div>';
  }

  function hostMainMac(d) {
    const status = statusOf(d.host);
    const refresh = actionBtn('host-refresh', ic('refresh') + '<span>' + esc(I.t('common.refresh')) + '</span>');
    let inner = '<div class="label">' + esc(I.t('host.mac.title')) + '</div>';
    if (!status) {
      inner += '<div class="hm-value" data-host-no-answer>' + esc(I.t('host.mac.no_answer')) + '</div><p class="hint">' +
        esc(esc(d.host.error) !== '' ? d.host.error : I.t('host.mac.waiting')) + '</p>' + note({ icon: 'clock', html: esc(I.t('host.mac.agent_note')) }) +
        '<div class="hm-btns">' + actionBtn('mac-agent-start', esc(I.t('host.mac.start')), 'primary') + actionBtn('mac-permissions', esc(I.t('host.mac.grant'))) + refresh + '</div>';
    } else {
      inner += identityBlock('host.id.mac', status) + hostFacts(status) + clientsTable(d.host, 'disconnect-client', { seen: d.hostSeenAt, now: d.now }) + macPermissions(status) +
        '<div class="label">' + esc(I.t('host.mac.change_pin')) + '</div>' + pinPair('data-host-pin', I.t('host.mac.new_pin'), I.t('common.again')) +
        '<div class="hm-btns">' + actionBtn('host-pin', esc(I.t('host.mac.change_pin')), 'primary') + refresh + actionBtn('mac-agent-stop', esc(I.t('host.mac.stop')), 'danger') + '</div>' +
        alertNote(d.host.error, 'data-host-error');
    }
    const m = d.hostSettings.message;
    if (esc(m) !== '') inner += '<p class="hm-mac-msg" role="status" data-mac-message>' + esc(m) + '</p>';
    return '<div class="hm" data-host-main data-hm-mode="mac"><section class="card hm-mac" data-mac-host>' + inner + '</section></div>';
  }

  function buildHostMain(theme, d) {
    const title = I.t('host.title');
    const hint = I.t(d.mac ? 'host.mac.hint' : 'host.hint');
    const body = VISIBLE.hostMainColumns(d) ? hostMainWindows(d) : hostMainMac(d);
    return { title, hint, chrome: I.t(d.mac ? 'host.mac.chrome' : 'host.chrome'), body };
  }

  // ---- encoder status and the software codec -------------------------------------------

  // The publisher's licence of its prebuilt library; the program opens it (openh264_license).
  const OPENH264_LICENSE_URL = 'https://www.openh264.org/BINARY_LICENSE.txt';
  const OPENH264_ATTRIBUTION = 'OpenH264 Video Codec provided by Cisco Systems, Inc.';

  // The encoder status of the host whose settings the pages show, while its channel is up.
  function encoderOf(d) {
    const view = d.hostSettings.mode === 'app' ? obj(d.appHost.host) : d.host;
    if (view.connected !== true) return null;
    const s = statusOf(view);
    return s && isObject(s.encoder) ? s.encoder : null;
  }

  function encoderGroup(d, more) {
    const enc = encoderOf(d);
    const line = encoderLine(enc);
    const sub = line
      ? '<span' + attr('data-encoder-now', enc.backend) + '>' + esc(line.text) + '</span>' +
        (line.note !== '' ? note({ tone: 'warn', icon: 'alert', html: esc(line.note), attrs: 'data-encoder-note' }) : '')
      : '<span data-encoder-now="none">' + esc(I.t('settings.encoder.none')) + '</span>';
    const first = row({ title: I.t('settings.encoder.title'), help: I.t('settings.encoder.help'), tip: TIP_IDS.encoderNow, sub, attrs: 'data-encoder-row' });
    return group({ key: 'encoding', title: I.t('settings.group.encoding'), rows: first + (more || '') });
  }

  function codecInstallButton(c) {
    const off = c.busy || (isObject(c.view) && c.view.available === false);
    return actionBtn('openh264-install', ic('download') + '<span>' + esc(I.t('settings.codec.install')) + '</span>', 'primary sm', off ? ' disabled' : '');
  }

  function codecAttribution(view, attrName) {
    const text = str(obj(view).attribution) !== '' ? view.attribution : OPENH264_ATTRIBUTION;
    return '<div class="codec-attr"><span class="hint"' + ' ' + attrName + '>' + esc(text) + '</span> ' +
      actionBtn('openh264-license', esc(I.t('settings.codec.license')), 'ghost sm', attr('title', OPENH264_LICENSE_URL)) + '</div>';
  }

  function codecRestart(view) {
    const r = Array.isArray(obj(view).restart) ? view.restart : [];
    let buttons = '';
    if (r.includes('service')) buttons += actionBtn('host-admin-restart', esc(I.t('settings.host.restart_service_btn')), 'sm') + uacNote();
    if (r.includes('app')) buttons += actionBtn('openh264-restart-app', esc(I.t('settings.host.restart_host_btn')), 'sm');
    if (buttons === '') return '';
    return '<div class="codec-restart" data-openh264-restart><p>' + esc(I.t('settings.codec.restart_note')) + '</p>' + buttons + '</div>';
  }

  function codecOffer(c) {
    const v = c.view;
    if (!isObject(v) || v.offer !== true) return '';
    return note({ tone: 'err', icon: 'alert', attrs: 'data-openh264-offer', html: esc(I.t('settings.codec.offer')) + '<div class="codec-offer-btns">' + codecInstallButton(c) + '</div>' +
      codecAttribution(v, 'data-openh264-attribution') + (v.needs_admin === true ? uacNote() : '') });
  }

  function codecGroup(c) {
    const v = c.view;
    const g = (rows) => group({ key: 'openh264', title: I.t('settings.group.codec'), rows });
    if (!isObject(v)) {
      // Until the first answer; a failed status request shows as the codec message.
      const failed = esc(c.message) !== '' ? '<p class="codec-status" role="status" data-openh264-message>' + esc(c.message) + '</p>' : '';
      return g(settingRow('host', 'openh264', { sub: esc(I.t('settings.codec.checking')), attrs: 'data-openh264-checking' }) + failed);
    }
    const installed = v.installed === true;
    const mark = ' ' + (installed
      ? badge('ok', esc(I.t('settings.codec.installed', { version: str(v.version) })), 'data-openh264-installed="' + esc(str(v.version)) + '"')
      : badge('warn', esc(I.t('settings.codec.not_installed')), 'data-openh264-installed="no"'));
    let sub = esc(I.t('settings.codec.sub')) + ' ' + esc(I.t(v.hw_encoder === true ? 'settings.codec.hw_found' : 'settings.codec.hw_missing'));
    if (v.needs_admin === true && !installed) sub += ' ' + esc(I.t('settings.codec.uac'));
    if (v.available === false) sub += ' ' + esc(I.t('settings.codec.no_host'));
    const control = installed ? actionBtn('openh264-remove', ic('trash') + '<span>' + esc(I.t('settings.codec.remove')) + '</span>', 'sm', c.busy ? ' disabled' : '') : codecInstallButton(c);
    let rows = settingRow('host', 'openh264', { marks: mark, sub, control });
    if (v.needs_admin === true) rows += uacNote();
    rows += codecAttribution(v, 'data-openh264-cisco');
    if (str(v.license_text) !== '') rows += '<details class="codec-license"><summary>' + esc(I.t('settings.codec.license_text')) + '</summary><pre data-openh264-license-text>' + esc(v.license_text) + '</pre></details>';
    const msg = c.busy ? I.t('settings.codec.busy') : esc(c.message) !== '' ? c.message : message(v.message);
    rows += '<p class="codec-status" role="status" data-openh264-message>' + esc(msg) + '</p>' + codecRestart(v);
    return g(rows);
  }

  // ---- host settings pages ---------------------------------------------------------------

  const DIRECTIONS = Object.freeze([['off', 'settings.opt.off'], ['to_client', 'settings.opt.clip_to_client'], ['to_host', 'settings.opt.clip_to_host'], ['both', 'settings.opt.clip_both']]);
  // Options of the host selects, as [value, label key] or [value, fixed label].
  const HOST_OPTIONS = Object.freeze({
    'video.codec': [['hevc', '=HEVC'], ['h264', '=H.264']],
    'video.chroma': [['yuv444', '=4:4:4'], ['yuv420', '=4:2:0']],
    'video.warm': [['off', 'settings.opt.off'], ['activity', 'settings.opt.warm_activity'], ['nvml', '=NVIDIA (NVML)']],
    'video.preset': [['p4', '=P4'], ['p5', '=P5'], ['p6', '=P6']],
    'video.ltr': [['auto', 'settings.opt.auto'], ['off', 'settings.opt.off']],
    'encoder.backend': [['auto', 'settings.opt.auto'], ['nvenc', '=NVIDIA'], ['amf', '=AMD'], ['vpl', '=Intel']],
    'transport.cc': [['gcc-min', 'settings.opt.auto'], ['fixed', 'settings.opt.cc_fixed']],
    'clipboard.direction': DIRECTIONS,
    'files.direction': DIRECTIONS,
  });
  const HOST_BOOLS = Object.freeze(['rendezvous.enabled', 'rendezvous.direct', 'transport.nack', 'audio.enabled', 'nat.port_mapping', 'video.avc444_auto',
    'host.resolution_switch', 'video.fec', 'encoder.intel_avc444']);
  // [min, max] as shown; HOST_SCALE: the factor of the one shown in a larger unit.
  const HOST_NUMBERS = Object.freeze({ 'host.display': [0, 15], 'video.fps': [1, 480], 'transport.fixed_bitrate_bps': [0.1, 1000], 'audio.bitrate_kbps': [64, 192] });
  const HOST_SCALE = Object.freeze({ 'transport.fixed_bitrate_bps': 1000000 });
  // The product defaults shown while the host's values are not known; sent only once edited.
  const HOST_UNKNOWN_DEFAULTS = Object.freeze({ 'rendezvous.enabled': true, 'files.direction': 'both' });
  const HOST_MODES = ['service', 'app'];

  const strings = (v) => (Array.isArray(v) ? v.filter((k) => typeof k === 'string') : []);
  const missing = (v) => v === undefined || v === null;

  // What the host pages show for the chosen mode.
  function hostSettingsOf(d) {
    const hs = d.hostSettings;
    const view = obj(hs.view);
    return {
      mode: hs.mode === 'app' ? 'app' : 'service',
      view,
      edits: obj(hs.edits),
      values: obj(view.values),
      restart: strings(view.restart_required),
      overridden: strings(view.overridden),
      readOnly: Array.isArray(view.read_only) ? strings(view.read_only) : ['log.dir'],
      errors: Object.assign({}, obj(view.errors), obj(hs.errors)),
      message: esc(hs.message) !== '' ? hs.message : message(view.message),
      loaded: view.loaded === true,
      busy: hs.busy === true,
      pinSet: view.pin_set === true,
    };
  }

  // The names of the settings waiting for a restart: each catalogue name once, in the list's
  // order, and "other parameters" once at the end for keys outside the catalogue.
  function restartNames(keys) {
    const names = [];
    let other = false;
    for (const k of strings(keys)) {
      const e = C.settingHelp('host', k);
      if (!e) other = true;
      else if (!names.includes(e.name)) names.push(e.name);
    }
    if (other) names.push(I.t('settings.host.other_params'));
    return names.join(', ');
  }

  function hostControl(key, value, readOnly) {
    const a = attr('data-host-setting', key) + (readOnly ? ' disabled' : '');
    if (own(HOST_OPTIONS, key)) {
      const opts = HOST_OPTIONS[key].map(([v, label]) => '<option' + attr('value', v) + (value === v ? ' selected' : '') + '>' +
        esc(label.startsWith('=') ? label.slice(1) : I.t(label)) + '</option>').join('');
      return '<select class="input"' + a + '>' + (missing(value) ? '<option value="" selected>-</option>' : '') + opts + '</select>';
    }
    if (HOST_BOOLS.includes(key)) return '<input type="checkbox" class="sw"' + a + (value === true ? ' checked' : '') + '>';
    if (own(HOST_NUMBERS, key)) {
      const [min, max] = HOST_NUMBERS[key];
      const scale = own(HOST_SCALE, key) ? HOST_SCALE[key] : 0;
      const shown = !num(value) ? '' : scale ? String(Math.round((value / scale) * 10) / 10) : String(value);
      return '<input class="input num" type="number"' + a + attr('min', min) + attr('max', max) + attr('step', scale ? '0.1' : '1') +
        (scale ? attr('data-scale', scale) : '') + attr('value', shown) + '>';
    }
    return '<input class="input" type="text"' + a + attr('value', missing(value) ? '' : String(value)) + '>';
  }

  const fieldError = (key, m) => (esc(m) !== '' ? '<div class="field-err" role="alert"' + attr('data-field-error', key) + '>' + esc(m) + '</div>' : '');

  // One host setting with its marks, its lines and its error. line: markup or ''; control, when
  // given, draws the control of (value, readOnly) in place of the one by the key's kind.
  function hostField(hs, key, line, control) {
    const edited = own(hs.edits, key);
    let value = edited ? hs.edits[key] : hs.values[key];
    let unknown = false;
    if (!edited && missing(value) && !hs.loaded && own(HOST_UNKNOWN_DEFAULTS, key)) {
      value = HOST_UNKNOWN_DEFAULTS[key];
      unknown = true;
    }
    const ro = hs.readOnly.includes(key);
    let marks = '';
    if (hs.restart.includes(key)) marks += ' ' + badge('warn', esc(I.t('settings.host.restart_badge')), attr('data-restart-required', key).slice(1));
    if (hs.overridden.includes(key)) marks += ' ' + badge('', esc(I.t('settings.host.overridden')), 'data-overridden');
    if (edited) marks += ' ' + badge('accent', esc(I.t('settings.host.edited')), 'data-edited');
    const lines = [line || '', unknown ? '<span data-host-unknown>' + esc(I.t('settings.host.unknown')) + '</span>' : '', ro ? esc(I.t('settings.host.readonly')) : ''].filter((x) => x !== '').join(' ');
    const sub = lines + fieldError(key, own(hs.errors, key) ? hs.errors[key] : '');
    const ctl = control ? control(value, ro) : hostControl(key, value, ro);
    return settingRow('host', key, { marks, sub, control: ctl, attrs: attr('data-host-row', key).slice(1) });
  }

  function hostModeSwitch(mode) {
    return seg(HOST_MODES.map((m) => ({ label: I.t('host.mode.' + m), on: m === mode, attrs: attr('data-host-mode', m).slice(1) })), { attrs: 'data-host-modes', label: I.t('settings.settings_for') });
  }

  function hostIntro(hs, d) {
    if (d.mac) return note({ icon: 'server', html: esc(I.t('settings.host.intro_mac')), attrs: 'data-host-intro="mac"' });
    let out = note({ icon: 'server', html: esc(I.t(hs.mode === 'app' ? 'settings.host.intro_app' : 'settings.host.intro_service')), attrs: attr('data-host-intro', hs.mode).slice(1) });
    if (hs.restart.length > 0) {
      const names = restartNames(hs.restart);
      const text = esc(I.t(hs.mode === 'app' ? 'settings.host.restart_host' : 'settings.host.restart_service', { names }));
      const button = hs.mode === 'service' ? ' ' + actionBtn('host-admin-restart', esc(I.t('settings.host.restart_service_btn')), 'sm', hs.busy ? ' disabled' : '') : '';
      out += note({ tone: 'err', icon: 'alert', html: text + button, attrs: 'data-restart-summary' });
    }
    return out;
  }

  function hostApplyBar(hs, d) {
    const status = hs.busy ? I.t('settings.applying') : esc(hs.message) !== '' ? hs.message : !hs.loaded ? I.t('settings.loading') : '';
    return '<div class="apply-bar">' + actionBtn('host-settings-apply', esc(I.t('settings.apply')), 'primary', hs.busy ? ' disabled' : '') +
      '<span class="apply-status" role="status" data-host-settings-message>' + esc(status) + '</span>' + fieldError('', own(hs.errors, '') ? hs.errors[''] : '') + '</div>' +
      (!d.mac && hs.mode === 'service' ? uacNote() : '');
  }

  // A group of host settings inside another page: its title with the host mode switch, its rows
  // in a field set disabled while an apply runs, and the host apply bar.
  // g: {key, title, rows (markup)}
  function hostGroup(d, hs, g) {
    const head = VISIBLE.hostModeSwitch(d) ? hostModeSwitch(hs.mode) : '';
    return group({ key: g.key, title: g.title, head, rows: '<fieldset class="host-fields"' + (hs.busy ? ' disabled' : '') + '>' + g.rows + '</fieldset>' }) +
      '<div class="set-bar">' + hostApplyBar(hs, d) + '</div>';
  }

  function hostPinGroup(hs, d) {
    const state = hs.pinSet ? badge('ok', esc(I.t('settings.host.pin.is_set')), 'data-pin-state="set"') : badge('warn', esc(I.t('settings.not_set')), 'data-pin-state="unset"');
    let rows = row({ title: I.t('settings.host.pin.title'), sub: esc(I.t('settings.host.pin.sub')), control: state, attrs: 'data-pin-row' });
    const change = () => pinPair('data-host-pin', I.t('settings.host.pin.new'), I.t('settings.host.pin.again')) + actionBtn('host-pin', esc(I.t('settings.host.pin.change')), 'sm');
    if (d.mac) rows += row({ title: I.t('settings.host.pin.change'), sub: esc(I.t('settings.host.pin.mac_sub')), control: change() });
    else if (hs.mode === 'service') rows += row({ title: I.t('settings.host.pin.service_title'), sub: esc(I.t('settings.host.pin.service_sub')), control: actionBtn('host-pin', esc(I.t('settings.host.pin.change')), 'sm', hs.busy ? ' disabled' : '') });
    else rows += row({ title: I.t('settings.host.pin.change'), sub: esc(I.t('settings.host.pin.app_sub')), control: change() });
    return group({ key: 'pin', title: I.t('settings.group.pin'), rows });
  }

  const PROFILE_BUTTONS = ['speed', 'medium', 'quality'];

  // The quality profile of the chosen host, computed over its values with the edits laid over.
  function hostProfileBlock(hs, d) {
    const platform = d.mac ? 'macos' : 'windows';
    const r = hs.loaded ? Q.compute(Object.assign({}, hs.values, hs.edits), platform, 'host') : { profile: null };
    const items = PROFILE_BUTTONS.map((id) => ({ label: I.t('profile.name.' + id), on: r.profile === id, disabled: !hs.loaded, attrs: attr('data-host-profile', id).slice(1) }));
    items.push({ label: I.t('profile.name.custom'), on: r.profile === 'custom', disabled: true, attrs: 'data-host-profile-custom' });
    let desc = '';
    if (r.profile === 'custom') desc = I.t('profile.desc.custom') + ' ' + Q.differencesText(r);
    else if (r.profile) desc = I.t('profile.desc.' + r.profile) + ' ' + Q.summary(r.profile, platform, 'host');
    const sub = seg(items, { cls: 'profile-seg', label: I.t('profile.host.title') }) +
      (desc !== '' ? '<p class="profile-desc"' + attr('data-profile', r.profile) + '>' + esc(desc) + '</p>' : '') +
      (d.mac ? '' : '<p class="hint" data-profile-restart>' + esc(I.t(hs.mode === 'app' ? 'profile.restart.app' : 'profile.restart.service')) + '</p>');
    return row({ title: I.t('profile.host.title'), help: I.t('profile.host.help'), tip: TIP_IDS.hostProfile, sub, cls: 'profile-row', attrs: 'data-profile-block' });
  }

  // The switch for sharp colour text on Intel, where it concerns this host.
  function intelAvc444Row(hs, d) {
    if (d.mac) return '';
    const eff = (k) => (own(hs.edits, k) ? hs.edits[k] : hs.values[k]);
    const enc = encoderOf(d);
    const shown = (enc && enc.backend === 'vpl') || eff('encoder.backend') === 'vpl' || eff('encoder.intel_avc444') === true ||
      own(hs.edits, 'encoder.intel_avc444') || d.showAdvanced;
    return shown ? hostField(hs, 'encoder.intel_avc444', '') : '';
  }

  // A host settings page: build(rows, hs, d) gives {top, groups, soon}; rows holds the row makers.
  function hostPage(page, theme, d, build) {
    const hs = hostSettingsOf(d);
    const adv = VISIBLE.advancedRow(d);
    const rows = {
      row: (key, line) => hostField(hs, key, line),
      adv: (key, line) => (adv ? hostField(hs, key, line) : ''),
      winAdv: (key, line) => (adv && VISIBLE.windowsHostParts(d) ? hostField(hs, key, line) : ''),
      edited: (key) => own(hs.edits, key),
    };
    const p = build(rows, hs, d);
    const head = VISIBLE.hostModeSwitch(d) ? '<span class="hint">' + esc(I.t('settings.settings_for')) + '</span>' + hostModeSwitch(hs.mode) : '';
    return settingsPage(page, theme, d, {
      head,
      top: hostIntro(hs, d) + (p.top || ''),
      main: '<fieldset class="host-fields"' + (hs.busy ? ' disabled' : '') + '>' + p.groups + '</fieldset>' + (p.soon ? soonLine(p.soon) : ''),
      bar: hostApplyBar(hs, d),
    });
  }

  const sub = (key) => esc(I.t(key));

  function buildHostAccess(theme, d) {
    return hostPage('host-access', theme, d, (r, hs) => ({
      groups: group({ key: 'access', title: I.t('settings.group.access'), rows: r.row('rendezvous.enabled') +
        r.adv('rendezvous.server', sub('settings.host.sub.server')) + r.adv('rendezvous.direct', sub('settings.host.sub.direct')) +
        r.adv('host.listen', sub(hs.mode === 'app' ? 'settings.host.sub.listen_app' : 'settings.host.sub.listen')) +
        r.adv('nat.port_mapping', sub('settings.host.sub.port_mapping')) }) + hostPinGroup(hs, d),
    }));
  }

  function buildHostVideo(theme, d) {
    return hostPage('host-video', theme, d, (r, hs) => ({
      top: VISIBLE.windowsHostParts(d) ? codecOffer(d.codec) : '',
      groups: encoderGroup(d, intelAvc444Row(hs, d)) +
        group({ key: 'quality', title: I.t('settings.group.quality'), rows: hostProfileBlock(hs, d) + r.row('transport.fixed_bitrate_bps') + r.row('video.chroma') +
          r.row('video.fps', sub('settings.host.sub.fps')) + r.adv('video.codec') + r.winAdv('encoder.backend') + r.winAdv('video.preset') + r.adv('video.avc444_auto') }) +
        group({ key: 'capture', title: I.t('settings.group.capture'), rows: r.row('host.display', sub('settings.host.sub.display')) + r.adv('host.resolution_switch') }) +
        (VISIBLE.windowsHostParts(d) ? codecGroup(d.codec) : '') +
        (VISIBLE.advancedRow(d) && VISIBLE.windowsHostParts(d) ? group({ key: 'warm', title: I.t('settings.group.warm'), rows: r.row('video.warm') }) : ''),
      soon: 'video',
    }));
  }

  function buildHostSound(theme, d) {
    return hostPage('host-sound', theme, d, (r) => ({
      groups: group({ key: 'audio', title: I.t('settings.group.audio'), rows: r.row('audio.enabled', sub('settings.sub.audio_host')) + r.adv('audio.bitrate_kbps', esc('Opus, 64-192')) }) +
        group({ key: 'clipboard', title: I.t('settings.group.clipboard'), rows: r.row('clipboard.direction', sub('settings.sub.clip_rich')) }) +
        group({ key: 'files', title: I.t('settings.group.files'), rows: r.row('files.direction') }),
      soon: 'sound_host',
    }));
  }

  function buildHostNetwork(theme, d) {
    if (!VISIBLE.hostNetworkSettings(d)) {
      return settingsPage('host-network', theme, d, { main: note({ icon: 'alert', html: esc(I.t('settings.host.network_hidden')), attrs: 'data-network-hidden' }) });
    }
    return hostPage('host-network', theme, d, (r) => ({
      groups: group({ key: 'network', title: I.t('settings.group.network'), rows: r.row('transport.cc') + r.row('video.ltr') + r.row('video.fec') }),
    }));
  }

  // A settings page that so far shows its frame and, where it has one, its coming-soon line.
  function framePage(page, soon) {
    return (theme, d) => settingsPage(page, theme, d, { main: soon ? soonLine(soon) : '' });
  }

  function buildHostSecurity(theme, d) {
    const text = I.t('settings.sec.now') + ' ' + I.t(d.mac ? 'settings.sec.pin_mac' : 'settings.sec.pin_win');
    return settingsPage('host-security', theme, d, { main: note({ icon: 'shield', html: esc(text) }) + soonLine('security') });
  }

  // ---- viewer settings pages ------------------------------------------------------------

  // The clipboard's and file transfer's directions: built at every render, so a language
  // switch shows in the lists at once.
  const directions = () => [
    ['off', I.t('settings.opt.off')],
    ['to_client', I.t('settings.opt.clip_to_client')],
    ['to_host', I.t('settings.opt.clip_to_host')],
    ['both', I.t('settings.opt.clip_both')],
  ];

  // Options of the viewer settings drawn as lists: [stored value, shown text].
  const CLIENT_OPTIONS = Object.freeze({
    'client.present': () => [['borderless', I.t('settings.opt.borderless')], ['windowed', I.t('settings.opt.windowed')]],
    'client.resolution': () => [['host', I.t('settings.opt.res_host')], ['client', I.t('settings.opt.res_client')]],
    'client.scale': () => [['fit', I.t('settings.opt.fit')], ['one_to_one', '1:1'], ['stretch', I.t('settings.opt.stretch')]],
    'client.system_keys': () => [['off', I.t('settings.opt.keys_never')], ['fullscreen', I.t('settings.opt.keys_fullscreen')], ['always', I.t('settings.opt.keys_always')]],
    'clipboard.direction': directions,
    'files.direction': directions,
    'client.decoder': () => [['auto', I.t('settings.opt.auto')], ['hardware', I.t('settings.opt.dec_hardware')], ['software', I.t('settings.opt.dec_software')]],
    'client.chroma': () => [['auto', I.t('settings.opt.auto')], ['yuv420', I.t('settings.opt.chroma_420')], ['yuv444-software', I.t('settings.opt.chroma_444sw')]],
  });

  // Settings whose missing value means a fixed one.
  const CLIENT_MISSING = Object.freeze({ 'clipboard.direction': 'off', 'files.direction': 'both' });

  // Number fields in a larger unit than the stored one.
  const SCALED = Object.freeze({
    'app.overlay_hide_delay_ms': Object.freeze({ scale: 1000, min: 1, max: 10 }),
    'client.max_bitrate_bps': Object.freeze({ scale: 1000000, min: 0, max: 1000 }),
  });

  const SMOOTHING_KEY = 'client.smoothing_max_ms';
  const SMOOTHING_DEFAULT_MS = 25;

  // The smoothing slider's position: 0 when smoothing is off, else the ceiling (25 when missing).
  function smoothingShown(settings) {
    const s = obj(settings);
    if (s['client.smoothing'] === 'off') return 0;
    const v = s[SMOOTHING_KEY];
    return num(v) ? Math.max(0, Math.min(120, Math.round(v))) : SMOOTHING_DEFAULT_MS;
  }

  // The value a setting's control shows.
  function clientValue(settings, key) {
    const s = obj(settings);
    if (key === 'audio.enabled') return s[key] !== false;
    if (!own(s, key) || s[key] === null || s[key] === undefined) return own(CLIENT_MISSING, key) ? CLIENT_MISSING[key] : undefined;
    return s[key];
  }

  // The control of one client setting, chosen by its key and the type of its value. o: {attr
  // (the attribute naming the key, "data-setting" by default), label (the accessible name)}.
  function settingControl(key, value, o) {
    const opts = o || {};
    const bind = attr(opts.attr || 'data-setting', key) + (opts.label ? attr('aria-label', opts.label) : '');
    if (own(CLIENT_OPTIONS, key)) {
      const items = CLIENT_OPTIONS[key]().map(([v, label]) => '<option' + attr('value', v) + (v === value ? ' selected' : '') + '>' + esc(label) + '</option>');
      return '<select class="input"' + bind + '>' + items.join('') + '</select>';
    }
    if (value === true || value === false) return '<input type="checkbox" class="sw"' + bind + (value ? ' checked' : '') + '>';
    if (key === SMOOTHING_KEY) {
      const v = num(value) ? value : SMOOTHING_DEFAULT_MS;
      return '<span class="slider"><input type="range" min="0" max="120" step="1"' + bind + attr('value', v) + '>' +
        '<output class="mono" data-smoothing-value>' + esc(v + ' ' + I.t('settings.unit.ms')) + '</output></span>';
    }
    if (own(SCALED, key)) {
      const s = SCALED[key];
      const shown = num(value) ? String(Math.round(value / s.scale)) : '';
      return '<input class="input num" type="number"' + bind + attr('data-scale', s.scale) + attr('min', s.min) + attr('max', s.max) + ' step="1"' + attr('value', shown) + '>';
    }
    if (num(value)) return '<input class="input num" type="number"' + bind + ' min="0" step="1"' + attr('value', value) + '>';
    return '<input class="input" type="text"' + bind + attr('value', value === undefined || value === null ? '' : value) + ' spellcheck="false" autocomplete="off">';
  }

  // A catalogue row of a client setting with its control; o: {sub (second line text)}. Before
  // the settings arrive every control without a value is a text field (the field set is off).
  function clientRow(d, key, o) {
    const value = key === SMOOTHING_KEY ? (d.settingsLoaded ? smoothingShown(d.settings) : undefined) : clientValue(d.settings, key);
    const sub = o && o.sub ? esc(I.t(o.sub)) : '';
    const label = C.settingHelp('client', key).name;
    return settingRow('client', key, { sub, control: settingControl(key, value, { label }), attrs: attr('data-row', key).slice(1) });
  }

  // The client save bar: "Save" and the status of the last save or of the loading.
  function clientSaveBar(d) {
    const text = esc(d.settingsMessage) !== '' ? esc(d.settingsMessage) : d.settingsLoaded ? '' : esc(I.t('settings.loading'));
    return '<button type="button" class="btn primary" data-action="save-settings"' + (d.settingsLoaded ? '' : ' disabled') + '>' + esc(I.t('settings.save')) + '</button>' +
      '<span class="set-status" role="status" data-settings-message>' + text + '</span>';
  }

  // The frame of a page over the client settings: the next-connection note, the groups in one
  // field set disabled until the settings arrive, the coming-soon line and the save bar.
  // parts: {groups (markup), soon, top (markup before the note), head}
  function clientPage(page, theme, d, parts) {
    const p = parts || {};
    const top = (p.top || '') + note({ icon: 'clock', html: esc(I.t('settings.client_note')), attrs: 'data-client-note' });
    const main = '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' + (p.groups || '') + '</fieldset>' +
      (p.soon ? soonLine(p.soon) : '');
    return settingsPage(page, theme, d, { head: p.head, top, main, bar: clientSaveBar(d) });
  }

  // rows: [key, second-line key, advanced] -> the rows shown under the Advanced rule.
  function clientRows(d, rows) {
    return rows.filter((r) => !r[2] || VISIBLE.advancedRow(d)).map((r) => clientRow(d, r[0], { sub: r[1] })).join('');
  }

  function buildClientScreen(theme, d) {
    const windowed = clientValue(d.settings, 'client.present') === 'windowed';
    const present = [['client.present']];
    if (windowed) present.push(['client.window_size', 'settings.sub.window_size']);
    present.push(['client.resolution', 'settings.sub.resolution'], ['client.scale', 'settings.sub.scale'], ['client.allow_tearing', 'settings.sub.tearing', true]);
    const groups = group({ key: 'present', title: I.t('settings.group.window'), rows: clientRows(d, present) }) +
      group({ key: 'panel', title: I.t('settings.group.panel'), rows: clientRows(d, [['app.overlay_panel'], ['app.overlay_autohide'], ['app.overlay_hide_delay_ms', '', true]]) });
    return clientPage('client-screen', theme, d, { groups, soon: 'screen' });
  }

  function buildClientInput(theme, d) {
    const rows = [['client.local_cursor'], ['client.relative_auto', 'settings.sub.relative_auto'], ['client.system_keys', 'settings.sub.system_keys'], ['client.ctrl_as_cmd', 'settings.sub.ctrl_as_cmd']];
    return clientPage('client-input', theme, d, { groups: group({ key: 'input', title: I.t('settings.group.input'), rows: clientRows(d, rows) }) });
  }

  function buildClientSound(theme, d) {
    const groups = group({ key: 'clipboard', title: I.t('settings.group.clipboard'), rows: clientRows(d, [['clipboard.direction', 'settings.sub.clip_rich']]) }) +
      group({ key: 'audio', title: I.t('settings.group.audio'), rows: clientRows(d, [['audio.enabled', 'settings.sub.audio_client']]) }) +
      group({ key: 'files', title: I.t('settings.group.files'), rows: clientRows(d, [['files.direction']]) });
    return clientPage('client-sound', theme, d, { groups, soon: 'sound_client' });
  }

  const PROFILE_SWITCH = Object.freeze(['speed', 'medium', 'quality']);

  // The client values the profiles are computed over: off smoothing counts as 0 ms.
  function profileValues(settings) {
    const s = Object.assign({}, obj(settings));
    if (s['client.smoothing'] === 'off') s[SMOOTHING_KEY] = 0;
    return Q.clientValues(s);
  }

  // The reception quality profile block, replaced alone after an edit of one of its settings.
  function clientProfileBlock(d) {
    const result = d.settingsLoaded ? Q.compute(profileValues(d.settings), 'windows', 'client') : { profile: null };
    const current = result.profile;
    const items = PROFILE_SWITCH.map((id) => ({
      label: I.t('profile.name.' + id),
      attrs: attr('data-client-profile', id).slice(1),
      on: current === id,
      disabled: !d.settingsLoaded,
    }));
    items.push({ label: I.t('profile.name.custom'), attrs: 'data-profile-custom', on: current === 'custom', disabled: true });
    let under = '';
    if (current === 'custom') {
      under = '<div class="profile-text">' + esc(I.t('profile.desc.custom')) + ' <span data-profile-diff>' + esc(Q.differencesText(result)) + '</span></div>';
    } else if (current !== null) {
      under = '<div class="profile-text">' + esc(I.t('profile.desc.' + current)) + ' <span data-profile-summary>' + esc(Q.summary(current, 'windows', 'client')) + '</span></div>';
    }
    const control = seg(items, { cls: 'profile-seg', label: I.t('profile.client.title') });
    return '<div class="profile-block" data-client-profile-block>' +
      row({ title: I.t('profile.client.title'), help: I.t('profile.client.help'), tip: TIP_IDS.clientProfile, control }) +
      under + '<div class="hint">' + esc(I.t('profile.client.next')) + '</div></div>';
  }

  function buildClientQuality(theme, d) {
    let groups = group({ key: 'profile', title: I.t('settings.group.quality'), rows: clientProfileBlock(d) }) +
      group({ key: 'smoothing', title: I.t('settings.group.smoothing'), rows: clientRows(d, [[SMOOTHING_KEY, 'settings.sub.smoothing']]) });
    if (VISIBLE.advancedRow(d)) {
      groups += group({ key: 'decode', title: I.t('settings.group.decode'), rows: clientRows(d, [['client.max_bitrate_bps', 'settings.sub.max_bitrate'], ['client.decoder'], ['client.chroma']]) });
    }
    return clientPage('client-quality', theme, d, { groups });
  }

  // ---- the application pages --------------------------------------------------------------

  // Each language written in its own language, never translated.
  const LANGUAGE_NAMES = Object.freeze([['ru', 'Русский'], ['en', 'English'], ['de', 'Deutsch']]);

  // A field error on a line of its own under a row's second line.
  const errorLine = (text, extra) => '<div class="field-err" role="alert"' + (extra || '') + '>' + esc(text) + '</div>';
  const generalRow = (key, o) => settingRow('client', key, o);

  function languageGroup(d) {
    const options = [['auto', I.t('set.general.app.language.auto')]].concat(LANGUAGE_NAMES)
      .map(([v, label]) => '<option' + attr('value', v) + (v === d.language ? ' selected' : '') + '>' + esc(label) + '</option>').join('');
    const control = '<select class="input" data-language' + attr('aria-label', C.settingHelp('client', 'app.language').name) + '>' + options + '</select>';
    const sub = esc(I.t('set.general.app.language.sub')) + (esc(d.languageError) !== '' ? errorLine(d.languageError) : '');
    return group({ key: 'ui', title: I.t('settings.group.ui'), rows: generalRow('app.language', { sub, control }) });
  }

  function startupGroup(d) {
    const a = d.autostart;
    let sub = esc(I.t('settings.autostart.sub'));
    if (a && a.stale === true) sub += errorLine(I.t('settings.autostart.stale'), ' data-autostart-stale');
    if (!a) sub += ' ' + esc(I.t('settings.autostart.app_only'));
    if (esc(d.autostartError) !== '') sub += errorLine(d.autostartError);
    const control = '<input type="checkbox" class="sw" data-autostart' + attr('aria-label', C.settingHelp('client', 'app.autostart').name) +
      (a && a.enabled === true ? ' checked' : '') + (a ? '' : ' disabled') + '>';
    return group({ key: 'startup', title: I.t('settings.group.startup'), rows: generalRow('app.autostart', { sub, control }) });
  }

  // The second line of the rendezvous server: which host modes share the viewer's server.
  function serverNotes(d) {
    let out = esc(I.t('settings.server.intro'));
    for (const mode of ['service', 'app']) {
      if (!own(d.hostServers, mode)) continue;
      const server = str(d.hostServers[mode]);
      const name = d.mac ? I.t('settings.server.mac_host') : I.t('host.mode.' + mode);
      const what = server === d.clientSavedServer && server !== ''
        ? esc(I.t('settings.server.same'))
        : th('settings.server.own', { server: server === '' ? I.t('settings.not_set') : { html: mono(server) } });
      out += '<div' + attr('data-server-host', mode) + '>' + esc(name) + ': ' + what + '</div>';
    }
    if (d.serverFollow.includes('service')) out += '<div data-server-follow>' + esc(I.t(d.mac ? 'settings.server.follow_mac' : 'settings.server.follow_service')) + '</div>';
    return out;
  }

  function buildAppLaunch(theme, d) {
    const server = settingRow('client', 'rendezvous.server', {
      sub: serverNotes(d),
      control: settingControl('rendezvous.server', str(d.settings['rendezvous.server']), { label: C.settingHelp('client', 'rendezvous.server').name }),
      attrs: 'data-row="rendezvous.server"',
    });
    const main = languageGroup(d) + (VISIBLE.autostartGroup(d) ? startupGroup(d) : '') +
      '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' +
      group({ key: 'network', title: I.t('settings.group.network'), rows: server }) + '</fieldset>';
    return settingsPage('app-launch', theme, d, { main, bar: clientSaveBar(d) });
  }

  const LOG_LEVELS = Object.freeze(['info', 'debug']);

  // The log detail of one side: "Normal", "Detailed" or a custom filter line with its text.
  // o: {scope ("client" or "host"), value, custom (the custom line was chosen), readonly}
  function logLevelControl(o) {
    const scope = o.scope === 'host' ? 'host' : 'client';
    const value = typeof o.value === 'string' ? o.value : undefined;
    const shown = o.custom !== true && (value === undefined || LOG_LEVELS.includes(value)) ? (value || 'info') : 'custom';
    const off = o.readonly === true ? ' disabled' : '';
    const options = [['info', 'settings.opt.log_info'], ['debug', 'settings.opt.log_debug'], ['custom', 'settings.opt.log_custom']]
      .map(([v, key]) => '<option' + attr('value', v) + (v === shown ? ' selected' : '') + '>' + esc(I.t(key)) + '</option>').join('');
    const name = C.settingHelp(scope, 'log.filter').name;
    let out = '<select class="input"' + attr('data-log-level', scope) + attr('aria-label', name) + off + '>' + options + '</select>';
    if (shown === 'custom') {
      out += '<input class="input" type="text"' + attr(scope === 'host' ? 'data-host-setting' : 'data-setting', 'log.filter') +
        attr('aria-label', name) + attr('value', value === undefined ? '' : value) + ' spellcheck="false" autocomplete="off"' + off + '>';
    }
    return '<span class="log-level">' + out + '</span>';
  }

  function buildAppLogs(theme, d) {
    const open = '<button type="button" class="btn small" data-action="open-logs">' + ic('folder') + '<span>' + esc(I.t('settings.logs.open')) + '</span></button>';
    let main = group({
      key: 'log',
      title: I.t('settings.group.log'),
      rows: row({ title: I.t('set.general.log.dir.name'), sub: esc(I.t('settings.logs.folder_sub')), control: open }),
    });
    if (VISIBLE.advancedRow(d)) {
      const filter = settingRow('client', 'log.filter', {
        control: logLevelControl({ scope: 'client', value: d.settings['log.filter'], custom: d.logCustom.client }),
        attrs: 'data-row="log.filter"',
      });
      main += '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' +
        group({ key: 'log-client', title: I.t('settings.group.log_client'), rows: clientRow(d, 'log.dir') + filter }) + '</fieldset>' +
        '<div class="set-bar">' + clientSaveBar(d) + '</div>';
      const hs = hostSettingsOf(d);
      const level = (value, ro) => logLevelControl({ scope: 'host', value, custom: d.logCustom.host, readonly: ro });
      main += '<div class="host-section"' + attr('data-host-settings', hs.mode) + '>' +
        hostGroup(d, hs, { key: 'log-host', title: I.t('settings.group.log_host'), rows: hostField(hs, 'log.dir', '') + hostField(hs, 'log.filter', '', level) }) + '</div>';
    }
    return settingsPage('app-logs', theme, d, { main });
  }

  // The update status line by phase.
  function updateStatus(view, mac) {
    const u = obj(view);
    const version = str(u.latest);
    switch (u.phase) {
      case 'checking': return I.t('update.state.checking');
      case 'latest': return I.t('update.state.latest');
      case 'available': return I.t('update.state.available', { version });
      case 'downloading': {
        const percent = num(u.done) && num(u.total) && u.total > 0 ? Math.trunc((u.done * 100) / u.total) : 0;
        return I.t('update.state.downloading', { version, percent });
      }
      case 'installing': return I.t(mac ? 'update.state.installing_mac' : 'update.state.installing', { version });
      case 'error': return I.t('update.state.error');
      default: return I.t('update.state.idle');
    }
  }

  const BUSY_PHASES = Object.freeze(['checking', 'downloading', 'installing']);

  function versionTitle(version, build) {
    return esc(I.t('update.version', { version })) + (build !== '' ? ' <code class="mono">(' + esc(build) + ')</code>' : '');
  }

  // A row whose title holds markup (the build in monospace).
  function markupRow(titleHtml, sub, control, attrs) {
    return '<div class="row"' + (attrs ? ' ' + attrs : '') + '><div class="row-text"><div class="row-title"><span class="row-name">' + titleHtml + '</span></div>' +
      (sub ? '<div class="row-sub">' + sub + '</div>' : '') + '</div>' + (control ? '<div class="row-ctl">' + control + '</div>' : '') + '</div>';
  }

  function buildAppAbout(theme, d) {
    let main;
    if (VISIBLE.updateGroup(d)) {
      const u = d.update;
      const offered = u.offered === true && str(u.latest) !== '';
      let sub = '<div data-update-status>' + esc(updateStatus(u, d.mac)) + '</div>';
      const viewError = message(u.error);
      if (esc(viewError) !== '') sub += errorLine(viewError, ' data-update-error');
      if (esc(d.updateError) !== '') sub += errorLine(d.updateError, ' data-update-error');
      if (offered && str(u.notes) !== '') sub += '<div class="hint" data-update-notes>' + esc(u.notes) + '</div>';
      const control = offered && u.phase === 'available'
        ? '<button type="button" class="btn small primary" data-action="update-install">' + esc(I.t('update.install')) + '</button>'
        : '<button type="button" class="btn small" data-action="update-check"' + (BUSY_PHASES.includes(u.phase) ? ' disabled' : '') + '>' + ic('refresh') + '<span>' + esc(I.t('update.check_now')) + '</span></button>';
      const check = generalRow('update.check', {
        sub: esc(I.t('settings.update.sub')),
        control: '<input type="checkbox" class="sw" data-update-check' + attr('aria-label', C.settingHelp('client', 'update.check').name) + (u.enabled === true ? ' checked' : '') + '>',
      });
      main = group({ key: 'update', title: I.t('settings.group.update'), rows: markupRow(versionTitle(str(u.current), d.build), sub, control, 'data-update-row') + check });
    } else {
      const title = d.appVersion !== '' ? versionTitle(d.appVersion, d.build) : esc(I.t('common.no_data'));
      main = group({ key: 'about', title: I.t('settings.group.about'), rows: markupRow(title, '', '', 'data-version-row') });
    }
    return settingsPage('app-about', theme, d, { main });
  }

  // ---- the developer page ---------------------------------------------------------------

  // The few diagnostic settings; never the PIN, its hash or the switch allowing no PIN.
  function buildDev(theme, d) {
    const top = note({ tone: 'warn', icon: 'alert', html: esc(I.t('settings.dev.note')), attrs: 'data-dev-note' });
    const relay = settingRow('client', 'rendezvous.relay_override', {
      sub: esc(I.t('settings.dev.relay_sub')),
      control: settingControl('rendezvous.relay_override', str(d.settings['rendezvous.relay_override']), { label: C.settingHelp('client', 'rendezvous.relay_override').name }),
      attrs: 'data-row="rendezvous.relay_override"',
    });
    const csv = clientRow(d, 'metrics.frames_csv', { sub: 'settings.dev.csv_sub' });
    const client = '<fieldset class="set-fields" data-client-fields' + (d.settingsLoaded ? '' : ' disabled') + '>' +
      group({ key: 'dev-client', title: I.t('settings.group.dev_client'), rows: relay + csv }) + '</fieldset>' +
      '<div class="set-bar">' + clientSaveBar(d) + '</div>';
    const hs = hostSettingsOf(d);
    const host = hostGroup(d, hs, { key: 'dev-host', title: I.t('settings.group.dev_host'), rows: hostField(hs, 'transport.nack', sub('settings.dev.nack_sub')) });
    return settingsPage('dev', theme, d, { top, main: client + host });
  }

  // ---- the stream window preview --------------------------------------------------------

  // Fixed sample data, the same in every language: the layout reference of the stream window.
  const PREVIEW = Object.freeze({
    state: 'Подключено',
    via: 'через relay',
    host: 'Игровой ПК',
    metrics: Object.freeze([['RTT', '12 мс'], ['Скорость', '48.2 Мбит/с'], ['FPS', '120'], ['Потери', '0.0 %']]),
    monitorTip: 'Монитор хоста',
    monitors: Object.freeze(['1', '2', 'Вирт.']),
    buttons: Object.freeze([
      ['Локальный курсор', 'monitor', true, ''],
      ['Мышь в игре (захват)', 'gamepad', true, ''],
      ['Оверлей F1', 'panels', false, ''],
      ['Автоскрытие панели: 3 с', 'clock', true, ''],
      ['Отключиться', 'power', false, 'danger'],
    ]),
    video: 'поток с хоста · 1920×1080 @120',
    file: Object.freeze({ title: 'Передача файла', size: '12.1 / 19.4 МБ', done: 62, name: 'setup-corvane-0.9.4.msi · от хоста' }),
    notes: Object.freeze([
      ['ok', 'eye', 'Панель висит поверх видео и ничего не занимает: окно потока идёт во весь экран без рамки, без заголовка и без системных кнопок.'],
      ['', 'clock', 'Автоскрытие: панель прячется через 3 с без движения мыши и возвращается при первом движении. Кнопка с часами в панели отключает автоскрытие, F1 показывает и прячет панель принудительно, F2 переключает монитор.'],
    ]),
  });

  function previewPanel() {
    const p = PREVIEW;
    const state = '<div class="sp-part sp-state"><span class="dot ok"></span><b>' + esc(p.state) + '</b>' + badge('accent', esc(p.via)) +
      '<span class="sp-host">' + esc(p.host) + '</span></div>';
    const metrics = '<div class="sp-part sp-metrics">' + p.metrics.map(([k, v]) => '<span class="sp-metric"><span class="sp-k">' + esc(k) + '</span> <b class="mono">' + esc(v) + '</b></span>').join('') + '</div>';
    const mons = seg(p.monitors.map((m, i) => ({ label: m, on: i === 0 })), { cls: 'sp-mon', label: p.monitorTip });
    const buttons = p.buttons.map(([tipText, icon, on, cls]) =>
      '<button type="button" class="sp-btn' + (on ? ' on' : '') + (cls ? ' ' + cls : '') + '"' + attr('title', tipText) + attr('aria-label', tipText) +
      ' aria-pressed="' + (on ? 'true' : 'false') + '">' + ic(icon) + '</button>').join('');
    const sep = '<span class="sp-sep" aria-hidden="true"></span>';
    return '<div class="sp-panel" data-preview-panel>' + state + sep + metrics + sep + '<div class="sp-part sp-actions">' + mons + buttons + '</div></div>';
  }

  function previewFile() {
    const f = PREVIEW.file;
    return '<div class="sp-file" data-preview-file><div class="sp-file-head"><b>' + esc(f.title) + '</b><span class="mono">' + esc(f.size) + '</span></div>' +
      '<div class="sp-bar"><i data-style="width: ' + f.done + '%"></i></div><div class="hint">' + esc(f.name) + '</div></div>';
  }

  function previewStatusLine() {
    const hl = (t) => '<b class="sp-hl">' + esc(t) + '</b>';
    const parts = [
      'STATE: ' + hl('CONNECTED') + ' (relay)', 'RTT 12ms', '48.2Mbps', '120fps', 'LOSS 0.0%', 'MON ' + hl('1'), 'F1 overlay', 'F2 monitor', 'AUTOHIDE ' + hl('on') + ' 3s',
    ];
    return '<div class="sp-line mono" data-preview-line>' + parts.join(' <span class="sp-pipe">|</span> ') + '</div>';
  }

  // The stream window preview shows fixed Russian sample data in every language.
  function buildStream(theme) {
    const title = 'Окно потока: без рамки, панель сверху';
    const hint = 'плавающая панель с автоскрытием';
    const chrome = theme === 'c' ? 'client/stream' : theme === 'b' ? 'Corvane · Поток' : 'Corvane · Поток (frameless)';
    const video = '<div class="sp-video"><span class="sp-label mono">' + esc(PREVIEW.video) + '</span></div>';
    const inner = theme === 'c'
      ? previewStatusLine() + video + '<div class="sp-file-line mono" data-preview-file>file: setup-corvane-0.9.4.msi · 12.1/19.4MB · 62%</div>'
      : video + previewPanel() + previewFile();
    const notes = PREVIEW.notes.map(([tone, icon, text]) => note({ tone, icon, html: esc(text) })).join('');
    const body = '<section class="stream-preview" data-stream-preview><div class="sp-window">' + inner + '</div>' + notes + '</section>';
    return { title, hint, chrome, body };
  }

  const SCREENS = Object.freeze([
    { name: 'connect', build: buildConnect },
    { name: 'stream', build: buildStream },
    { name: 'client-screen', build: buildClientScreen },
    { name: 'client-input', build: buildClientInput },
    { name: 'client-sound', build: buildClientSound },
    { name: 'client-quality', build: buildClientQuality },
    { name: 'host-main', build: buildHostMain },
    { name: 'host-access', build: buildHostAccess },
    { name: 'host-video', build: buildHostVideo },
    { name: 'host-sound', build: buildHostSound },
    { name: 'host-network', build: buildHostNetwork },
    { name: 'host-security', build: buildHostSecurity },
    { name: 'app-launch', build: buildAppLaunch },
    { name: 'app-logs', build: buildAppLogs },
    { name: 'app-about', build: buildAppAbout },
    { name: 'dev', build: buildDev },
  ].map(Object.freeze));

  function screenIndex(name) {
    return SCREENS.findIndex((s) => s.name === name);
  }

  // One screen in one theme (anything but the three themes draws "a"): {num, name, title, hint,
  // chrome, body}. An unknown name is a development error.
  function render(name, theme, data) {
    const t = THEMES.includes(theme) ? theme : 'a';
    const at = screenIndex(name);
    if (at < 0) throw new Error('unknown screen: ' + name);
    const r = SCREENS[at].build(t, dataOf(data));
    return { num: at + 1, name: SCREENS[at].name, title: r.title, hint: r.hint, chrome: r.chrome, body: r.body };
  }

  return {
    SCREENS,
    THEMES,
    FORM_EMPTY,
    SETTINGS_TREE,
    SETTINGS_PAGES,
    SOON,
    ICON,
    TIP_IDS,
    VISIBLE,
    render,
    cspSafe,
    screenIndex,
    esc,
    attr,
    th,
    ic,
    note,
    badge,
    uacNote,
    soonLine,
    seg,
    tip,
    tipId,
    row,
    settingRow,
    group,
    advancedToggle,
    settingsNav,
    settingsPage,
    dataOf,
    hostTitle,
    activeHostMode,
    fpAlert,
    shortFingerprint,
    savedPinApplies,
    roleNeedsUac,
    ringOffset,
    encoderLine,
    hostSettingsOf,
    restartNames,
    hostField,
    hostControl,
    hostModeSwitch,
    hostApplyBar,
    hostPage,
    encoderGroup,
    codecGroup,
    codecOffer,
    HOST_OPTIONS,
    HOST_UNKNOWN_DEFAULTS,
    settingControl,
    clientValue,
    smoothingShown,
    clientSaveBar,
    clientPage,
    clientProfileBlock,
    serverNotes,
    logLevelControl,
    updateStatus,
  };
});
