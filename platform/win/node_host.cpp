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

}  // namespace

extern "C" PfnDliHook __pfnDliNotifyHook2 = NodeHostHook;
