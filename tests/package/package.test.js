'use strict';
// The packed npm package as a launcher meets it: installed from its tarball into a fresh project
// outside the clone, loaded without any build folder, and the tools' archive beside it.
// ZYR_PACKAGE_DIR names the folder scripts/package.sh packed into (default dist/);
// ZYR_PACKAGE_PLATFORMS the platforms it packed (default linux-x64,win32-x64).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawn, spawnSync } = require('child_process');
const { startNginx } = require('../servers/nginx');

const root = path.join(__dirname, '..', '..');
const packageDir = path.resolve(process.env.ZYR_PACKAGE_DIR || path.join(root, 'dist'));
const { version } = require(path.join(root, 'package.json'));
const tarball = path.join(packageDir, `zyr-data-patcher-${version}.tgz`);
const platforms = (process.env.ZYR_PACKAGE_PLATFORMS || 'linux-x64,win32-x64').split(',');
const toolsArchive = path.join(packageDir, `zyr-data-patcher-tools-${version}-linux-x64.tar.gz`);

// Nothing of the clone's builds may reach the installed package.
function cleanEnvironment() {
  const env = { ...process.env };
  for (const name of ['ZYR_BUILD_DIR', 'ZYR_PATCH_MODULE', 'NODE_PATH']) delete env[name];
  return env;
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zyr-package-'));
const project = path.join(work, 'launcher');
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

function run(command, args, options = {}) {
  return spawnSync(command, args, { cwd: project, env: cleanEnvironment(), encoding: 'utf8', ...options });
}

function runAsync(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd: project, env: cleanEnvironment(), stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
    child.stdout.resume();
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stderr }));
  });
}

function node(script) {
  const result = run(process.execPath, ['-e', script]);
  assert.strictEqual(result.status, 0, result.stderr);
  return result.stdout;
}

test.before(() => {
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'launcher', version: '1.0.0' }));
  const installed = run('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error', tarball]);
  assert.strictEqual(installed.status, 0, installed.stderr);
});

test('the package runs nothing on install and holds the prebuilds, not the sources', () => {
  const listing = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).split('\n');
  const prebuilds = platforms.flatMap((p) => [`prebuilds/${p}/zyr-data-patcher.napi.node`,
    `earlier/prebuilds/${p}/zyr-data-patcher-earlier.napi.node`]);
  for (const file of [...prebuilds,
    'index.d.ts', 'earlier.d.ts', 'tools/zyr-patch/cli.js']) {
    assert.ok(listing.includes(`package/${file}`), `${file} is missing from the package`);
  }
  const strays = listing.filter((f) => /^package\/(src|tests|bench|platform|zyr_data_patcher|setwell|build[^/]*|scripts)\//.test(f)
    || /\.(cpp|h)$/.test(f));
  assert.deepStrictEqual(strays, []);
  const manifest = JSON.parse(fs.readFileSync(path.join(project, 'node_modules', 'zyr-data-patcher', 'package.json')));
  for (const hook of ['install', 'preinstall', 'postinstall', 'prepare']) {
    assert.strictEqual((manifest.scripts || {})[hook], undefined, `a ${hook} script`);
  }
  assert.ok(!('private' in manifest));
  assert.ok(!(manifest.dependencies || {})['node-addon-api'], 'node-addon-api is needed to build only');
  // No binary was built on install: the only modules are the packed ones.
  const built = run('find', ['node_modules', '-name', '*.node']).stdout.trim().split('\n').sort();
  assert.deepStrictEqual(built, prebuilds.map((f) => `node_modules/zyr-data-patcher/${f}`).sort());
});

test('both modules load from the prebuilds through the package exports', () => {
  const loaded = JSON.parse(node(`
    const main = require('zyr-data-patcher');
    const earlier = require('zyr-data-patcher/earlier');
    const modules = Object.keys(require.cache).filter((f) => f.endsWith('.node'));
    console.log(JSON.stringify({ main: Object.keys(main), earlier: Object.keys(earlier),
      version: main.version, earlierVersion: earlier.version,
      manifest: require('zyr-data-patcher/package.json').version,
      installer: typeof main.Installer, install: typeof earlier.install, modules }));`));
  assert.strictEqual(loaded.installer, 'function');
  assert.strictEqual(loaded.install, 'function');
  assert.deepStrictEqual([loaded.version, loaded.earlierVersion, loaded.manifest], [version, version, version]);
  const base = path.join(fs.realpathSync(project), 'node_modules', 'zyr-data-patcher');
  assert.deepStrictEqual(loaded.modules.map((f) => path.relative(base, f)), [
    'prebuilds/linux-x64/zyr-data-patcher.napi.node',
    'earlier/prebuilds/linux-x64/zyr-data-patcher-earlier.napi.node']);
  // What exports leaves out stays out.
  const hidden = run(process.execPath, ['-e', "require('zyr-data-patcher/binding')"]);
  assert.match(hidden.stderr, /ERR_PACKAGE_PATH_NOT_EXPORTED/);
});

test('a platform without a binary is named in the error', () => {
  for (const entry of ['zyr-data-patcher', 'zyr-data-patcher/earlier']) {
    const result = run(process.execPath, ['-e', `
      Object.defineProperty(process, 'arch', { value: 'arm64' });
      require('os').arch = () => 'arm64';
      require(${JSON.stringify(entry)});`]);
    assert.notStrictEqual(result.status, 0);
    assert.match(result.stderr, /no prebuilt binary for linux-arm64/);
  }
});

const locations = (url) => ['--manifest', `${url}/build/manifest.bin`, '--store', `${url}/build/objects`];

// A small build, published into www/build with the packed publisher.
test.before(() => {
  execFileSync('tar', ['-xzf', toolsArchive, '-C', work]);
  const tree = path.join(work, 'tree');
  fs.mkdirSync(path.join(tree, 'Data'), { recursive: true });
  fs.writeFileSync(path.join(tree, 'Data', 'a.txt'), 'a small file\n'.repeat(100));
  fs.writeFileSync(path.join(tree, 'Data', 'b.bin'), require('crypto').randomBytes(70000));
  const publisher = path.join(work, `zyr-data-patcher-tools-${version}-linux-x64`, 'zyr-publish');
  execFileSync(publisher, [tree, path.join(work, 'www', 'build')]);
});

test('npx zyr-patch installs and verifies a small build with the packed module and tools', async (t) => {
  const help = run('npx', ['--no-install', 'zyr-patch', '--help']);
  assert.strictEqual(help.status, 0, help.stderr);
  assert.match(help.stdout, /^Usage: zyr-patch/);

  const tools = path.join(work, `zyr-data-patcher-tools-${version}-linux-x64`);
  assert.deepStrictEqual(fs.readdirSync(tools).sort(), ['setwell', 'zyr-publish']);
  const server = await startNginx({ root: path.join(work, 'www') });
  t.after(() => server.stop());

  const game = path.join(work, 'game');
  const update = run('npx', ['--no-install', 'zyr-patch', 'update', ...locations(server.url), game]);
  assert.strictEqual(update.status, 0, update.stderr);
  const verify = run('npx', ['--no-install', 'zyr-patch', 'verify', '--deep', game]);
  assert.strictEqual(verify.status, 0, verify.stderr + verify.stdout);
  // Damage must show: the packed build is not a stub that passes everything.
  const archive = path.join(game, 'Data.p4k');
  const bytes = fs.readFileSync(archive);
  bytes[bytes.length >> 1] ^= 0xff;
  fs.writeFileSync(archive, bytes);
  assert.strictEqual(run('npx', ['--no-install', 'zyr-patch', 'verify', '--deep', game]).status, 5);
});

test('an ES import and a launcher type-checked under strict reach the installed package', () => {
  const esm = run(process.execPath, ['--input-type=module', '-e',
    "import { Installer, version } from 'zyr-data-patcher';" +
    "import { install } from 'zyr-data-patcher/earlier';" +
    'console.log(typeof Installer, typeof install, version);']);
  assert.strictEqual(esm.status, 0, esm.stderr);
  assert.strictEqual(esm.stdout.trim(), `function function ${version}`);

  // The clone's typescript checks the launcher against the typings the package installed.
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  fs.copyFileSync(path.join(__dirname, 'launcher.mts'), path.join(project, 'launcher.mts'));
  fs.writeFileSync(path.join(project, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', types: [],
      outDir: 'out', noEmitOnError: true,
    },
    files: ['launcher.mts'],
  }));
  const compiled = run(process.execPath, [tsc, '-p', 'tsconfig.json']);
  assert.strictEqual(compiled.status, 0, compiled.stdout + compiled.stderr);
  const game = path.join(work, 'ts-game');
  fs.mkdirSync(game);
  const ran = run(process.execPath, [path.join(project, 'out', 'launcher.mjs'), game]);
  assert.strictEqual(ran.status, 0, ran.stderr);
  assert.strictEqual(JSON.parse(ran.stdout).refusal, 'Manifest URL cannot be empty');
});

// What each packed binary may take from the system it loads on: glibc and the host's Node-API
// (Linux); system DLLs (Windows: Node-API comes from the host executable through a delay load).
const kLinuxLibraries = new Set(['libc.so.6', 'libm.so.6', 'libpthread.so.0', 'libdl.so.2', 'ld-linux-x86-64.so.2']);
const kWindowsDlls = new Set(['advapi32.dll', 'bcrypt.dll', 'crypt32.dll', 'kernel32.dll', 'msvcrt.dll',
  'ntdll.dll', 'secur32.dll', 'user32.dll', 'ws2_32.dll']);

function packedBinaries() {
  const extracted = path.join(work, 'binaries');
  fs.mkdirSync(extracted, { recursive: true });
  execFileSync('tar', ['-xzf', tarball, '-C', extracted]);
  execFileSync('tar', ['-xzf', toolsArchive, '-C', extracted]);
  const tools = path.join(extracted, `zyr-data-patcher-tools-${version}-linux-x64`);
  const binaries = [
    ...platforms.flatMap((p) => [`package/prebuilds/${p}/zyr-data-patcher.napi.node`,
      `package/earlier/prebuilds/${p}/zyr-data-patcher-earlier.napi.node`])
      .map((f) => ({ file: path.join(extracted, f), windows: f.includes('win32'), module: true })),
    ...['setwell', 'zyr-publish'].map((f) => ({ file: path.join(tools, f), windows: false, module: false })),
  ];
  return binaries;
}

function tool(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 28 });
  assert.strictEqual(result.status, 0, result.stderr);
  return result.stdout;
}

test('each packed binary needs nothing from the system but its allow list', () => {
  for (const { file, windows, module } of packedBinaries()) {
    const name = path.relative(work, file);
    if (windows) {
      const imported = [...tool('x86_64-w64-mingw32-objdump', ['-p', file]).matchAll(/DLL Name: (\S+)/g)]
        .map((m) => m[1].toLowerCase());
      assert.ok(imported.includes('kernel32.dll'), `${name}: no import table read`);
      assert.deepStrictEqual(imported.filter((dll) => !kWindowsDlls.has(dll)), [], name);
      continue;
    }
    const needed = [...tool('readelf', ['-d', file]).matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
    assert.ok(needed.includes('libc.so.6'), `${name}: no dynamic section read`);
    assert.deepStrictEqual(needed.filter((lib) => !kLinuxLibraries.has(lib)), [], name);
    // Weak references resolve to nothing where absent; only strong ones must be found.
    const strong = tool('nm', ['-D', '--undefined-only', file]).split('\n')
      .map((line) => /^\s+U (\S+)$/.exec(line)).filter(Boolean).map((m) => m[1]);
    const allowed = (symbol) => /@GLIBC_[\d.]+$/.test(symbol) || (module && /^napi_\w+$/.test(symbol));
    assert.ok(strong.some(allowed), `${name}: no undefined symbols read`);
    assert.deepStrictEqual(strong.filter((symbol) => !allowed(symbol)), [], name);
  }
});

// Serves www/ over HTTPS on 127.0.0.1 with single byte ranges, under a certificate for that
// address from a certificate authority of its own; resolves with { url, ca, close }.
async function startHttpsServer(t) {
  const dir = path.join(work, 'tls');
  fs.mkdirSync(dir, { recursive: true });
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=test authority',
    '-keyout', 'ca.key', '-out', 'ca.crt');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr');
  fs.writeFileSync(path.join(dir, 'ext'), 'subjectAltName=IP:127.0.0.1\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'ext', '-out', 'server.crt');
  const server = require('https').createServer({
    key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.crt')),
  }, (request, response) => {
    const file = path.join(work, 'www', path.normalize(decodeURIComponent(request.url.split('?')[0])));
    if (!file.startsWith(path.join(work, 'www')) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    const body = fs.readFileSync(file);
    const range = /^bytes=(\d+)-(\d*)$/.exec(request.headers.range || '');
    if (!range) {
      response.writeHead(200, { 'Content-Length': body.length }).end(body);
      return;
    }
    const first = Number(range[1]);
    const last = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
    response.writeHead(206, { 'Content-Length': last - first + 1,
      'Content-Range': `bytes ${first}-${last}/${body.length}` }).end(body.subarray(first, last + 1));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { url: `https://127.0.0.1:${server.address().port}`, ca: path.join(dir, 'ca.crt') };
}

// The prebuild's TLS is its own: it must check servers against the distribution's bundle, read at
// run time. A private mount namespace puts the test authority where Debian keeps the bundle.
test('HTTPS checks the server against the CA bundle at the distribution\'s place', async (t) => {
  const bundle = '/etc/ssl/certs/ca-certificates.crt';
  const probe = spawnSync('unshare', ['-m', 'true']);
  if (probe.status !== 0 || !fs.existsSync(bundle)) return t.skip('needs root for a mount namespace and a Debian bundle');
  const server = await startHttpsServer(t);
  const cases = [
    { name: 'the system bundle, which lacks the test authority', mount: '', code: 1, error: /certificate/i },
    { name: 'the test authority in the bundle\'s place', mount: `mount --bind '${server.ca}' '${bundle}' && `, code: 0 },
  ];
  for (const c of cases) {
    const game = path.join(work, `game-https-${c.code}`);
    const command = [...locations(server.url), game].map((a) => `'${a}'`).join(' ');
    // Asynchronous: the server answers from this process.
    const result = await runAsync('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
      `${c.mount}exec npx --no-install zyr-patch update ${command}`]);
    assert.strictEqual(result.status, c.code, `${c.name}: ${result.stderr}`);
    if (c.error) assert.match(result.stderr, c.error, c.name);
    else assert.strictEqual(run('npx', ['--no-install', 'zyr-patch', 'verify', game]).status, 0, c.name);
  }
});
