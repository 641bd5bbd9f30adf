#include "platform/win/internal.h"

namespace zyr {
namespace platform {

void AdviseLargeBlock(void* p, size_t nBytes) {
  // Windows backs memory with large pages only when it is allocated so (MEM_LARGE_PAGES, with a
  // privilege few users hold); memory that exists already cannot be advised.
  (void)p;
  (void)nBytes;
}

}  // namespace platform
}  // namespace zyr
