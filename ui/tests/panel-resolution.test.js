'use strict';
// The session panel's resolution logic: the short menu drawn from the host's modes with its
// rate chips, the size the host picks for a request (seen through "As on the client"), the
// action line of a menu value and the notice of a request met only in part.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const P = require('../js/panel.js');

I.setLang(I.bundleOf('en', I.catalogs));
const mode = (w, h, rates) => ({ width: w, height: h, rates: rates || [60] });
const status = (o) => Object.assign({ state: 'connected', resolution: null, client_monitor: null, host_display: null, video: null }, o);
const sizes = (menu) => menu.items.slice(2).map((i) => i.value);

describe('the short menu', () => {
  test('the fixed sizes without a list of modes, or with only modes beyond the limits', () => {
    const want = P.RES_SIZES.map((s) => s.w + 'x' + s.h);
    for (const modes of [undefined, [], [mode(5120, 2880), mode(600, 400), mode(1920.5, 1080), null, 'x']]) {
      const m = P.resolutionMenu(status({ host_display: modes === undefined ? null : { modes } }));
      assert.deepEqual(sizes(m), want, JSON.stringify(modes));
      assert.ok(m.items.slice(2).every((i) => i.chips.length === 0));
    }
  });

  test('standard sizes first, extra ones up to four, then the rest by area, largest first', () => {
    const rows = [
      [[mode(1920, 1080), mode(1280, 1024)], ['1920x1080', '1280x1024']],
      [[mode(3840, 2160), mode(2560, 1440), mode(1920, 1080), mode(1600, 900), mode(1280, 720), mode(2560, 1600)],
        ['3840x2160', '2560x1440', '1920x1080', '1600x900', '1280x720']],
      [[mode(1920, 1080), mode(2560, 1600), mode(1280, 800), mode(1024, 768), mode(800, 600), mode(1366, 768)],
        ['2560x1600', '1920x1080', '1366x768', '1280x800']],
      [[mode(1920, 1080), mode(1024, 768), mode(1152, 864), mode(800, 600), mode(640, 480)],
        ['1920x1080', '1152x864', '1024x768', '800x600']],
    ];
    for (const [modes, want] of rows) assert.deepEqual(sizes(P.resolutionMenu(status({ host_display: { modes } }))), want, JSON.stringify(want));
  });

  test('chips: the native rate unless it counts as 60, and the 60 Hz rate closest to 60, reading "60"', () => {
    const modes = [mode(2560, 1440, [144, 120, 59.94, 60]), mode(1920, 1080, [144, 59]), mode(1280, 720, [30])];
    const chips = (native) => {
      const m = P.resolutionMenu(status({ host_display: { native: { width: 2560, height: 1440, rates: native }, modes } }));
      return m.items.slice(2).map((i) => [i.value, i.chips.map((c) => [c.value, c.text])]);
    };
    assert.deepEqual(chips([144]), [
      ['2560x1440', [['2560x1440@144', '144 Hz'], ['2560x1440@60', '60 Hz']]],
      ['1920x1080', [['1920x1080@144', '144 Hz'], ['1920x1080@59', '60 Hz']]],
      ['1280x720', []],
    ]);
    // A native rate of 60 Hz: one rate a size, so no chips; the size sends itself alone.
    assert.deepEqual(chips([59.94]), [['2560x1440', []], ['1920x1080', []], ['1280x720', []]]);
    assert.deepEqual(chips([0, NaN, 2000]), [['2560x1440', []], ['1920x1080', []], ['1280x720', []]]);
  });

  test('the items on: client, host, or the custom size and its chip of the same rate', () => {
    const host_display = { native: { width: 2560, height: 1440, rates: [144] }, modes: [mode(2560, 1440, [144, 60])] };
    const on = (resolution) => {
      const m = P.resolutionMenu(status({ host_display, resolution }));
      return m.items.flatMap((i) => [i.on ? i.value : null, ...i.chips.map((c) => (c.on ? c.value : null))]).filter(Boolean);
    };
    assert.deepEqual(on(null), ['host']);
    assert.deepEqual(on({ mode: 'client', width: 2560, height: 1440 }), ['client']);
    assert.deepEqual(on({ mode: 'custom', width: 2560, height: 1440, refresh_hz: 59.94 }), ['2560x1440', '2560x1440@60']);
    assert.deepEqual(on({ mode: 'custom', width: 2560, height: 1440, refresh_hz: 143.8 }), ['2560x1440', '2560x1440@144']);
  });
});

describe('the host pick, as "As on the client" shows it', () => {
  test('exact, else the largest fitting size of the same aspect, else the closest aspect, else the smallest', () => {
    const modes = [mode(3840, 2160), mode(2560, 1440), mode(1920, 1080), mode(1024, 768), mode(1280, 1024)];
    const client = (w, h) => P.resolutionMenu(status({ host_display: { modes }, client_monitor: { width: w, height: h } })).items[0].text;
    assert.equal(client(1920, 1080), 'As on the client - 1920×1080');
    assert.equal(client(3440, 1440), 'As on the client - 2560×1440 (closest to 3440×1440)');
    assert.equal(client(2560, 1600), 'As on the client - 2560×1440 (closest to 2560×1600)');
    assert.equal(client(800, 600), 'As on the client - 1024×768 (closest to 800×600)');
    assert.equal(P.resolutionMenu(status({ host_display: { modes } })).items[0].text, 'As on the client');
  });

  test('"now" and "As on the host" with the rate in the language\'s number format', () => {
    const s = status({ host_display: { native: { width: 1920, height: 1080, rates: [59.94] } }, resolution: { mode: 'host', width: 1920, height: 1080, refresh_hz: 59.9401 } });
    const m = P.resolutionMenu(s);
    assert.equal(m.now, 'Host now: 1920×1080, 59.94 Hz');
    assert.equal(m.items[1].text, 'As on the host - 1920×1080, 59.94 Hz');
    I.setLang(I.bundleOf('de', I.catalogs));
    assert.match(P.resolutionMenu(s).now, /59,94/);
    I.setLang(I.bundleOf('en', I.catalogs));
    assert.equal(P.resolutionMenu(status({ video: { width: 1280, height: 720 } })).now, 'Host now: 1280×720');
    assert.equal(P.resolutionMenu(status({})).now, '');
  });
});

test('an action only for a value of the menu drawn for the status', () => {
  const s = status({ host_display: { native: { width: 2560, height: 1440, rates: [144] }, modes: [mode(2560, 1440, [144, 59.94])] } });
  assert.equal(P.resolutionAction('client', s), 'resolution client');
  assert.equal(P.resolutionAction('2560x1440@59.94', s), 'resolution 2560x1440@59.94');
  assert.equal(P.resolutionAction('2560x1440', s), 'resolution 2560x1440');
  for (const v of ['1920x1080', '2560x1440@60', '', null, 7, 'resolution host', ' host']) assert.equal(P.resolutionAction(v, s), null, String(v));
});

describe('the notice of a request met in part', () => {
  const notice = (r, extra) => P.resolutionNotice(status(Object.assign({ resolution: Object.assign({ request_id: 7, mode: 'custom', seq: 3 }, r) }, extra)));

  test('the host reverting by itself, once per report', () => {
    assert.deepEqual(notice({ request_id: 0, result: 'failed', seq: 9 }), { id: 'revert:9', key: 'panel.res.reverted', args: {} });
  });

  test('the nearest size, with rates only when the rate was missed by 0.5 Hz or more', () => {
    const base = { result: 'nearest', requested_width: 2560, requested_height: 1600, width: 2560, height: 1440 };
    assert.deepEqual(notice(base), { id: 7, key: 'panel.res_notice', args: { requested: '2560×1600', actual: '2560×1440' } });
    assert.equal(notice({ ...base, width: 2560, height: 1600, requested_refresh_hz: 60, refresh_hz: 59.94 }), null, 'within 0.5 Hz at the same size');
    assert.deepEqual(notice({ ...base, width: 2560, height: 1600, requested_refresh_hz: 75, refresh_hz: 60 }).args,
      { requested: '2560×1600, 75 Hz', actual: '2560×1600, 60 Hz' });
  });

  test('none for another result, a missing size, or "As on the client" answered with the host\'s own pick', () => {
    const base = { result: 'nearest', requested_width: 3440, requested_height: 1440, width: 2560, height: 1440 };
    assert.equal(notice({ ...base, result: 'ok' }), null);
    assert.equal(notice({ ...base, width: 0 }), null);
    assert.equal(notice({ ...base, requested_height: undefined }), null);
    assert.equal(P.resolutionNotice(status({})), null);
    const host_display = { modes: [mode(2560, 1440), mode(1920, 1080)] };
    assert.equal(notice({ ...base, mode: 'client' }, { host_display }), null);
    assert.notEqual(notice({ ...base, mode: 'client', width: 1920, height: 1080 }, { host_display }), null);
  });
});
