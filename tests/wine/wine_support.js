'use strict';
// What the tests under Wine share: where the cross-build is, Linux paths as Wine shows them, and
// the Windows node.exe run with its output through a file.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

// Why the cross-build cannot be used here, or null.
function crossBuildUnavailableReason() {
  const { ZYR_WIN_BUILD_DIR: winBuild, ZYR_NODE_EXE: nodeExe, WINEPREFIX: prefix } = process.env;
  if (!winBuild || !nodeExe || !prefix) {
    return 'the Windows cross-build is not set up (ZYR_WIN_BUILD_DIR, ZYR_NODE_EXE, WINEPREFIX; see scripts/windows/build.sh)';
  }
  if (!fs.existsSync(windowsModule())) return `no Windows module in ${winBuild}`;
  return null;
}

function windowsModule(kind = 'module') {
  return path.join(process.env.ZYR_WIN_BUILD_DIR, kind, 'ZyrDataPatcher.node');
}

// The stripped modules the npm package ships, where scripts/package.sh packed them
// (ZYR_WIN_PREBUILDS: the folder holding prebuilds/ and earlier/prebuilds/), else the build's.
function shippedWindowsModule(kind = 'module') {
  const root = process.env.ZYR_WIN_PREBUILDS;
  if (!root) return windowsModule(kind);
  return kind === 'module'
    ? path.join(root, 'prebuilds', 'win32-x64', 'zyr-data-patcher.napi.node')
    : path.join(root, 'earlier', 'prebuilds', 'win32-x64', 'zyr-data-patcher-earlier.napi.node');
}

// A Linux path as Wine's drive Z: shows it.
function windowsPath(linuxPath) {
  return `Z:${path.resolve(linuxPath).replace(/\//g, '\\')}`;
}

// node.exe refuses pipes as its standard streams under Wine: they go through a file in work.
// exe: a copy of node.exe to run instead, as a launcher embeds the runtime; cwd: its working
// directory, which Windows searches for a DLL that the module imports; module: what zyr-patch
// loads.
function runUnderWine(args, work, { exe = process.env.ZYR_NODE_EXE, cwd, module = windowsModule() } = {}) {
  const out = path.join(work, 'wine-out.txt');
  const outFd = fs.openSync(out, 'w');
  return new Promise((resolve, reject) => {
    const child = spawn('wine', [exe, ...args], {
      stdio: ['ignore', outFd, outFd],
      cwd,
      env: { ...process.env, WINEDEBUG: '-all', ZYR_PATCH_MODULE: windowsPath(module) },
    });
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      fs.closeSync(outFd);
      resolve({ code, signal, output: fs.readFileSync(out, 'utf8') });
    });
  });
}

module.exports = { crossBuildUnavailableReason, windowsModule, shippedWindowsModule, windowsPath, runUnderWine };
