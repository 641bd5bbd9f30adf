'use strict';
// Runs at the same time: two Installers of one process on two installations, and other runs
// (another process's update, repair or verify, or a repair or update in this one) on an
// installation an update holds. A verify in this process during an update: verify.test.js.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { modulePath, publishTree } = require('./helpers');
const { runCli, randomFiles, tempDir } = require('./zyr_patch_support');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');

const { Installer } = require(modulePath);

const kMiB = 1024 * 1024;
const kWaitMs = 30000;
const kArchiveProgress = 'installer@update-files-inside-p4k-progress';

// One Installer with every event kept and promises on what it reports: `until(check)` resolves
// once `check()` holds after an event, `run(begin)` with the run's end ({ args } or
// { canceled: true }) and the events it delivered. A check that does not hold within
// `kWaitMs` rejects, so that a run held up by another fails instead of hanging; the test's end
// cancels what still runs.
function watched(t, installation, locations, options) {
  let settle = null;
  let runEvents = [];
  const waiters = [];
  const installer = new Installer(installation, locations.manifest, locations.store, options,
    (...args) => settle({ args, events: runEvents }));
  // A failed check must not leave a paused run holding the process.
  t.after(() => installer.cancel());
  const self = {
    installer,
    events: [],
    // The latest figures of the archive download of the current run.
    archive: null,
    run(begin) {
      runEvents = [];
      self.archive = null;
      return new Promise((resolve) => {
        settle = resolve;
        begin(installer);
      });
    },
    until(check) {
      if (check()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`not within ${kWaitMs} ms: ${check}`)), kWaitMs);
        waiters.push({ check, resolve: () => { clearTimeout(timer); resolve(); } });
      });
    },
  };
  installer.setProgressCallback((name, payload) => {
    self.events.push({ name, payload });
    runEvents.push({ name, payload });
    if (name === kArchiveProgress) self.archive = payload;
    if (name === 'installer@canceled') settle({ canceled: true, events: runEvents });
    for (const waiter of waiters.splice(0)) {
      if (waiter.check()) waiter.resolve();
      else waiters.push(waiter);
    }
  });
  return self;
}

function downloaded(w) {
  return w.archive ? w.archive.downloaded : 0;
}

// Builds published from `builds` ({name: files}) under one root and served by one nginx whose
// answers are capped at `limitRate`; `fetched(name)` is the body bytes sent for that build's
// objects so far, `requests(prefix)` the logged requests of paths that start with it.
async function servedBuilds(t, builds, limitRate) {
  const root = tempDir(t, 'zyr-node-concurrency-');
  for (const [name, files] of Object.entries(builds)) {
    publishTree(path.join(root, 'tree', name), path.join(root, 'www', name), files);
  }
  const server = await startNginx({ root: path.join(root, 'www'), limitRate });
  t.after(() => server.stop());
  const accessLog = path.join(server.dir, 'access.log');
  return {
    root,
    locations(name) {
      return {
        manifest: { url: `${server.url}/${name}/manifest.bin`, suffix: '' },
        store: { url: `${server.url}/${name}/objects`, suffix: '' },
      };
    },
    objectBytes(name) {
      const dir = path.join(root, 'www', name, 'objects');
      return fs.readdirSync(dir).reduce((sum, f) => sum + fs.statSync(path.join(dir, f)).size, 0);
    },
    requests(prefix) {
      const log = fs.existsSync(accessLog) ? fs.readFileSync(accessLog, 'utf8') : '';
      return log.split('\n').filter((l) => l.startsWith(prefix));
    },
    fetched(name) {
      return this.requests(`/${name}/objects/`).reduce((sum, l) => sum + Number(l.split(' ').pop()), 0);
    },
  };
}

async function deepVerify(t, installation, locations) {
  const w = watched(t, installation, locations, {});
  const { args } = await w.run((i) => i.verify({ deep: true }));
  assert.strictEqual(args[0], undefined, args[0] && args[0].message);
  return args[1];
}

test('two Installers update two installations at once; pause, options and cancel of one leave the other alone',
  { skip: nginxUnavailableReason() ?? false, timeout: 180000 }, async (t) => {
    const served = await servedBuilds(t, {
      a: randomFiles(5, kMiB, 'Data/a'),
      b: randomFiles(7, kMiB, 'Data/b'),
    }, '1m');
    const installations = { a: path.join(served.root, 'game-a'), b: path.join(served.root, 'game-b') };
    for (const dir of Object.values(installations)) fs.mkdirSync(dir);
    const a = watched(t, installations.a, served.locations('a'), { concurrentTransfers: 2 });
    const b = watched(t, installations.b, served.locations('b'), { concurrentTransfers: 2 });

    const aRun = a.run((i) => i.start());
    const bFirst = b.run((i) => i.start());

    await a.until(() => downloaded(a) > 0);
    a.installer.pause();
    assert.strictEqual(a.installer.getState(), 'paused');
    assert.strictEqual(b.installer.getState(), 'installing');
    // Transfers of A that were running when it paused may still report the bytes they had.
    const bAtPause = downloaded(b);
    await b.until(() => downloaded(b) >= bAtPause + kMiB / 2);
    const aPaused = downloaded(a);
    b.installer.setOption('concurrentTransfers', 1);
    b.installer.setOption('maximumDownloadBandwidth', 600000);
    const bAtOptions = downloaded(b);
    await b.until(() => downloaded(b) >= bAtOptions + kMiB / 2);
    assert.strictEqual(downloaded(a), aPaused, 'a paused run receives nothing while the other moves');
    assert.strictEqual(a.installer.getState(), 'paused');

    a.installer.resume();
    await a.until(() => downloaded(a) > aPaused);
    assert.ok(b.archive.downloaded < b.archive.total, 'B is still downloading when it is cancelled');
    b.installer.cancel();
    const cancelled = await bFirst;
    assert.strictEqual(cancelled.canceled, true);
    assert.strictEqual(b.installer.getState(), 'canceled');

    const bFetchedFirst = served.fetched('b');
    const bSecond = await b.run((i) => i.start());
    assert.deepStrictEqual(bSecond.args, [undefined, {}]);
    const bFetchedSecond = served.fetched('b') - bFetchedFirst;
    assert.ok(bFetchedSecond > 0 && bFetchedSecond < served.objectBytes('b'),
      `the second run of B fetched ${bFetchedSecond} of ${served.objectBytes('b')}`);
    const aEnd = await aRun;
    assert.deepStrictEqual(aEnd.args, [undefined, {}]);

    // Each Installer reported its own build only: one set of totals per run, figures that only
    // grow, and sizes of its own build.
    for (const [name, run, files] of [['a', aEnd, [5]], ['b', cancelled, [7]], ['b', bSecond, null]]) {
      const figures = run.events.filter((e) => e.name === kArchiveProgress).map((e) => e.payload);
      const totals = [...new Set(figures.map((f) => `${f.filesTotal}/${f.total}`))];
      assert.strictEqual(totals.length, 1, `${name}: ${totals}`);
      const { filesTotal, total } = figures[0];
      if (files) assert.deepStrictEqual([filesTotal], files, name);
      else assert.ok(filesTotal > 0 && filesTotal <= 7, `${name} resumed: ${filesTotal}`);
      assert.ok(total > (filesTotal - 1) * kMiB && total <= served.objectBytes(name), `${name}: ${total}`);
      for (let i = 1; i < figures.length; ++i) {
        assert.ok(figures[i].downloaded >= figures[i - 1].downloaded && figures[i].downloaded <= total,
          `${name}: ${figures[i - 1].downloaded} then ${figures[i].downloaded}`);
      }
    }

    for (const [name, count] of [['a', 5], ['b', 7]]) {
      const report = await deepVerify(t, installations[name], served.locations(name));
      assert.strictEqual(report.clean, true, `${name}: ${JSON.stringify(report)}`);
      assert.strictEqual(report.entriesChecked, count);
    }
  });

test('another process\'s update, repair or verify, and a repair or update here, are refused at once while an update holds the archive',
  { skip: nginxUnavailableReason() ?? false, timeout: 180000 }, async (t) => {
    const served = await servedBuilds(t, { build: randomFiles(6, kMiB) }, '1m');
    const installation = path.join(served.root, 'game');
    fs.mkdirSync(installation);
    const archive = path.join(installation, 'Data.p4k');
    const locations = served.locations('build');
    const cliLocations = ['--manifest', locations.manifest.url, '--store', locations.store.url];

    const first = watched(t, installation, locations, { concurrentTransfers: 2 });
    let firstEnded = false;
    const firstRun = first.run((i) => i.start()).then((end) => { firstEnded = true; return end; });
    await first.until(() => downloaded(first) > 0);
    // Held paused, the update keeps the archive however long the others take to start.
    first.installer.pause();

    const others = await Promise.all([
      runCli(['update', installation, ...cliLocations]),
      runCli(['repair', installation, ...cliLocations]),
      runCli(['verify', installation, '--deep']),
      watched(t, installation, locations, {}).run((i) => i.repair()),
      watched(t, installation, locations, {}).run((i) => i.start()),
    ]);
    assert.strictEqual(firstEnded, false, 'the others ended before the update');
    for (const [i, other] of others.slice(0, 3).entries()) {
      assert.strictEqual(other.code, 6, `${i}: ${other.stdout}${other.stderr}`);
      assert.match(other.stderr, /^zyr-patch: IO ERROR .*being used by another process/);
      assert.ok(other.stderr.includes(archive), other.stderr);
    }
    for (const other of others.slice(3)) {
      const [err, result] = other.args;
      assert.ok(err instanceof TypeError);
      assert.match(err.message, /^IO ERROR .*being used by another process/);
      assert.strictEqual(err.code, 'ERR_IN_USE');
      assert.ok(err.message.includes(archive), err.message);
      assert.strictEqual(result, undefined);
    }
    // Refused at the archive: none of them read the build manifest.
    assert.strictEqual(served.requests('/build/manifest').length, 1);
    // A refused repair sets nothing aside.
    assert.deepStrictEqual(fs.readdirSync(installation).filter((f) => f.startsWith('Data.p4k')), ['Data.p4k']);

    first.installer.resume();
    const end = await firstRun;
    assert.deepStrictEqual(end.args, [undefined, {}]);
    assert.ok(served.fetched('build') < 1.5 * served.objectBytes('build'),
      `${served.fetched('build')} of ${served.objectBytes('build')}`);
    const report = await deepVerify(t, installation, locations);
    assert.strictEqual(report.clean, true, JSON.stringify(report));
    assert.strictEqual(report.entriesChecked, 6);
  });
