#include <sys/mman.h>

#include <cstdint>

#include "platform/platform.h"

namespace zyr {
namespace platform {

void AdviseLargeBlock(void* p, size_t nBytes) {
  // Transparent huge pages only cover whole 2 MiB-aligned stretches inside the block.
  constexpr uintptr_t kHugePage = kLargePageSize;
  const uintptr_t nBegin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t nEnd = (reinterpret_cast<uintptr_t>(p) + nBytes) & ~(kHugePage - 1);
  if (nEnd > nBegin) madvise(reinterpret_cast<void*>(nBegin), nEnd - nBegin, MADV_HUGEPAGE);
}

}  // namespace platform
}  // namespace zyr
