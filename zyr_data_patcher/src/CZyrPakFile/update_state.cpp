/*
 * Converts the update record between its two-line text and a struct, and moves it through a run.
 * Reading passes the file's bytes to a strict parser, so a damaged or foreign file is reported as
 * unreadable and never taken for a build. Writing replaces the file's whole contents.
 * BeginUpdateState goes before a run's changes and CompleteUpdateState after its success; the file
 * on disk is the only state they share.
 */
#include "CZyrPakFile/update_state.h"

#include <cstring>

#include "CFileHashList/SFileHashEntry.h"
#include "util/file_util.h"

namespace zyr {
namespace {

constexpr char kBuildKey[] = "build ";
constexpr char kStateKey[] = "state ";
constexpr char kComplete[] = "complete";
constexpr char kIncomplete[] = "incomplete";
constexpr size_t kDigits = 2 * platform::kSha256DigestSize;
// Longer than any record: such a file is no record, and is not read whole.
constexpr size_t kMaxRecordSize = 256;

// The value of one digit in either case, so 'b' gives 11; -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The next line of [p, pEnd) without its line end; false when there is no whole line.
bool TakeLine(const char*& p, const char* pEnd, std::string& sLine) {
  const char* pFeed = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(pEnd - p)));
  if (pFeed == nullptr) return false;
  // The first test keeps pFeed[-1] inside the text when the line is empty.
  const char* pLineEnd = pFeed > p && pFeed[-1] == '\r' ? pFeed - 1 : pFeed;
  sLine.assign(p, pLineEnd);
  p = pFeed + 1;
  return true;
}

bool StartsWith(const std::string& sLine, const char* pszKey) {
  // compare clamps the count to the line's length, so a line shorter than the key is merely
  // unequal.
  return sLine.compare(0, strlen(pszKey), pszKey) == 0;
}

}  // namespace

std::string FormatUpdateState(const SUpdateState& state) {
  char szBuild[kSha256HexSize];
  FormatSha256Hex(state.arrBuild, szBuild);
  return std::string(kBuildKey) + szBuild + "\r\n" + kStateKey +
         (state.bComplete ? kComplete : kIncomplete) + "\r\n";
}

bool ParseUpdateState(const char* pText, size_t nLength, SUpdateState& state) {
  const char* p = pText;
  const char* const pEnd = pText + nLength;
  std::string sBuild, sState;
  // Bytes left after the second line make the text no record.
  if (!TakeLine(p, pEnd, sBuild) || !TakeLine(p, pEnd, sState) || p != pEnd) return false;
  // The exact length keeps the digit loop below within the string.
  if (!StartsWith(sBuild, kBuildKey) || sBuild.size() != strlen(kBuildKey) + kDigits) return false;
  // Filled apart from state, which therefore stays unchanged when parsing fails.
  SUpdateState parsed;
  const char* pDigits = sBuild.c_str() + strlen(kBuildKey);
  for (size_t i = 0; i < platform::kSha256DigestSize; ++i) {
    const int nHigh = HexValue(pDigits[2 * i]), nLow = HexValue(pDigits[2 * i + 1]);
    if (nHigh < 0 || nLow < 0) return false;
    // The first digit is the high half: "A3" gives 10 << 4 | 3 = 163.
    parsed.arrBuild[i] = static_cast<uint8_t>(nHigh << 4 | nLow);
  }
  if (sState == std::string(kStateKey) + kComplete)
    parsed.bComplete = true;
  else if (sState != std::string(kStateKey) + kIncomplete)
    return false;
  state = parsed;
  return true;
}

EUpdateStateRead ReadUpdateState(const std::string& sPath, SUpdateState& state,
                                 std::string& sProblem) {
  platform::CFile file;
  uint64_t nSize = 0;
  // A link in its place is no record of this installation's.
  if (!OpenFileNotLinked(sPath, platform::EFileAccess::kRead,
                         platform::EFileDisposition::kOpenExisting, file)) {
    const uint32_t nError = platform::LastErrorCode();
    if (nError == platform::kErrorFileNotFound || nError == platform::kErrorPathNotFound)
      return EUpdateStateRead::kAbsent;
    sProblem = GetSystemErrorText(nError);
    return EUpdateStateRead::kUnreadable;
  }
  char arrText[kMaxRecordSize];
  // A file of 300 bytes passes here without being read and is refused by the size test below; one
  // of exactly 256 still fits.
  if (!file.QuerySize(nSize) || (nSize <= sizeof arrText && !file.ReadAt(arrText, nSize, 0))) {
    sProblem = GetSystemErrorText(platform::LastErrorCode());
    return EUpdateStateRead::kUnreadable;
  }
  if (nSize > sizeof arrText || !ParseUpdateState(arrText, nSize, state)) {
    sProblem = "it holds no update record";
    return EUpdateStateRead::kUnreadable;
  }
  return EUpdateStateRead::kRead;
}

void WriteUpdateState(const std::string& sPath, const SUpdateState& state) {
  std::string sFailedPath;
  if (ReplaceFileContents(sPath, FormatUpdateState(state), sFailedPath)) return;
  // The path that failed tells the step: sPath itself means the replacing move, another path the
  // writing of the new file.
  SErrorEvent error = MakeWriteFailure(platform::LastErrorCode(),
                                       sFailedPath == sPath ? "WriteUpdateState::MoveFileEx"
                                                            : "WriteUpdateState::WriteFile");
  if (error.nType != ERROR_DISK_FULL) SetErrorDetail(error, sFailedPath.c_str());
  throw error;
}

bool BeginUpdateState(const std::string& sPath, const uint8_t* pBuild, bool bChanges) {
  SUpdateState recorded;
  std::string sProblem;
  const EUpdateStateRead eRead = ReadUpdateState(sPath, recorded, sProblem);
  const bool bSameBuild =
      eRead == EUpdateStateRead::kRead && memcmp(recorded.arrBuild, pBuild, sizeof recorded.arrBuild) == 0;
  // With changes to make, a record of this build already marked incomplete is left as it is, yet
  // the result is true. Without changes, a complete record of this build, or none, gives false.
  const bool bUnfinished = bSameBuild && !recorded.bComplete;
  // An unreadable record says nothing: written anew, it says this run's build again.
  const bool bWrite = (bChanges && !bUnfinished) || eRead == EUpdateStateRead::kUnreadable ||
                      (eRead == EUpdateStateRead::kRead && !bSameBuild);
  if (bWrite) {
    // bComplete starts false, which marks the run as unfinished.
    SUpdateState state;
    memcpy(state.arrBuild, pBuild, sizeof state.arrBuild);
    WriteUpdateState(sPath, state);
  }
  return bWrite || bUnfinished;
}

// Writes without looking at the present record, so call it only when BeginUpdateState returned
// true; otherwise it could create a record where none was wanted.
void CompleteUpdateState(const std::string& sPath, const uint8_t* pBuild) {
  SUpdateState state;
  memcpy(state.arrBuild, pBuild, sizeof state.arrBuild);
  state.bComplete = true;
  WriteUpdateState(sPath, state);
}

}  // namespace zyr
