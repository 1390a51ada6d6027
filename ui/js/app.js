// The main window's shell: draws the frontend model into #app, turns typing, clicks, pastes and
// keys into model operations and command calls, follows the program's events and runs the
// one-second timer of the session card. The state lives in the model; the page only shows it.
//
// The PINs are the exception: the connect PIN, the share PIN and the favourite's new PIN live
// only in variables of this shell and in their fields, and leave the page only inside the one
// command that needs them. The PINs of the host forms are read from their two fields, which are
// emptied at once.
//
// The file has two layers. createShell is the controller: it knows the model, the bridge and
// the order of the calls, and reaches the page only through a small port (redraw, in-place
// writes, reading and emptying the PIN pairs), so that node --test drives it with a fake bridge
// and a fake port. The page layer below it is the port over the real document and the document
// listeners that describe each event to the controller. Loaded as a page script, the file starts
// the shell on #app; as a module it exports the controller and its pure rules.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(root, require('./i18n.js'), require('./screens.js'), require('./model.js'), require('./quality-profiles.js'));
  } else {
    root.CorvaApp = factory(root, root.CorvaI18n, root.CorvaScreens, root.CorvaModel, root.CorvaQualityProfiles);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (root, I, S, M, Q) {
  'use strict';

  // Errors after which the program has changed the host list, or found it changed: the list is
  // asked for again so that the PIN marks, favourites and keys on screen are the program's.
  const HOSTS_STALE = Object.freeze([
    'connect.forget_key.changed',
    'fav.err.binding_changed',
    'fav.err.pin_unpinned',
    'fav.err.pin_save_lost',
    'fav.err.pin_missing',
    'fav.err.changed',
    'fav.err.settings_read',
  ]);

  const TICK_MS = 1000;
  const MAC_POLL_MS = 3000;
  const LATER_MS = 1500;

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
  const isStale = (e) => I.isMsg(e) && HOSTS_STALE.includes(e.key);
  const ignore = () => {};

  // ---- pure rules --------------------------------------------------------------------------

  // What a PIN field of six digits keeps of a typed value.
  function digits6(v) {
    return text(v).replace(/[^0-9]/g, '').slice(0, 6);
  }

  // A paste into the ID field that is connection data rather than an ID: a line break, or an
  // "ID:" label (also with the full-width colon).
  function looksLikeShare(v) {
    const s = text(v);
    return /[\r\n]/.test(s) || /(^|[^A-Za-z0-9])ID[\s]*[:\uFF1A]/i.test(s);
  }

  // Ctrl+Shift+D without Alt: the letter in either case or the physical key (another layout).
  function isDevKey(e) {
    if (!e || e.ctrlKey !== true || e.shiftKey !== true || e.altKey === true) return false;
    return e.key === 'D' || e.key === 'd' || e.code === 'KeyD';
  }

  // A number field's value times its scale, rounded; null when empty or not a number.
  function scaled(value, scale) {
    const s = text(value).trim();
    if (s === '') return null;
    const n = Number(s);
    if (!Number.isFinite(n)) return null;
    const f = Number(scale);
    return Math.round(n * (Number.isFinite(f) && f !== 0 ? f : 1));
  }

  // The value of a host setting's control. c: {type, checked, value, scale}.
  // A number field holding what is not a number (the browser reports it as bad input and an
  // empty value) gives NaN, which Apply refuses as not a whole number rather than as empty.
  function hostSettingValue(c) {
    if (c.type === 'checkbox') return c.checked === true;
    if (c.type === 'number') {
      const s = text(c.value).trim();
      if (c.bad === true || (s !== '' && !Number.isFinite(Number(s)))) return NaN;
      return scaled(c.value, c.scale);
    }
    if (c.type === 'select-one' && text(c.value) === '') return null;
    return text(c.value);
  }

  // The value of a viewer setting's control; an empty bitrate cap is 0 (no cap: the host decides).
  function settingValue(key, c) {
    let v;
    if (c.type === 'checkbox') v = c.checked === true;
    else if (c.type === 'number' || c.type === 'range') v = scaled(c.value, c.scale);
    else v = text(c.value);
    if (key === 'client.max_bitrate_bps' && v === null) v = 0;
    return v;
  }

  function queryParam(search, name) {
    const m = new RegExp('[?&]' + name + '=([^&#]*)').exec(text(search));
    if (!m) return null;
    try {
      return decodeURIComponent(m[1].replace(/\+/g, ' '));
    } catch (e) {
      return null;
    }
  }

  // The screen that "?screen=N" names (counting from 1), or null.
  function screenOfQuery(search) {
    const v = queryParam(search, 'screen');
    if (v === null || !/^[0-9]{1,3}$/.test(v)) return null;
    const n = Number(v);
    return n >= 1 && n <= S.SCREENS.length ? S.SCREENS[n - 1].name : null;
  }

  // ---- the controller ----------------------------------------------------------------------

  // env: {model, bridge (or null), port, location: {search}, setTimeout, setInterval, now(),
  //       clipboard: {read(), write(text)} (the page's own, for a page without the bridge)}.
  function createShell(env) {
    const model = env.model;
    const bridge = env.bridge || null;
    const port = env.port;
    const now = typeof env.now === 'function' ? env.now : () => Date.now();
    const later = env.setTimeout;
    const clip = env.clipboard || {};
    const mac = () => model.isMac();
    const hostProfileKeys = () => Q.hostKeys(mac() ? 'macos' : 'windows');
    const clientProfileKeys = Q.clientKeys().concat(['client.smoothing']);

    // pinFor: the host the connect PIN was typed for (model.pinOwner); a PIN goes to that host
    // only.
    const sh = { pin: '', pinFor: '', pinVisible: false, sharePin: '', pasteUndo: null, favPin: '' };

    // A command; without the bridge every command answers at once with null.
    function call(cmd, args) {
      if (!bridge) return Promise.resolve(null);
      try {
        return Promise.resolve(bridge.invoke(cmd, args === undefined ? {} : args));
      } catch (e) {
        return Promise.reject(e);
      }
    }

    // Runs a command and hands its answer or its error on; a handler that throws (an answer
    // that arrives after the window moved on) is reported on the console, never left unhandled.
    function run(cmd, args, ok, fail) {
      return call(cmd, args).then(ok, fail || ignore).catch((e) => {
        if (root.console) root.console.error('app.js: ' + cmd + ': ' + (e && e.stack ? e.stack : e));
      });
    }

    // The window is redrawn only when what it shows changes: a host status repeated by the
    // program's retries leaves the page, and the field being typed in, untouched.
    let shown = null;
    function redraw() {
      const c = {
        view: model.view(now()),
        pin: sh.pin,
        pinVisible: sh.pinVisible,
        share: model.shareView(sh.sharePin),
        sharePin: sh.sharePin,
        favPin: sh.favPin,
        replaceOpen: model.state.replace !== null,
        confirmOpen: model.state.confirm !== null,
      };
      const same = shown !== null && Object.keys(shown).every((k) => k === 'share' || shown[k] === c[k]);
      if (same) return;
      shown = c;
      port.mount(c);
    }

    const redrawIf = (changed) => {
      if (changed) redraw();
    };
    // A handler that stores what it gets through a model operation, then redraws.
    const shows = (op) => (v) => {
      op(v);
      redraw();
    };
    // Without the bridge: shows that the action works only in the program (through `op`, with
    // the message of `key`) and says so.
    const appOnly = (op, key) => {
      if (bridge) return false;
      op(I.msg(key));
      return true;
    };

    // ---- appearance and language ----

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

    // ---- snapshots and events ----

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
      await listen('theme-changed', applyTheme);
      await listen('language-changed', applyBundle, { target: 'main' });
      await listen('host-access-request', (target) => {
        const r = model.accessRequest(target);
        redraw();
        if (r === 'switch') roleSwitch(target);
      });
      await listen('session-status', applySession);
      await listen('session-telemetry', (t) => {
        const cells = model.setTelemetry(t);
        if (cells) port.telemetry(cells);
      });
      run('get_state', {}, (s) => {
        if (isObject(s)) applyTheme(s.theme);
      });
      run('i18n_bundle', {}, (b) => {
        if (!isObject(b)) return;
        if (b.lang !== I.lang()) applyBundle(b);
        else redrawIf(model.setLanguage(b.language));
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
      port.attach(api);
      env.setInterval(tick, TICK_MS);
      let ready = Promise.resolve();
      if (bridge) {
        // A screen opened by the address loads what it shows, as one opened from the navigation.
        ready = startBridge().then(() => {
          if (screen !== null) loadFor(screen);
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

    // ---- the timer ----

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

    // ---- screens ----

    function goScreen(name) {
      if (!model.go(name)) return;
      redraw();
      port.scrollTop();
      loadFor(name);
    }

    function loadFor(name) {
      if (!bridge) return;
      if (name === 'dev' || name === 'app-logs' || (name.startsWith('host-') && name !== 'host-main')) loadHostSettings(model.hostMode());
      if (name === 'app-launch') {
        loadHostSettings('service');
        if (!mac()) loadHostSettings('app');
      }
      if (name === 'host-video' || name === 'host-main') loadCodec();
    }

    function toggleDev() {
      if (model.toggleDev()) goScreen('dev');
      else redraw();
    }

    // ---- connecting ----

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
        applySession(s);
        loadHosts();
      }, (e) => {
        model.setError(e);
        redraw();
        if (isStale(e)) loadHosts();
      });
    }

    const formError = shows(model.setError);

    function answerKey(cmd, fingerprint, accept, onError) {
      run(cmd, { fingerprint, accept }, (s) => {
        applySession(s);
        if (accept && cmd === 'replace_fingerprint') loadHosts();
      }, onError || formError);
    }

    const trustError = shows(model.setTrustError);

    // ---- paste of connection data ----

    function fillPasted(p) {
      const before = { pin: sh.pin, pinFor: sh.pinFor };
      if (!model.applyPasted(p)) return;
      sh.pasteUndo = before;
      // The pasted details name their host: a PIN among them is that host's.
      if (typeof p.pin === 'string' && p.pin !== '') setPin(p.pin, model.pinOwner());
      else formChanged(false);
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
      if (!p || typeof p.id !== 'string') {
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
      if (sh.pasteUndo) setPin(sh.pasteUndo.pin, sh.pasteUndo.pinFor);
      sh.pasteUndo = null;
      redraw();
    }

    // ---- sharing ----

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

    // ---- favourites ----

    function favFailed(e) {
      if (model.state.fav !== null) model.favError(e);
      else model.setError(e);
      redraw();
      if (isStale(e)) loadHosts();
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
        if (isStale(e)) loadHosts();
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

    // ---- viewer settings ----

    async function followUps(list) {
      const notes = [];
      for (const f of list) {
        const key = 'settings.follow.' + f.mode;
        try {
          const v = await call('host_settings_apply', { mode: f.mode, form: f.form });
          model.setHostSettings(v);
          const m = isObject(v) ? I.norm(v.message) : '';
          notes.push(I.msg(key, { text: m === '' ? I.msg('settings.follow.applied') : m }));
        } catch (e) {
          notes.push(I.msg(key, { text: I.norm(e) }));
        }
      }
      if (notes.length > 0) {
        model.settingsError(I.msg('settings.saved_follow', { notes }));
        redraw();
      }
    }

    function saveSettings() {
      const problem = model.settingsProblem();
      if (problem) {
        model.settingsError(problem);
        redraw();
        return;
      }
      if (appOnly(shows(model.settingsError), 'app.only.save')) return;
      const patch = model.settingsPatch();
      const follow = model.hostServerFollowUps(patch);
      run('save_client_settings', { patch }, (values) => {
        model.settingsSaved(patch, values);
        redraw();
        return followUps(follow);
      }, shows(model.settingsError));
    }

    // ---- host settings, PIN and administration ----

    const hostMessage = shows(model.setHostMessage);

    function applyHostSettings() {
      const form = model.hostSettingsForm();
      if (form === null) {
        redraw();
        return;
      }
      if (appOnly(hostMessage, 'app.only.host_settings')) return;
      model.hostBusy(true);
      redraw();
      run('host_settings_apply', { mode: model.hostMode(), form }, shows(model.hostSettingsApplied), hostMessage);
    }

    function admin(action, done) {
      if (!bridge) {
        hostMessage(M.adminResultText(null, done));
        return;
      }
      model.hostBusy(true);
      redraw();
      run('host_admin', { action }, (r) => {
        hostMessage(M.adminResultText(r, done));
        if (action === 'restart') later(() => loadHostSettings(), LATER_MS);
        else loadHostSettings();
      }, hostMessage);
    }

    // The PIN of a two-field form, read and emptied at once; null (the problem shown through
    // `fail`) when the two differ or are not six digits.
    function typedPin(attr, fail) {
      const [a, b] = port.takePinPair(attr);
      const bad = M.pinPairError(a, b);
      if (!bad) return a;
      fail(bad);
      return null;
    }

    function hostPin() {
      if (!mac() && model.hostMode() === 'service') {
        admin('pin', I.msg('host.msg.service_pin_changed'));
        return;
      }
      const a = typedPin('data-host-pin', hostMessage);
      if (a === null || appOnly(hostMessage, 'app.only.generic')) return;
      if (mac()) {
        run('mac_host_set_pin', { pin: a }, (t) => {
          hostMessage(t);
          loadHostSettings('service');
        }, hostMessage);
        return;
      }
      run('app_host_set_pin', { pin: a }, (v) => {
        model.setAppHost(v, now());
        hostMessage(M.appPinResultText(v));
        loadHostSettings();
      }, hostMessage);
    }

    const MAC_ACTIONS = Object.freeze({
      'mac-permissions': ['mac_host_permissions', {}, 'host.msg.mac_permissions'],
      'mac-full-disk': ['mac_host_permissions', { pane: 'full_disk' }, 'host.msg.mac_full_disk'],
      'mac-reveal-host': ['mac_host_permissions', { pane: 'reveal_host' }, 'host.msg.mac_reveal_host'],
      'mac-agent-stop': ['mac_host_agent', { on: false }, 'host.msg.mac_stopped'],
      'mac-agent-start': ['mac_host_agent', { on: true }, 'host.msg.mac_starting'],
    });

    function macAction(name) {
      const [cmd, args, done] = MAC_ACTIONS[name];
      if (appOnly(hostMessage, 'app.only.generic')) return;
      run(cmd, args, () => {
        hostMessage(I.msg(done));
        later(refreshStatus, LATER_MS);
      }, hostMessage);
    }

    // ---- host role and the app-mode host ----

    function roleSwitch(target) {
      if (!bridge) {
        model.roleFlowCancel();
        model.hostRoleError(I.msg('app.only.switch'));
        redraw();
        return;
      }
      redraw();
      run('host_role_set', { target }, shows(model.roleFlowDone), (e) => {
        model.roleFlowDone(null);
        model.hostRoleError(e);
        redraw();
      });
    }

    const appHostFailed = shows(model.appHostError);

    function appHostPin() {
      const a = typedPin('data-app-pin', appHostFailed);
      if (a === null || appOnly(appHostFailed, 'app.only.app_mode')) return;
      run('app_host_set_pin', { pin: a }, (v) => {
        if (isObject(v)) model.setAppHost(v, now());
        const next = model.roleFlowPinSaved();
        redraw();
        if (next === 'switch') roleSwitch('app');
      }, appHostFailed);
    }

    function appHost(cmd, args) {
      if (appOnly(appHostFailed, 'app.only.app_mode')) return;
      run(cmd, args, stored(model.setAppHost), appHostFailed);
    }

    // The service host card's error.
    const cardError = (e) => {
      model.setHost(Object.assign({}, model.state.host, { error: I.norm(e) }));
      redraw();
    };

    // ---- codec and updates ----

    const codecFailed = shows(model.codecError);

    function codec(cmd) {
      if (appOnly(codecFailed, 'app.only.generic')) return;
      model.codecBusy(true);
      redraw();
      run(cmd, {}, (v) => {
        if (!model.setCodec(v)) model.codecBusy(false);
        redraw();
      }, codecFailed);
    }

    // The app-mode host loads a newly installed codec only in a new host process: stop, then
    // start once the stop has answered.
    function restartAppHostForCodec() {
      if (appOnly(codecFailed, 'app.only.generic')) return;
      call('app_host_stop', {})
        .then(() => call('app_host_start', {}))
        .then((v) => {
          model.setAppHost(v, now());
          model.codecHostRestarted('app', I.msg('settings.codec.host_restarted'));
          redraw();
        }, codecFailed)
        .catch(ignore);
    }

    const updateFailed = shows(model.updateError);

    function updateInstall() {
      run('update_prepare', {}, (a) => {
        if (!isObject(a)) return;
        model.setUpdateConfirm({ version: a.version, client: a.client, host: a.host });
        redraw();
      }, updateFailed);
    }

    function updateConfirm() {
      const c = model.updateConfirm();
      if (!c) return;
      model.setUpdateConfirm(null);
      redraw();
      run('update_install', { confirm: { version: c.version, client: c.client === true, host: c.host === true } }, stored(model.setUpdate), updateFailed);
    }

    function autostartSet(on) {
      if (appOnly(shows(model.autostartError), 'app.only.generic')) return;
      run('autostart_set', { on }, stored(model.setAutostart), shows(model.autostartError));
    }

    function showStream() {
      if (appOnly(shows(model.setStreamMessage), 'app.only.generic')) return;
      run('show_stream_window', {}, (v) => {
        model.setStreamMessage(v === false ? I.msg('connect.session.stream_missing') : '');
        redraw();
      }, shows(model.setStreamMessage));
    }

    // ---- actions ----

    // An action that forgets a typed PIN of the shell, then runs a model operation.
    const forgetting = (name, op) => () => {
      sh[name] = '';
      redrawIf(op());
    };

    // el: {key, session} read from the clicked element.
    const ACTIONS = {
      connect: () => connect(),
      disconnect: () => run('disconnect', {}, ignore, formError),
      'open-logs': () => run('open_logs', {}, ignore, formError),
      'trust-accept': () => answerKey('trust_fingerprint', model.state.trust, true, trustError),
      'trust-cancel': () => answerKey('trust_fingerprint', model.state.trust, false, trustError),
      'replace-accept': () => model.state.replace && answerKey('replace_fingerprint', model.state.replace.observed, true),
      'replace-cancel': () => model.state.replace && answerKey('replace_fingerprint', model.state.replace.observed, false),
      forget: (el) => redrawIf(model.askConfirm('forget-host', el.key)),
      'forget-key': () => redrawIf(model.askConfirm('forget-key', M.hostKey(model.state.form))),
      'confirm-ok': () => confirmed(),
      'confirm-cancel': () => redrawIf(model.confirmClose()),
      'fav-toggle': (el) => favToggle(el.key),
      'fav-save': () => favSave(),
      'fav-edit': (el) => {
        sh.favPin = '';
        if (!model.favOpen(el.key)) return;
        redraw();
        port.focus('[data-fav-name]');
      },
      'fav-close': forgetting('favPin', model.favClose),
      'fav-pin-clear': forgetting('favPin', model.favClearPin),
      'share-open': forgetting('sharePin', model.shareOpen),
      'share-close': forgetting('sharePin', model.shareClose),
      'share-copy': () => shareCopy(),
      'paste-clip': () => pasteClip(),
      'paste-undo': () => undoPaste(),
      'pin-eye': () => {
        sh.pinVisible = !sh.pinVisible;
        port.pinVisible(sh.pinVisible);
      },
      'session-dismiss': () => redrawIf(model.dismissSession()),
      'fp-open': () => {
        if (!model.openFingerprint()) return;
        redraw();
        port.focus('[data-field="fingerprint"]');
      },
      pick: (el) => {
        if (!model.pickHost(el.key)) return;
        formChanged(true);
        redraw();
      },
      'copy-fp': () => port.copyFingerprint(I.t('common.copied')),
      'show-stream': () => showStream(),
      'role-flow-cancel': () => redrawIf(model.roleFlowCancel()),
      'role-flow-close': () => redrawIf(model.roleFlowCancel()),
      'role-flow-continue': () => {
        const target = model.roleFlowContinue();
        if (target) roleSwitch(target);
      },
      'app-host-pin': () => appHostPin(),
      'app-host-start': () => appHost('app_host_start', {}),
      'app-host-stop': () => appHost('app_host_stop', {}),
      'app-host-refresh': () => appHost('app_host_refresh', {}),
      'app-host-disconnect': (el) => appHost('app_host_disconnect', { session: Number(el.session) }),
      'host-refresh': () => run('status', {}, stored(model.setHost), cardError),
      'disconnect-client': (el) => run('disconnect_client', { session: Number(el.session) }, stored(model.setHost), cardError),
      'host-settings-apply': () => applyHostSettings(),
      'host-pin': () => hostPin(),
      'host-admin-restart': () => admin('restart', I.msg('host.msg.service_restarted')),
      'save-settings': () => saveSettings(),
      'update-check': () => run('update_check_now', {}, stored(model.setUpdate), updateFailed),
      'update-cancel': () => run('update_cancel', {}, stored(model.setUpdate), updateFailed),
      'update-install': () => updateInstall(),
      'update-confirm': () => updateConfirm(),
      'update-confirm-cancel': () => redrawIf(model.setUpdateConfirm(null)),
      'update-later': () => redrawIf(model.dismissUpdate()),
      'autostart-on': () => autostartSet(true),
      'openh264-install': () => codec('openh264_install'),
      'openh264-remove': () => codec('openh264_remove'),
      'openh264-license': () => run('openh264_license', {}, ignore, codecFailed),
      'openh264-restart-app': () => restartAppHostForCodec(),
    };
    for (const name of Object.keys(MAC_ACTIONS)) ACTIONS[name] = () => macAction(name);

    // ---- what the page layer reports ----

    // A click, by the first matching kind: {kind, value, disabled, key, session}.
    function click(c) {
      if (c.disabled === true && c.kind !== 'theme' && c.kind !== 'nav' && c.kind !== 'mode' && c.kind !== 'host-mode') return;
      switch (c.kind) {
        case 'theme':
          if (bridge) run('set_theme', { theme: c.value });
          else applyTheme(c.value);
          return;
        case 'host-profile':
          redrawIf(model.applyHostProfile(c.value));
          return;
        case 'client-profile':
          redrawIf(model.applyClientProfile(c.value));
          return;
        case 'host-mode':
          if (!model.setHostMode(c.value)) return;
          redraw();
          if (bridge) loadHostSettings(c.value);
          return;
        case 'host-role-set': {
          const r = model.roleClick(c.value);
          if (r === 'flow') redraw();
          else if (r === 'switch') roleSwitch(c.value);
          return;
        }
        case 'mode':
          if (!model.setField('mode', c.value)) return;
          formChanged(false);
          redraw();
          return;
        case 'action': {
          const fn = ACTIONS[c.value];
          if (fn) fn(c);
          return;
        }
        case 'nav':
          goScreen(c.value);
          return;
        default:
      }
    }

    // Typing, by the first matching kind: {kind, value, checked, type, scale, name}.
    // Returns the value the field must show when it differs from what was typed.
    function input(c) {
      switch (c.kind) {
        case 'share-pin': {
          sh.sharePin = digits6(c.value);
          port.sharePreview(model.shareView(sh.sharePin));
          return sh.sharePin;
        }
        case 'share-opt': {
          if (!model.shareSet(c.name, c.checked === true)) return undefined;
          if (c.name === 'pin' && c.checked !== true) sh.sharePin = '';
          redraw();
          port.focus(c.name === 'pin' && c.checked === true ? '[data-share-pin]' : '[data-share-opt="' + c.name + '"]');
          return undefined;
        }
        case 'fav-pin':
          sh.favPin = digits6(c.value);
          return sh.favPin;
        case 'fav-name':
          model.favName(c.value);
          return undefined;
        case 'pin':
          setPin(text(c.value), model.pinOwner());
          port.pinDots(model.state.pinLen);
          if (model.recheck(sh.pin)) redraw();
          return undefined;
        case 'field': {
          const noted = model.state.pasted !== null || model.state.pasteMiss !== '';
          model.setField(c.name, c.value);
          if (noted) {
            model.clearPasted();
            port.removePasteNote();
          }
          if (formChanged(false)) redraw();
          return undefined;
        }
        case 'advanced-toggle':
          if (model.setShowAdvanced(c.checked === true)) {
            redraw();
            run('set_show_advanced', { on: c.checked === true });
          }
          return undefined;
        case 'autostart':
          autostartSet(c.checked === true);
          return undefined;
        case 'update-check':
          run('update_set_check', { on: c.checked === true }, stored(model.setUpdate), updateFailed);
          return undefined;
        case 'language':
          changeLanguage(c.value);
          return undefined;
        case 'log-level':
          redrawIf(model.setLogLevel(c.name, c.value));
          return undefined;
        case 'host-setting':
          model.setHostSetting(c.name, hostSettingValue(c));
          if (hostProfileKeys().includes(c.name)) port.profileBlock('data-profile-block', model.view(now()));
          return undefined;
        case 'setting': {
          if (c.name === 'client.smoothing_max_ms') {
            model.setSmoothing(c.value);
            port.profileBlock('data-client-profile-block', model.view(now()));
            port.smoothingValue(text(model.state.clientSettings['client.smoothing_max_ms']) + ' ' + I.t('settings.unit.ms'));
            return undefined;
          }
          model.setSetting(c.name, settingValue(c.name, c));
          if (clientProfileKeys.includes(c.name)) port.profileBlock('data-client-profile-block', model.view(now()));
          if (c.name === 'client.present') redraw();
          return undefined;
        }
        default:
          return undefined;
      }
    }

    // A key: {key, code, ctrlKey, shiftKey, altKey, inFav, connectField}. Returns true when the
    // browser's own handling must be suppressed.
    function key(k) {
      if (isDevKey(k)) {
        toggleDev();
        return true;
      }
      if (k.key === 'Escape') {
        port.hideTips();
        if (model.state.share !== null) ACTIONS['share-close']();
        if (model.state.fav !== null) ACTIONS['fav-close']();
        if (model.state.replace !== null) ACTIONS['replace-cancel']();
        if (model.state.confirm !== null) ACTIONS['confirm-cancel']();
        return false;
      }
      if (k.key === 'Enter') {
        if (k.inFav === true) {
          favSave();
          return true;
        }
        if (k.connectField === true) {
          connect();
          return true;
        }
      }
      return false;
    }

    const api = { start, click, input, key, pasteId, redraw, tick, shell: sh, HOSTS_STALE };
    return api;
  }

  // ---- the page layer ----------------------------------------------------------------------

  // The kinds of a click, in the order they are tried: the clicked element or its nearest
  // ancestor with the attribute.
  const CLICKS = [
    ['data-theme', 'theme'],
    ['data-host-profile', 'host-profile'],
    ['data-client-profile', 'client-profile'],
    ['data-host-mode', 'host-mode'],
    ['data-host-role-set', 'host-role-set'],
    ['data-mode', 'mode'],
    ['data-action', 'action'],
    ['data-nav', 'nav'],
  ];
  // The kinds of typing, in the order they are tried, and the attribute holding the name.
  const INPUTS = [
    ['data-share-pin', 'share-pin'],
    ['data-share-opt', 'share-opt'],
    ['data-fav-pin', 'fav-pin'],
    ['data-fav-name', 'fav-name'],
    ['data-pin', 'pin'],
    ['data-field', 'field'],
    ['data-advanced-toggle', 'advanced-toggle'],
    ['data-autostart', 'autostart'],
    ['data-update-check', 'update-check'],
    ['data-language', 'language'],
    ['data-log-level', 'log-level'],
    ['data-host-setting', 'host-setting'],
    ['data-setting', 'setting'],
  ];
  // The inputs whose focus and selection a redraw gives back: the connect form, the settings,
  // and the fields of the share and favourite dialogs (a host status arriving while one is
  // typed in redraws the window too).
  const KEPT = ['data-field', 'data-setting', 'data-host-setting', 'data-share-pin', 'data-fav-name', 'data-fav-pin'];

  function pagePort(win, app) {
    const doc = win.document;
    const all = (sel, from) => Array.prototype.slice.call((from || app).querySelectorAll(sel));
    const one = (sel) => app.querySelector(sel);
    const cssValue = (v) => (win.CSS && typeof win.CSS.escape === 'function' ? win.CSS.escape(v) : String(v).replace(/["\\]/g, '\\$&'));

    // Writes a text into the element's own text node where it has one, so that the frequent
    // writes (telemetry, timers) change characters and never the element tree.
    function setText(el, t) {
      const only = el.childNodes.length === 1 ? el.firstChild : null;
      if (only && only.nodeType === 3) {
        if (only.nodeValue !== t) only.nodeValue = t;
      } else {
        el.textContent = t;
      }
    }

    function applyStyles(from) {
      for (const el of all('[data-style]', from)) el.style.cssText = el.getAttribute('data-style');
    }

    // The selector that finds the focused input again after a redraw, or null.
    function keptSelector(el) {
      if (!el || !app.contains(el)) return null;
      if (el.hasAttribute('data-pin')) return '[data-pin]';
      for (const a of KEPT) {
        if (!el.hasAttribute(a)) continue;
        const v = el.getAttribute(a);
        return v === '' ? '[' + a + ']' : '[' + a + '="' + cssValue(v) + '"]';
      }
      return null;
    }

    function selectionOf(el) {
      try {
        return typeof el.selectionStart === 'number' ? [el.selectionStart, el.selectionEnd, el.selectionDirection] : null;
      } catch (e) {
        return null;
      }
    }

    // The tooltips of the window are its own: an element's title shows, after a pause under the
    // pointer, in a box kept inside the window, and the box goes with every redraw, so that no
    // tooltip outlives its element or says what the element no longer says. The element lends
    // its title to the box meanwhile, so that the toolkit shows none of its own.
    const TIP_DELAY_MS = 600;
    const TIP_MARGIN = 4;
    const tip = { el: null, title: '', box: null, timer: null };

    function tipHide() {
      if (tip.timer !== null) win.clearTimeout(tip.timer);
      tip.timer = null;
      if (tip.el && tip.el.isConnected && !tip.el.hasAttribute('title')) tip.el.setAttribute('title', tip.title);
      tip.el = null;
      if (tip.box) tip.box.hidden = true;
    }

    function tipShow() {
      tip.timer = null;
      const el = tip.el;
      if (!el || !el.isConnected) return;
      if (!tip.box) {
        tip.box = doc.createElement('div');
        tip.box.className = 'page-tip';
        tip.box.setAttribute('role', 'tooltip');
        tip.box.setAttribute('data-page-tip', '');
        doc.body.appendChild(tip.box);
      }
      const box = tip.box;
      box.textContent = tip.title;
      box.hidden = false;
      const r = el.getBoundingClientRect();
      const w = box.offsetWidth;
      const h = box.offsetHeight;
      const vw = doc.documentElement.clientWidth;
      const vh = doc.documentElement.clientHeight;
      const below = r.bottom + 6;
      const top = below + h + TIP_MARGIN <= vh ? below : Math.max(TIP_MARGIN, r.top - 6 - h);
      const left = Math.min(Math.max(TIP_MARGIN, r.left + r.width / 2 - w / 2), Math.max(TIP_MARGIN, vw - w - TIP_MARGIN));
      box.style.top = Math.round(top) + 'px';
      box.style.left = Math.round(left) + 'px';
    }

    function tipOver(target) {
      if (tip.el && target && tip.el.contains(target)) return;
      const el = target && typeof target.closest === 'function' ? target.closest('[title]') : null;
      if (!el || el === tip.el) return;
      tipHide();
      const title = el.getAttribute('title');
      if (!title) return;
      tip.el = el;
      tip.title = title;
      el.removeAttribute('title');
      tip.timer = win.setTimeout(tipShow, TIP_DELAY_MS);
    }

    function tipOut(e) {
      if (!tip.el) return;
      const to = e.relatedTarget;
      if (to && tip.el.contains(to)) return;
      tipHide();
    }

    function sharePreview(v) {
      const field = one('[data-share-pin]');
      const pre = one('[data-share-preview]');
      if (pre && v) setText(pre, v.text);
      for (const b of all('[data-action="share-copy"]')) b.disabled = !(v && v.canCopy);
      return field;
    }

    const port = {
      mount(c) {
        const active = doc.activeElement;
        const kept = keptSelector(active);
        const sel = kept ? selectionOf(active) : null;
        tipHide();
        app.innerHTML = c.view;
        applyStyles(app);
        const pin = one('[data-pin]');
        if (pin) {
          pin.value = c.pin;
          pin.type = c.pinVisible ? 'text' : 'password';
        }
        const sharePin = sharePreview(c.share);
        if (sharePin) sharePin.value = c.sharePin;
        const favPin = one('[data-fav-pin]');
        if (favPin) favPin.value = c.favPin;
        // The field's own value is back before its caret is.
        if (kept) {
          const el = one(kept);
          if (el) {
            el.focus({ preventScroll: true });
            if (sel) {
              try {
                el.setSelectionRange(sel[0], sel[1], sel[2] || 'none');
              } catch (e) {
                // Inputs without a text selection (check boxes, ranges).
              }
            }
          }
        }
        if (c.replaceOpen || c.confirmOpen) {
          const def = one(c.replaceOpen ? '[data-replace-default]' : '[data-confirm-default]');
          if (def) def.focus({ preventScroll: true });
        }
      },
      rootTheme(t) {
        doc.documentElement.className = 'v-' + t;
        doc.documentElement.setAttribute('data-variant', t);
      },
      pinDots(n) {
        for (const box of all('[data-pin-dots]')) {
          Array.prototype.forEach.call(box.children, (dot, i) => dot.classList.toggle('f', i < n));
        }
      },
      pinVisible(on) {
        const pin = one('[data-pin]');
        if (!pin) return;
        pin.type = on ? 'text' : 'password';
        pin.focus();
      },
      sharePreview,
      telemetry(cells) {
        for (const cell of cells) {
          if (!cell || cell.id === undefined) continue;
          for (const el of all('[data-tele="' + cssValue(cell.id) + '"]')) setText(el, text(cell.v));
        }
      },
      timers(elapsed, stalled) {
        for (const el of all('[data-timer]')) setText(el, elapsed);
        for (const el of all('[data-stalled]')) setText(el, stalled);
      },
      // The connected clients' durations, counted on from when each began.
      durations(now, format) {
        for (const el of all('[data-client-since]')) {
          const since = Number(el.getAttribute('data-client-since'));
          if (Number.isFinite(since)) setText(el, format(Math.max(0, Math.floor((now - since) / 1000))));
        }
      },
      cardHeld() {
        const card = one('[data-session-card]');
        if (!card) return false;
        return card.matches(':hover') || card.contains(doc.activeElement);
      },
      autoClose(offset, seconds, title) {
        for (const b of all('[data-autoclose]')) {
          const ring = b.querySelector('[data-ring]');
          if (ring) ring.style.strokeDashoffset = offset;
          const count = b.querySelector('[data-autoclose-count]');
          if (count) setText(count, String(seconds));
          b.title = title;
        }
      },
      profileBlock(attr, view) {
        const old = one('[' + attr + ']');
        if (!old) return;
        const tpl = doc.createElement('template');
        tpl.innerHTML = view;
        const fresh = tpl.content.querySelector('[' + attr + ']');
        if (!fresh) return;
        applyStyles(tpl.content);
        old.replaceWith(fresh);
      },
      smoothingValue(t) {
        for (const el of all('[data-smoothing-value]')) setText(el, t);
      },
      removePasteNote() {
        for (const el of all('[data-paste-note], [data-paste-miss]')) el.remove();
      },
      takePinPair(attr) {
        const read = (n) => {
          const el = one('[' + attr + '="' + n + '"]');
          if (!el) return '';
          const v = el.value;
          el.value = '';
          return v;
        };
        return [read('1'), read('2')];
      },
      focus(sel) {
        const el = one(sel);
        if (el) el.focus();
      },
      scrollTop() {
        win.scrollTo(0, 0);
      },
      hidden: () => doc.hidden === true,
      hideTips() {
        const a = doc.activeElement;
        for (const tip of all('.tip-wrap')) {
          if (tip.matches(':hover') || (a && tip.contains(a))) tip.classList.add('tip-off');
        }
      },
      copyFingerprint(done) {
        const field = one('[data-fp]');
        const button = one('[data-action="copy-fp"]');
        if (!field) return;
        const mark = () => {
          const label = button && button.lastElementChild;
          if (label) label.textContent = done;
        };
        const byCommand = () => {
          const selection = win.getSelection ? win.getSelection() : null;
          if (selection) selection.selectAllChildren(field);
          try {
            if (doc.execCommand('copy')) mark();
          } catch (e) {
            // Nothing copied: the button keeps its text.
          }
        };
        const cb = win.navigator && win.navigator.clipboard;
        if (cb && typeof cb.writeText === 'function') cb.writeText(field.textContent).then(mark, byCommand);
        else byCommand();
      },
      attach(shell) {
        const first = (target, table) => {
          if (!target || typeof target.closest !== 'function') return null;
          for (const [attr, kind] of table) {
            const el = target.closest('[' + attr + ']');
            if (el) return { el, attr, kind };
          }
          return null;
        };
        doc.addEventListener('click', (e) => {
          const hit = first(e.target, CLICKS);
          if (!hit) return;
          const el = hit.el;
          shell.click({
            kind: hit.kind,
            value: el.getAttribute(hit.attr),
            disabled: el.disabled === true || el.getAttribute('aria-disabled') === 'true',
            key: el.getAttribute('data-key'),
            session: el.getAttribute('data-session'),
          });
        });
        doc.addEventListener('input', (e) => {
          const t = e.target;
          if (!t || typeof t.hasAttribute !== 'function') return;
          const hit = INPUTS.find(([attr]) => t.hasAttribute(attr));
          if (!hit) return;
          const shown = shell.input({
            kind: hit[1],
            name: t.getAttribute(hit[0]),
            value: t.value,
            checked: t.checked,
            type: t.type,
            scale: t.getAttribute('data-scale'),
            bad: t.validity ? t.validity.badInput === true : false,
          });
          if (typeof shown === 'string' && shown !== t.value) t.value = shown;
        });
        doc.addEventListener('paste', (e) => {
          const t = e.target;
          if (!t || typeof t.getAttribute !== 'function' || t.getAttribute('data-field') !== 'id') return;
          const data = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
          if (shell.pasteId(data)) e.preventDefault();
        });
        doc.addEventListener('keydown', (e) => {
          const t = e.target && typeof e.target.closest === 'function' ? e.target : null;
          const isInput = t !== null && t.tagName === 'INPUT';
          const prevent = shell.key({
            key: e.key,
            code: e.code,
            ctrlKey: e.ctrlKey,
            shiftKey: e.shiftKey,
            altKey: e.altKey,
            inFav: isInput && t.closest('[data-fav-dialog]') !== null,
            connectField: isInput && (t.hasAttribute('data-pin') || t.hasAttribute('data-field')) && t.closest('[data-screen="connect"]') !== null,
          });
          if (prevent) e.preventDefault();
        });
        // A hidden tooltip shows again once the pointer or the focus has left it.
        const leave = (e) => {
          const t = e.target && typeof e.target.closest === 'function' ? e.target.closest('.tip-wrap.tip-off') : null;
          if (!t) return;
          const to = e.relatedTarget;
          if (!to || !t.contains(to)) t.classList.remove('tip-off');
        };
        doc.addEventListener('focusout', leave);
        doc.addEventListener('mouseout', leave);
        doc.addEventListener('mouseover', (e) => tipOver(e.target));
        doc.addEventListener('mouseout', tipOut);
        doc.addEventListener('mousedown', tipHide, true);
        doc.addEventListener('keydown', tipHide, true);
        doc.addEventListener('wheel', tipHide, { capture: true, passive: true });
        win.addEventListener('scroll', tipHide, true);
        win.addEventListener('blur', tipHide);
      },
    };
    return port;
  }

  function startPage(win) {
    const app = win.document.getElementById('app');
    if (!app) return null;
    const init = win.__CORVANE_INIT__;
    const sub = isObject(init)
      ? init
      : { theme: win.document.documentElement.getAttribute('data-variant'), platform: queryParam(win.location.search, 'platform') };
    const bridge = isObject(win.__CORVANE__) ? win.__CORVANE__ : null;
    const cb = win.navigator && win.navigator.clipboard;
    const shell = createShell({
      model: M.createModel(S, sub),
      bridge,
      port: pagePort(win, app),
      location: win.location,
      setTimeout: win.setTimeout.bind(win),
      setInterval: win.setInterval.bind(win),
      now: () => Date.now(),
      clipboard: {
        read: cb && typeof cb.readText === 'function' ? () => cb.readText() : undefined,
        write: cb && typeof cb.writeText === 'function' ? (t) => cb.writeText(t) : undefined,
      },
    });
    shell.start();
    return shell;
  }

  if (typeof root.document === 'object' && root.document !== null && typeof module !== 'object') startPage(root);

  return { HOSTS_STALE, CLICKS, createShell, pagePort, digits6, looksLikeShare, isDevKey, hostSettingValue, settingValue, screenOfQuery, queryParam };
});
