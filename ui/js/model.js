// The frontend model of the main window: the whole state of the page without any document, and
// every operation on it. The model never touches the page and never calls the program: each
// operation changes the state and says whether a redraw is needed (or returns what the window
// shell must send), and view(now) draws the whole window from the state: the window bar, the
// update notice, the paste note and the dialogs around the screen that the screen engine draws.
// PINs never enter the state; only the number of digits typed does.
//
// The file also holds the pure rules for connection data, which the model and the window shell
// call: the checks of an ID, a PIN, a "host:port" endpoint and a fingerprint, the order of the
// connect form's checks, the host key under which a host is known, the text that "Share access"
// copies and its parser, the version label, and the texts of an administrative action's outcome
// and of a two-field PIN form.
//
// Loaded as a page script it publishes CorvaModel, taking the translations, the session view,
// the quality profiles and the settings catalogue from their globals; as a module it exports
// the same object and imports them.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./session.js'), require('./quality-profiles.js'), require('./settings-catalog.js'));
  } else {
    root.CorvaModel = factory(root.CorvaI18n, root.CorvaSession, root.CorvaQualityProfiles, root.CorvaSettingsCatalog);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, Sess, Q, C) {
  'use strict';

  // ---- connection data ------------------------------------------------------------------

  // Unicode white space, the same set as the program's (so that a host key made here and one
  // made by the program are the same text).
  const WS = '\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
  const WS_ALL = new RegExp('[' + WS + ']', 'g');
  const WS_ANY = new RegExp('[' + WS + ']');
  const WS_EDGES = new RegExp('^[' + WS + ']+|[' + WS + ']+$', 'g');

  const text = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
  const strip = (v) => text(v).replace(WS_ALL, '');
  const trim = (v) => text(v).replace(WS_EDGES, '');

  // Labels of the share text's fields in every UI language, in lower case: a text may come from
  // a computer set to another language. The Russian ones ("отпечаток", "отпечаток хоста",
  // "сервер") are escaped: they are labels to recognise, not texts to show, and the scripts'
  // Cyrillic lint keeps shown texts in the catalogues.
  const SHARE_LABELS = Object.freeze({
    fingerprint: Object.freeze([
      'fingerprint',
      'host fingerprint',
      'fingerabdruck',
      'fingerabdruck des hosts',
      '\u043e\u0442\u043f\u0435\u0447\u0430\u0442\u043e\u043a',
      '\u043e\u0442\u043f\u0435\u0447\u0430\u0442\u043e\u043a \u0445\u043e\u0441\u0442\u0430',
    ]),
    server: Object.freeze(['server', '\u0441\u0435\u0440\u0432\u0435\u0440']),
    address: Object.freeze(['address', 'adresse', '\u0430\u0434\u0440\u0435\u0441']),
  });

  function normalizeId(v) {
    const s = strip(v);
    return /^[0-9]{9}$/.test(s) ? s : null;
  }

  function pinOk(v) {
    const s = trim(v);
    return s === '' || /^[0-9]{6}$/.test(s);
  }

  // "host:port" as the program takes it: the last colon splits them, so a host part may hold
  // colons (an IPv6 address); the host is not empty, holds no white space and does not begin
  // with "-" (the viewer would read it as an option); the port is a number from 1 to 65535 in
  // plain digits, without a sign or a leading zero (one spelling per host in the journal).
  // null when it passes, 'port' when only the port is wrong, 'bad' otherwise.
  function endpointProblem(v) {
    const s = trim(v);
    const at = s.lastIndexOf(':');
    if (at <= 0) return 'bad';
    const host = s.slice(0, at);
    const port = s.slice(at + 1);
    if (WS_ANY.test(host) || host.startsWith('-') || port === '') return 'bad';
    if (!/^[1-9][0-9]{0,4}$/.test(port) || Number(port) > 65535) return 'port';
    return null;
  }

  const endpointOk = (v) => endpointProblem(v) === null;

  function fingerprintOk(v) {
    const s = trim(v);
    return s === '' || (s.startsWith('ZV1-') && !WS_ANY.test(s));
  }

  // The fields of the connect form in the order they are read, by mode.
  const FORM_ORDER = Object.freeze({ id: ['server', 'id', 'pin', 'fingerprint'], address: ['address', 'pin', 'fingerprint'] });

  // The message key of one field's problem, or null. opts.savedPin: an empty PIN field means the
  // favourite's saved PIN, which the program fills in.
  function fieldProblem(form, pin, field, opts) {
    const f = form || {};
    switch (field) {
      case 'server': {
        const p = endpointProblem(f.server);
        return p === null ? null : p === 'port' ? 'form.err.port' : 'form.err.server';
      }
      case 'id':
        return normalizeId(f.id) === null ? 'form.err.id' : null;
      case 'address': {
        const p = endpointProblem(f.address);
        return p === null ? null : p === 'port' ? 'form.err.port' : 'form.err.address';
      }
      case 'pin':
        if (trim(pin) === '') return isObject(opts) && opts.savedPin === true ? null : 'form.err.pin_required';
        return pinOk(pin) ? null : 'form.err.pin';
      case 'fingerprint':
        return fingerprintOk(f.fingerprint) ? null : 'form.err.fingerprint';
      default:
        return null;
    }
  }

  // The first failing check of the connect form, in the order the form is read: {field, message}
  // or null. Nothing is sent without a PIN, unless the favourite's saved PIN applies
  // (opts.savedPin).
  function validateForm(form, pin, opts) {
    const f = form || {};
    for (const field of FORM_ORDER[f.mode === 'id' ? 'id' : 'address']) {
      const key = fieldProblem(f, pin, field, opts);
      if (key !== null) return { field, message: I.msg(key) };
    }
    return null;
  }

  const U64_MAX = '18446744073709551615';

  // The key of a host in the known-hosts file and the host list: the address trimmed, or "id:"
  // and the ID without white space, read as an unsigned 64-bit number when it is one (so leading
  // zeros and a "+" vanish). Digits are compared as text: a double would change IDs past 2^53.
  function idHostKey(id) {
    const s = strip(id);
    const m = /^\+?([0-9]+)$/.exec(s);
    if (m) {
      const digits = m[1].replace(/^0+(?=[0-9])/, '');
      if (digits.length < U64_MAX.length || (digits.length === U64_MAX.length && digits <= U64_MAX)) return 'id:' + digits;
    }
    return 'id:' + s;
  }

  function hostKey(form) {
    const f = form || {};
    return f.mode === 'id' ? idHostKey(f.id) : trim(f.address);
  }

  // Nine digits as three groups of three: a blank after every group of three that a digit follows.
  function formatId(v) {
    return strip(v).replace(/([0-9]{3})(?=[0-9])/g, '$1 ');
  }

  // src: {id, fingerprint, server}; opts: {fp: include the fingerprint, pin: the PIN text to print}.
  function shareText(src, opts) {
    const s = src || {};
    const o = opts || {};
    const lines = [I.t('share.text.title')];
    // The ID only where a rendezvous server can find it; the direct addresses where the host
    // gives them.
    if (trim(s.id) !== '') lines.push('ID: ' + formatId(s.id));
    for (const a of Array.isArray(s.addresses) ? s.addresses : []) if (typeof a === 'string' && a.trim() !== '') lines.push(I.t('share.text.address') + ': ' + a.trim());
    const fp = trim(s.fingerprint);
    if (o.fp && fp !== '') lines.push(I.t('share.text.fingerprint') + ': ' + fp);
    const server = trim(s.server);
    if (server !== '') lines.push(I.t('share.text.server') + ': ' + server);
    const pin = o.pin === undefined || o.pin === null ? null : text(o.pin);
    lines.push(pin === null ? I.t('share.text.pin_later') : 'PIN: ' + pin);
    return lines.join('\n');
  }

  // One "label: value" line: a label of 1 to 24 characters without a colon, ":" or the full-width
  // colon, the value without trailing white space.
  const SHARE_LINE = new RegExp('^[' + WS + ']*([^:\\uff1a]{1,24}?)[' + WS + ']*[:\\uff1a][' + WS + ']*(.*?)[' + WS + ']*$', 'u');
  const FINGERPRINT = /^ZV1(-[A-Za-z0-9]+)+$/;

  function parseShareText(v) {
    const out = {};
    for (const line of text(v).split(/\r\n|\r|\n/)) {
      const m = SHARE_LINE.exec(line);
      if (!m || m[2] === '') continue;
      const label = m[1].toLowerCase();
      const value = m[2];
      if (label === 'id') {
        const id = normalizeId(value);
        if (id !== null) out.id = id;
      } else if (SHARE_LABELS.fingerprint.includes(label)) {
        if (FINGERPRINT.test(value)) out.fingerprint = value;
      } else if (label === 'pin') {
        if (/^[0-9]{6}$/.test(value)) out.pin = value;
      } else if (SHARE_LABELS.server.includes(label)) {
        if (endpointOk(value)) out.server = value;
      } else if (SHARE_LABELS.address.includes(label)) {
        // The host lists its addresses best first: the first valid one is taken.
        if (endpointOk(value) && out.address === undefined) out.address = trim(value);
      }
    }
    return Object.keys(out).length > 0 ? out : null;
  }

  function parsePastedText(v) {
    const parsed = parseShareText(v);
    if (parsed !== null) return parsed;
    const id = normalizeId(trim(v));
    return id !== null ? { id } : null;
  }

  // Only texts that pass these checks ever reach the markup.
  function versionLabel(version, build) {
    const v = text(version);
    if (!/^[A-Za-z0-9.+-]{1,32}$/.test(v)) return '';
    const b = text(build);
    if (/^[A-Za-z0-9._-]{1,40}$/.test(b)) return I.t('app.version_build', { version: v, build: b });
    return v;
  }

  // r: the outcome of an administrative action ({cancelled, exit_code, reason}); done: the
  // message for success. A reason is what the helper could show in no window of its own.
  function adminResultText(r, done) {
    if (r === null || r === undefined || typeof r !== 'object') return I.msg('app.only.generic');
    if (r.cancelled) return I.msg('host.msg.cancelled_uac');
    if (r.exit_code === 0) return done;
    if (r.exit_code === 6) return I.msg('host.msg.cancelled');
    const code = typeof r.exit_code === 'number' ? r.exit_code : '?';
    if (typeof r.reason === 'string' && r.reason.trim() !== '') return I.msg('host.role.exit.failed', { code, what: r.reason });
    return I.msg('host.msg.failed', { code });
  }

  // The app-mode PIN change's message by the host view it answers: a host that was running is
  // restarted with the new PIN and is then starting again (or already running).
  const HOST_RESTARTED_STATES = Object.freeze(['starting', 'running', 'restarting']);
  function appPinResultText(v) {
    const restarted = v !== null && typeof v === 'object' && HOST_RESTARTED_STATES.includes(v.state);
    return I.msg(restarted ? 'host.msg.pin_changed_restarted' : 'host.msg.pin_changed');
  }

  // The two PIN fields of a form that sets a PIN, exactly as typed.
  function pinPairError(a, b) {
    if (typeof a !== 'string' || !/^[0-9]{6}$/.test(a)) return I.msg('pin.err.digits');
    if (a !== b) return I.msg('pin.err.mismatch');
    return null;
  }

  // ---- the model ------------------------------------------------------------------------

  const AUTO_CLOSE_MS = 60000;
  const TABS = Object.freeze([
    Object.freeze({ tab: 'host', label: 'app.tab.host', home: 'host-main' }),
    Object.freeze({ tab: 'connect', label: 'app.tab.connect', home: 'connect' }),
    Object.freeze({ tab: 'settings', label: 'app.tab.settings', home: 'client-screen' }),
  ]);
  const TAB_HOME = Object.freeze({ host: 'host-main', connect: 'connect', settings: 'client-screen' });
  const FIELDS = Object.freeze(['mode', 'address', 'server', 'id', 'fingerprint']);
  const LANGUAGES = Object.freeze(['auto', 'ru', 'en', 'de']);

  const HOST_MODES = ['service', 'app'];
  const ROLE_TARGETS = ['off', 'app', 'unattended'];
  const APP_RUNNING = ['running', 'starting', 'restarting'];
  const LIVE = ['connected', 'stalled'];

  const own = (o, k) => o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  const full = (v) => typeof v === 'string' && v !== '';
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const same = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

  function tabOf(screen) {
    if (screen === 'host-main') return 'host';
    if (screen === 'connect') return 'connect';
    if (screen === 'dev' || /^(client|host|app)-/.test(String(screen))) return 'settings';
    return null;
  }

  // The form of the most recent host, or an empty ID form.
  function formFromRecent(recent) {
    const r = Array.isArray(recent) && isObject(recent[0]) ? recent[0] : {};
    const t = (k) => (typeof r[k] === 'string' ? r[k] : '');
    return { mode: r.mode === 'address' ? 'address' : 'id', address: t('address'), server: t('server'), id: t('id'), fingerprint: t('fingerprint') };
  }

  // An apply answer whose message says that nothing was applied: the program says so by the
  // message's key (host.settings.cancelled, host.settings.conflict.not_applied, ...); a ready
  // text never does.
  function notApplied(m) {
    if (!I.isMsg(m)) return false;
    const k = m.key;
    return k === 'cancelled' || k === 'not_applied' || k.endsWith('.cancelled') || k.endsWith('.not_applied');
  }

  // Fingerprints compared the way a person reads them: letters and digits, case ignored.
  const fpCore = (v) => text(v).toUpperCase().replace(/[^A-Z0-9]/g, '');

  function createModel(S, init) {
    const ini = isObject(init) ? init : {};
    const recent = Array.isArray(ini.recent) ? ini.recent : [];
    const state = {
      theme: S.THEMES.includes(ini.theme) ? ini.theme : 'a',
      platform: ini.platform === 'macos' ? 'macos' : 'windows',
      build: typeof ini.build === 'string' ? ini.build : '',
      // The rendezvous server the program has built in ('' when none): a share text names the
      // host's server only when it is another.
      rendezvousDefault: typeof ini.rendezvous_default === 'string' ? ini.rendezvous_default.trim() : '',
      screen: 'connect',
      form: formFromRecent(recent),
      session: Object.assign({}, Sess.IDLE),
      host: {},
      appHost: {},
      appHostError: '',
      hostRole: null,
      hostRoleError: '',
      roleFlow: null,
      appVersion: '',
      update: null,
      updateDismissed: '',
      updateConfirm: null,
      updateError: '',
      updateAskSeen: '',
      passed: [],
      connectedAt: null,
      stalledAt: null,
      hosts: [],
      clientSettings: {},
      settingsDirty: {},
      settingsUnset: {},
      settingsMessage: '',
      settingsLoaded: false,
      clientSaved: {},
      hostViews: { service: null, app: null },
      hostEdits: { service: {}, app: {} },
      hostUnset: { service: {}, app: {} },
      hostMode: null,
      hostBusy: false,
      hostMessage: '',
      hostErrors: {},
      codec: null,
      codecBusy: false,
      codecMessage: '',
      serverEdited: false,
      fpOpen: false,
      showAdvanced: ini.show_advanced === true,
      devUnlocked: false,
      logCustom: { client: false, host: false },
      autostart: null,
      autostartError: '',
      logsError: '',
      language: LANGUAGES.includes(ini.language) ? ini.language : 'auto',
      languageError: '',
      streamMessage: '',
      share: null,
      pasted: null,
      pasteMiss: '',
      fav: null,
      sessionDismissed: false,
      autoClose: null,
      error: '',
      // The field whose check failed at the last Connect, so that its message follows the typing.
      errorField: null,
      // A question before a removal: {kind: 'forget-key' | 'forget-host' | 'fav-remove', key}.
      confirm: null,
      trust: null,
      trustError: '',
      replace: null,
      pinLen: 0,
      telemetry: null,
      changed: {},
      hostSeenAt: 0,
      appHostSeenAt: 0,
    };
    const st = state;
    const clock = (now) => (num(now) ? now : Date.now());
    // An operation that stores a message (a command's rejection) in one field of the state.
    const storeMessage = (field) => (t) => {
      st[field] = I.norm(t);
      return true;
    };
    const isMac = () => st.platform === 'macos';
    const entryOf = (key) => st.hosts.find((h) => h.key === key) || null;

    // ---- navigation and appearance ----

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

    // ---- connect form ----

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
      dismissSession();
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

    // ---- paste ----

    function applyPasted(p) {
      if (!isObject(p) || (!full(p.id) && !full(p.address))) return false;
      const prev = Object.assign({}, st.form);
      if (full(p.id)) {
        setField('mode', 'id');
        setField('id', formatId(p.id));
      } else {
        // A host reached without a rendezvous server gives its direct address instead.
        setField('mode', 'address');
        setField('address', p.address);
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

    // ---- share ----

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
      const addresses = (Array.isArray(status.reachable) ? status.reachable : []).filter((a) => typeof a === 'string' && a.trim() !== '').map(trim);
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

    // ---- favourites ----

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

    // ---- session ----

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

    // ---- questions before a removal ----

    // kind: 'forget-key' (the recorded key of a host whose key changed), 'forget-host' (the trash
    // button), 'fav-remove' (the star of a favourite).
    function askConfirm(kind, key) {
      if (!['forget-key', 'forget-host', 'fav-remove'].includes(kind) || !full(key)) return false;
      if (kind === 'forget-key' && !blockedOf(key)) return false;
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
      if (st.confirm === null) return setError(m);
      st.confirm.msg = I.norm(m);
      return true;
    }

    // The recorded key of the form's host is gone: the form forgets it too, so that the next
    // Connect learns the key the host presents and asks to trust it.
    function hostKeyForgotten(key) {
      delete st.changed[key];
      // The finished card of the refused attempt told what has now been done.
      if (st.session.exit === 'fingerprint_changed' && st.session.key === key) dismissSession();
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

    // ---- viewer settings ----

    function stage(key, value) {
      st.settingsDirty[key] = value;
      st.clientSettings[key] = value;
    }

    function setClientSettings(values) {
      const v = isObject(values) ? copy(values) : {};
      st.clientSaved = v;
      st.clientSettings = Object.assign({}, v, st.settingsDirty);
      if (!st.serverEdited && full(v['rendezvous.server'])) st.form.server = v['rendezvous.server'];
      st.settingsLoaded = true;
      return true;
    }

    function setSetting(key, value) {
      if (!full(key)) return false;
      stage(key, value);
      delete st.settingsUnset[key];
      st.settingsMessage = '';
      return true;
    }

    function setSmoothing(ms) {
      const n = Number(ms);
      const v = Number.isFinite(n) ? Math.max(0, Math.min(120, Math.round(n))) : 0;
      if (v === 0) return setSetting('client.smoothing', 'off');
      if (st.clientSettings['client.smoothing'] === 'off') setSetting('client.smoothing', 'auto');
      return setSetting('client.smoothing_max_ms', v);
    }

    function setLogLevel(scope, level) {
      if (scope !== 'client' && scope !== 'host') return false;
      if (level === 'custom') {
        st.logCustom[scope] = true;
        return true;
      }
      if (level !== 'info' && level !== 'debug') return false;
      st.logCustom[scope] = false;
      return scope === 'client' ? setSetting('log.filter', level) : setHostSetting('log.filter', level);
    }

    function settingsPatch() {
      const out = {};
      for (const k of Object.keys(st.settingsDirty)) out[k] = st.settingsUnset[k] ? null : st.settingsDirty[k];
      for (const k of Object.keys(st.settingsUnset)) if (!own(out, k)) out[k] = null;
      return out;
    }

    function settingsProblem() {
      for (const k of Object.keys(st.settingsDirty)) {
        if (st.settingsUnset[k]) continue;
        const p = C.settingProblem(k, st.settingsDirty[k]);
        if (p) return p;
      }
      return null;
    }

    function applyClientProfile(id) {
      if (!st.settingsLoaded || !Q.IDS.includes(id)) return false;
      for (const k of [...Q.clientKeys(), 'client.smoothing']) {
        delete st.settingsDirty[k];
        delete st.settingsUnset[k];
        if (own(st.clientSaved, k)) st.clientSettings[k] = st.clientSaved[k];
        else delete st.clientSettings[k];
      }
      const plan = Q.apply(id, { values: Q.clientValues(st.clientSettings), overridden: [], platform: 'windows', side: 'client' });
      for (const k of Object.keys(plan.set)) stage(k, plan.set[k]);
      for (const k of plan.unset) {
        stage(k, Q.defaultOf(k));
        st.settingsUnset[k] = true;
      }
      // Smoothing switched off hides the ceiling: a profile with one turns smoothing back on.
      if (st.clientSaved['client.smoothing'] === 'off' && Q.table(id, 'windows', 'client')['client.smoothing_max_ms'] > 0) {
        stage('client.smoothing', 'auto');
        st.settingsUnset['client.smoothing'] = true;
      }
      st.settingsMessage = '';
      return true;
    }

    // The answer of a save: edits made while it was under way stay staged.
    function settingsSaved(sent, values) {
      const s = isObject(sent) ? sent : {};
      for (const k of Object.keys(s)) {
        if (s[k] === null && st.settingsUnset[k]) {
          delete st.settingsDirty[k];
          delete st.settingsUnset[k];
        } else if (!st.settingsUnset[k] && own(st.settingsDirty, k) && same(st.settingsDirty[k], s[k])) {
          delete st.settingsDirty[k];
        }
      }
      st.clientSaved = isObject(values) ? copy(values) : {};
      st.clientSettings = Object.assign({}, st.clientSaved, st.settingsDirty);
      st.settingsLoaded = true;
      if (own(s, 'rendezvous.server')) {
        st.form.server = text(st.clientSaved['rendezvous.server']);
        st.serverEdited = false;
      }
      st.settingsMessage = I.msg('settings.saved');
      return true;
    }

    const settingsError = storeMessage('settingsMessage');

    // The host modes whose server must follow a changed viewer server: those holding exactly the
    // old saved value, the service first.
    function hostServerFollowUps(patch) {
      const p = isObject(patch) ? patch : {};
      if (!own(p, 'rendezvous.server') || typeof st.clientSaved['rendezvous.server'] !== 'string') return [];
      const old = st.clientSaved['rendezvous.server'];
      const next = p['rendezvous.server'];
      if (same(next, old)) return [];
      const out = [];
      for (const mode of HOST_MODES) {
        const v = st.hostViews[mode];
        if (v && isObject(v.values) && v.values['rendezvous.server'] === old) out.push({ mode, form: { 'rendezvous.server': next } });
      }
      return out;
    }

    // ---- host settings ----

    function hostMode() {
      if (isMac()) return 'service';
      if (st.hostMode) return st.hostMode;
      if (st.hostRole) return st.hostRole.choice === 'app' ? 'app' : 'service';
      return APP_RUNNING.includes(st.appHost.state) ? 'app' : 'service';
    }

    function setHostMode(mode) {
      if (!HOST_MODES.includes(mode)) return false;
      st.hostMode = mode;
      st.hostMessage = '';
      st.hostErrors = {};
      return true;
    }

    function setHostSettings(view) {
      if (!isObject(view) || !HOST_MODES.includes(view.mode)) return false;
      st.hostViews[view.mode] = view;
      return true;
    }

    function setHostSetting(key, value) {
      if (!full(key)) return false;
      const m = hostMode();
      st.hostEdits[m][key] = value;
      delete st.hostUnset[m][key];
      delete st.hostErrors[key];
      st.hostMessage = '';
      return true;
    }

    function hostSettingsForm() {
      const m = hostMode();
      const edits = st.hostEdits[m];
      const unset = st.hostUnset[m];
      const errors = {};
      for (const k of Object.keys(edits)) {
        if (unset[k]) continue;
        const v = edits[k];
        if (typeof v === 'number' && !Number.isFinite(v)) errors[k] = I.msg('settings.host.err.int');
        else if (v === null || v === undefined) errors[k] = I.msg('settings.host.err.value');
      }
      if (Object.keys(errors).length > 0) {
        st.hostErrors = errors;
        st.hostMessage = I.msg('settings.host.err.fix');
        return null;
      }
      const form = {};
      for (const k of Object.keys(edits)) form[k] = unset[k] ? null : edits[k];
      for (const k of Object.keys(unset)) if (!own(form, k)) form[k] = null;
      return form;
    }

    function applyHostProfile(id) {
      const m = hostMode();
      const view = st.hostViews[m];
      if (!view || view.loaded !== true || !Q.IDS.includes(id)) return false;
      const platform = isMac() ? 'macos' : 'windows';
      const plan = Q.apply(id, {
        values: isObject(view.values) ? view.values : {},
        overridden: Array.isArray(view.overridden) ? view.overridden : [],
        platform,
        side: 'host',
      });
      const edits = st.hostEdits[m];
      const unset = st.hostUnset[m];
      for (const k of Q.hostKeys(platform)) {
        delete edits[k];
        delete unset[k];
        delete st.hostErrors[k];
      }
      for (const k of Object.keys(plan.set)) edits[k] = plan.set[k];
      for (const k of plan.unset) {
        edits[k] = Q.defaultOf(k);
        unset[k] = true;
      }
      st.hostMessage = plan.blocked.length > 0 ? I.msg('profile.blocked', { names: plan.blocked.map((k) => I.msg('profile.key.' + k)) }) : '';
      return true;
    }

    function hostBusy(on) {
      st.hostBusy = on === true;
      if (st.hostBusy) st.hostMessage = '';
      return true;
    }

    function hostSettingsApplied(view) {
      st.hostBusy = false;
      if (!isObject(view) || !HOST_MODES.includes(view.mode)) return false;
      st.hostViews[view.mode] = view;
      st.hostErrors = {};
      st.hostMessage = '';
      const errors = isObject(view.errors) ? view.errors : {};
      if (Object.keys(errors).length === 0 && !notApplied(view.message)) {
        st.hostEdits[view.mode] = {};
        st.hostUnset[view.mode] = {};
      }
      return true;
    }

    function setHostMessage(t) {
      st.hostBusy = false;
      st.hostMessage = I.norm(t);
      return true;
    }

    // ---- host role ----

    function roleClick(target) {
      const role = st.hostRole;
      if (!role || !ROLE_TARGETS.includes(role.choice) || !ROLE_TARGETS.includes(target)) return null;
      if (role[target + '_allowed'] !== true) return null;
      const uac = S.roleNeedsUac(role, target);
      const pin = target === 'app' && st.appHost.pin_set !== true;
      if (!uac && !pin && target === role.choice) return null;
      st.hostRoleError = '';
      // Turning access off disconnects the viewers connected to this computer: asked first.
      const clients = target === 'off' && target !== role.choice ? connectedClients() : 0;
      if (clients > 0) {
        st.roleFlow = { target, step: 'confirm', total: 1, uac, clients };
        return 'flow';
      }
      if (pin) {
        st.roleFlow = { target, step: 'pin', total: uac ? 2 : 1, uac };
        return 'flow';
      }
      if (uac) {
        st.roleFlow = { target, step: 'confirm', total: 1, uac: true };
        return 'flow';
      }
      st.roleFlow = { target, step: 'progress', total: 1, uac: false };
      return 'switch';
    }

    // The viewers connected to the host that "This computer" shows.
    function connectedClients() {
      const mode = S.activeHostMode(st.hostRole, st.appHost);
      const view = mode === 'app' ? st.appHost.host : mode === 'service' ? st.host : null;
      const clients = isObject(view) && isObject(view.status) ? view.status.clients : null;
      return Array.isArray(clients) ? clients.length : 0;
    }

    function roleFlowPinSaved() {
      const prev = st.roleFlow;
      const role = st.hostRole;
      if (role && ROLE_TARGETS.includes(role.choice) && S.roleNeedsUac(role, 'app')) {
        st.roleFlow = { target: 'app', step: 'confirm', total: prev && prev.total > 1 ? 2 : 1, uac: true };
        return 'flow';
      }
      st.roleFlow = { target: 'app', step: 'progress', total: prev ? prev.total : 1, uac: false };
      return 'switch';
    }

    function roleFlowContinue() {
      if (!st.roleFlow || st.roleFlow.step !== 'confirm') return null;
      st.roleFlow.step = 'progress';
      return st.roleFlow.target;
    }

    function roleFlowCancel() {
      st.roleFlow = null;
      return true;
    }

    function roleFlowDone(view) {
      const flow = st.roleFlow;
      if (isObject(view)) {
        st.hostRole = view;
        st.hostRoleError = '';
        const on = flow && flow.target === 'app' && view.choice === 'app' && view.phase !== 'app_error';
        st.roleFlow = on ? { target: 'app', step: 'done', total: flow.total, uac: flow.uac } : null;
      } else {
        st.roleFlow = null;
      }
      return true;
    }

    // The tray's access submenu: the host screen, then the same steps as a click on the role.
    function accessRequest(target) {
      if (!ROLE_TARGETS.includes(target)) return null;
      go('host-main');
      return roleClick(target);
    }

    // ---- codec, update ----

    function setCodec(view) {
      if (!isObject(view)) return false;
      st.codec = view;
      st.codecBusy = false;
      st.codecMessage = I.norm(view.message);
      return true;
    }

    function codecBusy(on) {
      st.codecBusy = on === true;
      if (st.codecBusy) st.codecMessage = '';
      return true;
    }

    function codecError(t) {
      st.codecBusy = false;
      st.codecMessage = I.norm(t);
      return true;
    }

    // A host restarted for the codec has loaded it: it leaves the restart list, and `t` says so.
    function codecHostRestarted(host, t) {
      if (isObject(st.codec) && Array.isArray(st.codec.restart))
        st.codec = { ...st.codec, restart: st.codec.restart.filter((h) => h !== host) };
      return codecError(t);
    }

    // A view carrying an ask (a session began during the download) reopens the question once
    // for each new ask.
    function setUpdate(view) {
      st.update = isObject(view) ? view : null;
      if (st.update) st.updateError = '';
      const ask = st.update && isObject(st.update.ask) ? st.update.ask : null;
      const seen = ask ? JSON.stringify(ask) : '';
      if (ask && seen !== st.updateAskSeen) st.updateConfirm = Object.assign({}, ask, { again: true });
      st.updateAskSeen = seen;
      return true;
    }

    const offeredVersion = () => {
      const u = st.update;
      return u && u.supported === true && u.offered === true && full(u.latest) ? u.latest : '';
    };

    function dismissUpdate() {
      const v = offeredVersion();
      if (v === '' || st.updateDismissed === v) return false;
      st.updateDismissed = v;
      return true;
    }

    function setUpdateConfirm(c) {
      st.updateConfirm = isObject(c) ? Object.assign({}, c) : null;
      return true;
    }

    // ---- the window ----

    const E = S.esc;
    const T = (key, args) => E(I.t(key, args));
    const btn = (action, label, cls, extra) =>
      '<button type="button" class="btn' + (cls ? ' ' + cls : '') + '"' + S.attr('data-action', action) + (extra || '') + '>' + label + '</button>';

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
      const m = hostMode();
      return {
        mac: isMac(),
        hostSettings: { mode: m, view: st.hostViews[m] || {}, edits: st.hostEdits[m], busy: st.hostBusy, message: st.hostMessage, errors: st.hostErrors },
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
        sess: sessView(now),
        blocked: blockedHost(),
        changed: changedMap(),
        streamMessage: st.streamMessage,
        autostart: st.autostart,
        autostartError: st.autostartError,
        logsError: st.logsError,
        language: st.language,
        languageError: st.languageError,
        hostServers: hostServers(),
        serverFollow: hostServerFollowUps(settingsPatch()).map((f) => f.mode),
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

    function bar() {
      const logo = st.theme === 'b' ? 'img/corvane-logo-light.svg' : 'img/corvane-logo-dark.svg';
      const label = versionLabel(st.appVersion, st.build);
      const current = tabOf(st.screen);
      const tabs = TABS.map((t) =>
        '<button type="button" class="app-tab' + (t.tab === current ? ' on' : '') + '"' + S.attr('data-tab', t.tab) + S.attr('data-nav', t.home) +
        (t.tab === current ? ' aria-current="page"' : '') + '>' + T(t.label) + '</button>').join('');
      const version = offeredVersion();
      const badge = version !== ''
        ? '<button type="button" class="app-update" data-update-badge data-nav="app-about"' + S.attr('title', I.t('update.badge', { version })) +
          S.attr('aria-label', I.t('update.badge', { version })) + '>' + S.ic('download') + '</button>'
        : '';
      const themes = S.seg(S.THEMES.map((t) => ({ label: t.toUpperCase(), attrs: 'data-theme="' + t + '"', on: t === st.theme })), { cls: 'app-theme', label: I.t('app.theme.title') });
      return '<header class="app-bar"><div class="app-brand"><img class="app-logo"' + S.attr('src', logo) + ' width="122" height="28" alt="Corvane">' +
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
      const error = u.error !== null && u.error !== undefined && E(u.error) !== '' ? '<div class="field-err" role="alert" data-update-error>' + E(u.error) + '</div>' : '';
      return S.note({ tone: 'accent', icon: 'download', cls: 'update-note', attrs: 'data-update-note="available"',
        html: '<b>' + T('update.notice', { version }) + '</b>' + error +
          '<span class="note-actions">' + btn('update-install', T('update.install'), 'primary sm') + btn('update-later', T('update.later'), 'sm') + '</span>' });
    }

    function pasteNote() {
      if (st.pasteMiss !== '') return S.note({ icon: 'clipboard', role: 'status', attrs: 'data-paste-miss', html: E(st.pasteMiss) });
      const p = st.pasted;
      if (!p) return '';
      const parts = ['ID'];
      if (p.fp) parts.push(S.th('paste.part.fp', { badge: { html: '<span class="badge accent" data-paste-fp>' + T('paste.badge') + '</span>' } }));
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
      '<div class="fp-item"><span class="label">' + label + '</span><code class="mono fp-full"' + (attrName ? ' ' + attrName : '') + '>' + value + '</code></div>';

    // A fingerprint whole, each group with its dash a piece that a line never breaks: the lines
    // wrap between groups only.
    const fpGroups = (fp) => (text(fp).match(/[^-]*-|[^-]+$/g) || []).map((g) => '<span class="fp-g">' + E(g) + '</span>').join('');

    function trustDialog() {
      const fp = st.trust;
      const trusted = st.hosts.filter((h) => h.trusted === true);
      const otherKnown = trusted.length > 0 && !trusted.some((h) => fpCore(h.fingerprint) === fpCore(fp));
      return modal('dialog', 'tofu-title', 'data-trust-dialog',
        '<h2 id="tofu-title">' + T('trust.title') + '</h2><p>' + T('trust.text') + '</p>' +
        (otherKnown ? S.note({ tone: 'warn', icon: 'alert', role: 'alert', attrs: 'data-trust-other-known', html: T('trust.other_known') }) : '') +
        '<div class="fp-copy"><code class="mono fp-whole" data-fp' + S.attr('aria-label', I.t('trust.title')) + '>' + fpGroups(fp) + '</code>' +
        btn('copy-fp', S.ic('copy') + '<span>' + T('common.copy') + '</span>', 'sm') + '</div>' +
        '<p class="hint">' + T('trust.hint') + '</p>' +
        (E(st.trustError) !== '' ? S.note({ tone: 'err', icon: 'alert', role: 'alert', attrs: 'data-trust-error', html: E(st.trustError) }) : '') +
        actions(btn('trust-accept', T('trust.accept'), 'primary') + btn('trust-cancel', T('common.cancel'))));
    }

    // The safe answer stands first, is the primary button and gets the focus: Enter keeps the key.
    function replaceDialog() {
      const q = st.replace;
      const given = T(q.from_favorite === true ? 'replace.given_favorite' : q.new_host === true ? 'replace.new.given' : 'replace.given');
      const observed = fpBlock(given, E(q.observed), 'data-replace-observed');
      if (q.new_host === true) {
        return modal('alertdialog', 'replace-title', 'data-replace-dialog data-replace-new',
          '<h2 id="replace-title">' + T('replace.new.title') + '</h2><p>' + T('replace.new.text') + '</p>' + observed +
          '<p class="hint">' + T('replace.new.hint') + '</p>' +
          actions(btn('replace-cancel', T('replace.new.keep'), 'primary', ' data-replace-default') + btn('replace-accept', T('replace.new.accept'), 'danger')));
      }
      const expected = full(q.expected) ? E(q.expected) : T('connect.fp_alert.unknown');
      return modal('alertdialog', 'replace-title', 'data-replace-dialog',
        '<h2 id="replace-title">' + T('replace.title') + '</h2><p>' + T('replace.text') + '</p>' +
        '<div class="fp-pair">' + fpBlock(T('replace.recorded'), expected, 'data-replace-expected') + observed + '</div>' +
        (q.drops_pin === true ? S.note({ tone: 'warn', icon: 'key', role: 'alert', attrs: 'data-replace-drops-pin', html: T('replace.drops_pin') }) : '') +
        '<p class="hint">' + T('replace.hint') + '</p>' +
        actions(btn('replace-cancel', T('replace.keep'), 'primary', ' data-replace-default') + btn('replace-accept', T('replace.accept'), 'danger')));
    }

    function shareDialog() {
      const sh = st.share;
      const v = shareView('');
      if (!v) return '';
      const hasFp = v.src.fingerprint !== '';
      const check = (attrs, on, disabled, label) =>
        '<label class="check"><input type="checkbox"' + (attrs ? ' ' + attrs : '') + (on ? ' checked' : '') + (disabled ? ' disabled' : '') + '><span>' + label + '</span></label>';
      const pinNote = [I.t('share.pin.note'), isMac() ? '' : I.t('share.pin.note_win'), I.t('share.pin.note_other')].filter((x) => x !== '').join(' ');
      return modal('dialog', 'share-title', 'data-share-dialog',
        '<h2 id="share-title">' + T('share.title') + '</h2>' +
        // What always goes in: the ID where a server can find it, else the direct addresses.
        (v.src.id !== '' ? check('', true, true, 'ID <b class="mono">' + E(formatId(v.src.id)) + '</b>')
          : check('', true, true, T('host.addresses') + ' <b class="mono">' + v.src.addresses.map(E).join(', ') + '</b>')) +
        check('data-share-opt="fp"', sh.fp && hasFp, !hasFp, T('share.fp.label') + ' <small class="hint">' + T('share.fp.note') + '</small>') +
        check('data-share-opt="pin"', sh.pin, false, 'PIN <small class="hint">' + E(pinNote) + '</small>') +
        '<input type="text" class="input mono share-pin" data-share-pin inputmode="numeric" maxlength="6" autocomplete="off"' +
        S.attr('placeholder', I.t('connect.pin.placeholder')) + S.attr('aria-label', 'PIN') + (sh.pin ? '' : ' disabled') + '>' +
        '<pre class="share-preview" data-share-preview>' + E(v.text) + '</pre>' +
        '<div class="share-msg' + (sh.ok ? ' ok' : '') + '" role="status" data-share-msg>' + E(sh.msg) + '</div>' +
        actions(btn('share-copy', S.ic('copy') + '<span>' + T('common.copy') + '</span>', 'primary', v.canCopy ? '' : ' disabled') + btn('share-close', T('common.close'))),
        'share-dialog');
    }

    function favDialog() {
      const e = favEntry();
      if (!e) return '';
      const f = st.fav;
      const title = S.hostTitle(e);
      const fp = trim(e.fingerprint);
      const pinState = f.clear ? 'fav.pin.cleared' : e.pin_saved === true ? 'fav.pin.saved' : 'fav.pin.none';
      const binding = e.trusted === true && fp !== ''
        ? S.th('fav.pin.binding', { fingerprint: { html: '<code class="mono">' + E(fp) + '</code>' } })
        : T('fav.err.pin_unpinned');
      return modal('dialog', 'fav-title', 'data-fav-dialog',
        '<h2 id="fav-title">' + T('fav.title') + '</h2><div class="mono fav-host" data-fav-host>' + E(title) + '</div>' +
        '<label class="field"><span class="label">' + T('fav.name.label') + '</span><input type="text" class="input" data-fav-name maxlength="40"' +
        S.attr('value', f.name) + S.attr('placeholder', title) + '></label><p class="hint">' + T('fav.name.hint') + '</p>' +
        '<label class="field"><span class="label">' + T('fav.pin.label') + '</span><input type="password" class="input mono" data-fav-pin inputmode="numeric" maxlength="6" autocomplete="off"' +
        S.attr('placeholder', I.t('fav.pin.placeholder')) + '></label>' +
        (e.pin_saved === true && !f.clear ? btn('fav-pin-clear', T('fav.pin.clear'), 'sm') : '') +
        '<p class="fav-pin-state" data-fav-pin-state>' + T(pinState) + '</p>' +
        '<p class="hint">' + binding + '</p><p class="hint">' + T(isMac() ? 'fav.pin.note_mac' : 'fav.pin.note_win') + '</p>' +
        (E(f.msg) !== '' ? '<div class="note err" role="alert" data-fav-msg><div class="note-text">' + E(f.msg) + '</div></div>' : '') +
        actions(btn('fav-save', T('fav.save'), 'primary') + btn('fav-close', T('common.cancel'))),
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
        const b = blockedOf(c.key) || {};
        const fp = (v) => (full(v) ? E(v) : T('connect.fp_alert.unknown'));
        body = '<div class="fp-pair">' + fpBlock(T('connect.fp_alert.recorded'), fp(b.expected), 'data-confirm-recorded') +
          fpBlock(T('connect.fp_alert.presented'), fp(b.observed), 'data-confirm-presented') + '</div>' + body;
      }
      const msg = E(c.msg) !== '' ? S.note({ tone: 'err', icon: 'alert', role: 'alert', attrs: 'data-confirm-error', html: E(c.msg) }) : '';
      return modal('alertdialog', 'confirm-title', 'data-confirm-dialog' + S.attr('data-confirm', c.kind),
        '<h2 id="confirm-title">' + T('connect.confirm.' + k + '.title', { host }) + '</h2>' + body + msg +
        actions(btn('confirm-cancel', T('common.cancel'), 'primary', ' data-confirm-default') + btn('confirm-ok', T('connect.confirm.' + k + '.ok'), 'danger')));
    }

    function updateDialog() {
      const c = st.updateConfirm;
      const version = text(c.version);
      const closes = c.client === true || c.host === true;
      return modal('alertdialog', 'update-title', 'data-update-dialog',
        '<h2 id="update-title">' + T('update.confirm.title', { version }) + '</h2>' +
        (c.again === true ? S.note({ tone: 'warn', icon: 'alert', attrs: 'data-update-again', html: T('update.confirm.again') }) : '') +
        (c.client === true ? S.note({ tone: 'warn', icon: 'monitor', attrs: 'data-update-drops="client"', html: T(isMac() ? 'update.confirm.client_mac' : 'update.confirm.client') }) : '') +
        (c.host === true ? S.note({ tone: 'warn', icon: 'users', attrs: 'data-update-drops="host"', html: T('update.confirm.host') }) : '') +
        '<p>' + T(isMac() ? 'update.confirm.text_mac' : 'update.confirm.text') + '</p>' +
        actions(btn('update-confirm', T(closes ? 'update.confirm.ok_close' : 'update.install'), 'primary', ' data-update-default') +
          btn('update-confirm-cancel', T('common.cancel'))));
    }

    // The whole window at window time now: the bar, the main area with the notices and the
    // screen, then the dialogs that are open.
    function view(now) {
      const t = clock(now);
      const r = S.render(st.screen, st.theme, screenData(t));
      const stub = tabOf(st.screen) === null ? '<div class="app-stub">' + T('app.stub', { num: r.num }) + '</div>' : '';
      return bar() +
        '<main class="app-main win-body v-' + st.theme + '"' + S.attr('data-screen', st.screen) + '>' +
        updateNotice() + stub + (st.screen === 'connect' ? pasteNote() : '') + S.cspSafe(r.body) + '</main>' +
        (st.trust !== null ? trustDialog() : '') +
        (st.replace !== null ? replaceDialog() : '') +
        (st.share !== null ? shareDialog() : '') +
        (st.fav !== null ? favDialog() : '') +
        (st.confirm !== null ? confirmDialog() : '') +
        (st.updateConfirm !== null ? updateDialog() : '');
    }

    return {
      state,
      tab: () => tabOf(st.screen),
      go,
      setTheme,
      isMac,
      setShowAdvanced,
      toggleDev,
      setAppVersion: (v) => {
        st.appVersion = typeof v === 'string' ? v : '';
        return true;
      },
      setLanguage,
      language: () => st.language,
      languageError: storeMessage('languageError'),
      setAutostart: (v) => {
        st.autostart = isObject(v) ? v : null;
        st.autostartError = '';
        return true;
      },
      autostartError: storeMessage('autostartError'),
      // "Open the logs folder" on the logs page: why it did not open ('' once it did).
      logsError: storeMessage('logsError'),
      view,
      screenData,
      setField,
      setPinLen,
      openFingerprint,
      pickHost,
      connectRequest,
      setError,
      setTrustError,
      applyPasted,
      undoPasted,
      clearPasted,
      pasteMissed,
      shareSource,
      shareOpen,
      shareClose,
      shareSet,
      shareMessage,
      shareView,
      favOpen,
      favClose,
      favName,
      favClearPin,
      favError,
      favRequest,
      setSession,
      dismissSession,
      autoCloseTick,
      autoCloseView,
      timerText,
      stalledText,
      sessView,
      setTelemetry,
      setHosts,
      forgetHost,
      askConfirm,
      confirmClose,
      confirmError,
      hostKeyForgotten,
      recheck,
      pinOwner,
      blockedHost,
      blockedOf,
      changedMap,
      setClientSettings,
      setSetting,
      setSmoothing,
      setLogLevel,
      settingsPatch,
      settingsProblem,
      applyClientProfile,
      settingsSaved,
      settingsError,
      hostServerFollowUps,
      hostMode,
      setHostMode,
      setHostSettings,
      setHostSetting,
      hostSettingsForm,
      applyHostProfile,
      hostBusy,
      hostSettingsApplied,
      setHostMessage,
      // An unchanged status (the service's client reports each failed attempt alike) draws
      // nothing again.
      // The time a host's view came is kept with it: the clients' durations it holds count on
      // from there.
      setHost: (v, now) => {
        const next = isObject(v) ? v : {};
        if (JSON.stringify(next) === JSON.stringify(st.host)) return false;
        st.host = next;
        st.hostSeenAt = clock(now);
        return true;
      },
      setAppHost: (v, now) => {
        const next = isObject(v) ? v : {};
        if (!same(next.host, st.appHost.host)) st.appHostSeenAt = clock(now);
        st.appHost = next;
        st.appHostError = '';
        return true;
      },
      appHostError: storeMessage('appHostError'),
      setHostRole: (v) => {
        st.hostRole = isObject(v) ? v : null;
        st.hostRoleError = '';
        // The app-mode host failed after the switch: its card's failure and Retry say so, not a
        // step saying the mode is on.
        if (st.roleFlow && st.roleFlow.step === 'done' && isObject(v) && v.phase === 'app_error') st.roleFlow = null;
        return true;
      },
      hostRoleError: storeMessage('hostRoleError'),
      hostRole: () => st.hostRole,
      roleFlow: () => st.roleFlow,
      roleClick,
      roleFlowPinSaved,
      roleFlowContinue,
      roleFlowCancel,
      roleFlowDone,
      accessRequest,
      setCodec,
      codecBusy,
      codecError,
      codecHostRestarted,
      setStreamMessage: storeMessage('streamMessage'),
      setUpdate,
      update: () => st.update,
      updateError: storeMessage('updateError'),
      dismissUpdate,
      setUpdateConfirm,
      updateConfirm: () => st.updateConfirm,
    };
  }

  return {
    AUTO_CLOSE_MS,
    TABS,
    TAB_HOME,
    FIELDS,
    LANGUAGES,
    createModel,
    tabOf,
    formFromRecent,
    notApplied,
    SHARE_LABELS,
    normalizeId,
    pinOk,
    endpointProblem,
    endpointOk,
    fingerprintOk,
    validateForm,
    hostKey,
    formatId,
    shareText,
    parseShareText,
    parsePastedText,
    versionLabel,
    adminResultText,
    appPinResultText,
    pinPairError,
  };
});
