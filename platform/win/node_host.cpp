// Linked into each Node module. Node-API is imported from "node.exe" through a delay-load import,
// and this hook answers that import with the executable that loaded the module: a launcher that
// embeds the runtime under its own name, and never a node.exe that happens to lie in its folder.
#include <windows.h>

#include <delayimp.h>

namespace {

FARPROC WINAPI NodeHostHook(unsigned nNotify, PDelayLoadInfo pInfo) {
  if (nNotify != dliNotePreLoadLibrary || lstrcmpiA(pInfo->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

// A worker that loaded the module may end while a run's thread still executes its code; the
// runtime would then unload the DLL under that thread. Pinned, it stays until the process ends.
const bool g_bPinned = [] {
  HMODULE hModule = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&NodeHostHook), &hModule) != 0;
}();

}  // namespace

extern "C" PfnDliHook __pfnDliNotifyHook2 = NodeHostHook;
