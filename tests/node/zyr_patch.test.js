'use strict';
// zyr-patch with its output piped: the command line, the plain and JSON outputs, exit codes,
// verify and repair, and Ctrl-C, against builds served by nginx.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { runCli, servedBuild, randomFiles, tempDir } = require('./zyr_patch_support');
const { nginxUnavailableReason } = require('../servers/nginx');
const { mountScratch } = require('./scratch_volume');
const { PlainReporter } = require('../../tools/zyr-patch/reporters');

const kNginxMissing = nginxUnavailableReason();

test('a command line zyr-patch cannot take ends with 2 and touches nothing; --help lists the exit codes', async (t) => {
  const cwd = tempDir(t, 'zyr-patch-usage-');
  const urls = ['--manifest', 'http://127.0.0.1:9/m.bin', '--store', 'http://127.0.0.1:9/o'];
  for (const args of [
    [],
    ['frobnicate', 'game'],
    ['update'],
    ['update', 'game'],
    ['update', 'game', '--manifest', 'http://127.0.0.1:9/m.bin'],
    ['update', 'game', ...urls, '--limit-rate', 'fast'],
    ['update', 'game', ...urls, '--limit-rate', '-5'],
    ['update', 'game', ...urls, '--connections', '0'],
    ['update', 'game', ...urls, '--retries', '-1'],
    ['update', 'game', ...urls, '--writes-in-flight', '2.5'],
    ['update', 'game', ...urls, '--bogus'],
    ['verify', 'game', '--bogus'],
    ['repair', 'game'],
  ]) {
    const result = await runCli(args, { cwd });
    assert.strictEqual(result.code, 2, `${args.join(' ')}: ${result.stderr}`);
    assert.notStrictEqual(result.stderr, '', args.join(' '));
  }
  assert.deepStrictEqual(fs.readdirSync(cwd), []);

  for (const args of [['--help'], ['update', '--help'], ['verify', '--help'], ['repair', '--help']]) {
    const help = await runCli(args, { cwd });
    assert.strictEqual(help.code, 0);
    for (const line of [/0 +done/, /1 +failed/, /2 +usage error/, /3 +cancelled/, /4 +disk full/, /5 +verify found damage/, /6 +the installation is in use/]) {
      assert.match(help.stdout, line, args.join(' '));
    }
  }
  assert.match((await runCli(['update', '--help'], { cwd })).stdout, /--limit-rate <rate>/);
});

test('an update prints plain lines when piped and JSON lines with --json; verify and a no-op patch agree', { skip: kNginxMissing ?? false }, async (t) => {
  const build = await servedBuild(t, {
    ...randomFiles(4, 100000),
    'Data/Text/strings.ini': 'key=value\n'.repeat(5000),
    'Bin/Game.bin': 'loose executable',
  }, ['--loose', 'Bin/*']);
  const first = await runCli(['update', build.installation, ...build.locations]);
  assert.strictEqual(first.code, 0, first.stderr);
  assert.doesNotMatch(first.stdout, /\x1b/, 'no terminal codes in piped output');
  for (const label of ['Opening the archive', 'Reading the local file list', 'Downloading the manifest',
    'Comparing the builds', 'Updating loose files', 'Rearranging the archive',
    'Downloading into the archive']) {
    assert.ok(first.lines.some((l) => l.text === `${label} ...`), label);
  }
  assert.match(first.stdout, /^Downloading into the archive \.\.\.\n(?: .*\n)*  done \(/m);
  assert.strictEqual(first.lines[first.lines.length - 1].text, 'Up to date.');

  const verify = await runCli(['verify', build.installation, '--deep']);
  assert.strictEqual(verify.code, 0, verify.stdout);
  assert.match(verify.stdout, /^Clean \(deep verify: 5 entries, 1 loose file, /m);

  const again = await runCli(['update', build.installation, ...build.locations, '--json']);
  assert.strictEqual(again.code, 0, again.stderr);
  const records = again.lines.map((l) => JSON.parse(l.text));
  const stages = ['open-p4k', 'retrieve-local-file-list', 'retrieve-remote-file-list',
    'compute-file-list-difference', 'update-loose-files', 'update-p4k-structure', 'update-files-inside-p4k'];
  assert.deepStrictEqual(
    records.map((r) => r.event).filter((e) => /-(start|end)$/.test(e)),
    stages.flatMap((s) => [`installer@${s}-start`, `installer@${s}-end`]));
  assert.deepStrictEqual(records[records.length - 1].payload, { exitCode: 0, error: null, result: {} });
  assert.ok(records.every((r) => typeof r.time === 'string'));

  const quick = await runCli(['verify', build.installation, '--json']);
  const end = JSON.parse(quick.lines[quick.lines.length - 1].text);
  assert.strictEqual(quick.code, 0);
  assert.strictEqual(end.event, 'zyr-patch@end');
  assert.strictEqual(end.payload.result.clean, true);
  assert.strictEqual(end.payload.result.deep, false);
});

test('piped progress lines come at most about once a second', { skip: kNginxMissing ?? false, timeout: 120000 }, async (t) => {
  // On loopback a file fits the socket buffers whole, and a run that starts them all at once is
  // done before the cap can hold it back: two at a time leave it the rest.
  const build = await servedBuild(t, randomFiles(12, 1024 * 1024));
  const result = await runCli(['update', build.installation, ...build.locations,
    '--limit-rate', '3M', '--connections', '2']);
  assert.strictEqual(result.code, 0, result.stderr);
  const start = result.lines.findIndex((l) => l.text === 'Downloading into the archive ...');
  const progress = result.lines.slice(start + 1).filter((l) => / \/ .* files, /.test(l.text));
  assert.ok(progress.length >= 2, result.stdout);
  for (let i = 1; i < progress.length; ++i) {
    assert.ok(progress[i].at - progress[i - 1].at >= 900, `${progress[i - 1].text} / ${progress[i].text}`);
  }
});

test('failures end with 1 and a message, a full disk with 4, damage that verify finds with 5', { skip: kNginxMissing ?? false }, async (t) => {
  const build = await servedBuild(t, randomFiles(3, 2 * 1024 * 1024));
  const missing = await runCli(['update', build.installation,
    '--manifest', build.locations[1].replace('manifest.bin', 'missing.bin'), '--store', build.locations[3]]);
  assert.strictEqual(missing.code, 1);
  assert.match(missing.stderr, /^zyr-patch: \S.* 404/);

  const noArchive = await runCli(['verify', path.join(build.root, 'nowhere')]);
  assert.strictEqual(noArchive.code, 5);
  assert.match(noArchive.stdout, /The archive does not load: \S/);

  const volume = mountScratch(t, 'ext4', 4 << 20);
  if (!volume) return;
  const full = await runCli(['update', path.join(volume, 'game'), ...build.locations]);
  assert.strictEqual(full.code, 4, full.stderr);
  assert.match(full.stderr, /^zyr-patch: DISK IS FULL/);

  // Nothing is damaged, yet the run that stopped is not done: verify says so as for damage.
  const manifest = fs.readFileSync(path.join(build.root, 'www', 'build', 'manifest.bin'));
  const buildId = require('crypto').createHash('sha256').update(manifest).digest('hex').toUpperCase();
  const unfinished = await runCli(['verify', path.join(volume, 'game')]);
  assert.strictEqual(unfinished.code, 5, unfinished.stdout);
  assert.ok(unfinished.stdout.endsWith(
    `\nThe last update did not finish (build ${buildId.slice(0, 12)}): the game files are partly old, `
    + 'partly new. Run zyr-patch update again to finish it.\n'
    + 'Nothing is damaged (quick verify: 0 entries, 0 loose files).\n'), unfinished.stdout);

  // Read-only: the tool's own folder creation and the module's first write name the reason.
  execFileSync('mount', ['-o', 'remount,ro', volume]);
  const target = path.join(volume, 'new', 'game');
  const readOnlyNew = await runCli(['update', target, ...build.locations]);
  assert.strictEqual(readOnlyNew.code, 1, readOnlyNew.stderr);
  assert.strictEqual(readOnlyNew.stderr, `zyr-patch: cannot create the installation directory ${target}: `
    + `EROFS: read-only file system, mkdir '${path.join(volume, 'new')}'\n`);
  const readOnlyOld = await runCli(['update', path.join(volume, 'game'), ...build.locations]);
  assert.strictEqual(readOnlyOld.code, 1, readOnlyOld.stderr);
  assert.match(readOnlyOld.stderr, /^zyr-patch: IO ERROR \[\S+\/game\/Data\.p4k\]: \S+ failed with "Media is write protected \(0x13\)"/);
});

// Where the first `length` bytes of `needle` lie in the file.
function offsetOf(file, needle) {
  const offset = fs.readFileSync(file).indexOf(needle);
  assert.ok(offset > 0, 'content found in the archive');
  return offset;
}

function flipByte(file, offset) {
  const fd = fs.openSync(file, 'r+');
  const byte = Buffer.alloc(1);
  fs.readSync(fd, byte, 0, 1, offset);
  byte[0] ^= 0xff;
  fs.writeSync(fd, byte, 0, 1, offset);
  fs.closeSync(fd);
}

test('verify names the damaged items, repair fetches exactly their objects, and a deep verify is clean after', { skip: kNginxMissing ?? false }, async (t) => {
  const files = { ...randomFiles(5, 200000), 'Bin/Game.bin': 'loose executable', 'Bin/Tool.cfg': 'a=1\n' };
  const build = await servedBuild(t, files, ['--loose', 'Bin/*']);
  assert.strictEqual((await runCli(['update', build.installation, ...build.locations])).code, 0);
  // Random content is stored as it is, so a piece of it shows where the entry's data lies.
  const archive = path.join(build.installation, 'Data.p4k');
  flipByte(archive, offsetOf(archive, files['Data/part3.bin'].subarray(100000, 100064)) + 10);
  fs.writeFileSync(path.join(build.installation, 'Bin', 'Game.bin'), 'changed by hand');

  const verify = await runCli(['verify', build.installation, '--deep']);
  assert.strictEqual(verify.code, 5);
  const named = verify.lines.map((l) => /^  (.+): [a-z0-9-]+ \(/.exec(l.text)).filter(Boolean).map((m) => m[1]);
  assert.deepStrictEqual(named, ['Data/part3.bin', 'Bin/Game.bin']);
  assert.match(verify.stdout, /^Damaged: 2 items \(/m);

  const before = build.fetched();
  const repair = await runCli(['repair', build.installation, ...build.locations]);
  assert.strictEqual(repair.code, 0, repair.stderr);
  assert.match(repair.stdout, /^Repaired 2 items:\n  Data\/part3\.bin: .*\n  Bin\/Game\.bin: sha256/m);
  const objects = path.join(build.root, 'www', 'build', 'objects');
  const digest = (content) => require('crypto').createHash('sha256').update(content).digest('hex');
  const expected = [files['Data/part3.bin'], files['Bin/Game.bin']]
    .map((c) => fs.statSync(path.join(objects, digest(c).toUpperCase())).size)
    .reduce((a, b) => a + b);
  assert.strictEqual(build.fetched() - before, expected);
  assert.strictEqual((await runCli(['verify', build.installation, '--deep'])).code, 0);
});

test('verify lists the entries it cannot check apart from damage; a repair whose object is still bad fails naming the item', { skip: kNginxMissing ?? false }, async (t) => {
  const files = { ...randomFiles(2, 200000), 'Data/opaque.bin': require('crypto').randomBytes(5000) };
  const build = await servedBuild(t, files, [], { 12: ['Data/opaque.bin'] });
  assert.strictEqual((await runCli(['update', build.installation, ...build.locations])).code, 0);
  const verify = await runCli(['verify', build.installation, '--deep']);
  assert.strictEqual(verify.code, 0, verify.stdout);
  assert.match(verify.stdout, /^Clean \(deep verify: 3 entries, 0 loose files, [^)]*\)\.\nNot checkable beyond their size: 1 entry:\n  Data\/opaque\.bin: not-checkable \(stored with compression method 12: only its size is checked\)$/m);

  // The entry is damaged, and the store serves a damaged object for it: random content lies in
  // both as it is.
  const digest = require('crypto').createHash('sha256').update(files['Data/part1.bin']).digest('hex').toUpperCase();
  const archive = path.join(build.installation, 'Data.p4k');
  const object = path.join(build.root, 'www', 'build', 'objects', digest);
  const piece = files['Data/part1.bin'].subarray(150000, 150064);
  for (const file of [archive, object]) flipByte(file, offsetOf(file, piece) + 3);
  const repair = await runCli(['repair', build.installation, ...build.locations, '--retries', '1']);
  assert.strictEqual(repair.code, 1, repair.stdout + repair.stderr);
  assert.match(repair.stderr, /^zyr-patch: .*Data\/part1\.bin/m);
  assert.doesNotMatch(repair.stdout, /Repaired/);
});

test('Ctrl-C cancels with 3 and the next update resumes where it stopped', { skip: kNginxMissing ?? false, timeout: 120000 }, async (t) => {
  const build = await servedBuild(t, randomFiles(12, 1024 * 1024));
  let archiveStage = false;
  let interrupted = false;
  const cancelled = await runCli(['update', build.installation, ...build.locations,
    '--limit-rate', '3M', '--connections', '2'], {
    onLine(text, child) {
      if (text === 'Downloading into the archive ...') archiveStage = true;
      if (archiveStage && !interrupted && / \/ .* files, /.test(text)) {
        interrupted = true;
        child.kill('SIGINT');
      }
    },
  });
  assert.strictEqual(cancelled.code, 3, cancelled.stdout + cancelled.stderr);
  assert.match(cancelled.stdout, /^Cancelled; the next run resumes where this one stopped\.$/m);
  const stopped = await runCli(['verify', build.installation]);
  assert.strictEqual(stopped.code, 5);
  assert.match(stopped.stdout, /^The last update did not finish \(build [0-9A-F]{12}\): .* Run zyr-patch update again to finish it\.$/m);

  const first = build.fetched();
  const resumed = await runCli(['update', build.installation, ...build.locations]);
  assert.strictEqual(resumed.code, 0, resumed.stderr);
  // What the first run wrote is not fetched again: together the runs fetch less than twice the
  // build, and the second alone less than the whole.
  assert.ok(build.fetched() - first < build.objectBytes(), `${build.fetched() - first} of ${build.objectBytes()}`);
  assert.strictEqual((await runCli(['verify', build.installation, '--deep'])).code, 0);
});

test('plain figures: a stage that downloads in two passes sums both in its summary, and lines wait a second', () => {
  let now = 0;
  const written = [];
  const reporter = new PlainReporter({ write: (text) => written.push(text) }, () => now);
  const progress = (filesDone, filesTotal, downloaded, total) => reporter.onEvent(
    'installer@update-loose-files-progress', { filesDone, filesTotal, downloaded, total });
  reporter.onEvent('installer@update-loose-files-start', {});
  now = 500;
  progress(1, 2, 1024, 3072);  // too soon after the start line
  now = 1200;
  progress(2, 2, 3072, 3072);
  now = 1400;
  progress(0, 1, 0, 1024);  // the second pass starts from 0
  now = 2600;
  progress(1, 1, 1024, 1024);
  reporter.onEvent('installer@update-loose-files-end', {});
  assert.deepStrictEqual(written, [
    'Updating loose files ...\n',
    '  3.00 KiB / 3.00 KiB, 2/2 files\n',
    '  1.00 KiB / 1.00 KiB, 1/1 files\n',
    '  done (4.00 KiB, 3 files, 2.6 s, 1.54 KiB/s)\n',
  ]);
});
