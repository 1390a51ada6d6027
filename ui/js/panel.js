// The session panel (the floating panel over the stream window), as functions without any
// knowledge of commands or events; the panel window's script (panel-app.js) wires them up. This
// script draws the markup of the bar and its list area, narrows the bar as the window gets
// narrow and sets the widths of the progress bars; the rules it draws from (menus, notices,
// transfer rows, the visibility controller) are panel-rules.js's, and it publishes them with
// its own.
//
// Loaded as a page script it publishes CorvaPanel and takes CorvaI18n, CorvaSession and
// CorvaPanelRules from the globals; as a module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./session.js'), require('./panel-rules.js'));
  } else {
    root.CorvaPanel = factory(root.CorvaI18n, root.CorvaSession, root.CorvaPanelRules);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, Sess, R) {
  'use strict';

  const { finite, obj, isLive, displayNumber, monitorsWork, filesAllowed, resolutionMenu, monitorMenu, audioLines,
    fileRows } = R;

  // ---- markup ----

  const KEY = Object.freeze(['move', 'fullscreen', 'quit']);
  const SCALE = Object.freeze({ fit: 'panel.scale.fit', one_to_one: 'panel.scale.one_to_one', stretch: 'panel.scale.stretch' });
  const NEXT_SCALE = Object.freeze({ fit: 'one_to_one', one_to_one: 'stretch', stretch: 'fit' });
  const SCALE_ICON = Object.freeze({ fit: 'shrink', one_to_one: 'scan', stretch: 'expand' });
  const FIT = Object.freeze(['fit-labels', 'fit-state', 'fit-metrics', 'fit-left']);
  const SLACK = 24;

  // Every text put into markup: the five characters that could end a text or an attribute
  // become character references.
  const esc = (v) => String(v === null || v === undefined ? '' : v)
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  const attr = (name, value) => ' ' + name + '="' + esc(value) + '"';

  // The icons' shapes are copied from the Lucide icon set (npm package lucide-static 0.468.0;
  // ui/tests/panel-render.test.js compares every copy with the package's drawing), under its
  // licence:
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
  //
  // name: [Lucide icon it is drawn from, its shapes]
  const ICON_TABLE = {
    monitorcog: ['monitor-cog',
      '<path d="M12 17v4"/><path d="m15.2 4.9-.9-.4"/><path d="m15.2 7.1-.9.4"/><path d="m16.9 3.2-.4-.9"/><path d="m16.9 8.8-.4.9"/>' +
      '<path d="m19.5 2.3-.4.9"/><path d="m19.5 9.7-.4-.9"/><path d="m21.7 4.5-.9.4"/><path d="m21.7 7.5-.9-.4"/>' +
      '<path d="M22 13v2a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h7"/><path d="M8 21h8"/><circle cx="18" cy="6" r="3"/>'],
    shrink: ['shrink',
      '<path d="m15 15 6 6m-6-6v4.8m0-4.8h4.8"/><path d="M9 19.8V15m0 0H4.2M9 15l-6 6"/><path d="M15 4.2V9m0 0h4.8M15 9l6-6"/>' +
      '<path d="M9 4.2V9m0 0H4.2M9 9 3 3"/>'],
    scan: ['scan',
      '<path d="M3 7V5a2 2 0 0 1 2-2h2"/><path d="M17 3h2a2 2 0 0 1 2 2v2"/><path d="M21 17v2a2 2 0 0 1-2 2h-2"/>' +
      '<path d="M7 21H5a2 2 0 0 1-2-2v-2"/>'],
    expand: ['expand',
      '<path d="m21 21-6-6m6 6v-4.8m0 4.8h-4.8"/><path d="M3 16.2V21m0 0h4.8M3 21l6-6"/><path d="M21 7.8V3m0 0h-4.8M21 3l-6 6"/>' +
      '<path d="M3 7.8V3m0 0h4.8M3 3l6 6"/>'],
    grid: ['grid-2x2', '<path d="M12 3v18"/><path d="M3 12h18"/><rect x="3" y="3" width="18" height="18" rx="2"/>'],
    pointer: ['mouse-pointer',
      '<path d="M12.586 12.586 19 19"/>' +
      '<path d="M3.688 3.037a.497.497 0 0 0-.651.651l6.5 15.999a.501.501 0 0 0 .947-.062l1.569-6.083a2 2 0 0 1 ' +
      '1.448-1.479l6.124-1.579a.5.5 0 0 0 .063-.947z"/>'],
    mouse: ['mouse', '<rect x="5" y="2" width="14" height="20" rx="7"/><path d="M12 6v4"/>'],
    command: ['command', '<path d="M15 6v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3V6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3"/>'],
    volume: ['volume-2',
      '<path d="M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 ' +
      '1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z"/><path d="M16 9a5 5 0 0 1 0 6"/><path d="M19.364 18.364a9 9 0 0 0 0-12.728"/>'],
    volumex: ['volume-x',
      '<path d="M11 4.702a.705.705 0 0 0-1.203-.498L6.413 7.587A1.4 1.4 0 0 1 5.416 8H3a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2.416a1.4 1.4 0 0 ' +
      '1 .997.413l3.383 3.384A.705.705 0 0 0 11 19.298z"/><line x1="22" x2="16" y1="9" y2="15"/><line x1="16" x2="22" y1="9" y2="15"/>'],
    clipboard: ['clipboard',
      '<rect width="8" height="4" x="8" y="2" rx="1" ry="1"/>' +
      '<path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>'],
    clipboardx: ['clipboard-x',
      '<rect width="8" height="4" x="8" y="2" rx="1" ry="1"/>' +
      '<path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/><path d="m15 11-6 6"/><path d="m9 11 6 6"/>'],
    timer: ['timer', '<line x1="10" x2="14" y1="2" y2="2"/><line x1="12" x2="15" y1="14" y2="11"/><circle cx="12" cy="14" r="8"/>'],
    pin: ['pin',
      '<path d="M12 17v5"/><path d="M9 10.76a2 2 0 0 1-1.11 1.79l-1.78.9A2 2 0 0 0 5 15.24V16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-.76a2 2 0 ' +
      '0 0-1.11-1.79l-1.78-.9A2 2 0 0 1 15 10.76V7a1 1 0 0 1 1-1 2 2 0 0 0 0-4H8a2 2 0 0 0 0 4 1 1 0 0 1 1 1z"/>'],
    minus: ['minus', '<path d="M5 12h14"/>'],
    move: ['move',
      '<path d="M12 2v20"/><path d="m15 19-3 3-3-3"/><path d="m19 9 3 3-3 3"/><path d="M2 12h20"/><path d="m5 9-3 3 3 3"/>' +
      '<path d="m9 5 3-3 3 3"/>'],
    maximize: ['maximize',
      '<path d="M8 3H5a2 2 0 0 0-2 2v3"/><path d="M21 8V5a2 2 0 0 0-2-2h-3"/><path d="M3 16v3a2 2 0 0 0 2 2h3"/>' +
      '<path d="M16 21h3a2 2 0 0 0 2-2v-3"/>'],
    folderup: ['folder-up',
      '<path d="M20 20a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-7.9a2 2 0 0 1-1.69-.9L9.6 3.9A2 2 0 0 0 7.93 3H4a2 2 0 0 0-2 2v13a2 2 0 0 0 2 2Z"/>' +
      '<path d="M12 10v6"/><path d="m9 13 3-3 3 3"/>'],
    pause: ['pause', '<rect x="14" y="4" width="4" height="16" rx="1"/><rect x="6" y="4" width="4" height="16" rx="1"/>'],
    play: ['play', '<polygon points="6 3 20 12 6 21 6 3"/>'],
    x: ['x', '<path d="M18 6 6 18"/><path d="m6 6 12 12"/>'],
    power: ['power', '<path d="M12 2v10"/><path d="M18.4 6.6a9 9 0 1 1-12.77.04"/>'],
  };
  const ICON = Object.freeze(Object.fromEntries(Object.entries(ICON_TABLE).map(([k, [from, shapes]]) => [k,
    Object.freeze({ from, shapes })])));

  function icon(name) {
    const shapes = Object.prototype.hasOwnProperty.call(ICON, name) ? ICON[name].shapes : '';
    return '<svg class="tp-svg" viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' + shapes + '</svg>';
  }

  // One bar button: {action, icon, label, labelClass, enabled, on, tip}.
  function button(b) {
    const cls = 'tp-btn' + (KEY.includes(b.action) ? ' tp-key' : '') + (b.on ? ' on' : '');
    return '<button type="button"' + attr('class', cls) + attr('data-action', b.action) + attr('title', b.tip) + attr('aria-label', b.tip) +
      attr('aria-pressed', b.on ? 'true' : 'false') + (b.enabled ? '' : ' disabled') + '><span class="tp-ic">' + icon(b.icon) + '</span>' +
      (b.label !== undefined ? '<span' + attr('class', 'tp-label' + (b.labelClass ? ' ' + b.labelClass : '')) + '>' + esc(b.label) +
        '</span>' : '') +
      '</button>';
  }

  const audioError = (s) => finite(obj(obj(s).telemetry).audio_output_error);

  // The bar's buttons in their order, and the volume slider after the sound button.
  function buttons(s, autohide, o) {
    const live = isLive(s);
    const v2 = s.contract >= 2;
    const video = obj(s.video);
    const ind = Sess.indicators(s);
    const mac = o.mac === true;
    const out = [];

    const resOn = live && video.resolution_switch === true;
    const mode = obj(s.resolution).mode;
    const resLabel = I.t('panel.res.label',
      { mode: I.t(mode === 'client' ? 'panel.res.client' : mode === 'custom' ? 'panel.res.custom' : 'panel.res.host') });
    out.push(button({ action: 'resolution', icon: 'monitorcog', label: resLabel, labelClass: 'tp-resolution-label', enabled: resOn,
      on: resOn && o.resMenu === true, tip: resOn ? resLabel : I.t('panel.res.na') }));

    const scale = Object.prototype.hasOwnProperty.call(SCALE, s.scale) ? s.scale : null;
    const scaleOn = live && scale !== null;
    out.push(button({
      action: 'scale', icon: scale ? SCALE_ICON[scale] : 'shrink', label: scale ? I.t(SCALE[scale]) : '', labelClass: 'tp-scale-label',
      enabled: scaleOn, on: scale !== null && scale !== 'fit',
      tip: scaleOn ? I.t('panel.scale.title', { current: I.t(SCALE[scale]), next: I.t(SCALE[NEXT_SCALE[scale]]) }) : I.t('panel.scale.na'),
    }));

    const works = monitorsWork(s);
    const shown = obj(s.host_display).display_id;
    const monTip = works ? I.t('panel.monitor.title') : live && video.display_switch === true ? I.t('panel.monitor.single')
      : I.t('panel.monitor.na');
    out.push(button({
      action: 'monitor', icon: 'grid', label: displayNumber(shown) ? I.t('panel.monitor.label', { n: shown })
        : I.t('panel.monitor.label_na'),
      enabled: works, on: works && o.monMenu === true, tip: monTip,
    }));

    if (!mac) {
      const on = live && ind.cursor !== 'na';
      out.push(button({ action: 'cursor', icon: 'pointer', enabled: on, on: ind.cursor === 'on',
        tip: I.t('panel.cursor.' + (on ? ind.cursor : 'na')) }));
    }
    const capOn = live && ind.capture !== 'na';
    out.push(button({
      action: 'capture', icon: 'mouse', enabled: capOn, on: ind.capture === 'on',
      tip: I.t('panel.capture.' + (capOn ? ind.capture : 'na'), { keys: mac ? 'Control+Option+Shift+Z' : 'Ctrl+Alt+Shift+Z' }),
    }));
    if (live && (video.ctrl_as_cmd === 'on' || video.ctrl_as_cmd === 'off')) {
      const on = video.ctrl_as_cmd === 'on';
      out.push(button({ action: 'ctrl_cmd', icon: 'command', enabled: true, on,
        tip: I.t('panel.keys.' + (mac ? 'mac_' : 'pc_') + (on ? 'on' : 'off')) }));
    }

    const audioOn = live && video.audio === true && !audioError(s);
    const listening = audioOn && s.audio !== false;
    const audioTip = audioError(s) ? I.t('panel.audio.no_device') : video.audio !== true ? I.t('panel.audio.none')
      : I.t(listening ? 'panel.audio.on' : 'panel.audio.off');
    out.push(button({ action: 'audio', icon: listening ? 'volume' : 'volumex', enabled: audioOn, on: listening, tip: audioTip }));
    if (audioOn && finite(s.volume)) {
      const level = Math.min(100, Math.max(0, Math.round(s.volume)));
      const tip = I.t('panel.volume', { v: level });
      out.push('<input type="range" class="tp-volume" data-action="volume" min="0" max="100" step="5"' + attr('value', level) +
        attr('title', tip) +
        attr('aria-label', tip) + (listening ? '' : ' disabled') + '>');
    }

    const sync = video.clipboard_sync;
    const clipOn = live && (sync === 'on' || sync === 'off');
    out.push(button({
      action: 'clipboard', icon: sync === 'off' && clipOn ? 'clipboardx' : 'clipboard', enabled: clipOn, on: clipOn && sync === 'on',
      tip: I.t('panel.clipboard.' + (clipOn ? sync : 'na')),
    }));
    const filesOn = filesAllowed(s);
    out.push(button({ action: 'files', icon: 'folderup', enabled: filesOn, on: filesOn && !mac && o.filesMenu === true, tip: filesOn
      ? I.t('panel.files.title') : I.t('panel.files.na') }));
    out.push(button({ action: 'clock', icon: autohide ? 'timer' : 'pin', enabled: true, on: autohide,
      tip: I.t(autohide ? 'panel.autohide.on' : 'panel.autohide.off') }));
    out.push(button({ action: 'minimize', icon: 'minus', enabled: v2, on: false, tip: I.t('panel.minimize') }));
    if (!mac) out.push(button({ action: 'move', icon: 'move', enabled: v2, on: false, tip: I.t('panel.move') }));
    out.push(button({ action: 'fullscreen', icon: 'maximize', enabled: v2, on: false, tip: I.t('panel.fullscreen') }));
    out.push(button({ action: 'quit', icon: 'power', enabled: true, on: false, tip: I.t('panel.quit') }));
    return out.join('');
  }

  const statusLine = (cls, text) => '<div' + attr('class', cls) + ' role="status"' + attr('title', text) + '>' + esc(text) + '</div>';
  const pick = (cls, action, dataName, value, text, on, title) => '<button type="button"' + attr('class', cls + (on ? ' on' : '')) +
    attr('data-action', action) + attr(dataName, value) + attr('title', title === undefined ? text : title) +
      attr('aria-pressed', on ? 'true' : 'false') +
    '>' + esc(text) + '</button>';

  function resolutionMarkup(s) {
    const menu = resolutionMenu(s);
    let out = '<div class="tp-rmenu" role="group"' + attr('aria-label', I.t('panel.res.menu')) + '>';
    if (menu.now !== '') out += '<div class="tp-rnow">' + esc(menu.now) + '</div>';
    const [client, host, ...sizes] = menu.items;
    out += pick('tp-pick', 'res_pick', 'data-res', client.value, client.text, client.on);
    out += pick('tp-pick', 'res_pick', 'data-res', host.value, host.text, host.on);
    out += '<div class="tp-rlist">';
    for (const it of sizes) {
      out += '<div class="tp-rgrp">' + pick('tp-pick', 'res_pick', 'data-res', it.value, it.text, it.on);
      for (const c of it.chips) out += pick('tp-pick tp-rate', 'res_pick', 'data-res', c.value, c.text, c.on, c.title);
      out += '</div>';
    }
    return out + '</div></div>';
  }

  function monitorMarkup(s) {
    let out = '<div class="tp-rmenu tp-mmenu" role="group"' + attr('aria-label', I.t('panel.monitor.menu')) + '>';
    for (const it of monitorMenu(s).items) out += pick('tp-pick', 'mon_pick', 'data-display', it.id, it.text, it.on);
    return out + '</div>';
  }

  const FILE_BUTTON_ICON = Object.freeze({ pause: 'pause', resume: 'play', cancel: 'x' });

  function rowMarkup(r) {
    const cls = 'tp-frow' + (/^[a-z_]+$/.test(r.state) ? ' ' + r.state : '');
    let out = '<div' + attr('class', cls) + attr('data-job', r.job) + '><div class="tp-ftext"' +
      attr('title', r.note ? r.text + ' · ' + r.note : r.text) + '>' +
      '<span class="tp-fname">' + esc(r.text) + '</span>' + (r.note ? ' <span class="tp-fnote">' + esc(r.note) + '</span>' : '') + '</div>';
    if (r.bar === 'pct') {
      out += '<div class="tp-fbar" role="progressbar" aria-valuemin="0" aria-valuemax="100"' + attr('aria-valuenow', r.pct) + '><i' +
        attr('data-pct', r.pct) + '></i></div>';
    } else if (r.bar === 'ind') {
      out += '<div class="tp-fbar ind" role="progressbar" aria-valuemin="0" aria-valuemax="100"><i></i></div>';
    }
    if (r.buttons.length > 0) {
      out += '<div class="tp-fact">';
      for (const b of r.buttons) {
        const tip = I.t('panel.files.' + b);
        out += '<button type="button" class="tp-fbtn"' + attr('data-action', 'files_' + b) + attr('data-job', r.job) + attr('title', tip) +
          attr('aria-label', tip) +
          '>' + icon(FILE_BUTTON_ICON[b]) + '</button>';
      }
      out += '</div>';
    }
    return out + '</div>';
  }

  // The markup of the whole panel: the bar, then the list area when it has anything to show.
  // options: mac, files (the jobs to draw, else the status's), filesMenu, resMenu, monMenu, update.
  function render(theme, status, autohide, noticeText, options) {
    const s = obj(status);
    const o = obj(options);
    const line = theme === 'c';
    const connected = s.state === 'connected';
    const stateText = connected ? I.t('session.chain.connected') : Sess.statusText(s) || I.t('session.chain.connecting');
    const target = typeof s.target === 'string' ? s.target : '';
    const path = s.path === 'relay' || s.path === 'direct' ? I.t('session.path.' + s.path) : '-';
    let out = '<div' + attr('class', line ? 'panel-line' : 'top-panel') + '>';
    out += '<div class="tp-sec tp-left"><span' + attr('class', 'dot ' + Sess.dotOf(s)) + '></span><span class="tp-state">' +
      esc(stateText) + '</span>' +
      '<span class="badge accent">' + esc(path) + '</span><span class="tp-host"' + attr('title', target) + '>' + esc(target) +
        '</span></div>';
    out += '<div class="tp-metrics">';
    for (const c of Sess.teleCells(s.telemetry, s.video)) {
      const tip = typeof c.tip === 'string' && c.tip !== '' ? attr('title', c.tip) : '';
      out += line ? '<span' + tip + '>' + esc(c.k + ' ' + c.v) + '</span>'
        : '<div class="tp-metric"' + tip + '><div class="k">' + esc(c.k) + '</div><div class="v">' + esc(c.v) + '</div></div>';
    }
    out += '</div><div class="tp-sec tp-actions">' + buttons(s, autohide !== false, o) + '</div></div>';

    const list = [];
    if (typeof noticeText === 'string' && noticeText !== '') list.push(statusLine('tp-notice', noticeText));
    const tele = obj(s.telemetry);
    for (const text of audioLines(tele)) list.push(statusLine(finite(tele.audio_output_error)
      ? 'tp-notice tp-audio' : 'tp-notice tp-host-audio', text));
    if (typeof o.update === 'string' && o.update !== '') list.push(statusLine('tp-notice tp-update', I.t('panel.update',
      { version: o.update })));
    if (o.resMenu === true && isLive(s) && obj(s.video).resolution_switch === true) list.push(resolutionMarkup(s));
    if (o.monMenu === true && monitorsWork(s)) list.push(monitorMarkup(s));
    if (o.filesMenu === true && filesAllowed(s) && o.mac !== true) {
      list.push('<div class="tp-fmenu" role="group">' + pick('tp-pick', 'files_pick_files', 'data-files', 'files',
        I.t('panel.files.pick_files'), false) +
        pick('tp-pick', 'files_pick_folder', 'data-files', 'folder', I.t('panel.files.pick_folder'), false) + '</div>');
    }
    const rows = fileRows(s, Array.isArray(o.files) ? o.files : s.files);
    for (const r of rows.rows) list.push(rowMarkup(r));
    if (rows.more > 0) list.push('<div class="tp-fmore">' + esc(I.t('panel.files.more', { n: rows.more })) + '</div>');
    if (list.length > 0) out += '<div class="tp-files" role="region"' + attr('aria-label', I.t('panel.files.list')) + '>' + list.join('') +
      '</div>';
    return out;
  }

  // ---- narrowing and bars ----

  const barOf = (el) => (el && typeof el.querySelector === 'function' ? el.querySelector('.top-panel, .panel-line') : null);
  const shown = (e) => typeof e.getClientRects !== 'function' || e.getClientRects().length > 0;

  // Something is cut off: the bar's content is over 1 px wider than the bar, or a visible part of
  // the left section other than the target reaches over 0.5 px past the section's right edge.
  function clipped(el) {
    const bar = barOf(el);
    if (!bar) return false;
    if (bar.scrollWidth > bar.clientWidth + 1) return true;
    const left = bar.querySelector('.tp-left');
    if (!left) return false;
    const edge = left.getBoundingClientRect().right;
    for (const part of Array.from(left.children)) {
      if (part.classList.contains('tp-host') || !shown(part)) continue;
      if (part.getBoundingClientRect().right > edge + 0.5) return true;
    }
    return false;
  }

  // Gives up parts (the FIT steps, in order) while anything is cut off; parts come back only with
  // SLACK px to spare, so that labels do not flicker as the metrics change width. → the level.
  function fit(el, test) {
    const cut = typeof test === 'function' ? test : clipped;
    const prev = FIT.filter((c) => el.classList.contains(c)).length;
    const bar = barOf(el);
    if (!bar || !(bar.getBoundingClientRect().width > 0)) return prev;
    const measure = () => {
      for (const c of FIT) el.classList.remove(c);
      let level = 0;
      while (level < FIT.length && cut(el)) el.classList.add(FIT[level++]);
      return level;
    };
    let level = measure();
    if (level < prev) {
      const padding = el.style.paddingRight;
      el.style.paddingRight = SLACK + 'px';
      level = Math.min(measure(), prev);
      el.style.paddingRight = padding;
      for (const c of FIT) el.classList.remove(c);
      for (let i = 0; i < level; i++) el.classList.add(FIT[i]);
    }
    return level;
  }

  // Each bar by percent gets its width through the style object (the page's policy drops inline
  // style attributes). → the number of bars set.
  function applyBars(el) {
    if (!el || typeof el.querySelectorAll !== 'function') return 0;
    const bars = Array.from(el.querySelectorAll('.tp-fbar i[data-pct]'));
    for (const b of bars) {
      const n = Number(b.getAttribute('data-pct'));
      b.style.width = (Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0) + '%';
    }
    return bars.length;
  }

  const { RES_SIZES, resolutionAction, resolutionNotice, monitorAction, displayNotice, clipFilesNotice, updateVersion,
    filesError, filesTracker, FILES_TTL, FILES_ROWS, controller, notices } = R;
  return Object.freeze({
    RES_SIZES, resolutionMenu, resolutionAction, resolutionNotice, monitorMenu, monitorAction, displayNotice, clipFilesNotice,
    audioLines, updateVersion, filesError, filesTracker, FILES_TTL, FILES_ROWS, fileRows, filesAllowed, controller, notices,
    KEY, SCALE, FIT, SLACK, ICON, render, fit, clipped, applyBars,
  });
});
