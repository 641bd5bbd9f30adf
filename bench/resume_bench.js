#!/usr/bin/env node
'use strict';
// Stops real updates while several large archive entries download at once and measures what the
// next run keeps. Each scenario is a build of incompressible entries, published with zyr-publish
// and served by a private nginx on 127.0.0.1; `zyr-patch update` installs it into an empty folder
// under its own bandwidth limit and is stopped some seconds into the archive download by a cancel
// (SIGINT), by SIGKILL or by a failure (nginx stopped under it). A second run then completes the
// installation without a limit, and its access log says what the first run's counters kept.
// `node bench/resume_bench.js --help` lists the options.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { Command, Option, InvalidArgumentError } = require('commander');
const { wholeNumber, parseCommandLine } = require('../scripts/command_line');
const { startNginx } = require('../tests/servers/nginx');
const { parseRate } = require('../tools/zyr-patch/units');
const { MiB, writeTree } = require('../scripts/game_builds');
const { parseZipinfo } = require('./kill_bench');
const { runLines, inWorkFolder } = require('./bench_support');

// The module's write chunk and the interval of its counter flushes: the bound a stop must keep.
const kChunk = 2 * MiB;
const kFlushIntervalMs = 1000;
const kDefaultConnections = 20;
// A first run gets this long past its stop moment to end; a second run this long in all.
const kStopGraceMs = 60 * 1000;
const kRerunTimeoutMs = 5 * 60 * 1000;
const kArchiveStageStart = 'installer@update-files-inside-p4k-start';
const kArchiveProgress = 'installer@update-files-inside-p4k-progress';
const kCompareBlock = 4 * MiB;
// How much of a run's error text a line shows (the report keeps it whole).
const kErrorChars = 60;
const kDefaultScenarios = ['8x32:10M:12', '3x64:10M:12', '50x4:2M:25'];
const kStopLabels = { sigint: 'SIGINT', sigkill: 'SIGKILL', failure: 'nginx stopped' };

function say(text) {
  process.stdout.write(`${text}\n`);
}

function mib(bytes, digits = 1) {
  return `${(bytes / MiB).toFixed(digits)} MiB`;
}

function percent(part, whole) {
  return whole > 0 ? `${((100 * part) / whole).toFixed(1)} %` : '-';
}

function loadLine() {
  return `load average ${os.loadavg().map((l) => l.toFixed(2)).join(', ')} on ${os.cpus().length} processors`;
}

// ---- Scenarios ----------------------------------------------------------------------------------

// "8x32:10M:12": 8 entries of 32 MiB, a limit of 10 MiB/s, stopped 12 s into the download.
function parseScenario(text) {
  const match = /^(\d+)x(\d+):([^:]+):(\d+(?:\.\d+)?)$/.exec(text);
  const rate = match ? parseRate(match[3]) : null;
  if (!match || Number(match[1]) < 1 || Number(match[2]) < 1 || !(rate > 0) || !(Number(match[4]) > 0)) {
    throw new InvalidArgumentError('Give COUNTxMIB:RATE:SECONDS, e.g. 8x32:10M:12 (RATE as --limit-rate takes it, not 0).');
  }
  return { count: Number(match[1]), mib: Number(match[2]), rateText: match[3], rate, seconds: Number(match[4]),
    name: `${match[1]}x${match[2]}` };
}

function describeScenario(s) {
  return `${s.count} x ${s.mib} MiB at ${s.rateText}`;
}

// Writes the scenario's entries (random bytes, so the objects do not shrink), publishes them and
// removes the tree. Returns the entries in the manifest's order: { name, sha, stored, object }.
async function publishScenario(scenario, seed, work, www, publishTool) {
  const tree = path.join(work, `tree-${scenario.name}`);
  const out = path.join(www, scenario.name);
  const files = new Map();
  for (let i = 0; i < scenario.count; ++i) {
    const file = { path: `Data/Textures/Streamed/tile_${String(i).padStart(3, '0')}.tex`, kind: 'texture',
      size: scenario.mib * MiB, version: 1, loose: false };
    files.set(file.path, file);
  }
  await writeTree(`${seed}/${scenario.name}`, files, tree, {});
  execFileSync(publishTool, ['--compression', 'zstd', tree, out], { stdio: ['ignore', 'ignore', 'inherit'] });
  fs.rmSync(tree, { recursive: true, force: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(out, 'manifest.json'), 'utf8'));
  return manifest.map((record) => ({ name: record.file_name, sha: record.sha256, stored: record.compressed_size,
    object: path.join(out, 'objects', record.sha256) }));
}

// ---- Runs of zyr-patch --------------------------------------------------------------------------

// Runs zyr-patch with `args` and --json; `onEvent(event, child)` sees each event as it arrives.
// Resolves as runLines does, with `events: [{ event, payload, at }]` for the lines.
async function runPatch(tools, args, timeoutMs, onEvent = null) {
  const events = [];
  const run = await runLines(process.execPath, [tools.patch, ...args, '--json'], {
    env: { ...process.env, ZYR_BUILD_DIR: tools.buildDir }, timeoutMs,
    onLine: (text, child) => {
      if (!text.startsWith('{')) return;
      const { event, payload } = JSON.parse(text);
      events.push({ event, payload, at: performance.now() });
      if (onEvent) onEvent(event, child);
    },
  });
  return { ...run, events, stderr: run.stderr.trim() };
}

function locations(server, scenario) {
  return ['--manifest', `${server.url}/${scenario.name}/manifest.bin`, '--store', `${server.url}/${scenario.name}/objects`];
}

function ending(run) {
  if (run.signal) return `stopped by ${run.signal}`;
  const meanings = { 0: 'completed', 1: 'failed', 3: 'cancelled', 4: 'disk full' };
  const error = run.stderr.split('\n')[0];
  return `exit ${run.code} (${meanings[run.code] || 'unexpected'})`
    + `${error ? `: ${error.length > kErrorChars ? `${error.slice(0, kErrorChars)}...` : error}` : ''}`;
}

// The archive stage's progress as { at, bytes, files }, in order of arrival.
function archiveProgress(run) {
  return run.events.filter((e) => e.event === kArchiveProgress)
    .map((e) => ({ at: e.at, bytes: e.payload.downloaded ?? e.payload.bytesDone, files: e.payload.filesDone }));
}

// The first run: stopped `stopMs` after the archive download starts, by `stop`. Resolves with
// the module's last progress figures and those from a flush interval before the run stopped
// taking bytes (the kill, or its end).
async function firstRun(tools, scenario, www, game, stop, stopMs, { connections, serverRate }) {
  const server = await startNginx({ root: www, limitRate: serverRate ?? null });
  let stageAt = null;
  let sentAt = null;
  try {
    const act = (child) => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      sentAt = performance.now();
      if (stop === 'failure') server.stop();
      else child.kill(stop === 'sigint' ? 'SIGINT' : 'SIGKILL');
    };
    const args = ['update', game, ...locations(server, scenario), '--limit-rate', String(scenario.rate),
      '--connections', String(connections)];
    const run = await runPatch(tools, args, stopMs + kStopGraceMs + 60 * 1000, (event, child) => {
      if (event !== kArchiveStageStart || stageAt !== null) return;
      stageAt = performance.now();
      setTimeout(() => act(child), stopMs);
    });
    const progress = archiveProgress(run);
    const last = progress.length ? progress[progress.length - 1] : { bytes: 0, files: 0 };
    const stoppedAt = stop === 'sigkill' && sentAt !== null ? sentAt : run.endedAt;
    let before = { bytes: 0 };
    for (const p of progress) if (p.at <= stoppedAt - kFlushIntervalMs) before = p;
    return {
      run, ending: ending(run), stopped: sentAt !== null,
      progress: progress.map((p) => [Math.round(p.at - stageAt), p.bytes]),
      stopAfterMs: sentAt !== null ? sentAt - stageAt : null,
      endedAfterStopMs: sentAt !== null ? run.endedAt - sentAt : null,
      received: last.bytes, filesDone: last.files, receivedSecondBefore: before.bytes,
    };
  } finally {
    await server.stop();
  }
}

// The requests nginx logged ('$uri "$http_range" $status $body_bytes_sent') for each object of
// `entries`: { fetched, requests, from } with `from` the first request's range start.
function requestsPerEntry(accessLog, entries) {
  const bySha = new Map(entries.map((e) => [e.sha, { fetched: 0, requests: 0, from: null }]));
  for (const line of fs.readFileSync(accessLog, 'utf8').split('\n')) {
    const match = /\/objects\/([0-9A-F]{64}) "([^"]*)" \d+ (\d+)$/.exec(line);
    const figures = match && bySha.get(match[1]);
    if (!figures) continue;
    figures.fetched += Number(match[3]);
    figures.requests += 1;
    if (figures.from === null) figures.from = Number((/^bytes=(\d+)-/.exec(match[2]) || [0, 0])[1]);
  }
  return entries.map((e) => bySha.get(e.sha));
}

// The second run, without a limit, from a fresh nginx; then a deep verify. Per entry, what it
// fetched.
async function secondRun(tools, scenario, www, game, entries) {
  const server = await startNginx({ root: www });
  try {
    const started = performance.now();
    const run = await runPatch(tools, ['update', game, ...locations(server, scenario)], kRerunTimeoutMs);
    const seconds = (performance.now() - started) / 1000;
    const perEntry = requestsPerEntry(path.join(server.dir, 'access.log'), entries);
    const verify = run.code === 0 ? await runPatch(tools, ['verify', game, '--deep'], kRerunTimeoutMs) : null;
    return { ending: ending(run), completed: run.code === 0, seconds, perEntry,
      verified: verify !== null && verify.code === 0, verifyEnding: verify ? ending(verify) : null };
  } finally {
    await server.stop();
  }
}

// ---- The archive after the first run ------------------------------------------------------------

// How many leading bytes of the archive at `offset` are the object's, up to `length`.
function matchingPrefix(archiveFd, offset, objectFile, length) {
  const objectFd = fs.openSync(objectFile, 'r');
  const ours = Buffer.allocUnsafe(kCompareBlock);
  const theirs = Buffer.allocUnsafe(kCompareBlock);
  try {
    for (let done = 0; done < length;) {
      const want = Math.min(kCompareBlock, length - done);
      const read = fs.readSync(archiveFd, ours, 0, want, offset + done);
      fs.readSync(objectFd, theirs, 0, want, done);
      if (read < want || ours.compare(theirs, 0, want, 0, want) !== 0) {
        let same = 0;
        while (same < read && ours[same] === theirs[same]) ++same;
        return done + same;
      }
      done += want;
    }
    return length;
  } finally {
    fs.closeSync(objectFd);
  }
}

// Per entry, the bytes of its data that are on disk: the run wrote them, so it received at least
// these. null for all when the archive cannot be listed.
function bytesOnDisk(archive, entries) {
  const listing = spawnSync('zipinfo', ['-v', archive], { encoding: 'latin1', maxBuffer: 64 * MiB });
  if (listing.error || !listing.stdout) return entries.map(() => null);
  const offsets = new Map(parseZipinfo(listing.stdout).map((e) => [e.name, e.offset]));
  const fd = fs.openSync(archive, 'r');
  try {
    const header = Buffer.alloc(30);
    return entries.map((entry) => {
      const offset = offsets.get(entry.name);
      if (offset === undefined) return null;
      // The local header ("PK" 3 20 here, 3 4 in plain ZIP) is placed with the entry's first bytes.
      if (fs.readSync(fd, header, 0, 30, offset) !== 30 || header.readUInt16LE(0) !== 0x4b50
          || header[2] !== 3) return 0;
      const dataOffset = offset + 30 + header.readUInt16LE(26) + header.readUInt16LE(28);
      return matchingPrefix(fd, dataOffset, entry.object, entry.stored);
    });
  } finally {
    fs.closeSync(fd);
  }
}

// ---- Figures ------------------------------------------------------------------------------------

// What the counters kept (bytes the second run did not fetch), the loss and the bound check.
// The module's figures go through a throttle that may drop the last ones, so the bytes on disk
// (which the run must have received) raise them where they are more. Received bytes are known
// as a total only, so the bound is checked on totals: the lag may be at most a chunk per entry
// that had begun without completing plus the bytes of the last flush interval. Per entry, the
// bytes on disk stand in for the received ones (a lower bound): a counter behind them by more
// than a chunk plus the whole last second certainly breaks the bound, and one ahead of them
// claims bytes that are not there.
function figures(entries, first, onDisk, second, connections) {
  const sum = (list, key) => list.reduce((total, item) => total + item[key], 0);
  const perEntry = entries.map((entry, i) => {
    const { fetched, requests, from } = second.perEntry[i];
    return { name: entry.name, stored: entry.stored, kept: entry.stored - fetched, fetched, requests,
      from: requests ? from : entry.stored, onDisk: onDisk[i] };
  });
  const measured = perEntry.filter((e) => e.onDisk !== null);
  const onDiskTotal = measured.length === perEntry.length ? sum(perEntry, 'onDisk') : null;
  const received = Math.max(first.received, onDiskTotal ?? 0);
  const lastSecond = received - first.receivedSecondBefore;
  const kept = sum(perEntry, 'kept');
  const complete = perEntry.filter((e) => e.fetched === 0).length;
  // Transfers start in archive order, at most `connections` at once past the whole entries.
  const begun = Math.min(entries.length, Math.max(first.filesDone, complete) + connections);
  const lagging = Math.max(0, begun - complete);
  const lost = received - kept;
  return {
    stored: sum(entries, 'stored'), received, onDiskTotal, lastSecond, kept, fetched: sum(perEntry, 'fetched'),
    lost, complete, lagging, withinBound: lost <= lagging * kChunk + lastSecond, perEntry,
    maxBehindDisk: measured.length ? Math.max(...measured.map((e) => e.onDisk - e.kept)) : null,
    overBound: measured.filter((e) => e.onDisk - e.kept > kChunk + lastSecond).length,
    aheadOfDisk: measured.filter((e) => e.kept > e.onDisk).length,
    // The second run asks for each entry from its counter: the range start is the kept bytes.
    notFromCounter: perEntry.filter((e) => e.requests > 1 || e.from !== e.kept).length,
  };
}

const kColumns = [['scenario', 20], ['stop', 20], ['received', 10], ['on disk', 10], ['kept', 10],
  ['lost', 10], ['lost %', 7], ['rerun fetched', 20], ['bound (totals)', 36], ['on disk - kept', 18]];

function row(cells) {
  return cells.map((cell, i) => String(cell).padEnd(kColumns[i][1])).join(' ').trimEnd();
}

function describeEpisode(e) {
  const f = e.figures;
  const scenario = describeScenario(e.scenario);
  const stop = `${kStopLabels[e.stop]} ${(e.stopMs / 1000).toFixed(1)} s`;
  if (!f) return row([scenario, stop, `not measured: ${e.problem}`]);
  const bound = `${mib(f.lost)} ${f.withinBound ? '<=' : '>'} ${f.lagging} x 2 MiB + ${mib(f.lastSecond)}`
    + `${f.withinBound ? '' : ' OVER'}`;
  const notes = [f.overBound && `${f.overBound} over`, f.aheadOfDisk && `${f.aheadOfDisk} AHEAD`].filter(Boolean);
  const disk = f.maxBehindDisk === null ? 'unknown' : `max ${mib(f.maxBehindDisk)}${notes.length ? ` (${notes.join(', ')})` : ''}`;
  return row([scenario, stop, mib(e.first.received), f.onDiskTotal === null ? '?' : mib(f.onDiskTotal), mib(f.kept),
    mib(f.lost), percent(f.lost, f.received), `${mib(f.fetched)} (${percent(f.fetched, f.stored)})`, bound, disk]);
}

function describeEntries(e) {
  const lines = e.figures.perEntry.filter((p) => p.fetched > 0 && (p.kept > 0 || p.onDisk));
  return lines.map((p) => `    ${p.name}: on disk ${p.onDisk === null ? '?' : mib(p.onDisk, 3)}, kept ${mib(p.kept, 3)}, `
    + `rerun from ${mib(p.from, 3)}${p.requests > 1 ? ` in ${p.requests} requests` : ''}`);
}

// ---- The benchmark ------------------------------------------------------------------------------

async function episode(options, tools, scenario, entries, www, game, stop, stopMs) {
  fs.rmSync(game, { recursive: true, force: true });
  const result = { scenario, stop, stopMs };
  const first = await firstRun(tools, scenario, www, game, stop, stopMs, options);
  result.first = { ...first, run: undefined, stderr: first.run.stderr };
  const expected = { sigint: 'exit 3', sigkill: 'stopped by SIGKILL', failure: 'exit 1' }[stop];
  if (!first.stopped || !first.ending.startsWith(expected)) {
    result.problem = `the first run ended otherwise: ${first.ending}${first.stopped ? '' : ' before the stop'}`;
    return result;
  }
  const onDisk = bytesOnDisk(path.join(game, 'Data.p4k'), entries);
  const second = await secondRun(tools, scenario, www, game, entries);
  result.second = { ending: second.ending, seconds: second.seconds, verified: second.verified,
    verifyEnding: second.verifyEnding };
  if (!second.completed || !second.verified) {
    result.problem = `the second run did not complete a clean installation: ${second.ending}`
      + `${second.verifyEnding ? `; verify: ${second.verifyEnding}` : ''}`;
    return result;
  }
  result.figures = figures(entries, first, onDisk, second, options.connections);
  if (result.figures.aheadOfDisk) result.problem = 'a counter claims bytes that are not on disk';
  return result;
}

async function benchmark(options, tools, work, report) {
  const www = path.join(work, 'www');
  const game = path.join(work, 'game');
  for (const scenario of options.scenario) {
    const entries = await publishScenario(scenario, options.seed, work, www, tools.publish);
    say(`\n== ${describeScenario(scenario)}: ${entries.length} entries, ${mib(entries.reduce((s, e) => s + e.stored, 0))} `
      + `stored; stopped ${scenario.seconds} s into the archive download (${loadLine()})`);
    const plan = [];
    for (const stop of options.stops) {
      const points = stop === 'failure' ? options.failureAt : [1];
      for (const point of points) plan.push([stop, Math.round(point * scenario.seconds * 1000)]);
    }
    for (const [stop, stopMs] of plan) {
      const result = await episode(options, tools, scenario, entries, www, game, stop, stopMs);
      report.episodes.push(result);
      say(describeEpisode(result));
      if (result.figures) {
        say(`    first run: ${result.first.ending}, ended ${(result.first.endedAfterStopMs / 1000).toFixed(1)} s `
          + `after the stop, ${result.figures.complete} entries whole; second run ${result.second.seconds.toFixed(1)} s, `
          + 'deep verify clean'
          + `${result.figures.notFromCounter ? `; ${result.figures.notFromCounter} entries not asked for from their counter` : ''}`);
      }
      if (options.entries && result.figures) describeEntries(result).forEach(say);
    }
    fs.rmSync(path.join(www, scenario.name), { recursive: true, force: true });
  }
}

function summarize(report) {
  say(`\n== Resume figures (${report.buildDir}; ${loadLine()})`);
  say(row(kColumns.map(([title]) => title)));
  for (const e of report.episodes) say(describeEpisode(e));
  for (const text of [
    'received: the first run\'s last progress figures; on disk: its entries\' leading bytes in the archive;',
    'kept: the build\'s stored bytes the second run did not fetch; lost: the larger of received and on disk,',
    'less kept, also in % of that; bound: lost <= 2 MiB per entry begun but not whole + the bytes of the last',
    'second; on disk - kept: per entry, how far the counter lags the bytes on disk, "over" by more than a chunk',
    'and the whole last second\'s bytes, "AHEAD" where it claims more than is there.']) say(text);
}

function parseOptions(argv) {
  const defaultScenarios = kDefaultScenarios.map(parseScenario);
  const list = (choices) => (text) => {
    const items = text.split(',');
    if (items.some((item) => !choices.includes(item))) throw new InvalidArgumentError(`Give some of ${choices.join(', ')}.`);
    return items;
  };
  const fractions = (text) => {
    const items = text.split(',').map(Number);
    if (items.some((f) => !(f > 0))) throw new InvalidArgumentError('Give positive fractions, e.g. 0.5,1.');
    return items;
  };
  const program = new Command('resume_bench.js')
    .description('Stops zyr-patch updates of several large archive entries by a cancel, SIGKILL and a failure, '
      + 'then completes them, and reports what the stopped run received, what its counters kept and what the '
      + 'next run fetched again.')
    .addOption(new Option('--scenario <plan>', 'COUNTxMIB:RATE:SECONDS: entries and their size, the limit of the '
      + 'first run, when it is stopped (seconds into the archive download); repeatable')
      .argParser((text, previous) => [...(previous === defaultScenarios ? [] : previous), parseScenario(text)])
      .default(defaultScenarios, kDefaultScenarios.join(', ')))
    .addOption(new Option('--stops <list>', 'comma-separated: sigint, sigkill, failure')
      .argParser(list(['sigint', 'sigkill', 'failure'])).default(['sigint', 'sigkill', 'failure'], 'all three'))
    .addOption(new Option('--failure-at <list>', 'fractions of the stop time at which nginx is stopped')
      .argParser(fractions).default([0.5, 1], '0.5,1'))
    .addOption(new Option('--connections <n>', 'downloads at once').default(kDefaultConnections)
      .argParser(wholeNumber('--connections', 1)))
    .addOption(new Option('--server-rate <rate>', 'also pace each answer of the first run at nginx, as a slow link '
      + 'would (nginx\'s syntax: 100k, 1m)').argParser((text) => {
      if (!/^[0-9]+[km]?$/.test(text)) throw new InvalidArgumentError('Give bytes per second as nginx writes them: 512k, 1m.');
      return text;
    }))
    .addOption(new Option('--seed <n>', 'seed of the content').default(1).argParser(wholeNumber('--seed', 0)))
    .option('--build-dir <dir>', 'module build to measure (default ZYR_BUILD_DIR, else build/)')
    .option('--zyr-patch <file>', 'the zyr-patch script to run (default tools/zyr-patch/cli.js here)')
    .option('--entries', 'also print each entry that was stopped part-way')
    .option('--report <file>', 'also write every figure as JSON to this file')
    .option('--keep', 'keep the work folder')
    .exitOverride();
  return parseCommandLine(program, argv);
}

async function main() {
  const options = parseOptions(process.argv);
  if (!options) return;
  const buildDir = path.resolve(options.buildDir || process.env.ZYR_BUILD_DIR || path.join(__dirname, '..', 'build'));
  const tools = { buildDir, publish: path.join(buildDir, 'tools', 'zyr-publish'),
    patch: path.resolve(options.zyrPatch || path.join(__dirname, '..', 'tools', 'zyr-patch', 'cli.js')) };
  for (const [file, what] of [[tools.publish, 'zyr-publish'], [path.join(buildDir, 'module', 'ZyrDataPatcher.node'), 'the module'],
    [tools.patch, 'zyr-patch']]) {
    if (!fs.existsSync(file)) {
      process.stderr.write(`resume_bench: ${what} is missing: ${file}\n`);
      process.exitCode = 2;
      return;
    }
  }
  const report = { buildDir, zyrPatch: tools.patch, seed: options.seed, connections: options.connections,
    loadBefore: os.loadavg(), processors: os.cpus().length, episodes: [] };
  await inWorkFolder({ name: 'resume_bench', prefix: 'zyr-resume-', keep: options.keep, report,
    reportFile: options.report }, async (work) => {
    say(`Module build ${buildDir}, zyr-patch ${tools.patch}; work folder ${work}; ${loadLine()}`);
    const started = Date.now();
    await benchmark(options, tools, work, report);
    report.loadAfter = os.loadavg();
    summarize(report);
    say(`  (${((Date.now() - started) / 1000).toFixed(0)} s)`);
    return report.episodes.some((e) => e.problem) ? 1 : 0;
  });
}

main();
