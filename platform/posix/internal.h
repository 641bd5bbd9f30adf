// What the POSIX backend's files share among themselves; not part of the platform interface.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/platform.h"

namespace zyr {
namespace platform {

struct CFile::SState {
  int nFd = -1;
  bool bUnbuffered = false;
  bool bLowPriority = false;
  // Asynchronous writes that may still move bytes through nFd; Close waits for 0.
  std::atomic<uint32_t> nWritesMovingBytes{0};
};

namespace posix {

// A path as the system wants it: "\" becomes "/". Too long a path is refused with
// kErrorFilenameExcedRange rather than cut.
class CSystemPath {
 public:
  explicit CSystemPath(const char* pszPath);
  bool Ok() const { return m_bOk; }
  const char* Get() const { return m_szPath; }

 private:
  char m_szPath[PATH_MAX];
  bool m_bOk = false;
};

// A descriptor that its owner closes.
class CDescriptor {
 public:
  explicit CDescriptor(int nFd = -1) : m_nFd(nFd) {}
  ~CDescriptor() { Reset(); }
  CDescriptor(CDescriptor&& other) noexcept : m_nFd(other.m_nFd) { other.m_nFd = -1; }
  CDescriptor& operator=(CDescriptor&& other) noexcept {
    if (this != &other) {
      Reset(other.m_nFd);
      other.m_nFd = -1;
    }
    return *this;
  }

  int Get() const { return m_nFd; }
  bool Ok() const { return m_nFd >= 0; }
  void Reset(int nFd = -1) {
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = nFd;
  }

 private:
  int m_nFd;
};

// Set the last error and report failure.
bool Fail(uint32_t nError);
bool FailWithErrno(bool bCreatingName = false);

// The I/O priority class of the calling thread: idle while it works for a low-priority handle,
// its own otherwise. Changes only when the wanted class differs from the current one, so a
// thread that serves one kind of handle pays nothing per transfer.
void UseThreadIoPriority(bool bLow);

// The idle class as an I/O priority value (class in the top three of sixteen bits, level 0).
constexpr int kIoPriorityClassShift = 13;
constexpr int kIoPriorityClassIdle = 3;
constexpr uint16_t kIdleIoPriority = kIoPriorityClassIdle << kIoPriorityClassShift;

// pwrite until every byte is written; advances the three arguments by what was written.
// Returns 0 or the Windows-numbered error that stopped it.
uint32_t WriteFully(int nFd, const char*& pData, uint64_t& nRemaining, uint64_t& nOffset);

// Opens pszPath relative to the directory nDirectory (AT_FDCWD: the current one) as CFile::Open
// does, with nExtraFlags added to the open flags. nullptr (last error set) when refused.
CFile::SState* OpenFileState(int nDirectory, const char* pszPath, EFileAccess eAccess,
                             EFileDisposition eDisposition, uint32_t nFlags, int nExtraFlags);

// ListDirectory and ListFiles of the directory open as nDirectory; both take over the descriptor
// and close it.
bool ListEntries(int nDirectory, std::vector<SDirectoryEntry>& arrEntries);
bool ListRegularFiles(int nDirectory, std::vector<std::string>& arrNames);

// SyncDirectory on an open directory; counted as a sync by the fault plan.
bool SyncDirectoryDescriptor(int nDirectory);

// fdatasync, repeated when a signal interrupts it. Returns 0 or the Windows-numbered error.
uint32_t SyncDataRetrying(int nFd);

}  // namespace posix

// The power-cut journal's hooks (power_cut.cpp), called only while fault::g_bJournaling holds.
namespace fault {
// A write (pData) or a zeroed range (pData null) that has completed, or is about to.
void JournalWrite(int nFd, uint64_t nOffset, const void* pData, uint64_t nLength);
void JournalSetLength(int nFd, uint64_t nLength);
// The journal's clock as a sync starts, then that sync's success.
uint64_t JournalSyncStarts();
void JournalSynced(int nFd, uint64_t nSyncClock);
// An asynchronous write as it is started, its barrier passed, and its device side ended.
void JournalAsyncStarts(const SAsyncWrite& request, int nFd, bool bBarrierFirst);
void JournalBarrierPassed(const SAsyncWrite& request);
void JournalAsyncEnds(const SAsyncWrite& request, uint32_t nError);

inline bool Journaling() { return g_bJournaling.load(std::memory_order_relaxed); }
}  // namespace fault

namespace posix {

// Ends the device side of an asynchronous write: records the outcome and lets go of the file.
// The record is not touched by the backend after its completion routine has been queued.
inline void FinishDeviceSide(SAsyncWrite& request, uint32_t nError) {
  if (fault::Journaling()) fault::JournalAsyncEnds(request, nError);
  request.nError = nError;
  request.pFile->nWritesMovingBytes.fetch_sub(1, std::memory_order_release);
  request.pFile = nullptr;
}

// How one thread's asynchronous writes reach the device.
class IAsyncEngine {
 public:
  virtual ~IAsyncEngine() = default;
  virtual EAsyncWritePath Path() const = 0;
  // Starts the write described by request (data, offset, remaining, priority, file). False
  // with the last error set when it could not be started.
  virtual bool Submit(SAsyncWrite& request) = 0;
  // Moves writes that the device has finished toward their completion routines without
  // running any, so that a waiting Close on the owning thread can make progress.
  virtual void Harvest() = 0;
};

// The ring engine for the calling thread, or nullptr (last error set) where the kernel or the
// build offers none. It attaches itself as the thread's completion source.
std::unique_ptr<IAsyncEngine> MakeRingEngine();

// Asynchronous writes of the calling thread whose completion routine has not run yet.
uint32_t& ThisThreadWritesAwaitingRoutine();

// Harvest of the calling thread's engine, if it has one.
void HarvestThisThreadWrites();

}  // namespace posix
}  // namespace platform
}  // namespace zyr
