'use strict';
// Placeholder of the bridge a viewer that hosts panel.html itself installs.
var CorvaPanelBridge = Object.freeze({});
if (typeof module === 'object' && module.exports) module.exports = CorvaPanelBridge;
