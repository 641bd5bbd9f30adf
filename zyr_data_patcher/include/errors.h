// Failure records thrown inside subsystem tasks, and the exceptions that carry a failure between
// the stages, the job driver and script.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zyr {

enum EErrorType : int32_t {
  ERROR_NONE = 0,
  ERROR_IO = 1,
  ERROR_P4K = 2,
  ERROR_JSON = 3,
  ERROR_DECOMPRESSION = 7,
  ERROR_CORRUPT_MANIFEST = 8,
  ERROR_NETWORK = 9,
  ERROR_NETWORK_401 = 10,
  ERROR_NETWORK_403 = 11,
  ERROR_NETWORK_404 = 12,
  ERROR_FILE_IN_USE = 14,
  ERROR_DELETE_APPROVAL = 15,
  ERROR_DISK_FULL = 16,
  ERROR_NO_SECTOR_SIZE = 17,
  ERROR_SECTOR_SIZE_GROWN = 18,
  ERROR_INVARIANT = 20,
};

constexpr size_t kErrorTextSize = 2048;
// The formatter keeps room for one character more than the text it stores, as the original
// bounded formatter did: 2046 characters, then the NUL.
constexpr size_t kErrorTextMaxChars = kErrorTextSize - 2;

// Format checking against the printf the program really calls: mingw's C++ runtime uses its own
// C99 printf (%zu, %lld), not the system one that plain "printf" stands for there.
#ifdef __MINGW_PRINTF_FORMAT
#define ZYR_PRINTF_FORMAT(nFormat, nFirst) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, nFormat, nFirst)))
#else
#define ZYR_PRINTF_FORMAT(nFormat, nFirst) __attribute__((format(printf, nFormat, nFirst)))
#endif

// A failure inside a subsystem task; thrown by value and handed to the stage listener.
struct SErrorEvent {
  int32_t nType;
  char szMessage[kErrorTextSize];
  char szDetail[kErrorTextSize];
};

// Type 0 and empty texts.
void ClearErrorEvent(SErrorEvent& error);

// printf-style into szMessage, cut to kErrorTextMaxChars characters.
void FormatErrorMessage(SErrorEvent& error, const char* pszFormat, ...)
    ZYR_PRINTF_FORMAT(2, 3);

// szDetail = pszDetail, cut like the message.
void SetErrorDetail(SErrorEvent& error, const char* pszDetail);

// A cleared record of the given type with the formatted message; detail empty.
SErrorEvent MakeErrorEvent(int32_t nType, const char* pszFormat, ...)
    ZYR_PRINTF_FORMAT(2, 3);

// The text the stage listener keeps for a failure: "IO ERROR [detail]: message\n" and so on;
// empty for the types that carry no text. A type whose text has no place for the detail gets a
// non-empty detail as a line of its own, "[detail]\n", after its text ("DISK IS FULL" stays
// alone). Message and detail each count with at most
// nMaxTextChars bytes, cut back to the start of a UTF-8 sequence that would not fit whole.
std::string ComposeErrorText(const SErrorEvent& error, size_t nMaxTextChars = kErrorTextSize);

// Throws an ERROR_INVARIANT record whose message names the check. pszUnit is the source unit's
// path, for example "zyr_data_patcher\\src\\CZyrPakFile".
[[noreturn]] void ThrowInvariant(const char* pszFunction, const char* pszUnit, int nLine,
                                 const char* pszDescription);

// The record ThrowInvariant throws, for callers that report instead of throwing.
SErrorEvent MakeInvariantEvent(const char* pszFunction, const char* pszUnit, int nLine,
                               const char* pszDescription);

// Fails the invariant check in the calling function when bCondition is false.
#define ZYR_CHECK_INVARIANT(bCondition, pszUnit, pszDescription)                  \
  do {                                                                            \
    if (!(bCondition)) ::zyr::ThrowInvariant(__func__, pszUnit, __LINE__, pszDescription); \
  } while (0)

// Exceptions between the stages and the job driver. Catch sites that tell them apart test the
// two derived classes before installer_exception.
// nErrorType is the type of the record that ended the run, ERROR_NONE when none did.
class installer_exception : public std::runtime_error {
 public:
  explicit installer_exception(const std::string& sMessage, int32_t nErrorType = ERROR_NONE)
      : std::runtime_error(sMessage), m_nErrorType(nErrorType) {}
  int32_t ErrorType() const { return m_nErrorType; }

 private:
  int32_t m_nErrorType;
};

class installer_cancelation_exception : public installer_exception {
 public:
  using installer_exception::installer_exception;
};

class disk_is_full_exception : public installer_exception {
 public:
  using installer_exception::installer_exception;
};

}  // namespace zyr
