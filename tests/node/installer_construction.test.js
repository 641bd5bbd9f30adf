'use strict';
const test = require('node:test');
const assert = require('node:assert');
const os = require('os');
const { execFileSync } = require('child_process');
const { modulePath, scriptedModulePath, manifest, store, runScripted } = require('./helpers');

const { Installer } = require(scriptedModulePath);
const noop = () => {};

test('the shipped module exports the Installer class', () => {
  const m = require(modulePath);
  assert.strictEqual(typeof m.Installer, 'function');
  assert.strictEqual(m.Installer.name, 'Installer');
});

// Each case's arguments make the constructor throw a ReferenceError with the case's message, with
// and without new.
function expectReferenceErrors(cases) {
  for (const c of cases) {
    for (const withNew of [true, false]) {
      assert.throws(
        () => (withNew ? new Installer(...c.args) : Installer(...c.args)),
        (e) => e instanceof ReferenceError && e.message === c.message,
        `${c.name} (${withNew ? 'with' : 'without'} new)`,
      );
    }
  }
}

test('index.d.ts declares exactly what the package entry exports', () => {
  const root = require('path').join(__dirname, '..', '..');
  const typings = require('fs').readFileSync(require('path').join(root, 'index.d.ts'), 'utf8');
  const declared = [...typings.matchAll(/^export (?:const|function) (\w+)/gm)].map((m) => m[1]).sort();
  // The entry adds the package's version to the module's own exports.
  assert.deepStrictEqual([...Object.keys(require(modulePath)), 'version'].sort(), declared);
  assert.deepStrictEqual(Object.keys(require(root)).sort(), declared);
});

test('argument checks throw ReferenceError with the first failing check deciding', () => {
  const cases = [
    { name: 'manifest without url', args: ['/x', {}, store, {}, noop], message: 'Manifest URL cannot be empty' },
    { name: 'manifest url undefined', args: ['/x', { url: undefined }, store, {}, noop], message: 'Manifest URL cannot be empty' },
    { name: 'manifest missing', args: ['/x', undefined, store, {}, noop], message: 'Manifest URL cannot be empty' },
    { name: 'manifest null', args: ['/x', null, store, {}, noop], message: 'Manifest URL cannot be empty' },
    { name: 'manifest a number', args: ['/x', 5, store, {}, noop], message: 'Manifest URL cannot be empty' },
    { name: 'store without url', args: ['/x', manifest, {}, {}, noop], message: 'Object Store URL cannot be empty' },
    { name: 'callback missing', args: ['/x', manifest, store, {}], message: 'Callback parameter cannot be empty' },
    { name: 'callback undefined', args: ['/x', manifest, store, {}, undefined], message: 'Callback parameter cannot be empty' },
    { name: 'callback not a function', args: ['/x', manifest, store, {}, 42], message: 'Callback parameter must be a function' },
    { name: 'callback null', args: ['/x', manifest, store, {}, null], message: 'Callback parameter must be a function' },
    { name: 'manifest checked before store and callback', args: ['/x', {}, {}, {}], message: 'Manifest URL cannot be empty' },
    { name: 'store checked before callback', args: ['/x', manifest, {}, {}], message: 'Object Store URL cannot be empty' },
    {
      name: 'a throwing url getter',
      args: ['/x', { get url() { throw new Error('nope'); } }, store, {}, noop],
      message: 'Manifest URL cannot be empty',
    },
    {
      name: 'a url whose text conversion throws',
      args: ['/x', { url: { toString() { throw new Error('nope'); } } }, store, {}, noop],
      message: 'Unknown error',
    },
    {
      name: 'a path whose text conversion throws',
      args: [{ toString() { throw new Error('nope'); } }, manifest, store, {}, noop],
      message: 'Unknown error',
    },
  ];
  expectReferenceErrors(cases);
});

test('accepted argument forms', () => {
  const accepted = [
    ['empty url string', ['/x', { url: '' }, store, {}, noop]],
    ['numeric suffix', ['/x', { url: 'u', suffix: 7 }, { url: 'v', suffix: null }, {}, noop]],
    ['missing options', ['/x', manifest, store, undefined, noop]],
    ['a number as path', [5, manifest, store, {}, noop]],
    ['an object as path', [{ toString() { return '/games/zyr'; } }, manifest, store, {}, noop]],
    ['options not an object', ['/x', manifest, store, 'fast', noop]],
  ];
  for (const [name, args] of accepted) {
    const withNew = new Installer(...args);
    const withoutNew = Installer(...args);
    assert.ok(withNew instanceof Installer, name);
    assert.ok(withoutNew instanceof Installer, name);
    assert.strictEqual(withoutNew.getState(), 'idle', name);
  }
});

test('installation paths and URLs that would reach another file are refused', () => {
  const empty = 'Installation path cannot be empty';
  const cases = [
    { name: 'path missing', args: [], message: empty },
    { name: 'path undefined', args: [undefined, manifest, store, {}, noop], message: empty },
    { name: 'path null', args: [null, manifest, store, {}, noop], message: empty },
    { name: 'path empty', args: ['', manifest, store, {}, noop], message: empty },
    { name: 'path empty after conversion', args: [{ toString() { return ''; } }, manifest, store, {}, noop], message: empty },
    { name: 'path checked first', args: ['', {}, {}, {}], message: empty },
    { name: 'NUL in path', args: ['/games\0/zyr', manifest, store, {}, noop], message: 'Installation path must not contain a NUL character' },
    { name: 'NUL in manifest url', args: ['/x', { url: 'http://h/m\0.bin' }, store, {}, noop], message: 'Manifest URL must not contain a NUL character' },
    { name: 'NUL in manifest suffix', args: ['/x', { url: 'http://h/m', suffix: '?a\0' }, store, {}, noop], message: 'Manifest URL must not contain a NUL character' },
    { name: 'NUL in store url', args: ['/x', manifest, { url: '\0' }, {}, noop], message: 'Object Store URL must not contain a NUL character' },
    { name: 'NUL in store suffix', args: ['/x', manifest, { url: 'u', suffix: '\0' }, {}, noop], message: 'Object Store URL must not contain a NUL character' },
  ];
  expectReferenceErrors(cases);
});

test('the module file exports only the runtime\'s registration symbols', (t) => {
  let out;
  try {
    out = execFileSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  } catch (error) {
    return t.skip(`nm is not available: ${error.message}`);
  }
  const symbols = out.split('\n').filter(Boolean).map((l) => l.split(' ').pop()).sort();
  assert.deepStrictEqual(symbols, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('methods refuse receivers that are not Installers', () => {
  const installer = new Installer(os.tmpdir(), manifest, store, {}, noop);
  for (const method of ['start', 'setProgressCallback', 'cancel', 'getState', 'pause', 'resume', 'setOption']) {
    for (const receiver of [{}, Object.create(Installer.prototype), 5, undefined, new (class Other {})()]) {
      assert.throws(() => Installer.prototype[method].call(receiver), TypeError, method);
    }
    assert.strictEqual(typeof installer[method], 'function');
  }
});

test('the transfer options reach the archive downloads through the integer conversion', async () => {
  const cases = [
    { options: {}, expected: [20, 0, 4, 5] },
    { options: { concurrentTransfers: 8.9 }, expected: [8, 0, 4, 5] },
    { options: { retriesPerFile: '3' }, expected: [20, 0, 4, 3] },
    { options: { retriesPerFile: 'abc' }, expected: [20, 0, 4, 0] },
    { options: { maximumDownloadBandwidth: undefined }, expected: [20, 0, 4, 5] },
    { options: { maximumDownloadBandwidth: 1048576, maximumTransfersInFlight: 2.5 }, expected: [20, 1048576, 2, 5] },
    { options: { ConcurrentTransfers: 1, retriesPerFile: null }, expected: [20, 0, 4, 0] },
    { options: { concurrentTransfers: { valueOf() { return 12; } } }, expected: [12, 0, 4, 5] },
    { options: 'not an object', expected: [20, 0, 4, 5] },
  ];
  const asSigned = (n) => Number(BigInt.asIntN(64, BigInt(n)));
  for (const c of cases) {
    const run = await runScripted(Installer, 'settings@7', { options: c.options });
    const reported = run.events.find((e) => e.name === 'installer@update-files-inside-p4k-progress');
    assert.ok(reported, JSON.stringify(c.options));
    const p = reported.payload;
    assert.deepStrictEqual(
      [p.filesTotal, p.filesDone, p.total, p.downloaded].map(asSigned),
      c.expected,
      JSON.stringify(c.options),
    );
  }
});
