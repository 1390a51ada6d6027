'use strict';
// The session panel's controllers on a fake clock: the visibility controller, the notice holder
// and the transfer list tracker; and the error texts of failed transfers.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const P = require('../js/panel.js');
const { fakeClock } = require('./lib/clock.js');

I.setLang(I.bundleOf('en', I.catalogs));

describe('the visibility controller', () => {
  const make = (options) => {
    const clock = fakeClock();
    const seen = [];
    return { clock, seen, c: P.controller((v) => seen.push(v), clock, options) };
  };

  test('shown by reveal, gone after the delay; the pointer holds it and leaving re-arms the whole delay', () => {
    const { clock, seen, c } = make();
    c.reveal();
    clock.advance(2999);
    assert.deepEqual(seen, [true]);
    c.hover(true);
    clock.advance(10000);
    assert.equal(c.visible(), true, 'held while pointed at');
    c.hover(false);
    clock.advance(2999);
    assert.equal(c.visible(), true, 'the full delay again');
    clock.advance(1);
    assert.deepEqual(seen, [true, false]);
  });

  test('the edge is ignored while captured; F1 (toggle) still works; a pointer over a hidden panel counts for nothing', () => {
    const { clock, seen, c } = make({ delay: 1000 });
    c.capture(true);
    c.edge();
    assert.equal(c.visible(), false);
    c.hover(true);
    c.toggle();
    assert.equal(c.visible(), true);
    clock.advance(1000);
    assert.equal(c.visible(), false, 'the earlier hover on the hidden panel did not hold it');
    c.capture(false);
    c.edge();
    assert.deepEqual(seen, [true, false, true]);
  });

  test('the clock button: autohide off keeps it until toggled; twice is back to autohide', () => {
    const { clock, c } = make();
    c.reveal();
    c.clock();
    assert.equal(c.autohide(), false);
    clock.advance(60000);
    assert.equal(c.visible(), true);
    c.clock();
    clock.advance(3000);
    assert.equal(c.visible(), false);
    const off = make({ autohide: false });
    off.c.reveal();
    off.clock.advance(60000);
    assert.equal(off.c.visible(), true);
    off.c.stop();
    assert.equal(off.c.visible(), false);
    assert.equal(off.clock.pending(), 0);
  });
});

describe('the notice holder', () => {
  const res = (id, seq) => ({ request_id: id, mode: 'custom', seq, result: 'nearest', requested_width: 2560, requested_height: 1600, width: 2560, height: 1440 });

  test('a status notice once per report; clipboard and display notices with memories of their own; gone after its time', () => {
    const clock = fakeClock();
    let changed = 0;
    const n = P.notices(() => changed++, clock);
    const s = { resolution: res(7, 1) };
    assert.equal(n.update(s), true);
    assert.equal(n.text(), 'The host does not support 2560×1600 - kept 2560×1440');
    assert.equal(n.update(s), false, 'the same report again');
    const clip = { ...s, clip_files: { seq: 1, dir: 'to_host', reason: 'time', limit: 400 } };
    assert.equal(n.update(clip), true);
    assert.match(n.text(), /more than 1 s/);
    const disp = { ...clip, display_switch: { request_id: 0, result: 'ok', seq: 2 } };
    assert.equal(n.update(disp), true);
    assert.match(n.text(), /display went away/);
    assert.equal(n.update(disp), false, 'each notice once; the resolution one is remembered');
    clock.advance(8000);
    assert.equal(changed, 1);
    assert.equal(n.text(), '');
  });

  test('a local notice makes the status notice come back after it', () => {
    const clock = fakeClock();
    const n = P.notices(null, clock, 1000);
    const s = { resolution: res(7, 1) };
    n.update(s);
    assert.equal(n.show('panel.res.not_sent'), true);
    assert.equal(n.text(), 'The resolution was not changed');
    assert.equal(n.update(s), true);
    n.stop();
    assert.equal(n.text(), '');
    assert.equal(clock.pending(), 0);
  });
});

describe('the transfer list tracker', () => {
  test('finished jobs leave after 15, 8 and 30 s; a live job comes back; an empty list forgets all', () => {
    const clock = fakeClock();
    let changed = 0;
    const t = P.filesTracker(() => changed++, clock);
    const jobs = [{ job: 1, state: 'done' }, { job: 2, state: 'cancelled' }, { job: 3, state: 'failed' }, { job: 4, state: 'sending' }, { state: 'done' }];
    t.update(jobs);
    const left = () => t.visible(jobs).map((j) => j.job);
    assert.deepEqual(left(), [1, 2, 3, 4]);
    clock.advance(8000);
    assert.deepEqual(left(), [1, 3, 4]);
    clock.advance(7000);
    assert.deepEqual(left(), [3, 4]);
    t.update(jobs);
    clock.advance(15000);
    assert.deepEqual(left(), [4]);
    assert.equal(changed, 3);
    const again = [{ job: 1, state: 'resuming' }];
    t.update(again);
    assert.deepEqual(t.visible(again).map((j) => j.job), [1], 'a live job is shown again');
    t.update([]);
    assert.deepEqual(left(), [1, 2, 3, 4], 'a new session forgets the hidden ones');
    t.update(jobs);
    t.stop();
    assert.equal(clock.pending(), 0);
  });
});

test('the error texts of failed transfers', () => {
  const mac = { video: { ctrl_as_cmd: 'off' } };
  const rows = [
    [{}, '0X0101', 'clipboard_out', 'files.err.file_access_denied_local'],
    [mac, '0x0101', 'clipboard', 'files.err.file_access_denied_mac'],
    [{}, '0x0101', 'clipboard', 'files.err.file_access_denied'],
    [mac, '0x0108', undefined, 'files.err.receiver_unavailable_mac'],
    [{}, '0x0108', undefined, 'files.err.receiver_unavailable_win'],
    [{}, '0x010A', undefined, 'files.err.file_job_invalid'],
    [{}, 'TIMEOUT', undefined, 'files.err.timeout'],
    [{}, '0x9999', undefined, 'files.err.unknown'],
    [{}, undefined, undefined, 'files.err.unknown'],
  ];
  for (const [s, code, source, key] of rows) assert.equal(P.filesError(s, code, source), I.t(key), `${code} ${source}`);
});
