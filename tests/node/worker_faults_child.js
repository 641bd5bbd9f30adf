'use strict';
// Run as `node worker_faults_child.js <module> <mode>`: workers that leave while the module calls
// into them. Prints "survived" when the process outlives them all.
const { Worker } = require('worker_threads');

const [modulePath, mode] = process.argv.slice(2);
const locations = "{ url: 'http://127.0.0.1:9/m' }, { url: 'http://127.0.0.1:9/s' }";

// process.exit() in the callback named by `where` ("completion", or the progress callback at the
// first stage start).
const exitInCallback = (where) => `
  const { Installer } = require(${JSON.stringify(modulePath)});
  const installer = new Installer('loop@7:50', ${locations}, {},
    () => { if (${JSON.stringify(where)} === 'completion') process.exit(0); });
  installer.setProgressCallback((name) => {
    if (${JSON.stringify(where)} === 'progress' && name.endsWith('-start')) process.exit(0);
  });
  installer.start();`;

// Runs that start new runs from their callbacks, forever, until the worker is terminated.
const restarting = `
  const { parentPort } = require('worker_threads');
  const { Installer } = require(${JSON.stringify(modulePath)});
  const again = () => {
    const installer = new Installer('loop@7:5', ${locations}, {}, () => again());
    installer.setProgressCallback((name) => {
      if (name.endsWith('-end')) new Installer('loop@7:5', ${locations}, {}, () => {}).start();
    });
    installer.start();
  };
  again();
  parentPort.postMessage('running');`;

function exitOf(worker) {
  return new Promise((resolve, reject) => {
    worker.once('error', reject);
    worker.once('exit', resolve);
  });
}

(async () => {
  if (mode === 'exit') {
    for (const where of ['completion', 'progress']) {
      const code = await exitOf(new Worker(exitInCallback(where), { eval: true }));
      if (code !== 0) throw new Error(`the worker exiting in its ${where} callback ended with ${code}`);
    }
  } else {
    for (let i = 0; i < 60; i++) {
      const worker = new Worker(restarting, { eval: true });
      await new Promise((resolve) => worker.once('message', resolve));
      await new Promise((resolve) => setTimeout(resolve, i % 20));
      await worker.terminate();
    }
  }
  console.log('survived');
})();
