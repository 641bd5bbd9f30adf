// How both backends split the relative names of a directory tree. Not part of the platform
// interface.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace zyr {
namespace platform {

inline bool IsNameSeparator(char c) { return c == '/' || c == '\\'; }

// The length of the folder part of pszName, its last separator included; 0 for none.
inline size_t FolderLength(const char* pszName) {
  size_t nLength = 0;
  for (size_t i = 0; pszName[i] != '\0'; ++i)
    if (IsNameSeparator(pszName[i])) nLength = i + 1;
  return nLength;
}

// pszName without the separators it ends with; "" when it is nothing else.
inline std::string WithoutTrailingSeparators(const char* pszName) {
  size_t nLength = strlen(pszName);
  while (nLength != 0 && IsNameSeparator(pszName[nLength - 1])) --nLength;
  return std::string(pszName, nLength);
}

// Whether two names are in one folder, as spelled.
inline bool InOneFolder(const char* pszName, const char* pszOther) {
  const size_t nLength = FolderLength(pszOther);
  return FolderLength(pszName) == nLength && memcmp(pszName, pszOther, nLength) == 0;
}

}  // namespace platform
}  // namespace zyr
