// Read-only views of whole files: a descriptor holding a shared flock, and an mmap of the file.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/posix/internal.h"

namespace zyr {
namespace platform {

struct CMappedFile::SState {
  posix::CDescriptor fd;  // carries the lock: flock belongs to the open file description
  void* pData = nullptr;
  uint64_t nSize = 0;
};

uint32_t CMappedFile::Open(const char* pszPath) {
  Close();
  auto fail = [](uint32_t nError) {
    SetLastErrorCode(nError);
    return nError;
  };
  const posix::CSystemPath path(pszPath);
  if (!path.Ok()) return LastErrorCode();

  int nFd;
  do {
    nFd = open(path.Get(), O_RDONLY | O_CLOEXEC);
  } while (nFd < 0 && errno == EINTR);
  if (nFd < 0) return fail(TranslateNativeError(errno));
  posix::CDescriptor fd(nFd);

  // The lock comes before the size: once it is held, no cooperating writer changes the length.
  int nResult;
  do {
    nResult = flock(fd.Get(), LOCK_SH | LOCK_NB);
  } while (nResult != 0 && errno == EINTR);
  if (nResult != 0) return fail(TranslateNativeError(errno));

  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return fail(TranslateNativeError(errno));
  // A directory opens for reading here, but Windows refuses it as a file.
  if (!S_ISREG(st.st_mode)) return fail(kErrorAccessDenied);
  const uint64_t nSize = static_cast<uint64_t>(st.st_size);
  if (nSize > SIZE_MAX) return fail(kErrorNotEnoughMemory);

  void* pData = nullptr;
  if (nSize != 0) {
    pData = mmap(nullptr, static_cast<size_t>(nSize), PROT_READ, MAP_SHARED, fd.Get(), 0);
    if (pData == MAP_FAILED) return fail(TranslateNativeError(errno));
  }
  m_pState = new SState;
  m_pState->fd = std::move(fd);
  m_pState->pData = pData;
  m_pState->nSize = nSize;
  return kErrorSuccess;
}

void CMappedFile::Close() {
  if (m_pState == nullptr) return;
  if (m_pState->pData != nullptr) munmap(m_pState->pData, static_cast<size_t>(m_pState->nSize));
  delete m_pState;  // closing the descriptor releases the lock, after the mapping is gone
  m_pState = nullptr;
}

const uint8_t* CMappedFile::Data() const {
  return m_pState != nullptr ? static_cast<const uint8_t*>(m_pState->pData) : nullptr;
}

uint64_t CMappedFile::Size() const { return m_pState != nullptr ? m_pState->nSize : 0; }

void CMappedFile::WillRead(uint64_t nOffset, uint64_t nLength) const {
  if (m_pState == nullptr || nOffset >= m_pState->nSize) return;
  if (nLength > m_pState->nSize - nOffset) nLength = m_pState->nSize - nOffset;
  // madvise wants a page-aligned start; the mapping itself starts on a page.
  const uint64_t nPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t nStart = nOffset - nOffset % nPage;
  madvise(static_cast<char*>(m_pState->pData) + nStart,
          static_cast<size_t>(nOffset + nLength - nStart), MADV_WILLNEED);
}

}  // namespace platform
}  // namespace zyr
