'use strict';
// Applies the theme before the first paint: the init object's theme, else the page's "theme"
// query parameter, else "a".
(function () {
  var init = (typeof window.__CORVANE_INIT__ === 'object' && window.__CORVANE_INIT__) || {};
  var query = null;
  try {
    query = new URLSearchParams(window.location.search).get('theme');
  } catch (e) {
    query = null;
  }
  var theme = init.theme ? init.theme : query;
  if (theme !== 'a' && theme !== 'b' && theme !== 'c') theme = 'a';
  var root = document.documentElement;
  root.className = 'v-' + theme;
  root.setAttribute('data-variant', theme);
})();
