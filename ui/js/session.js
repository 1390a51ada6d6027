'use strict';
// Placeholder until the page's own script lands: defines its global, empty.
var CorvaSession = Object.freeze({});
if (typeof module === 'object' && module.exports) module.exports = CorvaSession;
