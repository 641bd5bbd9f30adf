'use strict';
// The shipped module's stages against a real installation directory and a build served by nginx.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { modulePath, publishTree } = require('./helpers');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');

const { Installer } = require(modulePath);

function run(installationPath, manifest, store) {
  return new Promise((resolve) => {
    const events = [];
    const installer = new Installer(installationPath, manifest, store, {}, (...args) => {
      resolve({ args, events, installer });
    });
    installer.setProgressCallback((name, payload) => events.push({ name, payload }));
    installer.start();
  });
}

// A published build of a small tree: archive files, loose files under Bin/, an empty file.
function publishBuild(root) {
  publishTree(path.join(root, 'tree'), path.join(root, 'www', 'build'), {
    'Data/Objects/ship.dds': 'S'.repeat(70000),
    'Data/Objects/empty.dds': '',
    'Data/Scripts/a/b/c.lua': 'return 1',
    'Bin/launcher.exe': 'X'.repeat(3000),
    'Bin/readme.txt': 'hello',
  }, ['--loose', 'Bin/*']);
  return path.join(root, 'www');
}

test('stages 1 to 4 run against a published build; the loose-file list is rewritten', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-node-archive-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const server = await startNginx({ root: publishBuild(root) });
  t.after(() => server.stop());
  const manifest = { url: `${server.url}/build/manifest.bin`, suffix: '' };
  const store = { url: `${server.url}/build/objects`, suffix: '' };

  const installation = path.join(root, 'Games', 'Zyr');
  fs.mkdirSync(installation, { recursive: true });
  // A stale list line of a loose file the build does not have must go.
  const listPath = path.join(installation, '.LooseFiles.txt');
  fs.writeFileSync(listPath, `${'AB'.repeat(32)} Bin/old.dll\r\n`);

  const first = await run(installation, manifest, store);
  assert.ok(first.args[0] instanceof TypeError);
  assert.strictEqual(first.args[0].message, 'update_loose_files is not built yet');
  assert.strictEqual(first.installer.getState(), 'error');
  // The slot keeps one event, so a busy script thread may lose some; none may come out of order.
  const expected = [
    'open-p4k', 'retrieve-local-file-list', 'retrieve-remote-file-list', 'compute-file-list-difference',
  ].flatMap((s) => [`installer@${s}-start`, `installer@${s}-end`])
    .concat(['installer@update-loose-files-start']);
  let next = 0;
  for (const { name } of first.events.filter((e) => !e.name.endsWith('-progress'))) {
    next = expected.indexOf(name, next) + 1;
    assert.ok(next > 0, first.events.map((e) => e.name).join());
  }

  const archive = path.join(installation, 'Data.p4k');
  const bytes = fs.readFileSync(archive);
  assert.strictEqual(bytes.length, 4096);
  // The empty tail: ZIP64 end record at 0, the end record 76 bytes on with the "ZYR" comment.
  assert.strictEqual(bytes.readUInt32LE(0), 0x06064b50);
  assert.strictEqual(bytes.readUInt32LE(76), 0x06054b50);
  assert.strictEqual(bytes.toString('latin1', 98, 101), 'ZYR');
  assert.strictEqual(bytes.readUInt16LE(104), 4096);
  // Nothing recorded is still wanted: the list is rewritten empty (the loose downloads append).
  assert.strictEqual(fs.readFileSync(listPath, 'latin1'), '');

  // The JSON form gives the same run; the first run's lock was gone before its callback ran.
  const second = await run(installation, { url: `${server.url}/build/manifest.json`, suffix: '?v=2' }, store);
  assert.strictEqual(second.args[0].message, 'update_loose_files is not built yet');
  assert.deepStrictEqual(fs.readFileSync(archive), bytes);
});

test('the shipped module installs a build of archive files, and a second run fetches nothing', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-node-install-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const files = {
    'Data/Objects/ship.dds': Buffer.alloc(3 << 20, 7),
    'Data/Scripts/a.lua': Buffer.from('return 1'),
    'Data/empty.txt': Buffer.alloc(0),
  };
  publishTree(path.join(root, 'tree'), path.join(root, 'www', 'build'), files);
  const server = await startNginx({ root: path.join(root, 'www') });
  t.after(() => server.stop());
  const manifest = { url: `${server.url}/build/manifest.bin`, suffix: '' };
  const store = { url: `${server.url}/build/objects`, suffix: '' };
  const installation = path.join(root, 'game');
  fs.mkdirSync(installation);

  const first = await run(installation, manifest, store);
  assert.deepStrictEqual(first.args, [undefined, {}]);
  const names = first.events.map((e) => e.name);
  assert.strictEqual(names.at(-1), 'installer@update-files-inside-p4k-end');
  // zipinfo, not the module, says what the archive holds.
  const zipinfo = spawnSync('zipinfo', ['-1', path.join(installation, 'Data.p4k')], { encoding: 'utf8' });
  assert.ok(zipinfo.status === 0 || zipinfo.status === 1, zipinfo.stderr);  // 1: warnings only
  assert.deepStrictEqual(zipinfo.stdout.trim().split('\n').sort(), Object.keys(files).sort());
  const archive = fs.readFileSync(path.join(installation, 'Data.p4k'));

  const second = await run(installation, manifest, store);
  assert.deepStrictEqual(second.args, [undefined, {}]);
  assert.ok(!second.events.some((e) => e.name === 'installer@update-files-inside-p4k-progress' && e.payload.filesTotal > 0));
  assert.deepStrictEqual(fs.readFileSync(path.join(installation, 'Data.p4k')), archive);
});
