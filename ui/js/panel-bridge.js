// The bridge that a viewer showing panel.html in its own web view installs: the page gets the
// same two calls the application's window gives it (invoke a command, listen to an event) on top
// of a message channel to the viewer. Calls go out as JSON text {id, cmd, args}; the viewer
// answers each through __ZV_PANEL__.reply(id, ok, value) and delivers the program's events
// through __ZV_PANEL__.emit(event, payload).
//
// Neither of this application's pages loads it. Loaded as a page script it publishes
// CorvaPanelBridge and installs itself when the web view has the script message handler "zv";
// as a module it exports the same object.
(function (root, factory) {
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = factory();
  } else {
    root.CorvaPanelBridge = factory();
    const handlers = root.webkit && root.webkit.messageHandlers;
    if (handlers && handlers.zv && typeof handlers.zv.postMessage === 'function') {
      root.CorvaPanelBridge.install(root, (text) => handlers.zv.postMessage(text));
    }
  }
})(typeof globalThis !== 'undefined' ? globalThis : this, function () {
  'use strict';

  // Installs __ZV_PANEL__ (the viewer's side) and __CORVANE__ (the page's side) on win; post
  // takes the JSON text of one call. → the object installed as __ZV_PANEL__.
  function install(win, post) {
    const pending = new Map();
    const listeners = new Map();
    let next = 1;

    const host = Object.freeze({
      // Settles a call; an id that is not waiting (unknown, or answered before) is ignored.
      reply(id, ok, value) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value);
        else call.reject(value);
      },
      // Every listener of the event on a copy of the list, so that one removing itself or another
      // changes nothing now; one that throws does not keep the others from their event.
      emit(event, payload) {
        for (const fn of (listeners.get(event) || []).slice()) {
          try {
            fn({ event, payload });
          } catch (e) {
            // the others still get the event
          }
        }
      },
    });

    const bridge = Object.freeze({
      invoke(cmd, args) {
        const id = next++;
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          try {
            post(JSON.stringify({ id, cmd, args: args === undefined || args === null ? {} : args }));
          } catch (e) {
            pending.delete(id);
            reject(e);
          }
        });
      },
      // The options (such as the window a language is for) mean nothing here: this web view
      // shows the panel only.
      listen(event, fn) {
        const list = listeners.get(event) || [];
        const entry = (e) => fn(e);
        list.push(entry);
        listeners.set(event, list);
        return Promise.resolve(() => {
          const now = listeners.get(event) || [];
          listeners.set(event, now.filter((f) => f !== entry));
        });
      },
    });

    win.__ZV_PANEL__ = host;
    win.__CORVANE__ = bridge;
    return host;
  }

  return Object.freeze({ install });
});
