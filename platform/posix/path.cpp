// How spellings of paths relate to files: comparison keys and the volume's letter case.

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/internal.h"

namespace zyr {
namespace platform {

using posix::CSystemPath;
using posix::Fail;
using posix::FailWithErrno;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr char kCaseBit = 'a' - 'A';

}  // namespace

std::string RelativePathKey(const char* pPath, size_t nLength, bool bIgnoreCase) {
  std::string sKey;
  sKey.reserve(nLength);
  for (size_t nStart = 0; nStart <= nLength;) {
    size_t nEnd = nStart;
    while (nEnd < nLength && !IsSeparator(pPath[nEnd])) ++nEnd;
    const size_t nComponentLength = nEnd - nStart;
    if (nComponentLength != 0 && !(nComponentLength == 1 && pPath[nStart] == '.')) {
      if (!sKey.empty()) sKey += '/';
      for (size_t i = nStart; i < nEnd; ++i) {
        const char c = pPath[i];
        sKey += bIgnoreCase && IsUpper(c) ? static_cast<char>(c | kCaseBit) : c;
      }
    }
    nStart = nEnd + 1;
  }
  return sKey;
}

EPathLength CheckPathLength(const char* pszDirectory, const char* pName, size_t nLength,
                            const char* pszSuffix) {
  const size_t nSuffixLength = strlen(pszSuffix);
  size_t nComponentLength = 0;
  for (size_t i = 0; i < nLength; ++i) {
    nComponentLength = IsSeparator(pName[i]) ? 0 : nComponentLength + 1;
    if (nComponentLength > NAME_MAX) return EPathLength::kComponentTooLong;
  }
  if (nComponentLength + nSuffixLength > NAME_MAX) return EPathLength::kComponentTooLong;
  // CSystemPath refuses what does not fit PATH_MAX with its NUL.
  if (strlen(pszDirectory) + nLength + nSuffixLength >= PATH_MAX) return EPathLength::kPathTooLong;
  return EPathLength::kFits;
}

bool VolumeIgnoresCase(const char* pszExistingFile, bool& bIgnoresCase) {
  const CSystemPath path(pszExistingFile);
  if (!path.Ok()) return false;
  struct stat st;
  if (stat(path.Get(), &st) != 0) return FailWithErrno();

  std::string sSwapped = path.Get();
  const size_t nNameStart = sSwapped.find_last_of('/') + 1;  // 0 without a separator
  bool bSwappedALetter = false;
  for (size_t i = nNameStart; i < sSwapped.size(); ++i) {
    if (IsUpper(sSwapped[i]) || IsLower(sSwapped[i])) {
      sSwapped[i] = static_cast<char>(sSwapped[i] ^ kCaseBit);
      bSwappedALetter = true;
    }
  }
  if (!bSwappedALetter) return Fail(kErrorInvalidParameter);
  if (stat(sSwapped.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return FailWithErrno();
    bIgnoresCase = false;
    return true;
  }

  // The other spelling opens a file. That is the same file found regardless of case, unless a
  // directory entry of exactly that spelling exists. Inode numbers cannot tell: a user-space
  // FAT gives each spelling a number of its own, and a hard link shares one.
  const std::string sDirectory = nNameStart == 0 ? "." : sSwapped.substr(0, nNameStart);
  DIR* pDirectory = opendir(sDirectory.c_str());
  if (pDirectory == nullptr) return FailWithErrno();
  const char* pszSwappedName = sSwapped.c_str() + nNameStart;
  bool bSpelledSo = false;
  errno = 0;
  while (const dirent* pEntry = readdir(pDirectory)) {
    if (strcmp(pEntry->d_name, pszSwappedName) == 0) {
      bSpelledSo = true;
      break;
    }
  }
  const int nReadError = bSpelledSo ? 0 : errno;
  closedir(pDirectory);
  if (nReadError != 0) return Fail(TranslateNativeError(nReadError));
  bIgnoresCase = !bSpelledSo;
  return true;
}

}  // namespace platform
}  // namespace zyr
