// Checking an installation against what it records about itself (the archive's central directory
// and counters, the loose-file list), with no build manifest, and preparing its repair.
//
// What an entry's content is checked against: the central directory record of the entry. Its
// ZIP64 block gives the sizes, its header the CRC-32 of the uncompressed content and the
// compression method, and its SHA-256 block the digest of the uncompressed content (the name of
// its object in the store). The local record is only compared with it. A loose file is checked
// against the digest of its line in the loose-file list, which records no size: a quick check
// finds missing loose files, a deep one changed ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CZyrPakFile/CZyrPakFile.h"
#include "stage_listener.h"

namespace zyr {

enum class EVerifyDepth : uint8_t {
  // Records only: the archive loads, every entry's counter equals its compressed size, every
  // local record agrees with its central record, every listed loose file is there.
  kQuick,
  // The same, and every byte: each entry's stored data decodes to its recorded size, CRC-32 and
  // SHA-256; each listed loose file hashes to its digest. Spread over all processors.
  kDeep,
};

enum class EVerifyProblem : uint8_t {
  kIncomplete,         // the counter says not all stored bytes were written
  kLocalRecord,        // the local record disagrees with the central record
  kCorruptData,        // the stored data is no valid stream, or continues after its end
  kSizeMismatch,       // decodes to another size than recorded
  kCrc32Mismatch,
  kSha256Mismatch,
  kUnreadable,         // reading it failed
  kMissing,            // a listed loose file that is not there
  kNotAFile,           // a listed loose file's path names a directory
  // Not a problem, a note: stored with a compression method this program cannot decode, so only
  // its stored size is checked.
  kNotCheckable,
};

// "incomplete", "local-record", "corrupt-data", "size", "crc32", "sha256", "unreadable",
// "missing", "not-a-file", "not-checkable".
const char* VerifyProblemName(EVerifyProblem eProblem);

struct SVerifyFinding {
  SFileName key;      // the interned path
  std::string sPath;  // the entry's name or the list's path, as recorded
  EVerifyProblem eProblem;
  std::string sDetail;  // what was found, for people
};

// The problem name of an update that did not complete: a finding of the whole installation.
constexpr const char* kIncompleteUpdateProblem = "incomplete-update";

// What the update record says of an update that did not complete (update_state.h).
struct SUpdateFinding {
  // The build it was bringing the installation to: its manifest's SHA-256 in 64 upper-case hex
  // digits. Empty when the record cannot be read, so that nobody knows whether it completed.
  std::string sBuild;
  std::string sDetail;  // for people
};

struct SVerifyReport {
  EVerifyDepth eDepth = EVerifyDepth::kQuick;
  bool bArchiveLoads = false;
  // Why it does not: the loading failure's text, or that there is no archive.
  std::string sArchiveFailure;
  uint64_t nEntriesChecked = 0;
  uint64_t nLooseFilesChecked = 0;  // listed paths (a path listed twice counts once)
  uint64_t nBytesChecked = 0;       // read from the archive and the loose files
  // One finding per damaged item, its first problem, sorted by path.
  std::vector<SVerifyFinding> arrBadEntries;
  std::vector<SVerifyFinding> arrBadLooseFiles;
  // Entries that check out as far as they can be checked, but whose content cannot be (kNotCheckable),
  // sorted by path. They leave the installation clean.
  std::vector<SVerifyFinding> arrNotes;
  // Set until a run towards the recorded build completes: the entries and loose files may then
  // be part of one build, part of another, each of them whole.
  std::optional<SUpdateFinding> incompleteUpdate;

  bool IsClean() const {
    return bArchiveLoads && arrBadEntries.empty() && arrBadLooseFiles.empty() &&
           !incompleteUpdate;
  }
};

// An installation as a verify leaves it: the archive object still open and locked (loaded when
// the report says it loads; none when there is no archive), with what was found.
struct SVerifiedInstallation {
  CZyrPakFilePtr pPakFile;
  SVerifyReport report;
  std::string sArchiveSetAside;  // where PrepareRepair moved an archive that does not load
};

// Tuning of the reads; tests make them small to reach every path with small archives.
struct SVerifyTuning {
  uint64_t nReadSize = 4u << 20;       // the largest read; larger entries are read in pieces
  uint64_t nMaxGap = 64u << 10;        // bytes of others' data one read may skip over
  uint32_t nWorkers = 0;               // 0: one per processor, and one more to cover reads
};

// Limits a verify to some items; without one, every entry and listed loose file is checked.
// Paths that the archive or the list does not hold are not checked (nor counted).
struct SVerifyScope {
  bool bAllEntries = false;
  std::vector<SFileName> arrEntries;     // when not bAllEntries
  std::vector<SFileName> arrLooseFiles;
};

// Opens sFileName in sDirectory (which ends in a separator, as the job passes it) under the lock
// an update takes, creating nothing, and checks the installation, the update record included (a
// record that cannot be read is an incomplete update of no known build). An archive that does not load,
// or does not exist, is a finding of the report, not a failure; a lock held by another opener
// (the sharing-violation text of "OpenFileHandle::CreateFile failed with "%s"") and failures to
// open an existing archive are failures. Progress: id STAGE_EVENT_VERIFY, words files total,
// files done, bytes total, bytes done (bytes of stored data and loose files, deep only). Takes a
// cancel from the listener and then returns early with an incomplete report.
void VerifyInstallation(SVerifiedInstallation& verified, const std::string& sFileName,
                        const std::string& sDirectory, EVerifyDepth eDepth,
                        IStageListener& listener, const SVerifyTuning& tuning = SVerifyTuning(),
                        const SVerifyScope* pScope = nullptr);

// Makes the next update fetch exactly what the report names: the counters of the bad entries
// become 0 in the archive on disk, the bad loose files leave the loose-file list (in memory and on
// disk); or, when the archive does not load, it is renamed out of the way (sArchiveSetAside) and
// let go, so that the update makes a new one. The archive object stays open otherwise.
void PrepareRepair(SVerifiedInstallation& verified, IStageListener& listener);

// After the update of a repair whose deep verify found what found holds: checks exactly those
// items again, deep (every entry when the archive did not load), and fails naming the first that
// still does not check out: ERROR_P4K "Repaired archive does not load: %s", or ERROR_DECOMPRESSION
// "Repaired archive entry does not check out: %s (%s: %s)" or "Repaired loose file does not
// check out: %s (%s: %s)" (path, problem, detail). Takes a cancel like the verify.
void CheckRepairedItems(const SVerifyReport& found, const std::string& sFileName,
                        const std::string& sDirectory, IStageListener& listener);

// The three as stages: each returns at once and does its work on a task started with StartTask.
std::shared_ptr<SVerifiedInstallation> StartVerifyInstallation(const std::string& sFileName,
                                                               const std::string& sDirectory,
                                                               EVerifyDepth eDepth,
                                                               IStageListener& listener);
void StartPrepareRepair(const std::shared_ptr<SVerifiedInstallation>& pVerified,
                        IStageListener& listener);
void StartCheckRepairedItems(const std::shared_ptr<const SVerifyReport>& pFound,
                             const std::string& sFileName, const std::string& sDirectory,
                             IStageListener& listener);

}  // namespace zyr
