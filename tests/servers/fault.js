'use strict';
// Starts fault_server.js as a child process for node tests (script format: see that file).
//
//   const server = await startFaultServer({ root: dir });
//   await server.setScript({ faults: { '/store/AB..': [{ kind: 'drop', afterBytes: 10 }] } });
//   ... fetch `${server.url}/store/AB..` ...
//   const log = await server.requests();   // [{ method, path, query, range, attempt, headers }]
//   await server.stop();
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');
const { exited, stopChild } = require('./child');

const kServerScript = path.join(__dirname, 'fault_server.js');
const kStartTimeoutMs = 10000;

function controlRequest(port, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, method, path: urlPath, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode === 200) resolve(text);
        else reject(new Error(`fault server ${method} ${urlPath}: ${res.statusCode} ${text.trim()}`));
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}

function readPort(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('fault server did not report its port')), kStartTimeoutMs);
    const onData = (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline < 0) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      resolve(JSON.parse(text.slice(0, newline)).port);
    };
    const onExit = (code, signal) => fail(new Error(`fault server exited at start (${code ?? signal})`));
    function fail(error) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.off('exit', onExit);
      reject(error);
    }
    child.stdout.on('data', onData);
    child.once('exit', onExit);
  });
}

// Resolves with { url, port, pid, setScript, requests, stop, closeStdin, exited }. `script` (object or JSON text) is
// installed before the promise resolves.
async function startFaultServer({ root, script, idleMs = 30000, maxRequests = 10000 } = {}) {
  const args = [kServerScript, '--idle-ms', String(idleMs), '--max-requests', String(maxRequests)];
  if (root) args.push('--root', path.resolve(root));
  // stdin stays open while we live: its end tells the server that we are gone.
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let port;
  try {
    port = await readPort(child);
  } catch (error) {
    await stopChild(child);
    throw error;
  }
  // A test that forgets stop() must not keep node running: the server goes when our stdin end does.
  child.unref();
  child.stdin.unref();
  child.stdout.destroy();
  let stopping = null;
  const server = {
    url: `http://127.0.0.1:${port}`,
    port,
    pid: child.pid,
    async setScript(value) {
      await controlRequest(port, 'POST', '/__script', typeof value === 'string' ? value : JSON.stringify(value));
    },
    async requests() {
      return JSON.parse(await controlRequest(port, 'GET', '/__log'));
    },
    stop() {
      if (!stopping) {
        child.stdin.end();
        stopping = stopChild(child);
      }
      return stopping;
    },
    // For tests of the server's own lifetime: what a vanished parent looks like to it.
    closeStdin: () => child.stdin.end(),
    exited: () => exited(child),
  };
  if (script !== undefined) {
    try {
      await server.setScript(script);
    } catch (error) {
      await server.stop();
      throw error;
    }
  }
  return server;
}

module.exports = { startFaultServer };
