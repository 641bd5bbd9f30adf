// ES module entry of the earlier build: the same module object as require('zyr-data-patcher/earlier').
import binding from './earlier.js';

export const { install, version } = binding;
export default binding;
