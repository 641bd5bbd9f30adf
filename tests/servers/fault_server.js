#!/usr/bin/env node
'use strict';
// HTTP server for tests: serves files with byte ranges and misbehaves when a script asks it to.
// Listens on 127.0.0.1 only and prints {"port":N} as its one line on stdout. It exits when its
// stdin closes (the parent is gone), after --idle-ms without requests, and after --max-requests
// requests (control requests included).
//
//   node fault_server.js [--root DIR] [--script FILE] [--idle-ms N] [--max-requests N]
//
// Script (JSON, from --script or POST /__script; a new script also resets the attempt counters
// and the request log):
//   {
//     "bodies":  { "/path": "text" | { "base64": "..." } },        served before files of --root
//     "headers": [["X-Cache-Status", "HIT"]] | { "Name": "value" }, added to every answer
//     "faults":  { "/path" | "*": action | [action for attempt 1, attempt 2, ...] }
//   }
// An attempt is the n-th request for a path (query excluded). A single action applies to every
// attempt; past the end of a list, and for null entries, the path is served normally.
// Actions ("kind", default "serve"; every action may carry its own "headers", and every kind
// that sends the path's body may carry "body": text | { "base64": ... } to send instead):
//   serve   normal answer; "ignoreRange": true answers 200 with the whole body despite a Range
//   status  "status": any code, "body": text (default "<code> error")
//   html    an HTML error page, "status" default 200
//   drop    the full headers, then "afterBytes" body bytes, then a connection reset (the reset
//           discards what the kernel has not sent yet: keep afterBytes well under 64 KiB)
//   short   Content-Length of the real body, "sendBytes" of it (at most all but the last byte),
//           then an orderly close
//   long    "extraBytes" (default 16) more than the real body, Content-Length (and
//           Content-Range) consistent with what is sent
//   stall   "ms" (default 1000) of silence, before the headers ("beforeHeaders": true) or after
//           "afterBytes" body bytes (default 0), or until the client goes away; "then" says what
//           follows: "finish" (default, the rest of the answer), "close" or "drop"
// Control: GET /__log (JSON array of {method, path, query, range, attempt, headers}),
// GET /__log?format=tsv (method, path, query, range, attempt per line, "-" for no range).
const fs = require('fs');
const http = require('http');
const path = require('path');

const kKinds = new Set(['serve', 'status', 'html', 'drop', 'short', 'long', 'stall']);
const kThens = new Set(['finish', 'close', 'drop']);

function parseArgs(argv) {
  const options = { root: null, script: null, idleMs: 30000, maxRequests: 10000 };
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${argv[i]}`);
    switch (argv[i]) {
      case '--root': options.root = path.resolve(value); break;
      case '--script': options.script = fs.readFileSync(value, 'utf8'); break;
      case '--idle-ms': options.idleMs = Number(value); break;
      case '--max-requests': options.maxRequests = Number(value); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  return options;
}

function headerPairs(headers) {
  if (headers === undefined || headers === null) return [];
  const pairs = Array.isArray(headers) ? headers : Object.entries(headers);
  for (const pair of pairs) {
    if (!Array.isArray(pair) || pair.length !== 2) throw new Error('headers: [name, value] pairs');
  }
  return pairs.map(([name, value]) => [String(name), String(value)]);
}

function toBuffer(body, where) {
  if (typeof body === 'string') return Buffer.from(body, 'utf8');
  if (body && typeof body.base64 === 'string') return Buffer.from(body.base64, 'base64');
  throw new Error(`${where}: text or {"base64": ...}`);
}

function checkAction(action, where) {
  if (action === null) return;
  if (typeof action !== 'object' || Array.isArray(action)) {
    throw new Error(`${where}: action must be an object`);
  }
  const kind = action.kind === undefined ? 'serve' : action.kind;
  if (!kKinds.has(kind)) throw new Error(`${where}: unknown kind "${kind}"`);
  if (kind === 'status' && !Number.isInteger(action.status)) {
    throw new Error(`${where}: status needs an integer "status"`);
  }
  if (action.then !== undefined && !kThens.has(action.then)) {
    throw new Error(`${where}: unknown then "${action.then}"`);
  }
  headerPairs(action.headers);
}

// Validates the script fully, so that a typo fails the test instead of serving normally.
function parseScript(text) {
  const script = JSON.parse(text);
  if (typeof script !== 'object' || script === null || Array.isArray(script)) {
    throw new Error('script must be an object');
  }
  const bodies = new Map();
  for (const [urlPath, body] of Object.entries(script.bodies || {})) {
    bodies.set(urlPath, toBuffer(body, `bodies["${urlPath}"]`));
  }
  const faults = script.faults || {};
  for (const [urlPath, entry] of Object.entries(faults)) {
    const list = Array.isArray(entry) ? entry : [entry];
    list.forEach((action, i) => {
      const where = `faults["${urlPath}"][${i}]`;
      checkAction(action, where);
      if (action && action.body !== undefined) action.bodyBuffer = toBuffer(action.body, `${where}.body`);
    });
  }
  return { bodies, faults, headers: headerPairs(script.headers) };
}

function actionFor(script, urlPath, attempt) {
  const entry = Object.prototype.hasOwnProperty.call(script.faults, urlPath)
    ? script.faults[urlPath] : script.faults['*'];
  const action = Array.isArray(entry) ? entry[attempt - 1] : entry;
  return action || {};
}

function findBody(script, root, urlPath) {
  if (script.bodies.has(urlPath)) return script.bodies.get(urlPath);
  if (!root) return null;
  let relative;
  try {
    relative = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  const file = path.join(root, relative);
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? fs.readFileSync(file) : null;
  } catch {
    return null;
  }
}

// Answers the part of the body a "bytes=N-" or "bytes=N-M" range asks for, the way a static file
// server does; anything else is answered whole.
function selectRange(body, rangeHeader, ignoreRange) {
  const size = body.length;
  const match = !ignoreRange && rangeHeader && /^bytes=(\d+)-(\d*)$/.exec(rangeHeader.trim());
  if (!match) return { status: 200, payload: body, start: 0, size };
  const start = Number(match[1]);
  if (start >= size) return { status: 416, payload: Buffer.alloc(0), start, size };
  const end = match[2] === '' ? size : Math.min(size, Number(match[2]) + 1);
  if (end <= start) return { status: 200, payload: body, start: 0, size };
  return { status: 206, payload: body.subarray(start, end), start, size };
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  let script = parseScript(options.script || '{}');
  let attempts = new Map();
  let log = [];
  let requestCount = 0;
  let active = 0;
  let idleTimer = null;

  const server = http.createServer();

  function shutDown() {
    server.close();
    process.exit(0);
  }

  function armIdleTimer() {
    if (idleTimer) clearTimeout(idleTimer);
    idleTimer = setTimeout(() => (active === 0 ? shutDown() : armIdleTimer()), options.idleMs);
  }

  function sendControl(res, status, type, text) {
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  }

  function control(req, res, urlPath, query) {
    if (req.method === 'POST' && urlPath === '/__script') {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => {
        try {
          script = parseScript(Buffer.concat(chunks).toString('utf8'));
        } catch (error) {
          sendControl(res, 400, 'text/plain', `bad script: ${error.message}\n`);
          return;
        }
        attempts = new Map();
        log = [];
        sendControl(res, 200, 'application/json', '{"ok":true}\n');
      });
      return;
    }
    if (req.method === 'GET' && urlPath === '/__log') {
      if (new URLSearchParams(query).get('format') === 'tsv') {
        const lines = log.map((r) => [r.method, r.path, r.query, r.range === null ? '-' : r.range,
          r.attempt].join('\t') + '\n');
        sendControl(res, 200, 'text/tab-separated-values', lines.join(''));
      } else {
        sendControl(res, 200, 'application/json', JSON.stringify(log));
      }
      return;
    }
    sendControl(res, 404, 'text/plain', 'unknown control request\n');
  }

  function serve(req, res, urlPath, attempt) {
    const action = actionFor(script, urlPath, attempt);
    const kind = action.kind || 'serve';
    const headers = script.headers.concat(headerPairs(action.headers));
    const socket = res.socket;

    const writeHead = (status, contentLength, extra) => {
      const flat = [];
      for (const [name, value] of headers.concat(extra, [['Content-Length', String(contentLength)]])) {
        flat.push(name, value);
      }
      res.writeHead(status, flat);
    };
    const simple = (status, type, text) => {
      writeHead(status, Buffer.byteLength(text), [['Content-Type', type]]);
      res.end(text);
    };
    // Writes `bytes`, then runs `next` once they are handed to the kernel.
    const writeThen = (bytes, next) => {
      if (bytes.length === 0) next();
      else res.write(bytes, () => next());
    };
    const reset = () => socket.resetAndDestroy();
    const close = () => socket.end();

    if (kind === 'status') {
      simple(action.status, 'text/plain', action.body !== undefined ? String(action.body) : `${action.status} error\n`);
      return;
    }
    if (kind === 'html') {
      simple(action.status || 200, 'text/html',
        '<!DOCTYPE html>\n<html><head><title>Service Unavailable</title></head>\n' +
        '<body><h1>Service Unavailable</h1><p>The server is busy. Please try again later.</p></body></html>\n');
      return;
    }

    const body = action.bodyBuffer || findBody(script, options.root, urlPath);
    if (body === null) {
      simple(404, 'text/plain', 'not found\n');
      return;
    }
    const answer = selectRange(body, req.headers.range || null, action.ignoreRange === true);
    const extra = [['Content-Type', 'application/octet-stream'], ['Accept-Ranges', 'bytes']];
    if (answer.status === 416) {
      writeHead(416, 0, extra.concat([['Content-Range', `bytes */${answer.size}`]]));
      res.end();
      return;
    }
    let payload = answer.payload;
    let totalSize = answer.size;
    if (kind === 'long') {
      const extraBytes = action.extraBytes === undefined ? 16 : action.extraBytes;
      payload = Buffer.concat([payload, Buffer.alloc(extraBytes, 0x5a)]);
      totalSize += extraBytes;
    }
    if (answer.status === 206) {
      const last = answer.start + payload.length - 1;
      extra.push(['Content-Range', `bytes ${answer.start}-${last}/${totalSize}`]);
    }
    const head = () => {
      writeHead(answer.status, payload.length, extra);
      // Headers go out now, even when no body byte follows for a while.
      res.flushHeaders();
    };

    switch (kind) {
      case 'serve':
      case 'long':
        head();
        res.end(payload);
        return;
      case 'drop':
        head();
        writeThen(payload.subarray(0, action.afterBytes || 0), reset);
        return;
      case 'short':
        head();
        writeThen(payload.subarray(0, Math.min(action.sendBytes || 0, payload.length - 1)), close);
        return;
      case 'stall': {
        const sent = action.beforeHeaders ? 0 : Math.min(action.afterBytes || 0, payload.length);
        const then = action.then || 'finish';
        const resume = () => {
          if (then === 'drop') reset();
          else if (then === 'close') close();
          else {
            if (action.beforeHeaders) head();
            res.end(payload.subarray(sent));
          }
        };
        const stall = () => {
          const timer = setTimeout(resume, action.ms === undefined ? 1000 : action.ms);
          res.on('close', () => clearTimeout(timer));
        };
        if (action.beforeHeaders) {
          stall();
        } else {
          head();
          writeThen(payload.subarray(0, sent), stall);
        }
        return;
      }
      default:
        throw new Error(`unhandled kind ${kind}`);
    }
  }

  server.on('request', (req, res) => {
    requestCount += 1;
    active += 1;
    armIdleTimer();
    res.on('close', () => {
      active -= 1;
      armIdleTimer();
      if (requestCount >= options.maxRequests && active === 0) shutDown();
    });
    if (requestCount > options.maxRequests) {
      res.socket.destroy();
      return;
    }
    const queryAt = req.url.indexOf('?');
    const urlPath = queryAt < 0 ? req.url : req.url.slice(0, queryAt);
    const query = queryAt < 0 ? '' : req.url.slice(queryAt + 1);
    if (urlPath.startsWith('/__')) {
      control(req, res, urlPath, query);
      return;
    }
    const attempt = (attempts.get(urlPath) || 0) + 1;
    attempts.set(urlPath, attempt);
    log.push({ method: req.method, path: urlPath, query, range: req.headers.range || null,
      attempt, headers: req.headers });
    serve(req, res, urlPath, attempt);
  });

  // Its parent holds the other end of stdin; when that end closes, nobody is left to stop us.
  process.stdin.on('end', shutDown);
  process.stdin.on('error', shutDown);
  process.stdin.resume();

  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
    armIdleTimer();
  });
}

main();
