// The platform layer: the only place where the patcher touches the operating system.
// One backend per operating system implements it (platform/posix, platform/win).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zyr {
namespace platform {

// ---- Time -------------------------------------------------------------------------------------

// Monotonic clock in nanoseconds; only differences are meaningful.
uint64_t MonotonicNanoseconds();

// Sleeps at least nMilliseconds; runs no completions.
void SleepMilliseconds(uint32_t nMilliseconds);

// ---- Threads ----------------------------------------------------------------------------------

// Starts a detached thread running fnBody. Returns false (and runs nothing) when no thread could
// be created. Nobody waits for the thread; fnBody must own everything it touches.
bool StartDetachedThread(std::function<void()> fnBody);

// The processors the calling process may run on; at least 1.
uint32_t ProcessorCount();

// ---- Events -----------------------------------------------------------------------------------

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A waitable flag. An auto-reset event releases one waiter and clears itself; a manual-reset
// event stays set until Reset. Set may be the last call a thread makes on an event that the
// waiter destroys as soon as its wait returns.
class CEvent {
 public:
  enum class EReset { kAuto, kManual };
  explicit CEvent(EReset eReset, bool bInitiallySet = false);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set();
  void Reset();
  // Returns true when the event was set within nTimeoutMs (kInfinite: no limit).
  bool Wait(uint32_t nTimeoutMs = kInfinite);

 private:
  struct SImpl;
  std::unique_ptr<SImpl> m_pImpl;
};

// A lock held by many readers or by one writer; usable with std::shared_lock and
// std::unique_lock. The system's own where it has one: the C++ library's emulation on Windows
// is built on condition variables, and is slow and unreliable under contention.
class CSharedMutex {
 public:
  CSharedMutex();
  ~CSharedMutex();
  CSharedMutex(const CSharedMutex&) = delete;
  CSharedMutex& operator=(const CSharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  struct SImpl;  // the backend's

 private:
  std::unique_ptr<SImpl> m_pImpl;
};

// ---- Completions and the alertable wait --------------------------------------------------------

// A completion to run on a chosen thread during its alertable waits. The issuer owns the record
// and keeps it alive until pfnRun has been called; posting never allocates.
struct SCompletion {
  void (*pfnRun)(SCompletion* pSelf) = nullptr;
  SCompletion* pNext = nullptr;  // owned by the queue while posted
};

// The completions waiting for one thread. Any thread may post; only the owning thread runs them,
// and only inside AlertableSleep.
class CCompletionQueue {
 public:
  virtual ~CCompletionQueue() = default;
  virtual void Post(SCompletion* pCompletion) = 0;
};

// The calling thread's queue, created on first use. Holders may keep it after the thread ends;
// completions posted then are never run.
std::shared_ptr<CCompletionQueue> ThisThreadCompletionQueue();

// A source of completions that is not a posted record (an io_uring completion ring, say). Its
// Reap runs whatever has completed, on the owning thread, and returns how many it ran. Its wake
// descriptor becomes readable when something may be ready to reap (-1 if it has none).
class ICompletionSource {
 public:
  virtual ~ICompletionSource() = default;
  virtual uint32_t Reap() = 0;
  virtual int WakeDescriptor() const = 0;
};

// Attaches a completion source to the calling thread's alertable waits (nullptr detaches it).
// One source per thread; the caller keeps it alive while attached.
void SetThisThreadCompletionSource(ICompletionSource* pSource);

// Runs the completions waiting for the calling thread. When none is waiting, waits up to
// nMilliseconds (kInfinite: no limit) for one and runs what arrives. Returns how many ran;
// 0 means the time passed without any. A completion routine may throw: the exception leaves
// AlertableSleep, and the completions not yet run stay queued for the next wait.
uint32_t AlertableSleep(uint32_t nMilliseconds);

// ---- Memory -----------------------------------------------------------------------------------

// Hints that [p, p + nBytes) is one large, long-lived block that is filled soon, so the system
// may back it with large pages and fault it in far fewer steps. Only a hint: nothing changes
// where the system offers no such pages.
void AdviseLargeBlock(void* p, size_t nBytes);
// The size of a large page: only whole, aligned stretches of it inside a block can be backed by
// one, so a block meant for them is allocated with this alignment.
constexpr size_t kLargePageSize = size_t(2) << 20;

// ---- Hashing ----------------------------------------------------------------------------------

constexpr size_t kSha256DigestSize = 32;

// SHA-256 of a message given in any number of pieces: the system's implementation, which uses
// the processor's hashing instructions where it has them. Beginning a message (on construction,
// Reset, or the first call after a Final) takes a little memory and throws std::bad_alloc when
// there is none; adding bytes never allocates. Used by one thread at a time.
class CSha256 {
 public:
  CSha256();
  ~CSha256();
  CSha256(const CSha256&) = delete;
  CSha256& operator=(const CSha256&) = delete;

  // Drops what was added so far and starts a new message.
  void Reset();
  // Adds nBytes at pData; any split of a message into calls gives the same digest.
  void Update(const void* pData, size_t nBytes);
  // Writes the digest of everything added since the last Reset or Final, then starts a new
  // message.
  void Final(uint8_t arrDigest[kSha256DigestSize]);

  struct SImpl;  // the backend's

 private:
  std::unique_ptr<SImpl> m_pImpl;
};

// The digest of one buffer.
void Sha256(const void* pData, size_t nBytes, uint8_t arrDigest[kSha256DigestSize]);

// ---- Errors -----------------------------------------------------------------------------------

// Every backend reports Windows-numbered error codes, so that each message keeps its text.
enum ESystemError : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,  // the operation is not supported here (no sparse files, say)
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotSameDevice = 17,
  kErrorWriteProtect = 19,
  kErrorNotReady = 21,
  kErrorWriteFault = 29,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorHandleDiskFull = 39,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorDiskFull = 112,
  kErrorInvalidName = 123,
  kErrorSeekOnDevice = 132,
  kErrorDirNotEmpty = 145,
  kErrorBadPathname = 161,
  kErrorLockFailed = 167,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorOperationAborted = 995,
  kErrorNoAccess = 998,  // a buffer the system could not read or write
  kErrorFileInvalid = 1006,
  kErrorIoDevice = 1117,
  kErrorTooManyLinks = 1142,
  kErrorFileCorrupt = 1392,
  kErrorTimeout = 1460,
  kErrorCantResolveFilename = 1921,
};

// A system error without a Windows counterpart keeps its own number under this bit, which
// Windows reserves for application codes, so it is never taken for a code of the text table.
constexpr uint32_t kUnmappedSystemErrorBit = 0x20000000u;

// The backend's native error number (errno on POSIX) as a Windows-numbered code; the one place
// where a backend translates. bCreatingName: the call was creating a name, so a missing name can
// only be a missing directory on the way (kErrorPathNotFound).
uint32_t TranslateNativeError(int nNativeError, bool bCreatingName = false);

// The error of the calling thread's last failing platform call. Calls that succeed may leave
// it unchanged; read it right after a call has reported failure.
uint32_t LastErrorCode();
void SetLastErrorCode(uint32_t nError);

// ---- Paths ------------------------------------------------------------------------------------
//
// Paths are narrow texts, kept byte for byte by the core. A backend where "\\" is not the
// directory separator treats it as one when it hands the path to the system.

// The absolute form of pszPath into pszFullPath (nBufferSize bytes with the NUL): a relative path
// is taken from the current directory, "." and ".." components are resolved as text (links are
// not followed, the file need not exist), and separators become the backend's. A trailing
// separator is kept. False with kErrorInvalidParameter for an empty path, with
// kErrorFilenameExcedRange when the result does not fit.
bool FullPath(const char* pszPath, char* pszFullPath, size_t nBufferSize);

// Whether two spellings name one file is this layer's question: the core compares the keys
// below, never the texts, wherever that matters (deleting files, refusing names).

// The comparison key of a path relative to some directory: two relative paths name the same
// file there when their keys are equal. "\" and "/" count alike, empty and "." components
// name nothing; with bIgnoreCase (a volume for which VolumeIgnoresCase says so) letters match
// whatever their case. ".." components stay as they are: callers refuse them beforehand.
// POSIX: the components joined by "/"; letters are folded in ASCII only.
std::string RelativePathKey(const char* pPath, size_t nLength, bool bIgnoreCase);

// Whether the system takes a file named pName (nLength bytes, relative, "\" and "/" alike)
// followed by pszSuffix, below pszDirectory (ending with a separator; "" while not known): each
// component no longer than a directory entry may be, and the whole no longer than a path the
// system takes. POSIX: NAME_MAX bytes a component, PATH_MAX bytes with the NUL. Windows: 255
// UTF-16 units a component, 32767 with the NUL in the long form ("\\?\" and the path).
enum class EPathLength { kFits, kComponentTooLong, kPathTooLong };
EPathLength CheckPathLength(const char* pszDirectory, const char* pName, size_t nLength,
                            const char* pszSuffix);

// Whether the volume that holds pszExistingFile finds names whatever their letter case, as FAT
// volumes and case-folding folders do. Decided by the file system itself: whether the file's
// name with every letter's case swapped opens a file although no directory entry is spelled
// that way. False (last error set) when the file cannot be examined or its last component has
// no letter to swap.
bool VolumeIgnoresCase(const char* pszExistingFile, bool& bIgnoresCase);

// ---- Files ------------------------------------------------------------------------------------

enum class EFileAccess {
  kReadWrite,
  kRead,
  kAttributes,  // size and times only; reads and writes fail
};

enum class EFileDisposition {
  kOpenExisting,  // fails with kErrorFileNotFound when the file is missing
  kOpenAlways,    // creates a missing file; an existing one keeps its contents
  kCreateAlways,  // creates a missing file; an existing one is emptied
  kCreateNew,     // creates the file; fails with kErrorAlreadyExists when the name is taken
};

enum EFileFlags : uint32_t {
  kFileBuffered = 0,
  // Around the system's file cache. Transfers must then be aligned in offset, length and
  // buffer address to the sector size. Where the file system refuses, the file is opened
  // buffered instead (IsUnbuffered tells), so aligned transfers work everywhere.
  kFileUnbuffered = 1u << 0,
};

// The physical sector size could not be found (the file is on no block device).
constexpr uint32_t kSectorSizeUnknown = 0;

struct SAsyncWrite;

// An open file; closed by its destructor. Move-only. A handle is used by one thread at a time,
// except that Close may run on another thread than the one that issued its asynchronous writes.
class CFile {
 public:
  CFile();
  ~CFile();
  CFile(CFile&& other) noexcept;
  CFile& operator=(CFile&& other) noexcept;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Opens pszPath, closing what this handle held before. False (with the last error set) when
  // the system refuses; the handle is then closed.
  bool Open(const char* pszPath, EFileAccess eAccess, EFileDisposition eDisposition,
            uint32_t nFlags = kFileBuffered);
  bool IsOpen() const { return m_pState != nullptr; }
  bool IsUnbuffered() const;

  // Waits until no asynchronous write of this handle is still moving bytes, then closes it.
  // The routines of those writes still run later, in the issuer's alertable waits. On the ring
  // path the issuing thread notices finished writes only while it waits alertably, closes, or
  // ends, so a Close on another thread must not be what the issuing thread is waiting for.
  // True when nothing was open. False when the system reported an error on closing (data may
  // not have reached the disk); the handle is closed all the same.
  bool Close();

  // Move exactly nBytes, or fail: a short transfer is an error (kErrorHandleEof for a read
  // that meets the end of the file, kErrorWriteFault for a write that makes no progress, or the
  // error of the call that stopped it). A write past the end lengthens the file; the bytes
  // between the old end and nOffset then read as zeros.
  bool ReadAt(void* pBuffer, uint64_t nBytes, uint64_t nOffset);
  bool WriteAt(const void* pBuffer, uint64_t nBytes, uint64_t nOffset);

  bool QuerySize(uint64_t& nSize) const;
  // Returns once everything written to the file so far (through any of its handles, including
  // asynchronous writes whose bytes have moved) and its length are on the device, so that a
  // power loss afterwards keeps them. POSIX: fdatasync.
  bool SyncData();
  // Sets the length. Growth leaves a hole where the file system keeps sparse files and is
  // zero-filled where it does not.
  bool SetLength(uint64_t nLength);
  // Makes [nOffset, nOffset + nLength) read as zeros without changing the length, releasing
  // the space where the file system can. Fails with kErrorInvalidFunction where the file system
  // offers no way to do so; callers then write zeros themselves.
  bool ZeroRange(uint64_t nOffset, uint64_t nLength);
  // True when the file system keeps unwritten ranges as holes. False with kErrorInvalidFunction
  // where it does not, with another code where the question could not be answered.
  bool SupportsSparseFiles();
  // This handle's reads and writes, synchronous and asynchronous, get the lowest I/O priority.
  // POSIX: the idle I/O class, carried by each request on the ring; the I/O thread and a thread
  // doing synchronous transfers switch their own class while they serve such a handle.
  bool SetLowIoPriority();
  // An exclusive advisory lock, held until the handle is closed. Fails with
  // kErrorSharingViolation when another handle, in this process or another, holds it.
  bool TryLockExclusive();
  // The physical sector size of the device that holds the file, or kSectorSizeUnknown.
  uint32_t QueryPhysicalSectorSize() const;

  // Starts writing nBytes from pBuffer at nOffset and returns at once. request.pfnDone runs
  // later on the calling thread, inside one of its AlertableSleep calls, with nError and
  // nBytesTransferred filled in; nError is 0 only when every byte was written. The request,
  // the buffer and this handle's open state must stay untouched until then (Close waits for
  // the bytes, not for the routine). Returns false when the write could not be started; then
  // pfnDone will not run and the last error says why.
  bool WriteAsync(SAsyncWrite& request, const void* pBuffer, uint32_t nBytes, uint64_t nOffset);
  // As WriteAsync, but the bytes go to the file only once what was written to it before this
  // call is on the device, as after SyncData: synchronous writes, and asynchronous ones whose
  // routines have run (not those still in flight). The calling thread waits for neither. When
  // that barrier fails, nothing is written: the routine sees its error with
  // request.bBarrierFailed set. Counted as a sync and then a write by the fault plan. Returns
  // false when either could not be started, with bBarrierFailed telling whether it was the
  // barrier.
  bool WriteAsyncAfterSync(SAsyncWrite& request, const void* pBuffer, uint32_t nBytes,
                           uint64_t nOffset);

  struct SState;  // the backend's

 private:
  friend class CDirectoryTree;
  SState* m_pState = nullptr;
};

// ---- Files below a directory, never through links ---------------------------------------------
//
// A directory whose entries are reached from its own handle one component at a time, never
// following a link below it: a symbolic link, and on Windows a junction or any other reparse
// point. The directory itself may be reached through links: it is the caller's choice. Names are
// relative to it, with "/" or "\" between components; a ".." component fails with
// kErrorBadPathname, so nothing above the directory is reached. A link found where a folder or
// a file is to be made is removed (the link, never what it points to) and the folder or file
// made in its place. Where a link stands on the way to a name that is only looked at, changed or
// removed, the name counts as missing (kErrorPathNotFound) and nothing is done through the link.
// The handle of the last folder walked to is kept, so that names of one folder (files come
// sorted) cost no walk each. Move-only; used by one thread at a time.
class CDirectoryTree {
 public:
  CDirectoryTree();
  ~CDirectoryTree();
  CDirectoryTree(CDirectoryTree&& other) noexcept;
  CDirectoryTree& operator=(CDirectoryTree&& other) noexcept;
  CDirectoryTree(const CDirectoryTree&) = delete;
  CDirectoryTree& operator=(const CDirectoryTree&) = delete;

  // Opens pszDirectory, closing what was open before. False (last error set) when it is not
  // an existing directory.
  bool Open(const char* pszDirectory);
  bool IsOpen() const { return m_pState != nullptr; }
  void Close();

  // Creates every folder along pszName up to its last separator, replacing links in the way. A
  // file in the way fails with kErrorPathNotFound.
  bool MakeParentDirectories(const char* pszName);
  // As CFile::Open on the name, its folders existing. A link at the name fails with
  // kErrorFileNotFound for kOpenExisting, and is replaced by a new file otherwise.
  bool OpenFile(const char* pszName, EFileAccess eAccess, EFileDisposition eDisposition,
                uint32_t nFlags, CFile& file);
  // As platform::ReplaceFile on two names of one folder below; a link named pszTo is replaced
  // by the file, never followed.
  bool ReplaceFile(const char* pszFrom, const char* pszTo);
  // As platform::RemoveFile. A link at the name is removed itself.
  bool RemoveFile(const char* pszName);
  // As platform::RemoveEmptyDirectory on the folder pszName (trailing separators allowed). A link
  // at the name is neither removed nor followed: kErrorPathNotFound.
  bool RemoveEmptyDirectory(const char* pszName);
  // As platform::SetModificationTime. A link at the name fails with kErrorFileNotFound.
  bool SetModificationTime(const char* pszName, int64_t nUnixSeconds);

  struct SEntry {
    bool bDirectory = false;
    bool bLink = false;  // the entry itself; its size and time are then the link's own
    uint64_t nSize = 0;
    int64_t nModified = 0;  // as QueryModificationTime
  };
  // The entry at the name itself, never what a link there points to.
  bool QueryEntry(const char* pszName, SEntry& entry);
  // As platform::ListFiles on a folder below ("" for the directory itself).
  bool ListFiles(const char* pszFolder, std::vector<std::string>& arrNames);

  struct SState;  // the backend's

 private:
  SState* m_pState = nullptr;
};

// How far a link that names a file of the caller's may be trusted.
enum class ELinkTrust {
  kNotALink,
  kTrusted,    // owned by the system's administrator, the running user or pszOwnerOf's owner
  kForeign,    // owned by anyone else: another user may have planted it
  kDangling,   // names nothing that exists
};
// Whether pszPath is a link (as QueryIsLink says), and if so whether it may be followed: trusted
// when its owner is the administrator (root; on Windows SYSTEM or Administrators), the running
// user, or the owner of pszOwnerOf (a directory the link sits in). False (last error set) when
// the entry cannot be examined; a missing entry is kNotALink.
bool QueryLinkTrust(const char* pszPath, const char* pszOwnerOf, ELinkTrust& eTrust);

// ---- Read-only file views ---------------------------------------------------------------------

// A whole file seen as read-only memory, for reading another installation's archive without
// changing it. The view holds a shared lock on the file from Open to Close: a holder of the
// exclusive lock (CFile::TryLockExclusive, an update of that installation) keeps it from being
// opened, and cannot take its lock while the view is open, so a cooperating writer never
// shortens the file under the view. A process that ignores the lock and shortens the file
// anyway makes reads of the lost pages end this process. Move-only; used by one thread at a time.
class CMappedFile {
 public:
  CMappedFile();
  ~CMappedFile();
  CMappedFile(CMappedFile&& other) noexcept;
  CMappedFile& operator=(CMappedFile&& other) noexcept;
  CMappedFile(const CMappedFile&) = delete;
  CMappedFile& operator=(const CMappedFile&) = delete;

  // Closes what this view held, then opens pszPath for reading, takes the shared lock without
  // waiting and maps the whole file. Returns kErrorSuccess, or the error (also the last error):
  // kErrorSharingViolation when another handle holds the exclusive lock, kErrorAccessDenied for
  // a directory or anything else that is not a regular file. An empty file opens with no bytes.
  uint32_t Open(const char* pszPath);
  // Unmaps the file and lets go of the lock.
  void Close();
  bool IsOpen() const { return m_pState != nullptr; }

  // The file's bytes, [Data(), Data() + Size()); nullptr and 0 when closed or empty.
  const uint8_t* Data() const;
  uint64_t Size() const;

  // A hint that [nOffset, nOffset + nLength) is read soon: the system may start reading it
  // from the disk now. Ranges beyond the end are cut.
  void WillRead(uint64_t nOffset, uint64_t nLength) const;

  struct SState;  // the backend's

 private:
  SState* m_pState = nullptr;
};

// ---- Asynchronous writes ----------------------------------------------------------------------

// One asynchronous write. The issuer owns it (usually inside its own request record, recovered
// in pfnDone by a cast) and keeps it alive until pfnDone has run. Nothing is allocated per write.
struct SAsyncWrite {
  void (*pfnDone)(SAsyncWrite* pSelf) = nullptr;
  uint32_t nError = 0;             // 0 or a Windows-numbered code
  uint64_t nBytesTransferred = 0;  // bytes on disk when pfnDone runs
  bool bBarrierFailed = false;     // WriteAsyncAfterSync: nError is the barrier's

  // Backend bookkeeping while the write is in flight.
  struct SLink : SCompletion {
    SAsyncWrite* pOwner = nullptr;
  } link;
  CFile::SState* pFile = nullptr;
  const char* pData = nullptr;  // first byte not yet written
  uint64_t nNextOffset = 0;
  uint32_t nRemaining = 0;
  bool bLowPriority = false;
  bool bSyncFirst = false;  // the barrier of WriteAsyncAfterSync is still to come
  SAsyncWrite* pNextInList = nullptr;
  // The system's own record of the write where the system keeps one (an OVERLAPPED on Windows).
  uint64_t arrSystemRecord[4] = {};
};

enum class EAsyncWritePath {
  kIoUring,   // a completion ring per issuing thread, where the kernel offers one
  kIoThread,  // a small I/O thread per issuing thread that writes and posts the completion;
              // on Windows the system's own overlapped writes, its only path
};

// Chooses how the calling thread's asynchronous writes travel from now on. Allowed only while
// the thread has none in flight. False (kErrorInvalidFunction) when the path is not available
// here, (kErrorSharingViolation) when writes are in flight.
bool SelectThisThreadAsyncWritePath(EAsyncWritePath ePath);
// The path the calling thread uses; the ring where available unless chosen otherwise.
EAsyncWritePath ThisThreadAsyncWritePath();
// The path that threads which have not chosen one take from their first write on: the ring
// where available, unless the I/O thread is preferred (tests drive whole runs down each path).
void PreferAsyncWritePath(EAsyncWritePath ePath);

// ---- Fault plan (tests) --------------------------------------------------------------------
//
// Makes the process fail or end at the n-th file-modifying operation of this layer, so that a
// test can prove every state an interruption leaves on disk. One process-wide plan; while it is
// not armed, each file-modifying operation pays one relaxed atomic load for it. The shipped
// module never arms it: it exports nothing but its registration.

// The file-modifying operations, as the plan counts them.
enum class EFileOperation : uint8_t {
  kWrite,       // CFile::WriteAt
  kWriteAsync,  // CFile::WriteAsync, counted when it is started
  kSetLength,   // CFile::SetLength
  kZeroRange,   // CFile::ZeroRange
  kSync,        // CFile::SyncData, SyncDirectory, the folder's sync of ReplaceFile, and the
                // barrier of CFile::WriteAsyncAfterSync when started
  kRemove,      // RemoveFile
  kRename,      // RenameFileNoReplace, ReplaceFile
  kSetTime,     // SetModificationTime
};

struct SFileOperation {
  EFileOperation eKind;
  uint64_t nOffset;  // where a write or a zeroed range starts; the new length of kSetLength
  uint64_t nLength;  // bytes written or zeroed; 0 for the others
};

enum class EFaultAction : uint8_t {
  kFail,        // the operation reports nError and leaves the file as it was
  kEndProcess,  // the process ends at once with nExitCode, before the operation
};

struct SFaultPlan {
  uint64_t nFaultAt = 0;  // 1: the first operation after arming; 0: count only
  EFaultAction eAction = EFaultAction::kFail;
  uint32_t nError = kErrorIoDevice;  // kFail
  bool bFromThenOn = false;          // kFail: every operation from nFaultAt on fails, not just it
  int nExitCode = 0;                 // kEndProcess
  bool bKeepJournal = false;         // record every counted operation
  // kEndProcess: while armed, keep what each file was sent since its last completed sync (its
  // writes, zeroed ranges and length changes, with the bytes they replaced), and save it here
  // before the process ends, for ApplyPowerCut. Empty: nothing is kept.
  std::string sPowerCutJournal;
};

struct SFaultPlanReport {
  uint64_t nOperations = 0;  // counted since arming, the faulting one included
  std::vector<SFileOperation> arrJournal;
};

// Arms plan, counting from 0; call while no other thread modifies files. Arming again replaces
// the plan. Operations of every thread count.
void ArmFaultPlan(const SFaultPlan& plan);
// Disarms the plan and reports what it counted.
SFaultPlanReport DisarmFaultPlan();

// Turns the end a plan with a power-cut journal caused into a power cut: each write or zeroed
// range a file had not seen synced is kept, dropped, or torn at a 4096-byte boundary (its first
// part kept), chosen from nSeed; length changes are kept. Call once the process that saved the
// journal has ended. Files renamed or removed since are left alone. *pSummary says what was done.
bool ApplyPowerCut(const char* pszJournal, uint64_t nSeed, std::string* pSummary);

// ---- Volumes, directories and path queries ----------------------------------------------------

// Bytes the calling user may still write on the volume that holds pszPath.
bool QueryFreeSpace(const char* pszPath, uint64_t& nBytesFree);

// What the volume that holds the existing file or directory pszPath can keep.
constexpr uint64_t kUnlimitedFileSize = UINT64_MAX;
constexpr uint64_t kFatMaxFileSize = 0xFFFFFFFFull;  // FAT: 4 GiB - 1
struct SVolumeTraits {
  std::string sFileSystem;  // "vfat", "fuse.fusefat", "FAT32", ...; empty where unknown
  uint64_t nMaxFileSize = kUnlimitedFileSize;  // kUnlimitedFileSize: no limit of its own
  // False where the driver damages a file that grows through a handle other than the one that
  // wrote its end (fusefat: data lands elsewhere, the volume needs repair).
  bool bGrowsFilesSafely = true;
};
bool QueryVolumeTraits(const char* pszPath, SVolumeTraits& traits);

// The directory at which the volume that holds pszPath, or would hold it once created, is
// mounted (a drive's root on Windows). Fails with kErrorPathNotFound when the directory that
// would hold pszPath does not exist.
bool QueryVolumePath(const char* pszPath, std::string& sVolumePath);

bool PathExists(const char* pszPath);     // file or directory

// The file of certificate authorities TLS checks servers against: the first bundle found where the
// major Linux distributions keep one, or nullptr where there is none or the TLS library takes the
// system's own store (Windows). Looked up once per process.
const char* CaBundlePath();
bool MakeDirectory(const char* pszPath);  // fails with kErrorAlreadyExists when it exists

// Creates the directory pszPath and every missing directory above it, each open to every user:
// anyone may list and enter it and create and delete entries in it, whatever the process's
// file-creation mask or the entries a parent hands down would allow. Where the file system keeps
// no such rights (FAT), its own rules stand. pszPath must be absolute (kErrorBadPathname);
// "." and ".." are resolved as text. Fails before creating anything with
// kErrorFilenameExcedRange when the path or one of its components is too long, and with
// kErrorAlreadyExists when pszPath exists, as whatever it is. A directory on the way that
// cannot be created because a file is in the way fails with kErrorPathNotFound; directories
// created before a failure stay.
bool MakeDirectoryTreeOpenToAll(const char* pszPath);
bool RemoveFile(const char* pszPath);
// Gives the file pszFrom the name pszTo on the same volume, unless something is named pszTo
// already: then fails with kErrorAlreadyExists and changes nothing. Open handles of the file stay
// valid and keep what they hold.
bool RenameFileNoReplace(const char* pszFrom, const char* pszTo);
// Gives the file pszFrom the name pszTo on the same volume, replacing a file of that name in one
// step: whoever opens pszTo finds the old file or the new one, never neither. On return the new
// name is on the device, as after SyncData (POSIX: the folder is synced after the rename), so a
// power loss afterwards keeps it. The fault plan counts a rename, then a sync; when that sync
// fails the call fails with the new name already in place.
bool ReplaceFile(const char* pszFrom, const char* pszTo);
bool QueryFileSize(const char* pszPath, uint64_t& nSize);

// The names of the regular files directly in the directory pszDirectory, in the order the
// system lists them: no directories, and no links whatever they point to. Names the core could
// not spell (not UTF-8 on Windows) are left out. False (last error set) when the directory
// cannot be listed.
bool ListFiles(const char* pszDirectory, std::vector<std::string>& arrNames);

// What a directory entry is itself, never what a link makes of it.
enum class EEntryKind {
  kFile,
  kDirectory,
  kOther,  // a link (on Windows any reparse point that redirects the name), a device, a pipe
};
struct SDirectoryEntry {
  std::string sName;
  EEntryKind eKind;
};
// Every entry directly in the directory pszDirectory but "." and "..", as ListFiles lists them,
// with its kind.
bool ListDirectory(const char* pszDirectory, std::vector<SDirectoryEntry>& arrEntries);
// The names of the kFile entries of arrEntries, which it empties of them, in arrNames.
void KeepFilesOnly(std::vector<SDirectoryEntry>& arrEntries, std::vector<std::string>& arrNames);

// Removes the directory pszPath when it is empty; fails when it is not (kErrorDirNotEmpty, or
// the file system's own refusal: fusefat says access denied) or is no directory. Counted as a
// removal by the fault plan.
bool RemoveEmptyDirectory(const char* pszPath);

// Returns once the entries of the directory pszDirectory (names created, renamed or removed in
// it) are on the device, so that a power loss afterwards keeps them; a file renamed and then
// its folder synced is found under its new name. Counted as a sync by the fault plan. Where the
// file system has no such flush, there is nothing to wait for and it returns true.
// POSIX: fsync of the directory. Windows: FlushFileBuffers on a handle of the directory; the
// renames of ReplaceFile and RenameFileNoReplace are written through there already.
bool SyncDirectory(const char* pszDirectory);

// Whether the entry pszPath is itself a link to another name, never following it: a symbolic
// link, and on Windows a junction or any other reparse point that redirects the name (not one
// that holds the file's own data, as cloud placeholders do). False (last error set) when the
// entry cannot be examined.
bool QueryIsLink(const char* pszPath, bool& bLink);

struct SFileAttributes {
  bool bDirectory = false;
  bool bReadOnly = false;
  bool bHidden = false;  // on POSIX: the name begins with "."
};
bool QueryFileAttributes(const char* pszPath, SFileAttributes& attributes);

// ---- File times -------------------------------------------------------------------------------
//
// Times are whole seconds since 1970-01-01 00:00:00 UTC. MS-DOS date and time fields are taken
// as UTC, without any time-zone adjustment.

bool QueryModificationTime(const char* pszPath, int64_t& nUnixSeconds);
// Sets the last-write time only.
bool SetModificationTime(const char* pszPath, int64_t nUnixSeconds);

// The DOS fields as a time. False (kErrorInvalidParameter) for fields that name no time.
bool DosDateTimeToUnixTime(uint16_t nDosDate, uint16_t nDosTime, int64_t& nUnixSeconds);
// A time as DOS fields, odd seconds rounded down (2-second resolution). False
// (kErrorInvalidParameter) outside the years 1980 to 2107; the outputs are then unchanged.
bool UnixTimeToDosDateTime(int64_t nUnixSeconds, uint16_t& nDosDate, uint16_t& nDosTime);

}  // namespace platform
}  // namespace zyr
