'use strict';
// The main-job demo (scripts/demo.js) on a small build: what it shows, its exit code, and that it
// leaves nothing behind, also when a step fails.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { modulePath, publishTool } = require('./helpers');
const { nginxUnavailableReason } = require('../servers/nginx');

const kDemo = path.join(__dirname, '..', '..', 'scripts', 'demo.js');
const kBuildDir = path.resolve(path.dirname(modulePath), '..');

// Runs the demo from an unrelated folder with output piped (plain lines), using `buildDir`.
function runDemo(buildDir) {
  const result = spawnSync(process.execPath, [kDemo, '--size-mib', '8'], {
    cwd: os.tmpdir(),
    env: { ...process.env, ZYR_BUILD_DIR: buildDir },
    encoding: 'utf8',
    timeout: 300000,
  });
  const work = /^Work folder: (.+)$/m.exec(result.stdout);
  assert.ok(work, `no work folder named:\n${result.stdout}\n${result.stderr}`);
  // The text of each "== <step>" section, by its title's first words.
  const sections = {};
  for (const part of result.stdout.split('\n== ').slice(1)) {
    sections[part.slice(0, part.indexOf('\n'))] = part;
  }
  const section = (start) => Object.entries(sections).find(([title]) => title.startsWith(start))?.[1] ?? '';
  return { ...result, work: work[1], section };
}

test('the demo installs build 1, patches it to build 2, verifies it clean and removes its work folder', (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const run = runDemo(kBuildDir);
  const output = `${run.stdout}\n${run.stderr}`;
  assert.strictEqual(run.status, 0, output);

  const install = run.section('Installing build 1');
  assert.match(install, /Downloading into the archive/, output);
  assert.match(install, /^Up to date\.$/m, output);
  assert.match(install, /Fetched .* of objects in \d+ requests: 100\.0 % of build 1's/, output);

  const patch = run.section('Patching to build 2');
  assert.match(patch, /^Up to date\.$/m, output);
  const share = /Fetched .* of objects in \d+ requests: ([\d.]+) % of build 2's/.exec(patch);
  assert.ok(share, output);
  assert.ok(Number(share[1]) > 0 && Number(share[1]) < 50, `the patch fetches only what changed:\n${output}`);

  assert.match(run.section('Verifying'), /^Clean \(deep verify: /m, output);
  assert.match(run.section('Verifying'), /Docs\/Licenses\.txt is gone/, output);
  assert.match(output, /nginx \(pid \d+\) stopped\./);
  assert.ok(!fs.existsSync(run.work), `${run.work} is left`);
});

test('a failing step is named, ends the demo with 1, stops nginx and removes the work folder', (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  // A build folder with the publisher but without the module: publishing works, installing fails.
  const buildDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-demo-test-'));
  t.after(() => fs.rmSync(buildDir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(buildDir, 'tools'));
  fs.symlinkSync(publishTool, path.join(buildDir, 'tools', 'zyr-publish'));

  const run = runDemo(buildDir);
  const output = `${run.stdout}\n${run.stderr}`;
  assert.strictEqual(run.status, 1, output);
  assert.match(run.stderr, /demo: step "Installing build 1" failed: zyr-patch update exited with 1 \(failed\)/, output);
  assert.match(run.section('Installing build 1'), /nginx \(pid \d+\) stopped\./, output);
  assert.strictEqual(run.section('Making build 2'), '', 'no step after the failed one');
  assert.ok(!fs.existsSync(run.work), `${run.work} is left`);
});
