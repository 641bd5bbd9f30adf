// What `zipinfo -v` (Info-ZIP) says of an archive's entries, for checks that trust no reader of
// ours.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace zyr {
namespace test {

struct SListedEntry {
  std::string sName;
  // UINT64_MAX: not found in the listing.
  uint64_t nLocalHeaderOffset = UINT64_MAX;
  uint64_t nCompressedSize = UINT64_MAX;
  uint64_t nUncompressedSize = UINT64_MAX;
};

// The number after sLabel in sBlock, or UINT64_MAX.
inline uint64_t NumberAfterLabel(const std::string& sBlock, const std::string& sLabel) {
  const size_t nLabel = sBlock.find(sLabel);
  if (nLabel == std::string::npos) return UINT64_MAX;
  const size_t nDigits = sBlock.find_first_not_of(' ', nLabel + sLabel.size());
  if (nDigits == std::string::npos || !isdigit(static_cast<unsigned char>(sBlock[nDigits])))
    return UINT64_MAX;
  return std::stoull(sBlock.substr(nDigits));
}

// The entries of a `zipinfo -v` listing, in listing order.
inline std::vector<SListedEntry> ParseZipinfo(const std::string& sListing) {
  const std::string kEntryHeader = "\nCentral directory entry #";
  const std::string kExtraBytes = "  There are an extra ";
  std::vector<SListedEntry> arrEntries;
  for (size_t nAt = sListing.find(kEntryHeader); nAt != std::string::npos;) {
    const size_t nNext = sListing.find(kEntryHeader, nAt + 1);
    const std::string sBlock = sListing.substr(nAt, nNext - nAt);
    nAt = nNext;
    // Header line, dashes, empty line, then possibly a note on a gap and an empty line.
    size_t nName = sBlock.find("-\n\n");
    if (nName == std::string::npos) continue;
    nName += 3;
    if (sBlock.compare(nName, kExtraBytes.size(), kExtraBytes) == 0)
      nName = sBlock.find("\n\n", nName) + 2;
    SListedEntry entry;
    const size_t nNameEnd = sBlock.find('\n', nName);
    if (sBlock.compare(nName, 2, "  ") == 0 && nNameEnd != std::string::npos)
      entry.sName = sBlock.substr(nName + 2, nNameEnd - nName - 2);
    entry.nLocalHeaderOffset = NumberAfterLabel(sBlock, "offset of local header from start of archive:");
    entry.nCompressedSize = NumberAfterLabel(sBlock, "\n  compressed size:");
    entry.nUncompressedSize = NumberAfterLabel(sBlock, "\n  uncompressed size:");
    arrEntries.push_back(entry);
  }
  return arrEntries;
}

}  // namespace test
}  // namespace zyr
