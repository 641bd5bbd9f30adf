// A byte buffer for unbuffered archive I/O: its memory starts at a multiple of the archive's
// sector size and always spans whole sectors, so that any prefix of it rounded up to a sector can
// be handed to ReadData and WriteData.
#pragma once

#include <cstdint>

#include "util/aligned_memory.h"

namespace zyr {

class CZyrPakFile;

class CAlignedBuffer {
 public:
  CAlignedBuffer() = default;
  // The moved-from buffer is left empty (no memory, size 0) and usable.
  CAlignedBuffer(CAlignedBuffer&& other) noexcept;
  CAlignedBuffer& operator=(CAlignedBuffer&& other) noexcept;
  CAlignedBuffer(const CAlignedBuffer&) = delete;
  CAlignedBuffer& operator=(const CAlignedBuffer&) = delete;

  // nullptr while the buffer is empty.
  uint8_t* data() { return m_pData.get(); }
  const uint8_t* data() const { return m_pData.get(); }
  // The logical size.
  uint64_t size() const { return m_nSize; }
  // The allocated length: size() rounded up to rPakFile's sector size.
  uint64_t aligned_size(const CZyrPakFile& rPakFile) const;

  // Makes the logical size nSize. The first min(old size, nSize) bytes are kept; every byte from
  // there up to aligned_size() reads as zero, so the padding after the logical end is always
  // zeros. Reallocates only when the aligned length changes. Throws std::bad_alloc.
  void resize(uint64_t nSize, const CZyrPakFile& rPakFile);
  // Like resize, but the bytes past the kept ones are left as the allocation holds them: for a
  // caller that overwrites all aligned_size() bytes at once (a read of a whole image), so that
  // they are not written twice.
  void resize_for_overwrite(uint64_t nSize, const CZyrPakFile& rPakFile);

 private:
  // Reallocates where the aligned length changes, keeping the first nKept bytes.
  void Reallocate(uint64_t nAlignedSize, uint64_t nSectorSize, uint64_t nKept);

  AlignedPtr<uint8_t> m_pData;
  uint64_t m_nSize = 0;
  uint64_t m_nAlignedSize = 0;
};

}  // namespace zyr
