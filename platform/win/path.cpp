// Paths: UTF-8 to UTF-16 and back, the long-path form, full paths, comparison keys and the
// volume's letter case.

#include <cstring>
#include <string>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {
namespace win {

bool Fail(uint32_t nError) {
  SetLastErrorCode(nError);
  return false;
}

bool FailWithSystemError() { return Fail(GetLastError()); }

bool Utf8ToWide(const char* pText, size_t nLength, std::wstring& sWide) {
  sWide.clear();
  if (nLength == 0) return true;
  if (nLength > 0x7FFFFFFF) return Fail(kErrorFilenameExcedRange);
  const int nChars = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pText,
                                         static_cast<int>(nLength), nullptr, 0);
  if (nChars <= 0) return FailWithSystemError();
  sWide.resize(static_cast<size_t>(nChars));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, pText, static_cast<int>(nLength), &sWide[0],
                      nChars);
  return true;
}

bool WideToUtf8(const wchar_t* pText, size_t nLength, std::string& sUtf8) {
  sUtf8.clear();
  if (nLength == 0) return true;
  const int nBytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pText,
                                         static_cast<int>(nLength), nullptr, 0, nullptr, nullptr);
  if (nBytes <= 0) return FailWithSystemError();
  sUtf8.resize(static_cast<size_t>(nBytes));
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pText, static_cast<int>(nLength), &sUtf8[0],
                      nBytes, nullptr, nullptr);
  return true;
}

namespace {

// The longest path the plain form takes for every call (CreateDirectoryW leaves room for an
// 8.3 name below MAX_PATH).
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

// GetFullPathNameW into sFull, growing the buffer as the system asks.
bool FullWidePath(const wchar_t* pszPath, std::wstring& sFull) {
  sFull.resize(MAX_PATH);
  for (;;) {
    const DWORD nLength =
        GetFullPathNameW(pszPath, static_cast<DWORD>(sFull.size()), &sFull[0], nullptr);
    if (nLength == 0) return FailWithSystemError();
    if (nLength < sFull.size()) {
      sFull.resize(nLength);
      return true;
    }
    sFull.resize(nLength);  // the size needed, with the terminating NUL
  }
}

}  // namespace

CWidePath::CWidePath(const char* pszPath) {
  if (!Utf8ToWide(pszPath, strlen(pszPath), m_sPath)) return;
  for (wchar_t& c : m_sPath)
    if (c == L'/') c = L'\\';
  if (m_sPath.size() >= kPlainPathLimit && m_sPath.compare(0, 4, L"\\\\?\\") != 0) {
    // The long form takes the path as it is: "." and ".." must be resolved beforehand.
    std::wstring sFull;
    if (!FullWidePath(m_sPath.c_str(), sFull)) return;
    if (sFull.compare(0, 2, L"\\\\") == 0)
      m_sPath = L"\\\\?\\UNC\\" + sFull.substr(2);
    else
      m_sPath = L"\\\\?\\" + sFull;
  }
  m_bOk = true;
}

bool NameIsHidden(const wchar_t* pszPath) {
  const wchar_t* pszName = pszPath;
  for (const wchar_t* p = pszPath; *p != L'\0'; ++p)
    if (*p == L'\\' || *p == L'/') pszName = p + 1;
  return pszName[0] == L'.';
}

}  // namespace win

using win::Fail;
using win::FailWithSystemError;

bool FullPath(const char* pszPath, char* pszFullPath, size_t nBufferSize) {
  if (pszPath[0] == '\0') return Fail(kErrorInvalidParameter);
  std::wstring sWide;
  if (!win::Utf8ToWide(pszPath, strlen(pszPath), sWide)) return false;
  std::wstring sFull;
  if (!win::FullWidePath(sWide.c_str(), sFull)) return false;
  std::string sUtf8;
  if (!win::WideToUtf8(sFull.data(), sFull.size(), sUtf8)) return false;
  if (sUtf8.size() + 1 > nBufferSize) return Fail(kErrorFilenameExcedRange);
  memcpy(pszFullPath, sUtf8.c_str(), sUtf8.size() + 1);
  return true;
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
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
      const size_t nComponentStart = sKey.size();
      bool bBeyondAscii = false;
      for (size_t i = nStart; i < nEnd; ++i) {
        const char c = pPath[i];
        bBeyondAscii |= static_cast<unsigned char>(c) >= 0x80;
        sKey += bIgnoreCase && IsUpper(c) ? static_cast<char>(c | kCaseBit) : c;
      }
      if (bIgnoreCase && bBeyondAscii) {
        // The system folds letters beyond ASCII too; its own table decides, as for file names.
        std::wstring sWide;
        if (win::Utf8ToWide(sKey.data() + nComponentStart, sKey.size() - nComponentStart,
                            sWide)) {
          CharLowerBuffW(&sWide[0], static_cast<DWORD>(sWide.size()));
          std::string sFolded;
          if (win::WideToUtf8(sWide.data(), sWide.size(), sFolded)) {
            sKey.resize(nComponentStart);
            sKey += sFolded;
          }
        }
      }
    }
    nStart = nEnd + 1;
  }
  return sKey;
}

namespace {

// UTF-16 units of one UTF-8 byte: its sequence's count on its lead byte, nothing on the others.
size_t Utf16UnitsOf(unsigned char c) {
  if ((c & 0xC0) == 0x80) return 0;
  return (c & 0xF8) == 0xF0 ? 2 : 1;
}

// The longest name of one directory entry, and of a path in the long form with its NUL.
constexpr size_t kComponentLimit = 255;
constexpr size_t kLongPathLimit = 32767;
constexpr size_t kLongPathPrefixLength = 4;  // "\\?\"

}  // namespace

EPathLength CheckPathLength(const char* pszDirectory, const char* pName, size_t nLength,
                            const char* pszSuffix) {
  size_t nUnits = kLongPathPrefixLength + 1;
  for (const char* p = pszDirectory; *p != '\0'; ++p) nUnits += Utf16UnitsOf(*p);
  size_t nComponentUnits = 0;
  auto add = [&](char c) {
    const size_t n = Utf16UnitsOf(static_cast<unsigned char>(c));
    nComponentUnits = IsSeparator(c) ? 0 : nComponentUnits + n;
    nUnits += n;
    return nComponentUnits <= kComponentLimit;
  };
  for (size_t i = 0; i < nLength; ++i)
    if (!add(pName[i])) return EPathLength::kComponentTooLong;
  for (const char* p = pszSuffix; *p != '\0'; ++p)
    if (!add(*p)) return EPathLength::kComponentTooLong;
  return nUnits > kLongPathLimit ? EPathLength::kPathTooLong : EPathLength::kFits;
}

bool VolumeIgnoresCase(const char* pszExistingFile, bool& bIgnoresCase) {
  const win::CWidePath path(pszExistingFile);
  if (!path.Ok()) return false;
  if (GetFileAttributesW(path.Get()) == INVALID_FILE_ATTRIBUTES) return FailWithSystemError();

  std::wstring sSwapped = path.Text();
  const size_t nNameStart = sSwapped.find_last_of(L'\\') + 1;  // 0 without a separator
  bool bSwappedALetter = false;
  for (size_t i = nNameStart; i < sSwapped.size(); ++i) {
    const wchar_t c = sSwapped[i];
    if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) {
      sSwapped[i] = static_cast<wchar_t>(c ^ kCaseBit);
      bSwappedALetter = true;
    }
  }
  if (!bSwappedALetter) return Fail(kErrorInvalidParameter);

  // The directory's own spelling of the name: the other spelling finds the file only where
  // names are matched whatever their case, and is listed as itself only where it is a name of
  // its own (a case-sensitive folder).
  WIN32_FIND_DATAW found;
  HANDLE hFind = FindFirstFileExW(sSwapped.c_str(), FindExInfoBasic, &found,
                                  FindExSearchNameMatch, nullptr, 0);
  if (hFind == INVALID_HANDLE_VALUE) {
    const DWORD nError = GetLastError();
    if (nError != ERROR_FILE_NOT_FOUND && nError != ERROR_PATH_NOT_FOUND)
      return Fail(nError);
    bIgnoresCase = false;
    return true;
  }
  FindClose(hFind);
  bIgnoresCase = wcscmp(found.cFileName, sSwapped.c_str() + nNameStart) != 0;
  return true;
}

}  // namespace platform
}  // namespace zyr
