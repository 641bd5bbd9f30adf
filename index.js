'use strict';
// Loads the native module built by CMake (see README).
const path = require('path');

module.exports = require(path.join(__dirname, 'build', 'module', 'ZyrDataPatcher.node'));
