// Applies the theme before the first paint; runs in the head of both pages, before the style
// sheets. The theme is the init object's (which the program injects into every window before
// the page loads), else the page address's "theme" query parameter; anything but "a", "b" or
// "c" is "a". The root element then carries the class "v-" and the letter, and no other class,
// and data-variant with the letter. Later theme changes are applied the same way by the pages.
// It also starts loading the font files that the first screen's text needs (below).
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

  // The font files the first screen draws its text with start loading now, beside the style
  // sheets and scripts, not once the first layout asks for them: the page shows nothing before
  // its text's faces are there. The theme's face and the mono face, in the subsets of the
  // language (the Latin one for digits and names in every language).
  var doc = root.document;
  var head = doc.head;
  if (!head || typeof doc.createElement !== 'function') return;
  var faces = preloadFonts(theme, init.lang);
  for (var i = 0; i < faces.length; i++) {
    var link = doc.createElement('link');
    link.rel = 'preload';
    link.as = 'font';
    link.type = 'font/woff2';
    link.crossOrigin = 'anonymous';
    link.href = 'fonts/' + faces[i] + '-wght-normal.woff2';
    head.appendChild(link);
  }

  // The files (without "-wght-normal.woff2") of the faces theme `t` shows text in `lang` with.
  function preloadFonts(t, lang) {
    var ui = { a: ['space-grotesk', 'manrope'], b: ['outfit', 'jost'], c: ['jetbrains-mono', 'jetbrains-mono'] }[t];
    var out = [ui[0] + '-latin', 'jetbrains-mono-latin'];
    if (lang === 'ru') out.push(ui[1] + '-cyrillic', 'jetbrains-mono-cyrillic');
    return out.filter(function (f, at) { return out.indexOf(f) === at; });
  }
})(this);
