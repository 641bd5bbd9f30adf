'use strict';
// Running zyr-patch in tests: as a plain child process, and on a real terminal inside tmux.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { buildDir, publishTree, keepAsIs } = require('./helpers');
const { startNginx } = require('../servers/nginx');

const cliPath = path.join(__dirname, '..', '..', 'tools', 'zyr-patch', 'cli.js');

// What the tool's child processes need from this one: the build under test and, in the
// sanitizer pass, the preloaded runtime and its options.
const kPassedVariables = ['ZYR_BUILD_DIR', 'LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'];

function toolEnvironment(extra = {}) {
  const env = { PATH: process.env.PATH, HOME: process.env.HOME || '/root' };
  for (const name of kPassedVariables) if (process.env[name]) env[name] = process.env[name];
  return { ...env, ZYR_BUILD_DIR: buildDir, ...extra };
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs the node program `file` with its output piped; resolves with { code, stdout, stderr, lines }
// where lines are { text, at } in the order and at the time (ms) they arrived; `onLine(text,
// child)` sees each as it arrives.
function runScript(file, args, { env = {}, cwd, onLine } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [file, ...args], {
      env: toolEnvironment(env), cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let partial = '';
    const lines = [];
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const parts = (partial + chunk).split('\n');
      partial = parts.pop();
      for (const text of parts) {
        lines.push({ text, at: Date.now() });
        if (onLine) onLine(text, child);
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr, lines }));
  });
}

// zyr-patch, as runScript runs it.
function runCli(args, options) {
  return runScript(cliPath, args, options);
}

// A build published from `files` (with the publisher's extra arguments; the files of `asIs`,
// {method: [names]}, travel as they are with that method) and served by nginx; `fetched()` is
// the body bytes nginx has sent for objects so far.
async function servedBuild(t, files, publishArgs = [], asIs = {}) {
  const root = tempDir(t, 'zyr-patch-cli-');
  publishTree(path.join(root, 'tree'), path.join(root, 'www', 'build'), files, publishArgs);
  for (const [method, names] of Object.entries(asIs)) {
    keepAsIs(path.join(root, 'tree'), path.join(root, 'www', 'build'), names, Number(method));
  }
  const server = await startNginx({ root: path.join(root, 'www') });
  t.after(() => server.stop());
  const accessLog = path.join(server.dir, 'access.log');
  return {
    root,
    installation: path.join(root, 'game'),
    locations: ['--manifest', `${server.url}/build/manifest.bin`, '--store', `${server.url}/build/objects`],
    objectBytes() {
      const dir = path.join(root, 'www', 'build', 'objects');
      return fs.readdirSync(dir).reduce((sum, name) => sum + fs.statSync(path.join(dir, name)).size, 0);
    },
    fetched() {
      const log = fs.existsSync(accessLog) ? fs.readFileSync(accessLog, 'utf8') : '';
      return log.split('\n').filter((l) => l.startsWith('/build/objects/'))
        .reduce((sum, l) => sum + Number(l.split(' ').pop()), 0);
    },
  };
}

// Incompressible content, so that sizes on the wire are the sizes published.
function randomFiles(count, size, prefix = 'Data/part') {
  const files = {};
  for (let i = 0; i < count; ++i) files[`${prefix}${i}.bin`] = require('crypto').randomBytes(size);
  return files;
}

function shellQuote(text) {
  return `'${String(text).replace(/'/g, "'\\''")}'`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// zyr-patch on a pseudo-terminal of its own: a private tmux server, read through capture-pane
// and driven through send-keys. The exit code lands in a file; the server goes with the test.
class TerminalSession {
  constructor(t, { width = 120, height = 40 } = {}) {
    this.dir = tempDir(t, 'zyr-tmux-');
    this.socket = path.join(this.dir, 'socket');
    this.exitFile = path.join(this.dir, 'exit');
    this.size = { width, height };
    t.after(() => {
      try { this.tmux('kill-server'); } catch { /* already gone */ }
    });
  }

  tmux(...args) {
    return execFileSync('tmux', ['-S', this.socket, ...args], {
      encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH, HOME: process.env.HOME || '/root', TERM: 'xterm-256color' } });
  }

  start(args, { env = {}, cwd = this.dir } = {}) {
    const vars = Object.entries(toolEnvironment(env)).map(([k, v]) => `${k}=${shellQuote(v)}`);
    const command = `cd ${shellQuote(cwd)} && env ${vars.join(' ')} ${shellQuote(process.execPath)} `
      + `${shellQuote(cliPath)} ${args.map(shellQuote).join(' ')}; echo $? > ${shellQuote(this.exitFile)}; sleep 600`;
    this.tmux('new-session', '-d', '-x', String(this.size.width), '-y', String(this.size.height), command);
  }

  screen() {
    return this.tmux('capture-pane', '-p');
  }

  send(...keys) {
    this.tmux('send-keys', ...keys);
  }

  exitCode() {
    return fs.existsSync(this.exitFile) ? Number(fs.readFileSync(this.exitFile, 'utf8')) : null;
  }

  // Polls the screen until `test(screen)` returns something truthy, which it resolves with.
  async waitFor(test, what, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const screen = this.screen();
      const found = test(screen);
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; screen:\n${screen}`);
      await sleep(100);
    }
  }

  async waitForExit(timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    while (this.exitCode() === null) {
      if (Date.now() > deadline) throw new Error(`zyr-patch did not end; screen:\n${this.screen()}`);
      await sleep(100);
    }
    return this.exitCode();
  }
}

function tmuxUnavailableReason() {
  try {
    execFileSync('tmux', ['-V'], { stdio: 'ignore' });
    return null;
  } catch {
    return 'tmux not found (install tmux)';
  }
}

module.exports = { cliPath, runScript, runCli, servedBuild, randomFiles, tempDir, TerminalSession,
  tmuxUnavailableReason, sleep };
