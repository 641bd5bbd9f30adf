'use strict';
// Loads the module builds the script-side tests run against.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const buildDir = process.env.ZYR_BUILD_DIR
  ? path.resolve(process.env.ZYR_BUILD_DIR)
  : path.join(root, 'build');

const modulePath = path.join(buildDir, 'module', 'ZyrDataPatcher.node');
// The same binding over stages scripted by the installation path (see scripted_stages.cpp).
const scriptedModulePath = path.join(buildDir, 'scripted-module', 'ZyrDataPatcher.node');
// The earlier build, which exports install only.
const earlierModulePath = path.join(buildDir, 'module-earlier', 'ZyrDataPatcher.node');

// The publisher that makes the builds the end-to-end tests serve.
const publishTool = path.join(buildDir, 'tools', 'zyr-publish');

const manifest = { url: 'http://127.0.0.1:9/builds/manifest.json', suffix: '' };
const store = { url: 'http://127.0.0.1:9/objects', suffix: '' };

// Writes `files` ({relative path: text or Buffer}) below the folder `tree` and publishes them as a
// build into `out`, with the publisher's extra arguments.
function publishTree(tree, out, files, args = []) {
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
    fs.writeFileSync(path.join(tree, name), content);
  }
  execFileSync(publishTool, [...args, tree, out]);
}

// Makes files of a build that publishTree made from `tree` into `out` travel as they are, recorded
// with compression method `method`: 0 stores them, another the module cannot decode (12, say)
// leaves their content unchecked. Each object becomes the file's own bytes; the manifest's JSON
// form, with the new records, also takes the binary form's place (the module tells the two apart
// by their bytes).
function keepAsIs(tree, out, names, method) {
  const manifestFile = path.join(out, 'manifest.json');
  const records = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  for (const name of names) {
    const record = records.find((r) => r.file_name === name);
    const content = fs.readFileSync(path.join(tree, name));
    record.compression_method = method;
    record.compressed_size = content.length;
    fs.writeFileSync(path.join(out, 'objects', record.sha256), content);
  }
  const text = JSON.stringify(records);
  fs.writeFileSync(manifestFile, text);
  fs.writeFileSync(path.join(out, 'manifest.bin'), text);
}

// One scripted Installer over any number of runs. `run()` starts a run and resolves when it has
// ended: { completed: true, args } with the completion arguments, or { canceled: true } when the
// final "installer@canceled" event came instead. `events` collects every delivered event;
// `onEvent(installer, name, payload)` sees each as it arrives.
function scriptedInstaller(Installer, script, { options = {}, onEvent } = {}) {
  let settle = null;
  const events = [];
  const end = (result) => {
    const resolve = settle;
    settle = null;
    if (resolve) resolve(result);
  };
  // The scripted stages ignore the leading word; an installation path may not be empty.
  const installer = new Installer(`run;${script}`, manifest, store, options, (...args) => {
    end({ completed: true, args });
  });
  installer.setProgressCallback((name, payload) => {
    events.push({ name, payload });
    if (onEvent) onEvent(installer, name, payload);
    if (name === 'installer@canceled') end({ canceled: true });
  });
  return {
    installer,
    events,
    run(afterStart) {
      return new Promise((resolve) => {
        settle = resolve;
        installer.start();
        if (afterStart) afterStart(installer);
      });
    },
  };
}

// Runs one scripted installation to its end; resolves with the outcome of `run()` above, the
// events and the installer.
async function runScripted(Installer, script, { options, onEvent, afterStart } = {}) {
  const s = scriptedInstaller(Installer, script, { options, onEvent });
  const outcome = await s.run(afterStart);
  return { ...outcome, events: s.events, installer: s.installer };
}

// A file a scripted loop appends the commands it takes to ("echo@0:<file>"), and its reader:
// one [code, value] pair per command.
function echoFile(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-echo-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return path.join(dir, 'echo.txt');
}
function readEcho(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => l.split(' ').map(Number));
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
  buildDir, modulePath, scriptedModulePath, earlierModulePath, publishTool, publishTree, keepAsIs, manifest, store,
  scriptedInstaller,
  runScripted, echoFile, readEcho, runInChild,
};
