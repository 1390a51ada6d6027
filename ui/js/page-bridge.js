// The bridge the program injects at document start into every page of corvane://app, in the top
// frame only: window.__CORVANE__ (frozen) with invoke, listen, emit and version, and
// window.__CORVANE_EVENT__, through which the program hands every event to the page's listeners.
// A call goes out as the JSON text {cmd, args} to the message handler "corvane" of the window's
// own content manager; its reply is the JSON text {ok, value} or {ok, error}.
//
// This file is one function, which the program calls with the page's window, its version and
// whether to record the page's calls (only a build the window tests drive):
//
//   (<this file>)(window, "0.4.33", false);
//
// A recorded build keeps the names of the invoke and listen calls in their order, readable as
// window.__CORVANE_CALLS__.list(); never their arguments (they may hold PINs). No page loads it.
function installPageBridge(window, version, recordCalls) {
  'use strict';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvane;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var P = Promise;
  var listeners = new Map();
  var nextId = 1;
  var record = recordCalls ? [] : null;
  function note(line) {
    if (record) record.push(line);
  }
  function call(cmd, args) {
    note('invoke ' + String(cmd));
    var text;
    try {
      text = stringify({cmd: cmd, args: args === undefined ? {} : args});
    } catch (e) {
      return P.reject(String(e));
    }
    return post(text).then(function (reply) {
      var r = parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  }
  function targetOf(options) {
    return options && options.target !== undefined && options.target !== null
        ? String(options.target) : null;
  }
  function listen(event, handler, options) {
    if (typeof handler !== 'function') return P.reject('listen: the handler is not a function');
    var name = String(event);
    var target = targetOf(options);
    note('listen ' + name + (target !== null ? '@' + target : ''));
    var id = nextId++;
    var group = listeners.get(name);
    if (!group) {
      group = new Map();
      listeners.set(name, group);
    }
    group.set(id, {handler: handler, target: target});
    return P.resolve(function unlisten() {
      var g = listeners.get(name);
      if (g) g.delete(id);
    });
  }
  // A handler that throws does not stop the others; its error is thrown again outside.
  function deliver(event, target, payload) {
    var group = listeners.get(event);
    if (!group) return;
    Array.from(group.values()).forEach(function (l) {
      if (l.target !== null && l.target !== target) return;
      try {
        l.handler({event: event, payload: payload});
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }
  var api = Object.freeze({
    invoke: function (cmd, args) { return call(cmd, args); },
    listen: listen,
    emit: function (event, payload, options) {
      var args = {event: String(event), payload: payload === undefined ? null : payload};
      var target = targetOf(options);
      if (target !== null) args.target = target;
      return call('shell:emit', args).then(function () { return undefined; });
    },
    version: function () { return P.resolve(version); }
  });
  Object.defineProperty(window, '__CORVANE__', {value: api});
  Object.defineProperty(window, '__CORVANE_EVENT__', {value: deliver});
  if (record) {
    Object.defineProperty(window, '__CORVANE_CALLS__', {
      value: Object.freeze({list: function () { return record.slice(); }})
    });
  }
}
