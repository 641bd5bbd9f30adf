// Makes a build from a directory tree: the object store (each distinct content once, compressed,
// named by the upper-case hex SHA-256 of the uncompressed bytes) and the build manifest in both
// forms.
//
// Output layout:
//   <output>/objects/<SHA-256 hex>   stored data of every distinct content
//   <output>/manifest.json           JSON form
//   <output>/manifest.bin            binary form
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manifest_writer.h"
#include "object_encoder.h"

namespace zyr {
namespace publish {

constexpr const char* kObjectFolderName = "objects";
constexpr const char* kJsonManifestName = "manifest.json";
constexpr const char* kPackedManifestName = "manifest.bin";

constexpr int kMethodDefaultLevel = -1;

struct SPublishOptions {
  std::string sInputDir;
  // Must be missing or an empty directory, so that every object in it belongs to this build.
  std::string sOutputDir;
  uint16_t nCompressionMethod = kMethodDeflate;
  int nLevel = kMethodDefaultLevel;
  // Globs (MatchesGlob) on the relative path; a match is a loose file.
  std::vector<std::string> arrLoosePatterns;
  // Lines "<relative path> <256 hex digits>"; empty: every signature is zero.
  std::string sSignatureFile;
};

struct SPublishSummary {
  size_t nFiles = 0;
  size_t nLooseFiles = 0;
  size_t nObjects = 0;
  uint64_t nContentBytes = 0;  // uncompressed, every file
  uint64_t nStoredBytes = 0;   // compressed, every object once
};

// Publishes the tree. Files are listed in bytewise order of their relative paths, so the same
// tree (same contents and modification times) gives the same bytes. Refuses symbolic links and
// other non-regular files, names the manifests cannot carry, and unreadable input or unwritable
// output, throwing an ERROR_IO SErrorEvent whose detail is the path concerned (codec failures:
// ERROR_DECOMPRESSION). pFiles, when given, receives the manifest's files.
SPublishSummary Publish(const SPublishOptions& options, std::vector<SManifestFile>* pFiles = nullptr);

// MS-DOS time and date of a POSIX time, taken as UTC. Times before 1980 give 1980-01-01 00:00:00,
// times after 2107 give 2107-12-31 23:59:58: the range the format can hold.
void DosTimeDateFromUnixTime(int64_t nSeconds, uint16_t& nTime, uint16_t& nDate);

// Whether the whole of sPath matches the glob sPattern, byte by byte: "*" any run of bytes, "/"
// included; "?" any one byte; "[...]" one byte of the set, with ranges "a-z", classes
// "[:digit:]" (C locale) and "!" or "^" first for the complement; "\\" makes the next byte
// ordinary. A "[" without its "]" is ordinary. As fnmatch(sPattern, sPath, 0) in the C locale,
// but for collating elements ("[.x.]", "[=x=]"), which it does not know.
bool MatchesGlob(std::string_view sPattern, std::string_view sPath);
bool MatchesAnyPattern(const std::vector<std::string>& arrPatterns, const std::string& sPath);

// Why a relative path found in the input cannot be published (empty if it can).
std::string PublishedPathProblem(std::string_view sPath, bool bLoose);

using SignatureBlock = std::array<uint8_t, file_hash_entry::kSignatureSize>;
using SignatureMap = std::unordered_map<std::string, SignatureBlock>;

// Parses a signature file's text: one "<relative path> <256 hex digits>" per line, the path
// running to the last space; blank lines and a CR before the LF are allowed. Throws an ERROR_IO
// SErrorEvent naming the line, detail = sFileName, for a malformed or repeated line.
SignatureMap ParseSignatures(std::string_view sText, const std::string& sFileName);

}  // namespace publish
}  // namespace zyr
