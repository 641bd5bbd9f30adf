#!/usr/bin/env node
'use strict';
// The main job on this machine: a generated game tree published as build 1, served by a private
// nginx on 127.0.0.1, installed with zyr-patch, patched to a generated build 2 and verified deep.
// Everything happens in a temporary work folder. `node scripts/demo.js --help` lists the options.
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { Command, Option, InvalidArgumentError, CommanderError } = require('commander');
const { startNginx } = require('../tests/servers/nginx');
const { formatBytes, parseRate } = require('../tools/zyr-patch/units');

const kRoot = path.join(__dirname, '..');
const kBuildDir = process.env.ZYR_BUILD_DIR
  ? path.resolve(process.env.ZYR_BUILD_DIR)
  : path.join(kRoot, 'build');
const kPublishTool = path.join(kBuildDir, 'tools', 'zyr-publish');
const kPatchTool = path.join(kRoot, 'tools', 'zyr-patch', 'cli.js');
const kLoosePatterns = ['Bin/*', 'Docs/*'];
const KiB = 1024;
const MiB = 1024 * KiB;
// Large random files are written in pieces of this size.
const kWriteChunk = 4 * MiB;
// How long a tool has to stop on a Ctrl-C of its own before the demo passes the signal on.
const kSignalGraceMs = 3000;
const kPatchExitMeanings = { 1: 'failed', 2: 'usage error', 3: 'cancelled', 4: 'disk full' };

// sfc32, seeded from the SHA-256 of a text key: fast in 32-bit arithmetic, and the same key gives
// the same bytes on every machine.
class Random {
  constructor(key) {
    const digest = crypto.createHash('sha256').update(String(key)).digest();
    [this.a, this.b, this.c, this.d] = [0, 4, 8, 12].map((offset) => digest.readInt32LE(offset));
  }

  next() {
    const t = (((this.a + this.b) | 0) + this.d) | 0;
    this.d = (this.d + 1) | 0;
    this.a = this.b ^ (this.b >>> 9);
    this.b = (this.c + (this.c << 3)) | 0;
    this.c = (((this.c << 21) | (this.c >>> 11)) + t) | 0;
    return t >>> 0;
  }

  // Fills `buffer` with random bytes; its byteOffset must be a multiple of 4.
  fill(buffer) {
    const words = new Uint32Array(buffer.buffer, buffer.byteOffset, buffer.length >>> 2);
    for (let i = 0; i < words.length; ++i) words[i] = this.next();
    for (let i = words.length * 4; i < buffer.length; ++i) buffer[i] = this.next() & 0xff;
    return buffer;
  }

  below(n) {
    return Math.floor((this.next() / 2 ** 32) * n);
  }

  between(low, high) {
    return low + this.below(high - low + 1);
  }

  pick(list) {
    return list[this.below(list.length)];
  }
}

// ---- What a build holds ------------------------------------------------------------------------

const kWords = [
  'barrel', 'crate', 'door', 'wall', 'tree', 'rock', 'lamp', 'bridge', 'gate', 'tower', 'torch',
  'wagon', 'helmet', 'boots', 'sword', 'shield', 'coin', 'key', 'chest', 'ladder', 'window', 'roof',
  'fence', 'well', 'cart', 'banner', 'stone', 'plank', 'rope', 'anvil', 'health', 'speed', 'mass',
  'radius', 'damage', 'range', 'light', 'heavy', 'color', 'scale',
];
// Folders by kind of content, each with the extensions its files take.
const kFolders = {
  text: [
    ['Data/Config', ['xml']], ['Data/Scripts/Entities', ['lua']], ['Data/Scripts/AI', ['lua']],
    ['Data/Localization/english', ['ini']], ['Data/Localization/german', ['ini']],
    ['Data/Materials/Props', ['mat']], ['Data/UI/Layouts', ['xml', 'cfg']],
  ],
  json: [
    ['Data/Tables/items', ['json']], ['Data/Tables/characters', ['json']],
    ['Data/Tables/quests', ['json']], ['Data/UI/Data', ['json']],
  ],
  binary: [
    ['Data/Objects/Props', ['mesh']], ['Data/Objects/Vehicles/Cart', ['mesh', 'skel']],
    ['Data/Objects/Characters/Human', ['mesh', 'skel']], ['Data/Animations/Human', ['anim']],
    ['Data/Sounds/Banks', ['bank']], ['Data/Levels/Harbor', ['mesh']],
  ],
  texture: [['Data/Textures/Props', ['tex']], ['Data/Textures/Terrain', ['tex']],
    ['Data/Textures/Characters', ['tex']]],
};
const kSubfolders = ['Interior', 'Exterior', 'Common', 'Damaged', 'Winter', 'LOD1'];

// A game path for a new file of `kind` below one of `folders`, not yet in `files`.
function newPath(rng, files, kind, folders = kFolders[kind]) {
  for (;;) {
    const [folder, extensions] = rng.pick(folders);
    const sub = rng.below(2) ? `/${rng.pick(kSubfolders)}` : '';
    const name = `${rng.pick(kWords)}_${rng.pick(kWords)}_${String(rng.below(100)).padStart(2, '0')}`;
    const candidate = `${folder}${sub}/${name}.${rng.pick(extensions)}`;
    if (!files.has(candidate)) return candidate;
  }
}

// Files of `kind` until `budget` bytes are used, each between `low` and `high` bytes.
function addFiles(rng, files, kind, budget, low, high) {
  for (let left = budget; left > 0;) {
    const size = Math.min(left, rng.between(low, high));
    const file = { path: newPath(rng, files, kind), kind, size, version: 1, loose: false };
    files.set(file.path, file);
    left -= size;
  }
}

// Build 1 of `sizeMiB` MiB: a few large random textures, many medium and small compressible files,
// and the loose files beside the archive. Map of path -> { path, kind, size, version, loose }.
function planBuild1(seed, sizeMiB) {
  const rng = new Random(`${seed}/build-1`);
  const files = new Map();
  const total = sizeMiB * MiB;
  const loose = [
    ['Bin/Game.bin', 'binary', Math.min(Math.max(Math.round(total / 50), 16 * KiB), 8 * MiB)],
    ['Bin/Launcher.cfg', 'text', 1500],
    ['Docs/ReadMe.txt', 'text', 5 * KiB],
    ['Docs/Licenses.txt', 'text', 24 * KiB],
  ];
  for (const [name, kind, size] of loose) files.set(name, { path: name, kind, size, version: 1, loose: true });
  const archive = total - loose.reduce((sum, [, , size]) => sum + size, 0);

  const textures = Math.round(archive * 0.45);
  const weights = Array.from({ length: 6 }, () => rng.between(70, 130));
  const weightSum = weights.reduce((a, b) => a + b);
  let texturesLeft = textures;
  weights.forEach((weight, i) => {
    const size = i === weights.length - 1 ? texturesLeft : Math.floor((textures * weight) / weightSum);
    texturesLeft -= size;
    const file = { path: newPath(rng, files, 'texture'), kind: 'texture', size, version: 1, loose: false };
    files.set(file.path, file);
  });
  const compressible = ['text', 'json', 'binary'];
  const medium = Math.round(archive * 0.4);
  compressible.forEach((kind, i) => {
    addFiles(rng, files, kind, i < 2 ? Math.round(medium / 3) : medium - 2 * Math.round(medium / 3),
      64 * KiB, MiB);
  });
  const small = archive - textures - medium;
  compressible.forEach((kind, i) => {
    addFiles(rng, files, kind, i < 2 ? Math.round(small / 3) : small - 2 * Math.round(small / 3),
      256, 32 * KiB);
  });
  return files;
}

// Distinct items of `list`, `count` of them (fewer when the list is shorter).
function sample(rng, list, count) {
  const copy = [...list];
  const picked = [];
  while (picked.length < count && copy.length > 0) picked.push(...copy.splice(rng.below(copy.length), 1));
  return picked;
}

// Build 2 from build 1: some archive files grown, some shrunk, one texture grown, some removed,
// some added in a new folder; one loose file changed, one removed, one added.
function planBuild2(seed, build1) {
  const rng = new Random(`${seed}/build-2`);
  const files = new Map(build1);
  const changed = (file, factor) => ({ ...file, size: Math.max(1, Math.round(file.size * factor)),
    version: file.version + 1 });
  const archive = [...build1.values()].filter((f) => !f.loose && f.kind !== 'texture');
  const share = (fraction) => Math.max(2, Math.round(archive.length * fraction));
  const picked = sample(rng, archive, share(0.03) + share(0.015));
  const summary = { grown: 0, shrunk: 0, removed: 0, added: 0, loose: [] };
  picked.forEach((file, i) => {
    if (i >= share(0.03)) {
      files.delete(file.path);
      summary.removed += 1;
    } else if (i % 2 === 0) {
      files.set(file.path, changed(file, 1.1 + rng.below(70) / 100));
      summary.grown += 1;
    } else {
      files.set(file.path, changed(file, 0.3 + rng.below(60) / 100));
      summary.shrunk += 1;
    }
  });
  const texture = rng.pick([...build1.values()].filter((f) => f.kind === 'texture'));
  files.set(texture.path, changed(texture, 1.1));
  summary.grown += 1;

  const newFolder = [['Data/Levels/Lighthouse', ['mesh', 'mat', 'xml']]];
  for (let i = 0; i < share(0.02); ++i) {
    const kind = rng.pick(['text', 'json', 'binary']);
    const size = i % 4 === 0 ? rng.between(64 * KiB, MiB) : rng.between(256, 32 * KiB);
    const file = { path: newPath(rng, files, kind, newFolder), kind, size, version: 2, loose: false };
    files.set(file.path, file);
    summary.added += 1;
  }

  files.set('Bin/Game.bin', changed(build1.get('Bin/Game.bin'), 1.05));
  files.delete('Docs/Licenses.txt');
  files.set('Docs/PatchNotes.txt', { path: 'Docs/PatchNotes.txt', kind: 'text', size: 3 * KiB,
    version: 2, loose: true });
  summary.loose = ['Bin/Game.bin changed', 'Docs/Licenses.txt removed', 'Docs/PatchNotes.txt added'];
  return { files, summary };
}

function totalSize(files) {
  let bytes = 0;
  for (const file of files.values()) bytes += file.size;
  return bytes;
}

// ---- Content ---------------------------------------------------------------------------------

// About 1 MiB of one kind of compressible content; files are cut from it at random offsets.
function makePool(rng, kind) {
  const target = MiB;
  const word = () => rng.pick(kWords);
  const sentence = () => Array.from({ length: rng.between(3, 9) }, word).join(' ');
  if (kind === 'binary') {
    // Records of a mesh or bank: counters, coordinates on a grid, a few materials and flags.
    const pool = Buffer.alloc(target);
    for (let at = 0, id = 0; at + 32 <= target; at += 32, ++id) {
      pool.writeUInt32LE(id, at);
      for (let axis = 0; axis < 3; ++axis) pool.writeFloatLE(rng.between(-64, 64) / 4, at + 4 + axis * 4);
      pool.writeUInt16LE(rng.below(16), at + 16);
      pool.writeUInt16LE(rng.below(4), at + 18);
      pool.writeUInt32LE(Math.max(0, id - rng.below(8)), at + 20);
      pool.writeUInt32LE(0x3f800000, at + 28);
    }
    return pool;
  }
  const lines = [];
  let length = 0;
  while (length < target) {
    let line;
    if (kind === 'json') {
      line = `{"id": ${rng.below(100000)}, "name": "${word()}_${word()}_${rng.below(100)}", `
        + `"class": "${word()}", "mass": ${rng.below(100000) / 10}, "tags": ["${word()}", "${word()}"], `
        + `"enabled": ${rng.below(2) === 1}},`;
    } else {
      line = rng.pick([
        () => `<Param name="${word()}_${word()}" value="${rng.below(1000) / 10}" />`,
        () => `${word()}_${word()}_${rng.below(10000)}=${sentence()}`,
        () => `  self.${word()} = self.${word()} + ${rng.below(100)} -- ${sentence()}`,
        () => `[${word()}] ${word()}=${rng.below(100)}`,
      ])();
    }
    lines.push(line);
    length += line.length + 1;
  }
  return Buffer.from(`${lines.join('\n')}\n`);
}

function makePools(seed) {
  const rng = new Random(`${seed}/pools`);
  return { text: makePool(rng, 'text'), json: makePool(rng, 'json'), binary: makePool(rng, 'binary') };
}

// A compressible file: its path and version, then pieces of its kind's pool.
function compressibleContent(seed, file, pools) {
  const rng = new Random(`${seed}/${file.path}/${file.version}`);
  const pool = pools[file.kind];
  const content = Buffer.allocUnsafe(file.size);
  let at = content.write(`${file.path} v${file.version}\n`);
  while (at < content.length) {
    const length = Math.min(rng.between(256, 8 * KiB), content.length - at);
    const from = rng.below(pool.length - length);
    at += pool.copy(content, at, from, from + length);
  }
  return content;
}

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

async function writeFile(seed, file, target, pools) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  if (file.kind !== 'texture') {
    fs.writeFileSync(target, compressibleContent(seed, file, pools));
    await breathe();
    return;
  }
  const rng = new Random(`${seed}/${file.path}/${file.version}`);
  // A buffer of its own, so that its offset suits the word-wise fill.
  const chunk = Buffer.allocUnsafeSlow(Math.min(kWriteChunk, file.size));
  const fd = fs.openSync(target, 'w');
  try {
    for (let left = file.size; left > 0;) {
      const piece = chunk.subarray(0, Math.min(left, chunk.length));
      fs.writeSync(fd, rng.fill(piece));
      left -= piece.length;
      await breathe();
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Writes the files of `files` below `dir`; files that `previous` holds unchanged (the same
// object) are hard links to `previousDir` instead.
async function writeTree(seed, files, dir, pools, previous = new Map(), previousDir = null) {
  for (const file of files.values()) {
    const target = path.join(dir, file.path);
    if (previous.get(file.path) === file) {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.linkSync(path.join(previousDir, file.path), target);
    } else {
      await writeFile(seed, file, target, pools);
    }
  }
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
    () => writeTree(seed, build1, trees[0], pools));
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
    () => writeTree(seed, build2, trees[1], pools, build1, trees[0]));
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
  const whole = (name, minimum) => (text) => {
    const value = Number(text);
    if (!/^\d+$/.test(text) || !Number.isSafeInteger(value) || value < minimum) {
      throw new InvalidArgumentError(`${name} must be a whole number of at least ${minimum}.`);
    }
    return value;
  };
  const program = new Command('demo.js')
    .description('Publishes a generated game tree, installs it with zyr-patch from a private nginx, '
      + 'patches it to a second build and verifies it deep, all in a temporary folder.')
    .addOption(new Option('--size-mib <n>', 'size of build 1 in MiB').default(300)
      .argParser(whole('--size-mib', 1)))
    .addOption(new Option('--seed <n>', 'seed of the generated content').default(1)
      .argParser(whole('--seed', 0)))
    .addOption(new Option('--compression <method>', 'method of the published objects')
      .choices(['deflate', 'zstd']).default('zstd'))
    .addOption(new Option('--limit-rate <rate>', 'bandwidth limit of the updates, k/M/G suffixes')
      .argParser((text) => {
        if (parseRate(text) === null) throw new InvalidArgumentError('Give bytes per second, with k, M or G.');
        return text;
      }))
    .option('--keep', 'keep the work folder')
    .exitOverride();
  program.parse(argv);
  return program.opts();
}

async function main() {
  let options;
  try {
    options = parseOptions(process.argv);
  } catch (error) {
    if (!(error instanceof CommanderError)) throw error;
    process.exitCode = error.exitCode === 0 ? 0 : 2;
    return;
  }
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
