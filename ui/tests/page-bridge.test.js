'use strict';
// The bridge the program injects into its own windows' pages, installed on a fake window the way
// the program wraps it ("(" file ")(window, version, record)") over a fake message channel: what
// a call posts and how its reply settles it, the listeners and their targets, emit, the version,
// the recorded call names of a driven build, and the windows it leaves alone.

const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const source = fs.readFileSync(path.join(__dirname, '..', 'js', 'page-bridge.js'), 'utf8');

// A window whose "corvane" handler records each posted text and answers it with reply(call).
function fakeWindow(reply = () => ({ ok: true, value: null }), { framed = false, channel = true } = {}) {
  const posted = [];
  const win = {};
  win.top = framed ? {} : win;
  if (channel) {
    win.webkit = {
      messageHandlers: {
        corvane: {
          postMessage(text) {
            posted.push(JSON.parse(text));
            return Promise.resolve(JSON.stringify(reply(posted[posted.length - 1])));
          },
        },
      },
    };
  }
  return { win, posted };
}

function install(win, { version = '0.4.33', record = false } = {}) {
  const script = '(\n' + source + '\n)(window, ' + JSON.stringify(version) + ', ' + record + ');';
  new Function('window', script)(win);
  return win;
}

describe('page bridge', () => {
  test('is installed only in a top window with the program\'s channel', () => {
    for (const options of [{ framed: true }, { channel: false }]) {
      const { win } = fakeWindow(undefined, options);
      install(win);
      assert.equal(win.__CORVANE__, undefined, JSON.stringify(options));
      assert.equal(win.__CORVANE_EVENT__, undefined);
    }
    const { win } = fakeWindow();
    install(win);
    assert.ok(Object.isFrozen(win.__CORVANE__));
    assert.deepEqual(Object.keys(win.__CORVANE__), ['invoke', 'listen', 'emit', 'version']);
    assert.throws(() => { win.__CORVANE__ = {}; }, TypeError, 'the page cannot replace it');
    assert.throws(() => { win.__CORVANE_EVENT__ = null; }, TypeError);
    assert.equal(win.__CORVANE_CALLS__, undefined, 'a shipped build records nothing');
  });

  test('invoke posts {cmd, args} and settles with the reply', async () => {
    const { win, posted } = fakeWindow((call) =>
      call.cmd === 'get_state' ? { ok: true, value: { theme: 'a' } } : { ok: false, error: { key: 'err.x', args: {} } });
    install(win);
    const api = win.__CORVANE__;
    assert.deepEqual(await api.invoke('get_state'), { theme: 'a' });
    await assert.rejects(api.invoke('set_theme', { theme: 'q' }), (e) => e.key === 'err.x');
    assert.deepEqual(posted, [{ cmd: 'get_state', args: {} }, { cmd: 'set_theme', args: { theme: 'q' } }]);
    // Arguments that have no JSON text are refused before anything is posted.
    const circular = {};
    circular.self = circular;
    for (const args of [circular, { n: 1n }]) {
      await assert.rejects(api.invoke('connect', args), (e) => typeof e === 'string' && e.length > 0);
    }
    assert.equal(posted.length, 2);
  });

  test('listeners hear their events, by target, until they unlisten', async () => {
    const { win } = fakeWindow();
    install(win);
    const api = win.__CORVANE__;
    const heard = [];
    const all = await api.listen('theme-changed', (e) => heard.push(['all', e.event, e.payload]));
    await api.listen('theme-changed', (e) => heard.push(['panel', e.payload]), { target: 'panel' });
    await api.listen('other', (e) => heard.push(['other', e.payload]), { target: null });
    await assert.rejects(api.listen('x', 'not a function'), /the handler is not a function/);
    const cases = [
      [['theme-changed', null, 'b'], [['all', 'theme-changed', 'b']]],
      [['theme-changed', 'panel', 'c'], [['all', 'theme-changed', 'c'], ['panel', 'c']]],
      [['theme-changed', 'main', 'a'], [['all', 'theme-changed', 'a']]],
      [['other', 'main', 1], [['other', 1]]],
      [['nobody', null, 2], []],
    ];
    for (const [[event, target, payload], want] of cases) {
      heard.length = 0;
      win.__CORVANE_EVENT__(event, target, payload);
      assert.deepEqual(heard, want, `${event}@${target}`);
    }
    all();
    all();  // a second unlisten does nothing
    heard.length = 0;
    win.__CORVANE_EVENT__('theme-changed', 'panel', 'd');
    assert.deepEqual(heard, [['panel', 'd']]);
  });

  test('a handler that throws leaves the others and throws outside the delivery', () => {
    const { win } = fakeWindow();
    install(win);
    const api = win.__CORVANE__;
    const heard = [];
    api.listen('e', () => { throw new Error('broken'); });
    api.listen('e', (e) => heard.push(e.payload));
    const saved = globalThis.setTimeout;
    const later = [];
    globalThis.setTimeout = (fn, ms) => later.push([fn, ms]);
    try {
      win.__CORVANE_EVENT__('e', null, 7);
    } finally {
      globalThis.setTimeout = saved;
    }
    assert.deepEqual(heard, [7]);
    assert.equal(later.length, 1);
    assert.equal(later[0][1], 0);
    assert.throws(later[0][0], /broken/);
  });

  test('emit posts the shell\'s emit call and resolves with nothing', async () => {
    const { win, posted } = fakeWindow();
    install(win);
    const api = win.__CORVANE__;
    assert.equal(await api.emit('panel-request', { a: 1 }), undefined);
    assert.equal(await api.emit(5, undefined, { target: 'panel' }), undefined);
    assert.equal(await api.emit('x', 0, { target: undefined }), undefined);
    assert.deepEqual(posted, [
      { cmd: 'shell:emit', args: { event: 'panel-request', payload: { a: 1 } } },
      { cmd: 'shell:emit', args: { event: '5', payload: null, target: 'panel' } },
      { cmd: 'shell:emit', args: { event: 'x', payload: 0 } },
    ]);
  });

  test('version is the program\'s, and a driven build records the call names only', async () => {
    const { win } = fakeWindow();
    install(win, { version: '9.8.7', record: true });
    const api = win.__CORVANE__;
    assert.equal(await api.version(), '9.8.7');
    await api.invoke('connect', { request: { pin: '123456' } });
    await api.listen('host-status', () => {});
    await api.listen('theme-changed', () => {}, { target: 'main' });
    await api.emit('panel-request', 1);
    const want = ['invoke connect', 'listen host-status', 'listen theme-changed@main', 'invoke shell:emit'];
    const list = win.__CORVANE_CALLS__.list();
    assert.deepEqual(list, want);
    list.push('changed');
    assert.deepEqual(win.__CORVANE_CALLS__.list(), want, 'the list handed out is a copy');
    assert.ok(!JSON.stringify(want).includes('123456'));
  });
});
