'use strict';
// createInstallationDirectory and createEmptySparseFile on real file systems.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
const { modulePath } = require('./helpers');
const { mountScratch } = require('./scratch_volume');

const { createInstallationDirectory, createEmptySparseFile } = require(modulePath);

const nobody = 65534;
const ok = { error: false, error_message: '' };
const failed = (message) => ({ error: true, error_message: message });

// A fresh directory that every user may enter, removed when the test ends.
function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-prepare-'));
  fs.chmodSync(dir, 0o755);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('the two functions follow Installer on the exports', () => {
  assert.deepStrictEqual(Object.keys(require(modulePath)),
    ['Installer', 'createInstallationDirectory', 'createEmptySparseFile']);
});

test('createInstallationDirectory throws the ReferenceError of each refusal and makes nothing', (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'file'), 'x');
  fs.mkdirSync(path.join(dir, 'existing'));
  const cases = [
    ['an empty path', '', 'ERR_DIRECTORY_NOT_SPECIFIED:Destination directory must be specified'],
    ['a relative path', 'relative/dir', 'ERR_BAD_PATHNAME:Bad path name'],
    ['no argument, the text "undefined"', undefined, 'ERR_BAD_PATHNAME:Bad path name'],
    ['a NUL character', `${dir}/new\0/x`, 'ERR_BAD_PATHNAME:Bad path name'],
    ['a component of 256 bytes', `${dir}/new/${'n'.repeat(256)}`, 'ERR_PATHNAME_TOO_LONG:Path too long'],
    ['a path of more than 4095 bytes', `${dir}/new/${'n/'.repeat(2048)}`, 'ERR_PATHNAME_TOO_LONG:Path too long'],
    ['a file in the way', `${dir}/file/sub`, 'ERR_PATHNAME_NOT_FOUND:Path not found'],
    ['an existing directory', `${dir}/existing`, 'ERR_ALREADY_EXISTS:Directory already exists'],
    ['an existing file', `${dir}/file`, 'ERR_ALREADY_EXISTS:Directory already exists'],
    ['".." resolved as text', `${dir}/new/../existing/`, 'ERR_ALREADY_EXISTS:Directory already exists'],
  ];
  const cwd = process.cwd();
  process.chdir(dir); // where a relative path would be made
  try {
    for (const [name, p, message] of cases) {
      assert.throws(() => createInstallationDirectory(p),
        (e) => e instanceof ReferenceError && e.message === message, name);
    }
  } finally {
    process.chdir(cwd);
  }
  assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['existing', 'file']);
});

test('createInstallationDirectory makes the missing parents too, each open to every user', (t) => {
  const dir = tempDir(t);
  // Handed down to everything made below: without more, this user could not even enter.
  execFileSync('setfacl', ['-d', '-m', `u:${nobody}:---`, dir]);
  const target = path.join(dir, 'games', 'zyr');
  const umask = process.umask(0o077);
  let result;
  try {
    result = createInstallationDirectory({ toString: () => target });
  } finally {
    process.umask(umask);
  }
  assert.strictEqual(result, undefined);
  for (const p of [path.dirname(target), target]) {
    assert.strictEqual(fs.statSync(p).mode & 0o7777, 0o777, p);
  }

  if (process.getuid() !== 0) return t.skip('acting as another user needs root');
  const asNobody = spawnSync('setpriv', [`--reuid=${nobody}`, `--regid=${nobody}`, '--clear-groups',
    'sh', '-c', 'echo data > "$1/Data.p4k" && mkdir "$1/Bin"', 'sh', target], { encoding: 'utf8' });
  assert.strictEqual(asNobody.status, 0, asNobody.stderr);
  assert.strictEqual(fs.readFileSync(path.join(target, 'Data.p4k'), 'utf8'), 'data\n');
});

test('createEmptySparseFile converts its arguments and answers each case with its result', (t) => {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'replaced'), 'x'.repeat(10000));
  fs.mkdirSync(path.join(dir, 'a-directory'));
  const resizeFailed = failed('ERR_INTERNAL:resize_file failed');
  const noVolume = failed('ERR_INTERNAL:GetVolumePathName failed');
  // [case, file name, size, result, the file's size afterwards (null: no file)]
  const cases = [
    ['size 0', 'zero', 0, ok, 0],
    ['an existing file is replaced', 'replaced', 4096, ok, 4096],
    ['a size given as text', 'text', '8192', ok, 8192],
    ['a fraction cut off', 'fraction', 4096.9, ok, 4096],
    ['NaN as 0', 'nan', NaN, ok, 0],
    ['no size as 0', 'no-size', undefined, ok, 0],
    ['2^64 + 8192 cut to 64 bits', 'wrapped', 2 ** 64 + 8192, ok, 8192],
    ['-1 as 2^64 - 1, beyond every file system; the file stays', 'minus-one', -1, resizeFailed, 0],
    ['2^63 with its top bit', 'top-bit', 2 ** 63, resizeFailed, 0],
    ['a missing directory', 'missing/file', 1, noVolume, null],
    ['a directory in the way', 'a-directory', 1, failed('ERR_INTERNAL:CreateFile failed'), 'directory'],
    ['a NUL character', 'nul\0', 1, failed('ERR_INTERNAL:CreateFile failed'), null],
  ];
  for (const [name, file, size, result, after] of cases) {
    const p = path.join(dir, file);
    assert.deepStrictEqual(createEmptySparseFile(p, size), result, name);
    if (after === null) assert.ok(!fs.existsSync(p.replace('\0', '')), name);
    else if (after === 'directory') assert.ok(fs.statSync(p).isDirectory(), name);
    else assert.strictEqual(fs.statSync(p).size, after, name);
  }
  assert.deepStrictEqual(createEmptySparseFile('', 1), noVolume, 'an empty path');
});

test('createEmptySparseFile takes no blocks for 16 GiB on ext4 and fails beyond its limit', (t) => {
  const mountPoint = mountScratch(t, 'ext4');
  if (!mountPoint) return;
  const file = path.join(mountPoint, 'Data.p4k');
  fs.writeFileSync(file, Buffer.alloc(1 << 20, 0xab)); // its blocks go with it
  assert.deepStrictEqual(createEmptySparseFile(file, 16 * 2 ** 30), ok);
  const st = fs.statSync(file);
  assert.strictEqual(st.size, 16 * 2 ** 30);
  assert.strictEqual(st.blocks, 0);

  const tooLarge = path.join(mountPoint, 'too-large');
  assert.deepStrictEqual(createEmptySparseFile(tooLarge, 2 ** 50), failed('ERR_INTERNAL:resize_file failed'));
  assert.strictEqual(fs.statSync(tooLarge).size, 0, 'the file stays');
});

test('createEmptySparseFile gives a file its full size on FAT', (t) => {
  const mountPoint = mountScratch(t, 'vfat');
  if (!mountPoint) return;
  const file = path.join(mountPoint, 'DATA.P4K');
  const size = 4 << 20;
  assert.deepStrictEqual(createEmptySparseFile(file, size), ok);
  const st = fs.statSync(file);
  assert.strictEqual(st.size, size);
  assert.ok(st.blocks * 512 >= size, `${st.blocks} blocks of 512 bytes`);
  assert.ok(fs.readFileSync(file).every((b) => b === 0), 'reads as zeros');
});
