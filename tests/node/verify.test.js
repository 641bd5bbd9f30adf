'use strict';
// verify() and repair() of the shipped module on real installations, and their script surface.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { modulePath, scriptedModulePath, manifest, store, publishTree, keepAsIs } = require('./helpers');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');

const { Installer } = require(modulePath);
const { Installer: Scripted } = require(scriptedModulePath);

// Starts a run with `begin(installer)` and resolves when it ends: { args } from the completion
// callback or { canceled: true }, with every event.
function runOf(installationPath, begin, { manifestLocation = manifest, storeLocation = store,
  options = {}, onEvent } = {}) {
  return new Promise((resolve) => {
    const events = [];
    const installer = new Installer(installationPath, manifestLocation, storeLocation, options,
      (...args) => resolve({ args, events, installer }));
    installer.setProgressCallback((name, payload) => {
      events.push({ name, payload });
      if (onEvent) onEvent(installer, name, payload);
      if (name === 'installer@canceled') resolve({ canceled: true, events, installer });
    });
    begin(installer);
  });
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A build of archive files, served by nginx, installed by the shipped module; the files of
// `asIs` ({method: [names]}) travel as they are, with that method.
async function installedBuild(t, files, asIs = {}) {
  const root = tempDir(t, 'zyr-node-verify-');
  publishTree(path.join(root, 'tree'), path.join(root, 'www', 'build'), files);
  for (const [method, names] of Object.entries(asIs)) {
    keepAsIs(path.join(root, 'tree'), path.join(root, 'www', 'build'), names, Number(method));
  }
  const server = await startNginx({ root: path.join(root, 'www') });
  t.after(() => server.stop());
  const locations = {
    manifestLocation: { url: `${server.url}/build/manifest.bin`, suffix: '' },
    storeLocation: { url: `${server.url}/build/objects`, suffix: '' },
  };
  const installation = path.join(root, 'game');
  fs.mkdirSync(installation);
  const first = await runOf(installation, (i) => i.start(), locations);
  assert.deepStrictEqual(first.args, [undefined, {}]);
  // The objects nginx has served, in order.
  const served = () => {
    const log = path.join(server.dir, 'access.log');
    if (!fs.existsSync(log)) return [];
    return fs.readFileSync(log, 'utf8').split('\n').map((l) => l.split(' ')[0]).filter((u) => u.startsWith('/build/objects/'));
  };
  return { installation, locations, archive: path.join(installation, 'Data.p4k'), served };
}

test('verify and repair refuse bad arguments, other receivers and a second run', async () => {
  const installer = new Scripted('run;loop@7:5000', manifest, store, {}, () => {});
  for (const [options, message] of [
    [5, 'Verify options must be an object'],
    ['deep', 'Verify options must be an object'],
    [{ deep: 'yes' }, 'Verify option "deep" must be a boolean'],
    [{ deep: 1 }, 'Verify option "deep" must be a boolean'],
  ]) {
    assert.throws(() => installer.verify(options), (e) => e instanceof TypeError && e.message === message);
  }
  assert.strictEqual(installer.getState(), 'idle', 'a refused call starts nothing');
  for (const method of ['verify', 'repair']) {
    assert.throws(() => Scripted.prototype[method].call({}), (e) => e instanceof TypeError && e.message === 'Illegal invocation');
  }
  await new Promise((resolve) => {
    installer.setProgressCallback((name) => { if (name === 'installer@canceled') resolve(); });
    installer.start();
    for (const call of [() => installer.verify(), () => installer.verify({ deep: true }), () => installer.repair()]) {
      assert.throws(call, (e) => e instanceof Error && e.message === 'Installer is already running');
    }
    installer.cancel();
  });
});

test('verify reports through events and the completion callback; repair fetches and verify is clean after', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const { installation, locations, archive } = await installedBuild(t, {
    'Data/ship.dds': crypto.randomBytes(200000),
    'Data/a.lua': Buffer.from('return 1'),
    'Data/empty.txt': Buffer.alloc(0),
  });

  for (const options of [undefined, null, {}, { deep: false }, { deep: true }]) {
    const { args, events, installer } = await runOf(installation, (i) => i.verify(options), locations);
    const deep = Boolean(options && options.deep);
    assert.strictEqual(args[0], undefined);
    assert.deepStrictEqual(args[1], {
      deep,
      clean: true,
      archiveLoads: true,
      archiveError: '',
      entriesChecked: 3,
      looseFilesChecked: 0,
      bytesChecked: args[1].bytesChecked,
      badEntries: [],
      badLooseFiles: [],
      notes: [],
      incompleteUpdate: null,
    });
    assert.ok(args[1].bytesChecked >= 3 * 4096, String(args[1].bytesChecked));
    const names = events.map((e) => e.name);
    assert.strictEqual(names[0], 'installer@verify-start');
    assert.strictEqual(names.at(-1), 'installer@verify-end');
    assert.ok(names.slice(1, -1).every((n) => n === 'installer@verify-progress'), names.join());
    const last = events.at(-2).payload;
    assert.deepStrictEqual(Object.keys(last).sort(), ['bytesDone', 'bytesTotal', 'filesDone', 'filesTotal']);
    assert.strictEqual(last.filesDone, 3);
    assert.strictEqual(last.filesTotal, 3);
    assert.strictEqual(last.bytesDone, last.bytesTotal);
    assert.strictEqual(deep, last.bytesTotal > 0);
    assert.strictEqual(installer.getState(), 'idle');
  }

  // A flipped byte inside the large entry's stored data (placed first, as the largest, at 0; its
  // local record takes one sector).
  const bytes = fs.readFileSync(archive);
  bytes[4096 + 100] ^= 0x55;
  fs.writeFileSync(archive, bytes);
  const found = await runOf(installation, (i) => i.verify({ deep: true }), locations);
  assert.strictEqual(found.args[1].clean, false);
  assert.deepStrictEqual(found.args[1].badEntries.map((f) => f.path), ['Data/ship.dds']);
  assert.ok(['corrupt-data', 'size', 'crc32', 'sha256'].includes(found.args[1].badEntries[0].problem));
  assert.ok(found.args[1].badEntries[0].detail.length > 0);

  const repaired = await runOf(installation, (i) => i.repair(), locations);
  assert.strictEqual(repaired.args[0], undefined, repaired.args[0] && repaired.args[0].message);
  assert.deepStrictEqual(repaired.args[1].verify.badEntries, found.args[1].badEntries);
  assert.strictEqual(repaired.args[1].archiveSetAside, null);
  assert.strictEqual(repaired.installer.getState(), 'idle');
  const stages = repaired.events.map((e) => e.name).filter((n) => n.endsWith('-start'));
  assert.deepStrictEqual(stages, ['verify', 'prepare-repair', 'open-p4k', 'retrieve-local-file-list',
    'retrieve-remote-file-list', 'compute-file-list-difference', 'update-loose-files',
    'update-p4k-structure', 'update-files-inside-p4k', 'verify'].map((s) => `installer@${s}-start`));
  const after = await runOf(installation, (i) => i.verify({ deep: true }), locations);
  assert.strictEqual(after.args[1].clean, true);
});

test('stored entries are checked as any, and an entry of a method the module cannot decode is a note that repair leaves alone', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const files = {
    'Data/stored.dds': crypto.randomBytes(300000),
    'Data/stored.txt': Buffer.from('as it is\n'.repeat(500)),
    'Data/opaque.bin': crypto.randomBytes(20000),
    'Data/packed.lua': Buffer.from('return 1\n'.repeat(100)),
  };
  const { installation, locations, archive, served } = await installedBuild(t, files,
    { 0: ['Data/stored.dds', 'Data/stored.txt'], 12: ['Data/opaque.bin'] });
  const note = { path: 'Data/opaque.bin', note: 'not-checkable', detail: 'stored with compression method 12: only its size is checked' };
  for (const deep of [false, true]) {
    const { args } = await runOf(installation, (i) => i.verify({ deep }), locations);
    assert.strictEqual(args[0], undefined);
    assert.strictEqual(args[1].clean, true, JSON.stringify(args[1]));
    assert.strictEqual(args[1].entriesChecked, 4);
    assert.deepStrictEqual(args[1].notes, deep ? [note] : []);
  }

  // The stored entries' and the undecodable entry's bytes lie in the archive as they are.
  const bytes = fs.readFileSync(archive);
  for (const name of ['Data/stored.dds', 'Data/opaque.bin']) bytes[bytes.indexOf(files[name].subarray(1000, 1064)) + 5] ^= 0x21;
  fs.writeFileSync(archive, bytes);
  const found = await runOf(installation, (i) => i.verify({ deep: true }), locations);
  assert.deepStrictEqual(found.args[1].badEntries.map((f) => [f.path, f.problem]), [['Data/stored.dds', 'crc32']]);
  assert.deepStrictEqual(found.args[1].notes, [note]);

  const before = served().length;
  const repaired = await runOf(installation, (i) => i.repair(), locations);
  assert.strictEqual(repaired.args[0], undefined, repaired.args[0] && repaired.args[0].message);
  const sha = (content) => crypto.createHash('sha256').update(content).digest('hex').toUpperCase();
  assert.deepStrictEqual(served().slice(before), [`/build/objects/${sha(files['Data/stored.dds'])}`]);
  const after = await runOf(installation, (i) => i.verify({ deep: true }), locations);
  assert.strictEqual(after.args[1].clean, true);
  assert.deepStrictEqual(after.args[1].notes, [note]);
});

test('repair sets an archive that does not load aside, says where, and installs afresh', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const { installation, locations, archive } = await installedBuild(t, { 'Data/a.bin': Buffer.alloc(50000, 1) });
  fs.truncateSync(archive, 4096);

  const found = await runOf(installation, (i) => i.verify(), locations);
  assert.strictEqual(found.args[1].archiveLoads, false);
  assert.match(found.args[1].archiveError, /EndOfCentralDirectoryPosition/);
  const repaired = await runOf(installation, (i) => i.repair(), locations);
  assert.strictEqual(repaired.args[0], undefined, repaired.args[0] && repaired.args[0].message);
  assert.strictEqual(repaired.args[1].archiveSetAside, `${archive}.damaged`);
  assert.strictEqual(fs.statSync(`${archive}.damaged`).size, 4096);
  const after = await runOf(installation, (i) => i.verify({ deep: true }), locations);
  assert.strictEqual(after.args[1].clean, true);
  assert.strictEqual(after.args[1].entriesChecked, 1);
});

test('a verify fails clearly while an update holds the archive', { timeout: 60000 }, async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const { installation, locations } = await installedBuild(t, { 'Data/small.txt': Buffer.from('x') });
  // A second build with a large file, fetched slowly, keeps the update in its download stage.
  const root = path.dirname(installation);
  publishTree(path.join(root, 'tree2'), path.join(root, 'www', 'slow'),
    { 'Data/large.bin': Buffer.alloc(8 << 20, 3) }, ['--level', '0']);
  const slow = {
    manifestLocation: { url: locations.manifestLocation.url.replace('/build/', '/slow/') },
    storeLocation: { url: locations.storeLocation.url.replace('/build/', '/slow/') },
    // The download sleeps off what it received in one piece before it sees the cancel: a cap
    // too low would make that many seconds.
    options: { maximumDownloadBandwidth: 1000000 },
  };

  let verified = null;
  const update = await runOf(installation, (i) => i.start(), {
    ...slow,
    onEvent(installer, name) {
      if (name !== 'installer@update-files-inside-p4k-start') return;
      runOf(installation, (i) => i.verify(), locations).then((result) => {
        verified = result;
        installer.cancel();
      });
    },
  });
  assert.strictEqual(update.canceled, true);
  assert.ok(verified, 'the verify ended');
  const [err, result] = verified.args;
  assert.ok(err instanceof TypeError);
  assert.match(err.message, /being used by another process/);
  assert.ok(err.message.includes(path.join(installation, 'Data.p4k')), err.message);
  assert.strictEqual(result, undefined);
  assert.strictEqual(verified.installer.getState(), 'error');

  // Once the update has let go, the same verify runs.
  const later = await runOf(installation, (i) => i.verify(), locations);
  assert.strictEqual(later.args[0], undefined);
});

test('an update stopped halfway is a finding naming its build until a repair completes it; an unreadable record names none', { timeout: 60000 }, async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const { installation, locations } = await installedBuild(t, { 'Data/small.txt': Buffer.from('x') });
  const root = path.dirname(installation);
  publishTree(path.join(root, 'tree2'), path.join(root, 'www', 'next'),
    { 'Data/large.bin': crypto.randomBytes(4 << 20) });
  const next = {
    manifestLocation: { url: locations.manifestLocation.url.replace('/build/', '/next/'), suffix: '' },
    storeLocation: { url: locations.storeLocation.url.replace('/build/', '/next/'), suffix: '' },
  };
  const build = crypto.createHash('sha256')
    .update(fs.readFileSync(path.join(root, 'www', 'next', 'manifest.bin'))).digest('hex').toUpperCase();

  const update = await runOf(installation, (i) => i.start(), {
    ...next,
    options: { maximumDownloadBandwidth: 1000000 },
    onEvent(installer, name) { if (name === 'installer@update-files-inside-p4k-start') installer.cancel(); },
  });
  assert.strictEqual(update.canceled, true);
  const found = await runOf(installation, (i) => i.verify(), next);
  assert.strictEqual(found.args[1].clean, false);
  assert.deepStrictEqual(found.args[1].incompleteUpdate,
    { problem: 'incomplete-update', build, detail: `the update to build ${build} stopped before it completed` });

  const repaired = await runOf(installation, (i) => i.repair(), next);
  assert.strictEqual(repaired.args[0], undefined, repaired.args[0] && repaired.args[0].message);
  assert.deepStrictEqual(repaired.args[1].verify.incompleteUpdate, found.args[1].incompleteUpdate);
  const after = await runOf(installation, (i) => i.verify(), next);
  assert.strictEqual(after.args[1].clean, true);
  assert.strictEqual(after.args[1].incompleteUpdate, null);

  fs.writeFileSync(path.join(installation, '.UpdateState'), 'not a record');
  const unreadable = await runOf(installation, (i) => i.verify(), next);
  assert.strictEqual(unreadable.args[1].clean, false);
  assert.strictEqual(unreadable.args[1].incompleteUpdate.build, null);
  assert.match(unreadable.args[1].incompleteUpdate.detail, /cannot be read \(it holds no update record\)/);
});

test('a cancel given before a verify ends it as cancelled, without a completion', async (t) => {
  const installation = tempDir(t, 'zyr-node-verify-cancel-');
  const outcome = await runOf(installation, (i) => { i.cancel(); i.verify({ deep: true }); });
  assert.strictEqual(outcome.canceled, true);
  assert.deepStrictEqual(outcome.events.map((e) => e.name),
    ['installer@verify-start', 'installer@canceled']);
  assert.strictEqual(outcome.installer.getState(), 'canceled');
});

test('a verify, quick or deep, leaves the installation as it was, the archive\'s times included', async (t) => {
  if (nginxUnavailableReason()) return t.skip(nginxUnavailableReason());
  const { installation, locations } = await installedBuild(t, {
    'Data/ship.dds': crypto.randomBytes(100000),
    'Data/a.lua': Buffer.from('return 1'),
  });
  // Size and modification and change times of everything there (reads may move access times).
  const look = () => Object.fromEntries(fs.readdirSync(installation).concat('.').map((name) => {
    const s = fs.statSync(path.join(installation, name), { bigint: true });
    return [name, `${s.size} ${s.mtimeNs} ${s.ctimeNs}`];
  }));
  const before = look();
  // Coarse file system clocks: a change right after the install must still show.
  await new Promise((resolve) => setTimeout(resolve, 50));
  for (const options of [{ deep: false }, { deep: true }]) {
    const { args } = await runOf(installation, (i) => i.verify(options), locations);
    assert.strictEqual(args[1].clean, true);
    assert.deepStrictEqual(look(), before, `verify ${JSON.stringify(options)}`);
  }
});
