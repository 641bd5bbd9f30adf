'use strict';
// zyr-patch on a real terminal (tmux): the bar, the keys, Ctrl-C, against nginx and against
// stages scripted by the installation path.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { scriptedModulePath, readEcho } = require('./helpers');
const { runCli, servedBuild, randomFiles, TerminalSession, tmuxUnavailableReason, sleep } =
  require('./zyr_patch_support');
const { nginxUnavailableReason } = require('../servers/nginx');

const kTmuxMissing = tmuxUnavailableReason();
const kBandwidthCommand = 4;  // the option command of maximumDownloadBandwidth

// The archive stage's line and the bytes it shows done, or null before it shows any.
function archiveLine(screen) {
  const line = screen.split('\n').find((l) => l.startsWith('Downloading into the archive'));
  const match = line && /(\d+(?:\.\d+)?) (B|KiB|MiB) \/ /.exec(line);
  if (!match) return null;
  const scale = { B: 1, KiB: 1024, MiB: 1024 * 1024 }[match[2]];
  return { line, done: Number(match[1]) * scale };
}

test('on a terminal the bar moves, p pauses the archive download, r resumes, c cancels with 3 and the next run resumes',
  { skip: kTmuxMissing || nginxUnavailableReason() || false, timeout: 180000 }, async (t) => {
    const build = await servedBuild(t, randomFiles(12, 1024 * 1024));
    const session = new TerminalSession(t);
    session.start(['update', build.installation, ...build.locations, '--limit-rate', '2M', '--connections', '2']);

    const first = await session.waitFor(archiveLine, 'the archive download');
    assert.match(first.line, /[\u2588\u2591]{5,}/, 'a bar is drawn');
    const moved = await session.waitFor((s) => {
      const now = archiveLine(s);
      return now && now.done > first.done && now;
    }, 'the bar to move');
    assert.match(session.screen(), /^Opening the archive .* 100% /m, 'finished stages stay above');

    session.send('p');
    const paused = await session.waitFor((s) => /PAUSED/.test(s) && archiveLine(s), 'the pause');
    assert.ok(paused.done >= moved.done);
    // Transfers still running when the pause came are stopped; then nothing more arrives.
    await sleep(1000);
    const held = archiveLine(session.screen());
    await sleep(2000);
    assert.strictEqual(archiveLine(session.screen()).done, held.done, 'no bytes while paused');

    session.send('r');
    await session.waitFor((s) => !/PAUSED/.test(s) && archiveLine(s).done > held.done, 'the resumed download');

    session.send('c');
    assert.strictEqual(await session.waitForExit(), 3);
    assert.match(session.screen(), /^Cancelled; the next run resumes where this one stopped\.$/m);

    const before = build.fetched();
    const resumed = await runCli(['update', build.installation, ...build.locations]);
    assert.strictEqual(resumed.code, 0, resumed.stderr);
    assert.ok(build.fetched() - before < build.objectBytes());
    assert.strictEqual((await runCli(['verify', build.installation, '--deep'])).code, 0);
  });

test('- and + halve and double the bandwidth limit, and the limit holds into the next download stage',
  { skip: kTmuxMissing || false, timeout: 60000 }, async (t) => {
    const session = new TerminalSession(t);
    // Scripted stages: the loose-file and archive downloads are loops that echo every command.
    session.start(['update', 'run;loop@5:3000;loop@7:3000;echo@0:echo.txt', '--manifest', 'http://127.0.0.1:9/m',
      '--store', 'http://127.0.0.1:9/o', '--limit-rate', '1M'], { env: { ZYR_PATCH_MODULE: scriptedModulePath } });
    await session.waitFor((s) => /^Updating loose files .*limit 1\.00 MiB\/s/m.test(s), 'the loose-file stage');
    session.send('-');
    await session.waitFor((s) => /limit 512\.0 KiB\/s/.test(s), 'the halved limit');
    session.send('-');
    await session.waitFor((s) => /limit 256\.0 KiB\/s/.test(s), 'the halved limit');
    session.send('+');
    await session.waitFor((s) => /^Downloading into the archive .*limit 512\.0 KiB\/s/m.test(s), 'the archive stage');
    assert.strictEqual(await session.waitForExit(), 0);

    const echo = path.join(session.dir, 'echo.txt');
    const limits = readEcho(echo).filter(([code]) => code === kBandwidthCommand).map(([, value]) => value);
    // Three steps taken by the loose-file stage, then the limit again for the archive stage, which
    // would otherwise start from the constructor's 1 MiB/s.
    assert.deepStrictEqual(limits, [524288, 262144, 524288, 524288]);
  });

test('Ctrl-C cancels at the next safe point; a second Ctrl-C leaves at once with 3',
  { skip: kTmuxMissing || false, timeout: 60000 }, async (t) => {
    const session = new TerminalSession(t);
    // The structure stage works for 30 s and takes no command meanwhile.
    session.start(['update', 'run;busy@6:30000', '--manifest', 'http://127.0.0.1:9/m', '--store', 'http://127.0.0.1:9/o'],
      { env: { ZYR_PATCH_MODULE: scriptedModulePath } });
    await session.waitFor((s) => /^Rearranging the archive/m.test(s), 'the structure stage');
    session.send('C-c');
    await session.waitFor((s) => /^Cancelling: /m.test(s), 'the cancel');
    await sleep(1000);
    assert.strictEqual(session.exitCode(), null, 'the first Ctrl-C waits for a safe point');
    session.send('C-c');
    assert.strictEqual(await session.waitForExit(15000), 3);
    assert.match(session.screen(), /^Stopped at once; the next run resumes\.$/m);
    assert.doesNotMatch(session.screen(), /^Cancelled;/m, 'one farewell, not two');
    assert.doesNotMatch(session.screen(), /^Up to date\./m, 'nothing after it claims success');
  });
