// Sector-aligned access to the archive file: handles, the lock, transfers, resizing and the
// drive's sector size.
#include <algorithm>

#include "CZyrPakFile/CZyrPakFile.h"
#include "util/file_util.h"

namespace zyr {
namespace {

using platform::LastErrorCode;

constexpr const char* kUnit = p4k::kSourceUnit;

SErrorEvent MakeUntextedEvent(int32_t nType) {
  SErrorEvent error;
  ClearErrorEvent(error);
  error.nType = nType;
  return error;
}

}  // namespace

void CZyrPakFile::ThrowCallFailure(const char* pszCall, const std::string& sDetail) const {
  SErrorEvent error = MakeErrorEvent(ERROR_IO, "%s failed with \"%s\"", pszCall,
                                     GetSystemErrorText(LastErrorCode()));
  SetErrorDetail(error, sDetail.c_str());
  throw error;
}

void CZyrPakFile::LockPakFile() {
  // A handle of its own: the working handles are closed and reopened around a shrink, and the
  // lock must not lapse in between.
  if (!m_hLock.Open(m_sPakFilePath.c_str(), platform::EFileAccess::kRead,
                    platform::EFileDisposition::kOpenExisting) ||
      !m_hLock.TryLockExclusive()) {
    const uint32_t nError = LastErrorCode();
    m_hLock.Close();
    platform::SetLastErrorCode(nError);
    ThrowCallFailure("OpenFileHandle::CreateFile");
  }
}

void CZyrPakFile::OpenFileHandle(bool bAskSparse) {
  if (!m_hLock.IsOpen()) LockPakFile();
  if (!m_hFile.Open(m_sPakFilePath.c_str(), platform::EFileAccess::kReadWrite,
                    platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered))
    ThrowCallFailure("OpenFileHandle::CreateFile");
  if (!m_hFileSync.Open(m_sPakFilePath.c_str(), platform::EFileAccess::kReadWrite,
                        platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered))
    ThrowCallFailure("OpenFileHandle::CreateFile(sync)");
  // From the handle rather than the path: a failed query by path would read as 0, and the close
  // sequence would then cut the archive to that.
  uint64_t nSize;
  if (!m_hFile.QuerySize(nSize)) ThrowCallFailure("OpenFileHandle::GetFileInformationByHandle");
  m_nCurrentFileSize = nSize;
  m_bFileSizeKnown = true;
  if (bAskSparse) IsSparse("OpenFileHandle::DeviceIoControl");
  if (!m_hFile.SetLowIoPriority())
    ThrowCallFailure("OpenFileHandle::SetFileInformationByHandle(IOPriority)");
}

void CZyrPakFile::CloseFileHandle() {
  if (!m_hFile.Close()) ThrowCallFailure("CloseFileHandle::CloseHandle(file)");
  if (!m_hFileSync.Close()) ThrowCallFailure("CloseFileHandle::CloseHandle(file-sync)");
}

bool CZyrPakFile::IsSparse(const char* pszCall) {
  if (m_hFile.SupportsSparseFiles()) return true;
  // A file system without holes answers "not supported"; the file then simply stays dense.
  if (LastErrorCode() != platform::kErrorInvalidFunction) ThrowCallFailure(pszCall);
  return false;
}

void CZyrPakFile::CheckTransfer(const char* pszFunction, uint64_t nOffset, const void* pBuffer,
                                uint64_t nBytes) const {
  const char* pszFailure = nullptr;
  if (nOffset % GetPhysicalSectorSize() != 0)
    pszFailure = "nOffset % GetPhysicalSectorSize() != 0";
  else if (nBytes % GetPhysicalSectorSize() != 0)
    pszFailure = "nBytes % GetPhysicalSectorSize() != 0";
  else if (reinterpret_cast<uintptr_t>(pBuffer) % GetPhysicalSectorSize() != 0)
    pszFailure = "(size_t)pBuffer % GetPhysicalSectorSize() != 0";
  if (pszFailure != nullptr) ThrowInvariant(pszFunction, kUnit, __LINE__, pszFailure);
}

void CZyrPakFile::ReadData(uint64_t nOffset, void* pBuffer, uint64_t nBytes) {
  CheckTransfer("ReadData", nOffset, pBuffer, nBytes);
  if (!m_hFile.ReadAt(pBuffer, nBytes, nOffset)) ThrowCallFailure("ReadData::ReadFile");
}

void CZyrPakFile::WriteData(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) {
  CheckTransfer("WriteData", nOffset, pBuffer, nBytes);
  if (!m_hFile.WriteAt(pBuffer, nBytes, nOffset)) ThrowCallFailure("WriteData::WriteFile");
}

void CZyrPakFile::ResizeMemoryMappedFile(uint64_t nNewFileSize, IStageListener& listener) {
  if (nNewFileSize == m_nCurrentFileSize) return;
  ZYR_ASSERT(nNewFileSize % GetPhysicalSectorSize() == 0);
  const uint64_t nOldFileSize = m_nCurrentFileSize;
  if (nNewFileSize > nOldFileSize) {
    CheckGrowthFits(nNewFileSize - nOldFileSize);
    if (IsSparse("ResizeMemoryMappedFile::GetFileInformationByHandle")) {
      // The file may already be longer than this object's size (a resize that failed half-way):
      // whatever lies there must read as zeros once it belongs to the archive.
      if (!m_hFile.ZeroRange(nOldFileSize, nNewFileSize - nOldFileSize)) {
        if (LastErrorCode() != platform::kErrorInvalidFunction)
          ThrowCallFailure("ResizeMemoryMappedFile::DeviceIoControl");
        // Holes without the control that makes them (Wine, some drivers): only the bytes the
        // file already holds past the kept size need zeros; lengthening makes the rest.
        uint64_t nSize;
        if (!m_hFile.QuerySize(nSize))
          ThrowCallFailure("ResizeMemoryMappedFile::GetFileInformationByHandle");
        if (nSize > nOldFileSize)
          ZeroFill(nOldFileSize, std::min(nSize, nNewFileSize) - nOldFileSize, listener);
      }
    } else {
      // Without holes the zeros are written, and the writes lengthen the file: some file systems
      // (FAT through FUSE) refuse to lengthen a file any other way.
      ZeroFill(nOldFileSize, nNewFileSize - nOldFileSize, listener);
    }
  } else {
    CloseFileHandle();
    ResizeFile(m_sPakFilePath, nNewFileSize);
    OpenFileHandle();
  }
  uint64_t nSize;
  if (!m_hFile.QuerySize(nSize) || (nSize != nNewFileSize && !m_hFile.SetLength(nNewFileSize)))
    ThrowCallFailure("ResizeMemoryMappedFile::CreateFileMapping");
  m_nCurrentFileSize = nNewFileSize;
}

void CZyrPakFile::CheckGrowthFits(uint64_t nBytes) {
  const std::string sVolumePath = m_sDirectory.empty() ? std::string(".") : m_sDirectory;
  uint64_t nBytesFree;
  if (!platform::QueryFreeSpace(sVolumePath.c_str(), nBytesFree))
    ThrowCallFailure("ResizeMemoryMappedFile::GetDiskFreeSpaceEx", sVolumePath);
  if (nBytesFree < nBytes) throw MakeUntextedEvent(ERROR_DISK_FULL);
}

void CZyrPakFile::ZeroFill(uint64_t nOffset, uint64_t nBytes, IStageListener& listener) {
  CAlignedBuffer zeros;
  zeros.resize(GetPhysicalSectorSize(), *this);
  SStageEvent event;
  event.nEventId = STAGE_EVENT_ZERO_FILL;
  event.nWords[0] = nBytes;
  for (uint64_t nDone = 0; nDone < nBytes;) {
    const uint64_t nChunk = std::min(nBytes - nDone, GetPhysicalSectorSize());
    WriteData(nOffset + nDone, zeros.data(), nChunk);
    nDone += nChunk;
    event.nWords[1] = nDone;
    listener.NotifyThrottled(event);
  }
}

void CZyrPakFile::UpdatePhysicalSectorSize(IStageListener& listener) {
  CheckPhysicalSectorSize(m_hFile.QueryPhysicalSectorSize(), listener);
}

void CZyrPakFile::CheckPhysicalSectorSize(uint32_t nDriveSectorSize,
                                          IStageListener& listener) const {
  if (nDriveSectorSize == platform::kSectorSizeUnknown) {
    const SErrorEvent error = MakeUntextedEvent(ERROR_NO_SECTOR_SIZE);
    if (!listener.OnRecoverableError(error)) throw error;
    return;
  }
  // Smaller drive sectors divide S, so S-aligned transfers stay aligned for them.
  if (nDriveSectorSize > GetPhysicalSectorSize()) {
    const SErrorEvent error = MakeUntextedEvent(ERROR_SECTOR_SIZE_GROWN);
    listener.OnError(error);
    throw error;
  }
}

}  // namespace zyr
