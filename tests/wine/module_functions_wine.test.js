'use strict';
// createInstallationDirectory and createEmptySparseFile of the Windows module, called by the
// Windows node under Wine (tests/wine/module_functions_probe.js) and judged here, on Linux, by
// what each answered and what it left on disk.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { crossBuildUnavailableReason, windowsModule, windowsPath, runUnderWine } = require('./wine_support');

const ok = { error: false, error_message: '' };
const failed = (message) => ({ error: true, error_message: message });
const refused = (message) => ({ thrown: `ReferenceError: ${message}` });

test('the two module functions answer each case under Wine as on Windows', { timeout: 120000 }, async (t) => {
  const reason = crossBuildUnavailableReason();
  if (reason) return t.skip(reason);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-wine-functions-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const dir = path.join(work, 'dir');
  fs.mkdirSync(dir);
  const resultFile = path.join(work, 'result.json');

  const run = await runUnderWine([path.join(__dirname, 'module_functions_probe.js'),
    windowsPath(windowsModule()), windowsPath(dir), windowsPath(resultFile)], work);
  assert.strictEqual(run.code, 0, run.output);
  const results = JSON.parse(fs.readFileSync(resultFile, 'utf8'));

  assert.deepStrictEqual(results.directories, {
    'new parents, a name beyond ASCII': { returned: 'undefined' },
    'forward slashes': { returned: 'undefined' },
    'an empty path': refused('ERR_DIRECTORY_NOT_SPECIFIED:Destination directory must be specified'),
    'a relative path': refused('ERR_BAD_PATHNAME:Bad path name'),
    'a file in the way': refused('ERR_PATHNAME_NOT_FOUND:Path not found'),
    'an existing directory': refused('ERR_ALREADY_EXISTS:Directory already exists'),
    'a component of 300 characters': refused('ERR_PATHNAME_TOO_LONG:Path too long'),
  });
  // UTF-8 from script reaches the system as the same name.
  assert.ok(fs.statSync(path.join(dir, 'Spiele', 'Zyr-ü-直')).isDirectory());
  assert.ok(fs.statSync(path.join(dir, 'slashes', 'below')).isDirectory());
  assert.ok(!fs.existsSync(path.join(dir, 'long')), 'a parent made before the refusal');
  assert.ok(!fs.existsSync(path.join(work, 'relative')) && !fs.existsSync(path.join(dir, 'relative')));

  // Sizes above 0 need the zero-range control, which Wine refuses; they are for real Windows.
  const createFailed = failed('ERR_INTERNAL:CreateFile failed');
  const { 'a missing directory': missing, ...others } = results.files;
  assert.deepStrictEqual(others, {
    'size 0': ok,
    'a directory in the way': createFailed,
    'a NUL character': createFailed,
  });
  // Whether the volume of a missing path is found depends on the system's version; either step
  // may be the one that fails.
  assert.ok([createFailed, failed('ERR_INTERNAL:GetVolumePathName failed')]
    .some((expected) => JSON.stringify(expected) === JSON.stringify(missing)), JSON.stringify(missing));
  assert.strictEqual(fs.statSync(path.join(dir, 'zero.bin')).size, 0);
  assert.ok(fs.statSync(path.join(dir, 'existing')).isDirectory());
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['Spiele', 'existing', 'file', 'slashes', 'zero.bin']);
});
