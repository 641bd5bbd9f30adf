'use strict';
// Generated game trees for the demo and the benchmarks: build 1 of a given size from a seed, and
// build 2 derived from it (files grown, shrunk, removed, added; loose files changed, removed,
// added). The same seed gives the same bytes on every machine.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const KiB = 1024;
const MiB = 1024 * KiB;
// Large random files are written in pieces of this size.
const kWriteChunk = 4 * MiB;
// What zyr-publish is told to keep beside the archive.
const kLoosePatterns = ['Bin/*', 'Docs/*'];

// sfc32, seeded from the SHA-256 of a text key: fast in 32-bit arithmetic, and the same key gives
// the same bytes on every machine.
class Random {
  constructor(key) {
    const digest = crypto.createHash('sha256').update(String(key)).digest();
    [this.a, this.b, this.c, this.d] = [0, 4, 8, 12].map((offset) => digest.readInt32LE(offset));
  }

  next() {
    const t = (((this.a + this.b) | 0) + this.d) | 0;
    this.d = (this.d + 1) | 0;
    this.a = this.b ^ (this.b >>> 9);
    this.b = (this.c + (this.c << 3)) | 0;
    this.c = (((this.c << 21) | (this.c >>> 11)) + t) | 0;
    return t >>> 0;
  }

  // Fills `buffer` with random bytes; its byteOffset must be a multiple of 4.
  fill(buffer) {
    const words = new Uint32Array(buffer.buffer, buffer.byteOffset, buffer.length >>> 2);
    for (let i = 0; i < words.length; ++i) words[i] = this.next();
    for (let i = words.length * 4; i < buffer.length; ++i) buffer[i] = this.next() & 0xff;
    return buffer;
  }

  below(n) {
    return Math.floor((this.next() / 2 ** 32) * n);
  }

  between(low, high) {
    return low + this.below(high - low + 1);
  }

  pick(list) {
    return list[this.below(list.length)];
  }
}

// ---- What a build holds ------------------------------------------------------------------------

const kWords = [
  'barrel', 'crate', 'door', 'wall', 'tree', 'rock', 'lamp', 'bridge', 'gate', 'tower', 'torch',
  'wagon', 'helmet', 'boots', 'sword', 'shield', 'coin', 'key', 'chest', 'ladder', 'window', 'roof',
  'fence', 'well', 'cart', 'banner', 'stone', 'plank', 'rope', 'anvil', 'health', 'speed', 'mass',
  'radius', 'damage', 'range', 'light', 'heavy', 'color', 'scale',
];
// Folders by kind of content, each with the extensions its files take.
const kFolders = {
  text: [
    ['Data/Config', ['xml']], ['Data/Scripts/Entities', ['lua']], ['Data/Scripts/AI', ['lua']],
    ['Data/Localization/english', ['ini']], ['Data/Localization/german', ['ini']],
    ['Data/Materials/Props', ['mat']], ['Data/UI/Layouts', ['xml', 'cfg']],
  ],
  json: [
    ['Data/Tables/items', ['json']], ['Data/Tables/characters', ['json']],
    ['Data/Tables/quests', ['json']], ['Data/UI/Data', ['json']],
  ],
  binary: [
    ['Data/Objects/Props', ['mesh']], ['Data/Objects/Vehicles/Cart', ['mesh', 'skel']],
    ['Data/Objects/Characters/Human', ['mesh', 'skel']], ['Data/Animations/Human', ['anim']],
    ['Data/Sounds/Banks', ['bank']], ['Data/Levels/Harbor', ['mesh']],
  ],
  texture: [['Data/Textures/Props', ['tex']], ['Data/Textures/Terrain', ['tex']],
    ['Data/Textures/Characters', ['tex']]],
};
const kSubfolders = ['Interior', 'Exterior', 'Common', 'Damaged', 'Winter', 'LOD1'];

// A game path for a new file of `kind` below one of `folders`, not yet in `files`.
function newPath(rng, files, kind, folders = kFolders[kind]) {
  for (;;) {
    const [folder, extensions] = rng.pick(folders);
    const sub = rng.below(2) ? `/${rng.pick(kSubfolders)}` : '';
    const name = `${rng.pick(kWords)}_${rng.pick(kWords)}_${String(rng.below(100)).padStart(2, '0')}`;
    const candidate = `${folder}${sub}/${name}.${rng.pick(extensions)}`;
    if (!files.has(candidate)) return candidate;
  }
}

// Files of `kind` until `budget` bytes are used, each between `low` and `high` bytes.
function addFiles(rng, files, kind, budget, low, high) {
  for (let left = budget; left > 0;) {
    const size = Math.min(left, rng.between(low, high));
    const file = { path: newPath(rng, files, kind), kind, size, version: 1, loose: false };
    files.set(file.path, file);
    left -= size;
  }
}

// Build 1 of `sizeMiB` MiB: a few large random textures, many medium and small compressible files,
// and the loose files beside the archive. Map of path -> { path, kind, size, version, loose }.
function planBuild1(seed, sizeMiB) {
  const rng = new Random(`${seed}/build-1`);
  const files = new Map();
  const total = sizeMiB * MiB;
  const loose = [
    ['Bin/Game.bin', 'binary', Math.min(Math.max(Math.round(total / 50), 16 * KiB), 8 * MiB)],
    ['Bin/Launcher.cfg', 'text', 1500],
    ['Docs/ReadMe.txt', 'text', 5 * KiB],
    ['Docs/Licenses.txt', 'text', 24 * KiB],
  ];
  for (const [name, kind, size] of loose) files.set(name, { path: name, kind, size, version: 1, loose: true });
  const archive = total - loose.reduce((sum, [, , size]) => sum + size, 0);

  const textures = Math.round(archive * 0.45);
  const weights = Array.from({ length: 6 }, () => rng.between(70, 130));
  const weightSum = weights.reduce((a, b) => a + b);
  let texturesLeft = textures;
  weights.forEach((weight, i) => {
    const size = i === weights.length - 1 ? texturesLeft : Math.floor((textures * weight) / weightSum);
    texturesLeft -= size;
    const file = { path: newPath(rng, files, 'texture'), kind: 'texture', size, version: 1, loose: false };
    files.set(file.path, file);
  });
  const compressible = ['text', 'json', 'binary'];
  const medium = Math.round(archive * 0.4);
  compressible.forEach((kind, i) => {
    addFiles(rng, files, kind, i < 2 ? Math.round(medium / 3) : medium - 2 * Math.round(medium / 3),
      64 * KiB, MiB);
  });
  const small = archive - textures - medium;
  compressible.forEach((kind, i) => {
    addFiles(rng, files, kind, i < 2 ? Math.round(small / 3) : small - 2 * Math.round(small / 3),
      256, 32 * KiB);
  });
  return files;
}

// Distinct items of `list`, `count` of them (fewer when the list is shorter).
function sample(rng, list, count) {
  const copy = [...list];
  const picked = [];
  while (picked.length < count && copy.length > 0) picked.push(...copy.splice(rng.below(copy.length), 1));
  return picked;
}

// Build 2 from build 1: some archive files grown, some shrunk, one texture grown, some removed,
// some added in a new folder; one loose file changed, one removed, one added.
function planBuild2(seed, build1) {
  const rng = new Random(`${seed}/build-2`);
  const files = new Map(build1);
  const changed = (file, factor) => ({ ...file, size: Math.max(1, Math.round(file.size * factor)),
    version: file.version + 1 });
  const archive = [...build1.values()].filter((f) => !f.loose && f.kind !== 'texture');
  const share = (fraction) => Math.max(2, Math.round(archive.length * fraction));
  const picked = sample(rng, archive, share(0.03) + share(0.015));
  const summary = { grown: 0, shrunk: 0, removed: 0, added: 0, loose: [] };
  picked.forEach((file, i) => {
    if (i >= share(0.03)) {
      files.delete(file.path);
      summary.removed += 1;
    } else if (i % 2 === 0) {
      files.set(file.path, changed(file, 1.1 + rng.below(70) / 100));
      summary.grown += 1;
    } else {
      files.set(file.path, changed(file, 0.3 + rng.below(60) / 100));
      summary.shrunk += 1;
    }
  });
  const texture = rng.pick([...build1.values()].filter((f) => f.kind === 'texture'));
  files.set(texture.path, changed(texture, 1.1));
  summary.grown += 1;

  const newFolder = [['Data/Levels/Lighthouse', ['mesh', 'mat', 'xml']]];
  for (let i = 0; i < share(0.02); ++i) {
    const kind = rng.pick(['text', 'json', 'binary']);
    const size = i % 4 === 0 ? rng.between(64 * KiB, MiB) : rng.between(256, 32 * KiB);
    const file = { path: newPath(rng, files, kind, newFolder), kind, size, version: 2, loose: false };
    files.set(file.path, file);
    summary.added += 1;
  }

  files.set('Bin/Game.bin', changed(build1.get('Bin/Game.bin'), 1.05));
  files.delete('Docs/Licenses.txt');
  files.set('Docs/PatchNotes.txt', { path: 'Docs/PatchNotes.txt', kind: 'text', size: 3 * KiB,
    version: 2, loose: true });
  summary.loose = ['Bin/Game.bin changed', 'Docs/Licenses.txt removed', 'Docs/PatchNotes.txt added'];
  return { files, summary };
}

function totalSize(files) {
  let bytes = 0;
  for (const file of files.values()) bytes += file.size;
  return bytes;
}

// ---- Content ---------------------------------------------------------------------------------

// About 1 MiB of one kind of compressible content; files are cut from it at random offsets.
function makePool(rng, kind) {
  const target = MiB;
  const word = () => rng.pick(kWords);
  const sentence = () => Array.from({ length: rng.between(3, 9) }, word).join(' ');
  if (kind === 'binary') {
    // Records of a mesh or bank: counters, coordinates on a grid, a few materials and flags.
    const pool = Buffer.alloc(target);
    for (let at = 0, id = 0; at + 32 <= target; at += 32, ++id) {
      pool.writeUInt32LE(id, at);
      for (let axis = 0; axis < 3; ++axis) pool.writeFloatLE(rng.between(-64, 64) / 4, at + 4 + axis * 4);
      pool.writeUInt16LE(rng.below(16), at + 16);
      pool.writeUInt16LE(rng.below(4), at + 18);
      pool.writeUInt32LE(Math.max(0, id - rng.below(8)), at + 20);
      pool.writeUInt32LE(0x3f800000, at + 28);
    }
    return pool;
  }
  const lines = [];
  let length = 0;
  while (length < target) {
    let line;
    if (kind === 'json') {
      line = `{"id": ${rng.below(100000)}, "name": "${word()}_${word()}_${rng.below(100)}", `
        + `"class": "${word()}", "mass": ${rng.below(100000) / 10}, "tags": ["${word()}", "${word()}"], `
        + `"enabled": ${rng.below(2) === 1}},`;
    } else {
      line = rng.pick([
        () => `<Param name="${word()}_${word()}" value="${rng.below(1000) / 10}" />`,
        () => `${word()}_${word()}_${rng.below(10000)}=${sentence()}`,
        () => `  self.${word()} = self.${word()} + ${rng.below(100)} -- ${sentence()}`,
        () => `[${word()}] ${word()}=${rng.below(100)}`,
      ])();
    }
    lines.push(line);
    length += line.length + 1;
  }
  return Buffer.from(`${lines.join('\n')}\n`);
}

function makePools(seed) {
  const rng = new Random(`${seed}/pools`);
  return { text: makePool(rng, 'text'), json: makePool(rng, 'json'), binary: makePool(rng, 'binary') };
}

// A compressible file: its path and version, then pieces of its kind's pool.
function compressibleContent(seed, file, pools) {
  const rng = new Random(`${seed}/${file.path}/${file.version}`);
  const pool = pools[file.kind];
  const content = Buffer.allocUnsafe(file.size);
  let at = content.write(`${file.path} v${file.version}\n`);
  while (at < content.length) {
    const length = Math.min(rng.between(256, 8 * KiB), content.length - at);
    const from = rng.below(pool.length - length);
    at += pool.copy(content, at, from, from + length);
  }
  return content;
}

async function writeFile(seed, file, target, pools, breathe) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  if (file.kind !== 'texture') {
    fs.writeFileSync(target, compressibleContent(seed, file, pools));
    await breathe();
    return;
  }
  const rng = new Random(`${seed}/${file.path}/${file.version}`);
  // A buffer of its own, so that its offset suits the word-wise fill.
  const chunk = Buffer.allocUnsafeSlow(Math.min(kWriteChunk, file.size));
  const fd = fs.openSync(target, 'w');
  try {
    for (let left = file.size; left > 0;) {
      const piece = chunk.subarray(0, Math.min(left, chunk.length));
      fs.writeSync(fd, rng.fill(piece));
      left -= piece.length;
      await breathe();
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Writes the files of `files` below `dir`; files that `previous` holds unchanged (the same
// object) are hard links to `previousDir` instead. `breathe` is awaited between pieces of work
// (a caller's chance to take signals and stop).
async function writeTree(seed, files, dir, pools, { previous = new Map(), previousDir = null,
  breathe = async () => {} } = {}) {
  for (const file of files.values()) {
    const target = path.join(dir, file.path);
    if (previous.get(file.path) === file) {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      fs.linkSync(path.join(previousDir, file.path), target);
    } else {
      await writeFile(seed, file, target, pools, breathe);
    }
  }
}

module.exports = { Random, KiB, MiB, kLoosePatterns, planBuild1, planBuild2, totalSize, makePools,
  writeTree };
