'use strict';
// Placeholder main window script: shows the product name and the program's version, read
// through the script bridge, so that a start shows the bridge at work.
(function () {
  var root = document.getElementById('app');
  if (!root) return;
  var title = document.createElement('h1');
  title.textContent = 'Corvane';
  var line = document.createElement('p');
  line.id = 'app-version';
  root.appendChild(title);
  root.appendChild(line);
  var bridge = window.__CORVANE__;
  if (!bridge) {
    line.textContent = '—';
    return;
  }
  bridge.version().then(function (v) {
    line.textContent = v;
  }, function () {
    line.textContent = '—';
  });
})();
