// The connect screen of the main window (screen 1 of screens.js): the connect form in the
// three themes, the fingerprint and PIN fields, the session card, and the list of known hosts.
// Loaded as a page script it publishes CorvaScreenConnect and takes CorvaI18n and
// CorvaScreenParts from the globals; as a module it exports the same object.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./screen-parts.js'));
  } else {
    root.CorvaScreenConnect = factory(root.CorvaI18n, root.CorvaScreenParts);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, P) {
  'use strict';

  const { RING_CIRCUMFERENCE, str, own, attr, esc, seg, ic, th, mono, badge, fpAlert, isObject,
    num, ringOffset, obj,
    note, toneClass, hostTitle, sub } = P;

  // ---- the connect screen ----------------------------------------------------------------

  // Placeholders of the shapes the fields take: a fingerprint has eight groups after its prefix.
  const CONNECT_PLACEHOLDER = Object.freeze({ id: '271 951 601', address: '192.168.1.24:47989',
    fingerprint: 'ZV1-7A3F-22C9-5B10-QK4D-M8XT-P2RW-H6NC-0JZE' });
  const folded = (v) => str(v).trim().toLowerCase();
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

  const linkBtn = (action, html, extra) => '<button type="button" class="link"' + attr('data-action', action) + (extra || '') + '>' + html +
    '</button>';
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
    return '<span class="pin-row"><span class="pin-field">' +
      '<input class="input" type="password" data-pin inputmode="numeric" maxlength="6" autocomplete="off" spellcheck="false"' +
      attr('placeholder', I.t(stored ? 'connect.pin.saved' : 'connect.pin.placeholder')) + (stored ? ' data-pin-from-store' : '') +
      attr('aria-label', I.t('connect.label.pin')) + '><button type="button" class="pin-eye" data-action="pin-eye"' +
        attr('aria-label', show) + attr('title', show) + '>' +
      ic('eye') + '</button></span>' + pinDots(theme, d.pinLen) + '</span>';
  }

  function serverLine(d) {
    const server = d.form.server.trim();
    if (server === '') {
      return '<div class="conn-server warn" data-server-line>' + ic('alert') + '<span>' + esc(I.t('connect.server.missing')) + '</span> ' +
        navLink('connect.server.set') + '</div>';
    }
    return '<div class="conn-server" data-server-line><span>' + th('connect.server.via', { server: { html: mono(server) } }) +
      '</span> · ' + navLink('connect.server.change') + '</div>';
  }

  // Theme c's word for the session's state; a state it does not know is shown as it is.
  const SESSION_STATES = Object.freeze(['idle', 'connecting', 'relay', 'direct', 'connected', 'stalled', 'closing', 'closed']);
  const stateWord = (state) => (SESSION_STATES.includes(state) ? I.t('connect.c.state.' + state) : str(state));

  // The fingerprint badge, in its order of precedence; theme c shows a short word.
  function fpBadge(theme, d) {
    const c = theme === 'c';
    const typed = d.form.fingerprint.trim();
    const trusted = d.known !== null && d.known.trusted === true;
    // Theme c's short words are catalogue texts too, so they speak the page's language.
    const pick = (tone, icon, key, word) => badge(tone, (icon ? ic(icon) : '') + esc(I.t(c ? 'connect.c.fp.' + word : key)),
      'data-fp-badge="' + key.split('.').pop() + '"');
    if (d.blocked) return pick('err', 'alert', 'connect.known.changed', 'changed');
    if (trusted && typed !== '' && typed !== str(d.known.fingerprint)) return pick('err', 'alert', 'connect.fp.mismatch', 'mismatch');
    if (trusted) return pick('ok', 'shieldcheck', 'connect.fp.known', 'known');
    if (typed !== '') return pick('accent', '', 'connect.fp.manual', 'pinned');
    return pick('warn', 'alert', 'connect.fp.first', 'first');
  }

  function fpBlock(theme, d) {
    const open = d.blocked !== null || d.form.fingerprint.trim() !== '' || d.fpOpen;
    const c = theme === 'c';
    if (!open) {
      return '<div class="conn-fp fold" data-fp-folded>' + (c ? '' : '<span class="label">' + esc(I.t('connect.label.fp_short')) +
        '</span>') +
        '<span class="hint">' + esc(I.t('connect.fp.line_hint')) + '</span> ' + linkBtn('fp-open', esc(I.t('connect.fp.set'))) + '</div>';
    }
    return '<div class="conn-fp" data-fp-open>' + (c ? '' : '<label class="label">' + esc(I.t('connect.label.fp')) + '</label>') +
      '<div class="conn-fp-field"><input class="input mono" type="text" data-field="fingerprint"' + attr('value', d.form.fingerprint) +
      attr('placeholder', CONNECT_PLACEHOLDER.fingerprint) + attr('aria-label', I.t('connect.label.fp')) +
        ' spellcheck="false" autocomplete="off">' +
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
    if (!cardShown(d)) return '<div class="conn-status" data-status><span class="dot off"></span><span>' +
      esc(I.t('session.not_connected')) + '</span></div>';
    return '<div class="conn-status" data-status></div>';
  }

  function collapsedLine(d) {
    const s = d.sess.s;
    const target = str(s.target) !== '' ? str(s.target) : d.form.mode === 'address' ? d.form.address : d.form.id;
    return '<div class="hint conn-collapsed" data-form-collapsed>' +
      esc(I.t(d.pinLen > 0 ? 'connect.collapsed.pin' : 'connect.collapsed.plain', { target })) + '</div>';
  }

  // Under the form, the way out: the recorded key of the host removed after a confirmation.
  function blockedAlert(d) {
    if (!d.blocked) return '';
    const remove = '<div class="fp-actions"><button type="button" class="btn danger sm" data-action="forget-key">' + ic('trash') +
      '<span>' +
      esc(I.t('connect.fp_alert.remove')) + '</span></button></div>';
    return fpAlert(d.blocked, '', remove);
  }

  // The host field with its label, its paste button and its hint (by mode: [ID, address]), and
  // the PIN field with its label, as forms "a" and "b" show them.
  function hostBlock(d, hints) {
    const id = d.form.mode === 'id';
    return '<div class="conn-block conn-host-block"><div class="conn-label"><label class="label">' +
      esc(I.t(id ? 'connect.label.id' : 'connect.label.address')) + '</label>' +
      (id ? pasteButton() : '') + '</div>' + hostInput(d) + '<div class="hint">' + esc(I.t(id ? hints[0] : hints[1])) + '</div></div>';
  }
  const pinBlock = (theme, d) =>
    '<div class="conn-block"><label class="label">' + esc(I.t('connect.label.pin')) + '</label>' + pinField(theme, d) + '</div>';

  function formA(d) {
    const id = d.form.mode === 'id';
    const host = hostBlock(d, ['connect.sub.id_a', 'connect.sub.address_a']);
    const pin = pinBlock('a', d);
    return '<div class="conn-form card" data-connect-form><div class="conn-row">' + host + pin + '</div>' + (id ? serverLine(d) : '') +
      fpBlock('a', d) +
      blockedAlert(d) + '<div class="conn-btns">' + connectButton('a', d) + '</div>' + statusLine(d) + '</div>';
  }

  function formB(d) {
    const id = d.form.mode === 'id';
    const host = hostBlock(d, ['connect.sub.id_b', 'connect.sub.address_b']);
    const pin = pinBlock('b', d);
    return '<div class="conn-form card" data-connect-form><div class="conn-block"><label class="label">' + esc(I.t('connect.label.mode')) +
      '</label>' + modeSwitch(d) + '</div>' +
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
    return '<div class="conn-form card" data-connect-form><div class="label">' + esc(I.t('connect.c.section')) + '</div>' + lines +
      blockedAlert(d) +
      '<div class="conn-btns">' + connectButton('c', d) + '<span class="conn-state mono">' +
        esc(I.t('connect.c.state', { state: stateWord(d.sess.s.state) })) + '</span></div>' + statusLine(d) + '</div>';
  }

  // The close button of a finished card, with the countdown ring while the card closes itself.
  function closeButton(d) {
    const close = I.t('common.close');
    const ac = d.sess.autoClose;
    if (!isObject(ac)) return linkBtn('session-dismiss', ic('x'), attr('aria-label', close) + attr('title', close));
    const secs = num(ac.s) ? Math.max(0, Math.trunc(ac.s)) : 0;
    const c = RING_CIRCUMFERENCE.toFixed(2);
    return linkBtn('session-dismiss',
      '<svg class="ring" viewBox="0 0 28 28" width="28" height="28" aria-hidden="true" focusable="false">' +
        '<circle class="track" cx="14" cy="14" r="11"/>' +
      '<circle class="bar" data-ring cx="14" cy="14" r="11" stroke-dasharray="' + c + '" stroke-dashoffset="' + ringOffset(ac.frac) +
        '"/></svg>' +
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
    const title = theme === 'c' ? '<div class="label">' + esc(I.t('connect.c.session')) + '</div>' : '<div class="sess-title">' +
      ic('activity') + '<span>' + esc(I.t('connect.session.title')) + '</span></div>';
    const head = '<div class="sess-head"><span class="dot' + toneClass(v.dot) + (v.dot === 'off' ? ' off' : '') +
      '"></span><span class="sess-live">' + esc(v.live) + '</span>' +
      (s.state === 'stalled' ? ' <span class="mono" data-stalled>' + esc(v.stalled) + '</span>' : '') +
      (live ? ' · <span class="mono" data-timer>' + esc(v.timer) + '</span>' : '') +
      (str(s.target) !== '' ? ' <span class="mono sess-target">' + esc(s.target) + '</span>' : '') +
      (s.state === 'closed' ? '<span class="sess-close">' + closeButton(d) + '</span>' : '') + '</div>';
    const links = (Array.isArray(v.chain) ? v.chain : []).map((l) => '<span class="link ' + esc(obj(l).s) + '">' + esc(obj(l).t) +
      '</span>');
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
        actions += '<button type="button" class="btn" data-action="show-stream">' + ic('monitor') + '<span>' +
          esc(I.t('connect.session.show')) + '</span></button>';
        if (esc(d.streamMessage) !== '') actions += '<span class="hint" role="status">' + esc(d.streamMessage) + '</span>';
      }
      actions += '<button type="button" class="btn" data-action="disconnect"' + (s.state === 'closing' ? ' disabled' : '') + '>' +
        ic('power') + '<span>' + esc(I.t('common.disconnect')) + '</span></button>';
    } else {
      actions += '<button type="button" class="btn primary" data-action="connect"' + (d.blocked ? ' disabled' : '') + '><span>' +
        esc(I.t('connect.session.reconnect')) + '</span></button>' +
        '<button type="button" class="btn" data-action="open-logs">' + ic('folder') + '<span>' + esc(I.t('connect.session.open_logs')) +
          '</span></button>';
    }
    return '<section class="card sess-card' + (done ? ' done' : '') + '" data-session-card' + attr('data-state', s.state) + '>' + title +
      head + chain + body +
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
    const pinMark = fav && e.pin_saved === true ? badge('accent', ic('key') + 'PIN', attr('title',
      I.t('connect.known.pin_saved')).slice(1) + ' data-pin-saved') : '';
    const starTitle = I.t(fav ? 'connect.known.fav_remove' : 'connect.known.fav_add');
    const star = '<button type="button" class="link star' + (fav ? ' on' : '') + '" data-action="fav-toggle"' + key + ' aria-pressed="' +
      (fav ? 'true' : 'false') + '"' +
      attr('title', starTitle) + attr('aria-label', starTitle) + '>' + ic('star') + '</button>';
    const editTitle = I.t('connect.known.fav_edit');
    const pencil = fav ? '<button type="button" class="link" data-action="fav-edit"' + key + attr('title', editTitle) +
      attr('aria-label', editTitle) + '>' + ic('pencil') + '</button>' : '';
    const name = '<div class="host-name">' + esc(ownName ? e.name : title) + '</div>';
    const open = '<div class="host-row' + (fav ? ' fav' : '') + (changed ? ' changed' : '') + '" data-action="pick"' + key +
      ' role="button" tabindex="0">';
    if (theme === 'c') {
      const mark = changed ? badge('warn', esc(I.t('connect.c.fp.changed')), 'data-host-changed') + ' ' : '';
      const forget = '<button type="button" class="link" data-action="forget"' + key + '>' + esc(I.t('connect.known.forget')) + '</button>';
      return open + dot + '<div class="host-main">' + name + '<div class="host-sub"' + attr('title', fp) + '>' + mark + esc(sub) + ' · ' +
        esc(I.t(trusted ? 'connect.known.known_c' : 'connect.known.recent')) + '</div></div><div class="host-btns">' + pinMark + star +
          pencil + forget + '</div></div>';
    }
    const lead = theme === 'b' ? '<span class="avatar">' + (e.mode === 'id' ? 'ID' : 'IP') + '</span>' : dot;
    const trust = changed ? badge('warn', ic('alert') + esc(I.t('connect.known.changed')), 'data-host-changed')
      : trusted ? badge('ok', esc(I.t('connect.known.trusted'))) : badge('', esc(I.t('connect.known.recent')));
    const forgetTitle = I.t('connect.known.forget_title');
    const forget = '<button type="button" class="link" data-action="forget"' + key + attr('title', forgetTitle) +
      attr('aria-label', forgetTitle) + '>' + ic('trash') + '</button>';
    return open + lead + '<div class="host-main">' + name + '<div class="host-sub"' + attr('title', fp) + '>' + esc(sub) + '</div></div>' +
      '<div class="host-side">' + trust + '<div class="host-btns">' + pinMark + star + pencil + forget + '</div></div></div>';
  }

  function hostList(theme, d) {
    if (d.hosts.length === 0) return '<p class="hint" data-hosts-empty>' +
      esc(I.t(theme === 'c' ? 'connect.known.empty_c' : 'connect.known.empty')) + '</p>';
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
    const body = '<div class="conn-grid" data-connect-screen><div class="conn-main">' + main + '</div><aside class="conn-side">' + side +
      '</aside></div>';
    return { title, hint, chrome, body };
  }

  return Object.freeze({ buildConnect, shortFingerprint, savedPinApplies });
});
