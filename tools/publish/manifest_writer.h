// The two forms of the build manifest, written from a list of files: the JSON metadata and the
// binary form ("P4K-MANI", the node pool of a private path trie, 204-byte records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CFileHashList/SFileHashEntry.h"

namespace zyr {
namespace publish {

struct SManifestFile {
  std::string sPath;  // relative, "/" separators
  SFileHashEntry record;
};

// Why a path cannot travel in the binary form (nullptr if it can): a NUL byte, or more than
// 2047 bytes, the most a reader rebuilds.
const char* PackedPathProblem(std::string_view sPath);

// Whether the text is UTF-8 as a strict JSON reader accepts it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view sText);

// The binary manifest. Paths must be distinct and pass PackedPathProblem; handles are issued in
// the order of arrFiles, so a sorted list gives a deterministic file. Throws an ERROR_IO
// SErrorEvent, detail = the path, for a path that breaks these rules.
std::vector<uint8_t> EncodePackedManifest(const std::vector<SManifestFile>& arrFiles);

// The JSON manifest: one array, one object per file in the order of arrFiles, every key written
// (loose_file included), digests in upper-case hex. Throws an ERROR_IO SErrorEvent, detail = the
// path, for a path that is not valid UTF-8 or holds a NUL byte.
std::string EncodeJsonManifest(const std::vector<SManifestFile>& arrFiles);

// Upper-case hexadecimal text of nLength bytes, two digits per byte, first byte first: the form of
// digests in the JSON manifest and of object names in the store.
std::string ToUpperHex(const uint8_t* p, size_t nLength);

}  // namespace publish
}  // namespace zyr
