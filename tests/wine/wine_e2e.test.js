'use strict';
// The Windows build end to end under Wine: zyr-patch, run by the Windows node.exe with the Windows
// module, installs a published build from nginx on this machine and patches it to the next; each
// installation is then checked from Linux by the same independent checks as the Linux runs, and
// by the module's own deep verify under Wine.
//
// Needs the cross-build (scripts/windows/build.sh): ZYR_WIN_BUILD_DIR, ZYR_NODE_EXE and WINEPREFIX
// say where it is; ZYR_BUILD_DIR names the Linux build whose publisher makes the builds.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
const { buildDir } = require('../node/helpers');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');
const { startFaultServer } = require('../servers/fault');
const { kLoosePatterns, planBuild1, planBuild2, makePools, writeTree } = require('../../scripts/game_builds');
const { checkIndependently, indexBuild } = require('../../bench/kill_bench');
const { crossBuildUnavailableReason, windowsModule, windowsPath, runUnderWine } = require('./wine_support');

const kRoot = path.join(__dirname, '..', '..');
const kCli = path.join(kRoot, 'tools', 'zyr-patch', 'cli.js');
const kSeed = 23;
const kSizeMib = 6;

function unavailableReason() {
  const reason = crossBuildUnavailableReason();
  if (reason) return reason;
  if (spawnSync('zipinfo', ['-h']).status !== 0) return 'zipinfo not found (install unzip)';
  if (spawnSync('getfattr', ['--version']).status !== 0) return 'getfattr not found (install attr)';
  return nginxUnavailableReason();
}

test('a published build installs and patches under Wine, and each installation checks out from Linux', { timeout: 600000 }, async (t) => {
  const reason = unavailableReason();
  if (reason) return t.skip(reason);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-wine-e2e-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));

  const build1 = planBuild1(kSeed, kSizeMib);
  const { files: build2 } = planBuild2(kSeed, build1);
  const trees = [path.join(work, 'tree-1'), path.join(work, 'tree-2')];
  const pools = makePools(kSeed);
  await writeTree(kSeed, build1, trees[0], pools);
  await writeTree(kSeed, build2, trees[1], pools, { previous: build1, previousDir: trees[0] });
  const www = path.join(work, 'www');
  for (const build of [1, 2]) {
    execFileSync(path.join(buildDir, 'tools', 'zyr-publish'),
      [...kLoosePatterns.flatMap((p) => ['--loose', p]), trees[build - 1], path.join(www, `build-${build}`)]);
  }
  const server = await startNginx({ root: www });
  t.after(() => server.stop());

  const game = path.join(work, 'game');
  const steps = [
    { build: 1, index: indexBuild(trees[0], build1, new Map()) },
    { build: 2, index: indexBuild(trees[1], build2, build1) },
  ];
  for (const { build, index } of steps) {
    const update = await runUnderWine([kCli, 'update', windowsPath(game),
      '--manifest', `${server.url}/build-${build}/manifest.bin`, '--store', `${server.url}/build-${build}/objects`],
    work);
    assert.strictEqual(update.code, 0, `update to build ${build} under Wine:\n${update.output}`);
    assert.deepStrictEqual(await checkIndependently(game, index, 'deflate'), [], `build ${build}`);
    const verify = await runUnderWine([kCli, 'verify', '--deep', windowsPath(game)], work);
    assert.strictEqual(verify.code, 0, `deep verify of build ${build} under Wine:\n${verify.output}`);
  }
  // The loose-file list carries the hidden attribute, which Wine keeps beside the file.
  const attributes = spawnSync('getfattr', ['--only-values', '-n', 'user.DOSATTRIB',
    path.join(game, '.LooseFiles.txt')], { encoding: 'latin1' });
  assert.strictEqual(attributes.status, 0, `getfattr (package attr): ${attributes.stderr}`);
  assert.match(attributes.stdout, /^0x[0-9a-f]*[2367abef]$/i, 'the hidden bit (2) of the DOS attributes');
});

test('under Wine, every download cut short is retried from where it stopped and the installation checks out', { timeout: 600000 }, async (t) => {
  const reason = unavailableReason();
  if (reason) return t.skip(reason);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-wine-faults-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const build1 = planBuild1(kSeed + 1, 2);
  const tree = path.join(work, 'tree');
  await writeTree(kSeed + 1, build1, tree, makePools(kSeed + 1));
  const www = path.join(work, 'www');
  execFileSync(path.join(buildDir, 'tools', 'zyr-publish'),
    [...kLoosePatterns.flatMap((p) => ['--loose', p]), tree, path.join(www, 'build')]);
  // Each object: a connection reset after 100 bytes, then an orderly close 10 bytes in, then the
  // rest; the manifest: a server error first. Windows' sockets report these in their own codes.
  const server = await startFaultServer({
    root: www,
    script: {
      faults: {
        '/build/manifest.bin': [{ kind: 'status', status: 503 }],
        '*': [{ kind: 'drop', afterBytes: 100 }, { kind: 'short', sendBytes: 10 }],
      },
    },
  });
  t.after(() => server.stop());

  const game = path.join(work, 'game');
  const update = await runUnderWine([kCli, 'update', windowsPath(game), '--manifest', `${server.url}/build/manifest.bin`,
    '--store', `${server.url}/build/objects`, '--retries', '3'], work);
  assert.strictEqual(update.code, 0, `update under Wine:\n${update.output}`);
  assert.deepStrictEqual(await checkIndependently(game, indexBuild(tree, build1, new Map()), 'deflate'), []);
  // The faults were met, three requests for every object: an archive entry went on from where
  // the transfer before had stopped, a loose file (written whole to its own file) started again.
  const objects = new Map();
  for (const request of await server.requests()) {
    if (!request.path.startsWith('/build/objects/')) continue;
    if (!objects.has(request.path)) objects.set(request.path, []);
    objects.get(request.path).push(request.range ?? 'whole');
  }
  const seen = [...objects.values()].map((ranges) => ranges.join(' '));
  const looseFiles = [...build1.values()].filter((file) => file.loose).length;
  assert.strictEqual(seen.filter((r) => r === 'whole whole whole').length, looseFiles, seen.join('\n'));
  assert.ok(seen.length > looseFiles, 'no archive entry was fetched');
  for (const ranges of seen) assert.match(ranges, /^whole (whole whole|bytes=100- bytes=110-)$/);
});

// What a Windows module may import: Node-API comes from the loading executable through the
// delay-load hook, the compiler runtimes are linked in, and the rest is Windows itself.
const kSystemDlls = ['advapi32.dll', 'bcrypt.dll', 'crypt32.dll', 'kernel32.dll', 'msvcrt.dll', 'user32.dll', 'ws2_32.dll'];

test('each Windows module exports only the runtime\'s registration functions and imports system DLLs only', (t) => {
  const reason = crossBuildUnavailableReason();
  if (reason) return t.skip(reason);
  for (const kind of ['module', 'module-earlier']) {
    const dump = spawnSync('x86_64-w64-mingw32-objdump', ['-p', windowsModule(kind)], { encoding: 'utf8', maxBuffer: 1 << 28 });
    assert.strictEqual(dump.status, 0, dump.stderr);
    const exportTable = /\[Ordinal\/Name Pointer\] Table\n((?:\s+\[\s*\d+\] \S+\n)+)/.exec(dump.stdout);
    assert.ok(exportTable, `${kind}: no export table`);
    const exported = [...exportTable[1].matchAll(/\] (\S+)/g)].map((m) => m[1]).sort();
    assert.deepStrictEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1'], kind);
    const importTables = /^The Import Tables[^]*?(?=^The |(?![^]))/m.exec(dump.stdout);
    assert.ok(importTables, `${kind}: no import table`);
    const imported = [...importTables[0].matchAll(/DLL Name: (\S+)/g)].map((m) => m[1].toLowerCase());
    assert.ok(imported.includes('kernel32.dll'), `${kind}: ${imported.join(' ')}`);
    for (const dll of imported) assert.ok(kSystemDlls.includes(dll), `${kind} imports ${dll}`);
    assert.doesNotMatch(importTables[0], /\b(napi|node_api)_\w+/, `${kind} imports Node-API eagerly`);
  }
});
