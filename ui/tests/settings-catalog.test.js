'use strict';
// The settings catalogue: its 78 rows, their texts in every language, the lookup by scope and the
// bounds of a viewer settings save.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const C = require('../js/settings-catalog.js');

const TABLES = { general: C.GENERAL, client: C.CLIENT, host: C.HOST };

describe('rows', () => {
  test('7 general, 31 client and 40 host rows with unique ids but for the panel monitor row', () => {
    assert.deepEqual([C.GENERAL, C.CLIENT, C.HOST].map((t) => Object.keys(t).length), [7, 31, 40]);
    const ids = Object.values(TABLES).flatMap((t) => Object.values(t).map((e) => e.id));
    const twice = ids.filter((id, i) => ids.indexOf(id) !== i);
    assert.deepEqual(twice, ['К30']);
    assert.equal(C.CLIENT.display.id, 'К30');
    assert.equal(C.CLIENT.switcher.id, 'К30');
    for (const [scope, letter] of [['general', 'Г'], ['client', 'К'], ['host', 'Х']]) {
      for (const e of Object.values(TABLES[scope])) assert.match(e.id, new RegExp(`^${letter}[1-9][0-9]?$`));
    }
  });

  test('have the four levels only', () => {
    const levels = new Set(Object.values(TABLES).flatMap((t) => Object.values(t).map((e) => e.level)));
    assert.deepEqual([...levels].sort(), ['advanced', 'basic', 'hidden', 'none']);
    assert.equal(C.CLIENT['client.avc444_show'].level, 'hidden');
    assert.equal(C.HOST['lockout'].level, 'none');
  });

  test('have a name and a help text in every language, and a unit exactly where the value is stored in another unit', () => {
    const units = {
      en: { 'client:app.overlay_hide_delay_ms': 's', 'client:client.max_bitrate_bps': 'Mbit/s', 'host:transport.fixed_bitrate_bps': 'Mbit/s', 'host:audio.bitrate_kbps': 'kbit/s' },
      ru: { 'client:app.overlay_hide_delay_ms': 'с', 'client:client.max_bitrate_bps': 'Мбит/с', 'host:transport.fixed_bitrate_bps': 'Мбит/с', 'host:audio.bitrate_kbps': 'кбит/с' },
      de: { 'client:app.overlay_hide_delay_ms': 's', 'client:client.max_bitrate_bps': 'Mbit/s', 'host:transport.fixed_bitrate_bps': 'Mbit/s', 'host:audio.bitrate_kbps': 'kbit/s' },
    };
    for (const lang of I.LANGS) {
      // The row's own language only, no fallback: every language must carry the texts itself.
      I.setLang({ lang, strings: I.catalogs[lang], fallback: {} });
      for (const [scope, table] of Object.entries(TABLES)) {
        for (const [key, e] of Object.entries(table)) {
          const where = `${lang} ${scope} ${key}`;
          assert.notEqual(e.name, `set.${scope}.${key}.name`, where);
          assert.notEqual(e.help, `set.${scope}.${key}.help`, where);
          assert.equal('unit' in e ? e.unit : undefined, units[lang][`${scope}:${key}`], where);
        }
      }
    }
  });

  test('keep the client and the host rows of the same key apart', () => {
    I.setLang(I.bundleOf('en', I.catalogs));
    for (const key of ['audio.enabled', 'clipboard.direction', 'files.direction', 'video.ltr']) {
      assert.notEqual(C.CLIENT[key], C.HOST[key], key);
      assert.notEqual(C.CLIENT[key].id, C.HOST[key].id, key);
    }
    assert.equal(C.CLIENT['audio.enabled'].name, 'Sound from the host');
    assert.equal(C.HOST['audio.enabled'].name, 'Send sound');
  });
});

describe('settingHelp', () => {
  test('looks in the host table for the host scope, else in the client table, then in the general one', () => {
    assert.equal(C.settingHelp('host', 'video.ltr'), C.HOST['video.ltr']);
    assert.equal(C.settingHelp('client', 'video.ltr'), C.CLIENT['video.ltr']);
    assert.equal(C.settingHelp('general', 'video.ltr'), C.CLIENT['video.ltr']);
    assert.equal(C.settingHelp('host', 'log.dir'), C.GENERAL['log.dir']);
    assert.equal(C.settingHelp('client', 'app.theme'), C.GENERAL['app.theme']);
    assert.equal(C.settingHelp('client', 'video.fps'), null);
    assert.equal(C.settingHelp('host', 'no.such_key'), null);
    assert.equal(C.settingHelp('host', 'constructor'), null);
  });

  test('reads the texts in the language in force at each access', () => {
    const e = C.settingHelp('host', 'video.fps');
    I.setLang(I.bundleOf('en', I.catalogs));
    assert.equal(e.name, 'Frame rate');
    I.setLang(I.bundleOf('de', I.catalogs));
    assert.equal(e.name, 'Bildrate');
    I.setLang(I.bundleOf('ru', I.catalogs));
    assert.equal(e.name, 'Частота кадров');
  });
});

describe('settingProblem', () => {
  const refused = { key: 'settings.invalid.max_bitrate', args: { min: '1', max: '1000' } };
  const rows = [
    [0, null],
    [1000000, null],
    [1000000000, null],
    [25000000, null],
    [null, null],
    [undefined, null],
    [999999, refused],
    [1000000001, refused],
    [2500000.5, refused],
    [-1000000, refused],
    ['8', refused],
    [NaN, refused],
    [true, refused],
  ];
  for (const [value, want] of rows) {
    test(`client.max_bitrate_bps ${String(value)}`, () => {
      assert.deepEqual(C.settingProblem('client.max_bitrate_bps', value), want);
    });
  }

  test('has no bounds for any other key', () => {
    assert.equal(C.settingProblem('client.smoothing_max_ms', -5), null);
    assert.equal(C.settingProblem('transport.fixed_bitrate_bps', 'x'), null);
  });

  test('names the bounds in the current language', () => {
    I.setLang(I.bundleOf('en', I.catalogs));
    assert.equal(I.tr(C.settingProblem('client.max_bitrate_bps', 5)), 'Video bitrate cap: 0 or 1 to 1000 Mbit/s. Not saved.');
  });
});
