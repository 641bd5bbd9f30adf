#!/usr/bin/env node
// Writes the hand-made seeds of the archive-record and answer fuzz targets into
// tests/fuzz/corpus. Run it again after changing a layout; the files are committed.
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const kCorpus = path.join(__dirname, 'corpus');
const kSector = 4096;

function write(target, name, ...parts) {
  const dir = path.join(kCorpus, target);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), Buffer.concat(parts.map((p) => Buffer.from(p))));
}

// Little-endian fields: [[bytes, value], ...].
function le(...fields) {
  const buffers = fields.map(([n, v]) => {
    const b = Buffer.alloc(n);
    if (n === 8) b.writeBigUInt64LE(BigInt(v));
    else b.writeUIntLE(Number(v), 0, n);
    return b;
  });
  return Buffer.concat(buffers);
}

// ---- Archive records (mode byte first) --------------------------------------------------------

// Version needed, flags, method, time, date, CRC-32, sizes (in the ZIP64 block), name and extra
// length: the run that local and central records share.
const entryFields = (nameLength, extraLength) =>
  le([2, 45], [2, 0], [2, 8], [2, 0x6000], [2, 0x5a21], [4, 0xdeadbeef], [4, 0xffffffff],
     [4, 0xffffffff], [2, nameLength], [2, extraLength]);
const zip64Block = (offset) => le([2, 1], [2, 32], [8, 1000], [8, 400], [8, offset], [4, 0]);

function localRecord(name) {
  const headerSize = 62 + name.length;
  const aligned = Math.ceil(headerSize / kSector) * kSector;
  return Buffer.concat([le([4, 0x14034b50]), entryFields(name.length, aligned - 30 - name.length),
                        Buffer.from(name), zip64Block(0), le([2, 0x0666], [2, aligned - headerSize])]);
}

function centralRecord(name, offset) {
  return Buffer.concat([
    le([4, 0x02014b50], [2, 45]), entryFields(name.length, 206),
    le([2, 0], [2, 0xffff], [2, 0], [4, 0], [4, 0xffffffff]), Buffer.from(name), zip64Block(offset),
    le([2, 0x5000], [2, 132]), Buffer.alloc(128, 0x5a), le([2, 0x5002], [2, 6], [2, 0]),
    le([2, 0x5003], [2, 36]), Buffer.alloc(32, 0xa5),
  ]);
}

function endRecords(entries, cdSize, cdOffset, freeBlocks, sectorSize = kSector) {
  return Buffer.concat([
    le([4, 0x06064b50], [8, 44], [2, 45], [2, 45], [4, 0], [4, 0], [8, entries], [8, entries],
       [8, cdSize], [8, cdOffset]),
    le([4, 0x07064b50], [4, 0], [8, BigInt(cdOffset) + BigInt(cdSize)], [4, 1]),
    le([4, 0x06054b50], [2, 0xffff], [2, 0xffff], [2, 0xffff], [2, 0xffff], [4, 0xffffffff],
       [4, 0xffffffff], [2, 16]),
    le([4, 0x0052595a], [2, 1], [2, sectorSize & 0xffff], [8, freeBlocks]),
  ]);
}

const records = (name, mode, ...parts) => write('p4k_records_fuzz', name, [mode], ...parts);
records('local_record.bin', 0, localRecord('Data/Textures/a.dds'));
records('local_record_name_fills_sector.bin', 0, localRecord('n'.repeat(kSector - 62 - 4)));
records('central_record.bin', 1, centralRecord('Data/a.txt', 8192));
records('install_during_play_block.bin', 2, le([8, 400], [4, 7]));
records('free_block.bin', 3, le([8, 3 * kSector]), le([8, kSector], [8, kSector]));
records('free_block_past_tail.bin', 3, le([8, kSector]), le([8, kSector], [8, kSector]));
const tail = endRecords(2, 504, 0, 1);
records('zip64_end_record.bin', 4, tail.subarray(0, 56));
records('zip64_end_locator.bin', 5, tail.subarray(56, 76));
records('end_record.bin', 6, tail.subarray(76));
records('tail_empty_archive.bin', 7, endRecords(0, 0, 0, 0));
records('tail_other_sector_size.bin', 7, endRecords(0, 0, 0, 0, 512));
// Tail at offset 0: two counters, one free block, two central records, the end records.
{
  const cd = Buffer.concat([centralRecord('a', 0), centralRecord('bb', 0)]);
  const head = Buffer.concat([le([8, 0], [4, 0], [8, 400], [4, 0]), le([8, 0], [8, 0])]);
  records('tail_two_entries.bin', 7, head, cd, endRecords(2, cd.length, head.length, 1));
}
// Counts whose products wrap: the checks must refuse them before multiplying.
records('tail_huge_counts.bin', 7, endRecords(0xffffffff, 0, 0x7ffffffffffff000n, 0x1000000000000000n));

// ---- Archive download answers (pak_answer_fuzz) -------------------------------------------------

const answer = (name, ...parts) => write('pak_answer_fuzz', name, ...parts);
answer('header_hit.bin', [1], 'X-Cache-Status: HIT\r\n');
answer('header_miss.bin', [1], 'X-Cache-Status: MISS\r\n');
answer('header_prefix.bin', [1], 'X-Cache-Sta');
answer('header_other.bin', [1], 'Content-Range: bytes 0-99/100\r\n');
// Body: mode 0, compressed size (2 bytes), resume byte, block seed, then the body.
answer('body_exact.bin', [0], le([2, 64], [1, 0], [1, 7]), Buffer.alloc(64, 0x11));
answer('body_longer_than_entry.bin', [0], le([2, 40], [1, 10], [1, 3]), Buffer.alloc(90, 0x22));
answer('body_html_page.bin', [0], le([2, 500], [1, 0], [1, 0]), '\r\n  <!DOCTYPE HTML><html><body>502</body></html>');
answer('body_html_tag_later.bin', [0], le([2, 500], [1, 0], [1, 9]), Buffer.alloc(30, 0x33), '<html>');

// ---- Loose-file download answers (loose_answer_fuzz) -------------------------------------------

// Header: method byte (odd: zstd), recorded size (2 bytes), two block-size bytes, piece seed.
const loose = (name, method, size, body, blocks = [3, 5], seed = 11) =>
  write('loose_answer_fuzz', name, [method], le([2, size]), blocks, [seed], body);
const text = Buffer.from('loose file content, loose file content, loose file content\n'.repeat(20));
loose('deflate.bin', 0, text.length, zlib.deflateRawSync(text));
loose('deflate_stored.bin', 0, text.length, zlib.deflateRawSync(text, { level: 0 }));
loose('deflate_short_record.bin', 0, text.length - 1, zlib.deflateRawSync(text));
loose('deflate_trailing_bytes.bin', 0, text.length, zlib.deflateRawSync(text), 'more');
// zstd frames by hand: single segment, a one-byte content size, then blocks (raw 0, RLE 1).
const zstdFrame = (contentSize, ...blocks) => Buffer.concat([
  le([4, 0xfd2fb528], [1, 0x20], [1, contentSize]),
  ...blocks.map(([type, size, bytes], i) =>
    Buffer.concat([le([3, (size << 3) | (type << 1) | (i === blocks.length - 1 ? 1 : 0)]), bytes])),
]);
const raw = Buffer.from('zstd raw block content');
loose('zstd_raw.bin', 1, raw.length, zstdFrame(raw.length, [0, raw.length, raw]));
loose('zstd_raw_and_rle.bin', 1, raw.length + 100,
      zstdFrame(raw.length + 100, [0, raw.length, raw], [1, 100, Buffer.from('x')]));
loose('zstd_declares_more.bin', 1, 10, zstdFrame(raw.length, [0, raw.length, raw]));
loose('zstd_cut_short.bin', 1, raw.length, zstdFrame(raw.length, [0, raw.length, raw]).subarray(0, 20));
loose('zstd_skippable_frame.bin', 1, 4, le([4, 0x184d2a50], [4, 4], [4, 0]));
