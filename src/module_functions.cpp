// createInstallationDirectory and createEmptySparseFile: synchronous, on the calling thread, and
// independent of any Installer.
#include "module_functions.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "addon_data.h"
#include "platform/platform.h"

namespace zyr {
namespace {

// Script numbers become byte counts as ECMAScript's ToUint32 makes 32-bit ones, with 64 bits:
// truncated toward zero and taken modulo 2^64, so every bit up to the top one is kept, -1 is the
// largest count, and NaN and the infinities are 0.
uint64_t ToByteCount(const Napi::Value& value) {
  const double dValue = std::trunc(value.ToNumber().DoubleValue());
  if (!std::isfinite(dValue)) return 0;
  constexpr double k2To64 = 18446744073709551616.0;
  const double dModulo = std::fmod(dValue, k2To64);  // exact
  return dModulo >= 0 ? static_cast<uint64_t>(dModulo) : 0 - static_cast<uint64_t>(-dModulo);
}

[[noreturn]] void ThrowReferenceError(Napi::Env env, const char* pszMessage) {
  const SAddonData* pData = env.GetInstanceData<SAddonData>();
  throw Napi::Error(env, pData->referenceError.New({Napi::String::New(env, pszMessage)}));
}

// What the system answered about a directory that could not be made, as script sees it; null
// for the answers that are not reported.
const char* DirectoryFailureText(uint32_t nError) {
  switch (nError) {
    case platform::kErrorBadPathname:
      return "ERR_BAD_PATHNAME:Bad path name";
    case platform::kErrorFilenameExcedRange:
      return "ERR_PATHNAME_TOO_LONG:Path too long";
    case platform::kErrorPathNotFound:
      return "ERR_PATHNAME_NOT_FOUND:Path not found";
    case platform::kErrorAlreadyExists:
      return "ERR_ALREADY_EXISTS:Directory already exists";
    default:
      return nullptr;
  }
}

void CreateInstallationDirectory(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string sPath = info[0].ToString().Utf8Value();
  if (sPath.empty())
    ThrowReferenceError(env, "ERR_DIRECTORY_NOT_SPECIFIED:Destination directory must be specified");
  // The system would end the path at a NUL and make another directory.
  uint32_t nError = platform::kErrorBadPathname;
  if (sPath.find('\0') == std::string::npos)
    nError = platform::MakeDirectoryTreeOpenToAll(sPath.c_str()) ? platform::kErrorSuccess
                                                                 : platform::LastErrorCode();
  if (const char* pszText = DirectoryFailureText(nError)) ThrowReferenceError(env, pszText);
}

Napi::Object SparseFileResult(Napi::Env env, const char* pszError) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("error", pszError != nullptr);
  result.Set("error_message", pszError != nullptr ? pszError : "");
  return result;
}

// Null on success, else the text of the step that failed. A failure after the file was made
// leaves it in place.
const char* MakeEmptySparseFile(const std::string& sPath, uint64_t nSize) {
  if (sPath.find('\0') != std::string::npos) return "ERR_INTERNAL:CreateFile failed";
  std::string sVolume;
  if (!platform::QueryVolumePath(sPath.c_str(), sVolume))
    return "ERR_INTERNAL:GetVolumePathName failed";
  platform::CFile file;
  if (!file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                 platform::EFileDisposition::kCreateAlways))
    return "ERR_INTERNAL:CreateFile failed";
  // Sized first: where the volume keeps no holes the file simply keeps its full size.
  if (!file.SetLength(nSize)) return "ERR_INTERNAL:resize_file failed";
  if (!file.SupportsSparseFiles()) return nullptr;
  if (!file.ZeroRange(0, nSize)) return "ERR_INTERNAL:DeviceIoControl failed";
  return nullptr;
}

Napi::Value CreateEmptySparseFile(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const std::string sPath = info[0].ToString().Utf8Value();
  const uint64_t nSize = ToByteCount(info[1]);
  return SparseFileResult(env, MakeEmptySparseFile(sPath, nSize));
}

}  // namespace

void RegisterModuleFunctions(Napi::Env env, Napi::Object exports) {
  exports.Set("createInstallationDirectory",
              Napi::Function::New<CreateInstallationDirectory>(env, "createInstallationDirectory"));
  exports.Set("createEmptySparseFile",
              Napi::Function::New<CreateEmptySparseFile>(env, "createEmptySparseFile"));
}

}  // namespace zyr
