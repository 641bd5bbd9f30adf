'use strict';
// Private nginx instances for tests: one process on 127.0.0.1, its own temporary directory,
// stopped by its pid. It also dies with the process that started it (parent-death signal).
//
//   const server = await startNginx({ root: dir, cacheStatus: 'MISS' });
//   ... fetch `${server.url}/<name>` ...
//   await server.stop();
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { exited, stopChild, freePort, canConnect, isExecutable } = require('./child');

const kTemplate = path.join(__dirname, 'nginx.conf.in');
const kSetpriv = '/usr/bin/setpriv';
const kStartTimeoutMs = 10000;
const kPortAttempts = 5;

class NginxUnavailableError extends Error {
  constructor(message) {
    super(message);
    this.code = 'ZYR_NGINX_UNAVAILABLE';
  }
}

function nginxBinary() {
  return process.env.ZYR_NGINX || '/usr/sbin/nginx';
}

// Why nginx cannot be used here, or null when it can; for `t.skip(reason)`.
function nginxUnavailableReason() {
  const binary = nginxBinary();
  return isExecutable(binary) ? null : `nginx not found at ${binary} (install nginx-light)`;
}

// The configuration text; `cacheStatus` null leaves the X-Cache-Status header out, `workers` 0
// runs one process without a master, `limitRate` (nginx's size syntax, "1m") caps each answer.
function nginxConfig({ dir, port, root, cacheStatus, workers, limitRate }) {
  const values = {
    DIR: dir,
    PORT: String(port),
    ROOT: root,
    MASTER: workers > 0 ? 'on' : 'off',
    WORKERS: String(Math.max(workers, 1)),
    CACHE_HEADER: cacheStatus === null ? '' : `add_header X-Cache-Status ${cacheStatus} always;`,
    LIMIT_RATE: limitRate === null ? '' : `limit_rate ${limitRate};`,
  };
  return fs.readFileSync(kTemplate, 'utf8').replace(/@([A-Z_]+)@/g, (all, name) => values[name]);
}

function checkOptions({ root, cacheStatus, workers, limitRate }) {
  if (typeof root !== 'string' || !path.isAbsolute(root)) throw new Error('root: an absolute path');
  // The configuration quotes the root; these would end the quote or start a variable.
  if (/["$\\\n;{}]/.test(root)) throw new Error(`root: unsupported character in ${root}`);
  if (cacheStatus !== null && !/^[A-Za-z0-9_-]+$/.test(cacheStatus)) {
    throw new Error(`cacheStatus: a single token, not ${cacheStatus}`);
  }
  if (!Number.isInteger(workers) || workers < 0) throw new Error('workers: an integer >= 0');
  if (limitRate !== null && !/^[0-9]+[km]?$/.test(limitRate)) {
    throw new Error(`limitRate: bytes per second as nginx writes them ("512k"), not ${limitRate}`);
  }
}

function readErrorLog(dir) {
  try {
    return fs.readFileSync(path.join(dir, 'error.log'), 'utf8');
  } catch {
    return '';
  }
}

// Starts nginx on `port`; resolves with the child once it answers, or with { busy: true } when
// the port was taken in the meantime.
async function launch(dir, port, options) {
  const config = path.join(dir, 'nginx.conf');
  fs.writeFileSync(config, nginxConfig({ dir, port, ...options }));
  const argv = [nginxBinary(), '-p', dir, '-e', path.join(dir, 'error.log'), '-c', config];
  const [command, args] = isExecutable(kSetpriv)
    ? [kSetpriv, ['--pdeathsig', 'TERM', '--', ...argv]]
    : [argv[0], argv.slice(1)];
  // Startup errors go to the error log (-e); nothing here keeps the test process alive.
  const child = spawn(command, args, { stdio: 'ignore' });
  child.unref();
  const pidFile = path.join(dir, 'nginx.pid');
  const deadline = Date.now() + kStartTimeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      await exited(child);
      const log = readErrorLog(dir);
      if (/Address already in use/.test(log)) return { busy: true };
      throw new Error(`nginx exited at start (${child.exitCode ?? child.signalCode}): ${log}`);
    }
    // nginx writes its pid file only after it has bound the port.
    if (fs.existsSync(pidFile) && await canConnect(port)) return { child };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await stopChild(child);
  throw new Error(`nginx did not answer within ${kStartTimeoutMs} ms: ${readErrorLog(dir)}`);
}

// Serves `root` over HTTP on 127.0.0.1 with byte ranges and, unless `cacheStatus` is null, an
// "X-Cache-Status: <cacheStatus>" header on every answer; with `limitRate`, each answer at that
// many bytes per second. Throws NginxUnavailableError when nginx is not installed. Resolves with
// { url, port, pid, dir, stop }.
async function startNginx({ root, cacheStatus = 'HIT', workers = 0, limitRate = null } = {}) {
  const reason = nginxUnavailableReason();
  if (reason) throw new NginxUnavailableError(reason);
  const options = { root, cacheStatus, workers, limitRate };
  checkOptions(options);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-nginx-'));
  try {
    for (let attempt = 0; attempt < kPortAttempts; ++attempt) {
      const port = await freePort();
      const started = await launch(dir, port, options);
      if (started.busy) continue;
      const { child } = started;
      let stopping = null;
      const cleanUp = () => {
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
        fs.rmSync(dir, { recursive: true, force: true });
      };
      // A test that forgot stop(): nginx dies with us anyway; take its directory too.
      process.once('exit', cleanUp);
      return {
        url: `http://127.0.0.1:${port}`,
        port,
        pid: child.pid,
        dir,
        stop() {
          if (!stopping) {
            process.off('exit', cleanUp);
            stopping = stopChild(child).then(cleanUp);
          }
          return stopping;
        },
      };
    }
    throw new Error(`nginx: no free port after ${kPortAttempts} attempts`);
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

module.exports = { startNginx, nginxUnavailableReason, NginxUnavailableError };
