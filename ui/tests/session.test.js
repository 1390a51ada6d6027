'use strict';
// The session view: stage chain, status line, outcome, timer, telemetry cells, captions, cap
// notice, indicators and dot, from the session status as the program reports it, including
// records with missing fields and unknown states.

const { test, describe, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const S = require('../js/session.js');

const useLang = (lang) => I.setLang(I.bundleOf(lang, I.catalogs));
const looks = (status, passed) => S.chain(status, passed).map((l) => l.s);

beforeEach(() => useLang('en'));

describe('states', () => {
  test('the idle status and the links of the states', () => {
    assert.equal(S.IDLE.state, 'idle');
    assert.equal(S.IDLE.mode, 'address');
    assert.equal(S.IDLE.user, false);
    const rows = [['connecting', 0], ['relay', 1], ['direct', 1], ['connected', 2], ['stalled', 3], ['closing', 4], ['closed', 4], ['idle', -1], ['bogus', -1], ['toString', -1], [undefined, -1]];
    for (const [state, link] of rows) assert.equal(S.linkOf(state), link, String(state));
  });

  test('active are all states but idle, closed and unknown ones', () => {
    for (const state of ['connecting', 'relay', 'direct', 'connected', 'stalled', 'closing']) assert.equal(S.isActive({ state }), true, state);
    for (const state of ['idle', 'closed', 'bogus']) assert.equal(S.isActive({ state }), false, state);
    assert.equal(S.isActive(undefined), false);
    assert.equal(S.isActive(null), false);
  });
});

describe('a missing status', () => {
  for (const missing of [undefined, null]) {
    test(`(${missing}) reads as idle and not connected`, () => {
      assert.deepEqual(looks(missing), ['off', 'off', 'off', 'off', 'off']);
      assert.equal(S.liveText(missing), 'Not connected');
      assert.equal(S.dotOf(missing), 'off');
      assert.deepEqual(S.exitInfo(missing), { title: 'Not connected', hint: '', cls: '', loud: false });
      assert.equal(S.statusText(missing), '');
      assert.equal(S.isV2(missing), false);
      assert.equal(S.videoLabel(missing), '');
      assert.equal(S.videoText(missing), '');
      assert.equal(S.capNote(missing), null);
      assert.deepEqual(S.indicators(missing), { cursor: 'na', capture: 'na' });
    });
  }
});

describe('chain', () => {
  const rows = [
    ['closed by the network after links 0 to 2', { state: 'closed', exit: 'network', mode: 'id', connected_ms: 1 }, [0, 1, 2], ['past', 'past', 'past', 'off', 'on err']],
    ['closed by the host\'s user', { state: 'closed', exit: 'host_disconnected', mode: 'id' }, [0, 1, 2], ['past', 'past', 'past', 'off', 'on']],
    ['closed cleanly', { state: 'closed', exit: 'clean', mode: 'address' }, [0, 2], ['past', 'past', 'past', 'off', 'on']],
    ['closed with no exit yet', { state: 'closed', exit: null, mode: 'id' }, [0], ['past', 'off', 'off', 'off', 'on']],
    ['stalled on the relay', { state: 'stalled', path: 'relay', mode: 'id', connected_ms: 1000 }, [], ['past', 'past', 'past', 'on', 'off']],
    ['connected by address without a path', { state: 'connected', path: null, mode: 'address', connected_ms: 5 }, [], ['past', 'past', 'on', 'off', 'off']],
    ['connected by ID without a path', { state: 'connected', path: null, mode: 'id', connected_ms: 5 }, [], ['past', 'off', 'on', 'off', 'off']],
    ['connected by ID without a path, link 1 passed', { state: 'connected', path: null, mode: 'id', connected_ms: 5 }, [0, 1], ['past', 'past', 'on', 'off', 'off']],
    ['setting up through the relay', { state: 'relay', path: 'relay', mode: 'id' }, [0], ['past', 'on', 'off', 'off', 'off']],
    ['closing before it was connected', { state: 'closing', mode: 'id' }, [0], ['past', 'off', 'off', 'off', 'on']],
    ['an unknown state', { state: 'warping', mode: 'id' }, [0, 1, 2], ['off', 'off', 'off', 'off', 'off']],
  ];
  for (const [name, status, passed, want] of rows) test(name, () => assert.deepEqual(looks(status, passed), want));

  test('names the path: relay, direct, or by mode before one is known', () => {
    const path = (s) => S.chain(s)[1].t;
    assert.equal(path({ state: 'connected', path: 'relay', mode: 'id' }), 'via relay');
    assert.equal(path({ state: 'connected', path: 'direct', mode: 'id' }), 'direct');
    assert.equal(path({ state: 'connected', path: null, mode: 'address' }), 'direct');
    assert.equal(path({ state: 'connected', path: null, mode: 'id' }), 'direct or via relay');
    assert.deepEqual(S.chain({ state: 'idle' }).map((l) => l.t), ['Connecting', 'direct', 'Connected', 'No link', 'Closed']);
  });
});

describe('statusText and liveText', () => {
  test('the program\'s message, else its text', () => {
    useLang('ru');
    assert.equal(S.statusText({ message_key: 'session.msg.connected_relay', message_args: { elapsed: '1:02:03' }, text: 'Подключено 1:02:03 (через relay)' }), 'Подключено 1:02:03 (через relay)');
    useLang('en');
    assert.equal(S.statusText({ message_key: 'session.msg.stalled', message_args: { elapsed: '00:07' }, text: 'x' }), 'No link (stalled) 00:07');
    assert.equal(S.statusText({ text: 'plain' }), 'plain');
    assert.equal(S.statusText({ message_key: '', text: 'plain' }), 'plain');
    assert.equal(S.statusText({}), '');
  });

  test('by state, without the timer', () => {
    const rows = [
      [{ state: 'connecting', target: '192.168.1.5:47989' }, 'Connecting to 192.168.1.5:47989...'],
      [{ state: 'connecting', target: '' }, 'Connecting…'],
      [{ state: 'relay' }, 'Connecting via relay…'],
      [{ state: 'direct' }, 'Connecting directly…'],
      [{ state: 'connected', path: 'relay' }, 'Connected via relay'],
      [{ state: 'connected', path: 'direct' }, 'Connected directly'],
      [{ state: 'connected' }, 'Connected'],
      [{ state: 'stalled' }, 'No link to the host (stalled)'],
      [{ state: 'closing' }, 'Disconnecting…'],
      [{ state: 'closed', exit: 'bad_pin' }, 'Wrong PIN'],
      [{ state: 'idle' }, 'Not connected'],
      [{ state: 'bogus' }, 'Not connected'],
    ];
    for (const [s, want] of rows) assert.equal(S.liveText(s), want, JSON.stringify(s));
  });
});

describe('exitInfo', () => {
  const rows = [
    ['a cancel by its key', { state: 'closed', exit: 'clean', user: true, message_key: 'session.exit.cancelled.title', text: 'Подключение отменено' }, 'cancelled', 'ok'],
    // The cancel is told by its key alone: a text that reads like one is the user's disconnect.
    ['the cancel\'s text without its key', { state: 'closed', exit: 'clean', user: true, text: 'Подключение отменено' }, 'user', 'ok'],
    ['the user\'s disconnect', { state: 'closed', exit: 'clean', user: true, message_key: 'session.exit.user.title' }, 'user', 'ok'],
    ['a clean end', { state: 'closed', exit: 'clean', user: false }, 'done', 'ok'],
    ['a new host to confirm', { state: 'closed', exit: 'fingerprint' }, 'fingerprint', 'warn'],
    ['a wrong PIN', { state: 'closed', exit: 'bad_pin' }, 'bad_pin', 'err'],
    ['an offline host', { state: 'closed', exit: 'host_offline' }, 'host_offline', 'err'],
    ['the network', { state: 'closed', exit: 'network' }, 'network', 'err'],
    ['the host\'s user', { state: 'closed', exit: 'host_disconnected' }, 'host_disconnected', 'warn'],
    ['the server', { state: 'closed', exit: 'server_unreachable' }, 'server_unreachable', 'err'],
    ['a changed key', { state: 'closed', exit: 'fingerprint_changed' }, 'fingerprint_changed', 'err'],
  ];
  for (const [name, s, outcome, cls] of rows) {
    test(name, () => {
      const info = S.exitInfo(s);
      assert.equal(info.title, I.t(`session.exit.${outcome}.title`));
      assert.equal(info.hint, I.t(`session.exit.${outcome}.hint`));
      assert.equal(info.cls, cls);
      assert.equal(info.loud, outcome === 'fingerprint_changed');
    });
  }

  test('keeps the program\'s own text as the title of a rate limit, a start failure and another error', () => {
    const wait = { state: 'closed', exit: 'rate_limited', message_key: 'session.msg.rate_limited_wait', message_args: { retry_after_s: '30' } };
    assert.equal(S.exitInfo(wait).title, 'Too many connections from this address. Wait 30 s and try again.');
    assert.equal(S.exitInfo(wait).cls, 'warn');
    assert.equal(S.exitInfo({ state: 'closed', exit: 'rate_limited' }).title, I.t('session.exit.rate_limited.title'));
    assert.equal(S.exitInfo({ state: 'closed', exit: 'spawn', text: 'zv-client: not found' }).title, 'zv-client: not found');
    assert.equal(S.exitInfo({ state: 'closed', exit: 'other', message_key: 'session.msg.client_failed_bare', message_args: { code: '3' } }).title, 'The client ended with an error (3)');
    assert.equal(S.exitInfo({ state: 'closed', exit: 'other' }).title, I.t('session.exit.other.title'));
  });

  test('of an unknown exit or none is the status text, or not connected', () => {
    assert.deepEqual(S.exitInfo({ state: 'closed', exit: 'meteor', text: 'gone' }), { title: 'gone', hint: '', cls: '', loud: false });
    assert.deepEqual(S.exitInfo({ state: 'closed', exit: null }), { title: 'Not connected', hint: '', cls: '', loud: false });
    assert.deepEqual(S.exitInfo({ state: 'closed', exit: 'constructor' }), { title: 'Not connected', hint: '', cls: '', loud: false });
  });
});

describe('formatElapsed', () => {
  const rows = [[0, '00:00'], [999, '00:00'], [59999, '00:59'], [65000, '01:05'], [3599999, '59:59'], [3600000, '1:00:00'], [3909000, '1:05:09'], [36000000, '10:00:00'], [-5000, '00:00'], [NaN, '00:00'], [undefined, '00:00'], ['5000', '00:00']];
  for (const [ms, want] of rows) test(`${String(ms)} ms`, () => assert.equal(S.formatElapsed(ms), want));
});

describe('dotOf', () => {
  const rows = [
    [{ state: 'connected' }, 'ok'],
    [{ state: 'stalled' }, 'warn'],
    [{ state: 'closing' }, 'warn'],
    [{ state: 'connecting' }, 'warn'],
    [{ state: 'relay' }, 'warn'],
    [{ state: 'direct' }, 'warn'],
    [{ state: 'closed', exit: 'clean' }, 'off'],
    [{ state: 'closed', exit: 'host_disconnected' }, 'warn'],
    [{ state: 'closed', exit: 'network' }, 'err'],
    [{ state: 'closed', exit: null }, 'err'],
    [{ state: 'idle' }, 'off'],
    [{ state: 'bogus' }, 'off'],
  ];
  for (const [s, want] of rows) test(JSON.stringify(s), () => assert.equal(S.dotOf(s), want));
});

describe('teleCells', () => {
  test('format the telemetry with a point in every language', () => {
    for (const lang of I.LANGS) {
      useLang(lang);
      const cells = S.teleCells({ rtt_ms: 3.26, rx_bps: 48200000, fps: 119.6, loss_ratio: 0.0123 });
      assert.deepEqual(cells.map((c) => c.id), ['rtt', 'rate', 'fps', 'loss']);
      assert.deepEqual(cells.map((c) => c.v), [I.t('session.tele.ms', { v: '3.3' }), I.t('session.tele.mbps', { v: '48.2' }), '120', I.t('session.tele.pct', { v: '1.2' })], lang);
      assert.equal(cells[0].k, 'RTT');
      assert.equal(cells[2].k, 'FPS');
    }
    useLang('en');
    assert.deepEqual(S.teleCells({ rtt_ms: 3.26, rx_bps: 48200000, fps: 119.6, loss_ratio: 0.0123 }).map((c) => c.v), ['3.3 ms', '48.2 Mbit/s', '120', '1.2 %']);
    assert.deepEqual(S.teleCells({ rtt_ms: 3.26 }).map((c) => c.k), ['RTT', 'Rate', 'FPS', 'Loss']);
  });

  test('round a round trip of 10 ms or more to whole milliseconds', () => {
    assert.equal(S.teleCells({ rtt_ms: 12.6 })[0].v, '13 ms');
    assert.equal(S.teleCells({ rtt_ms: 9.96 })[0].v, '10.0 ms');
    assert.equal(S.teleCells({ rtt_ms: 10 })[0].v, '10 ms');
  });

  test('show "-" for what is missing, a text or not a finite number', () => {
    const rows = [undefined, null, {}, { rtt_ms: '3', rx_bps: NaN, fps: Infinity, loss_ratio: null }];
    for (const d of rows) assert.deepEqual(S.teleCells(d).map((c) => c.v), ['-', '-', '-', '-'], JSON.stringify(d));
  });

  test('add the encoder, with the Intel H.264 tip', () => {
    const vpl = S.teleCells({}, { encoder: 'vpl', codec: 'h264', chroma: 'yuv420' });
    assert.deepEqual(vpl[4], { id: 'encoder', k: 'Encoder', v: 'Intel H.264', tip: I.t('session.tele.encoder.vpl_h264') });
    assert.equal('tip' in S.teleCells({}, { encoder: 'vpl', codec: 'h264', chroma: 'avc444' })[4], false);
    assert.equal('tip' in S.teleCells({}, { encoder: 'nvenc', codec: 'h264' })[4], false);
    assert.equal(S.teleCells({}, { encoder: 'unknown', codec: 'h264' }).length, 4);
    assert.equal(S.teleCells({}, null).length, 4);
  });
});

describe('encoderShort', () => {
  const rows = [
    [{ encoder: 'vpl', codec: 'h264', chroma: 'avc444' }, 'Intel AVC444'],
    [{ encoder: 'vpl', codec: 'h264' }, 'Intel H.264'],
    [{ encoder: 'nvenc', codec: 'hevc' }, 'NVIDIA HEVC'],
    [{ encoder: 'amf', codec: 'av1' }, 'AMD AV1'],
    [{ encoder: 'openh264' }, 'OpenH264'],
    [{ encoder: 'videotoolbox', codec: 'hevc' }, 'Apple HEVC'],
    [{ encoder: 'fake', codec: 'h264' }, ''],
    [{ encoder: 'toString', codec: 'h264' }, ''],
    [{}, ''],
    [null, ''],
  ];
  for (const [v, want] of rows) test(JSON.stringify(v), () => assert.equal(S.encoderShort(v), want));

  test('is empty with a bundle that has no short encoder names', () => {
    I.setLang({ lang: 'en', strings: { 'session.tele.encoder': 'Encoder' }, fallback: {} });
    assert.equal(S.encoderShort({ encoder: 'nvenc', codec: 'hevc' }), '');
    I.setLang({ lang: 'en', strings: { 'encoder.short.nvenc': '' }, fallback: {} });
    assert.equal(S.encoderShort({ encoder: 'nvenc', codec: 'hevc' }), '');
  });
});

describe('video captions', () => {
  test('of a stream with size, rate and codec', () => {
    const s = { video: { width: 1920, height: 1080, fps: 120, codec: 'hevc', chroma: 'yuv444' } };
    assert.equal(S.videoLabel(s), 'stream from the host · 1920×1080 @120 · HEVC 4:4:4');
    assert.equal(S.videoText({ video: { width: 2560, height: 1440, fps: 60, codec: 'hevc', chroma: 'avc444' } }), '2560×1440 · 60 fps · HEVC 4:4:4');
    assert.equal(S.videoText({ video: { width: 1280, height: 720, codec: 'h264', chroma: 'yuv420' } }), '1280×720 · H264 4:2:0');
    assert.equal(S.videoText({ video: { width: 1280, height: 720, codec: 'h264' } }), '1280×720 · H264');
    assert.equal(S.videoLabel({ video: { width: 800, height: 600 } }), 'stream from the host · 800×600');
  });

  test('are empty without a size', () => {
    for (const video of [null, {}, { width: 0, height: 1080 }, { width: 1920 }, { width: '1920', height: '1080' }]) {
      assert.equal(S.videoLabel({ video }), '', JSON.stringify(video));
      assert.equal(S.videoText({ video }), '', JSON.stringify(video));
    }
  });
});

describe('capNote', () => {
  const rows = [
    [{ client_cap: 'unsupported' }, { id: 'cap:unsupported', key: 'session.cap.unsupported', args: {} }],
    [{ client_cap: 'host_lower', bitrate_cap: 25000000 }, { id: 'cap:host_lower:25000000', key: 'session.cap.host_lower', args: { mbps: '25' } }],
    [{ client_cap: 'host_lower', bitrate_cap: 2450000 }, { id: 'cap:host_lower:2450000', key: 'session.cap.host_lower', args: { mbps: '2.5' } }],
    [{ client_cap: 'host_lower', bitrate_cap: 0 }, null],
    [{ client_cap: 'host_lower' }, null],
    [{ client_cap: 'host_lower', bitrate_cap: '8000000' }, null],
    [{ client_cap: 'applied', bitrate_cap: 8000000 }, null],
    [{}, null],
  ];
  for (const [video, want] of rows) {
    test(JSON.stringify(video), () => {
      const note = S.capNote({ video });
      if (want === null) return assert.equal(note, null);
      assert.deepEqual({ id: note.id, key: note.key, args: note.args }, want);
      assert.equal(note.text, I.t(want.key, want.args));
    });
  }

  test('writes the cap with a point in every language', () => {
    useLang('de');
    assert.equal(S.capNote({ video: { client_cap: 'host_lower', bitrate_cap: 2450000 } }).text, 'Es gilt die Obergrenze des Hosts von 2.5 Mbit/s');
  });
});

describe('indicators', () => {
  const rows = [
    [{ pointer_captured: true, video: { local_cursor: true, relative_pointer: true } }, { cursor: 'on', capture: 'on' }],
    [{ pointer_captured: false, video: { local_cursor: false } }, { cursor: 'off', capture: 'off' }],
    [{ pointer_captured: true, video: { relative_pointer: false } }, { cursor: 'na', capture: 'na' }],
    [{ pointer_captured: null, video: null }, { cursor: 'na', capture: 'na' }],
    [{ pointer_captured: 'yes', video: { local_cursor: 1 } }, { cursor: 'na', capture: 'na' }],
  ];
  for (const [s, want] of rows) test(JSON.stringify(s), () => assert.deepEqual(S.indicators(s), want));
});

test('isV2 needs a contract number of 2 or more', () => {
  const rows = [[{ contract: 2 }, true], [{ contract: 3 }, true], [{ contract: 1 }, false], [{ contract: '2' }, false], [{ contract: null }, false], [{}, false]];
  for (const [s, want] of rows) assert.equal(S.isV2(s), want, JSON.stringify(s));
});
