'use strict';
// Loads the module builds the script-side tests run against.
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const buildDir = process.env.ZYR_BUILD_DIR
  ? path.resolve(process.env.ZYR_BUILD_DIR)
  : path.join(root, 'build');

const modulePath = path.join(buildDir, 'module', 'ZyrDataPatcher.node');
// The same binding over stages scripted by the installation path (see scripted_stages.cpp).
const scriptedModulePath = path.join(buildDir, 'scripted-module', 'ZyrDataPatcher.node');

// The publisher that makes the builds the end-to-end tests serve.
const publishTool = path.join(buildDir, 'tools', 'zyr-publish');

const manifest = { url: 'http://127.0.0.1:9/builds/manifest.json', suffix: '' };
const store = { url: 'http://127.0.0.1:9/objects', suffix: '' };

// Runs one scripted installation to its end. Resolves with the completion arguments, or with
// { completed: false } when `until` resolves first (a cancelled run calls nothing).
function runScripted(Installer, script, { options = {}, onEvent, until } = {}) {
  return new Promise((resolve) => {
    const events = [];
    const installer = new Installer(script, manifest, store, options, (...args) => {
      resolve({ completed: true, args, events, installer });
    });
    installer.setProgressCallback((name, payload) => {
      events.push({ name, payload });
      if (onEvent) onEvent(installer, name, payload);
    });
    installer.start();
    if (until) until(installer).then(() => resolve({ completed: false, events, installer }));
  });
}

// Runs `source` in a fresh node process with the scripted module as `Installer`; returns its
// parsed JSON output. For behaviour that only shows when the process ends.
function runInChild(source) {
  const program = `const { Installer } = require(${JSON.stringify(scriptedModulePath)});\n` +
    `const manifest = ${JSON.stringify(manifest)}; const store = ${JSON.stringify(store)};\n` +
    source;
  const result = spawnSync(process.execPath, ['-e', program], {
    encoding: 'utf8',
    timeout: 60000,
    env: process.env,
  });
  if (result.status !== 0) {
    throw new Error(`child failed (${result.status}): ${result.stderr}`);
  }
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

module.exports = {
  modulePath, scriptedModulePath, publishTool, manifest, store, runScripted, runInChild,
};
