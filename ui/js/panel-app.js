'use strict';
// Placeholder session panel script.
(function () {
  var root = document.getElementById('panel');
  if (root) root.textContent = '';
})();
