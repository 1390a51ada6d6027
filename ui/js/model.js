// The frontend model of the main window. This file holds its pure rules for connection data,
// which the model and the window shell call and which touch neither the page nor the model's
// state: the checks of an ID, a PIN, a "host:port" endpoint and a fingerprint, the order of the
// connect form's checks, the host key under which a host is known, the text that "Share access"
// copies and its parser, the version label, and the texts of an administrative action's outcome
// and of a two-field PIN form. Loaded as a page script it publishes CorvaModel; as a module it
// exports the same object.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = factory(require('./i18n.js'));
  else root.CorvaModel = factory(root.CorvaI18n);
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
  });

  function normalizeId(v) {
    const s = strip(v);
    return /^[0-9]{9}$/.test(s) ? s : null;
  }

  function pinOk(v) {
    const s = trim(v);
    return s === '' || /^[0-9]{6}$/.test(s);
  }

  // "host:port": the last colon splits them, so a host part may hold colons (an IPv6 address).
  function endpointOk(v) {
    const s = trim(v);
    const at = s.lastIndexOf(':');
    if (at <= 0) return false;
    const host = s.slice(0, at);
    const port = s.slice(at + 1);
    if (WS_ANY.test(host) || !/^[0-9]{1,5}$/.test(port)) return false;
    const n = Number(port);
    return n >= 1 && n <= 65535;
  }

  function fingerprintOk(v) {
    const s = trim(v);
    return s === '' || (s.startsWith('ZV1-') && !WS_ANY.test(s));
  }

  const fail = (field, key) => ({ field, message: I.msg(key) });

  // The first failing check of the connect form, in the order the form is read.
  function validateForm(form, pin) {
    const f = form || {};
    if (f.mode === 'id') {
      if (!endpointOk(f.server)) return fail('server', 'form.err.server');
      if (normalizeId(f.id) === null) return fail('id', 'form.err.id');
    } else if (!endpointOk(f.address)) {
      return fail('address', 'form.err.address');
    }
    if (!pinOk(pin)) return fail('pin', 'form.err.pin');
    if (!fingerprintOk(f.fingerprint)) return fail('fingerprint', 'form.err.fingerprint');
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
    const lines = [I.t('share.text.title'), 'ID: ' + formatId(s.id)];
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

  // r: the outcome of an administrative action ({cancelled, exit_code}); done: the message for success.
  function adminResultText(r, done) {
    if (r === null || r === undefined || typeof r !== 'object') return I.msg('app.only.generic');
    if (r.cancelled) return I.msg('host.msg.cancelled_uac');
    if (r.exit_code === 0) return done;
    if (r.exit_code === 6) return I.msg('host.msg.cancelled');
    const code = typeof r.exit_code === 'number' ? r.exit_code : '?';
    return I.msg('host.msg.failed', { code });
  }

  // The two PIN fields of a form that sets a PIN, exactly as typed.
  function pinPairError(a, b) {
    if (typeof a !== 'string' || !/^[0-9]{6}$/.test(a)) return I.msg('pin.err.digits');
    if (a !== b) return I.msg('pin.err.mismatch');
    return null;
  }

  return {
    SHARE_LABELS,
    normalizeId,
    pinOk,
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
    pinPairError,
  };
});
