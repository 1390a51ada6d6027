'use strict';
// Placeholder until the page's own script lands: defines its global, empty.
var CorvaQualityProfiles = Object.freeze({});
if (typeof module === 'object' && module.exports) module.exports = CorvaQualityProfiles;
