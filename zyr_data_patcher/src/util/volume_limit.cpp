/*
 * Compares the sizes a build needs with the limits of the volumes that hold the archive and the
 * loose files, and throws at the first mismatch. One pass over the remote list checks each loose
 * file by itself and adds up the archived entries, whose total is checked after the loop. Both
 * volumes must also be able to lengthen files. Nothing is written or changed here; returning
 * normally means the checks passed.
 */
#include "util/volume_limit.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "CZyrPakFile/p4k_format.h"
#include "platform/platform.h"
#include "util/file_util.h"

namespace zyr {
namespace {

[[noreturn]] void ThrowAbout(const std::string& sPath, const char* pszFormat, ...)
    ZYR_PRINTF_FORMAT(2, 3);

// The text is formatted first and then passed on through "%s", so a percent sign in a system error
// text or volume name is not read as a format. Text beyond kErrorTextSize is cut off.
void ThrowAbout(const std::string& sPath, const char* pszFormat, ...) {
  char szMessage[kErrorTextSize];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(szMessage, sizeof szMessage, pszFormat, args);
  va_end(args);
  SErrorEvent error = MakeErrorEvent(ERROR_IO, "%s", szMessage);
  SetErrorDetail(error, sPath.c_str());
  throw error;
}

platform::SVolumeTraits QueryTraits(const std::string& sPath) {
  platform::SVolumeTraits traits;
  if (!platform::QueryVolumeTraits(sPath.c_str(), traits))
    ThrowAbout(sPath, "CheckVolumesHoldBuild::GetVolumeInformation failed with \"%s\"",
               GetSystemErrorText(platform::LastErrorCode()));
  return traits;
}

std::string VolumeName(const platform::SVolumeTraits& traits) {
  return traits.sFileSystem.empty() ? "this volume" : "this " + traits.sFileSystem + " volume";
}

void CheckTooLarge(const char* pszWhat, const char* pszNeeds, uint64_t nNeeded,
                   const platform::SVolumeTraits& traits, const std::string& sPath) {
  // A size equal to the limit still passes.
  if (nNeeded <= traits.nMaxFileSize) return;
  ThrowAbout(sPath, "%s %s %" PRIu64 " bytes, more than the %" PRIu64 " bytes a file can have on %s",
             pszWhat, pszNeeds, nNeeded, traits.nMaxFileSize, VolumeName(traits).c_str());
}

void CheckGrowsSafely(const platform::SVolumeTraits& traits, const std::string& sPath) {
  if (traits.bGrowsFilesSafely) return;
  ThrowAbout(sPath,
             "The driver of %s cannot lengthen a file without damaging it: mount the volume with "
             "the system's own driver",
             VolumeName(traits).c_str());
}

}  // namespace

void CheckVolumesHoldBuild(const CZyrPakFile& pak, const CFileHashList& remote) {
  // The archive may live on another drive than its folder (a link to it).
  const platform::SVolumeTraits archiveVolume = QueryTraits(pak.GetPakFilePath());
  const platform::SVolumeTraits looseVolume = QueryTraits(pak.GetDirectory());
  // The layout can only add to the entries' own sectors and the smallest tail.
  uint64_t nArchiveSize = p4k::kEmptyArchiveSize;
  for (const SFileHashListItem& item : remote) {
    const SFileHashEntry& record = item.record;
    if (record.loose_file != 0) {
      CheckTooLarge("The loose file", "needs", record.uncompressed_size, looseVolume,
                    pak.GetDirectory() + item.key.pszPath);
      // Loose files add nothing to the archive's total.
      continue;
    }
    const uint64_t nFootprint =
        p4k::EntryAlignedSize(item.key.GetKeyLength(), record.compressed_size);
    // The sum sticks at UINT64_MAX instead of wrapping: at UINT64_MAX - 10, a footprint of 20
    // would wrap to 9 and pass the size check below.
    nArchiveSize = nFootprint > UINT64_MAX - nArchiveSize ? UINT64_MAX : nArchiveSize + nFootprint;
  }
  CheckTooLarge("The archive", "needs at least", nArchiveSize, archiveVolume,
                pak.GetPakFilePath());
  // Runs after the size checks, so a file that is too large is reported first.
  CheckGrowsSafely(archiveVolume, pak.GetPakFilePath());
  CheckGrowsSafely(looseVolume, pak.GetDirectory());
}

}  // namespace zyr
