'use strict';
// Quality profiles: detection with its tie order, application with forced keys, the texts, and
// the "medium" tables held against the built-in defaults of the configuration reader.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const I = require('../js/i18n.js');
const Q = require('../js/quality-profiles.js');

const MEDIUM_HOST = {
  'video.chroma': 'yuv444',
  'video.preset': 'p5',
  'transport.fixed_bitrate_bps': 20000000,
  'transport.cc': 'gcc-min',
  'video.avc444_auto': true,
  'video.ltr': 'auto',
  'video.fec': true,
  'audio.bitrate_kbps': 128,
};
const host = (over) => ({ ...MEDIUM_HOST, ...over });

describe('tables', () => {
  test('list the keys of each side in display order, without 4:4:4 on macOS', () => {
    assert.deepEqual(Q.IDS, ['speed', 'medium', 'quality']);
    assert.deepEqual(Q.hostKeys('windows'), Q.HOST_KEYS);
    assert.deepEqual(Q.hostKeys('macos'), Q.HOST_KEYS.filter((k) => k !== 'video.chroma'));
    assert.deepEqual(Q.clientKeys(), ['client.smoothing_max_ms', 'client.allow_tearing', 'client.chroma', 'client.max_bitrate_bps']);
    assert.deepEqual(Object.keys(Q.table('quality', 'macos')), Q.hostKeys('macos'));
    assert.deepEqual(Q.table('speed', 'windows', 'client'), { 'client.smoothing_max_ms': 0, 'client.allow_tearing': true, 'client.chroma': 'yuv420', 'client.max_bitrate_bps': 0 });
  });

  test('refuse a profile that does not exist', () => {
    assert.throws(() => Q.table('fast'), { message: 'unknown quality profile: fast' });
    assert.throws(() => Q.apply('custom', {}), { message: 'unknown quality profile: custom' });
  });

  test('hand out copies', () => {
    Q.table('medium').x = 1;
    Q.clientKeys().push('x');
    assert.equal('x' in Q.table('medium'), false);
    assert.equal(Q.clientKeys().length, 4);
  });

  test('make medium the defaults of both sides', () => {
    assert.deepEqual(Q.table('medium'), MEDIUM_HOST);
    assert.deepEqual(Q.table('medium', 'windows', 'client'), { 'client.smoothing_max_ms': 25, 'client.allow_tearing': true, 'client.chroma': 'auto', 'client.max_bitrate_bps': 0 });
    assert.equal(Q.defaultOf('audio.bitrate_kbps'), 128);
    assert.equal(Q.defaultOf('client.chroma'), 'auto');
    assert.equal(Q.defaultOf('video.fps'), undefined);
  });

  test('equal the built-in defaults of the configuration reader', (t) => {
    // pages-profile-defaults (tests/pages) prints the reader's defaults of the twelve keys.
    const tool = process.env.ZV_PROFILE_DEFAULTS;
    if (!tool || !fs.existsSync(tool)) {
      t.skip('pages-profile-defaults is not built (set ZV_PROFILE_DEFAULTS; ctest does once it is built)');
      return;
    }
    const defaults = JSON.parse(execFileSync(tool, { encoding: 'utf8' }));
    assert.deepEqual(Q.table('medium'), defaults.host);
    assert.deepEqual(Q.table('medium', 'windows', 'client'), defaults.client);
  });
});

describe('compute', () => {
  const rows = [
    ['the medium values', host({}), 'windows', { profile: 'medium', nearest: 'medium', n: 0 }],
    ['medium with p4 (one from medium, three from speed)', host({ 'video.preset': 'p4' }), 'windows', { profile: 'custom', nearest: 'medium', n: 1 }],
    ['yuv444, p4, 8 Mbit/s, 128 (a tie of medium and speed)', host({ 'video.preset': 'p4', 'transport.fixed_bitrate_bps': 8000000 }), 'windows', { profile: 'custom', nearest: 'medium', n: 2 }],
    ['yuv420, p6, 8 Mbit/s, 192 (a tie of speed and quality)', host({ 'video.chroma': 'yuv420', 'video.preset': 'p6', 'transport.fixed_bitrate_bps': 8000000, 'audio.bitrate_kbps': 192 }), 'windows', { profile: 'custom', nearest: 'speed', n: 2 }],
    ['the speed values', { ...Q.table('speed') }, 'windows', { profile: 'speed', nearest: 'speed', n: 0 }],
    ['the quality values', { ...Q.table('quality') }, 'windows', { profile: 'quality', nearest: 'quality', n: 0 }],
    ['macOS with yuv420 and the rest medium', host({ 'video.chroma': 'yuv420' }), 'macos', { profile: 'medium', nearest: 'medium', n: 0 }],
    ['the same on Windows', host({ 'video.chroma': 'yuv420' }), 'windows', { profile: 'custom', nearest: 'medium', n: 1 }],
    ['the text "128" for a number key', host({ 'audio.bitrate_kbps': '128' }), 'windows', { profile: 'custom', nearest: 'medium', n: 1 }],
  ];
  for (const [name, values, platform, want] of rows) {
    test(name, () => {
      const r = Q.compute(values, platform);
      assert.equal(r.profile, want.profile);
      assert.equal(r.nearest, want.nearest);
      assert.equal(r.differences.length, want.n);
    });
  }

  test('lists each difference with the value and the profile\'s value', () => {
    assert.deepEqual(Q.compute(host({ 'video.preset': 'p4' }), 'windows').differences, [{ key: 'video.preset', value: 'p4', expected: 'p5' }]);
  });

  test('names no profile while a value of the side is unknown', () => {
    const none = { profile: null, nearest: null, differences: [] };
    const { 'audio.bitrate_kbps': _, ...missing } = MEDIUM_HOST;
    assert.deepEqual(Q.compute(missing, 'windows'), none);
    assert.deepEqual(Q.compute(host({ 'audio.bitrate_kbps': null }), 'windows'), none);
    assert.deepEqual(Q.compute(null, 'windows'), none);
    assert.deepEqual(Q.compute(host({}), 'windows', 'client'), none);
  });

  test('of the viewer takes smoothing off as 0 ms', () => {
    const viewer = { 'client.smoothing': 'off', 'client.smoothing_max_ms': 25, 'client.allow_tearing': true, 'client.chroma': 'yuv420', 'client.max_bitrate_bps': 0 };
    assert.equal(Q.clientValues(viewer)['client.smoothing_max_ms'], 0);
    assert.equal(viewer['client.smoothing_max_ms'], 25, 'the settings given are not changed');
    assert.deepEqual(Q.compute(Q.clientValues(viewer), 'windows', 'client'), { profile: 'speed', nearest: 'speed', differences: [] });
    // With a cap of 8 Mbit/s it is one difference from speed, whose cap is 0.
    const capped = Q.compute(Q.clientValues({ ...viewer, 'client.max_bitrate_bps': 8000000 }), 'windows', 'client');
    assert.deepEqual(capped, { profile: 'custom', nearest: 'speed', differences: [{ key: 'client.max_bitrate_bps', value: 8000000, expected: 0 }] });
    assert.equal(Q.clientValues({ 'client.smoothing': 'auto', 'client.smoothing_max_ms': 25 })['client.smoothing_max_ms'], 25);
  });
});

describe('apply', () => {
  test('quality with a forced sound bitrate: blocked, and the rest set', () => {
    const r = Q.apply('quality', { values: host({}), overridden: ['audio.bitrate_kbps'], platform: 'windows' });
    assert.deepEqual(r, { set: { 'video.preset': 'p6', 'transport.fixed_bitrate_bps': 40000000 }, unset: [], blocked: ['audio.bitrate_kbps'] });
  });

  test('medium unsets every key away from its default and sets nothing', () => {
    const values = { ...Q.table('quality'), 'video.fec': true };
    const r = Q.apply('medium', { values, platform: 'windows' });
    assert.deepEqual(r, { set: {}, unset: ['video.preset', 'transport.fixed_bitrate_bps', 'audio.bitrate_kbps'], blocked: [] });
  });

  test('speed sets its own values, unsets none of the shared defaults, and leaves equal keys alone', () => {
    const r = Q.apply('speed', { values: host({ 'video.preset': 'p4' }), platform: 'windows' });
    assert.deepEqual(r, { set: { 'video.chroma': 'yuv420', 'transport.fixed_bitrate_bps': 8000000, 'audio.bitrate_kbps': 96 }, unset: [], blocked: [] });
  });

  test('a forced key already at the target is not blocked; a forced key going back to its default is', () => {
    const r = Q.apply('medium', { values: host({ 'video.preset': 'p6' }), overridden: ['video.preset', 'video.chroma'], platform: 'windows' });
    assert.deepEqual(r, { set: {}, unset: [], blocked: ['video.preset'] });
  });

  test('on macOS leaves 4:4:4 out; on the viewer side takes the viewer keys', () => {
    assert.deepEqual(Q.apply('speed', { values: host({}), platform: 'macos' }).set, { 'video.preset': 'p4', 'transport.fixed_bitrate_bps': 8000000, 'audio.bitrate_kbps': 96 });
    const r = Q.apply('quality', { values: {}, side: 'client' });
    assert.deepEqual(r, { set: { 'client.smoothing_max_ms': 60, 'client.allow_tearing': false }, unset: ['client.chroma', 'client.max_bitrate_bps'], blocked: [] });
  });
});

describe('texts', () => {
  const values = [
    ['video.chroma', 'yuv444', '4:4:4', '4:4:4'],
    ['video.chroma', 'yuv420', '4:2:0', '4:2:0'],
    ['video.preset', 'p5', 'P5', 'P5'],
    ['transport.fixed_bitrate_bps', 20000000, '20 Mbit/s', '20 Мбит/с'],
    ['transport.fixed_bitrate_bps', 2500000, '2.5 Mbit/s', '2,5 Мбит/с'],
    ['transport.cc', 'gcc-min', 'Auto', 'Авто'],
    ['transport.cc', 'fixed', 'Fixed', 'Фиксированная'],
    ['video.ltr', 'auto', 'Auto', 'Авто'],
    ['video.ltr', 'off', 'Off', 'Выключено'],
    ['audio.bitrate_kbps', 128, '128 kbit/s', '128 кбит/с'],
    ['client.smoothing_max_ms', 0, 'off', 'выкл.'],
    ['client.smoothing_max_ms', 25, '25 ms', '25 мс'],
    ['client.allow_tearing', true, 'allowed', 'разрешены'],
    ['client.allow_tearing', false, 'forbidden', 'запрещены'],
    ['client.chroma', 'yuv420', '4:2:0', '4:2:0'],
    ['client.chroma', 'yuv444-software', '4:4:4 in software', '4:4:4 программно'],
    ['client.chroma', 'auto', 'automatic', 'автоматически'],
    ['client.max_bitrate_bps', 0, 'the host decides', 'решает хост'],
    ['client.max_bitrate_bps', 8000000, '8 Mbit/s', '8 Мбит/с'],
    ['video.avc444_auto', true, 'on', 'вкл.'],
    ['video.fec', false, 'off', 'выкл.'],
    ['video.fps', 60, '60', '60'],
  ];
  test('formatValue for each kind of key in English and Russian', () => {
    for (const [key, value, en, ru] of values) {
      I.setLang(I.bundleOf('en', I.catalogs));
      assert.equal(Q.formatValue(key, value), en, `en ${key} ${value}`);
      I.setLang(I.bundleOf('ru', I.catalogs));
      assert.equal(Q.formatValue(key, value), ru, `ru ${key} ${value}`);
    }
  });

  test('summaries of the host, the host without 4:4:4, and the viewer', () => {
    I.setLang(I.bundleOf('en', I.catalogs));
    assert.equal(Q.summary('medium', 'windows'), 'P5, ceiling 20 Mbit/s, 4:4:4, audio 128 kbit/s');
    assert.equal(Q.summary('speed', 'macos'), 'P4, ceiling 8 Mbit/s, audio 96 kbit/s');
    assert.equal(Q.summary('speed', 'windows', 'client'), 'no smoothing, tearing allowed, colour 4:2:0, ceiling set by the host');
    assert.equal(Q.summary('quality', 'windows', 'client'), 'smoothing up to 60 ms, no tearing, colour automatic, ceiling set by the host');
    I.setLang(I.bundleOf('ru', I.catalogs));
    assert.equal(Q.summary('quality', 'windows'), 'P6, потолок 40 Мбит/с, 4:4:4, звук 192 кбит/с');
    assert.equal(Q.summary('medium', 'windows', 'client'), 'сглаживание до 25 мс, разрывы разрешены, цвет автоматически, потолок задаёт хост');
  });

  test('differencesText names the nearest profile and each difference', () => {
    const r = Q.compute(host({ 'video.preset': 'p4', 'transport.fixed_bitrate_bps': 8000000 }), 'windows');
    I.setLang(I.bundleOf('en', I.catalogs));
    assert.equal(Q.differencesText(r), 'Nearest profile - "Balanced". Differences: Encoder speed: P4 (in the profile - P5); Rate ceiling: 8 Mbit/s (in the profile - 20 Mbit/s).');
    I.setLang(I.bundleOf('ru', I.catalogs));
    assert.equal(Q.differencesText(r), 'Ближайший профиль - «Баланс». Отличия: Скорость кодировщика: P4 (в профиле - P5); Потолок потока: 8 Мбит/с (в профиле - 20 Мбит/с).');
    assert.equal(Q.differencesText(Q.compute(host({}), 'windows')), '');
    assert.equal(Q.differencesText(null), '');
  });
});
