'use strict';
// What the script benchmarks share: a child run line by line, and a work folder that goes away
// with the benchmark, also on Ctrl-C.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

// The benchmarks run one child at a time; a signal ends it.
let runningChild = null;

// Runs `command` with `args`; `onLine(text, child)` sees each line of its output as it arrives.
// SIGKILL after `timeoutMs`. Resolves with { code, signal, lines: [{ text, at }], stderr,
// endedAt }; `at` and `endedAt` are performance.now() on arrival and at the end.
function runLines(command, args, { env = process.env, timeoutMs, onLine = null }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
    runningChild = child;
    const lines = [];
    let partial = '';
    let stderr = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      const parts = (partial + chunk).split('\n');
      partial = parts.pop();
      for (const text of parts) {
        lines.push({ text, at: performance.now() });
        if (onLine) onLine(text, child);
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', (error) => {
      clearTimeout(timer);
      runningChild = null;
      reject(error);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      runningChild = null;
      if (partial) lines.push({ text: partial, at: performance.now() });
      resolve({ code, signal, lines, stderr, endedAt: performance.now() });
    });
  });
}

// Runs `body(work)` in a new temporary folder named from `prefix`, removed afterwards unless
// `keep`; SIGINT or SIGTERM ends the child in flight and the folder with it. `body` resolves with
// the exit code; a throw is reported under `name` and exits with 1. `report` (the object `body`
// fills) goes to `reportFile` either way, with the error where there was one.
async function inWorkFolder({ name, prefix, keep, report, reportFile }, body) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const cleanUp = () => {
    if (!keep) fs.rmSync(work, { recursive: true, force: true, maxRetries: 3 });
  };
  // nginx ends with this process (it watches its parent).
  const onSignal = (signal) => {
    if (runningChild) runningChild.kill('SIGKILL');
    cleanUp();
    process.exit(128 + os.constants.signals[signal]);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    process.exitCode = await body(work);
  } catch (error) {
    report.error = error.message;
    process.stderr.write(`${name}: ${error.stack}\n`);
    process.exitCode = 1;
  } finally {
    if (reportFile) fs.writeFileSync(reportFile, `${JSON.stringify(report, null, 1)}\n`);
    cleanUp();
    if (keep) process.stdout.write(`Work folder kept: ${work}\n`);
  }
}

module.exports = { runLines, inWorkFolder };
