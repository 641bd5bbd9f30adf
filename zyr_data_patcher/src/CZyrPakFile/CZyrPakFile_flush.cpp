// Writing the written-bytes counters back to the archive.
#include "CZyrPakFile/CZyrPakFile.h"

#include <algorithm>

#include "util.h"

namespace zyr {

// Interim form: a synchronous write of the blocks region, every time. The throttled,
// asynchronous flush with its durability barrier replaces it.
void CZyrPakFile::FlushCDR_BytesAlreadyFlushedToDisk(bool) {
  const uint64_t nLength =
      std::min<uint64_t>(AlignUp(p4k::kInstallDuringPlayBlockSize * m_arrFileEntries.size(),
                                 GetPhysicalSectorSize()),
                         m_CDRBuffer.aligned_size(*this));
  if (nLength != 0) WriteData(m_nCDRStartOffset, m_CDRBuffer.data(), nLength);
}

}  // namespace zyr
