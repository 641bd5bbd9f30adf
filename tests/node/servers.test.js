'use strict';
// The test servers as node tests see them: nginx through nginx.js, the fault server through
// fault.js. The fault kinds as libcurl sees them are covered by the C++ server tests.
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { test } = require('node:test');
const { startNginx, nginxUnavailableReason } = require('../servers/nginx');
const { startFaultServer } = require('../servers/fault');
const { pidAlive } = require('../servers/child');

const kObject = crypto.createHash('sha256').update('object').digest('hex').toUpperCase();

function makeRoot(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-served-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const body = crypto.randomBytes(70000);
  fs.mkdirSync(path.join(root, 'store'));
  fs.writeFileSync(path.join(root, 'store', kObject), body);
  return { root, body };
}

// One GET; resolves with what the client saw, including a connection that ended early.
function get(url, { headers = {}, timeoutMs = 0 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    let res = null;
    const done = (error) => resolve({
      status: res && res.statusCode,
      headers: res ? res.headers : {},
      rawHeaders: res ? res.rawHeaders : [],
      body: Buffer.concat(chunks),
      error: error ? error.message : null,
    });
    const request = http.get(url, { headers, agent: false }, (response) => {
      res = response;
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => done(null));
      response.on('error', done);
    });
    request.on('error', done);
    if (timeoutMs) request.setTimeout(timeoutMs, () => request.destroy(new Error('client timeout')));
  });
}

test('nginx serves whole objects and ranges, with the cache header asked for', async (t) => {
  const reason = nginxUnavailableReason();
  if (reason) return t.skip(reason);
  const { root, body } = makeRoot(t);
  for (const cacheStatus of ['HIT', 'MISS', null]) {
    const server = await startNginx({ root, cacheStatus });
    try {
      const whole = await get(`${server.url}/store/${kObject}`);
      assert.equal(whole.status, 200);
      assert.ok(whole.body.equals(body));
      assert.equal(whole.headers['x-cache-status'], cacheStatus ?? undefined);

      const rest = await get(`${server.url}/store/${kObject}?sig=1&x=%2F`, { headers: { Range: 'bytes=65536-' } });
      assert.equal(rest.status, 206);
      assert.equal(rest.headers['content-range'], `bytes 65536-69999/${body.length}`);
      assert.ok(rest.body.equals(body.subarray(65536)));

      assert.equal((await get(`${server.url}/store/${'0'.repeat(64)}`)).status, 404);
    } finally {
      await server.stop();
    }
  }
});

test('nginx stops by its pid and leaves no temporary directory', async (t) => {
  const reason = nginxUnavailableReason();
  if (reason) return t.skip(reason);
  const { root } = makeRoot(t);
  const server = await startNginx({ root });
  assert.ok(pidAlive(server.pid));
  assert.ok(fs.existsSync(path.join(server.dir, 'nginx.conf')));
  await server.stop();
  assert.equal(pidAlive(server.pid), false);
  assert.equal(fs.existsSync(server.dir), false);
  await assert.rejects((async () => { const r = await get(server.url); if (r.error) throw new Error(r.error); })());
});

test('nginx refuses a root it cannot quote safely', async (t) => {
  const reason = nginxUnavailableReason();
  if (reason) return t.skip(reason);
  await assert.rejects(startNginx({ root: '/tmp/a"; root /etc' }), /unsupported character/);
  await assert.rejects(startNginx({ root: 'relative' }), /absolute/);
});

test('fault server resumes ranges and follows a script attempt by attempt', async (t) => {
  const { root, body } = makeRoot(t);
  const server = await startFaultServer({
    root,
    script: {
      headers: [['X-Cache-Status', 'MISS']],
      faults: { [`/store/${kObject}`]: [{ kind: 'drop', afterBytes: 1000 }, null, { kind: 'status', status: 403 }] },
    },
  });
  t.after(() => server.stop());
  const url = `${server.url}/store/${kObject}?sig=1`;

  const first = await get(url);
  assert.equal(first.status, 200);
  assert.equal(first.body.length, 1000);
  assert.ok(first.error, 'a dropped connection is an error for the client');

  const second = await get(url, { headers: { Range: `bytes=${first.body.length}-` } });
  assert.equal(second.status, 206);
  assert.equal(second.headers['content-range'], `bytes 1000-${body.length - 1}/${body.length}`);
  assert.ok(Buffer.concat([first.body, second.body]).equals(body));
  assert.equal(second.headers['x-cache-status'], 'MISS');

  assert.equal((await get(url)).status, 403);
  assert.equal((await get(url)).status, 200, 'past the list the path is served normally');
  assert.equal((await get(`${url}`, { headers: { Range: `bytes=${body.length}-` } })).status, 416);

  const log = await server.requests();
  assert.deepEqual(log.map((r) => [r.method, r.path, r.query, r.range, r.attempt]), [
    ['GET', `/store/${kObject}`, 'sig=1', null, 1],
    ['GET', `/store/${kObject}`, 'sig=1', 'bytes=1000-', 2],
    ['GET', `/store/${kObject}`, 'sig=1', null, 3],
    ['GET', `/store/${kObject}`, 'sig=1', null, 4],
    ['GET', `/store/${kObject}`, 'sig=1', `bytes=${body.length}-`, 5],
  ]);
  assert.equal(log[0].headers.host, `127.0.0.1:${server.port}`);
});

test('fault server serves in-memory bodies and a new script starts a fresh log and count', async (t) => {
  const server = await startFaultServer({ script: { bodies: { '/m': 'manifest', '/b': { base64: 'AAEC' } } } });
  t.after(() => server.stop());
  assert.equal((await get(`${server.url}/m`)).body.toString(), 'manifest');
  assert.deepEqual([...(await get(`${server.url}/b`)).body], [0, 1, 2]);
  assert.equal((await get(`${server.url}/nothing`)).status, 404);

  await server.setScript({ bodies: { '/m': 'x' }, faults: { '/m': [{ kind: 'status', status: 500 }] } });
  assert.equal((await get(`${server.url}/m`)).status, 500);
  assert.deepEqual((await server.requests()).map((r) => [r.path, r.attempt]), [['/m', 1]]);
});

test('fault server serves nothing outside its root', async (t) => {
  const { root } = makeRoot(t);
  const server = await startFaultServer({ root });
  t.after(() => server.stop());
  // Raw request targets: a URL object would resolve the dot segments before sending.
  for (const target of ['/../../../../etc/passwd', '/store/%2e%2e/%2e%2e/%2e%2e/etc/passwd', '/store']) {
    const status = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: server.port, path: target, agent: false }, (res) => {
        res.resume();
        resolve(res.statusCode);
      }).on('error', reject);
    });
    assert.equal(status, 404, target);
  }
});

test('fault server rejects scripts it would misread', async (t) => {
  const server = await startFaultServer();
  t.after(() => server.stop());
  for (const [script, message] of [
    ['{not json', /bad script/],
    [{ faults: { '/a': { kind: 'explode' } } }, /unknown kind "explode"/],
    [{ faults: { '/a': [{ kind: 'status' }] } }, /integer "status"/],
    [{ faults: { '*': { kind: 'stall', then: 'later' } } }, /unknown then/],
    [{ bodies: { '/a': 5 } }, /bodies/],
    [{ headers: [['only-name']] }, /pairs/],
  ]) {
    await assert.rejects(server.setScript(script), message);
  }
});

test('fault server stall: the client sees the first bytes, then nothing until it gives up', async (t) => {
  const server = await startFaultServer({
    script: {
      bodies: { '/s': 'abcdefghij' },
      faults: { '/s': [{ kind: 'stall', afterBytes: 4, ms: 60000 }, { kind: 'stall', beforeHeaders: true, ms: 20 }] },
    },
  });
  t.after(() => server.stop());
  const stalled = await get(`${server.url}/s`, { timeoutMs: 200 });
  assert.equal(stalled.status, 200);
  assert.equal(stalled.body.toString(), 'abcd');
  assert.match(stalled.error, /client timeout|aborted/);
  const late = await get(`${server.url}/s`);
  assert.equal(late.body.toString(), 'abcdefghij');
});

test('fault server exits by itself: parent end of stdin closed, idle, last request served', async () => {
  const closed = await startFaultServer();
  closed.closeStdin();
  assert.deepEqual(await closed.exited(), { code: 0, signal: null });
  assert.equal(pidAlive(closed.pid), false);

  const idle = await startFaultServer({ idleMs: 100 });
  assert.deepEqual(await idle.exited(), { code: 0, signal: null });

  // The script upload is the first of the three requests.
  const bounded = await startFaultServer({ maxRequests: 3, script: { bodies: { '/a': 'a' } } });
  assert.equal((await get(`${bounded.url}/a`)).status, 200);
  assert.equal((await get(`${bounded.url}/a`)).status, 200);
  assert.deepEqual(await bounded.exited(), { code: 0, signal: null });
  assert.notEqual((await get(`${bounded.url}/a`)).error, null);
});

test('fault server wrapper stops the server by its pid', async () => {
  const server = await startFaultServer();
  assert.ok(pidAlive(server.pid));
  await server.stop();
  assert.equal(pidAlive(server.pid), false);
});
