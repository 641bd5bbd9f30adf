#!/usr/bin/env node
'use strict';
// The main job on this machine: a generated game tree published as build 1, served by a private
// nginx on 127.0.0.1, installed with zyr-patch, patched to a generated build 2 and verified deep.
// Everything happens in a temporary work folder. `node scripts/demo.js --help` lists the options.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { Command, Option, InvalidArgumentError } = require('commander');
const { startNginx } = require('../tests/servers/nginx');
const { formatBytes, parseRate } = require('../tools/zyr-patch/units');
const { wholeNumber, parseCommandLine } = require('./command_line');
const { kLoosePatterns, planBuild1, planBuild2, totalSize, makePools, writeTree } = require('./game_builds');

const kRoot = path.join(__dirname, '..');
const kBuildDir = process.env.ZYR_BUILD_DIR
  ? path.resolve(process.env.ZYR_BUILD_DIR)
  : path.join(kRoot, 'build');
const kPublishTool = path.join(kBuildDir, 'tools', 'zyr-publish');
const kPatchTool = path.join(kRoot, 'tools', 'zyr-patch', 'cli.js');
// How long a tool has to stop on a Ctrl-C of its own before the demo passes the signal on.
const kSignalGraceMs = 3000;
const kPatchExitMeanings = { 1: 'failed', 2: 'usage error', 3: 'cancelled', 4: 'disk full', 5: 'damage found',
  6: 'installation in use' };

let interrupted = null;
let runningChild = null;

function checkInterrupted() {
  if (interrupted) throw new Error('stopped');
}

// Gives signal handlers their turn between pieces of synchronous work.
async function breathe() {
  await new Promise((resolve) => setImmediate(resolve));
  checkInterrupted();
}

// ---- Steps -------------------------------------------------------------------------------------

let currentStep = null;

function heading(text) {
  process.stdout.write(`\n== ${text}\n`);
}

function say(text) {
  process.stdout.write(`  ${text}\n`);
}

async function step(name, detail, action) {
  checkInterrupted();
  currentStep = name;
  heading(detail ? `${name} (${detail})` : name);
  const started = Date.now();
  const result = await action();
  currentStep = null;
  return { result, seconds: (Date.now() - started) / 1000 };
}

// Runs a program with this terminal (so zyr-patch draws its bar and takes its keys); throws
// unless it exits with 0.
function runTool(label, command, args, meanings = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, {
      stdio: 'inherit',
      env: { ...process.env, ZYR_BUILD_DIR: kBuildDir },
    });
    runningChild = child;
    child.once('error', (error) => {
      runningChild = null;
      reject(new Error(`${label} could not be started: ${error.message}`));
    });
    child.once('exit', (code, signal) => {
      runningChild = null;
      if (code === 0) resolve();
      else if (signal) reject(new Error(`${label} was stopped by ${signal}`));
      else reject(new Error(`${label} exited with ${code}${meanings[code] ? ` (${meanings[code]})` : ''}`));
    });
  });
}

function runPatch(args) {
  return runTool(`zyr-patch ${args[0]}`, process.execPath, [kPatchTool, ...args], kPatchExitMeanings);
}

function count(n) {
  return n.toLocaleString('en-US');
}

function describeFiles(files) {
  return `${formatBytes(totalSize(files))}, ${count(files.size)} files`;
}

function folderSize(dir) {
  let bytes = 0;
  for (const name of fs.readdirSync(dir)) bytes += fs.statSync(path.join(dir, name)).size;
  return bytes;
}

// Bytes and requests nginx served of build `build`'s objects, from its access log
// ('$uri "$http_range" $status $body_bytes_sent'), against the size of all its objects.
function reportFetched(server, www, build) {
  const prefix = `/build-${build}/objects/`;
  let bytes = 0;
  let requests = 0;
  const log = fs.readFileSync(path.join(server.dir, 'access.log'), 'utf8');
  for (const line of log.split('\n')) {
    if (!line.startsWith(prefix)) continue;
    bytes += Number(line.slice(line.lastIndexOf(' ') + 1));
    requests += 1;
  }
  const objects = folderSize(path.join(www, `build-${build}`, 'objects'));
  say(`Fetched ${formatBytes(bytes)} of objects in ${count(requests)} requests: `
    + `${((100 * bytes) / objects).toFixed(1)} % of build ${build}'s ${formatBytes(objects)}.`);
}

// The loose files must be those of `files` byte for byte, and the `removed` ones gone.
function checkLooseFiles(files, tree, game, removed) {
  const loose = [...files.values()].filter((f) => f.loose);
  for (const file of loose) {
    const installed = path.join(game, file.path);
    if (!fs.existsSync(installed)) throw new Error(`loose file ${file.path} is missing`);
    if (!fs.readFileSync(installed).equals(fs.readFileSync(path.join(tree, file.path)))) {
      throw new Error(`loose file ${file.path} differs from build 2`);
    }
  }
  for (const name of removed) {
    if (fs.existsSync(path.join(game, name))) throw new Error(`loose file ${name} was not removed`);
  }
  say(`The ${loose.length} loose files match build 2; ${removed.join(', ')} is gone.`);
}

async function publish(tree, out, compression) {
  const args = [...kLoosePatterns.flatMap((p) => ['--loose', p]), '--compression', compression, tree, out];
  await runTool('zyr-publish', kPublishTool, args);
}

async function demo(options, work) {
  const { seed, sizeMib: sizeMiB, compression } = options;
  const www = path.join(work, 'www');
  const game = path.join(work, 'game');
  const trees = [1, 2].map((build) => path.join(work, `tree-${build}`));
  const locations = (server, build) => ['--manifest', `${server.url}/build-${build}/manifest.bin`,
    '--store', `${server.url}/build-${build}/objects`];
  const limit = options.limitRate !== undefined ? ['--limit-rate', String(options.limitRate)] : [];
  const pools = makePools(seed);

  const build1 = planBuild1(seed, sizeMiB);
  const generated = await step('Generating build 1', `${describeFiles(build1)}, seed ${seed}`,
    () => writeTree(seed, build1, trees[0], pools, { breathe }));
  say(`Written to ${trees[0]} in ${generated.seconds.toFixed(1)} s.`);

  await step('Publishing build 1', `${describeFiles(build1)}, ${compression}`,
    () => publish(trees[0], path.join(www, 'build-1'), compression));

  let server = null;
  try {
    await step('Starting nginx', null, async () => {
      server = await startNginx({ root: www });
      say(`Serving ${www} at ${server.url} (pid ${server.pid}).`);
    });

    await step('Installing build 1', `zyr-patch update ${game}`,
      async () => {
        await runPatch(['update', game, ...locations(server, 1), ...limit]);
        reportFetched(server, www, 1);
      });

    const { files: build2, summary } = planBuild2(seed, build1);
    const made = await step('Making build 2', `${summary.grown} grown, ${summary.shrunk} shrunk, `
      + `${summary.removed} removed, ${summary.added} added; ${summary.loose.join(', ')}`,
    () => writeTree(seed, build2, trees[1], pools, { previous: build1, previousDir: trees[0],
      breathe }));
    say(`Written to ${trees[1]} in ${made.seconds.toFixed(1)} s (unchanged files as hard links).`);

    await step('Publishing build 2', `${describeFiles(build2)}, ${compression}`,
      () => publish(trees[1], path.join(www, 'build-2'), compression));

    await step('Patching to build 2', `zyr-patch update ${game}`,
      async () => {
        await runPatch(['update', game, ...locations(server, 2), ...limit]);
        reportFetched(server, www, 2);
      });

    await step('Verifying', `zyr-patch verify ${game} --deep`, async () => {
      await runPatch(['verify', game, '--deep']);
      checkLooseFiles(build2, trees[1], game, ['Docs/Licenses.txt']);
    });
  } finally {
    if (server) {
      await server.stop();
      say(`nginx (pid ${server.pid}) stopped.`);
    }
  }
}

function parseOptions(argv) {
  const program = new Command('demo.js')
    .description('Publishes a generated game tree, installs it with zyr-patch from a private nginx, '
      + 'patches it to a second build and verifies it deep, all in a temporary folder.')
    .addOption(new Option('--size-mib <n>', 'size of build 1 in MiB').default(300)
      .argParser(wholeNumber('--size-mib', 1)))
    .addOption(new Option('--seed <n>', 'seed of the generated content').default(1)
      .argParser(wholeNumber('--seed', 0)))
    .addOption(new Option('--compression <method>', 'method of the published objects')
      .choices(['deflate', 'zstd']).default('zstd'))
    .addOption(new Option('--limit-rate <rate>', 'bandwidth limit of the updates, k/M/G suffixes')
      .argParser((text) => {
        if (parseRate(text) === null) throw new InvalidArgumentError('Give bytes per second, with k, M or G.');
        return text;
      }))
    .option('--keep', 'keep the work folder')
    .exitOverride();
  return parseCommandLine(program, argv);
}

async function main() {
  const options = parseOptions(process.argv);
  if (!options) return;
  // Ctrl-C from the terminal reaches the running tool as well, and zyr-patch cancels on it: it
  // gets time to do so before the signal is passed on. A second signal ends the tool at once.
  const onSignal = (signal) => {
    const child = runningChild;
    if (interrupted) {
      if (child) child.kill('SIGKILL');
      return;
    }
    interrupted = signal;
    process.stderr.write(`\ndemo: ${signal}, stopping\n`);
    if (!child) return;
    if (signal !== 'SIGINT') {
      child.kill('SIGTERM');
      return;
    }
    setTimeout(() => {
      if (runningChild === child) child.kill('SIGTERM');
    }, kSignalGraceMs).unref();
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-demo-'));
  process.stdout.write(`Work folder: ${work}${options.keep ? ' (kept)' : ''}\n`);
  try {
    await demo(options, work);
    heading('Demo done: build 1 installed, patched to build 2, deep verify clean');
  } catch (error) {
    const where = currentStep ? `step "${currentStep}"` : 'the demo';
    process.stderr.write(interrupted
      ? `\ndemo: ${where} was interrupted (${interrupted}): ${error.message}\n`
      : `\ndemo: ${where} failed: ${error.message}\n`);
    process.exitCode = interrupted ? 128 + os.constants.signals[interrupted] : 1;
  } finally {
    if (options.keep) {
      process.stdout.write(`Work folder kept: ${work}\n`);
    } else {
      fs.rmSync(work, { recursive: true, force: true });
      process.stdout.write(`Work folder removed: ${work}\n`);
    }
  }
}

main();
