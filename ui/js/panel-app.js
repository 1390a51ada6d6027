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

  // What every part of the panel window reaches: env's parts, the page's elements, the state
  // between events (ps), the command call, the transfers' tracker and the notices.
  function panelContext(env) {
    const win = env.window;
    const doc = win.document;
    const bridge = env.bridge;
    const timers = env.timers || { setTimeout: (fn, ms) => win.setTimeout(fn, ms), clearTimeout: (id) => win.clearTimeout(id) };
    const now = typeof env.now === 'function' ? env.now : () => Date.now();
    const perf = env.perf !== undefined ? env.perf : win.performance;
    const el = doc.getElementById('panel');
    const rootEl = doc.documentElement;
    const mac = obj(win.__CORVANE_INIT__).platform === 'macos';
    const fonts = doc.fonts;

    // What the panel holds between events.
    const ps = {
      status: {},
      theme: THEMES.includes(rootEl.getAttribute('data-variant')) ? rootEl.getAttribute('data-variant') : 'a',
      control: null,
      stopped: false,
      queue: [],
      latestStatus: null,
      latestTheme: null,
      latestLanguage: null,
      updateSeen: false,
      filesMenu: false,
      resMenu: false,
      monMenu: false,
      reported: 0,
      offered: '',
      chain: Promise.resolve(),
      pressed: false,
      dirty: false,
      guard: null,
      markup: '',
      unloaded: false,
    };
    const failedSeen = new Set();
    const removers = [];

    const invoke = (cmd, args) => Promise.resolve().then(() => bridge.invoke(cmd, args));
    const errorText = (e) => I.tr(I.norm(e));

    const ctx = { win, doc, bridge, timers, now, perf, el, rootEl, mac, fonts, ps, failedSeen, removers, invoke,
      errorText };
    // Both redraw the panel when a transfer leaves the list or a notice ends.
    ctx.tracker = P.filesTracker(() => ctx.redraw(), timers);
    ctx.notices = P.notices(() => ctx.redraw(), timers, NOTICE_MS);
    return ctx;
  }

  // Drawing the panel, its theme and the height of its list area; the transfers' changes.
  function drawing(ctx) {
    const { el, rootEl, mac, ps, failedSeen, invoke, tracker, notices } = ctx;

    function setTheme(t) {
      if (!THEMES.includes(t)) return;
      ps.theme = t;
      rootEl.className = 'v-' + t;
      rootEl.setAttribute('data-variant', t);
    }

    function reportHeight() {
      const list = el.querySelector('.tp-files');
      const h = list ? Math.ceil(list.getBoundingClientRect().height) + LIST_GAP : 0;
      if (h === ps.reported) return;
      ps.reported = h;
      invoke('panel_extent', { height: h }).catch(ignore);
    }

    function redraw() {
      el.setAttribute('aria-label', I.t('panel.aria'));
      if (!ps.control) return;
      if (ps.pressed) {
        ps.dirty = true;
        return;
      }
      ps.dirty = false;
      const next = P.render(ps.theme, ps.status, ps.control.autohide(), notices.text(), {
        mac, files: tracker.visible(ps.status.files), filesMenu: ps.filesMenu, resMenu: ps.resMenu, monMenu: ps.monMenu,
        update: ps.offered,
      });
      if (next === ps.markup) return;
      ps.markup = next;
      el.innerHTML = next;
      P.applyBars(el);
      P.fit(el);
      reportHeight();
    }

    // A new width can also wrap the list area's lines: its height goes to the program too, or
    // the window would cut the list off.
    function refit() {
      if (!ps.control || ps.pressed) return;
      P.fit(el);
      reportHeight();
    }

    function filesChanged() {
      const jobs = Array.isArray(ps.status.files) ? ps.status.files : [];
      tracker.update(jobs);
      if (jobs.length === 0) failedSeen.clear();
      if (!ps.control || ps.stopped) return;
      let reveal = false;
      for (const j of jobs) {
        if (isObject(j) && j.state === 'failed' && Number.isInteger(j.job) && !failedSeen.has(j.job)) {
          failedSeen.add(j.job);
          reveal = true;
        }
      }
      if (reveal) ps.control.reveal();
    }

    return { setTheme, reportHeight, redraw, refit, filesChanged };
  }

  // The program's events: the session's status, telemetry and transfers, notices, the theme
  // and the language, and the stream window's requests (panel_toggle, edge).
  function events(ctx) {
    const { ps, notices } = ctx;

    function uiEvent(kind) {
      if (ps.stopped) return;
      if (!ps.control) {
        ps.queue.push(kind);
        return;
      }
      if (kind === 'panel_toggle') ps.control.toggle();
      else if (kind === 'edge') ps.control.edge();
      // "activity" (the pointer moving in the stream window) no longer shows the panel.
    }

    function closeGoneMenus() {
      const connected = ps.status.state === 'connected';
      const video = obj(ps.status.video);
      if (!connected) ps.filesMenu = false;
      if (!connected || video.resolution_switch !== true) ps.resMenu = false;
      if (!connected || video.display_switch !== true) ps.monMenu = false;
    }

    function onStatus(s) {
      if (!isObject(s)) return;
      ps.latestStatus = s;
      ps.status = s;
      if (!ps.control) {
        // Start-up takes it from here once the program has answered.
        ctx.redraw();
        return;
      }
      ps.control.capture(s.pointer_captured === true);
      closeGoneMenus();
      ctx.filesChanged();
      if (ending(s)) {
        ps.stopped = true;
        notices.stop();
        ps.control.stop();
      } else if (notices.update(s) && !ps.stopped) {
        ps.control.reveal();
      }
      ctx.redraw();
    }

    const handlers = [
      ['theme-changed', (t) => {
        if (!THEMES.includes(t)) return;
        ps.latestTheme = t;
        ctx.setTheme(t);
        ctx.redraw();
      }],
      ['session-status', onStatus],
      ['session-telemetry', (t) => {
        ps.status = Object.assign({}, ps.status, { telemetry: t === undefined ? null : t });
        ctx.redraw();
      }],
      ['session-files', (jobs) => {
        ps.status = Object.assign({}, ps.status, { files: Array.isArray(jobs) ? jobs : [] });
        ctx.filesChanged();
        ctx.redraw();
      }],
      ['panel-notice', (key) => {
        if (typeof key !== 'string' || key === '') return;
        notices.show(key);
        if (ps.control && !ps.stopped) ps.control.reveal();
        ctx.redraw();
      }],
      ['panel-ui', (kind) => uiEvent(kind)],
      ['update-status', (view) => {
        ps.updateSeen = true;
        ps.offered = P.updateVersion(view);
        ctx.redraw();
      }],
      ['language-changed', (bundle) => {
        if (!I.setLang(bundle)) return;
        ps.latestLanguage = bundle;
        ctx.redraw();
      }, { target: 'panel' }],
    ];

    return { uiEvent, closeGoneMenus, onStatus, handlers };
  }

  // The pointer on the panel's buttons and the volume slider; the answers of actions.
  function pointer(ctx) {
    const { timers, el, ps, invoke, errorText, notices } = ctx;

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
        ctx.redraw();
      }, (e) => {
        failed(t, e);
        ctx.redraw();
      });
    }

    function release() {
      if (ps.guard !== null) timers.clearTimeout(ps.guard);
      ps.guard = null;
      if (!ps.pressed) return;
      ps.pressed = false;
      // The click follows the pointer's release in the same input task: redraw after it.
      if (ps.dirty) timers.setTimeout(() => ctx.redraw(), 0);
    }

    function onPointerDown(e) {
      if (!ps.control || e.button !== 0) return;
      const t = actionOf(e);
      if (!t) return;
      ps.pressed = true;
      if (ps.guard !== null) timers.clearTimeout(ps.guard);
      // A release outside the window is never seen.
      ps.guard = timers.setTimeout(() => {
        ps.guard = null;
        release();
      }, HOLD_GUARD_MS);
      if (t.getAttribute('data-action') === 'move') {
        e.preventDefault();
        invoke('panel_action', { action: 'move' }).catch((err) => failed(t, err));
      }
    }

    function onVolume(e, save) {
      if (!ps.control) return;
      const t = actionOf(e);
      if (!t || t.getAttribute('data-action') !== 'volume') return;
      const v = String(t.value);
      const tip = I.t('panel.volume', { v });
      t.setAttribute('title', tip);
      t.setAttribute('aria-label', tip);
      invoke('panel_action', { action: 'volume ' + v + (save ? ' save' : '') }).catch((err) => failed(t, err));
    }

    return { actionOf, failed, ask, release, onPointerDown, onVolume };
  }

  // The clicks on the panel's buttons and menus.
  function clicks(ctx) {
    const { now, perf, mac, ps, invoke } = ctx;

    function toggleMenu(which) {
      const open = { files: ps.filesMenu, res: ps.resMenu, mon: ps.monMenu }[which];
      ps.filesMenu = which === 'files' && !open;
      ps.resMenu = which === 'res' && !open;
      ps.monMenu = which === 'mon' && !open;
      ctx.redraw();
    }

    function sendFiles(action, t) {
      ps.filesMenu = false;
      ctx.redraw();
      return ctx.ask(action, t, 'panel.files.not_sent');
    }

    function onClick(e) {
      if (!ps.control || e.button !== 0) return;
      const t = ctx.actionOf(e);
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
          ps.monMenu = false;
          ctx.redraw();
          const a = P.monitorAction(t.getAttribute('data-display'), ps.status);
          if (a) ctx.ask(a, t, 'panel.monitor.not_sent');
          return;
        }
        case 'res_pick': {
          ps.resMenu = false;
          ctx.redraw();
          const a = P.resolutionAction(t.getAttribute('data-res'), ps.status);
          if (a) ctx.ask(a, t, 'panel.res.not_sent');
          return;
        }
        case 'clock':
          ps.control.clock();
          ctx.redraw();
          invoke('panel_action', { action: 'autohide ' + (ps.control.autohide() ? 'on' : 'off') }).catch((err) => ctx.failed(t, err));
          return;
        default: {
          const clock = perf && typeof perf.now === 'function' && Number.isFinite(e.timeStamp);
          const lag = clock ? Math.max(0, Math.round(perf.now() - e.timeStamp)) : null;
          invoke('panel_action', { action, lag, at: now() }).catch((err) => ctx.failed(t, err));
        }
      }
    }

    return { toggleMenu, sendFiles, onClick };
  }

  // The document listeners, and unload, which removes them and every event listener.
  function listeners(ctx) {
    const { win, timers, el, fonts, ps, removers, tracker, notices } = ctx;

    const domListeners = [
      [el, 'pointerdown', ctx.onPointerDown],
      [el, 'pointerup', ctx.release],
      [el, 'pointercancel', ctx.release],
      [el, 'pointerleave', () => {
        if (ps.control) ps.control.hover(false);
        ctx.release();
      }],
      [el, 'pointerenter', () => ps.control && ps.control.hover(true)],
      [el, 'pointermove', () => ps.control && ps.control.hover(true)],
      [el, 'click', ctx.onClick],
      [el, 'input', (e) => ctx.onVolume(e, false)],
      [el, 'change', (e) => ctx.onVolume(e, true)],
      [win, 'resize', ctx.refit],
    ];
    if (fonts && typeof fonts.addEventListener === 'function') domListeners.push([fonts, 'loadingdone', ctx.refit]);
    for (const [target, type, fn] of domListeners) target.addEventListener(type, fn);
    let observer = null;
    if (typeof win.ResizeObserver === 'function') {
      observer = new win.ResizeObserver(() => ctx.refit());
      observer.observe(el);
    }

    function unload() {
      if (ps.unloaded) return;
      ps.unloaded = true;
      if (ps.control) ps.control.stop();
      notices.stop();
      tracker.stop();
      if (ps.guard !== null) timers.clearTimeout(ps.guard);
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

    return { unload };
  }

  // Start-up: the event listeners first, then the program's initial state.
  function startingUp(ctx) {
    const { bridge, timers, el, fonts, ps, removers, invoke, notices } = ctx;

    async function startUp() {
      el.setAttribute('aria-label', I.t('panel.aria'));
      for (const [event, fn, options] of ctx.handlers) {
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
      if (ps.unloaded) return false;
      ps.status = ps.latestStatus || obj(answer.session);
      ctx.setTheme(ps.latestTheme || answer.theme);
      if (!ps.latestLanguage && isObject(answer.i18n)) I.setLang(answer.i18n);
      if (!ps.updateSeen) ps.offered = typeof answer.update === 'string' ? answer.update : '';
      ps.control = P.controller((visible) => {
        ps.chain = ps.chain.then(() => invoke('panel_visible', { visible })).catch(ignore);
      }, timers, { autohide: answer.autohide, delay: answer.delay });
      ps.control.capture(ps.status.pointer_captured === true);
      ps.stopped = ending(ps.status);
      ctx.filesChanged();
      if (!ps.stopped) notices.update(ps.status);
      ctx.redraw();
      const replay = (Array.isArray(answer.pending) ? answer.pending : []).concat(ps.queue);
      ps.queue = [];
      if (answer.enabled === true && !ps.stopped) {
        ps.control.reveal();
        for (const kind of replay) ctx.uiEvent(kind);
      }
      if (fonts && fonts.ready && typeof fonts.ready.then === 'function') fonts.ready.then(ctx.refit, ignore);
      return true;
    }

    return { startUp };
  }
  // The parts in the order their operations join the context: the document listeners are
  // attached when the listeners' part joins, before start-up asks the program for anything.
  const PARTS = Object.freeze([drawing, events, pointer, clicks, listeners, startingUp]);

  // env: {window, bridge, timers ({setTimeout, clearTimeout}, the window's by default), now
  // (milliseconds since 1970), perf (with now(), for the input lag; none gives lag null)}.
  // → {ready (settles when start-up is over), unload(), state()}.
  function start(env) {
    const ctx = panelContext(env);
    for (const part of PARTS) Object.assign(ctx, part(ctx));
    const ps = ctx.ps;
    const ready = ctx.startUp();
    return {
      ready,
      unload: ctx.unload,
      // What the tests look at.
      state: () => ({
        status: ps.status, theme: ps.theme, stopped: ps.stopped, queue: ps.queue.slice(), filesMenu: ps.filesMenu,
        resMenu: ps.resMenu, monMenu: ps.monMenu, reported: ps.reported, offered: ps.offered, pressed: ps.pressed,
        dirty: ps.dirty, initialised: ps.control !== null, visible: ps.control ? ps.control.visible() : false,
      }),
    };
  }

  return Object.freeze({ start });
});
