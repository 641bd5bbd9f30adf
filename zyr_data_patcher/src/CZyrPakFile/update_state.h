// The update record ".UpdateState" beside the archive: the build the last run that changed the
// installation was bringing it to, named by the SHA-256 of its manifest's bytes (the manifest's
// URL can change with every signed suffix), and whether that run completed. Without it a verify,
// which reads no manifest, would take an installation that a stopped run left between two builds
// (new loose files beside an old archive, say) for a clean one.
//
// The text is two lines, each ending with "\r\n" like the loose-file list's:
//   build <64 hexadecimal digits of the digest, upper case>
//   state complete            (or: state incomplete)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace zyr {

struct SUpdateState {
  uint8_t arrBuild[platform::kSha256DigestSize] = {};
  bool bComplete = false;
};

std::string FormatUpdateState(const SUpdateState& state);
// False for any text but the two lines (lower-case digits and lines ending with "\n" alone are
// taken too).
bool ParseUpdateState(const char* pText, size_t nLength, SUpdateState& state);

enum class EUpdateStateRead : uint8_t {
  kAbsent,      // no record: no run has changed the installation since records were kept
  kRead,
  kUnreadable,  // it cannot be read, or holds no record; the problem says which
};

// Reads the record at sPath. kUnreadable sets sProblem to the reason, for people.
EUpdateStateRead ReadUpdateState(const std::string& sPath, SUpdateState& state,
                                 std::string& sProblem);

// Puts the record in place durably and in one step (ReplaceFileContents). Throws ERROR_DISK_FULL
// (no texts) for a full volume, else ERROR_IO "WriteUpdateState::WriteFile failed with "%s""
// (the ".new" file could not be written) or "WriteUpdateState::MoveFileEx failed with "%s"",
// with the file's path as detail.
void WriteUpdateState(const std::string& sPath, const SUpdateState& state);

// The update job's two steps. Before the stages that change the installation: when they have
// work (bChanges) or the record names another build than pBuild's 32 bytes, or cannot be read,
// the record becomes "pBuild, incomplete", durably, before anything changes; a run with nothing
// to do towards the recorded build, or into an installation without a record, writes nothing.
// Returns whether the run, should it succeed, must then mark the record complete: when it wrote
// it, or found it naming pBuild as incomplete (a run that stopped after its last change).
bool BeginUpdateState(const std::string& sPath, const uint8_t* pBuild, bool bChanges);
// After the last stage of a successful run: "pBuild, complete".
void CompleteUpdateState(const std::string& sPath, const uint8_t* pBuild);

}  // namespace zyr
