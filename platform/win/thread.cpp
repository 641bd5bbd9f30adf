// Detached threads, the processor count, and per-thread slots that end with their thread.

#include <memory>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {
namespace {

DWORD WINAPI RunBody(void* pParameter) {
  std::unique_ptr<std::function<void()>> pBody(static_cast<std::function<void()>*>(pParameter));
  (*pBody)();
  return 0;
}

}  // namespace

namespace win {

DWORD AllocateThreadEndSlot(PFLS_CALLBACK_FUNCTION pfnDestroy) {
  HMODULE hModule;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(pfnDestroy), &hModule))
    throw std::bad_alloc();
  const DWORD nSlot = FlsAlloc(pfnDestroy);
  if (nSlot == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
  return nSlot;
}

}  // namespace win

bool StartDetachedThread(std::function<void()> fnBody) {
  std::unique_ptr<std::function<void()>> pBody;
  try {
    pBody = std::make_unique<std::function<void()>>(std::move(fnBody));
  } catch (const std::bad_alloc&) {
    return false;
  }
  HANDLE hThread = CreateThread(nullptr, 0, &RunBody, pBody.get(), 0, nullptr);
  if (hThread == nullptr) return false;
  pBody.release();  // the thread owns it now
  CloseHandle(hThread);
  return true;
}

uint32_t ProcessorCount() {
  // The affinity mask rather than the machine's count: a job object or a pinned process may use
  // fewer processors than the machine has.
  DWORD_PTR nProcessMask = 0;
  DWORD_PTR nSystemMask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &nProcessMask, &nSystemMask) &&
      nProcessMask != 0) {
    uint32_t nCount = 0;
    for (DWORD_PTR n = nProcessMask; n != 0; n &= n - 1) ++nCount;
    return nCount;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace platform
}  // namespace zyr
