// Built where liburing is missing: no completion ring, the I/O thread carries every write.

#include "platform/posix/internal.h"

namespace zyr {
namespace platform {
namespace posix {

std::unique_ptr<IAsyncEngine> MakeRingEngine() {
  SetLastErrorCode(kErrorInvalidFunction);
  return nullptr;
}

}  // namespace posix
}  // namespace platform
}  // namespace zyr
