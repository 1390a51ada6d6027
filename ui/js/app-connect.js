// The main window shell's concerns (app.js) on the connection side: the theme and the language,
// the program's snapshots and events, the timer, moving between screens, connecting, pasted
// connection data, sharing and the favourite hosts.
// Each concern is a function of the shell's context (ctx: the model, the bridge, the page's port,
// the PINs and the helpers of createShell in app.js) that returns its operations; createShell puts
// them all into the context, and one concern calls another's through it (ctx.loadHosts).
//
// Loaded as a page script it publishes CorvaAppConnect, taking what it needs from the globals
// the page loads before it; as a module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(root, require('./i18n.js'), require('./screens.js'), require('./model.js'),
      require('./app-rules.js'));
  } else {
    root.CorvaAppConnect = factory(root, root.CorvaI18n, root.CorvaScreens, root.CorvaModel,
      root.CorvaAppRules);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (root, I, S, M, AR) {
  'use strict';

  const { TICK_MS, MAC_POLL_MS, isObject, text, isStale, ignore, looksLikeShare, queryParam,
    screenOfQuery } = AR;

  // The theme and the language.
  function appearance(ctx) {
    const { model, bridge, port, run, redraw, shows } = ctx;

    function applyTheme(t) {
      if (!model.setTheme(t)) return;
      port.rootTheme(t);
      redraw();
    }

    function applyBundle(b) {
      if (!isObject(b) || !I.setLang(b)) return;
      model.setLanguage(b.language);
      redraw();
    }

    function changeLanguage(value) {
      if (!bridge) {
        if (!model.setLanguage(value)) return;
        I.load(value === 'auto' ? 'ru' : value).then(redraw, redraw);
        return;
      }
      run('set_language', { language: value }, applyBundle, shows(model.languageError));
    }

    return { applyTheme, applyBundle, changeLanguage };
  }

  // The program's snapshots at the start and its events after.
  function snapshots(ctx) {
    const { env, model, bridge, port, now, mac, run, redraw, redrawIf, shows } = ctx;

    function loadHosts() {
      run('list_hosts', {}, (list) => {
        if (list === null) return;
        model.setHosts(list);
        redraw();
      });
    }

    // The host list is read again when a session ends and when one connects: the viewer has
    // then recorded the host's key, which the list shows as trusted.
    function applySession(s) {
      if (!isObject(s)) return;
      const before = model.state.session.state;
      redrawIf(model.setSession(s, now()));
      if (s.state === 'closed' || (s.state === 'connected' && before !== 'connected')) loadHosts();
    }

    function loadHostSettings(mode) {
      run('host_settings', { mode: mode || model.hostMode() }, (v) => redrawIf(model.setHostSettings(v)), shows(model.setHostMessage));
    }

    function loadCodec() {
      if (mac()) return;
      run('openh264_status', {}, (v) => redrawIf(model.setCodec(v)), shows(model.codecError));
    }

    // The service host's status outside of its events: a failure asks host_status instead.
    function refreshStatus() {
      run('status', {}, stored(model.setHost), () => run('host_status', {}, stored(model.setHost)));
    }

    // The window's time goes with what is stored (a host's view keeps when it came).
    const stored = (set) => (v) => redrawIf(set(v, now()));

    function listen(event, handler, options) {
      return Promise.resolve(bridge.listen(event, (e) => handler(isObject(e) ? e.payload : undefined), options)).catch(ignore);
    }

    async function startBridge() {
      await listen('host-status', stored(model.setHost));
      run('host_status', {}, stored(model.setHost));
      if (!mac()) {
        await listen('app-host-status', stored(model.setAppHost));
        run('app_host_status', {}, stored(model.setAppHost));
        await listen('host-role', stored(model.setHostRole));
        run('host_role_status', {}, stored(model.setHostRole));
      } else {
        env.setInterval(() => {
          if (model.tab() === 'host' && !port.hidden()) refreshStatus();
        }, MAC_POLL_MS);
      }
      await listen('theme-changed', ctx.applyTheme);
      await listen('language-changed', ctx.applyBundle, { target: 'main' });
      await listen('host-access-request', (target) => {
        const r = model.accessRequest(target);
        redraw();
        if (r === 'switch') ctx.roleSwitch(target);
      });
      await listen('session-status', applySession);
      await listen('session-telemetry', (t) => {
        const cells = model.setTelemetry(t);
        if (cells) port.telemetry(cells);
      });
      // The initial state carried the bundle of the language then in force: the whole bundle
      // (every text of a catalogue) is asked for again only when the language has changed since.
      run('get_state', {}, (s) => {
        if (!isObject(s)) return;
        ctx.applyTheme(s.theme);
        if (typeof s.lang === 'string' && s.lang !== I.lang()) run('i18n_bundle', {}, ctx.applyBundle);
        else if (typeof s.language === 'string') redrawIf(model.setLanguage(s.language));
      });
      Promise.resolve()
        .then(() => bridge.version())
        .then(shows(model.setAppVersion), ignore);
      run('session_status', {}, (s) => {
        if (isObject(s) && s.state !== 'idle') applySession(s);
      });
      loadHosts();
      if (!mac()) {
        await listen('update-status', stored(model.setUpdate));
        run('update_status', {}, stored(model.setUpdate));
        run('autostart_status', {}, stored(model.setAutostart), shows(model.autostartError));
      }
      run('get_client_settings', {}, stored(model.setClientSettings), shows(model.settingsError));
    }

    function start() {
      const screen = screenOfQuery(env.location && env.location.search);
      if (screen !== null) model.go(screen);
      port.attach(ctx.api);
      env.setInterval(ctx.tick, TICK_MS);
      let ready = Promise.resolve();
      if (bridge) {
        // A screen opened by the address loads what it shows, as one opened from the navigation.
        ready = startBridge().then(() => {
          if (screen !== null) ctx.loadFor(screen);
        }).catch((e) => {
          if (root.console) root.console.error('app.js: start-up: ' + e);
        });
      } else {
        const lang = queryParam(env.location && env.location.search, 'lang');
        ready = I.load(lang).then(() => {
          if (lang !== null) model.setLanguage(lang);
          redraw();
        }, redraw);
      }
      redraw();
      return ready;
    }

    return { loadHosts, applySession, loadHostSettings, loadCodec, refreshStatus, stored, listen,
      startBridge, start };
  }

  // The one-second timer of the session card and the host's durations.
  function timer(ctx) {
    const { model, port, now, redraw } = ctx;

    function tick() {
      const t = now();
      port.timers(model.timerText(t), model.stalledText(t));
      port.durations(t, (n) => I.t('host.clients.seconds', { n }));
      if (model.autoCloseTick(t, port.cardHeld()) === 'closed') {
        redraw();
        return;
      }
      const v = model.autoCloseView();
      if (v) port.autoClose(S.ringOffset(v.frac), v.s, I.t('connect.session.autoclose', { s: v.s }));
    }

    return { tick };
  }

  // Moving between the screens, and what each screen loads when it opens.
  function screens(ctx) {
    const { model, bridge, port, mac, redraw } = ctx;

    function goScreen(name) {
      if (!model.go(name)) return;
      redraw();
      port.scrollTop();
      loadFor(name);
    }

    function loadFor(name) {
      if (!bridge) return;
      if (name === 'dev' || name === 'app-logs' || (name.startsWith('host-') &&
        name !== 'host-main')) ctx.loadHostSettings(model.hostMode());
      if (name === 'app-launch') {
        ctx.loadHostSettings('service');
        if (!mac()) ctx.loadHostSettings('app');
      }
      if (name === 'host-video' || name === 'host-main') ctx.loadCodec();
    }

    function toggleDev() {
      if (model.toggleDev()) goScreen('dev');
      else redraw();
    }

    return { goScreen, loadFor, toggleDev };
  }

  // The connect form, Connect, and the answers to it.
  function connecting(ctx) {
    const { model, sh, run, redraw, shows, appOnly } = ctx;

    function setPin(pin, owner) {
      sh.pin = pin;
      sh.pinFor = pin === '' ? '' : owner;
      model.setPinLen(sh.pin.length);
    }

    // After the form changed: a PIN typed for another host than the form names now is dropped
    // (one typed before any host was named stays), and the message of a failed check follows the
    // form. `chosen`: a host was picked from the list, which never keeps a typed PIN.
    function formChanged(chosen) {
      const owner = model.pinOwner();
      const dropped = sh.pin !== '' && (chosen === true || (sh.pinFor !== '' && sh.pinFor !== owner));
      if (dropped) setPin('', '');
      const rechecked = model.recheck(sh.pin);
      return dropped || rechecked;
    }

    function connect() {
      const r = model.connectRequest(sh.pin);
      if (!r.request) {
        redraw();
        return;
      }
      if (appOnly(shows(model.setError), 'app.only.connect')) return;
      run('connect', { request: r.request }, (s) => {
        ctx.applySession(s);
        ctx.loadHosts();
      }, (e) => {
        model.setError(e);
        redraw();
        if (isStale(e)) ctx.loadHosts();
      });
    }

    const formError = shows(model.setError);

    function answerKey(cmd, fingerprint, accept, onError) {
      run(cmd, { fingerprint, accept }, (s) => {
        ctx.applySession(s);
        if (accept && cmd === 'replace_fingerprint') ctx.loadHosts();
      }, onError || formError);
    }

    const trustError = shows(model.setTrustError);

    return { setPin, formChanged, connect, formError, answerKey, trustError };
  }

  // Connection data pasted into the connect form.
  function paste(ctx) {
    const { model, bridge, port, clip, sh, run, redraw, shows } = ctx;

    function fillPasted(p) {
      const before = { pin: sh.pin, pinFor: sh.pinFor };
      if (!model.applyPasted(p)) return;
      sh.pasteUndo = before;
      // The pasted details name their host: a PIN among them is that host's.
      if (typeof p.pin === 'string' && p.pin !== '') ctx.setPin(p.pin, model.pinOwner());
      else ctx.formChanged(false);
      redraw();
      port.focus('[data-pin]');
    }

    // A paste into the ID field: true when it was connection data and filled the form (the
    // browser's own paste is then suppressed).
    function pasteId(t) {
      if (!looksLikeShare(t)) return false;
      const p = M.parseShareText(t);
      if (!p || typeof p.id !== 'string') return false;
      fillPasted(p);
      return true;
    }

    function pasteText(t) {
      const p = M.parsePastedText(t);
      if (!p || (typeof p.id !== 'string' && typeof p.address !== 'string')) {
        model.pasteMissed('');
        redraw();
        return;
      }
      fillPasted(p);
    }

    const pasteMiss = shows(model.pasteMissed);

    function pasteClip() {
      if (bridge) {
        run('clipboard_text', {}, pasteText, pasteMiss);
        return;
      }
      if (typeof clip.read !== 'function') {
        pasteMiss(I.msg('app.only.clipboard_read'));
        return;
      }
      Promise.resolve()
        .then(() => clip.read())
        .then(pasteText, pasteMiss);
    }

    function undoPaste() {
      if (!model.undoPasted()) return;
      if (sh.pasteUndo) ctx.setPin(sh.pasteUndo.pin, sh.pasteUndo.pinFor);
      sh.pasteUndo = null;
      redraw();
    }

    return { fillPasted, pasteId, pasteText, pasteMiss, pasteClip, undoPaste };
  }

  // Copying a host's connection data.
  function sharing(ctx) {
    const { model, bridge, clip, sh, run, redraw } = ctx;

    function shareCopy() {
      const v = model.shareView(sh.sharePin);
      if (!v || !v.canCopy) return;
      const done = (m, ok) => {
        model.shareMessage(m, ok);
        redraw();
      };
      if (bridge) {
        run('share_copy', { text: v.text }, (a) => {
          if (isObject(a) && a.protected === true) done(I.msg('share.copied_pin', { sec: a.clear_after_s }), true);
          else done(I.msg('share.copied'), true);
        }, (e) => done(e, false));
        return;
      }
      if (typeof clip.write !== 'function') {
        done(I.msg('app.only.copy'), false);
        return;
      }
      Promise.resolve()
        .then(() => clip.write(v.text))
        .then(() => done(I.msg('share.copied'), true), (e) => done(e, false));
    }

    return { shareCopy };
  }

  // The favourite hosts, and the questions before a removal.
  function favourites(ctx) {
    const { model, sh, run, redraw, redrawIf, shows, appOnly } = ctx;

    function favFailed(e) {
      if (model.state.fav !== null) model.favError(e);
      else model.setError(e);
      redraw();
      if (isStale(e)) ctx.loadHosts();
    }

    const storeHosts = shows(model.setHosts);

    // A favourite goes with its name and saved PIN: its removal asks first (confirmed()).
    function favToggle(key) {
      const e = model.state.hosts.find((h) => h.key === key);
      if (e && e.favorite === true) {
        redrawIf(model.askConfirm('fav-remove', key));
        return;
      }
      if (appOnly(favFailed, 'app.only.generic')) return;
      run('favorite_toggle', { key, on: true }, storeHosts, favFailed);
    }

    // The confirmed removal: the host (forget_host), its recorded key (forget_host_key) or its
    // favourite (favorite_toggle). A failure stays in the question.
    function confirmed() {
      const c = model.state.confirm;
      if (c === null) return;
      const failed = (e) => {
        model.confirmError(e);
        redraw();
        if (isStale(e)) ctx.loadHosts();
      };
      if (appOnly(failed, 'app.only.generic')) return;
      if (c.kind === 'forget-host') {
        run('forget_host', { key: c.key }, (list) => {
          model.forgetHost(c.key);
          model.confirmClose();
          storeHosts(list);
        }, failed);
      } else if (c.kind === 'forget-key') {
        const b = model.blockedOf(c.key);
        run('forget_host_key', { key: c.key, fingerprint: b ? b.expected : '' }, (list) => {
          model.hostKeyForgotten(c.key);
          storeHosts(list);
        }, failed);
      } else {
        run('favorite_toggle', { key: c.key, on: false }, (list) => {
          model.confirmClose();
          storeHosts(list);
        }, failed);
      }
    }

    function favSave() {
      const r = model.favRequest(sh.favPin);
      if (!r.request) {
        redraw();
        return;
      }
      if (appOnly(favFailed, 'app.only.generic')) return;
      run('favorite_edit', { request: r.request }, (list) => {
        model.setHosts(list);
        sh.favPin = '';
        model.favClose();
        redraw();
      }, favFailed);
    }

    return { favFailed, storeHosts, favToggle, confirmed, favSave };
  }

  return Object.freeze({ appearance, snapshots, timer, screens, connecting, paste, sharing,
    favourites });
});
