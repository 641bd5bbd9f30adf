// setwell's entry point on Windows: a program without a window or console. The command line is
// split by the system's rules and handed on as UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "setwell/setwell.h"
#include "setwell/win/text.h"

namespace {

struct SLocalFree {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace zyr::setwell;
  int nArgs = 0;
  const std::unique_ptr<LPWSTR, SLocalFree> ppArgs(CommandLineToArgvW(GetCommandLineW(), &nArgs));
  if (!ppArgs) return kExitCommandLineRefused;
  std::vector<std::string> arrArgs(static_cast<size_t>(nArgs));
  for (int i = 0; i < nArgs; ++i)
    if (!Utf8FromWide(ppArgs.get()[i], arrArgs[i])) return kExitCommandLineRefused;
  std::vector<const char*> arrArgv;
  for (const std::string& sArg : arrArgs) arrArgv.push_back(sArg.c_str());
  return Run(nArgs, arrArgv.data());
}
