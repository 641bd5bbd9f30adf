// Layout of the binary build manifest: a 40-byte header, a path-trie node pool as the trie keeps
// it in memory, then one 204-byte record per file. Little-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CFileHashList/SFileHashEntry.h"

namespace zyr {
namespace packed_manifest {

constexpr char kMagic[] = "P4K-MANI";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
constexpr size_t kMagicOffset = 0;
// Eight bytes that readers ignore; writers put zeros.
constexpr size_t kReservedOffset = kMagicOffset + kMagicSize;
constexpr size_t kReservedSize = 8;
constexpr size_t kPoolOffsetOffset = kReservedOffset + kReservedSize;  // u64, from the file start
constexpr size_t kPoolSizeOffset = kPoolOffsetOffset + 8;              // u64, low 32 bits used
constexpr size_t kRecordCountOffset = kPoolSizeOffset + 8;             // u64
constexpr size_t kHeaderSize = kRecordCountOffset + 8;
static_assert(kHeaderSize == 40, "the header is a wire format");

// Records follow the pool directly.
constexpr size_t kRecordHandleOffset = 0;  // u32 handle in the manifest's own trie
constexpr size_t kRecordEntryOffset = kRecordHandleOffset + 4;
constexpr size_t kRecordSize = kRecordEntryOffset + file_hash_entry::kSize;
static_assert(kRecordSize == 204, "the record is a wire format");

// A downloaded manifest of either form below this size is corrupt.
constexpr size_t kMinimumDownloadSize = 10;

}  // namespace packed_manifest
}  // namespace zyr
