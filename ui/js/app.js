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
// and a fake port. Its concerns live in app-connect.js, app-settings.js and app-input.js, its
// pure rules in app-rules.js. The page layer below it is the port over the real document and
// the document listeners that describe each event to the controller. Loaded as a page script,
// the file starts the shell on #app; as a module it exports the controller and its pure rules.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(root, require('./i18n.js'), require('./screens.js'), require('./model.js'),
      require('./quality-profiles.js'), require('./app-rules.js'), require('./app-connect.js'),
      require('./app-settings.js'), require('./app-input.js'));
  } else {
    root.CorvaApp = factory(root, root.CorvaI18n, root.CorvaScreens, root.CorvaModel,
      root.CorvaQualityProfiles, root.CorvaAppRules, root.CorvaAppConnect, root.CorvaAppSettings,
      root.CorvaAppInput);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (root, I, S, M, Q, AR, AC, AS, AI) {
  'use strict';

  const { HOSTS_STALE, isObject, text, ignore, digits6, looksLikeShare, isDevKey, hostSettingValue,
    settingValue, queryParam, screenOfQuery, addressWithScreen } = AR;

  // ---- the controller ----------------------------------------------------------------------

  // What every concern of the shell reaches: env's parts, the PINs (sh), the command calls and
  // the redraw.
  function shellContext(env) {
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
    // The screen shown goes into the address: when the page's process ends, the program loads
    // the page again at it.
    let address = null; // the query last written (at first the page's own)
    function rememberScreen() {
      if (typeof env.remember !== 'function') return;
      if (address === null) address = (env.location && env.location.search) || '';
      const next = addressWithScreen(address, model.state.screen);
      if (next === address) return;
      address = next;
      env.remember(next);
    }

    function redraw() {
      rememberScreen();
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

    return { env, model, bridge, port, now, later, clip, mac, hostProfileKeys, clientProfileKeys,
      sh, call, run, rememberScreen, redraw, redrawIf, shows, appOnly };
  }

  // The concerns in the order their operations join the context.
  const CONCERNS = Object.freeze([
    AC.appearance, AC.snapshots, AC.timer, AC.screens, AC.connecting, AC.paste, AC.sharing, AC.favourites,
    AS.viewerSettings, AS.hostSettings, AS.hostRole, AS.codecUpdate,
    AI.actions, AI.clicks, AI.typing,
  ]);

  // env: {model, bridge (or null), port, location: {search}, setTimeout, setInterval, now(),
  //       clipboard: {read(), write(text)} (the page's own, for a page without the bridge)}.
  function createShell(env) {
    const ctx = shellContext(env);
    for (const concern of CONCERNS) Object.assign(ctx, concern(ctx));
    const { start, click, input, key, pasteId, redraw, tick, sh } = ctx;
    // The shell's face, which start() hands to the page layer's listeners.
    ctx.api = { start, click, input, key, pasteId, redraw, tick, shell: sh, HOSTS_STALE };
    return ctx.api;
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

  // The document helpers the parts of the port share, over the window and its #app element.
  function pageTools(win, app) {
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

    function sharePreview(v) {
      const field = one('[data-share-pin]');
      const pre = one('[data-share-preview]');
      if (pre && v) setText(pre, v.text);
      for (const b of all('[data-action="share-copy"]')) b.disabled = !(v && v.canCopy);
      return field;
    }

    return { win, app, doc, all, one, cssValue, setText, applyStyles, keptSelector, selectionOf, sharePreview };
  }

  // The tooltips of the window are its own: an element's title shows, after a pause under the
  // pointer, in a box kept inside the window, and the box goes with every redraw, so that no
  // tooltip outlives its element or says what the element no longer says. The element lends
  // its title to the box meanwhile, so that the toolkit shows none of its own.
  function tooltips(tools) {
    const { win, doc } = tools;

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

    return { tipHide, tipOver, tipOut };
  }

  // Drawing the view into #app, keeping the focus, the caret and the PINs; the theme of the root.
  function mountWrites(tools, tips) {
    const { app, doc, all, one, applyStyles, keptSelector, selectionOf, sharePreview } = tools;
    const { tipHide } = tips;
    return {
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
    };
  }

  // Writes in place, which leave the element tree as it is: telemetry, timers, the countdown, a
  // profile block; and the reads of the PIN pairs, the focus and the fingerprint's copy.
  function inPlaceWrites(tools) {
    const { win, doc, all, one, cssValue, setText, applyStyles } = tools;
    return {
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
    };
  }

  // The document listeners that describe each event to the shell.
  function listeners(tools, tips) {
    const { win, doc } = tools;
    const { tipHide, tipOver, tipOut } = tips;
    return {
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
            connectField: isInput && (t.hasAttribute('data-pin') || t.hasAttribute('data-field')) &&
              t.closest('[data-screen="connect"]') !== null,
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
  }

  // The port over the real document: the parts above, as one object.
  function pagePort(win, app) {
    const tools = pageTools(win, app);
    const tips = tooltips(tools);
    return Object.assign({}, mountWrites(tools, tips), inPlaceWrites(tools), listeners(tools, tips));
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
      remember: (search) => {
        if (win.history && typeof win.history.replaceState === 'function') win.history.replaceState(win.history.state, '',
          search || win.location.pathname);
      },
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

  return { HOSTS_STALE, CLICKS, createShell, pagePort, digits6, looksLikeShare, isDevKey,
    hostSettingValue, settingValue, screenOfQuery, queryParam, addressWithScreen };
});
