'use strict';
// The earlier module build: install() on real installations, against builds served by nginx, with
// the main module as the reference for what an installation must hold.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const { Worker } = require('worker_threads');
const { modulePath, earlierModulePath, publishTree, keepAsIs } = require('./helpers');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');

const { install } = require(earlierModulePath);
const { Installer } = require(modulePath);

const kSectorSizeText = 'Sector size of hard drive changed (Old 512, New 4096). Please recreate the P4K ' +
  'file. (This can be caused by a file copy to a different kind of harddrive';

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// install() as a promise of its callback's arguments; `returned` tells whether install() had
// returned before the callback came.
function installOf(installationPath, store, options = {}) {
  return new Promise((resolve) => {
    let returned = false;
    install({ id: 'zyr', name: 'Zyr', installationPath }, store, options,
      (...args) => resolve({ args, returned }));
    returned = true;
  });
}

// One run of the main module: `begin` starts it (start, verify); resolves with the completion's
// arguments.
function mainRunOf(installationPath, locations, begin = (installer) => installer.start()) {
  return new Promise((resolve) => {
    const installer = new Installer(installationPath, locations.manifest, locations.store, {},
      (...args) => resolve(args));
    begin(installer);
  });
}

// Publishes `files` into www/STORE and serves www: the objects under STORE/objects, where both
// builds fetch them, and the binary manifest where the earlier build asks for it, upper-cased,
// as STORE/OBJECTS/MANIFEST.BIN. `mtimes` dates files of the tree before they are published.
function publishStore(root, files, { loose = [], mtimes = {} } = {}) {
  const tree = path.join(root, 'tree');
  for (const [name, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
    fs.writeFileSync(path.join(tree, name), content);
  }
  for (const [name, date] of Object.entries(mtimes)) fs.utimesSync(path.join(tree, name), date, date);
  const out = path.join(root, 'www', 'STORE');
  publishTree(tree, out, {}, loose.flatMap((pattern) => ['--loose', pattern]));
  fs.mkdirSync(path.join(out, 'OBJECTS'));
  fs.copyFileSync(path.join(out, 'manifest.bin'), path.join(out, 'OBJECTS', 'MANIFEST.BIN'));
  return path.join(root, 'www');
}

function locationsOf(server) {
  return {
    store: { url: `${server.url}/STORE/objects`, manifestId: 'manifest.bin' },
    main: {
      manifest: { url: `${server.url}/STORE/manifest.bin`, suffix: '' },
      store: { url: `${server.url}/STORE/objects`, suffix: '' },
    },
  };
}

// nginx's access log: { uri, range, status, bytes } per answer.
function accessLog(server) {
  const file = path.join(server.dir, 'access.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
    const [, uri, range, status, bytes] = /^(\S+) "([^"]*)" (\d+) (\d+)$/.exec(line);
    return { uri, range, status: Number(status), bytes: Number(bytes) };
  });
}

// What Info-ZIP's zipinfo says about every entry of an archive, the archive's own path left out.
function zipinfo(archive) {
  const out = spawnSync('zipinfo', ['-v', archive], { encoding: 'utf8' });
  assert.ok(out.status === 0 || out.status === 1, out.stderr);  // 1: warnings only
  return out.stdout.split(archive).join('<archive>');
}

async function deepVerify(installation, locations) {
  const [err, report] = await mainRunOf(installation, locations, (i) => i.verify({ deep: true }));
  assert.strictEqual(err, undefined);
  return report;
}

const sha = (content) => crypto.createHash('sha256').update(content).digest('hex').toUpperCase();

test('install fetches the manifest upper-cased and installs what the main module installs; its visible list and undated loose files are its own', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = tempDir(t, 'zyr-node-earlier-');
  const recorded = new Date('2001-02-03T04:05:06Z');
  const files = {
    'Data/Objects/ship.dds': crypto.randomBytes(3 << 20),
    'Data/Scripts/a.lua': 'return 1',
    'Data/empty.txt': '',
    'Bin/launcher.exe': 'X'.repeat(3000),
    'Bin/readme.txt': 'hello',
    'Bin/empty.cfg': '',
  };
  const loose = ['Bin/launcher.exe', 'Bin/readme.txt', 'Bin/empty.cfg'];
  const server = await startNginx({
    root: publishStore(root, files, { loose: ['Bin/*'], mtimes: Object.fromEntries(loose.map((f) => [f, recorded])) }),
  });
  t.after(() => server.stop());
  const { store, main } = locationsOf(server);

  // Partial files a stopped run left beside loose files go; a file of the same name elsewhere
  // is not this build's.
  const earlier = path.join(root, 'earlier');
  const stale = ['Bin/launcher.exe.zyr-partial', 'Bin/gone.dll.zyr-partial'];
  for (const name of [...stale, 'Data/x.zyr-partial']) {
    fs.mkdirSync(path.dirname(path.join(earlier, name)), { recursive: true });
    fs.writeFileSync(path.join(earlier, name), 'left over');
  }
  const outcome = await installOf(earlier, store);
  assert.deepStrictEqual(outcome.args, [undefined, 10]);
  assert.ok(outcome.returned, 'the callback comes after install() has returned');
  const manifestRequests = accessLog(server).filter((e) => !e.uri.startsWith('/STORE/objects/'));
  assert.deepStrictEqual(manifestRequests.map((e) => [e.uri, e.status]), [['/STORE/OBJECTS/MANIFEST.BIN', 200]]);

  const reference = path.join(root, 'main');
  assert.deepStrictEqual(await mainRunOf(reference, main), [undefined, {}]);
  assert.strictEqual(zipinfo(path.join(earlier, 'Data.p4k')), zipinfo(path.join(reference, 'Data.p4k')));
  const report = await deepVerify(earlier, main);
  assert.strictEqual(report.clean, true, JSON.stringify(report));
  assert.strictEqual(report.entriesChecked, 3);

  assert.ok(!fs.existsSync(path.join(earlier, '.LooseFiles.txt')));
  // The update record is the main module's: this build neither writes nor reads it.
  assert.ok(fs.existsSync(path.join(reference, '.UpdateState')));
  assert.ok(!fs.existsSync(path.join(earlier, '.UpdateState')));
  const unfinished = `build ${'AB'.repeat(32)}\r\nstate incomplete\r\n`;
  fs.writeFileSync(path.join(earlier, '.UpdateState'), unfinished);
  fs.rmSync(path.join(earlier, 'Bin/readme.txt'));
  assert.deepStrictEqual((await installOf(earlier, store)).args, [undefined, 10]);
  assert.strictEqual(fs.readFileSync(path.join(earlier, 'Bin/readme.txt'), 'latin1'), files['Bin/readme.txt']);
  assert.strictEqual(fs.readFileSync(path.join(earlier, '.UpdateState'), 'latin1'), unfinished);
  const lines = fs.readFileSync(path.join(earlier, 'LooseFiles.txt'), 'latin1').split('\r\n').filter(Boolean);
  assert.deepStrictEqual(lines.sort(), loose.map((f) => `${sha(files[f])} ${f}`).sort());
  for (const name of stale) assert.ok(!fs.existsSync(path.join(earlier, name)), name);
  assert.ok(fs.existsSync(path.join(earlier, 'Data/x.zyr-partial')));
  for (const file of loose) {
    assert.strictEqual(fs.readFileSync(path.join(earlier, file), 'latin1'), files[file]);
    // The main module dates its loose files as the build records them; this build leaves them.
    assert.strictEqual(fs.statSync(path.join(reference, file)).mtimeMs, recorded.getTime(), file);
    assert.ok(Math.abs(fs.statSync(path.join(earlier, file)).mtimeMs - Date.now()) < 10 * 60 * 1000, file);
  }
});

// Every file below dir but the archive, with its bytes; folders as "<name>/".
function treeOf(dir, prefix = '') {
  const tree = {};
  for (const entry of fs.readdirSync(path.join(dir, prefix), { withFileTypes: true })) {
    const name = path.posix.join(prefix, entry.name);
    if (entry.isDirectory()) Object.assign(tree, { [`${name}/`]: '' }, treeOf(dir, name));
    else if (name !== 'Data.p4k') tree[name] = fs.readFileSync(path.join(dir, name), 'latin1');
  }
  return tree;
}

test('install over a build whose loose files became folders, folders files, and files moved between archive and loose gives what a fresh install gives', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = tempDir(t, 'zyr-node-earlier-');
  const builds = [
    { files: { 'Data/a.lua': 'return 1', 'Data/moved.cfg': 'in the archive', 'Docs': 'a file',
      'Notes/old.txt': 'a folder', 'Bin/in.dll': 'loose' }, loose: ['Docs', 'Notes/*', 'Bin/*'] },
    { files: { 'Data/a.lua': 'return 1', 'Data/moved.cfg': 'loose now', 'Docs/readme.txt': 'a folder',
      'Notes': 'a file', 'Bin/in.dll': 'in the archive' }, loose: ['Data/moved.cfg', 'Docs/*', 'Notes'] },
  ];
  const stores = [];
  for (const [i, build] of builds.entries()) {
    const server = await startNginx({ root: publishStore(path.join(root, `b${i}`), build.files, { loose: build.loose }) });
    t.after(() => server.stop());
    stores.push(locationsOf(server));
  }
  const updated = path.join(root, 'updated');
  const fresh = path.join(root, 'fresh');
  assert.deepStrictEqual((await installOf(updated, stores[0].store)).args, [undefined, 10]);
  assert.deepStrictEqual((await installOf(updated, stores[1].store)).args, [undefined, 10]);
  assert.deepStrictEqual((await installOf(fresh, stores[1].store)).args, [undefined, 10]);
  const listed = (dir) => fs.readFileSync(path.join(dir, 'LooseFiles.txt'), 'latin1').split('\r\n').sort();
  assert.deepStrictEqual(listed(updated), listed(fresh));
  const { 'LooseFiles.txt': updatedList, ...updatedTree } = treeOf(updated);
  const { 'LooseFiles.txt': freshList, ...freshTree } = treeOf(fresh);
  assert.deepStrictEqual(updatedTree, freshTree);
  assert.strictEqual(zipinfo(path.join(updated, 'Data.p4k')).includes('Data/moved.cfg'), false);
  const report = await deepVerify(updated, stores[1].main);
  assert.strictEqual(report.clean, true, JSON.stringify(report));
  assert.strictEqual(report.entriesChecked, 2);
});

test('two install calls at once run one after the other and both complete; stores that do not exist are skipped', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = tempDir(t, 'zyr-node-earlier-');
  const server = await startNginx({
    root: publishStore(root, { 'Data/a.dds': crypto.randomBytes(1 << 20), 'Data/b.lua': 'return 2' }),
  });
  t.after(() => server.stop());
  const { store, main } = locationsOf(server);
  const installation = path.join(root, 'game');

  // Both on one installation: at the same time, the second would find the archive locked.
  const order = [];
  const extraStores = [{ path: path.join(root, 'nowhere'), filename: 'Data.p4k' }, { path: root, filename: 'tree' }];
  const [first, second] = await Promise.all([
    installOf(installation, store, { extraStores }).then((r) => { order.push('first'); return r; }),
    installOf(installation, store).then((r) => { order.push('second'); return r; }),
  ]);
  assert.deepStrictEqual(first.args, [undefined, 10]);
  assert.deepStrictEqual(second.args, [undefined, 10]);
  assert.deepStrictEqual(order, ['first', 'second']);
  const objects = accessLog(server).filter((e) => e.uri.startsWith('/STORE/objects/')).map((e) => e.uri);
  assert.strictEqual(objects.length, 2, 'everything was downloaded once, by the first call');
  assert.strictEqual(new Set(objects).size, 2);
  assert.strictEqual((await deepVerify(installation, main)).clean, true);
});

test('install reports refused arguments and failed jobs to its callback as TypeErrors', async (t) => {
  const root = tempDir(t, 'zyr-node-earlier-');
  const game = path.join(root, 'game');
  const store = { url: 'http://127.0.0.1:9/store', manifestId: 'm' };
  const throwing = { get url() { throw new Error('getter'); }, manifestId: 'm' };
  const cases = [
    ['a null installation', [null, store, {}], 'Installation must be an object'],
    ['an installation without a path', [{ id: 1 }, store, {}], 'Installation path cannot be empty'],
    ['an empty installation path', [{ installationPath: '' }, store, {}], 'Installation path cannot be empty'],
    ['a NUL in the path', [{ installationPath: `${game}\0x` }, store, {}], 'Installation path must not contain a NUL character'],
    ['a null store', [{ installationPath: game }, null, {}], 'Store must be an object'],
    ['a store given as text', [{ installationPath: game }, 'http://h/s', {}], 'Store must be an object'],
    ['a store without a url', [{ installationPath: game }, { manifestId: 'm' }, {}], 'Store URL cannot be empty'],
    ['a store without a manifest id', [{ installationPath: game }, { url: 'http://h' }, {}], 'Manifest id cannot be empty'],
    ['a store whose url getter throws', [{ installationPath: game }, throwing, {}], 'Store cannot be read'],
    ['options given as text', [{ installationPath: game }, store, 'x'], 'Options must be an object'],
    ['extra stores that are no array', [{ installationPath: game }, store, { extraStores: 5 }], 'Extra stores must be an array'],
    ['an extra store without a file name', [{ installationPath: game }, store, { extraStores: [{ path: root }] }],
      'Extra store must be an object with path and filename'],
  ];
  for (const [name, args, message] of cases) {
    const outcome = await new Promise((resolve) => {
      let returned = false;
      install(...args, (...result) => resolve({ result, returned }));
      returned = true;
    });
    assert.ok(outcome.returned, name);
    assert.ok(outcome.result[0] instanceof TypeError, name);
    assert.strictEqual(outcome.result[0].message, message, name);
    assert.strictEqual(outcome.result[0].code, undefined, `${name}: no run failed`);
    assert.strictEqual(outcome.result[1], undefined, name);
  }
  assert.ok(!fs.existsSync(game), 'a refused call touches nothing');
  assert.throws(() => install({ installationPath: game }, store, {}),
    (e) => e instanceof TypeError && e.message === 'Callback parameter must be a function');

  const failed = await installOf(game, store);
  assert.ok(failed.args[0] instanceof TypeError);
  assert.match(failed.args[0].message, /^retrieve_remote_file_list error: NETWORK FATAL ERROR: /);
  assert.strictEqual(failed.args[0].code, 'ERR_NETWORK');
});

test('failures in this build\'s words: other sectors with the path cut to 255 characters, a loose file that cannot be made', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = tempDir(t, 'zyr-node-earlier-');
  const files = { 'Data/a.lua': 'return 3', 'Bin/tool.exe': 'T'.repeat(100) };
  const server = await startNginx({ root: publishStore(root, files, { loose: ['Bin/*'] }) });
  t.after(() => server.stop());
  const { store } = locationsOf(server);

  // A directory where the file is written, and one where it is renamed to: the system refuses
  // the one with access denied (5), and the comparison finds the other in the way.
  const blocked = path.join(root, 'blocked');
  const tool = path.join(blocked, 'Bin', 'tool.exe');
  const object = `${store.url}/${sha(files['Bin/tool.exe'])}`;
  for (const [inTheWay, message] of [
    [`${tool}.zyr-partial`, `IO ERROR [${tool}.zyr-partial from ${object}]: CreateFile failed with error code 5 for file ${tool}.zyr-partial\n`],
    [tool, `IO ERROR [${tool}]: A folder stands where the loose file Bin/tool.exe must be, and it holds Bin/tool.exe/mine.txt, which the update may not remove\n`],
  ]) {
    fs.rmSync(blocked, { recursive: true, force: true });
    fs.mkdirSync(inTheWay, { recursive: true });
    if (inTheWay === tool) fs.writeFileSync(path.join(tool, 'mine.txt'), 'mine');
    const made = await installOf(blocked, store);
    assert.ok(made.args[0] instanceof TypeError);
    assert.strictEqual(made.args[0].message, message);
    assert.strictEqual(made.args[0].code, 'ERR_IO');
    assert.ok(fs.statSync(inTheWay).isDirectory(), 'left as it was');
  }

  const installation = path.join(root, 'd'.repeat(120), 'e'.repeat(120), 'game');
  assert.deepStrictEqual((await installOf(installation, store)).args, [undefined, 10]);

  // The sector size sits 104 bytes into the ZIP64 end record, 76 bytes before the end record.
  const archive = path.join(installation, 'Data.p4k');
  const bytes = fs.readFileSync(archive);
  bytes.writeUInt16LE(512, bytes.lastIndexOf(Buffer.from('PK\x05\x06', 'latin1')) - 76 + 104);
  fs.writeFileSync(archive, bytes);
  assert.ok(archive.length > 255);
  const { args } = await installOf(installation, store);
  assert.ok(args[0] instanceof TypeError);
  assert.strictEqual(args[0].message, `IO ERROR [${archive.slice(0, 255)}]: ${kSectorSizeText}\n`);
  assert.strictEqual(args[0].code, 'ERR_IO');
});

// ---- Runs stopped from outside, against a build that nginx serves at 1 MiB/s per answer --------

const kSlowFiles = 4;
const kSlowFileSize = 10 << 20;  // ten seconds per file

// Publishes the slow build once; every test serves it with its own nginx.
let slowBuild = null;
function slowBuildRoot() {
  if (!slowBuild) {
    slowBuild = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-node-earlier-slow-'));
    const dir = slowBuild;
    process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    const files = {};
    for (let i = 0; i < kSlowFiles; ++i) files[`Data/big${i}.dds`] = crypto.randomBytes(kSlowFileSize);
    publishStore(slowBuild, files);
  }
  return path.join(slowBuild, 'www');
}

// Resolves once the structure update has given the archive room for the whole build, so that the
// download is under way.
async function downloadStarted(archive, deadlineMs = 30000) {
  const deadline = Date.now() + deadlineMs;
  while (Date.now() < deadline) {
    if (fs.existsSync(archive) && fs.statSync(archive).size >= kSlowFiles * kSlowFileSize) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the download did not start');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function childProgram(source) {
  return `const { install } = require(${JSON.stringify(earlierModulePath)});\n${source}`;
}

// A second install, served at full speed, finishes the installation; returns the byte ranges it
// asked for.
async function finishInstallation(t, installation) {
  const server = await startNginx({ root: slowBuildRoot() });
  t.after(() => server.stop());
  const { store, main } = locationsOf(server);
  assert.deepStrictEqual((await installOf(installation, store)).args, [undefined, 10]);
  const report = await deepVerify(installation, main);
  assert.strictEqual(report.clean, true, JSON.stringify(report));
  assert.strictEqual(report.entriesChecked, kSlowFiles);
  return accessLog(server).filter((e) => e.uri.startsWith('/STORE/objects/'));
}

test('an install killed during its download is resumed by the next install', { timeout: 120000 }, async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const slow = await startNginx({ root: slowBuildRoot(), limitRate: '1m' });
  t.after(() => slow.stop());
  const installation = path.join(tempDir(t, 'zyr-node-earlier-'), 'game');
  const child = spawn(process.execPath, ['-e', childProgram(
    `install({ installationPath: ${JSON.stringify(installation)} }, ${JSON.stringify(locationsOf(slow).store)}, {}, () => {});`,
  )], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal)));
  await downloadStarted(path.join(installation, 'Data.p4k'));
  // Past the second chunk of every entry: some counters have reached the disk.
  await sleep(5500);
  assert.strictEqual(child.exitCode, null, 'still downloading');
  child.kill('SIGKILL');
  assert.strictEqual(await exited, 'SIGKILL');

  const requests = await finishInstallation(t, installation);
  assert.ok(requests.some((e) => /^bytes=[1-9][0-9]*-$/.test(e.range)), JSON.stringify(requests));
  const fetched = requests.reduce((sum, e) => sum + e.bytes, 0);
  assert.ok(fetched < kSlowFiles * kSlowFileSize, `${fetched} bytes fetched again`);
});

test('a worker stopped during install stops its job, which lets go of the archive', { timeout: 120000 }, async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const slow = await startNginx({ root: slowBuildRoot(), limitRate: '1m' });
  t.after(() => slow.stop());
  const installation = path.join(tempDir(t, 'zyr-node-earlier-'), 'game');
  const worker = new Worker(childProgram(`
    const { workerData } = require('worker_threads');
    install({ installationPath: workerData.installation }, workerData.store, {}, () => {});
  `), { eval: true, workerData: { installation, store: locationsOf(slow).store } });
  await downloadStarted(path.join(installation, 'Data.p4k'));
  const stopping = Date.now();
  await worker.terminate();
  // The whole build would take ten seconds more at this rate.
  assert.ok(Date.now() - stopping < 5000, `${Date.now() - stopping} ms to stop`);
  await finishInstallation(t, installation);
});

test('process.exit during install ends the process with its code and leaves a resumable archive', { timeout: 120000 }, async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const slow = await startNginx({ root: slowBuildRoot(), limitRate: '1m' });
  t.after(() => slow.stop());
  const installation = path.join(tempDir(t, 'zyr-node-earlier-'), 'game');
  const child = spawn(process.execPath, ['-e', childProgram(`
    install({ installationPath: ${JSON.stringify(installation)} }, ${JSON.stringify(locationsOf(slow).store)}, {}, () => {});
    process.stdin.once('data', () => process.exit(7));
  `)], { stdio: ['pipe', 'ignore', 'ignore'] });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  await downloadStarted(path.join(installation, 'Data.p4k'));
  const exiting = Date.now();
  child.stdin.write('exit\n');
  assert.strictEqual(await exited, 7);
  assert.ok(Date.now() - exiting < 5000, `${Date.now() - exiting} ms to exit`);
  await finishInstallation(t, installation);
});

// Publishes `files` as the build NAME under www (objects in NAME/objects, the manifest also where
// install asks for it, NAME/OBJECTS/MANIFEST.BIN), the files named in `stored` as stored entries;
// returns the locations of both modules.
function publishBuildAs(root, server, name, files, publishArgs = [], stored = []) {
  const tree = path.join(root, `tree-${name}`);
  const out = path.join(root, 'www', name);
  publishTree(tree, out, files, publishArgs);
  keepAsIs(tree, out, stored, 0);
  fs.mkdirSync(path.join(out, 'OBJECTS'));
  fs.copyFileSync(path.join(out, 'manifest.bin'), path.join(out, 'OBJECTS', 'MANIFEST.BIN'));
  return {
    store: { url: `${server.url}/${name}/objects`, manifestId: 'manifest.bin' },
    main: {
      manifest: { url: `${server.url}/${name}/manifest.bin`, suffix: '' },
      store: { url: `${server.url}/${name}/objects`, suffix: '' },
    },
  };
}

function flipByteOf(file, needle) {
  const bytes = fs.readFileSync(file);
  const offset = bytes.indexOf(needle);
  assert.ok(offset > 0, 'random content is stored as it is');
  bytes[offset + 7] ^= 0x5a;
  fs.writeFileSync(file, bytes);
}

test('extra stores: what another installation holds unchanged is copied, a changed or corrupt entry is downloaded, nothing else', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = tempDir(t, 'zyr-node-earlier-extra-');
  fs.mkdirSync(path.join(root, 'www'));
  const server = await startNginx({ root: path.join(root, 'www') });
  t.after(() => server.stop());

  const content = {
    'Data/a.dds': crypto.randomBytes(1 << 20),
    'Data/b.dds': crypto.randomBytes(700000),
    'Data/c.dds': crypto.randomBytes(300000),
    'Data/d.lua': 'return "d"\n'.repeat(2000),
    'Data/e.dds': crypto.randomBytes(400000),
    'Bin/game.exe': 'loose, never copied',
  };
  const build = publishBuildAs(root, server, 'NEW', content, ['--loose', 'Bin/*']);
  // Store 1 holds a and b as they are, and c with other content under the same path.
  const one = publishBuildAs(root, server, 'ONE', {
    'Data/a.dds': content['Data/a.dds'], 'Data/b.dds': content['Data/b.dds'], 'Data/c.dds': crypto.randomBytes(300000),
  });
  // Store 2 holds d and e; e's data is then damaged with its records left right.
  const two = publishBuildAs(root, server, 'TWO', { 'Data/d.lua': content['Data/d.lua'], 'Data/e.dds': content['Data/e.dds'] });
  const storeOne = path.join(root, 'store-one');
  const storeTwo = path.join(root, 'store-two');
  assert.deepStrictEqual(await mainRunOf(storeOne, one.main), [undefined, {}]);
  assert.deepStrictEqual(await mainRunOf(storeTwo, two.main), [undefined, {}]);
  flipByteOf(path.join(storeTwo, 'Data.p4k'), content['Data/e.dds'].subarray(200000, 200064));
  const archivesBefore = [storeOne, storeTwo].map((s) => sha(fs.readFileSync(path.join(s, 'Data.p4k'))));

  const objectOf = (name) => `/NEW/objects/${sha(content[name])}`;
  for (const { stores, downloaded } of [
    { stores: [], downloaded: Object.keys(content) },
    { stores: [storeOne], downloaded: ['Data/c.dds', 'Data/d.lua', 'Data/e.dds', 'Bin/game.exe'] },
    { stores: [storeOne, storeTwo], downloaded: ['Data/c.dds', 'Data/e.dds', 'Bin/game.exe'] },
  ]) {
    const installation = path.join(root, `game-${stores.length}`);
    const logged = accessLog(server).length;
    const extraStores = stores.map((s) => ({ path: s, filename: 'Data.p4k' }));
    assert.deepStrictEqual((await installOf(installation, build.store, { extraStores })).args, [undefined, 10]);
    const fetched = accessLog(server).slice(logged).filter((e) => e.uri.startsWith('/NEW/objects/'));
    assert.deepStrictEqual(fetched.map((e) => e.uri).sort(), downloaded.map(objectOf).sort(), `${stores.length} stores`);
    assert.ok(fetched.every((e) => e.range === '-'), 'whole objects, no resumed copies');
    const report = await deepVerify(installation, build.main);
    assert.strictEqual(report.clean, true, JSON.stringify(report));
    assert.strictEqual(report.entriesChecked, 5);
  }
  assert.deepStrictEqual([storeOne, storeTwo].map((s) => sha(fs.readFileSync(path.join(s, 'Data.p4k')))), archivesBefore,
    'the extra stores are left as they were');
});

test('extra stores: entries of 1, 8, 9 and 64 MiB and stored entries that another installation holds are all copied, none downloaded', { timeout: 120000 }, async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const root = tempDir(t, 'zyr-node-earlier-large-');
  fs.mkdirSync(path.join(root, 'www'));
  const server = await startNginx({ root: path.join(root, 'www') });
  t.after(() => server.stop());
  const content = {};
  for (const mib of [1, 8, 9, 64]) content[`Data/e${mib}.dds`] = crypto.randomBytes(mib << 20);
  content['Data/stored.dds'] = crypto.randomBytes(9 << 20);
  content['Data/stored.txt'] = 'kept as it is\n'.repeat(1000);
  const build = publishBuildAs(root, server, 'NEW', content, ['--compression', 'zstd'],
    ['Data/stored.dds', 'Data/stored.txt']);
  // Another installation of the same build, checked whole.
  const store = path.join(root, 'store');
  assert.deepStrictEqual(await mainRunOf(store, build.main), [undefined, {}]);
  const storeReport = await deepVerify(store, build.main);
  assert.strictEqual(storeReport.clean, true, JSON.stringify(storeReport));

  const installation = path.join(root, 'game');
  const logged = accessLog(server).length;
  const outcome = await installOf(installation, build.store, { extraStores: [{ path: store, filename: 'Data.p4k' }] });
  assert.deepStrictEqual(outcome.args, [undefined, 10]);
  const fetched = accessLog(server).slice(logged).filter((e) => e.uri.startsWith('/NEW/objects/'));
  assert.deepStrictEqual(fetched.map((e) => e.uri), [], 'every entry came from the store');
  const report = await deepVerify(installation, build.main);
  assert.strictEqual(report.clean, true, JSON.stringify(report));
  assert.strictEqual(report.entriesChecked, Object.keys(content).length);
});
