'use strict';
// The shipped module's first two stages against a real directory.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { modulePath, manifest, store } = require('./helpers');

const { Installer } = require(modulePath);

function run(installationPath) {
  return new Promise((resolve) => {
    const events = [];
    const installer = new Installer(installationPath, manifest, store, {}, (...args) => {
      resolve({ args, events, installer });
    });
    installer.setProgressCallback((name) => events.push(name));
    installer.start();
  });
}

test('an empty directory gets a one-sector archive, then the run stops cleanly at stage 3', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-node-archive-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const installation = path.join(root, 'Games', 'Zyr');

  const first = await run(installation);
  assert.ok(first.args[0] instanceof TypeError);
  assert.strictEqual(first.args[0].message, 'retrieve_remote_file_list is not built yet');
  assert.strictEqual(first.installer.getState(), 'error');
  // The slot keeps one event, so a busy script thread may lose some; none may come out of order.
  const expected = [
    'installer@open-p4k-start', 'installer@open-p4k-end',
    'installer@retrieve-local-file-list-start', 'installer@retrieve-local-file-list-end',
    'installer@retrieve-remote-file-list-start',
  ];
  let next = 0;
  for (const name of first.events) {
    next = expected.indexOf(name, next) + 1;
    assert.ok(next > 0, first.events.join());
  }

  const archive = path.join(installation, 'Data.p4k');
  const bytes = fs.readFileSync(archive);
  assert.strictEqual(bytes.length, 4096);
  // The empty tail: ZIP64 end record at 0, the end record 76 bytes on with the "ZYR" comment.
  assert.strictEqual(bytes.readUInt32LE(0), 0x06064b50);
  assert.strictEqual(bytes.readUInt32LE(76), 0x06054b50);
  assert.strictEqual(bytes.toString('latin1', 98, 101), 'ZYR');
  assert.strictEqual(bytes.readUInt16LE(102), 1);
  assert.strictEqual(bytes.readUInt16LE(104), 4096);

  // A second run opens the same archive without rewriting it: the first run's lock was gone by
  // the time its completion callback ran.
  const second = await run(installation);
  assert.strictEqual(second.args[0].message, 'retrieve_remote_file_list is not built yet');
  assert.deepStrictEqual(fs.readFileSync(archive), bytes);
});
