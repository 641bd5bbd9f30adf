// What an update has to do, as the comparison of the archive with the build manifest finds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"

namespace zyr {

class CZyrPakFile;

struct SFileChangeSet {
  CFileHashList arrPakFilesToAdd;        // in the manifest, not in the archive, not loose
  CFileHashList arrPakFilesToUpdate;     // digest differs, or the archive's data is incomplete
  CFileHashList arrPakFilesToRemove;     // in the archive, not in the manifest (zero records)
  CFileHashList arrLooseFilesMissing;    // wanted loose files not on disk
  CFileHashList arrLooseFilesChanged;    // on disk but not recorded, or recorded with another digest
  CFileHashList arrLooseFilesToSetTime;  // recorded with the same digest, other file time
  CFileHashList arrLooseFilesToDelete;   // recorded but no longer wanted (zero records)
  // Recorded, no longer wanted, and kept by the build in the archive (zero records): deleted
  // only once their entries are complete, so that a stop in between loses nothing.
  CFileHashList arrLooseFilesMovedIntoPak;
  // Recorded, no longer wanted, and standing where a wanted loose file or one of its folders must
  // be (zero records): deleted before anything is written, then the folders in arrFoldersInTheWay
  // (relative paths, innermost first), which they alone used, where wanted files go.
  CFileHashList arrLooseFilesInTheWay;
  std::vector<std::string> arrFoldersInTheWay;

  // Whether the stages after the comparison have nothing to change.
  bool Empty() const {
    return arrPakFilesToAdd.Empty() && arrPakFilesToUpdate.Empty() && arrPakFilesToRemove.Empty() &&
           arrLooseFilesMissing.Empty() && arrLooseFilesChanged.Empty() &&
           arrLooseFilesToSetTime.Empty() && arrLooseFilesToDelete.Empty() &&
           arrLooseFilesMovedIntoPak.Empty() && arrLooseFilesInTheWay.Empty() &&
           arrFoldersInTheWay.empty();
  }
};

// Where the builds of the module compare differently.
struct SChangeSetOptions {
  // Recorded loose files of the right digest whose file time differs go to
  // arrLooseFilesToSetTime. Without it loose-file times are never read, and such a file is left
  // alone.
  bool bLooseFileTimes = true;
  // Entries the archive keeps take the manifest's time, date and signature.
  bool bCopyTimesAndSignatures = true;
};

// Compares the archive's entries (local) with the build manifest (remote) into changes, brings
// the archive's records in line with the manifest's times and signatures, resets the written-
// bytes count of entries whose content changed, and rewrites the on-disk loose-file list.
// A wanted loose file whose length on disk is not its record's uncompressed size is changed,
// whatever its recorded digest and time; one whose record's time names no time is never put up
// for re-dating. A manifest record marked loose whose path the archive holds leaves the archive
// (arrPakFilesToRemove) and is a wanted loose file.
// What stands where a wanted loose file must be goes into arrLooseFilesInTheWay and
// arrFoldersInTheWay when it is recorded loose files the build no longer wants; anything else
// there (a file or folder no build installed, or one the build still wants) throws ERROR_IO
// naming it before anything is changed.
// A recorded loose file is never put up for deletion when it names, in the platform's terms
// (platform::RelativePathKey, platform::VolumeIgnoresCase), a wanted loose file, the archive or
// a loose-file list. Both lists must be sorted by handle. Before anything else, loose files of
// the manifest that this installation cannot hold are refused (CheckLooseFilesForInstallation).
void ComputeChangeSet(const CFileHashList& local, const CFileHashList& remote,
                      SFileChangeSet& changes, CZyrPakFile& pak, IStageListener& listener,
                      const SChangeSetOptions& options = SChangeSetOptions());

// Rewrites the archive's loose-file list from the recorded items that arrWanted still holds with
// the same digest and that changes fetches again in neither arrLooseFilesMissing nor
// arrLooseFilesChanged, and from those that changes deletes (arrLooseFilesToDelete,
// arrLooseFilesMovedIntoPak, arrLooseFilesInTheWay) while they are still on disk (a run that ends before its deletions must leave them to the next one), then
// makes arrWanted the archive's loose-file list. A list file that cannot be created is left out
// without an error.
void RewriteOnDiskLooseFileList(CZyrPakFile& pak, const CFileHashList& arrWanted,
                                const SFileChangeSet& changes, IStageListener& listener);

// The stage-4 entry operation: starts the comparison on a task and returns the change set at once.
std::shared_ptr<SFileChangeSet> ComputeFileListDifference(
    const std::shared_ptr<CZyrPakFile>& pPak, const std::shared_ptr<CFileHashList>& pLocal,
    const std::shared_ptr<CFileHashList>& pRemote, IStageListener& listener,
    const SChangeSetOptions& options = SChangeSetOptions());

}  // namespace zyr
