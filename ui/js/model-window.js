// The main window's drawing in the model (model.js): what the screen engine draws from, the
// window bar, the update notice, the paste note and the dialogs around the screen, and the
// whole window (view). Each part is a function of the model's context, as in model-connect.js.
//
// Loaded as a page script it publishes CorvaModelWindow, taking what it needs from the globals
// the page loads before it; as a module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./model-rules.js'));
  } else {
    root.CorvaModelWindow = factory(root.CorvaI18n, root.CorvaModelRules);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, R) {
  'use strict';

  const { text, trim, hostKey, formatId, versionLabel, TABS, HOST_MODES, isObject, num, full,
    tabOf, fpCore } = R;

  // The markup helpers of the window's parts, over the screen engine's escaping.
  const markup = (S) => {
    const E = S.esc;
    const T = (key, args) => E(I.t(key, args));
    const btn = (action, label, cls, extra) =>
      '<button type="button" class="btn' + (cls ? ' ' + cls : '') + '"' + S.attr('data-action', action) + (extra || '') + '>' + label +
        '</button>';

    return { E, T, btn };
  };

  // What the screen engine draws from.
  function windowData(ctx) {
    const { st, isMac, entryOf } = ctx;

    function hostServers() {
      const out = {};
      for (const mode of HOST_MODES) {
        const v = st.hostViews[mode];
        if (v && v.loaded === true && isObject(v.values)) out[mode] = text(v.values['rendezvous.server']);
      }
      return out;
    }

    // What the screen engine draws from.
    function screenData(now) {
      const m = ctx.hostMode();
      return {
        mac: isMac(),
        hostSettings: { mode: m, view: st.hostViews[m] || {}, edits: st.hostEdits[m], busy: st.hostBusy, message: st.hostMessage,
          errors: st.hostErrors },
        codec: { view: st.codec, busy: st.codecBusy, message: st.codecMessage },
        settings: st.clientSettings,
        settingsLoaded: st.settingsLoaded,
        settingsMessage: st.settingsMessage,
        host: st.host,
        appHost: st.appHost,
        now,
        hostSeenAt: st.hostSeenAt,
        appHostSeenAt: st.appHostSeenAt,
        appHostError: st.appHostError,
        hostRole: st.hostRole,
        hostRoleError: st.hostRoleError,
        roleFlow: st.roleFlow,
        form: st.form,
        fpOpen: st.fpOpen,
        hosts: st.hosts,
        known: entryOf(hostKey(st.form)),
        error: st.error,
        pinLen: st.pinLen,
        sess: ctx.sessView(now),
        blocked: ctx.blockedHost(),
        changed: ctx.changedMap(),
        streamMessage: st.streamMessage,
        autostart: st.autostart,
        autostartError: st.autostartError,
        logsError: st.logsError,
        language: st.language,
        languageError: st.languageError,
        hostServers: hostServers(),
        serverFollow: ctx.hostServerFollowUps(ctx.settingsPatch()).map((f) => f.mode),
        clientSavedServer: text(st.clientSaved['rendezvous.server']),
        update: st.update,
        updateError: st.updateError,
        build: st.build,
        appVersion: st.appVersion,
        showAdvanced: st.showAdvanced,
        devUnlocked: st.devUnlocked,
        logCustom: st.logCustom,
        sessionCard: st.session.state !== 'idle' && !st.sessionDismissed,
      };
    }

    return { hostServers, screenData };
  }

  // The window bar, the update notice, the paste note and the pieces of the dialogs.
  function windowBars(ctx) {
    const { st, S, isMac } = ctx;
    const { E, T, btn } = markup(S);

    function bar() {
      // The logo as the picture the build draws from its SVG at the bar's height (and twice it):
      // an SVG image would be a document of its own for the web process before the first paint.
      const logo = st.theme === 'b' ? 'img/corvane-logo-light' : 'img/corvane-logo-dark';
      const label = versionLabel(st.appVersion, st.build);
      const current = tabOf(st.screen);
      const tabs = TABS.map((t) =>
        '<button type="button" class="app-tab' + (t.tab === current ? ' on' : '') + '"' + S.attr('data-tab', t.tab) +
          S.attr('data-nav', t.home) +
        (t.tab === current ? ' aria-current="page"' : '') + '>' + T(t.label) + '</button>').join('');
      const version = ctx.offeredVersion();
      const badge = version !== ''
        ? '<button type="button" class="app-update" data-update-badge data-nav="app-about"' +
          S.attr('title', I.t('update.badge', { version })) +
          S.attr('aria-label', I.t('update.badge', { version })) + '>' + S.ic('download') + '</button>'
        : '';
      const themes = S.seg(S.THEMES.map((t) => ({ label: t.toUpperCase(), attrs: 'data-theme="' + t + '"', on: t === st.theme })),
        { cls: 'app-theme', label: I.t('app.theme.title') });
      return '<header class="app-bar"><div class="app-brand"><img class="app-logo"' + S.attr('src', logo + '.png') +
        S.attr('srcset', logo + '@2x.png 2x') + ' width="105" height="24" alt="Corvane">' +
        (label !== '' ? '<span class="app-version" data-app-version>' + E(label) + '</span>' : '') + '</div>' +
        '<nav class="app-tabs">' + tabs + '</nav><div class="app-side">' + badge + themes + '</div></header>';
    }

    function updateNotice() {
      const u = st.update;
      if (!u || u.supported !== true || !full(u.latest)) return '';
      const version = u.latest;
      if (u.phase === 'downloading') {
        const percent = num(u.total) && u.total > 0 && num(u.done) ? Math.max(0, Math.min(100, Math.floor((u.done * 100) / u.total))) : 0;
        return S.note({ tone: 'accent', icon: 'download', role: 'status', cls: 'update-note', attrs: 'data-update-note="downloading"',
          html: T('update.state.downloading', { version, percent }) + ' ' + btn('update-cancel', T('update.cancel'), 'sm') });
      }
      if (u.phase === 'installing') {
        return S.note({ tone: 'accent', icon: 'download', role: 'status', cls: 'update-note', attrs: 'data-update-note="installing"',
          html: T(isMac() ? 'update.state.installing_mac' : 'update.state.installing', { version }) });
      }
      if (u.offered !== true || st.updateDismissed === version) return '';
      const error = u.error !== null && u.error !== undefined &&
        E(u.error) !== '' ? '<div class="field-err" role="alert" data-update-error>' + E(u.error) + '</div>' : '';
      return S.note({ tone: 'accent', icon: 'download', cls: 'update-note', attrs: 'data-update-note="available"',
        html: '<b>' + T('update.notice', { version }) + '</b>' + error +
          '<span class="note-actions">' + btn('update-install', T('update.install'), 'primary sm') +
            btn('update-later', T('update.later'), 'sm') + '</span>' });
    }

    function pasteNote() {
      if (st.pasteMiss !== '') return S.note({ icon: 'clipboard', role: 'status', attrs: 'data-paste-miss', html: E(st.pasteMiss) });
      const p = st.pasted;
      if (!p) return '';
      const parts = ['ID'];
      if (p.fp) parts.push(S.th('paste.part.fp', { badge: { html: '<span class="badge accent" data-paste-fp>' + T('paste.badge') +
        '</span>' } }));
      if (p.server) parts.push(T('paste.part.server'));
      if (p.pin) parts.push('PIN');
      return S.note({ tone: 'ok', icon: 'clipboard', role: 'status', cls: 'paste-note', attrs: 'data-paste-note',
        html: '<b>' + T('paste.filled') + '</b> ' + parts.join(', ') + '. ' + T(p.pin ? 'paste.pin_set' : 'paste.pin_ask') + ' ' +
          '<button type="button" class="link" data-action="paste-undo">' + T('paste.undo') + '</button>' });
    }

    function modal(role, titleId, attrs, inner, cls) {
      return '<div class="modal-back"><div class="modal' + (cls ? ' ' + cls : '') + '"' + S.attr('role', role) + ' aria-modal="true"' +
        S.attr('aria-labelledby', titleId) + (attrs ? ' ' + attrs : '') + '>' + inner + '</div></div>';
    }

    const actions = (html) => '<div class="modal-actions">' + html + '</div>';
    const fpBlock = (label, value, attrName) =>
      '<div class="fp-item"><span class="label">' + label + '</span><code class="mono fp-full"' + (attrName ? ' ' + attrName : '') + '>' +
        value + '</code></div>';

    // A fingerprint whole, each group with its dash a piece that a line never breaks: the lines
    // wrap between groups only.
    const fpGroups = (fp) => (text(fp).match(/[^-]*-|[^-]+$/g) || []).map((g) => '<span class="fp-g">' + E(g) + '</span>').join('');

    return { bar, updateNotice, pasteNote, modal, actions, fpBlock, fpGroups };
  }

  // The dialogs of a host's key, of a replaced host and of sharing.
  function windowDialogs(ctx) {
    const { st, S, isMac } = ctx;
    const { E, T, btn } = markup(S);

    function trustDialog() {
      const fp = st.trust;
      const trusted = st.hosts.filter((h) => h.trusted === true);
      const otherKnown = trusted.length > 0 && !trusted.some((h) => fpCore(h.fingerprint) === fpCore(fp));
      return ctx.modal('dialog', 'tofu-title', 'data-trust-dialog',
        '<h2 id="tofu-title">' + T('trust.title') + '</h2><p>' + T('trust.text') + '</p>' +
        (otherKnown ? S.note({ tone: 'warn', icon: 'alert', role: 'alert', attrs: 'data-trust-other-known', html: T('trust.other_known') })
          : '') +
        '<div class="fp-copy"><code class="mono fp-whole" data-fp' + S.attr('aria-label', I.t('trust.title')) + '>' + ctx.fpGroups(fp) +
          '</code>' +
        btn('copy-fp', S.ic('copy') + '<span>' + T('common.copy') + '</span>', 'sm') + '</div>' +
        '<p class="hint">' + T('trust.hint') + '</p>' +
        (E(st.trustError) !== '' ? S.note({ tone: 'err', icon: 'alert', role: 'alert', attrs: 'data-trust-error', html: E(st.trustError) })
          : '') +
        ctx.actions(btn('trust-accept', T('trust.accept'), 'primary') + btn('trust-cancel', T('common.cancel'))));
    }

    // The safe answer stands first, is the primary button and gets the focus: Enter keeps the key.
    function replaceDialog() {
      const q = st.replace;
      const given = T(q.from_favorite === true ? 'replace.given_favorite' : q.new_host === true ? 'replace.new.given' : 'replace.given');
      const observed = ctx.fpBlock(given, E(q.observed), 'data-replace-observed');
      if (q.new_host === true) {
        return ctx.modal('alertdialog', 'replace-title', 'data-replace-dialog data-replace-new',
          '<h2 id="replace-title">' + T('replace.new.title') + '</h2><p>' + T('replace.new.text') + '</p>' + observed +
          '<p class="hint">' + T('replace.new.hint') + '</p>' +
          ctx.actions(btn('replace-cancel', T('replace.new.keep'), 'primary', ' data-replace-default') +
            btn('replace-accept', T('replace.new.accept'), 'danger')));
      }
      const expected = full(q.expected) ? E(q.expected) : T('connect.fp_alert.unknown');
      return ctx.modal('alertdialog', 'replace-title', 'data-replace-dialog',
        '<h2 id="replace-title">' + T('replace.title') + '</h2><p>' + T('replace.text') + '</p>' +
        '<div class="fp-pair">' + ctx.fpBlock(T('replace.recorded'), expected, 'data-replace-expected') + observed + '</div>' +
        (q.drops_pin === true ? S.note({ tone: 'warn', icon: 'key', role: 'alert', attrs: 'data-replace-drops-pin',
          html: T('replace.drops_pin') }) : '') +
        '<p class="hint">' + T('replace.hint') + '</p>' +
        ctx.actions(btn('replace-cancel', T('replace.keep'), 'primary', ' data-replace-default') +
          btn('replace-accept', T('replace.accept'), 'danger')));
    }

    function shareDialog() {
      const sh = st.share;
      const v = ctx.shareView('');
      if (!v) return '';
      const hasFp = v.src.fingerprint !== '';
      const check = (attrs, on, disabled, label) =>
        '<label class="check"><input type="checkbox"' + (attrs ? ' ' + attrs : '') + (on ? ' checked' : '') +
          (disabled ? ' disabled' : '') + '><span>' + label + '</span></label>';
      const pinNote = [I.t('share.pin.note'), isMac() ? '' : I.t('share.pin.note_win'),
        I.t('share.pin.note_other')].filter((x) => x !== '').join(' ');
      return ctx.modal('dialog', 'share-title', 'data-share-dialog',
        '<h2 id="share-title">' + T('share.title') + '</h2>' +
        // What always goes in: the ID where a server can find it, else the direct addresses.
        (v.src.id !== '' ? check('', true, true, 'ID <b class="mono">' + E(formatId(v.src.id)) + '</b>')
          : check('', true, true, T('host.addresses') + ' <b class="mono">' + v.src.addresses.map(E).join(', ') + '</b>')) +
        check('data-share-opt="fp"', sh.fp && hasFp, !hasFp, T('share.fp.label') + ' <small class="hint">' + T('share.fp.note') +
          '</small>') +
        check('data-share-opt="pin"', sh.pin, false, 'PIN <small class="hint">' + E(pinNote) + '</small>') +
        '<input type="text" class="input mono share-pin" data-share-pin inputmode="numeric" maxlength="6" autocomplete="off"' +
        S.attr('placeholder', I.t('connect.pin.placeholder')) + S.attr('aria-label', 'PIN') + (sh.pin ? '' : ' disabled') + '>' +
        '<pre class="share-preview" data-share-preview>' + E(v.text) + '</pre>' +
        '<div class="share-msg' + (sh.ok ? ' ok' : '') + '" role="status" data-share-msg>' + E(sh.msg) + '</div>' +
        ctx.actions(btn('share-copy', S.ic('copy') + '<span>' + T('common.copy') + '</span>', 'primary', v.canCopy ? '' : ' disabled') +
          btn('share-close', T('common.close'))),
        'share-dialog');
    }

    return { trustDialog, replaceDialog, shareDialog };
  }

  // The dialogs of a favourite and the questions before a removal or an update.
  function windowQuestions(ctx) {
    const { st, S, isMac, entryOf } = ctx;
    const { E, T, btn } = markup(S);

    function favDialog() {
      const e = ctx.favEntry();
      if (!e) return '';
      const f = st.fav;
      const title = S.hostTitle(e);
      const fp = trim(e.fingerprint);
      const pinState = f.clear ? 'fav.pin.cleared' : e.pin_saved === true ? 'fav.pin.saved' : 'fav.pin.none';
      const binding = e.trusted === true && fp !== ''
        ? S.th('fav.pin.binding', { fingerprint: { html: '<code class="mono">' + E(fp) + '</code>' } })
        : T('fav.err.pin_unpinned');
      return ctx.modal('dialog', 'fav-title', 'data-fav-dialog',
        '<h2 id="fav-title">' + T('fav.title') + '</h2><div class="mono fav-host" data-fav-host>' + E(title) + '</div>' +
        '<label class="field"><span class="label">' + T('fav.name.label') +
          '</span><input type="text" class="input" data-fav-name maxlength="40"' +
        S.attr('value', f.name) + S.attr('placeholder', title) + '></label><p class="hint">' + T('fav.name.hint') + '</p>' +
        '<label class="field"><span class="label">' + T('fav.pin.label') +
          '</span><input type="password" class="input mono" data-fav-pin inputmode="numeric" maxlength="6" autocomplete="off"' +
        S.attr('placeholder', I.t('fav.pin.placeholder')) + '></label>' +
        (e.pin_saved === true && !f.clear ? btn('fav-pin-clear', T('fav.pin.clear'), 'sm') : '') +
        '<p class="fav-pin-state" data-fav-pin-state>' + T(pinState) + '</p>' +
        '<p class="hint">' + binding + '</p><p class="hint">' + T(isMac() ? 'fav.pin.note_mac' : 'fav.pin.note_win') + '</p>' +
        (E(f.msg) !== '' ? '<div class="note err" role="alert" data-fav-msg><div class="note-text">' + E(f.msg) + '</div></div>' : '') +
        ctx.actions(btn('fav-save', T('fav.save'), 'primary') + btn('fav-close', T('common.cancel'))),
        'fav-dialog');
    }

    // The name of a host by its key: a favourite's own name with its title, its row's title, else
    // the key's own text.
    function titleOfKey(key) {
      const e = entryOf(key);
      if (!e) return key.startsWith('id:') ? S.hostTitle({ mode: 'id', id: key.slice(3) }) : key;
      const title = S.hostTitle(e);
      return full(trim(e.name)) ? trim(e.name) + ' (' + title + ')' : title;
    }

    // A removal asks first; the safe answer stands first, is the primary button and gets the
    // focus.
    function confirmDialog() {
      const c = st.confirm;
      const host = titleOfKey(c.key);
      const k = c.kind === 'forget-key' ? 'forget_key' : c.kind === 'forget-host' ? 'forget_host' : 'fav_remove';
      let body = '<p>' + T('connect.confirm.' + k + '.text') + '</p>';
      if (c.kind === 'forget-key') {
        const b = ctx.blockedOf(c.key) || {};
        const fp = (v) => (full(v) ? E(v) : T('connect.fp_alert.unknown'));
        body = '<div class="fp-pair">' + ctx.fpBlock(T('connect.fp_alert.recorded'), fp(b.expected), 'data-confirm-recorded') +
          ctx.fpBlock(T('connect.fp_alert.presented'), fp(b.observed), 'data-confirm-presented') + '</div>' + body;
      }
      const msg = E(c.msg) !== '' ? S.note({ tone: 'err', icon: 'alert', role: 'alert', attrs: 'data-confirm-error', html: E(c.msg) }) : '';
      return ctx.modal('alertdialog', 'confirm-title', 'data-confirm-dialog' + S.attr('data-confirm', c.kind),
        '<h2 id="confirm-title">' + T('connect.confirm.' + k + '.title', { host }) + '</h2>' + body + msg +
        ctx.actions(btn('confirm-cancel', T('common.cancel'), 'primary', ' data-confirm-default') +
          btn('confirm-ok', T('connect.confirm.' + k + '.ok'), 'danger')));
    }

    function updateDialog() {
      const c = st.updateConfirm;
      const version = text(c.version);
      const closes = c.client === true || c.host === true;
      return ctx.modal('alertdialog', 'update-title', 'data-update-dialog',
        '<h2 id="update-title">' + T('update.confirm.title', { version }) + '</h2>' +
        (c.again === true ? S.note({ tone: 'warn', icon: 'alert', attrs: 'data-update-again', html: T('update.confirm.again') }) : '') +
        (c.client === true ? S.note({ tone: 'warn', icon: 'monitor', attrs: 'data-update-drops="client"', html: T(isMac()
          ? 'update.confirm.client_mac' : 'update.confirm.client') }) : '') +
        (c.host === true ? S.note({ tone: 'warn', icon: 'users', attrs: 'data-update-drops="host"', html: T('update.confirm.host') })
          : '') +
        '<p>' + T(isMac() ? 'update.confirm.text_mac' : 'update.confirm.text') + '</p>' +
        ctx.actions(btn('update-confirm', T(closes ? 'update.confirm.ok_close' : 'update.install'), 'primary', ' data-update-default') +
          btn('update-confirm-cancel', T('common.cancel'))));
    }

    // The whole window at window time now: the bar, the main area with the notices and the
    // screen, then the dialogs that are open.

    return { favDialog, titleOfKey, confirmDialog, updateDialog };
  }

  // The whole window.
  function windowView(ctx) {
    const { st, S, clock } = ctx;
    const { T } = markup(S);

    function view(now) {
      const t = clock(now);
      const r = S.render(st.screen, st.theme, ctx.screenData(t));
      const stub = tabOf(st.screen) === null ? '<div class="app-stub">' + T('app.stub', { num: r.num }) + '</div>' : '';
      return ctx.bar() +
        '<main class="app-main win-body v-' + st.theme + '"' + S.attr('data-screen', st.screen) + '>' +
        ctx.updateNotice() + stub + (st.screen === 'connect' ? ctx.pasteNote() : '') + S.cspSafe(r.body) + '</main>' +
        (st.trust !== null ? ctx.trustDialog() : '') +
        (st.replace !== null ? ctx.replaceDialog() : '') +
        (st.share !== null ? ctx.shareDialog() : '') +
        (st.fav !== null ? ctx.favDialog() : '') +
        (st.confirm !== null ? ctx.confirmDialog() : '') +
        (st.updateConfirm !== null ? ctx.updateDialog() : '');
    }

    return { view };
  }

  return Object.freeze({ windowData, windowBars, windowDialogs, windowQuestions, windowView });
});
