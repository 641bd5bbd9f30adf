'use strict';
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const fs = require('fs');
const path = require('path');
const { modulePath, scriptedModulePath, manifest, store, runScripted, runInChild } = require('./helpers');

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

test('a run with nothing to do delivers the fourteen events with empty payloads and succeeds', async () => {
  // The slot keeps one event: a script thread busy for longer than a post's pause loses the
  // older one. That is how delivery works, so a busy first run may drop some; a later one may not.
  let names = [];
  for (let attempt = 0; attempt < 3 && names.length !== stageEvents.length; attempt++) {
    const run = await runScripted(Installer, '');
    names = run.events.map((e) => e.name);
    assert.ok(isInOrderSubsequence(names), names.join());
    for (const e of run.events) assert.deepStrictEqual(Object.keys(e.payload), [], e.name);
    assert.strictEqual(run.args.length, 2);
    assert.strictEqual(run.args[0], undefined);
    assert.deepStrictEqual(run.args[1], {});
    assert.strictEqual(run.installer.getState(), 'installing');
  }
  assert.deepStrictEqual(names, stageEvents);
});

test('completion forms of failed runs', async () => {
  const cases = [
    { script: 'fail@1:2:bad tail', message: 'P4K ERROR: bad tail\n', events: 1 },
    { script: 'fail@6:16:', message: 'DISK IS FULL', events: 11 },
    { script: 'fail@5:16:', message: 'DISK IS FULL', events: 9 },
    { script: 'fail@3:8:short', message: 'retrieve_remote_file_list error: ', events: 5 },
    { script: 'fail@3:12:404 Not Found', message: 'retrieve_remote_file_list error: NETWORK FATAL ERROR: 404 Not Found\n', events: 5 },
    { script: 'crash@4', message: '', events: 7 },
    { script: 'unknown@2', message: 'Unknown Error', events: 3 },
  ];
  for (const c of cases) {
    const run = await runScripted(Installer, c.script);
    assert.strictEqual(run.args.length, 2, c.script);
    assert.ok(run.args[0] instanceof TypeError, c.script);
    assert.strictEqual(run.args[0].message, c.message, c.script);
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
  const idle = new Installer('', manifest, store, {}, () => {});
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

test('a cancel taken by a download loop ends the run without calling the completion callback', () => {
  const out = runInChild(`
    let called = 0;
    const installer = new Installer('loop@5:5000', manifest, store, {}, () => { called++; });
    const names = [];
    installer.setProgressCallback((name) => {
      names.push(name);
      if (name === 'installer@update-loose-files-start') setTimeout(() => installer.cancel(), 50);
    });
    installer.start();
    process.on('exit', () => console.log(JSON.stringify({ called, state: installer.getState(), last: names[names.length - 1] })));
  `);
  assert.deepStrictEqual(out, { called: 0, state: 'canceled', last: 'installer@update-loose-files-start' });
});

test('a cancel that no download loop takes lets the run succeed; the next run\'s loop takes it', async () => {
  const installer = await new Promise((resolve) => {
    const i = new Installer('', manifest, store, {}, (err, result) => {
      assert.strictEqual(err, undefined);
      assert.deepStrictEqual(result, {});
      resolve(i);
    });
    // Any delivered event proves the run has begun; a cancel before that would be overwritten.
    i.setProgressCallback(() => { if (i.getState() !== 'canceled') i.cancel(); });
    i.start();
  });
  assert.strictEqual(installer.getState(), 'canceled');

  const out = runInChild(`
    let called = 0;
    const installer = new Installer('loop@7:5000', manifest, store, {}, () => { called++; });
    installer.cancel();
    installer.start();
    process.on('exit', () => console.log(JSON.stringify({ called, state: installer.getState() })));
  `);
  // The driver sets installing when the run begins; the queued cancel then ends it.
  assert.deepStrictEqual(out, { called: 0, state: 'installing' });
});

test('option changes reach a running download loop; unknown keys are ignored', async () => {
  const run = await runScripted(Installer, 'loop@7:400', {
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
  const echoes = run.events
    .filter((e) => e.name === 'installer@update-files-inside-p4k-progress' && e.payload.filesTotal >= 1000)
    .map((e) => [e.payload.filesTotal - 1000, e.payload.filesDone]);
  assert.deepStrictEqual(echoes, [[6, 0], [3, 8], [4, 4096], [5, 0]]);
});

test('a progress callback set in the middle of a run receives the events posted after it', async () => {
  const events = [];
  await new Promise((resolve) => {
    const installer = new Installer('loop@7:600', manifest, store, {}, resolve);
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
    const installer = new Installer('', manifest, store, {}, (...args) => resolve(args));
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
    const installer = new Installer('', manifest, store, {}, (err, result) => {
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
