'use strict';
// Stub of the main window's shell until it lands: shows the product name and the program's
// version, read through the script bridge, so that a start shows the bridge at work.
(function () {
  var root = document.getElementById('app');
  if (!root) return;
  var main = document.createElement('main');
  main.className = 'app-main';
  var title = document.createElement('h1');
  title.textContent = 'Corvane';
  var line = document.createElement('p');
  line.id = 'app-version';
  line.className = 'mono hint';
  main.appendChild(title);
  main.appendChild(line);
  root.appendChild(main);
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
