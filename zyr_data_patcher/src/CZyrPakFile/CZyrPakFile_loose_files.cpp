// The list of completed loose files next to the archive: one line per file, "<SHA-256 in 64
// upper-case hex digits> <path>\r\n", in the order the files were finished.
#include <algorithm>
#include <cstring>
#include <utility>

#include "CZyrPakFile/CZyrPakFile.h"
#include "util/file_util.h"

namespace zyr {
namespace {

constexpr const char* kUnit = p4k::kSourceUnit;

constexpr size_t kDigestBytes = sizeof(SFileHashEntry::sha256);
constexpr size_t kDigestDigits = 2 * kDigestBytes;
// The longest line that can give an item: digest, blank, the longest path the trie takes, and
// the carriage return of its line end. Longer lines are skipped without being held whole.
constexpr size_t kMaxLineLength = kDigestDigits + 1 + ZYRInplaceTrie::kMaxKeyLength + 1;
constexpr size_t kReadChunkSize = 64 * 1024;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line without its line feed. False for a line that gives no item.
bool ParseLooseFileLine(const char* pLine, size_t nLength, SFileHashListItem& item) {
  // Lines end with "\r\n"; the carriage return is not part of the path.
  if (nLength != 0 && pLine[nLength - 1] == '\r') --nLength;
  if (nLength == 0 || pLine[0] == ' ') return false;
  // Paths become C texts: a NUL would cut one short into another file's name.
  if (memchr(pLine, '\0', nLength) != nullptr) return false;
  const char* pBlank = static_cast<const char*>(memchr(pLine, ' ', nLength));
  // Without a blank the whole line is both the digest and the path.
  const size_t nDigestLength = pBlank ? static_cast<size_t>(pBlank - pLine) : nLength;
  const char* pPath = pBlank ? pBlank + 1 : pLine;
  const size_t nPathLength = pBlank ? nLength - nDigestLength - 1 : nLength;
  if (nPathLength == 0 || nDigestLength < kDigestDigits) return false;

  uint8_t arrDigest[kDigestBytes];
  for (size_t i = 0; i < kDigestBytes; ++i) {
    const int nHigh = HexDigitValue(pLine[2 * i]);
    const int nLow = HexDigitValue(pLine[2 * i + 1]);
    if (nHigh < 0 || nLow < 0) return false;
    arrDigest[i] = static_cast<uint8_t>(nHigh << 4 | nLow);
  }
  // The list decides which files are deleted or rewritten: a path that could leave the
  // installation directory, break a line or name the archive is never taken from it.
  if (nPathLength > ZYRInplaceTrie::kMaxKeyLength || !IsSafeLooseFileName(pPath, nPathLength))
    return false;

  item.key = MakeFileName(pPath, nPathLength);
  item.record = SFileHashEntry{};
  memcpy(item.record.sha256, arrDigest, kDigestBytes);
  return true;
}

}  // namespace

std::string FormatLooseFileLine(const SFileHashListItem& item) {
  char szDigest[kSha256HexSize];
  FormatSha256Hex(item.record.sha256, szDigest);
  std::string sLine;
  sLine.reserve(kDigestDigits + 1 + strlen(item.key.pszPath));
  sLine.append(szDigest, kDigestDigits);
  sLine += ' ';
  sLine += item.key.pszPath;
  return sLine;
}

void CLooseFileListParser::Feed(const char* pBytes, size_t nLength) {
  SFileHashListItem item;
  for (size_t nStart = 0; nStart < nLength;) {
    const char* pFeed = static_cast<const char*>(memchr(pBytes + nStart, '\n', nLength - nStart));
    const size_t nEnd = pFeed ? static_cast<size_t>(pFeed - pBytes) : nLength;
    if (!m_bLineTooLong) {
      if (m_sLine.size() + (nEnd - nStart) > kMaxLineLength) {
        m_bLineTooLong = true;
        m_sLine.clear();
      } else {
        m_sLine.append(pBytes + nStart, nEnd - nStart);
      }
    }
    if (pFeed) {
      if (!m_bLineTooLong && ParseLooseFileLine(m_sLine.data(), m_sLine.size(), item))
        m_arrItems.push_back(item);
      m_sLine.clear();
      m_bLineTooLong = false;
    }
    nStart = nEnd + 1;
  }
}

std::vector<SFileHashListItem> CLooseFileListParser::Finish() {
  if (!m_sLine.empty() || m_bLineTooLong) Feed("\n", 1);
  // Stable: two lines for one path stay in file order.
  std::stable_sort(
      m_arrItems.begin(), m_arrItems.end(),
      [](const SFileHashListItem& a, const SFileHashListItem& b) { return a.key < b.key; });
  return std::move(m_arrItems);
}

std::vector<SFileHashListItem> ParseLooseFileList(const char* pBytes, size_t nLength) {
  CLooseFileListParser parser;
  parser.Feed(pBytes, nLength);
  return parser.Finish();
}

namespace {

// The items of the list file at sPath: missing, unreadable or a link means empty.
std::vector<SFileHashListItem> ReadLooseFileList(const std::string& sPath) {
  platform::CFile looseFileList;
  uint64_t nFileSize;
  if (!OpenFileNotLinked(sPath, platform::EFileAccess::kRead,
                         platform::EFileDisposition::kOpenExisting, looseFileList) ||
      !looseFileList.QuerySize(nFileSize))
    return {};

  CLooseFileListParser parser;
  std::string sChunk(kReadChunkSize, '\0');
  for (uint64_t nOffset = 0; nOffset < nFileSize;) {
    const size_t nChunk =
        static_cast<size_t>(std::min<uint64_t>(kReadChunkSize, nFileSize - nOffset));
    // What could be read stays: an unreadable rest only means more files count as changed.
    if (!looseFileList.ReadAt(&sChunk[0], nChunk, nOffset)) break;
    nOffset += nChunk;
    parser.Feed(sChunk.data(), nChunk);
  }
  return parser.Finish();
}

}  // namespace

void CZyrPakFile::LoadLooseFileList() {
  m_arrLooseFiles = ReadLooseFileList(m_sLooseFileListPath);
}

void CZyrPakFile::AppendFileToOnDiskLooseFileList(const SFileHashListItem& item) {
  // The name begins with ".", which is what hides a file on this backend.
  platform::CFile looseFileList;
  if (!OpenFileNotLinked(m_sLooseFileListPath, platform::EFileAccess::kReadWrite,
                         platform::EFileDisposition::kOpenAlways, looseFileList))
    ThrowInvariant(__func__, kUnit, __LINE__, "!looseFileList.is_open()");
  std::string sLine = FormatLooseFileLine(item);
  sLine += "\r\n";
  uint64_t nEnd;
  if (!looseFileList.QuerySize(nEnd) || !looseFileList.WriteAt(sLine.data(), sLine.size(), nEnd) ||
      !looseFileList.Close())
    ThrowCallFailure("AppendFileToOnDiskLooseFileList::WriteFile", m_sLooseFileListPath);
}

void CZyrPakFile::DropLooseFiles(const std::vector<SFileName>& arrNames) {
  std::vector<uint32_t> arrHandles;
  arrHandles.reserve(arrNames.size());
  for (const SFileName& name : arrNames) arrHandles.push_back(name.nHandle);
  std::sort(arrHandles.begin(), arrHandles.end());
  auto dropped = [&arrHandles](const SFileHashListItem& item) {
    return std::binary_search(arrHandles.begin(), arrHandles.end(), item.key.nHandle);
  };
  m_arrLooseFiles.erase(std::remove_if(m_arrLooseFiles.begin(), m_arrLooseFiles.end(), dropped),
                        m_arrLooseFiles.end());

  // The file keeps its own other lines: after the comparison the list in memory holds the
  // wanted files instead, complete or not.
  std::vector<SFileHashListItem> arrLines = ReadLooseFileList(m_sLooseFileListPath);
  arrLines.erase(std::remove_if(arrLines.begin(), arrLines.end(), dropped), arrLines.end());
  std::string sText;
  for (const SFileHashListItem& item : arrLines) sText += FormatLooseFileLine(item) + "\r\n";
  std::string sFailedPath;
  if (!ReplaceLooseFileList(sText, sFailedPath))
    ThrowCallFailure(sFailedPath == m_sLooseFileListPath ? "DropLooseFiles::MoveFileEx"
                                                         : "DropLooseFiles::WriteFile",
                     sFailedPath);
}

bool CZyrPakFile::ReplaceLooseFileList(const std::string& sText, std::string& sFailedPath) {
  // An emptied or partial list would forget files that the next runs must still delete.
  return ReplaceFileContents(m_sLooseFileListPath, sText, sFailedPath);
}

}  // namespace zyr
