'use strict';
// The kill benchmark (bench/kill_bench.js) on a small build: every kill is reported with the stage
// it hit, every installation verifies, the figures are there; and its checks see damage.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { buildDir } = require('./helpers');
const { nginxUnavailableReason } = require('../servers/nginx');
const { planBuild1, planBuild2 } = require('../../scripts/game_builds');
const { checkIndependently, deepVerify, indexBuild } = require('../../bench/kill_bench');

const kBench = path.join(__dirname, '..', '..', 'bench', 'kill_bench.js');
const kSeed = 11;
const kSizeMib = 4;

function missingTool() {
  if (nginxUnavailableReason()) return nginxUnavailableReason();
  if (spawnSync('zstd', ['--version']).status !== 0) return 'zstd not found (install zstd)';
  return spawnSync('zipinfo', ['-h']).status === 0 ? null : 'zipinfo not found (install unzip)';
}

test('4 kills per scenario: each reported with its stage, every installation verified, extra bytes summed up; the checks find damage', { timeout: 180000 }, async (t) => {
  if (missingTool()) return t.skip(missingTool());
  const reportFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-kill-test-')), 'report.json');
  t.after(() => fs.rmSync(path.dirname(reportFile), { recursive: true, force: true }));
  const run = spawnSync(process.execPath, [kBench, '--kills', '4', '--size-mib', String(kSizeMib),
    '--seed', String(kSeed), '--report', reportFile, '--keep'], {
    env: { ...process.env, ZYR_BUILD_DIR: buildDir }, encoding: 'utf8', timeout: 170000 });
  const output = `${run.stdout}\n${run.stderr}`;
  const report = JSON.parse(fs.readFileSync(reportFile, 'utf8'));
  t.after(() => fs.rmSync(report.work, { recursive: true, force: true }));
  assert.strictEqual(run.status, 0, output);
  assert.match(run.stdout, new RegExp(`^Seed ${kSeed} \\(repeat with --seed ${kSeed}\\)`, 'm'));

  assert.deepStrictEqual(report.faults, []);
  for (const scenario of ['patch', 'fresh']) {
    const { kills, reference } = report.scenarios[scenario];
    assert.ok(reference > 0, scenario);
    // One kill aimed at each of stages 4 to 7.
    assert.deepStrictEqual(kills.map((k) => k.target).sort(), ['compute-file-list-difference',
      'update-files-inside-p4k', 'update-loose-files', 'update-p4k-structure'], scenario);
    for (const kill of kills) {
      assert.ok(kill.hit, `${scenario} ${kill.target}: the run ended before every moment drawn`);
      assert.match(kill.hit.stage, /^(compute-file-list-difference|update-loose-files|update-p4k-structure|update-files-inside-p4k)$/);
      assert.ok(kill.runs >= 2, `${scenario} ${kill.target}: restarted after the kill`);
      assert.ok(Number.isInteger(kill.extraBytes), JSON.stringify(kill));
    }
    assert.strictEqual(report.extra[scenario].count, 4);
  }
  assert.strictEqual(Object.values(report.hits).reduce((sum, h) => sum + h.kills, 0), 8);
  assert.strictEqual(report.extra.all.max, Math.max(...['patch', 'fresh'].flatMap((s) => report.scenarios[s].kills.map((k) => k.extraBytes))));
  assert.strictEqual((run.stdout.match(/^ {2}kill +\d+\/4 (patch|fresh): .* -> hit [4-7] .*, verified$/gm) || []).length, 8, output);
  for (const line of [/^== Kills per stage/m, /^ {2}patch +mean .*, median .*, max .* \(4 kills\)/m,
    /^ {2}all +mean .* \(8 kills\)$/m, /^== Every installation verified/m]) {
    assert.match(run.stdout, line);
  }

  // The last installation the benchmark left: clean, then damaged in the archive and beside it.
  const build1 = planBuild1(kSeed, kSizeMib);
  const index = indexBuild(path.join(report.work, 'tree-2'), planBuild2(kSeed, build1).files, build1);
  const game = report.installation;
  assert.deepStrictEqual(await checkIndependently(game, index, 'zstd'), []);
  assert.deepStrictEqual(await deepVerify(game, index), []);
  const archive = path.join(game, 'Data.p4k');
  const [name] = [...index.archive.entries()].find(([, e]) => e.size > 100000);
  const listing = spawnSync('zipinfo', ['-v', archive, name], { encoding: 'utf8' }).stdout;
  const offset = Number(/offset of local header from start of archive: +(\d+)/.exec(listing)[1]);
  const fd = fs.openSync(archive, 'r+');
  const header = Buffer.alloc(30);
  fs.readSync(fd, header, 0, 30, offset);
  // Well inside the stored bytes, past the local header, its name and its extra field.
  fs.writeSync(fd, Buffer.from('damage'), 0, 6, offset + 30 + header.readUInt16LE(26) + header.readUInt16LE(28) + 4000);
  fs.closeSync(fd);
  fs.appendFileSync(path.join(game, 'Bin', 'Launcher.cfg'), 'x');
  const found = await checkIndependently(game, index, 'zstd');
  assert.ok(found.some((p) => p.includes(name)), found.join('\n'));
  assert.ok(found.includes('loose file content: Bin/Launcher.cfg'), found.join('\n'));
  const verified = await deepVerify(game, index);
  assert.ok(verified.some((p) => p.startsWith('bad-entry ') && p.endsWith(name)), verified.join('\n'));
  assert.ok(verified.some((p) => p.startsWith('bad-loose ') && p.endsWith('Bin/Launcher.cfg')), verified.join('\n'));
});
