#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace zyr {
namespace platform {

bool StartDetachedThread(std::function<void()> fnBody) {
  try {
    std::thread(std::move(fnBody)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace platform
}  // namespace zyr
