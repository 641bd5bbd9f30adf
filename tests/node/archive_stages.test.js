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

test('a build with loose files installs through the shipped module; the list names exactly them', async (t) => {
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
  assert.deepStrictEqual(first.args, [undefined, {}]);
  assert.strictEqual(first.installer.getState(), 'idle');
  // The slot keeps one event, so a busy script thread may lose some; none may come out of order.
  const expected = [
    'open-p4k', 'retrieve-local-file-list', 'retrieve-remote-file-list', 'compute-file-list-difference',
    'update-loose-files', 'update-p4k-structure', 'update-files-inside-p4k',
  ].flatMap((s) => [`installer@${s}-start`, `installer@${s}-end`]);
  let next = 0;
  for (const { name } of first.events.filter((e) => !e.name.endsWith('-progress'))) {
    next = expected.indexOf(name, next) + 1;
    assert.ok(next > 0, first.events.map((e) => e.name).join());
  }
  // These stages take far less than the throttle's window, yet each ends on its final figures.
  for (const stage of ['retrieve-remote-file-list', 'update-loose-files', 'update-files-inside-p4k']) {
    const end = first.events.findIndex((e) => e.name === `installer@${stage}-end`);
    const last = first.events[end - 1];
    assert.strictEqual(last.name, `installer@${stage}-progress`, stage);
    const figures = `${stage}: ${JSON.stringify(last.payload)}`;
    if (stage === 'retrieve-remote-file-list') {
      // A manifest sent without a length has a total of 0 until its last byte.
      assert.ok(last.payload.downloaded > 0, figures);
      assert.ok(last.payload.total === 0 || last.payload.downloaded === last.payload.total, figures);
    } else {
      assert.ok(last.payload.total > 0 && last.payload.downloaded === last.payload.total, figures);
      assert.ok(last.payload.filesTotal > 0 && last.payload.filesDone === last.payload.filesTotal, figures);
    }
  }

  assert.strictEqual(fs.readFileSync(path.join(installation, 'Bin/launcher.exe'), 'latin1'), 'X'.repeat(3000));
  assert.strictEqual(fs.readFileSync(path.join(installation, 'Bin/readme.txt'), 'latin1'), 'hello');
  const sha = (text) => require('crypto').createHash('sha256').update(text).digest('hex').toUpperCase();
  const lines = fs.readFileSync(listPath, 'latin1').split('\r\n').filter((l) => l).sort();
  assert.deepStrictEqual(lines, [`${sha('X'.repeat(3000))} Bin/launcher.exe`, `${sha('hello')} Bin/readme.txt`].sort());
  const zipinfo = spawnSync('zipinfo', ['-1', path.join(installation, 'Data.p4k')], { encoding: 'utf8' });
  assert.ok(zipinfo.status === 0 || zipinfo.status === 1, zipinfo.stderr);  // 1: warnings only
  assert.deepStrictEqual(zipinfo.stdout.trim().split('\n').sort(),
    ['Data/Objects/empty.dds', 'Data/Objects/ship.dds', 'Data/Scripts/a/b/c.lua']);

  // The JSON form gives the same build: nothing is fetched or changed.
  const archive = fs.readFileSync(path.join(installation, 'Data.p4k'));
  const looseTime = fs.statSync(path.join(installation, 'Bin/readme.txt')).ctimeMs;
  const second = await run(installation, { url: `${server.url}/build/manifest.json`, suffix: '?v=2' }, store);
  assert.deepStrictEqual(second.args, [undefined, {}]);
  assert.ok(!second.events.some((e) => e.name.endsWith('-progress') && e.payload.filesTotal > 0));
  assert.deepStrictEqual(fs.readFileSync(path.join(installation, 'Data.p4k')), archive);
  assert.strictEqual(fs.statSync(path.join(installation, 'Bin/readme.txt')).ctimeMs, looseTime);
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

test('a patch that changes one loose file and adds another counts both in one loose-file total', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-node-archive-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const www = path.join(root, 'www');
  const builds = {
    one: { 'Data/a.lua': 'return 1', 'Bin/changed.txt': 'old' },
    two: { 'Data/a.lua': 'return 1', 'Bin/changed.txt': 'new content', 'Bin/added.txt': 'A'.repeat(5000) },
  };
  for (const [name, files] of Object.entries(builds)) {
    publishTree(path.join(root, `tree-${name}`), path.join(www, name), files, ['--loose', 'Bin/*']);
  }
  const server = await startNginx({ root: www });
  t.after(() => server.stop());
  const installation = path.join(root, 'game');
  fs.mkdirSync(installation);
  const locations = (name) => [{ url: `${server.url}/${name}/manifest.bin`, suffix: '' }, { url: `${server.url}/${name}/objects`, suffix: '' }];
  assert.deepStrictEqual((await run(installation, ...locations('one'))).args, [undefined, {}]);

  const patched = await run(installation, ...locations('two'));
  assert.deepStrictEqual(patched.args, [undefined, {}]);
  const loose = patched.events.filter((e) => e.name === 'installer@update-loose-files-progress').map((e) => e.payload);
  assert.ok(loose.length > 0);
  // Objects are stored compressed: the total is theirs, the same in every event.
  const bytes = loose[0].total;
  assert.ok(bytes > 0);
  for (const p of loose) assert.deepStrictEqual([p.filesTotal, p.total], [2, bytes], JSON.stringify(loose));
  for (let i = 1; i < loose.length; i++) assert.ok(loose[i].downloaded >= loose[i - 1].downloaded, JSON.stringify(loose));
  assert.deepStrictEqual(loose.at(-1), { filesDone: 2, filesTotal: 2, downloaded: bytes, total: bytes });
});
