// The session panel window's script: it holds the page's state, follows the session events,
// asks the program for the initial state, keeps the visibility controller, the notices and the
// transfer list up to date, redraws the panel, reports the height of its list area and turns
// clicks into panel actions. What the panel shows and which action a button sends is decided by
// CorvaPanel (panel.js); this script only wires it to the window.
//
// Loaded as a page script it publishes CorvaPanelApp and starts on the window's own bridge; as
// a module it exports the same object (start takes the window, the bridge and the clock).
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./panel.js'));
  } else {
    root.CorvaPanelApp = factory(root.CorvaI18n, root.CorvaPanel);
    if (root.__CORVANE__ && root.document) root.CorvaPanelApp.start({ window: root, bridge: root.__CORVANE__ });
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, P) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const obj = (v) => (isObject(v) ? v : {});
  const ignore = () => {};
  const THEMES = ['a', 'b', 'c'];
  const HOLD_GUARD_MS = 1500;
  const NOTICE_MS = 8000;
  // The gap between the bar and the list area, which the window's extra height includes.
  const LIST_GAP = 6;
  const ending = (s) => s.state === 'closing' || s.state === 'closed';

  // env: {window, bridge, timers ({setTimeout, clearTimeout}, the window's by default), now
  // (milliseconds since 1970), perf (with now(), for the input lag; none gives lag null)}.
  // → {ready (settles when start-up is over), unload(), state()}.
  function start(env) {
    const win = env.window;
    const doc = win.document;
    const bridge = env.bridge;
    const timers = env.timers || { setTimeout: (fn, ms) => win.setTimeout(fn, ms), clearTimeout: (id) => win.clearTimeout(id) };
    const now = typeof env.now === 'function' ? env.now : () => Date.now();
    const perf = env.perf !== undefined ? env.perf : win.performance;
    const el = doc.getElementById('panel');
    const rootEl = doc.documentElement;
    const mac = obj(win.__CORVANE_INIT__).platform === 'macos';

    let status = {};
    let theme = THEMES.includes(rootEl.getAttribute('data-variant')) ? rootEl.getAttribute('data-variant') : 'a';
    let control = null;
    let stopped = false;
    let queue = [];
    let latestStatus = null;
    let latestTheme = null;
    let latestLanguage = null;
    let updateSeen = false;
    let filesMenu = false;
    let resMenu = false;
    let monMenu = false;
    let reported = 0;
    let offered = '';
    const failedSeen = new Set();
    let chain = Promise.resolve();
    let pressed = false;
    let dirty = false;
    let guard = null;
    let markup = '';
    let unloaded = false;
    const removers = [];

    const invoke = (cmd, args) => Promise.resolve().then(() => bridge.invoke(cmd, args));
    const errorText = (e) => I.tr(I.norm(e));

    const tracker = P.filesTracker(() => redraw(), timers);
    const notices = P.notices(() => redraw(), timers, NOTICE_MS);

    function setTheme(t) {
      if (!THEMES.includes(t)) return;
      theme = t;
      rootEl.className = 'v-' + t;
      rootEl.setAttribute('data-variant', t);
    }

    function reportHeight() {
      const list = el.querySelector('.tp-files');
      const h = list ? Math.ceil(list.getBoundingClientRect().height) + LIST_GAP : 0;
      if (h === reported) return;
      reported = h;
      invoke('panel_extent', { height: h }).catch(ignore);
    }

    function redraw() {
      el.setAttribute('aria-label', I.t('panel.aria'));
      if (!control) return;
      if (pressed) {
        dirty = true;
        return;
      }
      dirty = false;
      const next = P.render(theme, status, control.autohide(), notices.text(), {
        mac, files: tracker.visible(status.files), filesMenu, resMenu, monMenu, update: offered,
      });
      if (next === markup) return;
      markup = next;
      el.innerHTML = next;
      P.applyBars(el);
      P.fit(el);
      reportHeight();
    }

    // A new width can also wrap the list area's lines: its height goes to the program too, or
    // the window would cut the list off.
    function refit() {
      if (!control || pressed) return;
      P.fit(el);
      reportHeight();
    }

    function filesChanged() {
      const jobs = Array.isArray(status.files) ? status.files : [];
      tracker.update(jobs);
      if (jobs.length === 0) failedSeen.clear();
      if (!control || stopped) return;
      let reveal = false;
      for (const j of jobs) {
        if (isObject(j) && j.state === 'failed' && Number.isInteger(j.job) && !failedSeen.has(j.job)) {
          failedSeen.add(j.job);
          reveal = true;
        }
      }
      if (reveal) control.reveal();
    }

    function uiEvent(kind) {
      if (stopped) return;
      if (!control) {
        queue.push(kind);
        return;
      }
      if (kind === 'panel_toggle') control.toggle();
      else if (kind === 'edge') control.edge();
      // "activity" (the pointer moving in the stream window) no longer shows the panel.
    }

    function closeGoneMenus() {
      const connected = status.state === 'connected';
      const video = obj(status.video);
      if (!connected) filesMenu = false;
      if (!connected || video.resolution_switch !== true) resMenu = false;
      if (!connected || video.display_switch !== true) monMenu = false;
    }

    function onStatus(s) {
      if (!isObject(s)) return;
      latestStatus = s;
      status = s;
      if (!control) {
        // Start-up takes it from here once the program has answered.
        redraw();
        return;
      }
      control.capture(s.pointer_captured === true);
      closeGoneMenus();
      filesChanged();
      if (ending(s)) {
        stopped = true;
        notices.stop();
        control.stop();
      } else if (notices.update(s) && !stopped) {
        control.reveal();
      }
      redraw();
    }

    const handlers = [
      ['theme-changed', (t) => {
        if (!THEMES.includes(t)) return;
        latestTheme = t;
        setTheme(t);
        redraw();
      }],
      ['session-status', onStatus],
      ['session-telemetry', (t) => {
        status = Object.assign({}, status, { telemetry: t === undefined ? null : t });
        redraw();
      }],
      ['session-files', (jobs) => {
        status = Object.assign({}, status, { files: Array.isArray(jobs) ? jobs : [] });
        filesChanged();
        redraw();
      }],
      ['panel-notice', (key) => {
        if (typeof key !== 'string' || key === '') return;
        notices.show(key);
        if (control && !stopped) control.reveal();
        redraw();
      }],
      ['panel-ui', (kind) => uiEvent(kind)],
      ['update-status', (view) => {
        updateSeen = true;
        offered = P.updateVersion(view);
        redraw();
      }],
      ['language-changed', (bundle) => {
        if (!I.setLang(bundle)) return;
        latestLanguage = bundle;
        redraw();
      }, { target: 'panel' }],
    ];

    // ---- input ----

    const actionOf = (e) => {
      const t = e.target && typeof e.target.closest === 'function' ? e.target.closest('[data-action]') : null;
      return t && el.contains(t) && !t.disabled ? t : null;
    };

    // The tooltip of the element that sent a failed action, or of its replacement after a redraw.
    function failed(t, e) {
      const text = errorText(e);
      let target = t;
      if (!el.contains(t)) {
        const same = el.querySelector('[data-action="' + t.getAttribute('data-action') + '"]');
        if (same) target = same;
      }
      target.setAttribute('title', text);
    }

    // An action whose false answer shows a local notice.
    function ask(action, t, notSent) {
      return invoke('panel_action', { action }).then((ok) => {
        if (ok === false) notices.show(notSent);
        redraw();
      }, (e) => {
        failed(t, e);
        redraw();
      });
    }

    function release() {
      if (guard !== null) timers.clearTimeout(guard);
      guard = null;
      if (!pressed) return;
      pressed = false;
      // The click follows the pointer's release in the same input task: redraw after it.
      if (dirty) timers.setTimeout(() => redraw(), 0);
    }

    function onPointerDown(e) {
      if (!control || e.button !== 0) return;
      const t = actionOf(e);
      if (!t) return;
      pressed = true;
      if (guard !== null) timers.clearTimeout(guard);
      // A release outside the window is never seen.
      guard = timers.setTimeout(() => {
        guard = null;
        release();
      }, HOLD_GUARD_MS);
      if (t.getAttribute('data-action') === 'move') {
        e.preventDefault();
        invoke('panel_action', { action: 'move' }).catch((err) => failed(t, err));
      }
    }

    function onVolume(e, save) {
      if (!control) return;
      const t = actionOf(e);
      if (!t || t.getAttribute('data-action') !== 'volume') return;
      const v = String(t.value);
      const tip = I.t('panel.volume', { v });
      t.setAttribute('title', tip);
      t.setAttribute('aria-label', tip);
      invoke('panel_action', { action: 'volume ' + v + (save ? ' save' : '') }).catch((err) => failed(t, err));
    }

    function toggleMenu(which) {
      const open = { files: filesMenu, res: resMenu, mon: monMenu }[which];
      filesMenu = which === 'files' && !open;
      resMenu = which === 'res' && !open;
      monMenu = which === 'mon' && !open;
      redraw();
    }

    function sendFiles(action, t) {
      filesMenu = false;
      redraw();
      return ask(action, t, 'panel.files.not_sent');
    }

    function onClick(e) {
      if (!control || e.button !== 0) return;
      const t = actionOf(e);
      if (!t) return;
      const action = t.getAttribute('data-action');
      switch (action) {
        case 'move':
        case 'volume':
          return;
        case 'files':
          if (mac) sendFiles('files pick', t);
          else toggleMenu('files');
          return;
        case 'files_pick_files':
        case 'files_pick_folder':
          sendFiles('files ' + action.slice('files_'.length), t);
          return;
        case 'files_pause':
        case 'files_resume':
        case 'files_cancel': {
          const n = t.getAttribute('data-job');
          if (typeof n !== 'string' || !/^[1-9][0-9]{0,15}$/.test(n) || !Number.isSafeInteger(Number(n))) return;
          sendFiles('files ' + action.slice('files_'.length) + ' ' + n, t);
          return;
        }
        case 'resolution':
          toggleMenu('res');
          return;
        case 'monitor':
          toggleMenu('mon');
          return;
        case 'mon_pick': {
          monMenu = false;
          redraw();
          const a = P.monitorAction(t.getAttribute('data-display'), status);
          if (a) ask(a, t, 'panel.monitor.not_sent');
          return;
        }
        case 'res_pick': {
          resMenu = false;
          redraw();
          const a = P.resolutionAction(t.getAttribute('data-res'), status);
          if (a) ask(a, t, 'panel.res.not_sent');
          return;
        }
        case 'clock':
          control.clock();
          redraw();
          invoke('panel_action', { action: 'autohide ' + (control.autohide() ? 'on' : 'off') }).catch((err) => failed(t, err));
          return;
        default: {
          const clock = perf && typeof perf.now === 'function' && Number.isFinite(e.timeStamp);
          const lag = clock ? Math.max(0, Math.round(perf.now() - e.timeStamp)) : null;
          invoke('panel_action', { action, lag, at: now() }).catch((err) => failed(t, err));
        }
      }
    }

    const domListeners = [
      [el, 'pointerdown', onPointerDown],
      [el, 'pointerup', release],
      [el, 'pointercancel', release],
      [el, 'pointerleave', () => {
        if (control) control.hover(false);
        release();
      }],
      [el, 'pointerenter', () => control && control.hover(true)],
      [el, 'pointermove', () => control && control.hover(true)],
      [el, 'click', onClick],
      [el, 'input', (e) => onVolume(e, false)],
      [el, 'change', (e) => onVolume(e, true)],
      [win, 'resize', refit],
    ];
    const fonts = doc.fonts;
    if (fonts && typeof fonts.addEventListener === 'function') domListeners.push([fonts, 'loadingdone', refit]);
    for (const [target, type, fn] of domListeners) target.addEventListener(type, fn);
    let observer = null;
    if (typeof win.ResizeObserver === 'function') {
      observer = new win.ResizeObserver(() => refit());
      observer.observe(el);
    }

    function unload() {
      if (unloaded) return;
      unloaded = true;
      if (control) control.stop();
      notices.stop();
      tracker.stop();
      if (guard !== null) timers.clearTimeout(guard);
      for (const [target, type, fn] of domListeners) target.removeEventListener(type, fn);
      win.removeEventListener('unload', unload);
      if (observer) observer.disconnect();
      for (const remove of removers.splice(0)) {
        try {
          remove();
        } catch (e) {
          // the others are still removed
        }
      }
    }
    win.addEventListener('unload', unload);

    // ---- start-up ----

    async function startUp() {
      el.setAttribute('aria-label', I.t('panel.aria'));
      for (const [event, fn, options] of handlers) {
        const remove = await Promise.resolve()
          .then(() => bridge.listen(event, (e) => fn(isObject(e) ? e.payload : undefined), options))
          .catch(() => null);
        if (typeof remove === 'function') removers.push(remove);
      }
      let answer;
      try {
        answer = obj(await invoke('panel_ready', {}));
      } catch (e) {
        // Uninitialised: events still update the state, nothing is drawn and no input handled.
        return false;
      }
      if (unloaded) return false;
      status = latestStatus || obj(answer.session);
      setTheme(latestTheme || answer.theme);
      if (!latestLanguage && isObject(answer.i18n)) I.setLang(answer.i18n);
      if (!updateSeen) offered = typeof answer.update === 'string' ? answer.update : '';
      control = P.controller((visible) => {
        chain = chain.then(() => invoke('panel_visible', { visible })).catch(ignore);
      }, timers, { autohide: answer.autohide, delay: answer.delay });
      control.capture(status.pointer_captured === true);
      stopped = ending(status);
      filesChanged();
      if (!stopped) notices.update(status);
      redraw();
      const replay = (Array.isArray(answer.pending) ? answer.pending : []).concat(queue);
      queue = [];
      if (answer.enabled === true && !stopped) {
        control.reveal();
        for (const kind of replay) uiEvent(kind);
      }
      if (fonts && fonts.ready && typeof fonts.ready.then === 'function') fonts.ready.then(refit, ignore);
      return true;
    }

    const ready = startUp();
    return {
      ready,
      unload,
      // What the tests look at.
      state: () => ({ status, theme, stopped, queue: queue.slice(), filesMenu, resMenu, monMenu, reported, offered, pressed, dirty, initialised: control !== null, visible: control ? control.visible() : false }),
    };
  }

  return Object.freeze({ start });
});
