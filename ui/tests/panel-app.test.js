'use strict';
// The session panel window's script on a fake window, bridge and clock: start-up and what wins
// over the program's answer, the queue of interface events, the end of a session, the held
// button, the height report and what each click sends; and the bridge a viewer hosting the page
// installs, on a fake message channel.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const I = require('../js/i18n.js');
const App = require('../js/panel-app.js');
const Bridge = require('../js/panel-bridge.js');
const M = require('./lib/markup.js');
const R = require('./lib/records.js');
const { fakeClock } = require('./lib/clock.js');

I.setLang(I.bundleOf('en', I.catalogs));

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise(setImmediate);
};

// An element the script looks at: attributes, listeners, the markup it was given, the list
// area's height (listHeight) while the markup has one.
function fakeElement() {
  const attrs = {};
  const listeners = {};
  const classes = new Set();
  let html = '';
  const el = {
    writes: 0,
    listHeight: 20.4,
    style: {},
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c), contains: (c) => classes.has(c) },
    setAttribute: (k, v) => { attrs[k] = String(v); },
    getAttribute: (k) => (k in attrs ? attrs[k] : null),
    addEventListener: (type, fn) => { (listeners[type] = listeners[type] || []).push(fn); },
    removeEventListener: (type, fn) => { listeners[type] = (listeners[type] || []).filter((f) => f !== fn); },
    listeners,
    contains: (t) => t.inside !== false,
    querySelector: (sel) => {
      if (sel === '.tp-files') return html.includes('class="tp-files"') ? { getBoundingClientRect: () => ({ height: el.listHeight }) } : null;
      const m = /^\[data-action="(.*)"\]$/.exec(sel);
      return m ? target(m[1]) : null;
    },
    querySelectorAll: () => [],
    get innerHTML() { return html; },
    set innerHTML(v) { html = v; el.writes++; },
    fire(type, e) {
      for (const fn of (listeners[type] || []).slice()) fn(e);
    },
  };
  return el;
}

// A button (or the slider) as the event's target: what it carries read from the markup drawn.
function target(action, extra) {
  const attrs = Object.assign({ 'data-action': action }, extra);
  const t = {
    disabled: false,
    value: attrs.value,
    getAttribute: (k) => (k in attrs ? attrs[k] : null),
    setAttribute: (k, v) => { attrs[k] = String(v); },
    closest: () => t,
    attrs,
  };
  return t;
}

// The page with its bridge; answer(): the panel_ready answer, or a rejection when it throws.
function page(options) {
  const o = Object.assign({ answers: {} }, options);
  const clock = fakeClock();
  const el = fakeElement();
  const docListeners = {};
  const root = { className: 'v-a', attrs: { 'data-variant': 'a' } };
  const win = {
    __CORVANE_INIT__: { platform: o.mac ? 'macos' : 'windows' },
    document: {
      getElementById: (id) => (id === 'panel' ? el : null),
      documentElement: {
        set className(v) { root.className = v; },
        get className() { return root.className; },
        getAttribute: (k) => root.attrs[k],
        setAttribute: (k, v) => { root.attrs[k] = v; },
      },
    },
    addEventListener: (type, fn) => { (docListeners[type] = docListeners[type] || []).push(fn); },
    removeEventListener: (type, fn) => { docListeners[type] = (docListeners[type] || []).filter((f) => f !== fn); },
    docListeners,
  };
  const calls = [];
  const events = {};
  let readyAnswer;
  const ready = new Promise((resolve, reject) => { readyAnswer = { resolve, reject }; });
  const bridge = {
    listen(event, fn, opts) {
      (events[event] = events[event] || []).push({ fn, opts });
      return Promise.resolve(() => { events[event] = events[event].filter((l) => l.fn !== fn); });
    },
    invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === 'panel_ready') return ready;
      const a = o.answers[cmd];
      if (typeof a === 'function') return Promise.resolve().then(() => a(args));
      return Promise.resolve(a === undefined ? (cmd === 'panel_action' ? true : null) : a);
    },
  };
  const app = App.start({ window: win, bridge, timers: clock, now: () => 1700000000000, perf: { now: () => 105.4 } });
  const emit = (event, payload) => {
    for (const l of (events[event] || []).slice()) l.fn({ event, payload });
  };
  const answer = (over) => readyAnswer.resolve(Object.assign({
    session: live(), theme: 'a', i18n: I.bundleOf('en', I.catalogs), enabled: true, autohide: true, delay: 3000, pending: [], update: null,
  }, over));
  const sent = (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  const visibility = () => sent('panel_visible').map((a) => a.visible);
  const tree = () => M.parse(el.innerHTML);
  const click = (t, button) => el.fire('click', { target: t, button: button === undefined ? 0 : button, timeStamp: 100 });
  const press = (t) => el.fire('pointerdown', { target: t, button: 0, preventDefault: () => { t.prevented = true; } });
  return { app, el, win, root, clock, calls, events, emit, answer, fail: (e) => readyAnswer.reject(e), sent, visibility, tree, click, press };
}

const live = (o) => R.sessionStatus(Object.assign({
  state: 'connected', contract: 2, path: 'direct', target: 'office-pc', video: R.videoView(), telemetry: R.telemetryView(),
  pointer_captured: false, audio: true, scale: 'fit', volume: 50,
  host_display: {
    display_id: 1, native: { width: 1920, height: 1080, rates: [60] }, modes: [{ width: 1920, height: 1080, rates: [60] }],
    monitors: [{ id: 1, name: 'A', width: 1920, height: 1080, primary: true, virtual_display: false }, { id: 2, name: 'B', width: 1280, height: 1024, primary: false, virtual_display: false }],
  },
}, o));
const job = (o) => Object.assign({ job: 1, state: 'sending', source: null, name: 'a.bin', items: 1, files_done: 0, files_total: 1, sent: 0, acked: 0, total: 100, rate_bps: null, skipped: 0, code: null }, o);

describe('start-up', () => {
  test('listeners first, then panel_ready; values that came meanwhile win over the answer', async () => {
    const p = page();
    await settle();
    assert.deepEqual(Object.keys(p.events).sort(),
      ['language-changed', 'panel-notice', 'panel-ui', 'session-files', 'session-status', 'session-telemetry', 'theme-changed', 'update-status']);
    assert.deepEqual(p.events['language-changed'][0].opts, { target: 'panel' });
    assert.deepEqual(p.calls.map((c) => c[0]), ['panel_ready']);
    assert.equal(p.el.getAttribute('aria-label'), 'Session panel');
    p.emit('session-status', live({ target: 'early-target' }));
    p.emit('theme-changed', 'c');
    p.emit('language-changed', I.bundleOf('de', I.catalogs));
    p.emit('update-status', R.updateView({ supported: true, offered: true, latest: '9.9.9', phase: 'idle' }));
    assert.equal(p.el.writes, 0, 'nothing drawn before the answer');
    p.answer({ session: live({ target: 'answer-target' }), theme: 'b', i18n: I.bundleOf('ru', I.catalogs), update: '1.0.0' });
    assert.equal(await p.app.ready, true);
    await settle();
    const root = p.tree();
    assert.equal(M.textOf(M.all(root, (e) => e.attrs.class === 'tp-host')[0]), 'early-target');
    assert.equal(root.children[0].attrs.class, 'panel-line', 'theme c');
    assert.deepEqual([p.root.className, p.root.attrs['data-variant']], ['v-c', 'c']);
    assert.equal(I.lang(), 'de');
    assert.match(p.el.innerHTML, /9\.9\.9/);
    assert.deepEqual(p.visibility(), [true], 'revealed at start');
    p.clock.advance(3000);
    await settle();
    assert.deepEqual(p.visibility(), [true, false], 'hidden after the delay');
    I.setLang(I.bundleOf('en', I.catalogs));
  });

  test('an early panel_toggle is replayed after the answer\'s pending kinds', async () => {
    const p = page();
    await settle();
    p.emit('panel-ui', 'panel_toggle');
    assert.deepEqual(p.app.state().queue, ['panel_toggle']);
    p.answer({ pending: ['panel_toggle'] });
    await p.app.ready;
    await settle();
    // reveal → shown, the pending toggle hides, the queued one shows again.
    assert.deepEqual(p.visibility(), [true, false, true]);
    assert.deepEqual(p.app.state().queue, []);
  });

  test('switched off: nothing revealed or replayed, the queue emptied all the same', async () => {
    const p = page();
    await settle();
    p.emit('panel-ui', 'panel_toggle');
    p.answer({ enabled: false, pending: ['edge', 'panel_toggle'] });
    await p.app.ready;
    await settle();
    assert.deepEqual(p.visibility(), []);
    assert.deepEqual(p.app.state().queue, []);
    assert.ok(p.el.writes > 0, 'drawn for the controller all the same');
  });

  test('panel_ready refused: uninitialised, events kept, nothing drawn, no input handled', async () => {
    const p = page();
    await settle();
    p.fail('no');
    assert.equal(await p.app.ready, false);
    p.emit('session-status', live({ target: 'kept' }));
    p.emit('panel-ui', 'edge');
    p.click(target('quit'));
    p.press(target('quit'));
    await settle();
    assert.equal(p.app.state().status.target, 'kept');
    assert.deepEqual(p.app.state().queue, ['edge']);
    assert.equal(p.el.writes, 0);
    assert.deepEqual(p.calls.map((c) => c[0]), ['panel_ready']);
    assert.equal(p.app.state().pressed, false);
  });
});

const started = async (over, options) => {
  const p = page(options);
  await settle();
  p.answer(over);
  await p.app.ready;
  await settle();
  return p;
};

describe('the session as it goes on', () => {
  test('closing hides and stops it: later edges, failed jobs and notices reveal nothing', async () => {
    const p = await started({ autohide: false });
    assert.deepEqual(p.visibility(), [true]);
    p.emit('session-status', live({ state: 'closing' }));
    await settle();
    assert.deepEqual(p.visibility(), [true, false]);
    assert.equal(p.app.state().stopped, true);
    p.emit('panel-ui', 'edge');
    p.emit('panel-ui', 'panel_toggle');
    p.emit('session-files', [job({ state: 'failed' })]);
    p.emit('panel-notice', 'panel.files.not_sent');
    await settle();
    assert.deepEqual(p.visibility(), [true, false]);
    assert.deepEqual(p.app.state().queue, []);
  });

  test('a failed job reveals once; the same job later does not; an empty list starts over', async () => {
    const p = await started();
    p.clock.advance(3000);
    await settle();
    assert.deepEqual(p.visibility(), [true, false]);
    p.emit('session-files', [job({ job: 4, state: 'failed', code: '0x0103' })]);
    await settle();
    assert.deepEqual(p.visibility(), [true, false, true]);
    p.clock.advance(3000);
    p.emit('session-files', [job({ job: 4, state: 'failed', code: '0x0103' })]);
    p.emit('session-status', live({ files: [job({ job: 4, state: 'failed' })] }));
    await settle();
    assert.deepEqual(p.visibility(), [true, false, true, false]);
    p.emit('session-files', []);
    p.emit('session-files', [job({ job: 4, state: 'failed' })]);
    await settle();
    assert.deepEqual(p.visibility(), [true, false, true, false, true]);
  });

  test('menus close when their conditions go', async () => {
    const p = await started();
    p.click(target('resolution'));
    assert.equal(p.app.state().resMenu, true);
    p.emit('session-status', live({ video: R.videoView({ resolution_switch: false }) }));
    assert.equal(p.app.state().resMenu, false);
    p.click(target('monitor'));
    p.emit('session-status', live({ video: R.videoView({ display_switch: null }) }));
    assert.equal(p.app.state().monMenu, false);
    p.click(target('files'));
    assert.equal(p.app.state().filesMenu, true);
    p.emit('session-status', live({ state: 'stalled' }));
    assert.equal(p.app.state().filesMenu, false);
  });

  test('the list area\'s height is sent when it changes, rounded up with the gap', async () => {
    const p = await started();
    assert.deepEqual(p.sent('panel_extent'), [], 'nothing below the bar: 0 as before');
    p.emit('panel-notice', 'panel.res.not_sent');
    await settle();
    assert.deepEqual(p.sent('panel_extent'), [{ height: 27 }]);
    p.emit('session-telemetry', R.telemetryView({ rtt_ms: 40 }));
    await settle();
    assert.deepEqual(p.sent('panel_extent'), [{ height: 27 }], 'unchanged height, nothing sent');
    p.clock.advance(8000);
    await settle();
    assert.deepEqual(p.sent('panel_extent'), [{ height: 27 }, { height: 0 }], 'the notice gone');
  });
});

describe('input', () => {
  test('a held button puts redraws off until its release; the guard releases after 1.5 s', async () => {
    const p = await started();
    const writes = p.el.writes;
    p.press(target('scale'));
    p.emit('session-telemetry', R.telemetryView({ rtt_ms: 77 }));
    p.emit('session-telemetry', R.telemetryView({ rtt_ms: 78 }));
    assert.equal(p.el.writes, writes, 'no redraw while held');
    p.el.fire('pointerup', {});
    assert.equal(p.el.writes, writes, 'the click comes first');
    p.click(target('scale'));
    p.clock.advance(0);
    assert.equal(p.el.writes, writes + 1, 'one redraw after the release');
    assert.match(p.el.innerHTML, /78 ms/);
    // A release outside the window is never seen: the guard.
    p.press(target('quit'));
    p.emit('session-telemetry', R.telemetryView({ rtt_ms: 90 }));
    p.clock.advance(1499);
    assert.equal(p.el.writes, writes + 1);
    p.clock.advance(1);
    assert.equal(p.el.writes, writes + 2);
    // Another mouse button, or a disabled button, holds nothing.
    p.el.fire('pointerdown', { target: target('quit'), button: 2 });
    const off = target('files');
    off.disabled = true;
    p.press(off);
    assert.equal(p.app.state().pressed, false);
  });

  test('what each click sends', async () => {
    const p = await started({ autohide: true });
    p.click(target('quit'));
    p.click(target('scale'), 1);
    const dis = target('audio');
    dis.disabled = true;
    p.click(dis);
    p.click(target('files_cancel', { 'data-job': '0' }));
    p.click(target('files_cancel', { 'data-job': '2.5' }));
    p.click(target('files_pause', { 'data-job': 'x' }));
    p.click(target('files_resume', { 'data-job': '12' }));
    p.click(target('files_pick_folder'));
    p.click(target('mon_pick', { 'data-display': '01' }));
    p.click(target('mon_pick', { 'data-display': '2' }));
    p.click(target('res_pick', { 'data-res': '3840x2160' }), 0);
    p.click(target('res_pick', { 'data-res': '1920x1080' }));
    p.click(target('clock'));
    const move = target('move');
    p.press(move);
    p.el.fire('pointerup', {});
    p.click(move);
    await settle();
    assert.deepEqual(p.sent('panel_action'), [
      { action: 'quit', lag: 5, at: 1700000000000 },
      { action: 'files resume 12' },
      { action: 'files pick_folder' },
      { action: 'display 2' },
      { action: 'resolution 1920x1080' },
      { action: 'autohide off' },
      { action: 'move' },
    ]);
    assert.equal(move.prevented, true);
  });

  test('the menus are exclusive; a Mac viewer picks files in its own dialog', async () => {
    const p = await started();
    p.click(target('files'));
    p.click(target('resolution'));
    assert.deepEqual([p.app.state().filesMenu, p.app.state().resMenu, p.app.state().monMenu], [false, true, false]);
    assert.equal(M.all(p.tree(), (e) => e.attrs.class === 'tp-rmenu').length, 1);
    p.click(target('monitor'));
    assert.deepEqual([p.app.state().filesMenu, p.app.state().resMenu, p.app.state().monMenu], [false, false, true]);
    p.click(target('monitor'));
    assert.deepEqual([p.app.state().monMenu], [false]);
    const mac = await started({}, { mac: true });
    mac.click(target('files'));
    await settle();
    assert.equal(mac.app.state().filesMenu, false);
    assert.deepEqual(mac.sent('panel_action'), [{ action: 'files pick' }]);
    assert.equal(M.byAttr(mac.tree(), 'data-action', 'move').length, 0);
    assert.equal(M.byAttr(mac.tree(), 'data-action', 'cursor').length, 0);
  });

  test('a false answer shows the local notice; a failure\'s text becomes the tooltip', async () => {
    const p = await started({}, { answers: { panel_action: (a) => {
      if (a.action.startsWith('files')) return false;
      if (a.action === 'display 2') return false;
      throw { key: 'panel.res.na' };
    } } });
    p.click(target('files_pick_files'));
    await settle();
    assert.match(p.el.innerHTML, /The files were not sent/);
    p.click(target('mon_pick', { 'data-display': '2' }));
    await settle();
    assert.match(p.el.innerHTML, /The monitor was not switched/);
    const cap = target('capture');
    p.click(cap);
    await settle();
    assert.equal(cap.attrs.title, 'Changing the resolution is not available');
  });

  test('the volume slider: each step while dragging, saved on release', async () => {
    const p = await started();
    const slider = target('volume', { value: '55' });
    p.press(slider);
    p.el.fire('input', { target: slider });
    p.el.fire('change', { target: slider });
    await settle();
    assert.deepEqual(p.sent('panel_action'), [{ action: 'volume 55' }, { action: 'volume 55 save' }]);
    assert.equal(slider.attrs.title, 'Host audio volume: 55 %');
    assert.equal(slider.attrs['aria-label'], 'Host audio volume: 55 %');
  });

  test('unload stops the controller and removes every listener', async () => {
    const p = await started({ autohide: false });
    p.win.docListeners.unload[0]();
    await settle();
    assert.deepEqual(p.visibility(), [true, false]);
    for (const list of Object.values(p.events)) assert.equal(list.length, 0);
    for (const list of Object.values(p.el.listeners)) assert.equal(list.length, 0);
  });
});

describe('the bridge of a viewer hosting the page', () => {
  const install = () => {
    const posted = [];
    const win = {};
    const host = Bridge.install(win, (text) => posted.push(JSON.parse(text)));
    return { win, host, posted };
  };

  test('calls posted with ids from 1 and args {} when absent; replies settle them, once', async () => {
    const { win, host, posted } = install();
    assert.equal(win.__ZV_PANEL__, host);
    const a = win.__CORVANE__.invoke('panel_ready');
    const b = win.__CORVANE__.invoke('panel_action', { action: 'quit' });
    assert.deepEqual(posted, [{ id: 1, cmd: 'panel_ready', args: {} }, { id: 2, cmd: 'panel_action', args: { action: 'quit' } }]);
    host.reply(99, true, 'stray');
    host.reply(2, false, 'unknown panel action');
    host.reply(1, true, { theme: 'a' });
    host.reply(1, false, 'late');
    assert.deepEqual(await a, { theme: 'a' });
    await assert.rejects(b, (e) => e === 'unknown panel action');
  });

  test('events reach every listener on a copy of the list, past one that throws; removers work', async () => {
    const { win, host } = install();
    const seen = [];
    let removeSecond = null;
    await win.__CORVANE__.listen('panel-ui', () => {
      removeSecond();
      throw new Error('broken');
    });
    removeSecond = await win.__CORVANE__.listen('panel-ui', (e) => seen.push(e), { target: 'panel' });
    host.emit('panel-ui', 'edge');
    assert.deepEqual(seen, [{ event: 'panel-ui', payload: 'edge' }], 'still called this once');
    host.emit('panel-ui', 'edge');
    assert.equal(seen.length, 1);
    host.emit('other', 1);
  });

  test('a post that throws rejects the call', async () => {
    const win = {};
    Bridge.install(win, () => { throw new Error('gone'); });
    await assert.rejects(win.__CORVANE__.invoke('panel_ready'), /gone/);
  });
});
