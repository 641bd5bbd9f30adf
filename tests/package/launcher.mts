// A launcher's use of the module, type-checked under strict and run as an ES module. It prints
// one JSON line with what it saw.
import { Installer, type FailureCode, type TransferOptions } from 'zyr-data-patcher';
import { install } from 'zyr-data-patcher/earlier';

// What a launcher gets from its runtime's types; the module's typings need no more.
declare const process: { argv: string[] };

const [installationPath] = process.argv.slice(2);
if (!installationPath) throw new Error('usage: launcher <empty directory>');

const seen: Record<string, unknown> = {};

try {
  // The runtime turns a missing manifest into this refusal; the typings let a caller try it.
  new Installer(installationPath, null as never, { url: 'http://127.0.0.1:9/s' }, null, () => {});
} catch (error) {
  seen.refusal = error instanceof ReferenceError ? error.message : String(error);
}

const options: TransferOptions | null = null;
const verified = await new Promise<{ clean: boolean; state: string }>((resolve, reject) => {
  const installer = new Installer(installationPath, { url: 'http://127.0.0.1:9/m', suffix: 2 },
    { url: 'http://127.0.0.1:9/s' }, options, (error, report) => {
      if (error) {
        const code: FailureCode = error.code;
        reject(new Error(`${code}: ${error.message}`));
        return;
      }
      resolve({ clean: report !== undefined && 'clean' in report && report.clean, state: installer.getState() });
    });
  installer.setProgressCallback((name, payload) => {
    if (name === 'installer@verify-progress' && 'filesTotal' in payload) seen.filesTotal = payload.filesTotal;
  });
  installer.verify({ deep: false });
  const names: string[] = [];
  new Installer(installationPath, { url: 'u' }, { url: 'u' }, undefined, () => {})
    .setProgressCallback((name) => { names.push(name); });
});
seen.verify = verified;

seen.earlier = await new Promise<string>((resolve) => {
  install({ installationPath: '' }, { url: 'http://127.0.0.1:9/s', manifestId: 'm' }, null, (error) => {
    resolve(error ? error.message : 'no error');
  });
});

console.log(JSON.stringify(seen));
