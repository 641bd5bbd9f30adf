#include "errors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zyr {
namespace {

// vsnprintf with room for kErrorTextMaxChars characters and the NUL.
void FormatBounded(char* pszOut, const char* pszFormat, va_list args) {
  static_assert(kErrorTextMaxChars + 1 <= kErrorTextSize, "text and NUL must fit");
  if (vsnprintf(pszOut, kErrorTextMaxChars + 1, pszFormat, args) < 0) pszOut[0] = '\0';
}

const char* CompositionPrefix(int32_t nType) {
  switch (nType) {
    case ERROR_P4K:
    case 4:
    case 5:
    case 6:
    case ERROR_DECOMPRESSION:
      return "P4K ERROR: ";
    case ERROR_NETWORK:
    case ERROR_NETWORK_401:
    case ERROR_NETWORK_403:
    case ERROR_NETWORK_404:
    case 13:
      return "NETWORK FATAL ERROR: ";
    default:
      return nullptr;
  }
}

}  // namespace

void ClearErrorEvent(SErrorEvent& error) {
  error.nType = ERROR_NONE;
  error.szMessage[0] = '\0';
  error.szDetail[0] = '\0';
}

void FormatErrorMessage(SErrorEvent& error, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatBounded(error.szMessage, pszFormat, args);
  va_end(args);
}

void SetErrorDetail(SErrorEvent& error, const char* pszDetail) {
  snprintf(error.szDetail, kErrorTextMaxChars + 1, "%s", pszDetail);
}

SErrorEvent MakeErrorEvent(int32_t nType, const char* pszFormat, ...) {
  SErrorEvent error;
  ClearErrorEvent(error);
  error.nType = nType;
  va_list args;
  va_start(args, pszFormat);
  FormatBounded(error.szMessage, pszFormat, args);
  va_end(args);
  return error;
}

namespace {

constexpr const char kInvariantFormat[] = "Error in function: %s\nFile: %s\nLine: %d\nDesc: %s";
constexpr const char kInvariantFunctionTag[] = "Error in function: ";
constexpr const char kInvariantDescriptionTag[] = "\nDesc: ";

// Script sees the function and the description of a failed check; the source path and line stay
// inside the record.
std::string ComposeInvariantText(const std::string& sMessage) {
  const size_t nFunctionTag = sizeof kInvariantFunctionTag - 1;
  const size_t nDescription = sMessage.find(kInvariantDescriptionTag);
  const size_t nFunctionEnd = sMessage.find('\n');
  if (sMessage.compare(0, nFunctionTag, kInvariantFunctionTag) != 0 ||
      nDescription == std::string::npos)
    return "INTERNAL ERROR: " + sMessage;
  return "INTERNAL ERROR in " + sMessage.substr(nFunctionTag, nFunctionEnd - nFunctionTag) +
         ": " + sMessage.substr(nDescription + sizeof kInvariantDescriptionTag - 1);
}

// A record's text, at most nMaxChars bytes of it; a cut never splits a UTF-8 sequence, so that
// script gets the characters that were kept and no replacement character.
std::string BoundedText(const char* pszText, size_t nMaxChars) {
  // The texts are NUL-terminated by contract; strnlen keeps a broken record from over-reading.
  const size_t nLength = strnlen(pszText, kErrorTextSize);
  size_t nKeep = std::min(nLength, nMaxChars);
  if (nKeep < nLength) {
    while (nKeep > 0 && (static_cast<unsigned char>(pszText[nKeep]) & 0xC0) == 0x80) --nKeep;
  }
  return std::string(pszText, nKeep);
}

// Where a type's text has no place for the detail, the detail follows on a line of its own: the
// first line stays the failure's fixed text, and the failure still names its file or URL.
std::string WithDetailLine(std::string sText, const std::string& sDetail) {
  if (sDetail.empty()) return sText;
  if (sText.back() != '\n') sText += '\n';
  return sText + "[" + sDetail + "]\n";
}

}  // namespace

std::string ComposeErrorText(const SErrorEvent& error, size_t nMaxTextChars) {
  const std::string sMessage = BoundedText(error.szMessage, nMaxTextChars);
  const std::string sDetail = BoundedText(error.szDetail, nMaxTextChars);
  switch (error.nType) {
    case ERROR_IO:
      return "IO ERROR [" + sDetail + "]: " + sMessage + "\n";
    case ERROR_JSON:
      return "JSON ERROR [" + sDetail + "]: " + sMessage + "\n";
    case ERROR_DISK_FULL:
      return "DISK IS FULL";
    // These four carry no text of their own in the record's table; an empty message would reach
    // script as an empty TypeError.
    case ERROR_CORRUPT_MANIFEST:
      return WithDetailLine("CORRUPT MANIFEST: " + sMessage, sDetail);
    case ERROR_FILE_IN_USE:
      return WithDetailLine("FILE IN USE: " + sMessage, sDetail);
    case ERROR_SECTOR_SIZE_GROWN:
      return "SECTOR SIZE GROWN: the volume's sector size is larger than the archive's alignment";
    case ERROR_INVARIANT:
      return WithDetailLine(ComposeInvariantText(sMessage), sDetail);
    default:
      break;
  }
  const char* pszPrefix = CompositionPrefix(error.nType);
  return pszPrefix == nullptr ? std::string()
                              : WithDetailLine(pszPrefix + sMessage + "\n", sDetail);
}

SErrorEvent MakeInvariantEvent(const char* pszFunction, const char* pszUnit, int nLine,
                               const char* pszDescription) {
  return MakeErrorEvent(ERROR_INVARIANT, kInvariantFormat, pszFunction, pszUnit, nLine,
                        pszDescription);
}

void ThrowInvariant(const char* pszFunction, const char* pszUnit, int nLine,
                    const char* pszDescription) {
  throw MakeInvariantEvent(pszFunction, pszUnit, nLine, pszDescription);
}

}  // namespace zyr
