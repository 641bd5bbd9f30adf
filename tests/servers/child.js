'use strict';
// Child-process plumbing shared by the server launchers.
const fs = require('fs');
const net = require('net');

// Resolves with { code, signal } once `child` has exited (at once if it already has).
function exited(child) {
  const status = () => ({ code: child.exitCode, signal: child.signalCode });
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(status());
  // The launchers unref their children; while someone waits, the wait must keep node running.
  child.ref();
  return new Promise((resolve) => child.once('exit', () => {
    child.unref();
    resolve(status());
  }));
}

// Stops `child` by its pid: SIGTERM, then SIGKILL if it is still there after `graceMs`.
async function stopChild(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited(child);
  clearTimeout(timer);
}

// A port that was free a moment ago; the caller retries when someone else takes it first.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// True while a process with this pid exists.
function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

module.exports = { exited, stopChild, freePort, canConnect, isExecutable, pidAlive };
