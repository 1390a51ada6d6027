// Applies the theme before the first paint; runs in the head of both pages, before the style
// sheets. The theme is the init object's (which the program injects into every window before
// the page loads), else the page address's "theme" query parameter; anything but "a", "b" or
// "c" is "a". The root element then carries the class "v-" and the letter, and no other class,
// and data-variant with the letter. Later theme changes are applied the same way by the pages.
// It also gets the faces the first screen's text needs ready before the page's first layout
// (below), and gives the root the init object's language at once (the translations give it
// again): a root whose language changes after the first style pass has its text's fonts looked
// up anew, and the style sheets' faces of the first screen's files start loading.
(function (root) {
  'use strict';
  var init = root.__CORVANE_INIT__ && typeof root.__CORVANE_INIT__ === 'object' ? root.__CORVANE_INIT__ : {};
  var LANGS = ['ru', 'en', 'de'];
  // fonts.css's family and weight range of each face's files, and its two subsets' ranges.
  var DESCRIPTORS = {
    'space-grotesk': ['Space Grotesk', '300 700'],
    outfit: ['Outfit', '100 900'],
    'jetbrains-mono': ['JetBrains Mono', '100 800'],
    manrope: ['Manrope', '200 800'],
    jost: ['Jost', '100 900'],
  };
  var LATIN = 'U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,' +
    'U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD';
  var CYRILLIC = 'U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116';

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
  if (LANGS.indexOf(init.lang) >= 0) el.lang = init.lang;

  // The faces the first screen draws its text with: the theme's face and the mono face, in the
  // subsets of the language (the Latin one for digits and names in every language). The program
  // hands their files to the page before it loads (window.__CORVANE_FACES__: base64 by file
  // name). A face made of a file's bytes is loaded at once, so the first layout finds the text's
  // faces there: no look-up of the stacks' system fallbacks while the files load, and no second
  // style pass and layout when they arrive. Each has the descriptors of fonts.css's face of the
  // same file. They join the page's font set once the style sheets are in (addFaces, called by
  // the first body script): the set tries the faces of a family last added first, so fonts.css's
  // faces of these files are never asked for and never load. A file the page was not handed,
  // or whose face the engine does not make, starts loading now instead, beside the style sheets
  // and scripts, not once the first layout asks for it.
  var doc = root.document;
  var given = root.__CORVANE_FACES__;
  try {
    delete root.__CORVANE_FACES__;
  } catch (e) {
    // a page outside the program's window may have it unremovable
  }
  var ready = [];
  root.CorvaBoot = Object.freeze({ addFaces: addFaces });
  var head = doc.head;
  if (!head || typeof doc.createElement !== 'function') return;
  var faces = preloadFonts(theme, init.lang);
  for (var i = 0; i < faces.length; i++) {
    var face = faceOf(faces[i], given);
    if (face) {
      ready.push(face);
      continue;
    }
    var link = doc.createElement('link');
    link.rel = 'preload';
    link.as = 'font';
    link.type = 'font/woff2';
    link.crossOrigin = 'anonymous';
    link.href = 'fonts/' + faces[i] + '-wght-normal.woff2';
    head.appendChild(link);
  }

  // The ready faces into the page's font set, once.
  function addFaces() {
    var set = doc.fonts;
    var list = ready;
    ready = [];
    if (!set || typeof set.add !== 'function') return;
    for (var k = 0; k < list.length; k++) set.add(list[k]);
  }

  // The loaded face of `file` made of the bytes in `given`, with fonts.css's descriptors of that
  // file; null without the bytes or a face.
  function faceOf(file, given) {
    var bytes = given && typeof given === 'object' ? given[file] : null;
    var desc = DESCRIPTORS[file.replace(/-(latin|cyrillic)$/, '')];
    var fromBase64 = root.Uint8Array && root.Uint8Array.fromBase64;
    if (typeof bytes !== 'string' || !desc || typeof fromBase64 !== 'function' || typeof root.FontFace !== 'function') return null;
    try {
      var face = new root.FontFace(desc[0], fromBase64(bytes), {
        style: 'normal', weight: desc[1], display: 'swap', unicodeRange: /-cyrillic$/.test(file) ? CYRILLIC : LATIN,
      });
      return face.status === 'loaded' ? face : null;
    } catch (e) {
      return null;
    }
  }

  // The files (without "-wght-normal.woff2") of the faces theme `t` shows text in `lang` with.
  function preloadFonts(t, lang) {
    var ui = { a: ['space-grotesk', 'manrope'], b: ['outfit', 'jost'], c: ['jetbrains-mono', 'jetbrains-mono'] }[t];
    var out = [ui[0] + '-latin', 'jetbrains-mono-latin'];
    if (lang === 'ru') out.push(ui[1] + '-cyrillic', 'jetbrains-mono-cyrillic');
    return out.filter(function (f, at) { return out.indexOf(f) === at; });
  }
})(this);
