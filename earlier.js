'use strict';
// Loads the earlier build of the native module, which exports install only (see README).
const { loadBinding } = require('./binding');

const binding = loadBinding('earlier');
binding.version = require('./package.json').version;
module.exports = binding;
