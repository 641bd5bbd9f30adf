'use strict';
// The README's launcher example, run as it stands against builds served by nginx: a README
// example that does not run would be a false promise to whoever copies it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { modulePath } = require('./helpers');
const { runScript, runCli, servedBuild, randomFiles, tempDir } = require('./zyr_patch_support');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');

const kReadme = path.join(__dirname, '..', '..', 'README.md');
const kNginxMissing = nginxUnavailableReason();

// The first js block below the heading "## A launcher's update".
function readmeLauncher() {
  const text = fs.readFileSync(kReadme, 'utf8');
  const section = text.split(/^## /m).find((s) => s.startsWith("A launcher's update\n"));
  assert.ok(section, 'the README has no section "A launcher\'s update"');
  const block = /^```js\n([\s\S]*?)^```$/m.exec(section);
  assert.ok(block, 'the launcher section has no js block');
  return block[1];
}

// A project folder holding the example, with the package under its name standing for the build
// under test (the packaging itself is checked where the package is made).
function launcherProject(t) {
  const dir = tempDir(t, 'zyr-launcher-');
  const pkg = path.join(dir, 'node_modules', 'zyr-data-patcher');
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(path.join(pkg, 'package.json'), '{"name":"zyr-data-patcher","main":"index.js"}');
  fs.writeFileSync(path.join(pkg, 'index.js'), `module.exports = require(${JSON.stringify(modulePath)});\n`);
  fs.writeFileSync(path.join(dir, 'launcher.js'), readmeLauncher());
  return path.join(dir, 'launcher.js');
}

const urlsOf = (server) => [`${server.url}/build/manifest.bin`, `${server.url}/build/objects`];

test('the launcher example installs a build with progress lines and ends "Up to date."', async (t) => {
  if (kNginxMissing) return t.skip(kNginxMissing);
  const files = { ...randomFiles(3, 300000), 'Bin/readme.txt': 'read me\n' };
  const build = await servedBuild(t, files, ['--loose', 'Bin/*']);
  // Paced, so that the archive download lasts long enough for progress events.
  const paced = await startNginx({ root: path.join(build.root, 'www'), limitRate: '256k' });
  t.after(() => paced.stop());
  const launcher = launcherProject(t);

  const run = await runScript(launcher, [build.installation, ...urlsOf(paced)]);
  const output = `${run.stdout}\n${run.stderr}`;
  assert.strictEqual(run.code, 0, output);
  assert.match(run.stdout, /^installer@open-p4k-start$/m, output);
  assert.match(run.stdout, /^installer@update-files-inside-p4k-progress: \d+ of \d+ bytes$/m, output);
  assert.match(run.stdout, /\nUp to date\.\n$/, output);
  assert.strictEqual(fs.readFileSync(path.join(build.installation, 'Bin', 'readme.txt'), 'utf8'), 'read me\n');
  const verify = await runCli(['verify', build.installation, '--deep']);
  assert.strictEqual(verify.code, 0, verify.stdout + verify.stderr);
});

test('Ctrl-C cancels the launcher example mid-download, and running it again finishes the update', async (t) => {
  if (kNginxMissing) return t.skip(kNginxMissing);
  const build = await servedBuild(t, randomFiles(2, 2 * 1024 * 1024));
  const slow = await startNginx({ root: path.join(build.root, 'www'), limitRate: '256k' });
  t.after(() => slow.stop());
  const launcher = launcherProject(t);

  let interrupted = false;
  const stopped = await runScript(launcher, [build.installation, ...urlsOf(slow)], { onLine: (line, child) => {
    const progress = /^installer@update-files-inside-p4k-progress: (\d+) of/.exec(line);
    if (!interrupted && progress && Number(progress[1]) > 0) {
      interrupted = true;
      child.kill('SIGINT');
    }
  } });
  const output = `${stopped.stdout}\n${stopped.stderr}`;
  assert.ok(interrupted, `no archive progress to interrupt:\n${output}`);
  assert.strictEqual(stopped.code, 3, output);
  assert.match(stopped.stdout, /\nCancelled\.\n$/, output);
  assert.doesNotMatch(stopped.stdout, /Up to date\./, output);

  const [, manifestUrl, , storeUrl] = build.locations;
  const finished = await runScript(launcher, [build.installation, manifestUrl, storeUrl]);
  assert.strictEqual(finished.code, 0, finished.stdout + finished.stderr);
  assert.match(finished.stdout, /\nUp to date\.\n$/);
  const verify = await runCli(['verify', build.installation, '--deep']);
  assert.strictEqual(verify.code, 0, verify.stdout + verify.stderr);
});
