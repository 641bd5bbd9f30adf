'use strict';
// What zyr-patch shows of a run: a bar redrawn in place on a terminal, plain lines at most about
// once a second otherwise, or one JSON object per line for other programs.
const cliProgress = require('cli-progress');
const { formatBytes, formatRate, formatDuration, RateMeter } = require('./units');

const kStageLabels = {
  'open-p4k': 'Opening the archive',
  'retrieve-local-file-list': 'Reading the local file list',
  'retrieve-remote-file-list': 'Downloading the manifest',
  'compute-file-list-difference': 'Comparing the builds',
  'update-loose-files': 'Updating loose files',
  'update-p4k-structure': 'Rearranging the archive',
  'update-files-inside-p4k': 'Downloading into the archive',
  verify: 'Verifying',
  'prepare-repair': 'Preparing the repair',
};
const kDownloadStages = new Set(['retrieve-remote-file-list', 'update-loose-files', 'update-files-inside-p4k']);
const kLabelWidth = Math.max(...Object.values(kStageLabels).map((l) => l.length));
const kPlainIntervalMs = 1000;

function isDownloadStage(stage) {
  return kDownloadStages.has(stage);
}

// "installer@update-loose-files-progress" -> { stage: 'update-loose-files', kind: 'progress' }
function parseEventName(name) {
  const match = /^installer@(.+)-(start|end|progress)$/.exec(name);
  return match ? { stage: match[1], kind: match[2] } : null;
}

// Bytes done and to do of a progress payload, with files where the stage counts them.
function figuresOf(payload) {
  if ('bytesDone' in payload) {
    return { done: payload.bytesDone, total: payload.bytesTotal,
      filesDone: payload.filesDone, filesTotal: payload.filesTotal };
  }
  return { done: payload.downloaded, total: payload.total,
    filesDone: payload.filesDone, filesTotal: payload.filesTotal };
}

// Figures, rate and time left of the stage that runs; the terminal and plain reporters share it.
class StageTracker {
  constructor(now = Date.now) {
    this.now = now;
    this.stage = null;
    this.meter = new RateMeter();
  }

  start(stage) {
    this.stage = stage;
    this.figures = null;
    this.earlier = { total: 0, filesTotal: 0 };
    this.startedAt = this.now();
    this.meter.reset();
  }

  progress(payload) {
    const previous = this.figures;
    this.figures = figuresOf(payload);
    // The loose-file stage downloads in two passes (changed files, then missing ones), each
    // counting from 0: the stage's summary counts both.
    if (previous && (this.figures.total !== previous.total || this.figures.filesTotal !== previous.filesTotal)
        && this.figures.done < previous.done) {
      this.earlier.total += previous.total;
      this.earlier.filesTotal += previous.filesTotal || 0;
    }
    this.meter.add(this.now(), this.figures.done);
  }

  label() {
    return kStageLabels[this.stage] || this.stage;
  }

  // The parts of a status line, each with its weight (the lightest go first where the line is
  // too long): sizes, files, rate, time left; [] before any progress.
  parts({ paused }) {
    const f = this.figures;
    if (!f) return [];
    const parts = [];
    if (f.total > 0) parts.push({ text: `${formatBytes(f.done)} / ${formatBytes(f.total)}`, weight: 9 });
    if (f.filesTotal !== undefined && f.filesTotal > 0) {
      parts.push({ text: `${f.filesDone}/${f.filesTotal} files`, weight: 2 });
    }
    if (paused) {
      parts.push({ text: 'PAUSED (r resumes)', weight: 10 });
    } else if (f.total > 0 && f.done < f.total) {
      const rate = this.meter.rate(this.now());
      if (rate > 0) parts.push({ text: formatRate(rate), weight: 6 });
      parts.push({ text: `${rate > 0 ? formatDuration((f.total - f.done) / rate) : '--:--'} left`, weight: 4 });
    }
    return parts;
  }

  // What a finished stage did: its whole size and files, its time and mean rate.
  summary() {
    const f = this.figures;
    const seconds = this.elapsedSeconds();
    const parts = [];
    const total = f ? this.earlier.total + f.total : 0;
    const files = f ? this.earlier.filesTotal + (f.filesTotal || 0) : 0;
    if (total > 0) parts.push(formatBytes(total));
    if (files > 0) parts.push(`${files} file${files === 1 ? '' : 's'}`);
    parts.push(`${seconds.toFixed(1)} s`);
    if (total > 0 && seconds >= 0.5) parts.push(formatRate(total / seconds));
    return parts.join(', ');
  }

  fraction() {
    const f = this.figures;
    if (!f) return 0;
    if (f.total > 0) return Math.min(f.done / f.total, 1);
    return f.filesTotal > 0 ? Math.min(f.filesDone / f.filesTotal, 1) : 0;
  }

  elapsedSeconds() {
    return (this.now() - this.startedAt) / 1000;
  }
}

// One line per stage: the running stage's bar is redrawn in place and ends with a newline, so
// each finished stage stays on screen above the running one.
class TerminalReporter {
  constructor(stream) {
    this.stream = stream;
    this.tracker = new StageTracker();
    this.bar = null;
    this.finished = false;
    this.state = { paused: false, cancelling: false, limit: 0 };
  }

  // Fits the line to the terminal: the bar takes what the figures leave, up to 30 columns; where
  // even 10 do not fit, the lightest figures go first.
  format(options, params) {
    const t = this.tracker;
    const label = t.label().padEnd(kLabelWidth);
    const pct = `${Math.floor(params.progress * 100)}%`.padStart(4);
    let parts;
    if (this.finished) {
      parts = [{ text: t.summary(), weight: 10 }];
    } else {
      parts = t.parts(this.state);
      if (parts.length === 0) parts.push({ text: formatDuration(t.elapsedSeconds()), weight: 10 });
      if (this.state.cancelling) parts.push({ text: 'cancelling', weight: 10 });
      if (this.state.limit > 0 && isDownloadStage(t.stage)) {
        parts.push({ text: `limit ${formatRate(this.state.limit)}`, weight: 3 });
      }
    }
    const text = (barsize) => {
      const bar = barsize > 0 ? ` ${cliProgress.Format.BarFormat(params.progress, { ...options, barsize })}` : '';
      return `${label}${bar} ${pct}  ${parts.map((p) => p.text).join('  ')}`;
    };
    const room = () => (params.maxWidth || 80) - 2 - text(0).length;
    while (room() < 10 && parts.length > 1) {
      const lightest = parts.reduce((a, b) => (b.weight < a.weight ? b : a));
      parts = parts.filter((p) => p !== lightest);
    }
    return text(Math.max(0, Math.min(30, room())));
  }

  openBar(value) {
    this.bar = new cliProgress.SingleBar({
      stream: this.stream,
      format: (options, params) => this.format(options, params),
      hideCursor: true,
      fps: 5,
      barCompleteChar: '\u2588',
      barIncompleteChar: '\u2591',
    });
    this.bar.start(1, value);
  }

  closeBar({ clear = false } = {}) {
    if (!this.bar) return;
    // The bar library puts the cursor back where the bar started; a cleared line is then free.
    this.bar.options.clearOnComplete = clear;
    this.bar.stop();
    this.bar = null;
  }

  message(text) {
    if (!this.bar) {
      this.stream.write(`${text}\n`);
      return;
    }
    const value = this.bar.getProgress();
    this.closeBar({ clear: true });
    this.stream.write(`${text}\n`);
    this.openBar(value);
  }

  onEvent(name, payload) {
    const parsed = parseEventName(name);
    if (!parsed) return;
    if (parsed.kind === 'start') {
      this.closeBar();
      this.tracker.start(parsed.stage);
      this.finished = false;
      this.openBar(0);
    } else if (parsed.kind === 'progress') {
      this.tracker.progress(payload);
      if (this.bar) this.bar.update(this.tracker.fraction());
    } else if (parsed.kind === 'end' && this.bar) {
      this.finished = true;
      this.bar.update(1);
      this.closeBar();
    }
  }

  onNotice(kind, detail) {
    if (kind === 'paused') this.state.paused = true;
    if (kind === 'resumed') this.state.paused = false;
    if (kind === 'cancelling') this.state.cancelling = true;
    if (kind === 'limit') this.state.limit = detail;
    if (kind === 'message') this.message(detail);
    else if (this.bar) this.bar.render();
  }

  finish() {
    this.closeBar();
  }
}

// Lines for logs and pipes: each stage's start and end, its figures at most once a second.
class PlainReporter {
  constructor(stream, now = Date.now) {
    this.stream = stream;
    this.now = now;
    this.tracker = new StageTracker(now);
    this.lastLine = 0;
    this.paused = false;
  }

  line(text) {
    this.stream.write(`${text}\n`);
  }

  onEvent(name, payload) {
    const parsed = parseEventName(name);
    if (!parsed) return;
    if (parsed.kind === 'start') {
      this.tracker.start(parsed.stage);
      this.lastLine = this.now();
      this.line(`${this.tracker.label()} ...`);
    } else if (parsed.kind === 'progress') {
      this.tracker.progress(payload);
      if (this.now() - this.lastLine >= kPlainIntervalMs) {
        this.lastLine = this.now();
        const parts = this.tracker.parts({ paused: this.paused });
        if (parts.length > 0) this.line(`  ${parts.map((p) => p.text).join(', ')}`);
      }
    } else if (parsed.kind === 'end') {
      this.line(`  done (${this.tracker.summary()})`);
    }
  }

  onNotice(kind, detail) {
    if (kind === 'paused') { this.paused = true; this.line('Paused.'); }
    if (kind === 'resumed') { this.paused = false; this.line('Resumed.'); }
    if (kind === 'cancelling') this.line('Cancelling ...');
    if (kind === 'limit') this.line(detail > 0 ? `Bandwidth limit ${formatRate(detail)}.` : 'No bandwidth limit.');
    if (kind === 'message') this.line(detail);
  }

  finish() {}
}

// Every event of the module as it came, then the tool's own notices and its end, one JSON object
// per line: { "event": name, "payload": {...} }.
class JsonReporter {
  constructor(stream) {
    this.stream = stream;
  }

  emit(event, payload) {
    this.stream.write(`${JSON.stringify({ event, payload, time: new Date().toISOString() })}\n`);
  }

  onEvent(name, payload) {
    this.emit(name, payload);
  }

  onNotice(kind, detail) {
    if (kind === 'message') return;
    this.emit(`zyr-patch@${kind}`, kind === 'limit' ? { bytesPerSecond: detail } : {});
  }

  finish(end) {
    this.emit('zyr-patch@end', end);
  }
}

function makeReporter({ json, stream }) {
  if (json) return new JsonReporter(stream);
  return stream.isTTY ? new TerminalReporter(stream) : new PlainReporter(stream);
}

module.exports = { makeReporter, StageTracker, PlainReporter, parseEventName, isDownloadStage };
