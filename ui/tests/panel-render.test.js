'use strict';
// The session panel's markup, transfer rows, narrowing and progress bars: the markup read back as
// a browser builds it, the narrowing on a fake element whose layout follows its classes.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const P = require('../js/panel.js');
const M = require('./lib/markup.js');
const R = require('./lib/records.js');
const { assertLucideDrawings } = require('./lib/lucide.js');

I.setLang(I.bundleOf('en', I.catalogs));

const job = (o) => Object.assign({
  job: 1, state: 'sending', source: null, name: 'report.pdf', items: 1, files_done: 0, files_total: 1,
  sent: 0, acked: 0, total: 1000, rate_bps: null, skipped: 0, code: null,
}, o);

// A live session of contract 2 with every feature of the host on.
const live = (o) => R.sessionStatus(Object.assign({
  state: 'connected', contract: 2, path: 'direct', target: 'office-pc', mode: 'address',
  video: R.videoView(), telemetry: R.telemetryView(), pointer_captured: false, audio: true, scale: 'fit', volume: 55,
  host_display: {
    display_id: 1, native: { width: 2560, height: 1440, rates: [144, 60] },
    modes: [{ width: 2560, height: 1440, rates: [144, 60] }, { width: 1920, height: 1080, rates: [60] }],
    monitors: [{ id: 1, name: 'Dell', width: 2560, height: 1440, primary: true, virtual_display: false },
      { id: 2, name: 'TV', width: 1920, height: 1080, primary: false, virtual_display: false }],
  },
}, o));

const tree = (...a) => M.parse(P.render(...a));
const actions = (root) => M.all(root, (e) => e.name === 'button' && /\btp-btn\b/.test(e.attrs.class || '')).map((e) => e.attrs['data-action']);
const byAction = (root, a) => M.byAttr(root, 'data-action', a)[0];
const classed = (root, cls) => M.all(root, (e) => (' ' + (e.attrs.class || '') + ' ').includes(' ' + cls + ' '));

describe('transfer rows', () => {
  test('live jobs oldest first, then finished ones latest first; three rows and the rest counted', () => {
    const jobs = [job({ job: 7, state: 'done' }), job({ job: 3 }), job({ job: 9, state: 'failed' }), job({ job: 1, state: 'queued' }), job({ job: 5, state: 'paused' })];
    const { rows, more } = P.fileRows(live(), jobs);
    assert.deepEqual(rows.map((r) => r.job), [1, 3, 5]);
    assert.equal(more, 2);
    const root = tree('a', live({ files: jobs }), true, '', {});
    assert.deepEqual(classed(root, 'tp-frow').map((e) => e.attrs['data-job']), ['1', '3', '5']);
    assert.equal(M.textOf(classed(root, 'tp-fmore')[0]), 'and 2 more transfers');
    assert.deepEqual(P.fileRows(live(), jobs.slice(0, 3)).rows.map((r) => r.job), [3, 9, 7], 'finished latest first');
  });

  test('texts, notes, bars and buttons by state and source', () => {
    const cases = [
      // [job, text, note, bar, pct, buttons]
      [job({ acked: 400, sent: 1000, rate_bps: 2500000 }), 'report.pdf - 40 %, 2.5 Mbit/s', '', 'pct', 40, ['pause', 'cancel']],
      [job({ acked: 999 }), 'report.pdf - 99 %', '', 'pct', 99, ['pause', 'cancel']],
      [job({ acked: 5000 }), 'report.pdf - 100 %', '', 'pct', 100, ['pause', 'cancel']],
      [job({ total: 0, acked: 10 }), 'report.pdf - 0 %', '', 'ind', 0, ['pause', 'cancel']],
      [job({ state: 'scanning', items: 4 }), 'report.pdf and 3 more - scanning', '', 'ind', 0, ['cancel']],
      [job({ state: 'queued' }), 'report.pdf - queued', '', 'ind', 0, ['cancel']],
      [job({ state: 'paused', acked: 500 }), 'report.pdf - paused', '', 'pct', 50, ['resume', 'cancel']],
      [job({ state: 'resuming', acked: 250 }), 'report.pdf - Resuming from 25 %', '', 'pct', 25, ['cancel']],
      [job({ state: 'resuming', acked: 0 }), 'report.pdf - resuming', '', 'pct', 0, ['cancel']],
      [job({ state: 'done', acked: 10 }), 'report.pdf - sent', 'saved in “Downloads/Corvane” on the host', 'none', 100, []],
      [job({ state: 'done', source: 'clipboard' }), 'report.pdf - pasted', "from the host's clipboard", 'none', 100, []],
      [job({ state: 'sending', source: 'clipboard', acked: 100 }), 'report.pdf - 10 %', "from the host's clipboard", 'pct', 10, ['cancel']],
      [job({ state: 'paused', source: 'clipboard_out' }), 'report.pdf - paused', 'pasted on the host', 'pct', 0, ['cancel']],
      [job({ state: 'done', source: 'clipboard_out', skipped: 2 }), 'report.pdf - sent', 'pasted on the host · 2 items skipped', 'none', 100, []],
      [job({ state: 'cancelled', acked: 300, skipped: 1 }), 'report.pdf - cancelled', '1 item skipped', 'pct', 30, []],
      [job({ state: 'failed', code: '0X0101', source: 'clipboard_out' }), 'report.pdf - ' + I.t('files.err.file_access_denied_local'), 'pasted on the host', 'pct', 0, []],
      [job({ state: 'failed', code: 'bogus' }), 'report.pdf - ' + I.t('files.err.unknown'), '', 'pct', 0, []],
      [job({ state: 'strange' }), 'report.pdf - ', '', 'pct', 0, ['cancel']],
      [job({ state: 'queued', name: 'photo\u202Efdp.exe' }), 'photofdp.exe - queued', '', 'ind', 0, ['cancel']],
    ];
    for (const [j, text, note, bar, pct, buttons] of cases) {
      const [row] = P.fileRows(live(), [j]).rows;
      assert.deepEqual([row.text, row.note, row.bar, row.pct, row.buttons], [text, note, bar, pct, buttons], JSON.stringify(j));
    }
  });

  test('the rate in the language\'s number format', () => {
    I.setLang(I.bundleOf('de', I.catalogs));
    try {
      assert.match(P.fileRows(live(), [job({ rate_bps: 12340000 })]).rows[0].text, /12,3 /);
    } finally {
      I.setLang(I.bundleOf('en', I.catalogs));
    }
  });

  test('jobs without a whole number, and lists that are not lists, give no rows', () => {
    for (const jobs of [[job({ job: null }), job({ job: 1.5 }), { state: 'sending' }, null, 'x'], null, undefined, {}]) {
      assert.deepEqual(P.fileRows(live({ files: jobs }), jobs), { rows: [], more: 0 });
    }
  });

  test('sending files is allowed in a live session whose host takes them', () => {
    const cases = [
      [live(), true],
      [live({ video: R.videoView({ files: 'to_host' }) }), true],
      [live({ video: R.videoView({ files: 'from_host' }) }), false],
      [live({ video: R.videoView({ files: null }) }), false],
      [live({ contract: 1 }), false],
      [live({ state: 'stalled' }), false],
      [null, false],
    ];
    for (const [s, want] of cases) assert.equal(P.filesAllowed(s), want, JSON.stringify(s && [s.state, s.contract, s.video && s.video.files]));
  });
});

describe('the markup', () => {
  test('the bar: left part, metric boxes, buttons in their order with icon and label apart', () => {
    const root = tree('a', live(), true, '', {});
    const bar = root.children[0];
    assert.equal(bar.attrs.class, 'top-panel');
    assert.deepEqual(bar.children.map((c) => c.attrs.class), ['tp-sec tp-left', 'tp-metrics', 'tp-sec tp-actions']);
    const left = bar.children[0];
    assert.deepEqual(left.children.map((c) => [c.name, c.attrs.class]),
      [['span', 'dot ok'], ['span', 'tp-state'], ['span', 'badge accent'], ['span', 'tp-host']]);
    assert.deepEqual(left.children.slice(1).map(M.textOf), ['Connected', 'direct', 'office-pc']);
    assert.equal(left.children[3].attrs.title, 'office-pc');
    // The path badge speaks the panel's language.
    const badgeIn = (lang, path) => {
      I.setLang(I.bundleOf(lang, I.catalogs));
      try {
        return M.textOf(classed(tree('a', live({ path }), true, '', {}), 'badge')[0]);
      } finally {
        I.setLang(I.bundleOf('en', I.catalogs));
      }
    };
    assert.deepEqual([badgeIn('ru', 'direct'), badgeIn('ru', 'relay'), badgeIn('de', 'direct'), badgeIn('en', 'relay')],
      ['напрямую', 'через relay', 'direkt', 'via relay']);
    const metric = bar.children[1].children[0];
    assert.deepEqual([metric.attrs.class, metric.children.map((c) => c.attrs.class), metric.children.map(M.textOf)], ['tp-metric', ['k', 'v'], ['RTT', '13 ms']]);
    assert.deepEqual(actions(root), ['resolution', 'scale', 'monitor', 'cursor', 'capture', 'ctrl_cmd', 'audio', 'clipboard', 'files', 'clock', 'minimize', 'move', 'fullscreen', 'quit']);
    const res = byAction(root, 'resolution');
    assert.deepEqual(res.children.map((c) => c.attrs.class), ['tp-ic', 'tp-label tp-resolution-label']);
    assert.equal(res.attrs.title, res.attrs['aria-label']);
    assert.equal(byAction(root, 'scale').children[1].attrs.class, 'tp-label tp-scale-label');
    assert.deepEqual(classed(root, 'tp-key').map((e) => e.attrs['data-action']), ['move', 'fullscreen', 'quit']);
    const volume = M.byAttr(root, 'data-action', 'volume')[0];
    assert.deepEqual([volume.name, volume.attrs.type, volume.attrs.class, volume.attrs.min, volume.attrs.max, volume.attrs.step, volume.attrs.value],
      ['input', 'range', 'tp-volume', '0', '100', '5', '55']);
    assert.equal(volume.attrs.title, 'Host audio volume: 55 %');
    assert.deepEqual(M.safetyProblems(root), []);
    assert.equal(classed(root, 'tp-files').length, 0, 'no list area with nothing to show');
  });

  test('theme c: the line bar, each metric one span of name, blank and value', () => {
    const root = tree('c', live(), true, '', {});
    assert.equal(root.children[0].attrs.class, 'panel-line');
    const metrics = classed(root, 'tp-metrics')[0].children;
    assert.deepEqual(metrics.map((m) => [m.name, M.textOf(m)]).slice(0, 3), [['span', 'RTT 13 ms'], ['span', 'Rate 48.2 Mbit/s'], ['span', 'FPS 120']]);
  });

  test('enabled, on and tooltips follow the session', () => {
    const state = (root, a) => {
      const b = byAction(root, a);
      return b ? [Object.prototype.hasOwnProperty.call(b.attrs, 'disabled') ? 'off' : 'en', b.attrs['aria-pressed'], b.attrs.title] : null;
    };
    const full = tree('a', live({ scale: 'stretch', pointer_captured: true, audio: false, video: R.videoView({ ctrl_as_cmd: 'on', clipboard_sync: 'off', local_cursor: true }) }), false, '', { resMenu: true, monMenu: true });
    assert.deepEqual(state(full, 'scale'), ['en', 'true', 'Scale: Stretch. Next: Fit']);
    assert.deepEqual(state(full, 'capture'), ['en', 'true', 'Mouse captured. Release (Ctrl+Alt+Shift+Z)']);
    assert.deepEqual(state(full, 'cursor'), ['en', 'true', 'The local cursor is on - turn it off']);
    assert.deepEqual(state(full, 'audio'), ['en', 'false', 'Host sound is off - turn it on']);
    assert.deepEqual(state(full, 'ctrl_cmd'), ['en', 'true', 'Ctrl works as Cmd on the Mac host - turn off']);
    assert.deepEqual(state(full, 'clipboard'), ['en', 'false', 'The shared clipboard is off - turn it on']);
    assert.deepEqual(state(full, 'clock'), ['en', 'false', 'The panel stays shown - let it hide by itself']);
    assert.deepEqual(state(full, 'resolution'), ['en', 'true', 'Resolution: as host']);
    assert.deepEqual(state(full, 'monitor'), ['en', 'true', 'Choose the host monitor']);
    assert.ok(M.byAttr(full, 'data-action', 'volume')[0].attrs.disabled !== undefined, 'the slider waits while not listening');
    assert.ok(classed(full, 'tp-svg').length > 0);

    // Idle or an older contract: only the clock and quit work; the capture keys of a Mac viewer.
    const idle = tree('a', R.sessionStatus(), true, '', { resMenu: true, monMenu: true, filesMenu: true, mac: true });
    assert.deepEqual(actions(idle), ['resolution', 'scale', 'monitor', 'capture', 'audio', 'clipboard', 'files', 'clock', 'minimize', 'fullscreen', 'quit']);
    for (const a of ['resolution', 'scale', 'monitor', 'capture', 'audio', 'clipboard', 'files', 'minimize', 'fullscreen']) assert.equal(state(idle, a)[0], 'off', a);
    assert.deepEqual([state(idle, 'clock')[0], state(idle, 'quit')[0]], ['en', 'en']);
    assert.deepEqual([state(idle, 'resolution')[2], state(idle, 'monitor')[2], state(idle, 'audio')[2], state(idle, 'files')[2]],
      ['Changing the resolution is not available', 'Switching the monitor is not available', 'The host sends no sound', 'Sending files to this host is not allowed']);
    assert.equal(classed(idle, 'tp-files').length, 0, 'no menu opens while its button is disabled');
    assert.equal(M.byAttr(idle, 'data-action', 'volume').length, 0);
    const mac = tree('a', live({ pointer_captured: true }), true, '', { mac: true, filesMenu: true });
    assert.equal(state(mac, 'capture')[2], 'Mouse captured. Release (Control+Option+Shift+Z)');
    assert.equal(classed(mac, 'tp-fmenu').length, 0, 'a Mac viewer opens its own dialog');

    const oneMonitor = live();
    oneMonitor.host_display.monitors.pop();
    assert.deepEqual(state(tree('a', oneMonitor, true, '', {}), 'monitor').slice(0, 1).concat(state(tree('a', oneMonitor, true, '', {}), 'monitor')[2]),
      ['off', 'The host has one monitor']);
    const noDevice = tree('a', live({ telemetry: R.telemetryView({ audio_output_error: 5 }) }), true, '', {});
    assert.deepEqual(state(noDevice, 'audio'), ['off', 'false', 'This computer has no working sound output']);
  });

  test('the list area in its order, with the menus, the transfers and the rest', () => {
    const s = live({
      telemetry: R.telemetryView({ audio_output_error: 0x80070490 }),
      files: [job({ job: 4, acked: 500 }), job({ job: 5, state: 'queued' })],
      resolution: { request_id: 1, mode: 'custom', width: 1920, height: 1080, refresh_hz: 60, result: 'ok', requested_width: 1920, requested_height: 1080, requested_refresh_hz: 60, seq: 1 },
    });
    const root = tree('b', s, true, 'A notice', { resMenu: true, monMenu: true, filesMenu: true, update: '0.5.0' });
    const list = classed(root, 'tp-files')[0];
    assert.deepEqual([list.attrs.role, list.attrs['aria-label']], ['region', 'File transfers']);
    assert.deepEqual(list.children.map((c) => c.attrs.class),
      ['tp-notice', 'tp-notice tp-audio', 'tp-notice tp-update', 'tp-rmenu', 'tp-rmenu tp-mmenu', 'tp-fmenu', 'tp-frow sending', 'tp-frow queued']);
    assert.deepEqual(list.children.slice(0, 3).map((c) => [c.attrs.role, c.attrs.title === M.textOf(c)]), [['status', true], ['status', true], ['status', true]]);
    assert.equal(M.textOf(list.children[1]), 'Audio: output device unavailable (0x80070490)');
    const rmenu = list.children[3];
    assert.equal(M.textOf(classed(rmenu, 'tp-rnow')[0]), 'Host now: 1920×1080, 60 Hz');
    assert.deepEqual(M.byAttr(rmenu, 'data-res').map((e) => [e.attrs['data-res'], e.attrs['data-action'], e.attrs.class]), [
      ['client', 'res_pick', 'tp-pick'], ['host', 'res_pick', 'tp-pick'],
      ['2560x1440', 'res_pick', 'tp-pick'], ['2560x1440@144', 'res_pick', 'tp-pick tp-rate'], ['2560x1440@60', 'res_pick', 'tp-pick tp-rate'],
      ['1920x1080', 'res_pick', 'tp-pick on'],
    ]);
    assert.equal(classed(rmenu, 'tp-rlist')[0].children.every((g) => g.attrs.class === 'tp-rgrp'), true);
    assert.deepEqual(M.byAttr(list.children[4], 'data-display').map((e) => [e.attrs['data-display'], e.attrs['data-action'], e.attrs.class]),
      [['1', 'mon_pick', 'tp-pick on'], ['2', 'mon_pick', 'tp-pick']]);
    assert.deepEqual(M.all(list.children[5], (e) => e.name === 'button').map((e) => [e.attrs['data-action'], M.textOf(e)]),
      [['files_pick_files', 'Send files…'], ['files_pick_folder', 'Send a folder…']]);
    const [sending, queued] = list.children.slice(6);
    assert.equal(sending.attrs['data-job'], '4');
    assert.deepEqual(classed(sending, 'tp-ftext')[0].children.map((c) => c.attrs.class), ['tp-fname']);
    const bar = classed(sending, 'tp-fbar')[0];
    assert.deepEqual([bar.attrs.class, bar.attrs.role, bar.attrs['aria-valuemin'], bar.attrs['aria-valuemax'], bar.attrs['aria-valuenow'], bar.children[0].name, bar.children[0].attrs['data-pct']],
      ['tp-fbar', 'progressbar', '0', '100', '50', 'i', '50']);
    const ind = classed(queued, 'tp-fbar')[0];
    assert.deepEqual([ind.attrs.class, ind.attrs['aria-valuenow'], ind.children[0].attrs['data-pct']], ['tp-fbar ind', undefined, undefined]);
    assert.deepEqual(classed(sending, 'tp-fbtn').map((b) => [b.attrs['data-action'], b.attrs['data-job'], b.attrs.title]),
      [['files_pause', '4', 'Pause'], ['files_cancel', '4', 'Cancel the transfer']]);
    // The given job list wins over the status's (the tracker drops finished ones).
    assert.equal(classed(tree('b', s, true, '', { files: [] }), 'tp-frow').length, 0);
    // The host-audio line only without an own-device error.
    const missing = tree('a', live({ telemetry: R.telemetryView({ host_audio_missing: true }) }), true, '', {});
    assert.deepEqual(classed(missing, 'tp-notice').map((e) => e.attrs.class), ['tp-notice tp-host-audio']);
  });

  test('every text is escaped, quotes too; bidirectional controls leave monitor names', () => {
    const h = R.HOSTILE.mixed;
    const s = live({ target: h, path: h, text: h, message_key: null, state: 'stalled', files: [job({ name: h, state: 'queued' })] });
    s.host_display.monitors[1].name = '\u202Eevil\u2066 ' + h;
    const markup = P.render('a', s, true, h, { monMenu: true, update: h });
    const root = M.parse(markup);
    assert.deepEqual(M.safetyProblems(root), []);
    assert.ok(!markup.includes("'"), 'the single quote is a character reference too');
    assert.equal(M.textOf(classed(root, 'tp-host')[0]), h);
    assert.equal(M.textOf(classed(root, 'tp-state')[0]), h);
    assert.equal(M.textOf(classed(root, 'badge')[0]), '-', 'a path is shown only as relay or direct');
    assert.equal(M.textOf(classed(root, 'tp-notice')[0]), h);
    assert.ok(M.textOf(classed(root, 'tp-fname')[0]).startsWith(h));
    // Monitor switching needs a connected session, so the stalled one shows no menu; connected:
    s.state = 'connected';
    const item = M.byAttr(tree('a', s, true, '', { monMenu: true }), 'data-display', '2')[0];
    assert.equal(M.textOf(item), '2 - evil ' + h + ' 1920×1080');
  });

  test('statuses with missing, null or odd members draw without failing', () => {
    const odd = [
      undefined, null, {}, R.sessionStatus({ state: 'connected', contract: 2 }),
      live({ video: null, telemetry: null, host_display: null, resolution: null, files: null, volume: NaN, scale: 'zoom' }),
      live({ host_display: { modes: [], monitors: [{ id: 0 }, null], native: { rates: [0, NaN, 2000] } }, volume: 250 }),
    ];
    for (const s of odd) {
      const root = tree('a', s, undefined, undefined, { resMenu: true, monMenu: true, filesMenu: true });
      assert.deepEqual(M.safetyProblems(root), []);
      assert.ok(actions(root).includes('quit'));
    }
    const clamped = M.byAttr(tree('a', odd[5], true, '', {}), 'data-action', 'volume')[0];
    assert.equal(clamped.attrs.value, '100');
  });
});

describe('icons', () => {
  test('line icons in a 20 px box of the 24 grid, hidden from assistive technology', () => {
    const svg = M.all(tree('a', live(), true, '', {}), (e) => e.name === 'svg')[0];
    assert.deepEqual(
      [svg.attrs.class, svg.attrs.viewbox, svg.attrs.width, svg.attrs.height, svg.attrs.fill, svg.attrs.stroke, svg.attrs['stroke-width'], svg.attrs['aria-hidden'], svg.attrs.focusable],
      ['tp-svg', '0 0 24 24', '20', '20', 'none', 'currentColor', '2', 'true', 'false']);
  });

  test('equal their drawings in lucide-static', (t) => {
    assert.equal(Object.keys(P.ICON).length, 22);
    assertLucideDrawings(t, P.ICON, (name) => '<svg>' + P.ICON[name].shapes + '</svg>');
  });
});

test('every text resolves from the panel\'s reduced bundle alone, in ru, en and de', () => {
  const FAMILIES = ['panel.', 'session.', 'files.', 'common.', 'encoder.short.'];
  const reduced = (cat) => Object.fromEntries(Object.entries(cat).filter(([k]) => FAMILIES.some((f) => k.startsWith(f))));
  const rich = live({
    files: [job({ job: 1, rate_bps: 1e6, acked: 10 }), job({ job: 2, state: 'paused', items: 3 }), job({ job: 3, state: 'failed', code: '0x0108' }),
      job({ job: 4, state: 'done', source: 'clipboard', skipped: 2 }), job({ job: 5, state: 'done' })],
    telemetry: R.telemetryView({ audio_output_error: 7 }),
    resolution: { request_id: 4, mode: 'client', width: 1920, height: 1080, refresh_hz: 59.94, result: 'nearest', requested_width: 2560, requested_height: 1600, requested_refresh_hz: 75, seq: 2 },
    client_monitor: { width: 2560, height: 1600 },
    video: R.videoView({ encoder: 'vpl', codec: 'h264', chroma: 'yuv420' }),
  });
  const states = [
    [rich, { resMenu: true, update: '1.0' }], [rich, { monMenu: true }], [rich, { filesMenu: true }],
    [R.sessionStatus({ state: 'connecting', message_key: null, text: '' }), {}],
    [live({ telemetry: R.telemetryView({ host_audio_missing: true }), video: R.videoView({ clipboard_sync: 'off', ctrl_as_cmd: 'on' }) }), { mac: true }],
  ];
  const RAW_KEY = /\b(panel|session|files|common|encoder)\.[a-z_]+(\.[a-z_]+)*\b/;
  try {
    for (const l of ['ru', 'en', 'de']) {
      const fb = {};
      for (const c of ['en', 'ru']) {
        if (c !== l) for (const [k, v] of Object.entries(reduced(I.catalogs[c]))) if (!(k in fb)) fb[k] = v;
      }
      I.setLang({ language: l, lang: l, strings: reduced(I.catalogs[l]), fallback: fb });
      for (const [s, o] of states) {
        for (const theme of ['a', 'c']) {
          for (const text of M.visibleTexts(tree(theme, s, theme === 'a', '', o))) assert.doesNotMatch(text, RAW_KEY, `${l}: ${text}`);
        }
      }
      const holder = P.notices(null, { setTimeout: () => 1, clearTimeout: () => {} });
      for (const key of ['panel.files.not_sent', 'panel.monitor.not_sent', 'panel.res.not_sent']) {
        holder.show(key);
        assert.doesNotMatch(holder.text(), RAW_KEY, `${l}: ${key}`);
      }
      assert.ok(holder.update(rich));
      assert.doesNotMatch(holder.text(), RAW_KEY);
      assert.notEqual(I.t('panel.aria'), 'panel.aria');
    }
  } finally {
    I.setLang(I.bundleOf('en', I.catalogs));
  }
});

// An element whose layout follows its narrowing classes: each step frees `saves[i]` px; the
// content needs `need` px, the bar has `width` px less the right padding.
function fakePanel(width, need, saves) {
  const classes = new Set();
  const el = {
    style: { paddingRight: '' },
    classList: {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      contains: (c) => classes.has(c),
    },
    querySelector: () => ({ getBoundingClientRect: () => ({ width: el.width }) }),
    width,
    need,
    classes,
  };
  el.test = () => {
    let needed = el.need;
    P.FIT.forEach((c, i) => {
      if (classes.has(c)) needed -= saves[i];
    });
    return needed > el.width - (parseFloat(el.style.paddingRight) || 0);
  };
  return el;
}

describe('narrowing', () => {
  test('steps in their order while something is cut off; none when it all fits', () => {
    const saves = [100, 60, 200, 40];
    const cases = [[1000, 0, []], [850, 1, ['fit-labels']], [700, 3, ['fit-labels', 'fit-state', 'fit-metrics']], [500, 4, P.FIT.slice()], [100, 4, P.FIT.slice()]];
    for (const [width, level, classes] of cases) {
      const el = fakePanel(width, 900, saves);
      assert.equal(P.fit(el, el.test), level, String(width));
      assert.deepEqual([...el.classes], classes);
    }
  });

  test('a dropped part comes back only with 24 px to spare; the padding is put back', () => {
    const el = fakePanel(850, 900, [100, 60, 200, 40]);
    el.style.paddingRight = '3px';
    assert.equal(P.fit(el, el.test), 1);
    el.width = 910;
    assert.equal(P.fit(el, el.test), 1, '10 px free is not enough');
    assert.deepEqual([...el.classes], ['fit-labels']);
    el.width = 924;
    assert.equal(P.fit(el, el.test), 0, '24 px free');
    assert.equal(el.style.paddingRight, '3px');
    el.width = 700;
    assert.equal(P.fit(el, el.test), 3, 'narrowing needs no headroom');
  });

  test('a bar not laid out keeps its steps', () => {
    const el = fakePanel(0, 900, [100, 60, 200, 40]);
    el.classes.add('fit-labels');
    el.classes.add('fit-state');
    assert.equal(P.fit(el, el.test), 2);
    assert.deepEqual([...el.classes], ['fit-labels', 'fit-state']);
  });

  test('cut off: content over 1 px wider than the bar, or a left part past the section by over 0.5 px', () => {
    const rect = (right) => ({ getBoundingClientRect: () => ({ right }), getClientRects: () => [1], classList: { contains: () => false } });
    const panel = (scroll, client, parts) => ({
      querySelector: () => ({
        scrollWidth: scroll,
        clientWidth: client,
        querySelector: () => ({ getBoundingClientRect: () => ({ right: 300 }), children: parts }),
      }),
    });
    const host = { getBoundingClientRect: () => ({ right: 900 }), getClientRects: () => [1], classList: { contains: (c) => c === 'tp-host' } };
    const hidden = { getBoundingClientRect: () => ({ right: 900 }), getClientRects: () => [], classList: { contains: () => false } };
    assert.equal(P.clipped(panel(801, 800, [])), false);
    assert.equal(P.clipped(panel(802, 800, [])), true);
    assert.equal(P.clipped(panel(800, 800, [rect(300.5), host, hidden])), false, 'the target and hidden parts do not count');
    assert.equal(P.clipped(panel(800, 800, [rect(300.6)])), true);
    assert.equal(P.clipped({ querySelector: () => null }), false);
  });
});

test('progress bars get their widths through the style object', () => {
  const bar = (pct) => ({ style: {}, getAttribute: () => pct });
  const bars = [bar('40'), bar('250'), bar('-3'), bar('abc')];
  const el = { querySelectorAll: (sel) => (sel === '.tp-fbar i[data-pct]' ? bars : []) };
  assert.equal(P.applyBars(el), 4);
  assert.deepEqual(bars.map((b) => b.style.width), ['40%', '100%', '0%', '0%']);
  assert.equal(P.applyBars(null), 0);
});
