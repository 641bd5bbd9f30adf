#!/usr/bin/env node
'use strict';
// Kills real update processes with SIGKILL and reports what it cost. A generated build 2 is
// installed over build 1 (patch) and into an empty folder (fresh) by the job runner, from a
// private nginx on 127.0.0.1; each kill lands at a random moment of stages 4 to 7, after which
// the run is started again until it completes. Every completed installation must pass the deep
// verify and a check that uses none of the module's code. Reports where each kill hit and the
// bytes fetched beyond one uninterrupted run. `node bench/kill_bench.js --help` lists the options.
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { spawn, spawnSync, execFileSync } = require('child_process');
const { Command, Option, InvalidArgumentError } = require('commander');
const { wholeNumber, parseCommandLine } = require('../scripts/command_line');
const { startNginx } = require('../tests/servers/nginx');
const { formatBytes } = require('../tools/zyr-patch/units');
const { runLines, inWorkFolder } = require('./bench_support');
const { Random, MiB, kLoosePatterns, planBuild1, planBuild2, makePools, writeTree } =
  require('../scripts/game_builds');

const kBuildDir = path.resolve(process.env.ZYR_BUILD_DIR || path.join(__dirname, '..', 'build'));
const kRunner = path.join(kBuildDir, 'tests', 'zyr_job_runner');
const kPublishTool = path.join(kBuildDir, 'tools', 'zyr-publish');
// Stages 4 to 7 in the order a run takes them, by the names of their events.
const kStages = ['compute-file-list-difference', 'update-loose-files', 'update-p4k-structure',
  'update-files-inside-p4k'];
const kStageNumber = { 'open-p4k': 1, 'retrieve-local-file-list': 2, 'retrieve-remote-file-list': 3,
  'compute-file-list-difference': 4, 'update-loose-files': 5, 'update-p4k-structure': 6,
  'update-files-inside-p4k': 7 };
// A run that takes longer has hung.
const kRunTimeoutMs = 10 * 60 * 1000;
// Runs after a kill before the episode counts as one that does not complete.
const kMaxRestarts = 5;
// Attempts at a kill whose run ended before the moment came.
const kMaxMisses = 5;

// ---- Runs of the job runner ---------------------------------------------------------------------

// Runs the job runner with `args`; `onLine(text, child)` sees each line as it arrives. Resolves
// with { code, signal, lines: [{ text, at }], stderr }; `at` is performance.now() on arrival.
function runJob(args, onLine) {
  return runLines(kRunner, args, { timeoutMs: kRunTimeoutMs, onLine });
}

function eventName(text) {
  const match = /^installer@(\S+)-(start|end) /.exec(text);
  return match ? { stage: match[1], edge: match[2] } : null;
}

// Where a killed run stood: the last stage that started and whether its end came too.
function stageHit(lines) {
  let hit = null;
  for (const { text } of lines) {
    const event = eventName(text);
    if (event && event.edge === 'start') hit = { stage: event.stage, ended: false };
    else if (event && hit && event.stage === hit.stage) hit.ended = true;
  }
  return hit || { stage: 'before-any-stage', ended: false };
}

// How long each stage took in an uninterrupted run, in ms, as its events arrived here.
function stageDurations(lines) {
  const started = {};
  const durations = {};
  for (const { text, at } of lines) {
    const event = eventName(text);
    if (!event) continue;
    if (event.edge === 'start') started[event.stage] = at;
    else durations[event.stage] = at - started[event.stage];
  }
  return durations;
}

// The last line of a run, which says how it ended ("done", "failed <text>", ...).
function ending(run) {
  const last = run.lines.length ? run.lines[run.lines.length - 1].text : '';
  return run.signal ? `stopped by ${run.signal}` : `exit ${run.code}: ${last}${run.stderr ? ` (${run.stderr.trim()})` : ''}`;
}

// A run that is killed with SIGKILL `delayMs` after the start event of `target`. `outcome` is
// 'killed' or 'missed' (the run ended before the moment came).
async function killedRun(args, target, delayMs) {
  let startedAt = null;
  let sentAfterMs = null;
  const kill = (child) => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    sentAfterMs = performance.now() - startedAt;
    child.kill('SIGKILL');
  };
  const run = await runJob(args, (text, child) => {
    if (startedAt !== null || !text.startsWith(`installer@${target}-start `)) return;
    startedAt = performance.now();
    // A timer fires a millisecond later at the soonest; a kill due at once goes at once.
    if (delayMs < 1) kill(child);
    else setTimeout(() => kill(child), delayMs);
  });
  const killed = run.signal === 'SIGKILL' && sentAfterMs !== null;
  return { run, outcome: killed ? 'killed' : 'missed', sentAfterMs, hit: killed ? stageHit(run.lines) : null };
}

// ---- Checks ---------------------------------------------------------------------------------------

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex').toUpperCase();

// What build 2 must leave in an installation: { archive: Map path -> { size, sha },
// loose: Map path -> { size, sha, mtimeMs }, removedLoose: [paths] }.
function indexBuild(tree, plan, previousPlan) {
  const index = { archive: new Map(), loose: new Map(), removedLoose: [] };
  for (const file of plan.values()) {
    const full = path.join(tree, file.path);
    const content = fs.readFileSync(full);
    const record = { size: content.length, sha: sha256(content) };
    if (file.loose) index.loose.set(file.path, { ...record, mtimeMs: fs.statSync(full).mtimeMs });
    else index.archive.set(file.path, record);
  }
  for (const file of previousPlan.values()) {
    if (file.loose && !plan.has(file.path)) index.removedLoose.push(file.path);
  }
  return index;
}

// The entries of a `zipinfo -v` listing: { name, offset, compressedSize, size }.
function parseZipinfo(listing) {
  const entries = [];
  const number = (block, label) => {
    const match = new RegExp(`${label} +(\\d+)`).exec(block);
    return match ? Number(match[1]) : NaN;
  };
  for (const block of listing.split('\nCentral directory entry #').slice(1)) {
    // The header line, dashes, an empty line, perhaps a note on a gap and an empty line, the name.
    let rest = block.slice(block.indexOf('-\n\n') + 3);
    if (rest.startsWith('  There are an extra ')) rest = rest.slice(rest.indexOf('\n\n') + 2);
    entries.push({
      name: rest.slice(2, rest.indexOf('\n')),
      offset: number(block, 'offset of local header from start of archive:'),
      compressedSize: number(block, '\n  compressed size:'),
      size: number(block, '\n  uncompressed size:'),
    });
  }
  return entries;
}

// Decodes the stored bytes of `entries` (zstd frames, one after the other, through one zstd
// process) and resolves with the SHA-256 of each entry's content, in order.
function zstdDigests(fd, entries) {
  return new Promise((resolve, reject) => {
    const zstd = spawn('zstd', ['-dcq'], { stdio: ['pipe', 'pipe', 'pipe'] });
    const digests = [];
    let index = 0;
    let hash = crypto.createHash('sha256');
    let left = entries.length ? entries[0].size : 0;
    const finishEmpty = () => {
      while (index < entries.length && left === 0) {
        digests.push(hash.digest('hex').toUpperCase());
        hash = crypto.createHash('sha256');
        index += 1;
        left = index < entries.length ? entries[index].size : 0;
      }
    };
    finishEmpty();
    let extra = 0;
    zstd.stdout.on('data', (chunk) => {
      let at = 0;
      while (at < chunk.length) {
        if (index >= entries.length) {
          extra += chunk.length - at;
          break;
        }
        const take = Math.min(left, chunk.length - at);
        hash.update(chunk.subarray(at, at + take));
        at += take;
        left -= take;
        finishEmpty();
      }
    });
    let stderr = '';
    zstd.stderr.on('data', (chunk) => { stderr += chunk; });
    zstd.on('error', reject);
    zstd.on('close', (code) => {
      const where = index < entries.length ? ` in ${entries[index].name}` : '';
      if (code !== 0) reject(new Error(`zstd failed${where}: ${stderr.trim() || `exit ${code}`}`));
      else if (index < entries.length || extra) reject(new Error('zstd: the decoded bytes do not add up to the listed sizes'));
      else resolve(digests);
    });
    zstd.stdin.on('error', () => { /* zstd's exit says what went wrong */ });
    (async () => {
      const piece = Buffer.allocUnsafe(4 * MiB);
      for (const entry of entries) {
        for (let done = 0; done < entry.compressedSize;) {
          const length = Math.min(piece.length, entry.compressedSize - done);
          const read = fs.readSync(fd, piece, 0, length, entry.dataOffset + done);
          if (read === 0) throw new Error(`the stored bytes of ${entry.name} are cut short`);
          done += read;
          if (!zstd.stdin.write(Buffer.from(piece.subarray(0, read)))) {
            await new Promise((drained) => zstd.stdin.once('drain', drained));
          }
        }
      }
      zstd.stdin.end();
    })().catch((error) => {
      zstd.kill('SIGKILL');
      reject(error);
    });
  });
}

// Checks the archive against `index` with Info-ZIP's zipinfo, the entries' local headers as any
// ZIP reader finds them, and their stored bytes decoded by zstd or zlib. Returns the problems.
async function checkArchive(archive, index, compression) {
  // Megabytes of listing: through a file, as a pipe takes spawnSync twice as long. zipinfo's
  // complaints about the extra fields that pad entries go nowhere.
  const listingFile = path.join(os.tmpdir(), `zyr-kill-zipinfo-${process.pid}.txt`);
  const out = fs.openSync(listingFile, 'w');
  const listing = spawnSync('zipinfo', ['-v', archive], { stdio: ['ignore', out, 'ignore'] });
  fs.closeSync(out);
  const text = fs.readFileSync(listingFile, 'utf8');
  fs.rmSync(listingFile);
  // zipinfo exits 1 for warnings (it notes the padding before entries).
  if (listing.status !== 0 && listing.status !== 1) {
    return [`zipinfo failed (${listing.status ?? listing.error}): ${text.trim().slice(0, 300)}`];
  }
  const entries = parseZipinfo(text);
  const problems = [];
  const names = new Set(entries.map((e) => e.name));
  if (names.size !== entries.length) problems.push('zipinfo lists an entry twice');
  for (const name of index.archive.keys()) if (!names.has(name)) problems.push(`not in the archive: ${name}`);
  for (const name of names) if (!index.archive.has(name)) problems.push(`not in build 2: ${name}`);
  if (problems.length) return problems;

  const fd = fs.openSync(archive, 'r');
  try {
    const header = Buffer.alloc(30);
    for (const entry of entries) {
      if (entry.size !== index.archive.get(entry.name).size) problems.push(`size of ${entry.name}: ${entry.size}`);
      // The archive marks its local headers "PK" 3 20 where plain ZIP has "PK" 3 4.
      const read = Number.isFinite(entry.offset) ? fs.readSync(fd, header, 0, 30, entry.offset) : 0;
      if (read !== 30 || header.readUInt32LE(0) !== 0x14034b50) {
        problems.push(`no local header for ${entry.name}`);
        continue;
      }
      entry.dataOffset = entry.offset + 30 + header.readUInt16LE(26) + header.readUInt16LE(28);
    }
    if (problems.length) return problems;
    let digests;
    if (compression === 'zstd') {
      digests = await zstdDigests(fd, entries);
    } else {
      digests = entries.map((entry) => {
        const stored = Buffer.alloc(entry.compressedSize);
        fs.readSync(fd, stored, 0, stored.length, entry.dataOffset);
        try {
          return sha256(zlib.inflateRawSync(stored));
        } catch (error) {
          return `inflate: ${error.message}`;
        }
      });
    }
    entries.forEach((entry, i) => {
      if (digests[i] !== index.archive.get(entry.name).sha) problems.push(`content of ${entry.name}`);
    });
  } catch (error) {
    problems.push(error.message);
  } finally {
    fs.closeSync(fd);
  }
  return problems;
}

// Checks the loose files against `index`: content, time (to the two seconds the build records)
// and their lines in the loose-file list; the removed ones must be gone from both.
function checkLooseFiles(installation, index) {
  const problems = [];
  const listFile = path.join(installation, '.LooseFiles.txt');
  const list = fs.existsSync(listFile) ? fs.readFileSync(listFile, 'latin1') : '';
  for (const [name, expected] of index.loose) {
    const file = path.join(installation, name);
    if (!fs.existsSync(file)) {
      problems.push(`loose file missing: ${name}`);
      continue;
    }
    if (sha256(fs.readFileSync(file)) !== expected.sha) problems.push(`loose file content: ${name}`);
    if (Math.abs(fs.statSync(file).mtimeMs - expected.mtimeMs) > 2000) problems.push(`loose file time: ${name}`);
    if (!list.includes(`${expected.sha} ${name}\r\n`)) problems.push(`not in the loose-file list: ${name}`);
  }
  for (const name of index.removedLoose) {
    if (fs.existsSync(path.join(installation, name))) problems.push(`removed loose file still there: ${name}`);
    if (list.includes(` ${name}\r\n`)) problems.push(`removed loose file still listed: ${name}`);
  }
  return problems;
}

// The installation as a check that trusts none of the module's code sees it; [] when it is right.
async function checkIndependently(installation, index, compression) {
  return [...await checkArchive(path.join(installation, 'Data.p4k'), index, compression),
    ...checkLooseFiles(installation, index)];
}

// The job runner's deep verify; [] when it finds the installation clean and whole.
async function deepVerify(installation, index) {
  const run = await runJob(['--verify-deep', installation]);
  const texts = run.lines.map((l) => l.text);
  const problems = texts.filter((t) => /^(bad-entry|bad-loose|archive-unloadable) /.test(t));
  const checked = texts.find((t) => t.startsWith('checked '));
  const expected = `checked ${index.archive.size} ${index.loose.size} `;
  if (checked && !checked.startsWith(expected)) problems.push(`${checked} (expected ${expected.trim()} ...)`);
  if (run.code !== 0 || texts[texts.length - 1] !== 'done') problems.push(`verify ended: ${ending(run)}`);
  return problems;
}

// ---- Figures ------------------------------------------------------------------------------------

function signedBytes(bytes) {
  return bytes < 0 ? `-${formatBytes(-bytes)}` : formatBytes(bytes);
}

function statistics(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return {
    count: values.length,
    mean: values.reduce((a, b) => a + b, 0) / values.length,
    median: sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2,
    max: sorted[sorted.length - 1],
  };
}

function describeStatistics(stats) {
  return stats ? `mean ${signedBytes(Math.round(stats.mean))}, median ${signedBytes(Math.round(stats.median))}, `
    + `max ${signedBytes(stats.max)} (${stats.count} kills)` : 'no kills';
}

function hitLabel(hit) {
  const number = kStageNumber[hit.stage];
  return `${number ? `${number} ` : ''}${hit.stage}${hit.ended ? ' (after its end)' : ''}`;
}

// ---- The benchmark --------------------------------------------------------------------------------

// Bytes nginx sent for paths under `prefix` in the access log ('$uri "$http_range" $status
// $body_bytes_sent') from byte `from` on; and where the log ends.
function fetchedSince(accessLog, from, prefix) {
  if (!fs.existsSync(accessLog)) return { bytes: 0, end: 0 };
  const fd = fs.openSync(accessLog, 'r');
  const text = Buffer.alloc(Math.max(0, fs.fstatSync(fd).size - from));
  const end = from + fs.readSync(fd, text, 0, text.length, from);
  fs.closeSync(fd);
  let bytes = 0;
  for (const line of text.subarray(0, end - from).toString('utf8').split('\n')) {
    if (line.startsWith(prefix)) bytes += Number(line.slice(line.lastIndexOf(' ') + 1));
  }
  return { bytes, end };
}

function say(text) {
  process.stdout.write(`${text}\n`);
}

async function benchmark(options, work, report) {
  const { seed, sizeMib, compression } = options;
  const www = path.join(work, 'www');
  const trees = [1, 2].map((build) => path.join(work, `tree-${build}`));
  const pools = makePools(seed);
  const build1 = planBuild1(seed, sizeMib);
  const { files: build2, summary } = planBuild2(seed, build1);
  say(`== Builds (seed ${seed}, ${sizeMib} MiB, ${compression}): build 2 has ${summary.grown} grown, `
    + `${summary.shrunk} shrunk, ${summary.removed} removed, ${summary.added} added; ${summary.loose.join(', ')}`);
  await writeTree(seed, build1, trees[0], pools);
  await writeTree(seed, build2, trees[1], pools, { previous: build1, previousDir: trees[0] });
  for (const build of [1, 2]) {
    execFileSync(kPublishTool, [...kLoosePatterns.flatMap((p) => ['--loose', p]), '--compression', compression,
      trees[build - 1], path.join(www, `build-${build}`)], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  const index = indexBuild(trees[1], build2, build1);

  const server = await startNginx({ root: www });
  try {
    say(`== nginx at ${server.url} (pid ${server.pid})`);
    const accessLog = path.join(server.dir, 'access.log');
    const locations = (build) => [`${server.url}/build-${build}/manifest.bin`, `${server.url}/build-${build}/objects`];
    const installed1 = path.join(work, 'installed-build-1');
    fs.mkdirSync(installed1);
    const install1 = await runJob([installed1, ...locations(1)]);
    if (install1.code !== 0) throw new Error(`installing build 1 failed: ${ending(install1)}`);
    const game = path.join(work, 'game');
    report.installation = game;
    const prepare = {
      patch: () => execFileSync('cp', ['-a', '--sparse=always', installed1, game]),
      fresh: () => fs.mkdirSync(game),
    };

    const rng = new Random(`${seed}/kills`);
    for (const scenario of options.scenarios) {
      // One episode: a fresh copy of the starting point, runs until one completes, both checks.
      const episode = async (firstRun) => {
        fs.rmSync(game, { recursive: true, force: true });
        prepare[scenario]();
        const logFrom = fs.existsSync(accessLog) ? fs.statSync(accessLog).size : 0;
        const first = await firstRun([game, ...locations(2)]);
        const runs = [first.run];
        const faults = [];
        while (runs[runs.length - 1].code !== 0 && runs.length <= kMaxRestarts) {
          const last = runs[runs.length - 1];
          if (last.signal !== 'SIGKILL' || runs.length > 1) faults.push(`run ${runs.length} ${ending(last)}`);
          runs.push(await runJob([game, ...locations(2)]));
        }
        if (runs[runs.length - 1].code !== 0) faults.push(`no run completed in ${runs.length}`);
        else {
          faults.push(...(await deepVerify(game, index)).map((p) => `deep verify: ${p}`));
          faults.push(...(await checkIndependently(game, index, compression)).map((p) => `independent check: ${p}`));
        }
        return { first, runs: runs.length, faults, fetched: fetchedSince(accessLog, logFrom, '/build-2/').bytes };
      };

      const reference = await episode(async (args) => ({ run: await runJob(args), outcome: 'uninterrupted' }));
      if (reference.faults.length) {
        throw new Error(`the uninterrupted ${scenario} run is not right: ${reference.faults.join('; ')}`);
      }
      const durations = stageDurations(reference.first.run.lines);
      const result = { reference: reference.fetched, durations, kills: [], misses: 0 };
      report.scenarios[scenario] = result;
      say(`\n== ${scenario}: one uninterrupted run fetches ${formatBytes(reference.fetched)}; stages 4-7 took `
        + `${kStages.map((s) => `${(durations[s] ?? 0).toFixed(1)} ms`).join(', ')}`);

      // Every stage as often as the others, in a random order.
      const targets = Array.from({ length: options.kills }, (_, i) => kStages[i % kStages.length]);
      for (let i = targets.length - 1; i > 0; --i) {
        const j = rng.below(i + 1);
        [targets[i], targets[j]] = [targets[j], targets[i]];
      }
      for (const [k, target] of targets.entries()) {
        let outcome = null;
        for (let attempt = 0; attempt < kMaxMisses && outcome?.first.outcome !== 'killed'; ++attempt) {
          // Within the time the stage took uninterrupted; each miss halves the range.
          const delayMs = (rng.next() / 2 ** 32) * (durations[target] ?? 0) / 2 ** attempt;
          outcome = await episode((args) => killedRun(args, target, delayMs));
          outcome.delayMs = delayMs;
          if (outcome.first.outcome !== 'killed') result.misses += 1;
        }
        const killed = outcome.first.outcome === 'killed';
        const kill = {
          scenario, target, delayMs: outcome.delayMs, sentAfterMs: outcome.first.sentAfterMs,
          hit: killed ? outcome.first.hit : null, runs: outcome.runs,
          extraBytes: outcome.fetched - reference.fetched, faults: outcome.faults,
        };
        result.kills.push(kill);
        if (kill.faults.length) report.faults.push({ seed, ...kill });
        say(`  kill ${String(k + 1).padStart(3)}/${targets.length} ${scenario}: ${target} +${outcome.delayMs.toFixed(1)} ms`
          + ` -> ${killed ? `hit ${hitLabel(kill.hit)}` : 'missed (the run ended first)'}; `
          + `${outcome.runs} runs, extra ${signedBytes(kill.extraBytes)}`
          + `${kill.faults.length ? `\n    FAULT: ${kill.faults.join('\n    FAULT: ')}` : ', verified'}`);
      }
    }
  } finally {
    await server.stop();
  }
}

function summarize(report) {
  const all = Object.values(report.scenarios).flatMap((s) => s.kills.filter((k) => k.hit));
  const hits = {};
  for (const kill of all) {
    const stage = kill.hit.stage;
    hits[stage] = hits[stage] || { kills: 0, afterEnd: 0, byScenario: {} };
    hits[stage].kills += 1;
    if (kill.hit.ended) hits[stage].afterEnd += 1;
    hits[stage].byScenario[kill.scenario] = (hits[stage].byScenario[kill.scenario] || 0) + 1;
  }
  report.hits = hits;
  report.extra = { all: statistics(all.map((k) => k.extraBytes)) };
  for (const [name, scenario] of Object.entries(report.scenarios)) {
    report.extra[name] = statistics(scenario.kills.filter((k) => k.hit).map((k) => k.extraBytes));
  }

  say('\n== Kills per stage (where the run stood; "after its end": the stage had ended, the next not begun)');
  const stages = Object.keys(hits).sort((a, b) => (kStageNumber[a] ?? 0) - (kStageNumber[b] ?? 0));
  for (const stage of stages) {
    const h = hits[stage];
    const parts = Object.entries(h.byScenario).map(([s, n]) => `${s} ${n}`).join(', ');
    say(`  ${`${kStageNumber[stage] ?? '-'} ${stage}`.padEnd(34)} ${String(h.kills).padStart(4)}  (${parts}`
      + `${h.afterEnd ? `; ${h.afterEnd} after its end` : ''})`);
  }
  for (const stage of kStages) if (!hits[stage]) say(`  ${kStageNumber[stage]} ${stage}: no kill landed here`);
  say('\n== Extra bytes fetched per kill (all runs of an episode minus one uninterrupted run)');
  for (const [name, scenario] of Object.entries(report.scenarios)) {
    say(`  ${name.padEnd(6)} ${describeStatistics(report.extra[name])}; uninterrupted ${formatBytes(scenario.reference)}`
      + `${scenario.misses ? `; ${scenario.misses} moments missed (the run ended first), drawn again` : ''}`);
  }
  say(`  all    ${describeStatistics(report.extra.all)}`);
  say(report.faults.length
    ? `\n== ${report.faults.length} kills left a fault (seed ${report.seed}); see FAULT lines above`
    : '\n== Every installation verified (deep verify and the independent check)');
}

// Defaults the environment may set: option, variable, least value, default.
const kFromEnvironment = [['kills', 'ZYR_KILL_COUNT', 1, 100], ['seed', 'ZYR_KILL_SEED', 0, null],
  ['sizeMib', 'ZYR_KILL_MIB', 1, 200]];

function parseOptions(argv) {
  const defaults = {};
  for (const [key, name, minimum, fallback] of kFromEnvironment) {
    try {
      defaults[key] = process.env[name] === undefined ? fallback : wholeNumber(name, minimum)(process.env[name]);
    } catch (error) {
      process.stderr.write(`error: ${error.message}\n`);
      process.exitCode = 2;
      return null;
    }
  }
  const program = new Command('kill_bench.js')
    .description('Kills the update job with SIGKILL at random moments of stages 4 to 7, for a patch and a '
      + 'fresh install, restarts it until it completes, verifies each installation and reports the cost.')
    .addOption(new Option('--kills <n>', 'kills per scenario (ZYR_KILL_COUNT)').default(defaults.kills)
      .argParser(wholeNumber('--kills', 1)))
    .addOption(new Option('--seed <n>', 'seed of the builds and the moments (ZYR_KILL_SEED; default random)')
      .default(defaults.seed ?? crypto.randomInt(2 ** 31)).argParser(wholeNumber('--seed', 0)))
    .addOption(new Option('--size-mib <n>', 'size of build 1 in MiB (ZYR_KILL_MIB)').default(defaults.sizeMib)
      .argParser(wholeNumber('--size-mib', 1)))
    .addOption(new Option('--compression <method>', 'method of the published objects')
      .choices(['deflate', 'zstd']).default('zstd'))
    .addOption(new Option('--scenarios <list>', 'comma-separated: patch, fresh').default(['patch', 'fresh'])
      .argParser((text) => {
        const list = text.split(',');
        if (list.some((s) => !['patch', 'fresh'].includes(s))) throw new InvalidArgumentError('Give patch, fresh or both.');
        return list;
      }))
    .option('--report <file>', 'also write the figures and every kill as JSON to this file')
    .option('--keep', 'keep the work folder (the last installation is in <work>/game)')
    .exitOverride();
  return parseCommandLine(program, argv);
}

async function main() {
  const options = parseOptions(process.argv);
  if (!options) return;
  for (const [file, what] of [[kRunner, 'the job runner'], [kPublishTool, 'zyr-publish']]) {
    if (!fs.existsSync(file)) {
      process.stderr.write(`kill_bench: ${what} is not built: ${file} (build ${kBuildDir} first)\n`);
      process.exitCode = 2;
      return;
    }
  }
  const report = { seed: options.seed, sizeMib: options.sizeMib, kills: options.kills, scenarios: {}, faults: [] };
  await inWorkFolder({ name: 'kill_bench', prefix: 'zyr-kill-', keep: options.keep, report,
    reportFile: options.report }, async (work) => {
    report.work = work;
    say(`Seed ${options.seed} (repeat with --seed ${options.seed}); work folder ${work}; build folder ${kBuildDir}`);
    const started = Date.now();
    await benchmark(options, work, report);
    summarize(report);
    say(`  (${((Date.now() - started) / 1000).toFixed(0)} s)`);
    return report.faults.length ? 1 : 0;
  });
}

if (require.main === module) main();

module.exports = { parseZipinfo, checkIndependently, deepVerify, indexBuild };
