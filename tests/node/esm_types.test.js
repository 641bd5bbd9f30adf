'use strict';
// The package as an ES module and through its typings: a launcher file compiled by tsc under
// strict with module nodenext, then run, importing the package by its name.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { buildDir } = require('./helpers');

const root = path.join(__dirname, '..', '..');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

test('an ES import gives the objects require gives, for both builds', () => {
  const program = `
    import * as main from 'zyr-data-patcher';
    import * as earlier from 'zyr-data-patcher/earlier';
    import { createRequire } from 'module';
    const require = createRequire(${JSON.stringify(path.join(root, 'package.json'))});
    const same = (esm, cjs) => Object.keys(cjs).every((k) => esm[k] === cjs[k]) && esm.default === cjs;
    console.log(JSON.stringify({
      main: Object.keys(main).sort(), earlier: Object.keys(earlier).sort(),
      same: same(main, require('zyr-data-patcher')) && same(earlier, require('zyr-data-patcher/earlier')),
    }));`;
  // Inside the package a module reaches it by its own name.
  const out = spawnSync(process.execPath, ['--input-type=module', '-e', program], { cwd: root, encoding: 'utf8' });
  assert.strictEqual(out.status, 0, out.stderr);
  assert.deepStrictEqual(JSON.parse(out.stdout), {
    main: ['Installer', 'createEmptySparseFile', 'createInstallationDirectory', 'default', 'version'],
    earlier: ['default', 'install', 'version'],
    same: true,
  });
});

test('a launcher type-checks under strict with module nodenext and runs as an ES module', (t) => {
  assert.ok(fs.existsSync(tsc), 'typescript is a devDependency: npm ci installs it');
  // The output stays inside the package, where the launcher's imports find it by name.
  const out = fs.mkdtempSync(path.join(buildDir, 'ts-launcher-'));
  const installation = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-ts-launcher-'));
  t.after(() => {
    fs.rmSync(out, { recursive: true, force: true });
    fs.rmSync(installation, { recursive: true, force: true });
  });
  const config = path.join(out, 'tsconfig.json');
  fs.writeFileSync(config, JSON.stringify({
    compilerOptions: {
      strict: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022',
      types: [], rootDir: path.join(root, 'tests', 'package'), outDir: out, noEmitOnError: true,
    },
    files: [path.join(root, 'tests', 'package', 'launcher.mts')],
  }));
  const compiled = spawnSync(process.execPath, [tsc, '-p', config], { encoding: 'utf8' });
  assert.strictEqual(compiled.status, 0, compiled.stdout + compiled.stderr);

  const ran = spawnSync(process.execPath, [path.join(out, 'launcher.mjs'), installation], { encoding: 'utf8' });
  assert.strictEqual(ran.status, 0, ran.stderr);
  assert.deepStrictEqual(JSON.parse(ran.stdout), {
    refusal: 'Manifest URL cannot be empty',
    filesTotal: 0,
    // An empty folder holds no archive: a finding, and the run is over.
    verify: { clean: false, state: 'idle' },
    earlier: 'Installation path cannot be empty',
  });
});
