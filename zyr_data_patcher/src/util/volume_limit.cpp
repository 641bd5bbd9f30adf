#include "util/volume_limit.h"

#include <cinttypes>
#include <string>

#include "CZyrPakFile/p4k_format.h"
#include "platform/platform.h"
#include "util/file_util.h"

namespace zyr {
namespace {

struct SVolumeLimit {
  uint64_t nMaxFileSize = platform::kUnlimitedFileSize;
  std::string sFileSystem;
};

SVolumeLimit QueryLimit(const std::string& sPath) {
  SVolumeLimit limit;
  if (!platform::QueryVolumeFileSizeLimit(sPath.c_str(), limit.nMaxFileSize, limit.sFileSystem))
  {
    SErrorEvent error =
        MakeErrorEvent(ERROR_IO, "CheckVolumesHoldBuild::GetVolumeInformation failed with \"%s\"",
                       GetSystemErrorText(platform::LastErrorCode()));
    SetErrorDetail(error, sPath.c_str());
    throw error;
  }
  return limit;
}

// pszNeeds: "needs" or "needs at least".
[[noreturn]] void ThrowTooLarge(const char* pszWhat, const char* pszNeeds, uint64_t nNeeded,
                                const SVolumeLimit& limit, const std::string& sPath) {
  const std::string sVolume =
      limit.sFileSystem.empty() ? "this volume" : "this " + limit.sFileSystem + " volume";
  SErrorEvent error = MakeErrorEvent(
      ERROR_IO, "%s %s %" PRIu64 " bytes, more than the %" PRIu64 " bytes a file can have on %s",
      pszWhat, pszNeeds, nNeeded, limit.nMaxFileSize, sVolume.c_str());
  SetErrorDetail(error, sPath.c_str());
  throw error;
}

}  // namespace

void CheckVolumesHoldBuild(const CZyrPakFile& pak, const CFileHashList& remote) {
  // The archive may live on another drive than its folder (a link to it).
  const SVolumeLimit archiveLimit = QueryLimit(pak.GetPakFilePath());
  const SVolumeLimit looseLimit = QueryLimit(pak.GetDirectory());
  if (archiveLimit.nMaxFileSize == platform::kUnlimitedFileSize &&
      looseLimit.nMaxFileSize == platform::kUnlimitedFileSize)
    return;
  // The layout can only add to the entries' own sectors and the smallest tail.
  uint64_t nArchiveSize = p4k::kEmptyArchiveSize;
  for (const SFileHashListItem& item : remote) {
    const SFileHashEntry& record = item.record;
    if (record.loose_file != 0) {
      if (record.uncompressed_size > looseLimit.nMaxFileSize)
        ThrowTooLarge("The loose file", "needs", record.uncompressed_size, looseLimit,
                      pak.GetDirectory() + item.key.pszPath);
      continue;
    }
    const uint64_t nFootprint =
        p4k::EntryAlignedSize(item.key.GetKeyLength(), record.compressed_size);
    nArchiveSize = nFootprint > UINT64_MAX - nArchiveSize ? UINT64_MAX : nArchiveSize + nFootprint;
  }
  if (nArchiveSize > archiveLimit.nMaxFileSize)
    ThrowTooLarge("The archive", "needs at least", nArchiveSize, archiveLimit, pak.GetPakFilePath());
}

}  // namespace zyr
