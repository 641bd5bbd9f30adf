// Which volume a path is on, and its free space.

#include <string>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {

using win::Fail;
using win::FailWithSystemError;

namespace {

// The root of the volume that holds (or would hold) sPath: a drive's root, or the folder a
// volume is mounted at.
bool VolumeRoot(const wchar_t* pszPath, std::wstring& sRoot) {
  wchar_t szRoot[MAX_PATH + 1];
  if (!GetVolumePathNameW(pszPath, szRoot, MAX_PATH + 1)) return FailWithSystemError();
  sRoot = szRoot;
  return true;
}

}  // namespace

bool QueryFreeSpace(const char* pszPath, uint64_t& nBytesFree) {
  const win::CWidePath path(pszPath);
  if (!path.Ok()) return false;
  // GetDiskFreeSpaceExW wants a directory; the volume's root answers for any path on it.
  std::wstring sRoot;
  if (!VolumeRoot(path.Get(), sRoot)) return false;
  ULARGE_INTEGER nFreeToCaller;
  if (!GetDiskFreeSpaceExW(sRoot.c_str(), &nFreeToCaller, nullptr, nullptr))
    return FailWithSystemError();
  nBytesFree = nFreeToCaller.QuadPart;
  return true;
}

bool QueryVolumeTraits(const char* pszPath, SVolumeTraits& traits) {
  const win::CWidePath path(pszPath);
  if (!path.Ok()) return false;
  // The volume's root is found from the text alone; the path itself must be there.
  if (GetFileAttributesW(path.Get()) == INVALID_FILE_ATTRIBUTES) return FailWithSystemError();
  std::wstring sRoot;
  if (!VolumeRoot(path.Get(), sRoot)) return false;
  wchar_t szName[MAX_PATH + 1];
  if (!GetVolumeInformationW(sRoot.c_str(), nullptr, 0, nullptr, nullptr, nullptr, szName,
                             MAX_PATH + 1))
    return FailWithSystemError();
  traits = SVolumeTraits();
  const std::wstring sName = szName;
  if (!win::WideToUtf8(sName.data(), sName.size(), traits.sFileSystem)) return false;
  // "FAT", "FAT12", "FAT16", "FAT32"; exFAT ("exFAT") keeps files of any size.
  if (sName.compare(0, 3, L"FAT") == 0) traits.nMaxFileSize = kFatMaxFileSize;
  return true;
}

bool QueryVolumePath(const char* pszPath, std::string& sVolumePath) {
  const win::CWidePath path(pszPath);
  if (!path.Ok()) return false;
  if (GetFileAttributesW(path.Get()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD nError = GetLastError();
    if (nError != ERROR_FILE_NOT_FOUND) return Fail(nError);
    // Not there yet: it would be made in its directory, which must exist.
    std::wstring sParent = path.Text();
    while (sParent.size() > 1 && sParent.back() == L'\\') sParent.pop_back();
    const size_t nSeparator = sParent.find_last_of(L'\\');
    if (nSeparator != std::wstring::npos) {
      sParent.resize(nSeparator + 1);
      const DWORD nAttributes = GetFileAttributesW(sParent.c_str());
      if (nAttributes == INVALID_FILE_ATTRIBUTES || (nAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return Fail(kErrorPathNotFound);
    }
  }
  std::wstring sRoot;
  if (!VolumeRoot(path.Get(), sRoot)) return false;
  return win::WideToUtf8(sRoot.data(), sRoot.size(), sVolumePath);
}

}  // namespace platform
}  // namespace zyr
