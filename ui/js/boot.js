// Applies the theme before the first paint; runs in the head of both pages, before the style
// sheets. The theme is the init object's (which the program injects into every window before
// the page loads), else the page address's "theme" query parameter; anything but "a", "b" or
// "c" is "a". The root element then carries the class "v-" and the letter, and no other class,
// and data-variant with the letter. Later theme changes are applied the same way by the pages.
(function (root) {
  'use strict';
  var init = root.__CORVANE_INIT__ && typeof root.__CORVANE_INIT__ === 'object' ? root.__CORVANE_INIT__ : {};

  function queryTheme(search) {
    var m = /[?&]theme=([^&#]*)/.exec(typeof search === 'string' ? search : '');
    if (!m) return null;
    try {
      return decodeURIComponent(m[1].replace(/\+/g, ' '));
    } catch (e) {
      return null;
    }
  }

  var theme = typeof init.theme === 'string' && init.theme !== '' ? init.theme : queryTheme(root.location && root.location.search);
  if (theme !== 'a' && theme !== 'b' && theme !== 'c') theme = 'a';
  var el = root.document.documentElement;
  el.className = 'v-' + theme;
  el.setAttribute('data-variant', theme);
})(this);
