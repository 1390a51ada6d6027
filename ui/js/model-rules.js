// The pure rules of the main window's model (model.js) and of the window shell: the checks of
// an ID, a PIN, a "host:port" endpoint and a fingerprint, the order of the connect form's
// checks, the host key under which a host is known, the text that "Share access" copies and its
// parser, the version label, the texts of an administrative action's outcome and of a two-field
// PIN form; and the model's constants (tabs, fields, languages, host modes) and small value
// helpers that its concerns share.
//
// Loaded as a page script it publishes CorvaModelRules and takes CorvaI18n from the globals; as a
// module it exports the same object and imports i18n.js.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'));
  } else {
    root.CorvaModelRules = factory(root.CorvaI18n);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I) {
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
    for (const a of Array.isArray(s.addresses) ? s.addresses
      : []) if (typeof a === 'string' && a.trim() !== '') lines.push(I.t('share.text.address') + ': ' + a.trim());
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
    return { mode: r.mode === 'address' ? 'address' : 'id', address: t('address'), server: t('server'), id: t('id'),
      fingerprint: t('fingerprint') };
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

  return Object.freeze({ WS, WS_ALL, WS_ANY, WS_EDGES, text, strip, trim, SHARE_LABELS, normalizeId,
    pinOk, endpointProblem, endpointOk, fingerprintOk, FORM_ORDER, fieldProblem, validateForm,
    U64_MAX, idHostKey, hostKey, formatId, shareText, SHARE_LINE, FINGERPRINT, parseShareText,
    parsePastedText, versionLabel, adminResultText, HOST_RESTARTED_STATES, appPinResultText,
    pinPairError, AUTO_CLOSE_MS, TABS, TAB_HOME, FIELDS, LANGUAGES, HOST_MODES, ROLE_TARGETS,
    APP_RUNNING, LIVE, own, isObject, num, full, copy, same, tabOf, formFromRecent, notApplied,
    fpCore });
});
