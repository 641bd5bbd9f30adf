'use strict';
// Run by the Windows node under Wine: calls createInstallationDirectory and createEmptySparseFile
// on each case below a directory and writes what each answered, as JSON, for the test on Linux
// to judge (node.exe's own output goes through a file there anyway).
//   node module_functions_probe.js MODULE DIR RESULT.json
const fs = require('fs');
const path = require('path');

const [modulePath, dir, resultFile] = process.argv.slice(2);
const { createInstallationDirectory, createEmptySparseFile } = require(modulePath);

function outcome(fn) {
  try {
    return { returned: fn() === undefined ? 'undefined' : 'a value' };
  } catch (e) {
    return { thrown: `${e.constructor.name}: ${e.message}` };
  }
}

fs.writeFileSync(path.join(dir, 'file'), 'x');
fs.mkdirSync(path.join(dir, 'existing'));
const directories = {
  'new parents, a name beyond ASCII': `${dir}\\Spiele\\Zyr-ü-直`,
  'forward slashes': `${dir}/slashes/below`,
  'an empty path': '',
  'a relative path': 'relative\\dir',
  'a file in the way': `${dir}\\file\\sub`,
  'an existing directory': `${dir}\\existing`,
  'a component of 300 characters': `${dir}\\long\\${'n'.repeat(300)}`,
};
const files = {
  'size 0': [`${dir}\\zero.bin`, 0],
  'a directory in the way': [`${dir}\\existing`, 1],
  'a NUL character': [`${dir}\\nul\0`, 1],
  'a missing directory': [`${dir}\\missing\\file.bin`, 1],
};
const results = { directories: {}, files: {} };
for (const [name, p] of Object.entries(directories)) {
  results.directories[name] = outcome(() => createInstallationDirectory(p));
}
for (const [name, [p, size]] of Object.entries(files)) {
  results.files[name] = createEmptySparseFile(p, size);
}
fs.writeFileSync(resultFile, JSON.stringify(results));
