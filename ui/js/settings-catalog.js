// The catalogue of settings rows of the main window's settings pages: for every configuration
// key a page can show, its row id and level, and its name, help text and unit in the current
// language (looked up in the translations on every access, so a language change needs no
// rebuild), and the bounds a staged viewer value must meet before the viewer settings are saved.
// Loaded as a page script it publishes CorvaSettingsCatalog; as a module it exports it.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = factory(require('./i18n.js'));
  else root.CorvaSettingsCatalog = factory(root.CorvaI18n);
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I) {
  'use strict';

  // Scope letters of the row ids: general, client and host (Г, К, Х; escaped, as the scripts'
  // Cyrillic lint looks for texts that belong in the catalogues and these are identifiers).
  const SCOPE_LETTER = { general: '\u0413', client: '\u041a', host: '\u0425' };

  // [key, row number, level, whether the row stores a raw value shown in another unit]
  const GENERAL_ROWS = [
    ['app.theme', 1, 'basic'],
    ['app.language', 7, 'basic'],
    ['app.autostart', 2, 'basic'],
    ['update.check', 8, 'basic'],
    ['rendezvous.server', 3, 'basic'],
    ['log.dir', 4, 'advanced'],
    ['log.filter', 5, 'advanced'],
  ];

  const CLIENT_ROWS = [
    ['client.present', 1, 'basic'],
    ['client.window_size', 2, 'basic'],
    ['client.resolution', 3, 'basic'],
    ['client.scale', 31, 'basic'],
    ['client.local_cursor', 4, 'basic'],
    ['client.relative_auto', 5, 'basic'],
    ['client.system_keys', 6, 'basic'],
    ['client.ctrl_as_cmd', 32, 'basic'],
    ['client.smoothing_max_ms', 7, 'basic'],
    ['app.overlay_panel', 8, 'basic'],
    ['app.overlay_autohide', 9, 'basic'],
    ['app.overlay_hide_delay_ms', 10, 'advanced', true],
    ['clipboard.direction', 11, 'basic'],
    ['audio.enabled', 12, 'basic'],
    ['client.allow_tearing', 13, 'advanced'],
    ['client.decoder', 14, 'advanced'],
    ['client.chroma', 15, 'advanced'],
    ['client.max_bitrate_bps', 33, 'advanced', true],
    ['client.avc444_show', 16, 'hidden'],
    ['rendezvous.relay_override', 17, 'hidden'],
    ['metrics.frames_csv', 18, 'hidden'],
    ['video.ltr', 19, 'hidden'],
    ['client.overlay_key', 20, 'hidden'],
    ['files.direction', 21, 'basic'],
    ['audio.mic', 25, 'basic'],
    ['audio.volume', 26, 'none'],
    ['gamepad.enabled', 27, 'basic'],
    ['gamepad.mapping', 28, 'advanced'],
    ['gamepad.deadzone', 29, 'advanced'],
    // One row number for the panel's monitor choice and its menu.
    ['display', 30, 'none'],
    ['switcher', 30, 'none'],
  ];

  const HOST_ROWS = [
    ['rendezvous.enabled', 1, 'basic'],
    ['rendezvous.direct', 2, 'advanced'],
    ['nat.port_mapping', 3, 'advanced'],
    ['host.listen', 4, 'advanced'],
    ['host.display', 5, 'basic'],
    ['video.fps', 6, 'basic'],
    ['video.chroma', 7, 'basic'],
    ['video.codec', 8, 'advanced'],
    ['encoder.backend', 9, 'advanced'],
    ['video.preset', 10, 'advanced'],
    ['openh264', 11, 'basic'],
    ['video.avc444_auto', 12, 'advanced'],
    ['transport.cc', 13, 'advanced'],
    ['transport.fixed_bitrate_bps', 14, 'basic', true],
    ['video.ltr', 15, 'advanced'],
    ['video.fec', 41, 'advanced'],
    ['encoder.intel_avc444', 42, 'basic'],
    ['transport.nack', 16, 'hidden'],
    ['video.warm', 17, 'advanced'],
    ['audio.enabled', 18, 'basic'],
    ['audio.bitrate_kbps', 19, 'advanced', true],
    ['audio.mute_host', 20, 'basic'],
    ['clipboard.direction', 21, 'basic'],
    ['host.resolution_switch', 22, 'advanced'],
    ['files.direction', 23, 'basic'],
    ['audio.client_mic', 25, 'basic'],
    ['virtual_display.enabled', 26, 'basic'],
    ['virtual_display.resolution', 27, 'advanced'],
    ['virtual_display.auto', 28, 'advanced'],
    ['allowlist.enabled', 29, 'basic'],
    ['totp.enabled', 31, 'basic'],
    ['totp.recovery', 32, 'advanced'],
    ['unattended.password_hash', 33, 'basic'],
    ['permissions.consent', 34, 'basic'],
    ['permissions.view_only', 35, 'advanced'],
    ['privacy.enabled', 36, 'advanced'],
    ['block_input', 37, 'none'],
    ['recording.enabled', 38, 'advanced'],
    ['audit', 39, 'none'],
    ['lockout', 40, 'none'],
  ];

  function entry(scope, key, number, level, hasUnit) {
    const base = 'set.' + scope + '.' + key;
    const e = { id: SCOPE_LETTER[scope] + number, level };
    Object.defineProperty(e, 'name', { enumerable: true, get: () => I.t(base + '.name') });
    Object.defineProperty(e, 'help', { enumerable: true, get: () => I.t(base + '.help') });
    if (hasUnit) Object.defineProperty(e, 'unit', { enumerable: true, get: () => I.t(base + '.unit') });
    return Object.freeze(e);
  }

  function table(scope, rows) {
    const out = {};
    for (const [key, number, level, hasUnit] of rows) out[key] = entry(scope, key, number, level, hasUnit === true);
    return Object.freeze(out);
  }

  const GENERAL = table('general', GENERAL_ROWS);
  const CLIENT = table('client', CLIENT_ROWS);
  const HOST = table('host', HOST_ROWS);

  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  function settingHelp(scope, key) {
    const first = scope === 'host' ? HOST : CLIENT;
    if (own(first, key)) return first[key];
    if (own(GENERAL, key)) return GENERAL[key];
    return null;
  }

  // Bounds of staged viewer values, in the stored unit; the message names them in the field's unit.
  const LIMITS = Object.freeze({
    'client.max_bitrate_bps': Object.freeze({
      zero: true,
      min: 1000000,
      max: 1000000000,
      scale: 1000000,
      message: 'settings.invalid.max_bitrate',
    }),
  });

  function settingProblem(key, value) {
    if (!own(LIMITS, key) || value === null || value === undefined) return null;
    const b = LIMITS[key];
    if (typeof value === 'number' && Number.isInteger(value)) {
      if (value === 0 && b.zero) return null;
      if (value >= b.min && value <= b.max) return null;
    }
    return I.msg(b.message, { min: String(b.min / b.scale), max: String(b.max / b.scale) });
  }

  return { GENERAL, CLIENT, HOST, LIMITS, settingHelp, settingProblem };
});
