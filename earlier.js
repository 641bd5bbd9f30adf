'use strict';
// Loads the earlier build of the native module, which exports install only (see README).
const path = require('path');

module.exports = require(path.join(__dirname, 'build', 'module-earlier', 'ZyrDataPatcher.node'));
