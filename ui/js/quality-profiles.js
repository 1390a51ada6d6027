// Quality profiles "speed", "medium" and "quality" of the host's video and sound settings and of
// the viewer's reception settings, as pure functions over effective configuration values. A
// profile is never stored: compute() names the profile that all values match, or "custom" with
// the differences against the nearest one; apply() turns a choice into keys to set and to unset.
// "medium" is the built-in defaults, so choosing it removes the keys from the configuration.
// Loaded as a page script it publishes CorvaQualityProfiles; as a module it exports it.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = factory(require('./i18n.js'));
  else root.CorvaQualityProfiles = factory(root.CorvaI18n);
})(typeof globalThis !== 'undefined' ? globalThis : this, function (I) {
  'use strict';

  const IDS = Object.freeze(['speed', 'medium', 'quality']);
  // Equal distances go to the first of these.
  const TIE_ORDER = Object.freeze(['medium', 'speed', 'quality']);
  const HOST_KEYS = Object.freeze([
    'video.chroma',
    'video.preset',
    'transport.fixed_bitrate_bps',
    'transport.cc',
    'video.avc444_auto',
    'video.ltr',
    'video.fec',
    'audio.bitrate_kbps',
  ]);
  const CLIENT_KEYS = Object.freeze(['client.smoothing_max_ms', 'client.allow_tearing', 'client.chroma', 'client.max_bitrate_bps']);
  // Keys without effect on a platform are neither written nor compared there.
  const NO_EFFECT = Object.freeze({ macos: Object.freeze(['video.chroma']) });

  const HOST_TABLES = {
    speed: { 'video.chroma': 'yuv420', 'video.preset': 'p4', 'transport.fixed_bitrate_bps': 8000000, 'transport.cc': 'gcc-min',
      'video.avc444_auto': true, 'video.ltr': 'auto', 'video.fec': true, 'audio.bitrate_kbps': 96 },
    medium: { 'video.chroma': 'yuv444', 'video.preset': 'p5', 'transport.fixed_bitrate_bps': 20000000, 'transport.cc': 'gcc-min',
      'video.avc444_auto': true, 'video.ltr': 'auto', 'video.fec': true, 'audio.bitrate_kbps': 128 },
    quality: { 'video.chroma': 'yuv444', 'video.preset': 'p6', 'transport.fixed_bitrate_bps': 40000000, 'transport.cc': 'gcc-min',
      'video.avc444_auto': true, 'video.ltr': 'auto', 'video.fec': true, 'audio.bitrate_kbps': 192 },
  };
  const CLIENT_TABLES = {
    speed: { 'client.smoothing_max_ms': 0, 'client.allow_tearing': true, 'client.chroma': 'yuv420', 'client.max_bitrate_bps': 0 },
    medium: { 'client.smoothing_max_ms': 25, 'client.allow_tearing': true, 'client.chroma': 'auto', 'client.max_bitrate_bps': 0 },
    quality: { 'client.smoothing_max_ms': 60, 'client.allow_tearing': false, 'client.chroma': 'auto', 'client.max_bitrate_bps': 0 },
  };

  const own = (o, k) => o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);

  function hostKeys(platform) {
    const drop = own(NO_EFFECT, platform) ? NO_EFFECT[platform] : [];
    return HOST_KEYS.filter((k) => !drop.includes(k));
  }

  function clientKeys() {
    return CLIENT_KEYS.slice();
  }

  function keysOf(platform, side) {
    return side === 'client' ? clientKeys() : hostKeys(platform);
  }

  function table(id, platform, side) {
    const tables = side === 'client' ? CLIENT_TABLES : HOST_TABLES;
    if (!own(tables, id)) throw new Error('unknown quality profile: ' + id);
    const out = {};
    for (const k of keysOf(platform, side)) out[k] = tables[id][k];
    return out;
  }

  function defaultOf(key) {
    if (own(HOST_TABLES.medium, key)) return HOST_TABLES.medium[key];
    if (own(CLIENT_TABLES.medium, key)) return CLIENT_TABLES.medium[key];
    return undefined;
  }

  // Smoothing switched off means no wait at all, whatever the ceiling says.
  function clientValues(settings) {
    const out = Object.assign({}, settings);
    if (out['client.smoothing'] === 'off') out['client.smoothing_max_ms'] = 0;
    return out;
  }

  function compute(values, platform, side) {
    const keys = keysOf(platform, side);
    if (keys.some((k) => !own(values, k) || values[k] === null || values[k] === undefined)) {
      return { profile: null, nearest: null, differences: [] };
    }
    let best = null;
    for (const id of TIE_ORDER) {
      const expected = table(id, platform, side);
      const differences = keys
        .filter((k) => values[k] !== expected[k])
        .map((k) => ({ key: k, value: values[k], expected: expected[k] }));
      if (best === null || differences.length < best.differences.length) best = { id, differences };
    }
    if (best.differences.length === 0) return { profile: best.id, nearest: best.id, differences: [] };
    return { profile: 'custom', nearest: best.id, differences: best.differences };
  }

  // ctx: {values, overridden (keys forced from outside), platform, side}.
  function apply(id, ctx) {
    const c = ctx || {};
    const target = table(id, c.platform, c.side);
    const values = c.values || {};
    const forced = new Set(c.overridden || []);
    const set = {};
    const unset = [];
    const blocked = [];
    for (const key of Object.keys(target)) {
      const want = target[key];
      if (own(values, key) && values[key] === want) continue;
      if (forced.has(key)) blocked.push(key);
      else if (want === defaultOf(key)) unset.push(key);
      else set[key] = want;
    }
    return { set, unset, blocked };
  }

  function mbps(bps) {
    return Number(bps) / 1000000;
  }

  function formatValue(key, value) {
    switch (key) {
      case 'video.chroma':
        return value === 'yuv444' ? '4:4:4' : '4:2:0';
      case 'video.preset':
        return String(value).toUpperCase();
      case 'transport.fixed_bitrate_bps':
        return I.t('profile.val.mbps', { n: mbps(value) });
      case 'transport.cc':
        return value === 'fixed' ? I.t('settings.opt.cc_fixed') : I.t('settings.opt.auto');
      case 'video.ltr':
        return value === 'auto' ? I.t('settings.opt.auto') : I.t('settings.opt.off');
      case 'audio.bitrate_kbps':
        return I.t('profile.val.kbps', { n: value });
      case 'client.smoothing_max_ms':
        return value === 0 ? I.t('profile.val.off') : I.t('profile.val.ms', { n: value });
      case 'client.allow_tearing':
        return value ? I.t('profile.val.allowed') : I.t('profile.val.forbidden');
      case 'client.chroma':
        if (value === 'yuv420') return '4:2:0';
        if (value === 'yuv444-software') return I.t('settings.opt.chroma_444sw');
        return I.t('profile.val.chroma_auto');
      case 'client.max_bitrate_bps':
        return value === 0 ? I.t('profile.val.host_decides') : I.t('profile.val.mbps', { n: mbps(value) });
      default:
        if (value === true) return I.t('profile.val.on');
        if (value === false) return I.t('profile.val.off');
        return value === null || value === undefined ? '' : String(value);
    }
  }

  function summary(id, platform, side) {
    const v = table(id, platform, side);
    if (side === 'client') {
      const smoothing = v['client.smoothing_max_ms'];
      const cap = v['client.max_bitrate_bps'];
      return I.t('profile.summary_client', {
        smoothing: smoothing === 0 ? I.t('profile.val.smoothing_off') : I.t('profile.val.smoothing_n', { n: smoothing }),
        tearing: v['client.allow_tearing'] ? I.t('profile.val.tearing_yes') : I.t('profile.val.tearing_no'),
        chroma: formatValue('client.chroma', v['client.chroma']),
        cap: cap === 0 ? I.t('profile.val.cap_host') : I.t('profile.val.cap_n', { n: mbps(cap) }),
      });
    }
    const args = {
      preset: String(v['video.preset']).toUpperCase(),
      cap: mbps(v['transport.fixed_bitrate_bps']),
      audio: v['audio.bitrate_kbps'],
    };
    if (!own(v, 'video.chroma')) return I.t('profile.summary_nochroma', args);
    args.chroma = formatValue('video.chroma', v['video.chroma']);
    return I.t('profile.summary', args);
  }

  function differencesText(result) {
    if (!result || !result.nearest || !Array.isArray(result.differences) || result.differences.length === 0) return '';
    const items = result.differences.map((d) =>
      I.t('profile.diff.item', {
        name: I.t('profile.key.' + d.key),
        value: formatValue(d.key, d.value),
        expected: formatValue(d.key, d.expected),
      }));
    return I.t('profile.diff.lead', { name: I.t('profile.name.' + result.nearest), list: items.join('; ') });
  }

  return {
    IDS,
    TIE_ORDER,
    HOST_KEYS,
    CLIENT_KEYS,
    hostKeys,
    clientKeys,
    clientValues,
    table,
    defaultOf,
    compute,
    apply,
    formatValue,
    summary,
    differencesText,
  };
});
