'use strict';
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const fs = require('fs');
const path = require('path');
const {
  modulePath, scriptedModulePath, manifest, store, scriptedInstaller, runScripted, echoFile, readEcho, runInChild,
} = require('./helpers');
const { startFaultServer } = require('../servers/fault');

const { Installer } = require(scriptedModulePath);

const stageEvents = [
  'open-p4k', 'retrieve-local-file-list', 'retrieve-remote-file-list', 'compute-file-list-difference',
  'update-loose-files', 'update-p4k-structure', 'update-files-inside-p4k',
].flatMap((s) => [`installer@${s}-start`, `installer@${s}-end`]);

const waitFor = (predicate) => new Promise((resolve) => {
  const poll = () => (predicate() ? resolve() : setTimeout(poll, 5));
  poll();
});

const isInOrderSubsequence = (names) => {
  let next = 0;
  return names.every((n) => { next = stageEvents.indexOf(n, next) + 1; return next > 0; });
};

test('every start and end event arrives, in order, however slow the progress callback', async () => {
  // A callback that keeps the script thread busy longer than the job takes between events.
  const busy = (ms) => { const until = Date.now() + ms; while (Date.now() < until); };
  for (const script of ['', 'loop@7:300', 'loop@5:200;progress@3:20']) {
    for (const delay of [0, 25]) {
      const run = await runScripted(Installer, script, { onEvent: () => busy(delay) });
      const names = run.events.map((e) => e.name).filter((n) => !n.endsWith('-progress'));
      assert.deepStrictEqual(names, stageEvents, `${script} with ${delay} ms per event`);
      for (const e of run.events.filter((x) => !x.name.endsWith('-progress'))) {
        assert.deepStrictEqual(Object.keys(e.payload), [], e.name);
      }
      assert.deepStrictEqual(run.args, [undefined, {}]);
      assert.strictEqual(run.installer.getState(), 'idle');
    }
  }
});

test('completion forms of failed runs', async () => {
  const cases = [
    { script: 'fail@1:2:bad tail', message: 'P4K ERROR: bad tail\n', events: 1, code: 'ERR_CORRUPT_ARCHIVE' },
    { script: 'fail@6:16:', message: 'DISK IS FULL', events: 11, code: 'ERR_DISK_FULL' },
    { script: 'fail@5:16:', message: 'DISK IS FULL', events: 9, code: 'ERR_DISK_FULL' },
    { script: 'fail@3:8:short', message: 'retrieve_remote_file_list error: CORRUPT MANIFEST: short', events: 5, code: 'ERR_CORRUPT_MANIFEST' },
    { script: 'fail@3:3:bad', message: 'retrieve_remote_file_list error: JSON ERROR []: bad\n', events: 5, code: 'ERR_CORRUPT_MANIFEST' },
    { script: 'fail@5:14:Bin/a.dll', message: 'FILE IN USE: Bin/a.dll', events: 9, code: 'ERR_IN_USE' },
    { script: 'fail@1:1:OpenFileHandle::CreateFile failed with " The process cannot access the file because it is being used by another process "',
      message: 'IO ERROR []: OpenFileHandle::CreateFile failed with " The process cannot access the file because it is being used by another process "\n', events: 1, code: 'ERR_IN_USE' },
    { script: 'fail@2:1:read failed', message: 'IO ERROR []: read failed\n', events: 3, code: 'ERR_IO' },
    { script: 'fail@1:18:', message: "SECTOR SIZE GROWN: the volume's sector size is larger than the archive's alignment", events: 1, code: 'ERR_IO' },
    { script: 'fail@2:20:x', message: 'INTERNAL ERROR: x', events: 3, code: 'ERR_INTERNAL' },
    { script: 'fail@3:12:404 Not Found', message: 'retrieve_remote_file_list error: NETWORK FATAL ERROR: 404 Not Found\n', events: 5, code: 'ERR_NETWORK' },
    { script: 'fail@7:9:SSL certificate problem: unable to get local issuer certificate',
      message: 'NETWORK FATAL ERROR: SSL certificate problem: unable to get local issuer certificate\n', events: 13, code: 'ERR_TLS' },
    { script: 'fail@5:7:Loose file content does not match its record: a', message: 'P4K ERROR: Loose file content does not match its record: a\n', events: 9, code: 'ERR_INTEGRITY' },
    { script: 'crash@4', message: 'INTERNAL ERROR in StartTask: scripted crash', events: 7, code: 'ERR_INTERNAL' },
    { script: 'unknown@2', message: 'Unknown Error', events: 3, code: 'ERR_INTERNAL' },
  ];
  for (const c of cases) {
    const run = await runScripted(Installer, c.script);
    assert.strictEqual(run.args.length, 2, c.script);
    assert.ok(run.args[0] instanceof TypeError, c.script);
    assert.strictEqual(run.args[0].message, c.message, c.script);
    assert.strictEqual(run.args[0].code, c.code, c.script);
    assert.strictEqual(run.args[1], undefined, c.script);
    assert.strictEqual(run.installer.getState(), 'error', c.script);
    // No stage after the failed one ran, and the failed one posted no end event.
    const names = run.events.map((e) => e.name);
    assert.ok(isInOrderSubsequence(names), names.join());
    assert.ok(names.every((n) => stageEvents.indexOf(n) < c.events), `${c.script}: ${names.join()}`);
  }
});

test('progress payloads carry the fields of their stage', async () => {
  const run = await runScripted(Installer, 'progress@3:1;progress@7:1;progress@5:1');
  const byName = Object.fromEntries(run.events.map((e) => [e.name, e.payload]));
  // Stage 3 reports word 2 as downloaded and word 1 as total.
  assert.deepStrictEqual(byName['installer@retrieve-remote-file-list-progress'], { downloaded: 1, total: 100 });
  const files = { filesDone: 1, filesTotal: 100, downloaded: 1000, total: 2 ** 60 };
  assert.deepStrictEqual(byName['installer@update-loose-files-progress'], files);
  assert.deepStrictEqual(byName['installer@update-files-inside-p4k-progress'], files);
  assert.deepStrictEqual(Object.keys(byName['installer@update-loose-files-progress']),
    ['filesDone', 'filesTotal', 'downloaded', 'total']);
});

test('state rules of pause, resume and cancel', async () => {
  const idle = new Installer('run', manifest, store, {}, () => {});
  idle.pause();
  assert.strictEqual(idle.getState(), 'idle');
  idle.resume();
  assert.strictEqual(idle.getState(), 'idle');
  idle.cancel();
  assert.strictEqual(idle.getState(), 'canceled');

  // A download loop takes pause and resume; the state follows the calls, not the loop.
  const seen = [];
  const run = await runScripted(Installer, 'loop@7:300', {
    onEvent: (installer, name) => {
      if (name === 'installer@update-files-inside-p4k-start') {
        installer.resume();
        seen.push(installer.getState());
        installer.pause();
        seen.push(installer.getState());
        installer.pause();
        seen.push(installer.getState());
        setTimeout(() => { installer.resume(); seen.push(installer.getState()); }, 200);
      }
    },
  });
  assert.deepStrictEqual(seen, ['installing', 'paused', 'paused', 'installing']);
  assert.strictEqual(run.args[0], undefined);
});

test('a cancelled run calls no completion but ends with one "installer@canceled" event', () => {
  const out = runInChild(`
    let called = 0;
    const installer = new Installer('loop@5:5000', manifest, store, {}, () => { called++; });
    const events = [];
    installer.setProgressCallback((name, payload) => {
      events.push([name, payload]);
      if (name === 'installer@update-loose-files-start') setTimeout(() => installer.cancel(), 50);
    });
    installer.start();
    process.on('exit', () => console.log(JSON.stringify({ called, state: installer.getState(), last: events.slice(-2) })));
  `);
  assert.deepStrictEqual(out, {
    called: 0,
    state: 'canceled',
    last: [['installer@update-loose-files-start', {}], ['installer@canceled', {}]],
  });
});

test('a cancel or a pause given right after start is taken by that run', { timeout: 30000 }, async (t) => {
  for (let i = 0; i < 5; i++) {
    let restarted = false;
    const run = await runScripted(Installer, 'loop@5:5000', {
      afterStart: (installer) => installer.cancel(),
      onEvent: (installer, name) => {
        // The run has ended: a new one is accepted from the final event on.
        if (name === 'installer@canceled' && !restarted) {
          restarted = true;
          installer.start();
          installer.cancel();
        }
      },
    });
    assert.strictEqual(run.canceled, true, `try ${i}`);
    assert.strictEqual(run.installer.getState(), 'canceled', `try ${i}`);
    assert.deepStrictEqual(run.events.at(-1), { name: 'installer@canceled', payload: {} });
  }

  for (let i = 0; i < 5; i++) {
    const echo = echoFile(t);
    const states = [];
    const run = await runScripted(Installer, `loop@7:100;echo@0:${echo}`, {
      afterStart: (installer) => {
        installer.pause();
        states.push(installer.getState());
        setTimeout(() => { installer.resume(); states.push(installer.getState()); }, 150);
      },
    });
    assert.deepStrictEqual(run.args, [undefined, {}], `try ${i}`);
    assert.deepStrictEqual(states, ['paused', 'installing'], `try ${i}`);
    assert.deepStrictEqual(readEcho(echo), [[1, 0], [2, 0]], `try ${i}: the loop took the pause, then the resume`);
  }
});

test('commands a run leaves unread never reach the next run', { timeout: 30000 }, async (t) => {
  const echo = echoFile(t);
  let endOfRun = null;
  const s = scriptedInstaller(Installer, `loop@7:100;echo@0:${echo}`, {
    onEvent: (installer, name) => { if (name === 'installer@update-files-inside-p4k-end' && endOfRun) endOfRun(installer); },
  });
  // A pause and an option given after the run's last loop has ended: the run still succeeds...
  endOfRun = (installer) => { installer.pause(); installer.setOption('retriesPerFile', 9); };
  assert.deepStrictEqual((await s.run()).args, [undefined, {}]);
  assert.strictEqual(s.installer.getState(), 'idle', 'a pause nothing took ends with the run');
  // ...and the next run neither freezes on the pause nor sees the option.
  endOfRun = (installer) => installer.cancel();
  assert.deepStrictEqual((await s.run()).args, [undefined, {}]);
  assert.strictEqual(s.installer.getState(), 'idle', 'a cancel nothing took ends with the run');
  // The cancel was that run's own: the run after it is not cancelled.
  endOfRun = null;
  assert.deepStrictEqual((await s.run()).args, [undefined, {}]);
  assert.strictEqual(s.installer.getState(), 'idle');
  assert.deepStrictEqual(readEcho(echo), []);

  // A cancel given while no run is active is for the next run, which ends cancelled.
  s.installer.cancel();
  assert.deepStrictEqual(await s.run(), { canceled: true });
  assert.strictEqual(s.installer.getState(), 'canceled');
  assert.deepStrictEqual(readEcho(echo), [[0, 0]]);
});

test('option changes reach a running download loop; unknown keys are ignored', async (t) => {
  const echo = echoFile(t);
  const run = await runScripted(Installer, `loop@7:400;echo@0:${echo}`, {
    onEvent: (installer, name) => {
      if (name === 'installer@update-files-inside-p4k-start') {
        installer.setOption('RetriesPerFile', 9);
        installer.setOption('retriesPerFile');
        installer.setOption('concurrentTransfers', 8.9);
        installer.setOption('maximumDownloadBandwidth', '4096');
        installer.setOption('maximumTransfersInFlight', 'many');
      }
    },
  });
  assert.deepStrictEqual(run.args, [undefined, {}]);
  assert.deepStrictEqual(readEcho(echo), [[6, 0], [3, 8], [4, 4096], [5, 0]]);
});

test('a progress callback set in the middle of a run receives the events posted after it', async () => {
  const events = [];
  await new Promise((resolve) => {
    const installer = new Installer('loop@7:600', manifest, store, {}, () => resolve());
    installer.start();
    setTimeout(() => installer.setProgressCallback((name) => events.push(name)), 300);
  });
  assert.ok(!events.includes('installer@open-p4k-start'));
  assert.strictEqual(events[events.length - 1], 'installer@update-files-inside-p4k-end');
  assert.ok(events.includes('installer@update-files-inside-p4k-progress'));
});

test('removing the progress callback stops delivery; the run still completes', async () => {
  const events = [];
  const run = await new Promise((resolve) => {
    const installer = new Installer('run', manifest, store, {}, (...args) => resolve(args));
    installer.setProgressCallback((name) => events.push(name));
    installer.setProgressCallback('not a function');
    installer.start();
  });
  assert.deepStrictEqual(events, []);
  assert.deepStrictEqual(run, [undefined, {}]);
});

test('a throwing progress callback does not affect the job', () => {
  const out = runInChild(`
    let thrown = 0;
    process.on('uncaughtException', () => { thrown++; });
    const installer = new Installer('run', manifest, store, {}, (err, result) => {
      console.log(JSON.stringify({ thrown, err: err === undefined, result }));
    });
    installer.setProgressCallback(() => { throw new Error('callback fault'); });
    installer.start();
  `);
  assert.ok(out.thrown >= 1);
  assert.deepStrictEqual(out, { thrown: out.thrown, err: true, result: {} });
});

test('start is refused while a run is active and works again from the completion callback', async () => {
  const results = await new Promise((resolve) => {
    const seen = [];
    const installer = new Installer('fail@2:2:first', manifest, store, {}, (err) => {
      seen.push(err.message);
      if (seen.length === 1) installer.start();
      else resolve(seen);
    });
    installer.start();
    assert.throws(() => installer.start(), (e) => e instanceof Error && e.message === 'Installer is already running');
  });
  assert.deepStrictEqual(results, ['P4K ERROR: first\n', 'P4K ERROR: first\n']);
});

test('two Installers run at the same time in one process', async () => {
  const [a, b] = await Promise.all([runScripted(Installer, 'loop@7:200'), runScripted(Installer, 'fail@4:2:b')]);
  assert.deepStrictEqual(a.args, [undefined, {}]);
  assert.strictEqual(b.args[0].message, 'P4K ERROR: b\n');
});

test('the shipped module reports a build manifest it cannot fetch as a stage-3 failure', async () => {
  const { Installer: Shipped } = require(modulePath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-'));
  const [err, result] = await new Promise((resolve) => {
    new Shipped(dir, manifest, store, {}, (...args) => resolve(args)).start();
  });
  assert.ok(err instanceof TypeError);
  assert.ok(err.message.startsWith('retrieve_remote_file_list error: NETWORK FATAL ERROR: '), err.message);
  assert.strictEqual(result, undefined);
  fs.rmSync(dir, { recursive: true });
});

test('a cancel stops the shipped module while the build manifest stalls', { timeout: 30000 }, async (t) => {
  const { Installer: Shipped } = require(modulePath);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-stall-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'www', 'build'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'www', 'build', 'manifest.json'), '[]'.padEnd(64));
  const server = await startFaultServer({
    root: path.join(dir, 'www'),
    script: { faults: { '/build/manifest.json': { kind: 'stall', beforeHeaders: true, ms: 60000 } } },
  });
  t.after(() => server.stop());
  const installation = path.join(dir, 'game');
  fs.mkdirSync(installation);
  let completed = false;
  const names = [];
  await new Promise((resolve) => {
    const installer = new Shipped(installation, { url: `${server.url}/build/manifest.json` },
      { url: `${server.url}/objects` }, {}, () => { completed = true; resolve(); });
    installer.setProgressCallback((name) => {
      names.push(name);
      if (name === 'installer@retrieve-remote-file-list-start') setTimeout(() => installer.cancel(), 300);
      if (name === 'installer@canceled') resolve();
    });
    installer.start();
  });
  assert.strictEqual(completed, false);
  assert.deepStrictEqual(names.slice(-2), ['installer@retrieve-remote-file-list-start', 'installer@canceled']);
  const requests = await server.requests();
  assert.deepStrictEqual(requests.map((r) => r.path), ['/build/manifest.json']);
});
