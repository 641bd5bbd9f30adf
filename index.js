'use strict';
// Loads the native module: the prebuilt binary of this platform, or a build (see README).
const { loadBinding } = require('./binding');

const binding = loadBinding('main');
binding.version = require('./package.json').version;
module.exports = binding;
