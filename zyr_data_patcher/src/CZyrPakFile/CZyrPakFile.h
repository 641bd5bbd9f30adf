// The open archive: its file (two working handles and a lock), the in-memory image of its tail,
// one entry per stored file, the free blocks and the list of completed loose files.
//
// Every transfer to or from the archive goes around the file cache, so offsets, lengths and
// buffer addresses are multiples of the sector size S (GetPhysicalSectorSize, 4096).
//
// Threads: the object has no lock. The job's stages use it one task at a time (open, structure
// update, download), and the counters are changed only on the download task's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "CZyrPakFile/CAlignedBuffer.h"
#include "CZyrPakFile/CZyrPakFileEntry.h"
#include "CZyrPakFile/p4k_format.h"
#include "errors.h"
#include "util/file_util.h"
#include "platform/platform.h"
#include "stage_listener.h"

namespace zyr {

struct SFileChangeSet;

// Where the builds of the module open an archive differently.
struct SPakOpenOptions {
  // The loose-file list's name, in the archive's directory.
  const char* pszLooseFileListName = kLooseFileListName;
  p4k::ESectorSizeText eSectorSizeText = p4k::ESectorSizeText::kStructureChanged;
};

class CZyrPakFile {
 public:
  // GetFileIndex's answer, and m_arrEntryIndexByHandle's value, for a path without an entry.
  static constexpr uint32_t kNoEntryIndex = 0xFFFFFFFFu;

  // What the close sequence does with a failure: it runs when the last holder lets go, so there
  // is nobody to throw to.
  using CloseFailureSink = std::function<void(const SErrorEvent&)>;

  // Both handles closed, sizes and offsets 0, S = 4096, everything empty.
  CZyrPakFile();
  // The close sequence: closes the handles, sets the file back to the size this object kept
  // (m_nCurrentFileSize) if it differs, then releases the lock. Only an object that opened the
  // file and read its size touches its length. Failures go to the close-failure sink.
  ~CZyrPakFile();
  CZyrPakFile(const CZyrPakFile&) = delete;
  CZyrPakFile& operator=(const CZyrPakFile&) = delete;

  // ---- Sector-aligned file access -------------------------------------------------------------

  uint64_t GetPhysicalSectorSize() const { return m_PhysicalSectorSize; }

  // Takes the archive's lock the first time (on a handle of its own that stays open until the
  // close sequence, so that the reopening around a shrink never lets go of it), then opens both
  // working handles unbuffered, reads the size, asks for sparse growth (unless bAskSparse is
  // false: the question punches past the end or marks the file, which changes its times, and
  // growth asks again anyway) and lowers the overlapped handle's I/O priority. ERROR_IO
  // "OpenFileHandle::CreateFile failed with "%s"" when the file cannot be opened or another
  // opener holds the lock (the sharing-violation text), and the "OpenFileHandle::..." texts for
  // the later steps; detail = the archive path.
  void OpenFileHandle(bool bAskSparse = true);
  // Closes the overlapped handle, then the synchronous one. The lock stays.
  void CloseFileHandle();

  // Synchronous transfer of nBytes at nOffset through the overlapped handle. Fails the invariant
  // check when nOffset, nBytes or the buffer address is not a multiple of S, tested in that
  // order; ERROR_IO "ReadData::ReadFile failed with "%s"" / "WriteData::WriteFile failed with
  // "%s"" when the transfer fails or comes out short.
  void ReadData(uint64_t nOffset, void* pBuffer, uint64_t nBytes);
  void WriteData(uint64_t nOffset, const void* pBuffer, uint64_t nBytes);

  // Makes the archive exactly nNewFileSize bytes long; nothing at all when that is the current
  // size. Growth: ERROR_DISK_FULL (no texts) before anything is touched when the volume has less
  // free space than the growth; the new range reads as zeros, as a hole where the file system
  // keeps sparse files and written one sector at a time otherwise (progress id 5 offered to
  // NotifyThrottled after each sector). Shrink: closes the handles, resizes by path and reopens.
  // The kept size changes only once the file has the new length; after a failure it stays, and
  // the close sequence sets the file back to it. Requires nNewFileSize to be a multiple of S.
  void ResizeMemoryMappedFile(uint64_t nNewFileSize, IStageListener& listener);

  // Tests the physical sector size of the drive under the open archive against S.
  void UpdatePhysicalSectorSize(IStageListener& listener);
  // UpdatePhysicalSectorSize's verdict on a size the drive reported: 0 (unknown) is put to
  // OnRecoverableError as ERROR_NO_SECTOR_SIZE and thrown when declined; a size above S goes to
  // OnError as ERROR_SECTOR_SIZE_GROWN and is thrown; anything else is accepted and S stays.
  void CheckPhysicalSectorSize(uint32_t nDriveSectorSize, IStageListener& listener) const;

  // ---- Opening and loading --------------------------------------------------------------------

  // Creates the directories along sDirectory, creates an empty archive sFileName in it where
  // there is none (or where an empty file of 0 bytes stands), opens, loads, and reads the
  // loose-file list. sDirectory is used as given (the job passes it with a trailing "/").
  void OpenPakFile(const std::string& sFileName, const std::string& sDirectory,
                   IStageListener& listener, const SPakOpenOptions& options = SPakOpenOptions());
  // Reads the tail and builds the entries, the free blocks and the index. Called once, on an
  // object whose handles are open. Posts progress id 0 (word 1 = entries, word 2 = index).
  // Besides the format's own checks, refuses with ERROR_P4K entries whose area would reach past
  // the tail start, names holding a NUL byte, names listed twice, and entries or free blocks
  // that share bytes (CheckLayout). eSectorSizeText words the refusal of a recorded sector size
  // other than S.
  void LoadPakFile(IStageListener& listener, p4k::ESectorSizeText eSectorSizeText =
                                                 p4k::ESectorSizeText::kStructureChanged);
  // Writes the tail image at the tail start.
  void WriteCDRBuffer();

  // Opens the archive sFileName in sDirectory as it stands, to check it: the paths as OpenPakFile
  // forms them, the lock and both handles (failing as OpenFileHandle does), the sector-size test
  // and the loose-file list; loading is the caller's next step (LoadPakFile), so that an archive
  // that does not load can still be set aside. Creates nothing: where there is no archive it
  // returns false with only the paths set and the loose-file list read.
  bool OpenPakFileToVerify(const std::string& sFileName, const std::string& sDirectory,
                           IStageListener& listener);
  // Renames the open archive, under its lock, to the first free name of "<archive>.damaged",
  // "<archive>.damaged.2", ... and goes on working on it there (the close sequence included).
  // Returns the new path. ERROR_IO "SetAside::MoveFile failed with "%s"" when it cannot.
  std::string SetAside();

  // ---- Entries --------------------------------------------------------------------------------

  size_t GetFileEntryCount() const { return m_arrFileEntries.size(); }
  // Requires nIndex < GetFileEntryCount() (assertion "nIndex < m_arrFileEntries.size()").
  CZyrPakFileEntry& GetFileEntry(size_t nIndex);
  const CZyrPakFileEntry& GetFileEntry(size_t nIndex) const;
  // The entry of name's path, or nullptr when it has none. The trie may have grown since the
  // index was built (another job in this process): a handle beyond the index has no entry.
  CZyrPakFileEntry* GetFileEntry(const SFileName& name);
  // The index of name's entry, or kNoEntryIndex.
  uint32_t GetFileIndex(const SFileName& name) const;
  // Sizes the index to the trie's handle count and points every entry's handle at its index.
  void RebuildFileIndex();

  // Appends one record per entry, in entry order, then sorts the list by handle.
  void FillFileHashList(CFileHashList& list) const;

  // ---- Structure update -----------------------------------------------------------------------
  // Offsets and sizes below are multiples of S; a footprint is roundup(62 + n, S) +
  // roundup(compressed size, S) for a name of n bytes. A record whose compressed size differs
  // from the entry's sets the entry's counter to 0: bytes stored for other data are no start.

  // The update_p4k_structure sequence, on the calling thread: RemoveFileEntries
  // (arrPakFilesToRemove), ShrinkFileEntries (arrPakFilesToUpdate), MergeFreeBlocks,
  // UpdateFileEntries (arrPakFilesToUpdate), MergeFreeBlocks, AddNewFiles (the files to add and
  // those UpdateFileEntries released, a file to add winning over a released one of the same
  // path), UpdateAndWriteCDR. Only the last step touches the disk: a failure before it leaves the
  // archive on disk as it was, and this object stale.
  void UpdatePakStructure(const SFileChangeSet& changes, IStageListener& listener);
  // Drops the entries the list names (by handle), keeping the others in order; their footprints
  // become free blocks.
  void RemoveFileEntries(const CFileHashList& list);
  // Entries the list names whose new footprint is smaller take the new record in place; the rest
  // of the old footprint becomes a free block. Files that become empty are left to
  // UpdateFileEntries. Fails the invariant check with "nEntryNewEndOffset > nEnttryOldEndOffset"
  // should the new end lie beyond the old.
  void ShrinkFileEntries(const CFileHashList& list);
  // Sorts the free blocks by offset, merges touching ones and gives the last ones back to the tail
  // while they end at the tail start.
  void MergeFreeBlocks();
  // Entries the list names take their new record in place where the new footprint fits the old,
  // or fits once the free block that starts where the entry ends gives up the difference. Any
  // other is dropped, its footprint freed, and returned (sorted by handle) to be placed anew; so
  // is every file that becomes empty, whose new local record must not be written over the old
  // one while the tail on disk still lists that.
  CFileHashList UpdateFileEntries(const CFileHashList& list);
  // Places each file, largest compressed size first (equal sizes by handle), into the free block
  // that leaves the least over (the later block on equal leftovers; an exact fit ends the search)
  // or else at the tail start, which moves up; appends a new entry with counter 0. Fails the
  // invariant check with "nLocalFileRecordOffset % m_PhysicalSectorSize" on an offset off the
  // sector grid.
  void AddNewFiles(const CFileHashList& list);
  // Rebuilds the tail image from the entries and free blocks and puts it on disk at the tail
  // start, the file ending where the tail ends, and writes the local records of the empty files
  // AddNewFiles placed (nothing downloads them). Nothing is written when the image is the one on
  // disk. Whatever ends the process meanwhile, the file holds either the old tail or one that
  // lists nothing but what is on disk: a tail that leaves the empty files out goes beyond both
  // ends first and is made durable, then the records and the new tail follow in its free space,
  // are made durable, and the file is cut after the new tail. Only a tail that starts at or
  // beyond the old end, with no empty file placed, is written there straight. On a volume
  // without holes the file is first lengthened with zeros up to where that first write goes
  // (progress id 5), and an end of the process during those zeros is not covered. The new tail
  // is durable on return. ERROR_DISK_FULL (no texts), before the file is touched, when the volume
  // cannot take the growth, temporary tail included; ERROR_IO for failed writes
  // ("WriteData::WriteFile failed with "%s""), syncs ("UpdateAndWriteCDR::FlushFileBuffers
  // failed with "%s"") and the cut ("UpdateAndWriteCDR::SetEndOfFile failed with "%s"").
  void UpdateAndWriteCDR(IStageListener& listener);

  // ---- Written-bytes counters -----------------------------------------------------------------
  // Block nFileIndex of the tail image and entry nFileIndex hold the same count. Requires
  // nFileIndex < GetFileEntryCount().

  // Adds nBytes to the entry's count. Fails the invariant check with
  // "pInstallDuringPlayBlocks[nFileIndex].bytes_already_written_to_disk >
  // rFileEntry.GetCompressedFileSize()" when the sum would pass the compressed size; both counts
  // are then left as they were, so that a flush can never write a count ahead of the data.
  void AddFlushToDiskBytes(uint32_t nFileIndex, uint64_t nBytes);
  void ResetFlushToDiskBytes(uint32_t nFileIndex);
  // The count in the tail image.
  uint64_t GetFlushToDiskBytes(uint32_t nFileIndex) const;

  // Writes the blocks region of the tail image (the counters) back to the archive: at most once
  // a second unless bForce. Call it on the thread that writes the entries' data; it may run that
  // thread's completions (platform::AlertableSleep) while it waits for its previous flush. A
  // counter reaches the disk only after the data it counts.
  // The once-a-second clock is this archive's own and starts with the first call, which flushes
  // only when forced. Each flush takes a copy of the counters and starts its write behind a
  // barrier that first makes the archive's data durable (CFile::WriteAsyncAfterSync through
  // GetFileHandle); the call waits for neither. An unforced call that finds the previous flush
  // still in flight returns at once and leaves the flush to a later call, so that it never
  // waits from inside a completion routine. A forced call waits for the previous flush and then
  // for its own, so the counters are on disk when it returns. Fails with ERROR_IO
  // "FlushCDR_BytesAlreadyFlushedToDisk::FlushFileBuffers failed with "%s"" when the barrier
  // cannot be started or (from the alertable wait that runs the write's completion) failed; when
  // the write cannot be started or (from that wait) failed, ERROR_DISK_FULL for a full volume,
  // else ERROR_IO "FlushCDR_BytesAlreadyFlushedToDisk::WriteFileEx failed with "%s"".
  void FlushCDR_BytesAlreadyFlushedToDisk(bool bForce);
  // The clock of that once-a-second rule, in nanoseconds; tests set their own.
  using FlushClock = uint64_t (*)();
  void SetFlushClock(FlushClock pfnClock) { m_pfnFlushClock = pfnClock; }

  // ---- Loose-file list ------------------------------------------------------------------------

  // Fills m_arrLooseFiles from the list file (CLooseFileListParser): missing or unreadable means
  // empty, and the lines that give no item are skipped.
  void LoadLooseFileList();
  // Appends "<64 upper-case hex digits> <path>\r\n" for the item. Fails the invariant check with
  // "!looseFileList.is_open()" when the list file cannot be opened or created; ERROR_IO
  // "AppendFileToOnDiskLooseFileList::WriteFile failed with "%s"" when the line cannot be written.
  void AppendFileToOnDiskLooseFileList(const SFileHashListItem& item);
  // Removes every item of the given paths (by handle) from the list in memory and from the file:
  // the file is written anew with those of its own lines that stay, in handle order (the list
  // in memory may differ from the file: after the comparison it holds the wanted files). ERROR_IO
  // "DropLooseFiles::WriteFile failed with "%s"" when it cannot be written, "DropLooseFiles::
  // MoveFileEx failed with "%s"" when it cannot be put in place.
  void DropLooseFiles(const std::vector<SFileName>& arrNames);
  // Puts sText in place of the loose-file list in one step (ReplaceFileContents), so that an
  // interruption leaves the old list or the new one, never an empty or a partial one. False (last
  // error set) when it cannot; the error names sFailedPath.
  bool ReplaceLooseFileList(const std::string& sText, std::string& sFailedPath);

  // ---- State for the later stages -------------------------------------------------------------

  std::string GetDirectory() const { return m_sDirectory; }
  // The installation directory as its loose files reach it: never through a link below it.
  CLooseFileTree& LooseFileTree() { return m_looseFileTree; }
  const std::string& GetPakFilePath() const { return m_sPakFilePath; }
  const std::string& GetLooseFileListPath() const { return m_sLooseFileListPath; }
  // The update record's path beside the archive (update_state.h); set with the list's.
  const std::string& GetUpdateStatePath() const { return m_sUpdateStatePath; }
  uint64_t GetCurrentFileSize() const { return m_nCurrentFileSize; }
  uint64_t GetCDRStartOffset() const { return m_nCDRStartOffset; }
  const std::vector<SFreeBlock>& GetFreeBlocks() const { return m_arrFreeBlocks; }
  const CAlignedBuffer& GetCDRBuffer() const { return m_CDRBuffer; }
  std::vector<SFileHashListItem>& GetLooseFiles() { return m_arrLooseFiles; }
  const std::vector<SFileHashListItem>& GetLooseFiles() const { return m_arrLooseFiles; }
  // The overlapped handle takes the asynchronous writes of entry data and counters; the
  // synchronous one their fallback. Both are closed and reopened around a shrink.
  platform::CFile& GetFileHandle() { return m_hFile; }
  platform::CFile& GetSyncFileHandle() { return m_hFileSync; }

  void SetCloseFailureSink(CloseFailureSink fnSink) { m_fnCloseFailureSink = std::move(fnSink); }

 private:
  // ERROR_IO "<pszCall> failed with "<system text>"" for the last platform error.
  [[noreturn]] void ThrowCallFailure(const char* pszCall, const std::string& sDetail) const;
  [[noreturn]] void ThrowCallFailure(const char* pszCall) const {
    ThrowCallFailure(pszCall, m_sPakFilePath);
  }
  // The alignment rule of unbuffered transfers: offset, then length, then buffer address; the
  // invariant failure names pszFunction.
  void CheckTransfer(const char* pszFunction, uint64_t nOffset, const void* pBuffer,
                     uint64_t nBytes) const;
  void LockPakFile();
  // Whether the open file is what a creation cut short leaves: nothing, or one sector of zeros
  // (sized, its tail not yet written or lost with the power). Uses m_CDRBuffer.
  bool HoldsNoArchiveYet();
  // m_sDirectory, m_sPakFilePath; the paths of the loose-file list and of the update record are
  // SetLooseFileListPath's.
  void SetPakFilePath(const std::string& sFileName, const std::string& sDirectory);
  // The archive may be a link (moved to another drive) only where its owner is trusted
  // (platform::QueryLinkTrust): the directory may be one every user writes to. Throws ERROR_IO
  // "Link owned by another user: <path>" or "Link to nothing: <path>" (detail = path).
  void RefuseUntrustedLink() const;
  void SetLooseFileListPath(const char* pszListName = kLooseFileListName);
  // Throws ERROR_DISK_FULL (no texts) when the volume has fewer than nBytes free.
  void CheckGrowthFits(uint64_t nBytes);
  // Writes the tail of the first nEntries entries, with arrFreeBlocks, into image as it would
  // stand at nTailStart; the padding up to S is zeros.
  void EncodeTail(CAlignedBuffer& image, uint64_t nTailStart, size_t nEntries,
                  const std::vector<SFreeBlock>& arrFreeBlocks) const;
  // Takes record into the entry; a new compressed size starts its counter over.
  static void TakeRecord(CZyrPakFileEntry& entry, const SFileHashEntry& record);
  // The tail through a temporary one beyond both ends (see UpdateAndWriteCDR); entries from
  // nFirstEmptyPlaced on are the empty files placed by this update.
  void CommitThroughTemporaryTail(size_t nFirstEmptyPlaced, uint64_t nNewFileSize,
                                  IStageListener& listener);
  // Where the file system keeps no holes, writes zeros from the end of the file to nOffset.
  void FillGapBefore(uint64_t nOffset, IStageListener& listener);
  void WriteLocalRecords(size_t nFirstEntry);
  void SyncArchive(const char* pszCall);
  bool IsSparse(const char* pszCall);
  void ZeroFill(uint64_t nOffset, uint64_t nBytes, IStageListener& listener);
  // Reads the end records and returns what they say about the tail.
  p4k::STailSummary ReadTailSummary(p4k::ESectorSizeText eSectorSizeText);
  void LoadEntries(const p4k::STailSummary& summary, IStageListener& listener);
  // Refuses with ERROR_P4K an archive whose entries or free blocks break the layout: "Duplicate
  // entry name in P4K", "Overlapping entries in P4K", "Free block overlaps an entry in P4K",
  // "Overlapping free blocks in P4K". Linear but for one sort of the extents by offset.
  void CheckLayout() const;
  void RunCloseSequence();

  // The staging copy of the blocks region and the request of its asynchronous write. It outlives
  // the archive while that write is in flight: the completion routine then frees it.
  struct SCounterFlush;
  static void FlushBytesAlreadDownloadedIOCallback(platform::SAsyncWrite* pRequest);
  // Runs completions on this thread until no flush of this archive is in flight.
  void WaitForCounterFlush();
  void ReleaseCounterFlush();

  platform::CFile m_hFile;      // overlapped: every transfer of this object, asynchronous writes
  platform::CFile m_hFileSync;  // synchronous fallback writes
  uint64_t m_nCurrentFileSize = 0;
  uint64_t m_PhysicalSectorSize = kSectorSize;
  std::string m_sPakFilePath;
  std::string m_sDirectory;
  CLooseFileTree m_looseFileTree;
  std::string m_sLooseFileListPath;
  std::string m_sUpdateStatePath;
  std::vector<SFileHashListItem> m_arrLooseFiles;
  std::vector<CZyrPakFileEntry> m_arrFileEntries;
  CAlignedBuffer m_CDRBuffer;
  std::vector<uint32_t> m_arrEntryIndexByHandle;
  uint64_t m_nCDRStartOffset = 0;
  std::vector<SFreeBlock> m_arrFreeBlocks;

  // Holds the exclusive lock on the archive from the first OpenFileHandle to the close sequence.
  platform::CFile m_hLock;
  // Set once m_nCurrentFileSize has been read from the file under the lock: before that the
  // close sequence must not give the file a length.
  bool m_bFileSizeKnown = false;
  CloseFailureSink m_fnCloseFailureSink;

  // Entries from here on were placed by AddNewFiles and are not yet on disk.
  size_t m_nFirstPlacedEntry = 0;
  // A counter in the tail image changed since the image was last read or written.
  bool m_bCountersDifferFromDisk = false;

  SCounterFlush* m_pCounterFlush = nullptr;  // made by the first flush; see ReleaseCounterFlush
  FlushClock m_pfnFlushClock = &platform::MonotonicNanoseconds;
  bool m_bFlushClockStarted = false;
  uint64_t m_nLastFlushNs = 0;
};

using CZyrPakFilePtr = std::shared_ptr<CZyrPakFile>;

// The open_p4k stage: returns a new archive object at once and opens it (OpenPakFile) on a task
// started with StartTask. The task lets go of its own reference before it reports completion,
// so the caller's last release is the one that closes the archive.
CZyrPakFilePtr CreatePakFile(const std::string& sFileName, const std::string& sDirectory,
                             IStageListener& listener,
                             const SPakOpenOptions& options = SPakOpenOptions());

// The update_p4k_structure stage: runs the archive's UpdatePakStructure on a task started with
// StartTask and returns at once. The remote list is held for the task and not used.
void UpdatePakStructure(const CZyrPakFilePtr& pPakFile,
                        const std::shared_ptr<SFileChangeSet>& pChanges,
                        const std::shared_ptr<CFileHashList>& pRemote, IStageListener& listener);

// The retrieve_local_file_list stage: returns a new list at once and fills it from the archive's
// entries on a task started with StartTask.
std::shared_ptr<CFileHashList> FillFileHashList(const CZyrPakFilePtr& pPakFile,
                                                IStageListener& listener);

// The loose-file list line of an item, without its line end: 64 upper-case hex digits of the
// SHA-256, a blank, the path.
std::string FormatLooseFileLine(const SFileHashListItem& item);

// Reads the text of a loose-file list, handed over in pieces of any size, into items: one per
// line that names a recorded file (digest, blank, path), with a record that is zero but for the
// digest. Malformed lines are skipped, and so are lines that hold a NUL byte, lines too long
// for any path and lines whose path no loose file may have (LooseFileNameProblem).
class CLooseFileListParser {
 public:
  void Feed(const char* pBytes, size_t nLength);
  // Ends the text (a last line without its line feed still counts) and hands over the items,
  // sorted by handle; lines for one path stay in file order. The parser is then spent.
  std::vector<SFileHashListItem> Finish();

 private:
  std::vector<SFileHashListItem> m_arrItems;
  std::string m_sLine;  // the part of the current line fed so far
  bool m_bLineTooLong = false;
};

// A whole loose-file list text at once, as CLooseFileListParser reads it.
std::vector<SFileHashListItem> ParseLooseFileList(const char* pBytes, size_t nLength);

}  // namespace zyr
