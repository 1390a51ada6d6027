'use strict';
// Placeholder until the page's own script lands: defines its global, empty.
var CorvaPanel = Object.freeze({});
if (typeof module === 'object' && module.exports) module.exports = CorvaPanel;
