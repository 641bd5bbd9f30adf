#!/usr/bin/env node
'use strict';
// zyr-patch: installs, patches, verifies and repairs a game-data installation from the command
// line, over the ZyrDataPatcher module.
const fs = require('fs');
const path = require('path');
const { Command, Option, InvalidArgumentError, CommanderError } = require('commander');
const { makeReporter } = require('./reporters');
const { runInstaller, terminalInput, kExit } = require('./session');
const { parseRate, formatBytes } = require('./units');
const { resolveBinding } = require('../../binding');

const kRoot = path.join(__dirname, '..', '..');

const kExitCodesHelp = `
Exit codes:
  0  done (verify: the installation is clean)
  1  failed (repair: a repaired item still does not check out, named)
  2  usage error
  3  cancelled (the next update or repair resumes where this one stopped)
  4  disk full
  5  verify found damage (each damaged item listed, an archive that does not load, or an update
     that did not finish)
  6  the installation is in use (another update holds it)

Keys while an update or repair runs on a terminal:
  p pause, r resume, c or q cancel, + / - double or halve the bandwidth limit,
  Ctrl-C cancel (a second Ctrl-C stops at once; the installation stays resumable)`;

// The module: the file ZYR_PATCH_MODULE names, else the one the package's loader finds (a build
// folder ZYR_BUILD_DIR names, the prebuilt binary, a build in the clone).
function loadModule() {
  const file = process.env.ZYR_PATCH_MODULE;
  const modulePath = file ? path.resolve(file) : resolveBinding('main');
  if (!fs.existsSync(modulePath)) {
    throw new Error(`the module is not built (${modulePath} is missing): build it with `
      + '"cmake -S . -B build -G Ninja && cmake --build build" in the project folder');
  }
  return require(modulePath);
}

function integerOption(name, minimum) {
  return (text) => {
    const value = Number(text);
    if (!/^\s*\d+\s*$/.test(text) || !Number.isSafeInteger(value) || value < minimum) {
      throw new InvalidArgumentError(`${name} must be a whole number of at least ${minimum}.`);
    }
    return value;
  };
}

function rateOption(text) {
  const value = parseRate(text);
  if (value === null) {
    throw new InvalidArgumentError('Give bytes per second, with k, M or G for KiB, MiB or GiB (0: no limit).');
  }
  return value;
}

function addDownloadOptions(command) {
  return command
    .requiredOption('--manifest <url>', 'URL of the build manifest')
    .option('--manifest-suffix <text>', 'appended to the manifest URL (a query, say)', '')
    .requiredOption('--store <url>', 'URL of the object store')
    .option('--store-suffix <text>', 'appended to every object URL', '')
    .addOption(new Option('--limit-rate <rate>', 'bandwidth limit in bytes per second, k/M/G suffixes; 0 none')
      .argParser(rateOption))
    .addOption(new Option('--connections <n>', 'downloads at once (default 20)')
      .argParser(integerOption('--connections', 1)))
    .addOption(new Option('--retries <n>', 'retries of a failed download (default 5)')
      .argParser(integerOption('--retries', 0)))
    .addOption(new Option('--writes-in-flight <n>', 'archive writes outstanding at once (default 4)')
      .argParser(integerOption('--writes-in-flight', 1)))
    .option('--json', 'print every event as one JSON line');
}

function transferOptions(opts) {
  const options = {};
  if (opts.limitRate !== undefined) options.maximumDownloadBandwidth = opts.limitRate;
  if (opts.connections !== undefined) options.concurrentTransfers = opts.connections;
  if (opts.retries !== undefined) options.retriesPerFile = opts.retries;
  if (opts.writesInFlight !== undefined) options.maximumTransfersInFlight = opts.writesInFlight;
  return options;
}

function plural(count, one, many) {
  return `${count} ${count === 1 ? one : many}`;
}

function describeFindings(report, write) {
  for (const finding of [...report.badEntries, ...report.badLooseFiles]) {
    write(`  ${finding.path}: ${finding.problem} (${finding.detail})`);
  }
}

// An update that did not complete, in a player's words.
function describeUnfinished(finding, write) {
  if (finding.build) {
    write(`The last update did not finish (build ${finding.build.slice(0, 12)}): the game files are `
      + 'partly old, partly new. Run zyr-patch update again to finish it.');
  } else {
    write(`Whether the last update finished is not known (${finding.detail}). `
      + 'Run zyr-patch update again to make sure.');
  }
}

function describeVerify(report, write) {
  if (!report.archiveLoads) {
    write(`The archive does not load: ${report.archiveError}`);
  }
  if (report.incompleteUpdate) describeUnfinished(report.incompleteUpdate, write);
  const checked = `${plural(report.entriesChecked, 'entry', 'entries')}, `
    + `${plural(report.looseFilesChecked, 'loose file', 'loose files')}`
    + (report.deep ? `, ${formatBytes(report.bytesChecked)} read` : '');
  const bad = report.badEntries.length + report.badLooseFiles.length;
  if (report.clean) {
    write(`Clean (${report.deep ? 'deep' : 'quick'} verify: ${checked}).`);
  } else if (bad === 0 && report.archiveLoads) {
    write(`Nothing is damaged (${report.deep ? 'deep' : 'quick'} verify: ${checked}).`);
  } else {
    write(`Damaged: ${plural(bad, 'item', 'items')} (${checked}):`);
    describeFindings(report, write);
    write('zyr-patch repair fetches exactly these again.');
  }
  if (report.notes.length > 0) {
    write(`Not checkable beyond their size: ${plural(report.notes.length, 'entry', 'entries')}:`);
    for (const note of report.notes) write(`  ${note.path}: ${note.note} (${note.detail})`);
  }
}

function describeRepair(result, write) {
  const report = result.verify;
  const bad = report.badEntries.length + report.badLooseFiles.length;
  if (result.archiveSetAside) {
    write(`The archive did not load (${report.archiveError}); it was set aside as ${result.archiveSetAside} and installed afresh.`);
  } else if (bad === 0) {
    write(report.incompleteUpdate
      ? 'Nothing was damaged; the update that had not finished is complete now.'
      : 'Nothing was damaged; the installation is up to date.');
  } else {
    write(`Repaired ${plural(bad, 'item', 'items')}:`);
    describeFindings(report, write);
  }
}

// Each missing level on its own: a recursive mkdir reports a level it cannot make (on a
// read-only file system, say) as a missing parent (ENOENT), which hides the reason.
function createInstallationDirectory(installation) {
  const missing = [];
  for (let dir = path.resolve(installation); !fs.existsSync(dir); dir = path.dirname(dir)) {
    missing.unshift(dir);
    if (path.dirname(dir) === dir) break;
  }
  for (const dir of missing) {
    try {
      fs.mkdirSync(dir);
    } catch (error) {
      if (error.code === 'EEXIST') continue;
      throw new Error(`cannot create the installation directory ${installation}: ${error.message}`);
    }
  }
}

// Runs one command to its end and sets the exit code.
async function run(kind, installation, opts, begin) {
  const { Installer } = loadModule();
  const reporter = makeReporter({ json: Boolean(opts.json), stream: process.stdout });
  const say = (text) => { if (!opts.json) process.stdout.write(`${text}\n`); };
  if (kind !== 'verify') createInstallationDirectory(installation);
  if (process.stdin.isTTY && !opts.json) {
    say(kind === 'verify'
      ? 'Press c, q or Ctrl-C to cancel.'
      : 'Keys: p pause, r resume, c/q cancel, +/- bandwidth limit, Ctrl-C cancel.');
  }

  let signalHandler = null;
  const onSignal = (handler) => { signalHandler = handler; };
  const forward = () => signalHandler && signalHandler();
  process.on('SIGINT', forward);
  process.on('SIGTERM', forward);

  const unused = { url: 'unused:', suffix: '' };
  const outcome = await runInstaller({
    Installer,
    kind,
    installation,
    manifest: opts.manifest ? { url: opts.manifest, suffix: opts.manifestSuffix } : unused,
    store: opts.store ? { url: opts.store, suffix: opts.storeSuffix } : unused,
    options: kind === 'verify' ? {} : transferOptions(opts),
    reporter,
    input: terminalInput(process.stdin),
    onSignal,
    begin,
  });
  process.off('SIGINT', forward);
  process.off('SIGTERM', forward);

  let { exitCode } = outcome;
  // Leaving at once: what the run would have said is not known, and it says nothing more.
  if (outcome.immediate) process.exit(exitCode);
  if (outcome.error) {
    process.stderr.write(`zyr-patch: ${outcome.error.message || 'the run failed without a message'}\n`);
  } else if (exitCode === kExit.cancelled) {
    say('Cancelled; the next run resumes where this one stopped.');
  } else if (kind === 'verify') {
    describeVerify(outcome.result, say);
    if (!outcome.result.clean) exitCode = kExit.damaged;
  } else if (kind === 'repair') {
    describeRepair(outcome.result, say);
  } else {
    say('Up to date.');
  }
  process.exitCode = exitCode;
}

function buildProgram() {
  const program = new Command('zyr-patch')
    .description('Installs, patches, verifies and repairs a game-data installation.')
    .version(require(path.join(kRoot, 'package.json')).version)
    .showHelpAfterError('(zyr-patch --help lists the commands and options)')
    .addHelpText('after', kExitCodesHelp)
    .exitOverride();

  addDownloadOptions(program.command('update')
    .description('install or patch <installation-dir> to the build of the manifest')
    .argument('<installation-dir>', 'directory that holds (or will hold) Data.p4k')
    .addHelpText('after', kExitCodesHelp))
    .action((dir, opts) => run('update', dir, opts, (installer) => installer.start()));

  program.command('verify')
    .description('check the installation; --deep also reads and hashes every byte')
    .argument('<installation-dir>', 'directory that holds Data.p4k')
    .option('--deep', 'decode and hash every entry and loose file, on all processors')
    .option('--json', 'print every event as one JSON line')
    .addHelpText('after', kExitCodesHelp)
    .action((dir, opts) => run('verify', dir, opts,
      (installer) => installer.verify({ deep: Boolean(opts.deep) })));

  addDownloadOptions(program.command('repair')
    .description('deep verify, then fetch again exactly what is damaged')
    .argument('<installation-dir>', 'directory that holds Data.p4k')
    .addHelpText('after', kExitCodesHelp))
    .action((dir, opts) => run('repair', dir, opts, (installer) => installer.repair()));

  return program;
}

async function main(argv) {
  const program = buildProgram();
  try {
    await program.parseAsync(argv);
  } catch (error) {
    if (!(error instanceof CommanderError)) throw error;
    // Help and version asked for end with 0; everything else commander refuses is a usage error.
    process.exitCode = error.exitCode === 0 ? kExit.done : kExit.usage;
  }
}

main(process.argv).catch((error) => {
  process.stderr.write(`zyr-patch: ${error && error.message ? error.message : error}\n`);
  process.exitCode = kExit.failed;
});
