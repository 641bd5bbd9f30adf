'use strict';
// Sizes, rates and durations as people read and type them.

const kUnits = { '': 1, k: 1024, m: 1024 ** 2, g: 1024 ** 3 };

// "500k", "2M", "1.5m", "1G" or plain bytes (per second), as curl's --limit-rate takes them;
// 0 means no limit. null when the text is not such a size.
function parseRate(text) {
  const match = /^\s*(\d+(?:\.\d+)?)\s*([kmg]?)(?:i?b)?(?:\/s)?\s*$/i.exec(String(text));
  if (!match) return null;
  const bytes = Math.round(Number(match[1]) * kUnits[match[2].toLowerCase()]);
  return Number.isSafeInteger(bytes) ? bytes : null;
}

function formatBytes(bytes) {
  if (!Number.isFinite(bytes)) return '?';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(value < 10 ? 2 : 1)} ${units[unit]}`;
}

function formatRate(bytesPerSecond) {
  return `${formatBytes(Math.round(bytesPerSecond))}/s`;
}

function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '--:--';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const pad = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${pad(m)}:${pad(s % 60)}`;
}

// The rate over the last few seconds of (time, bytes) samples: steadier than the last step and
// quicker than the run's average to show a change of the limit or a pause.
class RateMeter {
  constructor(windowMs = 5000) {
    this.windowMs = windowMs;
    this.samples = [];
  }

  reset() {
    this.samples = [];
  }

  add(nowMs, bytes) {
    const last = this.samples[this.samples.length - 1];
    // A stage that starts over (or a byte count that went back) starts a new window.
    if (last && bytes < last.bytes) this.samples = [];
    this.samples.push({ t: nowMs, bytes });
    while (this.samples.length > 2 && nowMs - this.samples[1].t >= this.windowMs) this.samples.shift();
  }

  // Bytes per second, 0 until two samples lie some time apart.
  rate(nowMs) {
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    // Time since the last sample counts too, so a stalled or paused transfer shows its drop.
    const span = Math.max(nowMs, last.t) - first.t;
    return span < 250 ? 0 : ((last.bytes - first.bytes) * 1000) / span;
  }
}

module.exports = { parseRate, formatBytes, formatRate, formatDuration, RateMeter };
