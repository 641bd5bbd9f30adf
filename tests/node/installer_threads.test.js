'use strict';
// Installers in worker threads, beside the runtime's own thread pool, and at process exit.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const { Worker } = require('worker_threads');
const { scriptedModulePath, manifest, store, runScripted } = require('./helpers');

const { Installer } = require(scriptedModulePath);

// A worker that runs one scripted installation and posts what it saw.
function runInWorker(script) {
  const source = `
    const { parentPort, workerData } = require('worker_threads');
    const { Installer } = require(workerData.modulePath);
    const names = [];
    const installer = new Installer(workerData.script, workerData.manifest, workerData.store, {}, (err, result) => {
      parentPort.postMessage({ err: err ? err.message : null, result, names, state: installer.getState() });
    });
    installer.setProgressCallback((name) => names.push(name));
    installer.start();
  `;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, {
      eval: true,
      workerData: { modulePath: scriptedModulePath, script, manifest, store },
    });
    const onExit = (code) => reject(new Error(`worker exited with ${code} before it reported`));
    worker.once('message', (message) => {
      worker.off('exit', onExit);
      worker.terminate().then(() => resolve(message));
    });
    worker.once('error', reject);
    worker.once('exit', onExit);
  });
}

test('Installers run in worker threads and on the main thread at the same time', { timeout: 30000 }, async () => {
  const [a, b, main] = await Promise.all([
    runInWorker('loop@7:300'),
    runInWorker('fail@2:2:in a worker'),
    runScripted(Installer, 'loop@5:300'),
  ]);
  assert.strictEqual(a.err, null);
  assert.deepStrictEqual(a.result, {});
  assert.strictEqual(a.state, 'idle', 'as the completion callback reads it');
  assert.strictEqual(a.names.length >= 14, true, a.names.join());
  assert.strictEqual(a.names.at(-1), 'installer@update-files-inside-p4k-end');
  assert.strictEqual(b.err, 'P4K ERROR: in a worker\n');
  assert.strictEqual(b.state, 'error');
  assert.deepStrictEqual(main.args, [undefined, {}]);
});

// Runs `source` in a fresh node process with the scripted module as `Installer`; returns its exit
// status and output.
function runProcess(source, timeout = 30000) {
  const program = `const { Installer } = require(${JSON.stringify(scriptedModulePath)});\n` +
    `const manifest = ${JSON.stringify(manifest)}; const store = ${JSON.stringify(store)};\n${source}`;
  return spawnSync(process.execPath, ['-e', program], { encoding: 'utf8', timeout });
}

// The runtimes the worker faults are tried on: this one, and a newer major when its binary is
// cached (ZYR_NODE_NEXT, or what scripts/fetch-node.sh puts in ~/.cache/zyr-node).
function runtimes() {
  const os = require('os');
  const path = require('path');
  const fs = require('fs');
  const cached = path.join(os.homedir(), '.cache', 'zyr-node', 'current', 'bin', 'node');
  const next = process.env.ZYR_NODE_NEXT || (fs.existsSync(cached) ? cached : null);
  return [{ name: `node ${process.version}`, bin: process.execPath }, { name: 'a newer node', bin: next }];
}

test('a worker leaving while the module calls into it never takes the process down', { timeout: 120000 }, async (t) => {
  const child = require('path').join(__dirname, 'worker_faults_child.js');
  for (const runtime of runtimes()) {
    await t.test(runtime.name, { skip: runtime.bin ? false : 'no newer node cached (scripts/fetch-node.sh)' }, () => {
      // process.exit() inside the callbacks; terminate() while callbacks start new runs.
      for (const mode of ['exit', 'terminate']) {
        const out = spawnSync(runtime.bin, [child, scriptedModulePath, mode], { encoding: 'utf8', timeout: 60000 });
        assert.strictEqual(out.error, undefined, `${mode}: the process ended by itself`);
        assert.strictEqual(out.status, 0, `${mode}: ${out.signal ?? ""} ${out.stderr}`);
        assert.strictEqual(out.stdout.trim(), 'survived', `${mode}: ${out.stderr}`);
        assert.doesNotMatch(out.stderr, /FATAL ERROR|terminate called/, mode);
      }
    });
  }
});

test('a worker stopped in the middle of a paused run ends promptly and the process goes on', { timeout: 30000 }, () => {
  const out = runProcess(`
    const { Worker } = require('worker_threads');
    const worker = new Worker(\`
      const { parentPort } = require('worker_threads');
      const { Installer } = require(${JSON.stringify(scriptedModulePath).replace(/\\/g, '\\\\')});
      const installer = new Installer('loop@7:60000', ${JSON.stringify(manifest)}, ${JSON.stringify(store)}, {}, () => {});
      installer.setProgressCallback((name) => {
        if (name === 'installer@update-files-inside-p4k-start') { installer.pause(); parentPort.postMessage('paused'); }
      });
      installer.start();
    \`, { eval: true });
    worker.once('message', async () => {
      await worker.terminate();
      // The process still works: another run completes after the worker has gone.
      const installer = new Installer('loop@7:50', manifest, store, {}, (err) => {
        console.log(JSON.stringify({ err: err ? err.message : null }));
      });
      installer.start();
    });
  `);
  assert.strictEqual(out.error, undefined, 'the process ended by itself');
  assert.strictEqual(out.status, 0, out.stderr);
  assert.deepStrictEqual(JSON.parse(out.stdout.trim()), { err: null });
});

test('process.exit during a paused run exits at once with its code', { timeout: 30000 }, () => {
  const out = runProcess(`
    const installer = new Installer('loop@7:60000', manifest, store, {}, () => {});
    installer.setProgressCallback((name) => {
      if (name === 'installer@update-files-inside-p4k-start') {
        installer.pause();
        setTimeout(() => process.exit(7), 50);
      }
    });
    installer.start();
  `, 20000);
  assert.strictEqual(out.error, undefined, 'the process exited before the time-out');
  assert.strictEqual(out.status, 7, out.stderr);
});

test('running Installers leave the runtime thread pool to the rest of the process', { timeout: 30000 }, () => {
  // The pool has four threads by default: four runs holding one each would stall every file call.
  const out = runProcess(`
    const order = [];
    const installers = [1, 2, 3, 4].map(() => new Installer('loop@7:3000', manifest, store, {}, () => {
      order.push('run');
      if (order.length === 5) console.log(JSON.stringify(order));
    }));
    for (const installer of installers) installer.start();
    setTimeout(() => require('fs').stat(__filename === '[eval]' ? '.' : __filename, () => {
      order.push('fs');
      if (order.length === 5) console.log(JSON.stringify(order));
    }), 200);
  `);
  assert.strictEqual(out.status, 0, out.stderr);
  assert.deepStrictEqual(JSON.parse(out.stdout.trim()), ['fs', 'run', 'run', 'run', 'run']);
});
