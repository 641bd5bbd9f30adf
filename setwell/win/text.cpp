/*
 * Converts text between UTF-8 and the system's wide form in two passes: a first call measures the
 * result, a second fills a buffer of exactly that size, and a differing count is a failure. Empty
 * input succeeds with empty output.
 */
#include "setwell/win/text.h"

#include <windows.h>

#include <climits>

namespace zyr {
namespace setwell {

bool WideFromUtf8(const std::string& sText, std::wstring& sWide) {
  sWide.clear();
  // Handled before the conversion, which reports a length of 0 as an error.
  if (sText.empty()) return true;
  // The system takes the length as an int.
  if (sText.size() > INT_MAX) return false;
  const int nBytes = static_cast<int>(sText.size());
  const int nChars =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, sText.data(), nBytes, nullptr, 0);
  if (nChars <= 0) return false;
  sWide.resize(static_cast<size_t>(nChars));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, sText.data(), nBytes, &sWide[0],
                             nChars) == nChars;
}

bool Utf8FromWide(const wchar_t* pszWide, std::string& sText) {
  sText.clear();
  if (*pszWide == L'\0') return true;
  // -1: the count includes the terminating NUL, which is dropped after the conversion.
  const int nBytes =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pszWide, -1, nullptr, 0, nullptr, nullptr);
  if (nBytes <= 0) return false;
  sText.resize(static_cast<size_t>(nBytes));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, pszWide, -1, &sText[0], nBytes, nullptr,
                          nullptr) != nBytes)
    return false;
  sText.pop_back();
  return true;
}

}  // namespace setwell
}  // namespace zyr
