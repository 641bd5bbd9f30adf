// MS-DOS date and time fields, taken as UTC, to and from seconds since 1970. The same on every
// backend: plain calendar arithmetic, no system call.

#include "platform/platform.h"

namespace zyr {
namespace platform {
namespace {

// DOS date: bits 15-9 years since 1980, 8-5 month, 4-0 day.
// DOS time: bits 15-11 hour, 10-5 minute, 4-0 seconds / 2.
constexpr int kDosEpochYear = 1980;
constexpr int kDosLastYear = kDosEpochYear + 0x7F;  // seven bits of years: 2107
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

// The century rule matters within the DOS range: 2000 is a leap year, 2100 is not.
bool IsLeapYear(int nYear) { return (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0; }

// Requires nMonth in 1 to 12, because it indexes the table directly.
int DaysInMonth(int nYear, int nMonth) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return nMonth == 2 && IsLeapYear(nYear) ? 29 : kDays[nMonth - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int nYear, int nMonth, int nDay) {
  // Years are counted from March, so the leap day falls at the end of a year and cannot shift
  // later months.
  nYear -= nMonth <= 2;
  // Division truncates toward zero; the adjustment for negative years makes it round down, keeping
  // nYearOfEra in 0 to 399.
  const int64_t nEra = (nYear >= 0 ? nYear : nYear - 399) / 400;
  const int64_t nYearOfEra = nYear - nEra * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before each month: 0, 31, 61, 92 and
  // so on.
  const int64_t nDayOfYear = (153 * (nMonth + (nMonth > 2 ? -3 : 9)) + 2) / 5 + nDay - 1;
  const int64_t nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
  constexpr int64_t kDaysFromEraStartTo1970 = 719468;
  return nEra * 146097 + nDayOfEra - kDaysFromEraStartTo1970;
}

void CivilFromDays(int64_t nDays, int& nYear, int& nMonth, int& nDay) {
  nDays += 719468;
  const int64_t nEra = (nDays >= 0 ? nDays : nDays - 146096) / 146097;
  const int64_t nDayOfEra = nDays - nEra * 146097;
  // Takes out the leap days before dividing, so the last day of a leap year stays in its year: day
  // 1460 gives 1459 / 365 = 3, not 4.
  const int64_t nYearOfEra =
      (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
  const int64_t nDayOfYear = nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
  const int64_t nMonthIndex = (5 * nDayOfYear + 2) / 153;
  nDay = static_cast<int>(nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1);
  nMonth = static_cast<int>(nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9);
  nYear = static_cast<int>(nYearOfEra + nEra * 400 + (nMonth <= 2));
}

}  // namespace

// On failure nUnixSeconds keeps its old value. An all-zero date fails, since its month is 0.
bool DosDateTimeToUnixTime(uint16_t nDosDate, uint16_t nDosTime, int64_t& nUnixSeconds) {
  const int nYear = kDosEpochYear + (nDosDate >> 9);
  const int nMonth = (nDosDate >> 5) & 0x0F;
  const int nDay = nDosDate & 0x1F;
  const int nHour = nDosTime >> 11;
  const int nMinute = (nDosTime >> 5) & 0x3F;
  const int nSecond = (nDosTime & 0x1F) * 2;
  // The month is tested before DaysInMonth uses it. The seconds field can hold 30 or 31, meaning
  // 60 or 62, which are rejected.
  if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > DaysInMonth(nYear, nMonth) || nHour > 23 ||
      nMinute > 59 || nSecond > 59) {
    SetLastErrorCode(kErrorInvalidParameter);
    return false;
  }
  nUnixSeconds =
      DaysFromCivil(nYear, nMonth, nDay) * kSecondsPerDay + nHour * 3600 + nMinute * 60 + nSecond;
  return true;
}

bool UnixTimeToDosDateTime(int64_t nUnixSeconds, uint16_t& nDosDate, uint16_t& nDosTime) {
  int64_t nDays = nUnixSeconds / kSecondsPerDay;
  int64_t nSecondOfDay = nUnixSeconds % kSecondsPerDay;
  // Before 1970 the remainder is negative: -1 becomes second 86399 of day -1.
  if (nSecondOfDay < 0) {
    nSecondOfDay += kSecondsPerDay;
    --nDays;
  }
  int nYear, nMonth, nDay;
  CivilFromDays(nDays, nYear, nMonth, nDay);
  // 2108 would need 128 in the year field, which the 16-bit cast would cut to 0, read back as
  // 1980.
  if (nYear < kDosEpochYear || nYear > kDosLastYear) {
    SetLastErrorCode(kErrorInvalidParameter);
    return false;
  }
  const int nHour = static_cast<int>(nSecondOfDay / 3600);
  const int nMinute = static_cast<int>(nSecondOfDay / 60 % 60);
  const int nSecond = static_cast<int>(nSecondOfDay % 60);
  nDosDate = static_cast<uint16_t>(((nYear - kDosEpochYear) << 9) | (nMonth << 5) | nDay);
  // An odd second is rounded down, so a round trip can lose one second.
  nDosTime = static_cast<uint16_t>((nHour << 11) | (nMinute << 5) | (nSecond / 2));
  return true;
}

}  // namespace platform
}  // namespace zyr
