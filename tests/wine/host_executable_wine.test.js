'use strict';
// The Windows modules in a launcher's process: node.exe copied as Launcher.exe, as a launcher
// embeds the runtime under its own name, loads both modules and installs a build from nginx, alone
// in its folder and beside another node.exe that must not be loaded as a second runtime.
//
// Needs the cross-build (ZYR_WIN_BUILD_DIR, ZYR_NODE_EXE, WINEPREFIX) and ZYR_BUILD_DIR's publisher;
// with ZYR_WIN_PREBUILDS it loads the modules the npm package ships.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { buildDir } = require('../node/helpers');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');
const { kLoosePatterns, planBuild1, makePools, writeTree } = require('../../scripts/game_builds');
const { checkIndependently, indexBuild } = require('../../bench/kill_bench');
const { crossBuildUnavailableReason, shippedWindowsModule, windowsPath, runUnderWine } = require('./wine_support');

const kCli = path.join(__dirname, '..', '..', 'tools', 'zyr-patch', 'cli.js');
const kSeed = 31;
const kProbe = 'JSON.stringify({ host: require("path").basename(process.execPath),' +
  ' main: Object.keys(require(process.argv[1])), earlier: Object.keys(require(process.argv[2])) })';

test('a launcher of another name loads both modules and installs, with and without a node.exe beside it', { timeout: 600000 }, async (t) => {
  const reason = crossBuildUnavailableReason() ?? nginxUnavailableReason();
  if (reason) return t.skip(reason);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-wine-host-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const build = planBuild1(kSeed, 2);
  const tree = path.join(work, 'tree');
  await writeTree(kSeed, build, tree, makePools(kSeed));
  const www = path.join(work, 'www');
  execFileSync(path.join(buildDir, 'tools', 'zyr-publish'),
    [...kLoosePatterns.flatMap((p) => ['--loose', p]), tree, path.join(www, 'build')]);
  const server = await startNginx({ root: www });
  t.after(() => server.stop());
  const index = indexBuild(tree, build, new Map());

  for (const besideNode of [false, true]) {
    await t.test(besideNode ? 'beside a node.exe' : 'alone in its folder', async () => {
      const folder = path.join(work, besideNode ? 'beside-node' : 'alone');
      fs.mkdirSync(folder);
      const exe = path.join(folder, 'Launcher.exe');
      fs.copyFileSync(process.env.ZYR_NODE_EXE, exe);
      if (besideNode) fs.copyFileSync(process.env.ZYR_NODE_EXE, path.join(folder, 'node.exe'));

      const module = shippedWindowsModule('module');
      const load = await runUnderWine(['-p', kProbe, windowsPath(module),
        windowsPath(shippedWindowsModule('module-earlier'))], folder, { exe, cwd: folder });
      assert.strictEqual(load.code, 0, `loading under Launcher.exe:\n${load.output}`);
      assert.deepStrictEqual(JSON.parse(load.output.trim()), {
        host: 'Launcher.exe',
        main: ['Installer', 'createInstallationDirectory', 'createEmptySparseFile'],
        earlier: ['install'],
      });

      const game = path.join(folder, 'game');
      const update = await runUnderWine([kCli, 'update', windowsPath(game),
        '--manifest', `${server.url}/build/manifest.bin`, '--store', `${server.url}/build/objects`], folder, { exe, cwd: folder, module });
      assert.strictEqual(update.code, 0, `update under Launcher.exe:\n${update.output}`);
      assert.deepStrictEqual(await checkIndependently(game, index, 'deflate'), []);
    });
  }
});
