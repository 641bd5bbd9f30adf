'use strict';
// Command-line pieces the demo and the benchmarks share.
const { InvalidArgumentError, CommanderError } = require('commander');

// A commander argument parser for a whole number of at least `minimum`.
function wholeNumber(name, minimum) {
  return (text) => {
    const value = Number(text);
    if (!/^\d+$/.test(text) || !Number.isSafeInteger(value) || value < minimum) {
      throw new InvalidArgumentError(`${name} must be a whole number of at least ${minimum}.`);
    }
    return value;
  };
}

// The options of `argv` by `program` (made with exitOverride), or null when the program is to end
// without running: after --help with exit code 0, after a usage error (commander has said what)
// with 2.
function parseCommandLine(program, argv) {
  try {
    program.parse(argv);
    return program.opts();
  } catch (error) {
    if (!(error instanceof CommanderError)) throw error;
    process.exitCode = error.exitCode === 0 ? 0 : 2;
    return null;
  }
}

module.exports = { wholeNumber, parseCommandLine };
