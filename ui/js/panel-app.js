'use strict';
// Stub of the session panel's script until the panel page lands: it tells the program that the
// page is ready and asks to be shown, so the panel appears during a session.
(function () {
  var bridge = window.__CORVANE__;
  if (!bridge) return;
  bridge.invoke('panel_ready', {}).then(function () {
    return bridge.invoke('panel_visible', { visible: true });
  }).then(null, function () {});
})();
