// The main window shell's constants and pure rules (app.js and its concerns): the errors after
// which the host list is stale, the timers' periods, the PIN and share-text shapes, the
// developer key, the values of setting fields, and the screen kept in the page's address.
//
// Loaded as a page script it publishes CorvaAppRules and takes CorvaI18n and CorvaScreens from
// the globals; as a module it exports the same object and imports i18n.js and screens.js.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory(require('./i18n.js'), require('./screens.js'));
  } else {
    root.CorvaAppRules = factory(root.CorvaI18n, root.CorvaScreens);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I, S) {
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

  // The page's query with `name` as its screen (the other parameters kept; the first screen, where
  // the page opens anyway, named by none): a page loaded again at that address opens on that
  // screen. "" for no query at all.
  function addressWithScreen(search, name) {
    const params = new URLSearchParams(typeof search === 'string' ? search : '');
    const i = S.screenIndex(name);
    if (i <= 0) params.delete('screen');
    else params.set('screen', String(i + 1));
    const q = params.toString();
    return q === '' ? '' : '?' + q;
  }


  return Object.freeze({ HOSTS_STALE, TICK_MS, MAC_POLL_MS, LATER_MS, isObject, text, isStale,
    ignore, digits6, looksLikeShare, isDevKey, scaled, hostSettingValue, settingValue, queryParam,
    screenOfQuery, addressWithScreen });
});
