// The module's plain functions that prepare an installation.
#pragma once

#include <napi.h>

namespace zyr {

// Sets the exports createInstallationDirectory and then createEmptySparseFile. Needs the
// environment's SAddonData.
void RegisterModuleFunctions(Napi::Env env, Napi::Object exports);

}  // namespace zyr
