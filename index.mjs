// ES module entry: the same module object as require('zyr-data-patcher').
import binding from './index.js';

export const { Installer, createInstallationDirectory, createEmptySparseFile, version } = binding;
export default binding;
