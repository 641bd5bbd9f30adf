#include "CZyrPakFile/CAlignedBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "CZyrPakFile/CZyrPakFile.h"
#include "util.h"

#include "platform/platform.h"

namespace zyr {

// The sizes go with the memory: sizes left behind without it would make the next resize skip
// the allocation and write through a null pointer.
CAlignedBuffer::CAlignedBuffer(CAlignedBuffer&& other) noexcept
    : m_pData(std::move(other.m_pData)),
      m_nSize(std::exchange(other.m_nSize, 0)),
      m_nAlignedSize(std::exchange(other.m_nAlignedSize, 0)) {}

CAlignedBuffer& CAlignedBuffer::operator=(CAlignedBuffer&& other) noexcept {
  if (this != &other) {
    m_pData = std::move(other.m_pData);
    m_nSize = std::exchange(other.m_nSize, 0);
    m_nAlignedSize = std::exchange(other.m_nAlignedSize, 0);
  }
  return *this;
}

uint64_t CAlignedBuffer::aligned_size(const CZyrPakFile& rPakFile) const {
  return AlignUp(m_nSize, rPakFile.GetPhysicalSectorSize());
}

void CAlignedBuffer::Reallocate(uint64_t nAlignedSize, uint64_t nSectorSize, uint64_t nKept) {
  if (nAlignedSize == m_nAlignedSize) return;
  if (nAlignedSize > SIZE_MAX) throw std::bad_alloc();
  AlignedPtr<uint8_t> pNew;
  if (nAlignedSize != 0) {
    pNew = NewAligned<uint8_t>(static_cast<size_t>(nSectorSize), static_cast<size_t>(nAlignedSize));
    platform::AdviseLargeBlock(pNew.get(), static_cast<size_t>(nAlignedSize));
    if (nKept != 0) memcpy(pNew.get(), m_pData.get(), static_cast<size_t>(nKept));
  }
  m_pData = std::move(pNew);
  m_nAlignedSize = nAlignedSize;
}

void CAlignedBuffer::resize(uint64_t nSize, const CZyrPakFile& rPakFile) {
  const uint64_t nSectorSize = rPakFile.GetPhysicalSectorSize();
  const uint64_t nAlignedSize = AlignUp(nSize, nSectorSize);
  const uint64_t nKept = std::min(m_nSize, nSize);
  Reallocate(nAlignedSize, nSectorSize, nKept);
  // Zeroing from the kept end rather than from the old size: bytes a shorter image left behind
  // would otherwise be written out as padding, and a stale end-record signature there would be
  // found by the next load in place of the real one.
  if (nAlignedSize > nKept)
    memset(m_pData.get() + nKept, 0, static_cast<size_t>(nAlignedSize - nKept));
  m_nSize = nSize;
}

void CAlignedBuffer::resize_for_overwrite(uint64_t nSize, const CZyrPakFile& rPakFile) {
  const uint64_t nSectorSize = rPakFile.GetPhysicalSectorSize();
  Reallocate(AlignUp(nSize, nSectorSize), nSectorSize, std::min(m_nSize, nSize));
  m_nSize = nSize;
}

}  // namespace zyr
