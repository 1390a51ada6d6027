// The operations of the main window's model (model.js) on the connection side: navigation and
// appearance, the connect form, pasted connection data, the share and favourite dialogs, the
// outgoing session and the questions before a removal. Each concern is a function of the
// model's context (ctx: the state `st`, the screen engine `S` and the model's own helpers) that
// returns its operations; createModel puts them all into the context, and one concern calls
// another's through it (ctx.dismissSession).
//
// Loaded as a page script it publishes CorvaModelConnect, taking what it needs from the globals
// the page loads before it; as a module it exports the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./session.js'), require('./model-rules.js'));
  } else {
    root.CorvaModelConnect = factory(root.CorvaI18n, root.CorvaSession, root.CorvaModelRules);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, Sess, R) {
  'use strict';

  const { text, strip, trim, fieldProblem, validateForm, hostKey, formatId, shareText,
    AUTO_CLOSE_MS, FIELDS, LANGUAGES, LIVE, own, isObject, num, full, same, tabOf } = R;

  // Navigation between the screens, and the appearance and language of the window.
  function appearance(ctx) {
    const { st, S, storeMessage } = ctx;

    function go(screen) {
      if (S.screenIndex(screen) < 0) return false;
      if (screen !== st.screen) {
        st.pasted = null;
        st.pasteMiss = '';
      }
      st.screen = screen;
      return true;
    }

    function setTheme(t) {
      if (!S.THEMES.includes(t) || t === st.theme) return false;
      st.theme = t;
      return true;
    }

    function setShowAdvanced(on) {
      const v = on === true;
      if (v === st.showAdvanced) return false;
      st.showAdvanced = v;
      return true;
    }

    function toggleDev() {
      st.devUnlocked = !st.devUnlocked;
      if (!st.devUnlocked && st.screen === 'dev') st.screen = 'client-screen';
      return st.devUnlocked;
    }

    function setLanguage(value) {
      if (!LANGUAGES.includes(value)) return false;
      st.language = value;
      st.languageError = '';
      return true;
    }

    const tab = () => tabOf(st.screen);
    const setAppVersion = (v) => {
      st.appVersion = typeof v === 'string' ? v : '';
      return true;
    };
    const language = () => st.language;
    const languageError = storeMessage('languageError');
    const setAutostart = (v) => {
      st.autostart = isObject(v) ? v : null;
      st.autostartError = '';
      return true;
    };
    const autostartError = storeMessage('autostartError');
    // "Open the logs folder" on the logs page: why it did not open ('' once it did).
    const logsError = storeMessage('logsError');

    return { go, setTheme, setShowAdvanced, toggleDev, setLanguage, tab, setAppVersion, language,
      languageError, setAutostart, autostartError, logsError };
  }

  // The connect form: its fields, the PIN that belongs to a host, the checks at Connect.
  function connectForm(ctx) {
    const { st, S, entryOf } = ctx;

    // Whether an empty PIN field means the favourite's saved PIN for the form's host.
    const savedPin = () => S.savedPinApplies({ known: entryOf(hostKey(st.form)), form: st.form });

    // The host a typed PIN belongs to: the mode and host key, and the server in ID mode; '' while
    // the form names no host.
    function pinOwner() {
      const f = st.form;
      const key = hostKey(f);
      if (key === '' || key === 'id:') return '';
      return f.mode === 'id' ? 'id|' + key + '|' + trim(f.server).toLowerCase() : 'address|' + key;
    }

    // The message of the field that failed at the last Connect, again for the form as it is now:
    // gone once the field passes, the new one when it fails otherwise. Whether it changed.
    function recheck(pin) {
      if (st.errorField === null) return false;
      const key = fieldProblem(st.form, pin, st.errorField, { savedPin: savedPin() });
      const next = key === null ? '' : I.msg(key);
      if (key === null) st.errorField = null;
      if (same(next, st.error)) return false;
      st.error = next;
      return true;
    }

    function setField(name, value) {
      if (!FIELDS.includes(name)) return false;
      if (name === 'mode' && value !== 'id' && value !== 'address') return false;
      const before = hostKey(st.form);
      st.form[name] = text(value);
      if (name === 'server') st.serverEdited = true;
      if (name === 'id' || name === 'address' || name === 'mode') {
        const after = hostKey(st.form);
        // A fingerprint belongs to a host: another host brings its own or none.
        if (after !== before) {
          const e = entryOf(after);
          st.form.fingerprint = e && typeof e.fingerprint === 'string' ? e.fingerprint : '';
        }
      }
      return true;
    }

    function setPinLen(n) {
      st.pinLen = num(n) ? Math.max(0, Math.min(6, Math.trunc(n))) : 0;
      return true;
    }

    function openFingerprint() {
      if (st.fpOpen) return false;
      st.fpOpen = true;
      return true;
    }

    function pickHost(key) {
      const e = entryOf(key);
      if (!e) return false;
      const f = st.form;
      f.mode = e.mode === 'id' ? 'id' : 'address';
      if (f.mode === 'id') {
        f.id = text(e.id);
        if (full(e.server)) {
          f.server = e.server;
          st.serverEdited = true;
        }
      } else {
        f.address = text(e.address);
      }
      // A saved PIN is bound to the favourite's own fingerprint.
      f.fingerprint = full(e.pin_fingerprint) ? e.pin_fingerprint : full(e.fingerprint) ? e.fingerprint : '';
      st.fpOpen = false;
      st.error = '';
      st.errorField = null;
      return true;
    }

    function blockedOf(key) {
      if (key === '') return null;
      if (own(st.changed, key)) return st.changed[key];
      const e = st.hosts.find((h) => h.key === key && full(h.fingerprint_changed));
      return e ? { expected: text(e.fingerprint), observed: e.fingerprint_changed } : null;
    }

    function blockedHost() {
      return blockedOf(hostKey(st.form));
    }

    function connectRequest(pin) {
      st.errorField = null;
      if (Sess.isActive(st.session)) {
        st.error = I.msg('form.err.session_active');
        return { error: st.error, field: null };
      }
      // A finished card with the last attempt's outcome gives way to this attempt's.
      ctx.dismissSession();
      if (blockedHost()) {
        st.error = I.msg('form.err.fp_changed');
        return { error: st.error, field: 'fingerprint' };
      }
      const bad = validateForm(st.form, pin, { savedPin: savedPin() });
      if (bad) {
        st.error = bad.message;
        st.errorField = bad.field;
        return { error: bad.message, field: bad.field };
      }
      st.error = '';
      const f = st.form;
      return {
        request: {
          mode: f.mode,
          address: trim(f.address),
          server: trim(f.server),
          id: trim(f.id),
          pin: trim(pin),
          fingerprint: trim(f.fingerprint),
          local_cursor: false,
        },
      };
    }

    function setError(m) {
      st.error = I.norm(m);
      st.errorField = null;
      return true;
    }

    // An answer to the new-host question that failed (the viewer program gone, say): the question
    // stays open over the form, so its reason is shown in the question, until the question changes.
    function setTrustError(m) {
      st.trustError = I.norm(m);
      return true;
    }

    return { savedPin, pinOwner, recheck, setField, setPinLen, openFingerprint, pickHost, blockedOf,
      blockedHost, connectRequest, setError, setTrustError };
  }

  // Connection data pasted into the connect form, and its undo.
  function paste(ctx) {
    const { st } = ctx;

    function applyPasted(p) {
      if (!isObject(p) || (!full(p.id) && !full(p.address))) return false;
      const prev = Object.assign({}, st.form);
      if (full(p.id)) {
        ctx.setField('mode', 'id');
        ctx.setField('id', formatId(p.id));
      } else {
        // A host reached without a rendezvous server gives its direct address instead.
        ctx.setField('mode', 'address');
        ctx.setField('address', p.address);
      }
      if (full(p.fingerprint)) st.form.fingerprint = p.fingerprint;
      if (full(p.server)) {
        st.form.server = p.server;
        st.serverEdited = true;
      }
      st.error = '';
      st.pasteMiss = '';
      st.pasted = { prev, fp: full(p.fingerprint), server: full(p.server), pin: full(p.pin) };
      return true;
    }

    function undoPasted() {
      if (!st.pasted) return false;
      st.form = st.pasted.prev;
      st.pasted = null;
      return true;
    }

    function clearPasted() {
      const had = st.pasted !== null || st.pasteMiss !== '';
      st.pasted = null;
      st.pasteMiss = '';
      return had;
    }

    function pasteMissed(reason) {
      st.pasted = null;
      const r = I.norm(reason);
      st.pasteMiss = r === '' ? I.msg('paste.miss') : r;
      return true;
    }

    return { applyPasted, undoPasted, clearPasted, pasteMissed };
  }

  // The "Share access" dialog of a host.
  function share(ctx) {
    const { st, S } = ctx;

    // The ID (only with a rendezvous server to find it), the direct addresses, fingerprint and
    // server of the host that "This computer" shows, or null when there is nothing to tell.
    function shareSource() {
      const mode = S.activeHostMode(st.hostRole, st.appHost);
      const view = mode === 'app' ? st.appHost.host : mode === 'service' ? st.host : null;
      if (!isObject(view) || view.connected !== true || !isObject(view.status)) return null;
      const status = view.status;
      const identity = isObject(status.identity) ? status.identity : {};
      const rdv = isObject(status.rendezvous) ? status.rendezvous : null;
      const viaServer = rdv !== null && full(rdv.state) && rdv.state !== 'off' && full(trim(rdv.server));
      const id = viaServer ? strip(identity.device_id) : '';
      const addresses = (Array.isArray(status.reachable) ? status.reachable
        : []).filter((a) => typeof a === 'string' && a.trim() !== '').map(trim);
      if (id === '' && addresses.length === 0) return null;
      // The server is named only when it is not the one the program has built in.
      const server = viaServer && trim(rdv.server) !== st.rendezvousDefault ? trim(rdv.server) : '';
      return { id, addresses, fingerprint: trim(identity.fingerprint), server };
    }

    function shareOpen() {
      if (!shareSource()) return false;
      st.share = { fp: true, pin: false, msg: '', ok: false };
      return true;
    }

    function shareClose() {
      const was = st.share !== null;
      st.share = null;
      return was;
    }

    function shareSet(opt, on) {
      if (!st.share || (opt !== 'fp' && opt !== 'pin')) return false;
      st.share[opt] = on === true;
      st.share.msg = '';
      st.share.ok = false;
      return true;
    }

    function shareMessage(t, ok) {
      if (!st.share) return false;
      st.share.msg = I.norm(t);
      st.share.ok = ok === true;
      return true;
    }

    // The share text for the PIN typed so far: {text, canCopy, src}, or null.
    function shareView(pin) {
      if (!st.share) return null;
      const src = shareSource();
      if (!src) return null;
      const fp = st.share.fp && src.fingerprint !== '';
      if (!st.share.pin) return { text: shareText(src, { fp }), canCopy: true, src };
      const typed = text(pin);
      return { text: shareText(src, { fp, pin: typed.padEnd(6, '_') }), canCopy: /^[0-9]{6}$/.test(typed), src };
    }

    return { shareSource, shareOpen, shareClose, shareSet, shareMessage, shareView };
  }

  // The favourite hosts' dialog.
  function favourites(ctx) {
    const { st, entryOf } = ctx;

    const favEntry = () => (st.fav ? st.hosts.find((h) => h.key === st.fav.key && h.favorite === true) || null : null);

    function favOpen(key) {
      const e = st.hosts.find((h) => h.key === key && h.favorite === true);
      if (!e) return false;
      st.fav = { key: e.key, name: typeof e.name === 'string' ? e.name : '', clear: false, msg: '' };
      return true;
    }

    function favClose() {
      const was = st.fav !== null;
      st.fav = null;
      return was;
    }

    function favName(t) {
      if (!st.fav) return false;
      st.fav.name = text(t);
      return true;
    }

    function favClearPin() {
      if (!st.fav || st.fav.clear) return false;
      st.fav.clear = true;
      return true;
    }

    function favError(t) {
      if (!st.fav) return false;
      st.fav.msg = I.norm(t);
      return true;
    }

    function favRequest(pin) {
      if (!st.fav) return { error: '' };
      const p = trim(pin);
      if (p !== '' && !/^[0-9]{6}$/.test(p)) {
        st.fav.msg = I.msg('fav.err.pin_digits');
        return { error: st.fav.msg };
      }
      st.fav.msg = '';
      const request = { key: st.fav.key, name: trim(st.fav.name), pin: p, clear_pin: st.fav.clear && p === '' };
      // Only a verified list entry can bind a new PIN.
      if (p !== '') {
        const e = entryOf(st.fav.key);
        request.expected_fingerprint = e && e.trusted === true ? trim(e.fingerprint) : '';
      }
      return { request };
    }

    return { favEntry, favOpen, favClose, favName, favClearPin, favError, favRequest };
  }

  // The outgoing session: its status, the card's countdown and timers, telemetry, the host list.
  function session(ctx) {
    const { st, clock, entryOf } = ctx;

    function setSession(s, now) {
      if (!isObject(s) || typeof s.state !== 'string') return false;
      const t = clock(now);
      const phase = s.state;
      const prev = st.session;
      if (phase === 'connecting' && !Sess.isActive(prev)) {
        st.passed = [];
        st.screen = 'connect';
        st.sessionDismissed = false;
        st.streamMessage = '';
        st.telemetry = null;
      }
      const link = Sess.linkOf(phase);
      if (link >= 0 && !st.passed.includes(link)) st.passed.push(link);
      st.connectedAt = num(s.connected_ms) ? t - s.connected_ms : null;
      st.stalledAt = num(s.stalled_ms) ? t - s.stalled_ms : null;
      if (phase !== 'closed') st.autoClose = null;
      else if (prev.state !== 'closed' && st.autoClose === null) st.autoClose = { left: AUTO_CLOSE_MS, last: t };
      st.session = s;
      if (LIVE.includes(phase)) {
        if (isObject(s.telemetry)) st.telemetry = s.telemetry;
      } else {
        st.telemetry = null;
      }
      if (full(s.key)) {
        if (phase === 'closed' && s.exit === 'fingerprint_changed') {
          const fc = isObject(s.fingerprint_changed) ? s.fingerprint_changed : {};
          st.changed[s.key] = { expected: text(fc.expected), observed: text(fc.observed) };
        } else if (phase === 'connected') {
          delete st.changed[s.key];
        }
      }
      const trust = full(s.trust) ? s.trust : null;
      if (trust !== st.trust) st.trustError = '';
      st.trust = trust;
      if (st.trust !== null) st.screen = 'connect';
      st.replace = isObject(s.replace) && full(s.replace.observed) ? Object.assign({}, s.replace) : null;
      if (st.replace !== null) st.screen = 'connect';
      if (phase !== 'idle') st.error = '';
      return true;
    }

    function dismissSession() {
      if (st.session.state !== 'closed' || st.sessionDismissed) return false;
      st.sessionDismissed = true;
      st.autoClose = null;
      return true;
    }

    // Time held (pointer over the card, focus inside it) does not count, nor a clock going back.
    function autoCloseTick(now, hold) {
      if (!st.autoClose || st.sessionDismissed) return null;
      const t = clock(now);
      const dt = Math.max(0, t - st.autoClose.last);
      st.autoClose.last = t;
      if (hold !== true) st.autoClose.left -= dt;
      if (st.autoClose.left > 0) return null;
      st.sessionDismissed = true;
      st.autoClose = null;
      return 'closed';
    }

    function autoCloseView() {
      if (!st.autoClose || st.sessionDismissed || st.session.state !== 'closed') return null;
      const left = Math.max(0, st.autoClose.left);
      return { s: Math.ceil(left / 1000), frac: left / AUTO_CLOSE_MS };
    }

    function timerText(now) {
      if (!LIVE.includes(st.session.state) || st.connectedAt === null) return '';
      return Sess.formatElapsed(clock(now) - st.connectedAt);
    }

    function stalledText(now) {
      if (st.session.state !== 'stalled' || st.stalledAt === null) return '';
      return Sess.formatElapsed(clock(now) - st.stalledAt);
    }

    function sessView(now) {
      const s = st.session;
      return {
        s,
        active: Sess.isActive(s),
        chain: s.state === 'idle' ? [] : Sess.chain(s, st.passed),
        live: Sess.liveText(s),
        dot: Sess.dotOf(s),
        info: Sess.exitInfo(s),
        timer: timerText(now),
        stalled: stalledText(now),
        autoClose: autoCloseView(),
        v2: Sess.isV2(s),
        tele: Sess.teleCells(st.telemetry, s.video),
        vlabel: Sess.videoLabel(s),
        vtext: Sess.videoText(s),
        cap: Sess.capNote(s),
        ind: Sess.indicators(s),
      };
    }

    function setTelemetry(t) {
      if (!LIVE.includes(st.session.state) || !isObject(t)) return null;
      st.telemetry = t;
      return Sess.teleCells(t, st.session.video);
    }

    // A host that becomes trusted while the form names it (the viewer recorded its key) shows
    // that key in the form, as a pick of its row would.
    function setHosts(list) {
      const key = hostKey(st.form);
      const was = entryOf(key);
      st.hosts = Array.isArray(list) ? list.filter(isObject) : [];
      const now = entryOf(key);
      if (now && now.trusted === true && full(now.fingerprint) && !(was && was.trusted === true) && trim(st.form.fingerprint) === '') {
        st.form.fingerprint = now.fingerprint;
      }
      return true;
    }

    function forgetHost(key) {
      delete st.changed[key];
      return true;
    }

    return { setSession, dismissSession, autoCloseTick, autoCloseView, timerText, stalledText,
      sessView, setTelemetry, setHosts, forgetHost };
  }

  // Questions before a removal, and the checks a changed host key asks for.
  function questions(ctx) {
    const { st, entryOf } = ctx;

    // kind: 'forget-key' (the recorded key of a host whose key changed), 'forget-host' (the trash
    // button), 'fav-remove' (the star of a favourite).
    function askConfirm(kind, key) {
      if (!['forget-key', 'forget-host', 'fav-remove'].includes(kind) || !full(key)) return false;
      if (kind === 'forget-key' && !ctx.blockedOf(key)) return false;
      if (kind !== 'forget-key' && !entryOf(key)) return false;
      st.confirm = { kind, key, msg: '' };
      return true;
    }

    function confirmClose() {
      if (st.confirm === null) return false;
      st.confirm = null;
      return true;
    }

    function confirmError(m) {
      if (st.confirm === null) return ctx.setError(m);
      st.confirm.msg = I.norm(m);
      return true;
    }

    // The recorded key of the form's host is gone: the form forgets it too, so that the next
    // Connect learns the key the host presents and asks to trust it.
    function hostKeyForgotten(key) {
      delete st.changed[key];
      // The finished card of the refused attempt told what has now been done.
      if (st.session.exit === 'fingerprint_changed' && st.session.key === key) ctx.dismissSession();
      if (hostKey(st.form) === key) {
        st.form.fingerprint = '';
        st.fpOpen = false;
      }
      st.error = '';
      st.errorField = null;
      st.confirm = null;
      return true;
    }

    // Host key to the fingerprint it presented, for every host marked as changed: the window's
    // own marks, then the list's.
    function changedMap() {
      const out = {};
      for (const k of Object.keys(st.changed)) out[k] = st.changed[k].observed;
      for (const h of st.hosts) if (full(h.key) && full(h.fingerprint_changed)) out[h.key] = h.fingerprint_changed;
      return out;
    }

    return { askConfirm, confirmClose, confirmError, hostKeyForgotten, changedMap };
  }

  return Object.freeze({ appearance, connectForm, paste, share, favourites, session, questions });
});
