'use strict';
// The session panel's host monitor menu and action, the notices of a display switch and of a
// clipboard copy whose files stayed behind, and the audio and update lines.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const P = require('../js/panel.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
useLang('en');
const mon = (id, o) => Object.assign({ id, name: 'DISPLAY' + id, width: 1920, height: 1080, primary: false, virtual_display: false }, o);
const live = (monitors, o) => Object.assign({
  state: 'connected', contract: 2, video: { display_switch: true }, host_display: { display_id: 2, monitors },
}, o);

describe('host monitors', () => {
  test('the menu: valid monitors, bidirectional controls stripped, primary and virtual marks, the shown one on', () => {
    const m = P.monitorMenu(live([
      mon(1, { name: '\u202Eevil\u2066<b>"\'\u200F', primary: true }), mon(2, { name: '', virtual_display: true }),
      mon(0), mon(256), mon(3, { width: 0 }), mon(1.5), null,
    ]));
    assert.deepEqual(m.items, [
      { id: 1, text: '1 - evil<b>"\' 1920×1080 (primary)', on: false },
      { id: 2, text: '2 - 1920×1080 (virtual)', on: true },
    ]);
    assert.deepEqual(P.monitorMenu({}).items, []);
  });

  test('an action only for a number of the menu while the button works', () => {
    const s = live([mon(1), mon(2), mon(12)]);
    assert.equal(P.monitorAction('1', s), 'display 1');
    assert.equal(P.monitorAction('12', s), 'display 12');
    for (const id of ['0', '01', '1000', '3', ' 1', '1 ', '', null, 1]) assert.equal(P.monitorAction(id, s), null, String(id));
    const off = [
      live([mon(1), mon(2)], { contract: 1 }), live([mon(1), mon(2)], { state: 'stalled' }),
      live([mon(1), mon(2)], { video: { display_switch: false } }), live([mon(1)]),
    ];
    for (const o of off) assert.equal(P.monitorAction('1', o), null, JSON.stringify(o));
  });

  test('display notices, one per report', () => {
    const rows = [
      [{ request_id: 0, result: 'ok', seq: 4 }, 'panel.monitor.gone'],
      [{ request_id: 3, result: 'ok', seq: 5 }, null],
      [{ request_id: 3, result: 'refused', seq: 6 }, 'panel.monitor.not_sent'],
      [{ request_id: 3, result: 'busy', seq: 7 }, 'panel.monitor.result.busy'],
      [{ request_id: 3, result: 'not_found', seq: 8 }, 'panel.monitor.result.not_found'],
      [{ request_id: 3, result: 'strange', seq: 9 }, null],
    ];
    for (const [d, key] of rows) {
      const n = P.displayNotice({ display_switch: d });
      assert.deepEqual(n && [n.id, n.key], key ? ['disp:' + d.seq, key] : null, JSON.stringify(d));
    }
    assert.equal(P.displayNotice({}), null);
  });
});

describe('clipboard files left behind', () => {
  test('reasons and limits: MiB and seconds rounded and never 0, counts grouped in the language', () => {
    const rows = [
      [{ dir: 'from_host', reason: 'bytes', limit: 52428800 }, 'panel.clip_files.from_host.bytes', /larger than 50 MiB/],
      [{ dir: 'to_host', reason: 'list', limit: 1000 }, 'panel.clip_files.to_host.list', /larger than 1 MiB/],
      [{ dir: 'to_host', reason: 'time', limit: 400 }, 'panel.clip_files.to_host.time', /more than 1 s/],
      [{ dir: 'to_host', reason: 'time', limit: 30000 }, 'panel.clip_files.to_host.time', /more than 30 s/],
      [{ dir: 'from_host', reason: 'entries', limit: 10000 }, 'panel.clip_files.from_host.entries', /more than 10,000 files/],
      [{ dir: 'from_host', reason: 'gremlins', limit: 5 }, 'panel.clip_files.from_host.other', /could not be pasted here/],
      [{ dir: 'from_host', reason: 'bytes' }, 'panel.clip_files.from_host.other', /could not be pasted here/],
      [{ dir: 'from_host', reason: 'bytes', limit: 0 }, 'panel.clip_files.from_host.other', /could not be pasted here/],
    ];
    for (const [c, key, text] of rows) {
      const n = P.clipFilesNotice({ clip_files: Object.assign({ seq: 2 }, c) });
      assert.equal(n.id, 'clip:2');
      assert.equal(n.key, key, JSON.stringify(c));
      assert.match(n.text(), text, JSON.stringify(c));
    }
    for (const c of [null, { dir: 'both', reason: 'bytes', limit: 5 }, { reason: 'bytes', limit: 5 }]) {
      assert.equal(P.clipFilesNotice({ clip_files: c }), null, JSON.stringify(c));
    }
  });

  test('the text follows the language at each draw', () => {
    const n = P.clipFilesNotice({ clip_files: { seq: 1, dir: 'from_host', reason: 'entries', limit: 10000 } });
    useLang('de');
    assert.match(n.text(), /10\.000/);
    useLang('ru');
    assert.match(n.text(), /10\u00a0000/);
    useLang('en');
  });
});

test('audio lines: the own device first, in eight upper-case hex digits; then the host without sound', () => {
  const rows = [
    [{ audio_output_error: 0x88890004, host_audio_missing: true }, ['Audio: output device unavailable (0x88890004)']],
    [{ audio_output_error: -2004287484 }, ['Audio: output device unavailable (0x88890004)']],
    [{ audio_output_error: 10 }, ['Audio: output device unavailable (0x0000000A)']],
    [{ audio_output_error: 0 }, ['Audio: output device unavailable']],
    [{ host_audio_missing: true }, ['The host has no sound device: no sound comes from it']],
    [{}, []],
    [null, []],
  ];
  for (const [t, want] of rows) assert.deepEqual(P.audioLines(t), want, JSON.stringify(t));
});

test('the update line offers a version except while it installs', () => {
  const v = { supported: true, offered: true, latest: '0.5.0', phase: 'available' };
  assert.equal(P.updateVersion(v), '0.5.0');
  for (const o of [{ phase: 'installing' }, { offered: false }, { supported: false }, { latest: '' }]) assert.equal(P.updateVersion({ ...v, ...o }), '', JSON.stringify(o));
  assert.equal(P.updateVersion(null), '');
});
