'use strict';
// Placeholder until the page's own script lands: defines its global, empty.
var CorvaScreens = Object.freeze({});
if (typeof module === 'object' && module.exports) module.exports = CorvaScreens;
