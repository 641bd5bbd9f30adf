'use strict';
// Finds the native module for this process: a build folder named by ZYR_BUILD_DIR, else the
// package's prebuilt binary for this platform (through node-gyp-build), else a build made in a
// clone of the project.
const fs = require('fs');
const path = require('path');
const nodeGypBuild = require('node-gyp-build');

// The main module's prebuilds lie in prebuilds/, the earlier one's in earlier/prebuilds/: the
// loader takes one module per folder.
const kFlavours = {
  main: { buildFolder: 'module', prebuildRoot: __dirname },
  earlier: { buildFolder: 'module-earlier', prebuildRoot: path.join(__dirname, 'earlier') },
};

function buildFile(buildDir, flavour) {
  return path.join(buildDir, kFlavours[flavour].buildFolder, 'ZyrDataPatcher.node');
}

function prebuildFile(flavour) {
  try {
    return nodeGypBuild.resolve(kFlavours[flavour].prebuildRoot);
  } catch {
    return null;
  }
}

// The file to load for `flavour` ('main' or 'earlier'); throws naming the platform when none fits.
function resolveBinding(flavour, env = process.env) {
  if (env.ZYR_BUILD_DIR) return buildFile(path.resolve(env.ZYR_BUILD_DIR), flavour);
  const prebuild = prebuildFile(flavour);
  if (prebuild) return prebuild;
  const local = buildFile(path.join(__dirname, 'build'), flavour);
  if (fs.existsSync(local)) return local;
  throw new Error(`zyr-data-patcher has no prebuilt binary for ${process.platform}-${process.arch} `
    + '(it ships linux-x64 and win32-x64); build it from source in a clone of the project');
}

function loadBinding(flavour) {
  return require(resolveBinding(flavour));
}

module.exports = { loadBinding, resolveBinding };
