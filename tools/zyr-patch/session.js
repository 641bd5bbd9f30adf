'use strict';
// One run of an Installer for zyr-patch: the module's events to the reporter, the keyboard and
// Ctrl-C to the run, the settings held across stages, the outcome as an exit code.
const { parseEventName, isDownloadStage } = require('./reporters');
const kExit = { done: 0, failed: 1, usage: 2, cancelled: 3, diskFull: 4, damaged: 5, inUse: 6 };

// Stepping the limit with +/-: doubled or halved, never below this.
const kMinimumLimit = 64 * 1024;

function exitCodeOfError(error) {
  const code = error && error.code;
  if (code === 'ERR_DISK_FULL') return kExit.diskFull;
  if (code === 'ERR_IN_USE') return kExit.inUse;
  return kExit.failed;
}

// Runs `begin(installer)` on a new Installer and resolves with { exitCode, error, result } when
// the run ends. `kind` is 'update', 'verify' or 'repair': a verify takes only a cancel.
function runInstaller({ Installer, kind, installation, manifest, store, options, reporter,
  input, onSignal, begin }) {
  return new Promise((resolve) => {
    let ended = false;
    let cancelling = false;
    const settings = { ...options };
    let installer;

    const end = (outcome) => {
      if (ended) return;
      ended = true;
      detachInput();
      reporter.finish({ exitCode: outcome.exitCode,
        error: outcome.error ? outcome.error.message : null, result: outcome.result || null });
      resolve(outcome);
    };

    const cancel = () => {
      if (cancelling) {
        // A second request: the archive is resumable at any moment, so leaving at once is safe.
        reporter.onNotice('message', 'Stopped at once; the next run resumes.');
        end({ exitCode: kExit.cancelled, error: null, immediate: true });
        return;
      }
      cancelling = true;
      installer.cancel();
      reporter.onNotice('cancelling');
      reporter.onNotice('message', 'Cancelling: the run stops at the next safe point (press again to stop at once).');
    };

    const setOption = (key, value) => {
      settings[key] = value;
      installer.setOption(key, value);
    };

    const changeLimit = (direction, measuredRate) => {
      const current = settings.maximumDownloadBandwidth || 0;
      let next;
      if (direction > 0) {
        if (current === 0) return;
        next = current * 2;
      } else {
        const base = current > 0 ? current : Math.max(measuredRate, 2 * kMinimumLimit);
        next = Math.max(Math.floor(base / 2), kMinimumLimit);
      }
      setOption('maximumDownloadBandwidth', next);
      reporter.onNotice('limit', next);
    };

    const onKey = (key) => {
      if (ended) return;
      if (key === '\u0003' || key === 'c' || key === 'q') {
        cancel();
        return;
      }
      if (kind === 'verify' || cancelling) return;
      const state = installer.getState();
      if (key === 'p' && state === 'installing') {
        installer.pause();
        reporter.onNotice('paused');
      } else if (key === 'r' && state === 'paused') {
        installer.resume();
        reporter.onNotice('resumed');
      } else if (key === '+' || key === '=') {
        changeLimit(+1, 0);
      } else if (key === '-' || key === '_') {
        changeLimit(-1, reporter.tracker ? reporter.tracker.meter.rate(Date.now()) : 0);
      }
    };

    const detachInput = input.attach(onKey);
    onSignal(() => onKey('\u0003'));

    installer = new Installer(installation, manifest, store, options, (error, result) => {
      if (error) end({ exitCode: exitCodeOfError(error), error });
      else end({ exitCode: kExit.done, error: null, result });
    });
    installer.setProgressCallback((name, payload) => {
      if (ended) return;
      const parsed = parseEventName(name);
      if (parsed && parsed.kind === 'start' && isDownloadStage(parsed.stage)) {
        // Each download stage starts from the constructor's options: carry the changes into it.
        for (const [key, value] of Object.entries(settings)) {
          if (value !== options[key]) installer.setOption(key, value);
        }
      }
      reporter.onEvent(name, payload);
      if (name === 'installer@canceled') end({ exitCode: kExit.cancelled, error: null });
    });
    if (options.maximumDownloadBandwidth > 0) reporter.onNotice('limit', options.maximumDownloadBandwidth);
    try {
      begin(installer);
    } catch (error) {
      end({ exitCode: kExit.failed, error });
    }
  });
}

// Keys from a terminal, one at a time, without echo; nothing when the input is not a terminal.
function terminalInput(stream) {
  return {
    attach(onKey) {
      if (!stream.isTTY) return () => {};
      stream.setRawMode(true);
      stream.setEncoding('utf8');
      const listener = (chunk) => {
        for (const key of chunk) onKey(key);
      };
      stream.on('data', listener);
      stream.resume();
      return () => {
        stream.off('data', listener);
        stream.setRawMode(false);
        stream.pause();
      };
    },
  };
}

module.exports = { runInstaller, terminalInput, kExit, exitCodeOfError };
