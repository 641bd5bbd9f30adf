// What the binding keeps per environment (main thread, each worker).
#pragma once

#include <napi.h>

namespace zyr {

// The Installer class, for calls without new, and the ReferenceError constructor as it was when
// the module loaded (Node-API makes no ReferenceError).
struct SAddonData {
  Napi::FunctionReference constructor;
  Napi::FunctionReference referenceError;
};

}  // namespace zyr
