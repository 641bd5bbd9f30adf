#include "publish.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "CFileHashList/CFileHashList.h"
#include "errors.h"
#include "platform/platform.h"

namespace zyr {
namespace publish {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReadChunkSize = 1024 * 1024;
// Compressed objects up to this size are kept in memory and written once under their final
// name; larger ones go through a temporary file that is renamed when the digest is known.
constexpr size_t kInMemoryObjectLimit = 4 * 1024 * 1024;
// No leading dot: Windows would hide a file of such a name, and the object would keep that.
constexpr const char* kIncomingObjectName = "incoming.partial";

[[noreturn]] ZYR_PRINTF_FORMAT(2, 3) void ThrowIo(const std::string& sPath,
                                                                const char* pszFormat, ...) {
  SErrorEvent error;
  ClearErrorEvent(error);
  error.nType = ERROR_IO;
  char szMessage[kErrorTextSize];
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(szMessage, sizeof szMessage, pszFormat, args);
  va_end(args);
  FormatErrorMessage(error, "%s", szMessage);
  SetErrorDetail(error, sPath.c_str());
  throw error;
}

// A platform error in the words the C library has for the matching errno, so that messages read
// alike on every system.
std::string ErrorText(uint32_t nError) {
  static const struct {
    uint32_t nCode;
    std::errc eCondition;
  } kConditions[] = {
      {platform::kErrorFileNotFound, std::errc::no_such_file_or_directory},
      {platform::kErrorPathNotFound, std::errc::no_such_file_or_directory},
      {platform::kErrorTooManyOpenFiles, std::errc::too_many_files_open},
      {platform::kErrorAccessDenied, std::errc::permission_denied},
      {platform::kErrorNotEnoughMemory, std::errc::not_enough_memory},
      {platform::kErrorNotSameDevice, std::errc::cross_device_link},
      {platform::kErrorWriteProtect, std::errc::read_only_file_system},
      {platform::kErrorSharingViolation, std::errc::device_or_resource_busy},
      {platform::kErrorInvalidParameter, std::errc::invalid_argument},
      {platform::kErrorDiskFull, std::errc::no_space_on_device},
      {platform::kErrorHandleDiskFull, std::errc::no_space_on_device},
      {platform::kErrorDirNotEmpty, std::errc::directory_not_empty},
      {platform::kErrorAlreadyExists, std::errc::file_exists},
      {platform::kErrorFilenameExcedRange, std::errc::filename_too_long},
      {platform::kErrorFileTooLarge, std::errc::file_too_large},
      {platform::kErrorIoDevice, std::errc::io_error},
      {platform::kErrorCantResolveFilename, std::errc::too_many_symbolic_link_levels},
  };
  for (const auto& condition : kConditions)
    if (condition.nCode == nError) return std::make_error_code(condition.eCondition).message();
  if ((nError & platform::kUnmappedSystemErrorBit) != 0)
    return std::generic_category().message(
        static_cast<int>(nError & ~platform::kUnmappedSystemErrorBit));
  return "system error " + std::to_string(nError);
}

std::string LastErrorText() { return ErrorText(platform::LastErrorCode()); }

// Creates sPath, which must not exist, for writing.
void CreateNewFile(platform::CFile& file, const std::string& sPath) {
  if (!file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                 platform::EFileDisposition::kCreateNew))
    ThrowIo(sPath, "cannot create: %s", LastErrorText().c_str());
}

void WriteAt(platform::CFile& file, const uint8_t* p, size_t nLength, uint64_t nOffset,
             const std::string& sPath) {
  if (!file.WriteAt(p, nLength, nOffset)) ThrowIo(sPath, "cannot write: %s", LastErrorText().c_str());
}

// Closing reports what a delayed write error left behind.
void CloseWritten(platform::CFile& file, const std::string& sPath) {
  if (!file.Close()) ThrowIo(sPath, "cannot write: %s", LastErrorText().c_str());
}

// Creates sPath, which must not exist, with exactly these bytes.
void WriteNewFile(const std::string& sPath, const uint8_t* p, size_t nLength) {
  platform::CFile file;
  CreateNewFile(file, sPath);
  WriteAt(file, p, nLength, 0, sPath);
  CloseWritten(file, sPath);
}

void OpenForReading(platform::CFile& file, const std::string& sPath) {
  if (!file.Open(sPath.c_str(), platform::EFileAccess::kRead,
                 platform::EFileDisposition::kOpenExisting))
    ThrowIo(sPath, "cannot open for reading: %s", LastErrorText().c_str());
}

std::string ReadWholeFile(const std::string& sPath) {
  platform::CFile file;
  OpenForReading(file, sPath);
  uint64_t nSize = 0;
  if (!file.QuerySize(nSize)) ThrowIo(sPath, "cannot read file status: %s", LastErrorText().c_str());
  std::string sText(static_cast<size_t>(nSize), '\0');
  if (!file.ReadAt(sText.data(), nSize, 0))
    ThrowIo(sPath, "cannot read: %s", LastErrorText().c_str());
  return sText;
}

// Receives one object's compressed bytes: in memory while small, in a temporary file beyond.
class CObjectSink final : public IByteSink {
 public:
  explicit CObjectSink(std::string sIncomingPath) : m_sIncomingPath(std::move(sIncomingPath)) {
    m_arrMemory.reserve(kInMemoryObjectLimit);
  }
  ~CObjectSink() override {
    if (m_incoming.IsOpen()) {
      m_incoming.Close();
      platform::RemoveFile(m_sIncomingPath.c_str());
    }
  }

  void Start() {
    m_arrMemory.clear();
    m_nSize = 0;
  }

  void Write(const uint8_t* p, size_t nLength) override {
    m_nSize += nLength;
    if (!m_incoming.IsOpen() && m_arrMemory.size() + nLength <= kInMemoryObjectLimit) {
      m_arrMemory.insert(m_arrMemory.end(), p, p + nLength);
      return;
    }
    if (!m_incoming.IsOpen()) {
      CreateNewFile(m_incoming, m_sIncomingPath);
      WriteAt(m_incoming, m_arrMemory.data(), m_arrMemory.size(), 0, m_sIncomingPath);
      m_arrMemory.clear();
    }
    WriteAt(m_incoming, p, nLength, m_nSize - nLength, m_sIncomingPath);
  }

  uint64_t Size() const { return m_nSize; }

  // Stores the object under sFinalPath, or drops it when the store holds that content already.
  void Complete(const std::string& sFinalPath, bool bStore) {
    if (!m_incoming.IsOpen()) {
      if (bStore) WriteNewFile(sFinalPath, m_arrMemory.data(), m_arrMemory.size());
      return;
    }
    CloseWritten(m_incoming, m_sIncomingPath);
    if (!bStore) {
      platform::RemoveFile(m_sIncomingPath.c_str());
      return;
    }
    if (!platform::RenameFileNoReplace(m_sIncomingPath.c_str(), sFinalPath.c_str()))
      ThrowIo(sFinalPath, "cannot create: %s", LastErrorText().c_str());
  }

 private:
  std::string m_sIncomingPath;
  std::vector<uint8_t> m_arrMemory;
  platform::CFile m_incoming;
  uint64_t m_nSize = 0;
};

struct SInputFile {
  std::string sPath;  // relative, "/" separators
  std::string sFullPath;
  bool bLoose = false;
};

// Collects the regular files below sDir; refuses links and special files, so that a build never
// silently lacks a file or publishes something outside the tree.
void CollectFiles(const std::string& sDir, const std::string& sPrefix,
                  std::vector<SInputFile>& arrFiles) {
  std::error_code error;
  fs::directory_iterator it(fs::u8path(sDir), error);
  if (error) ThrowIo(sDir, "cannot list the folder: %s", error.message().c_str());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string sName = it->path().filename().u8string();
    const std::string sFullPath = it->path().u8string();
    const std::string sPath = sPrefix.empty() ? sName : sPrefix + "/" + sName;
    const fs::file_status status = it->symlink_status(error);
    if (error) ThrowIo(sFullPath, "cannot read file status: %s", error.message().c_str());
    // The library sees no junctions or links on Windows; the platform layer does. A name with
    // a backslash, which the platform reads as a separator, is refused later in any case.
    bool bLink = fs::is_symlink(status);
    if (!bLink && sName.find('\\') == std::string::npos &&
        !platform::QueryIsLink(sFullPath.c_str(), bLink))
      ThrowIo(sFullPath, "cannot read file status: %s", LastErrorText().c_str());
    if (bLink)
      ThrowIo(sFullPath, "symbolic links are not published; replace the link by its target");
    if (fs::is_directory(status))
      CollectFiles(sFullPath, sPath, arrFiles);
    else if (fs::is_regular_file(status))
      arrFiles.push_back({sPath, sFullPath, false});
    else
      ThrowIo(sFullPath, "not a regular file or folder");
  }
  if (error) ThrowIo(sDir, "cannot list the folder: %s", error.message().c_str());
}

// The output folder of one publish. Until Commit, destruction removes what this publish wrote
// (and the folder, if it made it), so that a failure leaves no partial build behind.
class COutputFolder {
 public:
  explicit COutputFolder(const std::string& sOutputDir)
      : m_sOutputDir(sOutputDir),
        m_sObjectDir((fs::u8path(sOutputDir) / kObjectFolderName).u8string()) {
    const fs::path outputDir = fs::u8path(sOutputDir);
    std::error_code error;
    const fs::file_status status = fs::status(outputDir, error);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) ThrowIo(sOutputDir, "the output is not a folder");
      if (!fs::is_empty(outputDir, error) || error)
        ThrowIo(sOutputDir, "the output folder is not empty; publish into a new or empty folder");
    } else {
      fs::create_directories(outputDir, error);
      if (error) ThrowIo(sOutputDir, "cannot create the output folder: %s", error.message().c_str());
      m_bMadeFolder = true;
    }
    if (!platform::MakeDirectory(m_sObjectDir.c_str())) {
      const std::string sError = LastErrorText();
      RemoveWritten();
      ThrowIo(m_sObjectDir, "cannot create the object folder: %s", sError.c_str());
    }
    m_bMadeObjectFolder = true;
  }

  ~COutputFolder() {
    if (!m_bCommitted) RemoveWritten();
  }

  COutputFolder(const COutputFolder&) = delete;
  COutputFolder& operator=(const COutputFolder&) = delete;

  const std::string& ObjectDir() const { return m_sObjectDir; }
  std::string ManifestPath(const char* pszName) const {
    return (fs::u8path(m_sOutputDir) / pszName).u8string();
  }
  void Commit() { m_bCommitted = true; }

 private:
  // Only what this publish made: the folder was empty or missing when it began.
  void RemoveWritten() {
    std::error_code error;
    if (m_bMadeObjectFolder) fs::remove_all(fs::u8path(m_sObjectDir), error);
    for (const char* pszName : {kJsonManifestName, kPackedManifestName})
      fs::remove(fs::u8path(ManifestPath(pszName)), error);
    if (m_bMadeFolder) fs::remove(fs::u8path(m_sOutputDir), error);
  }

  std::string m_sOutputDir;
  std::string m_sObjectDir;
  bool m_bMadeFolder = false;
  bool m_bMadeObjectFolder = false;
  bool m_bCommitted = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void DosTimeDateFromUnixTime(int64_t nSeconds, uint16_t& nTime, uint16_t& nDate) {
  constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
  constexpr int64_t kFirst = 3652 * kSecondsPerDay;                      // 1980-01-01 00:00:00
  constexpr int64_t kLast = 50402 * kSecondsPerDay + kSecondsPerDay - 2;  // 2107-12-31 23:59:58
  const bool bConverted =
      platform::UnixTimeToDosDateTime(std::clamp(nSeconds, kFirst, kLast), nDate, nTime);
  ZYR_ASSERT(bConverted);
}

namespace {

// The bytes a class name inside a bracket stands for; nullptr for a name the C locale lacks.
using ClassTest = int (*)(int);
ClassTest CharacterClass(std::string_view sName) {
  static const struct {
    const char* pszName;
    ClassTest fnTest;
  } kClasses[] = {{"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
                  {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
                  {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit}};
  for (const auto& c : kClasses)
    if (sName == c.pszName) return c.fnTest;
  return nullptr;
}

// The bracket expression that opens at sPattern[nOpen]: whether it takes c, and the index after
// its "]". npos when no "]" closes it: the "[" is then an ordinary character.
size_t MatchBracket(std::string_view sPattern, size_t nOpen, unsigned char c, bool& bTakes) {
  size_t i = nOpen + 1;
  const bool bNegated = i < sPattern.size() && (sPattern[i] == '!' || sPattern[i] == '^');
  if (bNegated) ++i;
  bool bFound = false;
  // An unknown class, an unclosed "[." or a symbol that is not one byte: the set takes nothing,
  // complemented or not, as with fnmatch.
  bool bInvalid = false;
  // A "]" right after the opening (and its negation) is a member, not the end.
  for (bool bFirst = true;; bFirst = false) {
    if (i >= sPattern.size()) {
      if (!bInvalid) return std::string_view::npos;
      bTakes = false;
      return i;
    }
    if (sPattern[i] == ']' && !bFirst) break;
    if (sPattern.compare(i, 2, "[:") == 0) {
      const size_t nEnd = sPattern.find(":]", i + 2);
      if (nEnd != std::string_view::npos) {
        const ClassTest fnTest = CharacterClass(sPattern.substr(i + 2, nEnd - i - 2));
        bInvalid |= fnTest == nullptr;
        bFound |= fnTest != nullptr && fnTest(c) != 0;
        i = nEnd + 2;
        continue;
      }
    }
    // One byte: plain, escaped, or written "[.x.]" or "[=x=]" (the C locale's collating symbols
    // and equivalence classes are single bytes). False at the end of the pattern.
    auto member = [&](unsigned char& cMember) {
      if (sPattern.compare(i, 2, "[.") == 0 || sPattern.compare(i, 2, "[=") == 0) {
        const char szClose[] = {sPattern[i + 1], ']', '\0'};
        const size_t nClose = sPattern.find(szClose, i + 2);
        if (nClose == i + 3) {
          cMember = static_cast<unsigned char>(sPattern[i + 2]);
          i = nClose + 2;
          return true;
        }
        // An unclosed "[=" is an ordinary "[" and "="; an unclosed "[." spoils the set.
        if (nClose != std::string_view::npos || sPattern[i + 1] == '.') {
          bInvalid = true;
          i = nClose == std::string_view::npos ? sPattern.size() : nClose + 2;
          return i < sPattern.size();
        }
      }
      if (sPattern[i] == '\\' && ++i >= sPattern.size()) return false;
      cMember = static_cast<unsigned char>(sPattern[i++]);
      return true;
    };
    unsigned char cLow, cHigh;
    if (!member(cLow)) continue;  // the end of the pattern, met above
    cHigh = cLow;
    if (i + 1 < sPattern.size() && sPattern[i] == '-' && sPattern[i + 1] != ']') {
      ++i;
      if (!member(cHigh)) continue;
    }
    bFound |= cLow <= c && c <= cHigh;
  }
  bTakes = !bInvalid && bFound != bNegated;
  return i + 1;
}

}  // namespace

bool MatchesGlob(std::string_view sPattern, std::string_view sPath) {
  size_t p = 0, s = 0;
  // Where the last "*" seen resumes the pattern, and how much of the path it covers so far.
  // Every other element takes one byte, so only the last "*" ever needs to take more.
  size_t nAfterStar = std::string_view::npos, nStarEnd = 0;
  while (s < sPath.size()) {
    if (p < sPattern.size()) {
      const unsigned char c = static_cast<unsigned char>(sPath[s]);
      size_t nNext = p + 1;
      bool bTakes = false;
      switch (sPattern[p]) {
        case '*':
          nAfterStar = p + 1;
          nStarEnd = s;
          p = nAfterStar;
          continue;
        case '?':
          bTakes = true;
          break;
        case '\\':
          // A lone "\\" at the end can match nothing.
          if (p + 1 == sPattern.size()) return false;
          bTakes = static_cast<unsigned char>(sPattern[p + 1]) == c;
          nNext = p + 2;
          break;
        case '[': {
          const size_t nEnd = MatchBracket(sPattern, p, c, bTakes);
          if (nEnd != std::string_view::npos)
            nNext = nEnd;
          else
            bTakes = c == '[';
          break;
        }
        default:
          bTakes = static_cast<unsigned char>(sPattern[p]) == c;
      }
      if (bTakes) {
        p = nNext;
        ++s;
        continue;
      }
    }
    if (nAfterStar == std::string_view::npos) return false;
    p = nAfterStar;
    s = ++nStarEnd;
  }
  while (p < sPattern.size() && sPattern[p] == '*') ++p;
  return p == sPattern.size();
}

bool MatchesAnyPattern(const std::vector<std::string>& arrPatterns, const std::string& sPath) {
  for (const std::string& sPattern : arrPatterns)
    if (MatchesGlob(sPattern, sPath)) return true;
  return false;
}

std::string PublishedPathProblem(std::string_view sPath, bool bLoose) {
  if (sPath.find('\\') != std::string_view::npos)
    return "the name holds a backslash, which installations read as a folder separator";
  if (!IsValidUtf8(sPath)) return "the name is not valid UTF-8, which the JSON manifest needs";
  if (sPath.size() > ZYRInplaceTrie::kMaxLoadedPathLength)
    return "the relative path is longer than 2047 bytes";
  const char* pszProblem = bLoose ? LooseFileNameProblem(sPath.data(), sPath.size())
                                 : ArchiveEntryNameProblem(sPath.size());
  if (pszProblem != nullptr)
    return std::string(bLoose ? "installations refuse a loose file whose name "
                              : "installations refuse an archive file whose name ") +
           pszProblem;
  return std::string();
}

SignatureMap ParseSignatures(std::string_view sText, const std::string& sFileName) {
  constexpr size_t kHexDigits = 2 * file_hash_entry::kSignatureSize;
  SignatureMap signatures;
  size_t nLine = 0;
  while (!sText.empty()) {
    ++nLine;
    const size_t nEnd = sText.find('\n');
    std::string_view sLine = sText.substr(0, nEnd);
    sText.remove_prefix(nEnd == std::string_view::npos ? sText.size() : nEnd + 1);
    if (!sLine.empty() && sLine.back() == '\r') sLine.remove_suffix(1);
    if (sLine.empty()) continue;
    const size_t nSpace = sLine.rfind(' ');
    const std::string_view sHex = nSpace == std::string_view::npos ? sLine : sLine.substr(nSpace + 1);
    SignatureBlock block{};
    bool bValid = nSpace != std::string_view::npos && nSpace != 0 && sHex.size() == kHexDigits;
    for (size_t i = 0; bValid && i < block.size(); ++i) {
      const int nHigh = HexValue(sHex[2 * i]), nLow = HexValue(sHex[2 * i + 1]);
      bValid = nHigh >= 0 && nLow >= 0;
      block[i] = static_cast<uint8_t>((nHigh << 4) | nLow);
    }
    if (!bValid)
      ThrowIo(sFileName, "line %zu: expected \"<relative path> <256 hex digits>\"", nLine);
    const std::string sPath(sLine.substr(0, nSpace));
    if (!signatures.emplace(sPath, block).second)
      ThrowIo(sFileName, "line %zu: a second signature for \"%s\"", nLine, sPath.c_str());
  }
  return signatures;
}

namespace {

// The regular files of the input in bytewise order of their relative paths (std::string compares
// as unsigned bytes), whatever order the file system lists them in; names checked.
std::vector<SInputFile> CollectInput(const SPublishOptions& options) {
  std::error_code error;
  if (!fs::is_directory(fs::u8path(options.sInputDir), error))
    ThrowIo(options.sInputDir, "the input is not a readable folder");
  std::vector<SInputFile> arrInput;
  CollectFiles(options.sInputDir, "", arrInput);
  std::sort(arrInput.begin(), arrInput.end(),
            [](const SInputFile& a, const SInputFile& b) { return a.sPath < b.sPath; });
  // Most installations are on volumes that ignore letter case, where "A.txt" and "a.txt" are
  // one file.
  CLooseNameClashes looseNames(true);
  for (size_t i = 0; i < arrInput.size(); ++i) {
    SInputFile& file = arrInput[i];
    file.bLoose = MatchesAnyPattern(options.arrLoosePatterns, file.sPath);
    const std::string sProblem = PublishedPathProblem(file.sPath, file.bLoose);
    if (!sProblem.empty()) ThrowIo(file.sFullPath, "%s", sProblem.c_str());
    size_t nEarlier = 0;
    if (const char* pszHow = file.bLoose ? looseNames.Add(file.sPath.data(), file.sPath.size(), i, nEarlier)
                                         : nullptr)
      ThrowIo(file.sFullPath,
              "installations that ignore letter case refuse a loose file that %s \"%s\", another loose file",
              pszHow, arrInput[nEarlier].sPath.c_str());
  }
  return arrInput;
}

// The signature file's blocks; a line for a file that is not published is most likely a mistake.
SignatureMap ReadSignatures(const std::string& sSignatureFile,
                            const std::vector<SInputFile>& arrInput) {
  if (sSignatureFile.empty()) return {};
  SignatureMap signatures = ParseSignatures(ReadWholeFile(sSignatureFile), sSignatureFile);
  for (const auto& [sPath, block] : signatures) {
    const auto it = std::lower_bound(
        arrInput.begin(), arrInput.end(), sPath,
        [](const SInputFile& file, const std::string& s) { return file.sPath < s; });
    if (it == arrInput.end() || it->sPath != sPath)
      ThrowIo(sSignatureFile, "a signature for \"%s\", which is not a file of the input",
              sPath.c_str());
  }
  return signatures;
}

// Reads, hashes and compresses the files one after another, storing each distinct content once.
class CObjectStoreWriter {
 public:
  CObjectStoreWriter(const std::string& sObjectDir, uint16_t nMethod, int nLevel)
      : m_sObjectDir(sObjectDir),
        m_arrReadBuffer(kReadChunkSize),
        m_encoder(nMethod, nLevel),
        m_sink(sObjectDir + "/" + kIncomingObjectName) {}

  // Fills the record's content fields (all but loose_file, time, date and signature) from the
  // file, and stores its object unless the store holds that content already. Returns whether
  // it stored one; nModified receives the file's modification time.
  bool Store(const SInputFile& input, SFileHashEntry& record, int64_t& nModified) {
    platform::CFile file;
    OpenForReading(file, input.sFullPath);
    uint64_t nSize = 0;
    if (!file.QuerySize(nSize) ||
        !platform::QueryModificationTime(input.sFullPath.c_str(), nModified))
      ThrowIo(input.sFullPath, "cannot read file status: %s", LastErrorText().c_str());

    m_encoder.Begin(nSize);
    m_sink.Start();
    uLong nCrc = crc32_z(0, Z_NULL, 0);
    // No more than the size found on opening reaches the encoder: a zstd frame declares it up
    // front. A file that shrank meets its end early; one that grew has a byte beyond.
    for (uint64_t nRead = 0; nRead < nSize;) {
      const size_t nBytes =
          static_cast<size_t>(std::min<uint64_t>(m_arrReadBuffer.size(), nSize - nRead));
      if (!file.ReadAt(m_arrReadBuffer.data(), nBytes, nRead)) ThrowReadFailure(input.sFullPath);
      nRead += nBytes;
      m_hash.Update(m_arrReadBuffer.data(), nBytes);
      nCrc = crc32_z(nCrc, m_arrReadBuffer.data(), nBytes);
      m_encoder.Update(m_arrReadBuffer.data(), nBytes, m_sink);
    }
    if (file.ReadAt(m_arrReadBuffer.data(), 1, nSize))
      ThrowIo(input.sFullPath, "the file changed while it was read");
    if (platform::LastErrorCode() != platform::kErrorHandleEof) ThrowReadFailure(input.sFullPath);
    m_encoder.Finish(m_sink);

    m_hash.Final(record.sha256);
    const std::string sObjectName = ToUpperHex(record.sha256, sizeof record.sha256);
    const auto [it, bNewObject] = m_storedObjects.emplace(sObjectName, m_sink.Size());
    m_sink.Complete(m_sObjectDir + "/" + sObjectName, bNewObject);
    record.crc32 = static_cast<uint32_t>(nCrc);
    record.compression_method = m_encoder.GetMethod();
    record.compressed_size = it->second;
    record.uncompressed_size = nSize;
    return bNewObject;
  }

 private:
  // The end of the file where more bytes were due means that it shrank meanwhile.
  [[noreturn]] static void ThrowReadFailure(const std::string& sPath) {
    if (platform::LastErrorCode() == platform::kErrorHandleEof)
      ThrowIo(sPath, "the file changed while it was read");
    ThrowIo(sPath, "cannot read: %s", LastErrorText().c_str());
  }

  std::string m_sObjectDir;
  std::vector<uint8_t> m_arrReadBuffer;
  CObjectEncoder m_encoder;
  CObjectSink m_sink;
  platform::CSha256 m_hash;
  // Compressed size of every object stored so far, by name.
  std::unordered_map<std::string, uint64_t> m_storedObjects;
};

}  // namespace

SPublishSummary Publish(const SPublishOptions& options, std::vector<SManifestFile>* pFiles) {
  const int nLevel = options.nLevel == kMethodDefaultLevel ? DefaultLevel(options.nCompressionMethod)
                                                           : options.nLevel;
  if (!IsValidLevel(options.nCompressionMethod, nLevel))
    ThrowIo("", "compression method %u has no level %d", unsigned(options.nCompressionMethod), nLevel);
  // Everything that can be checked without reading contents is checked before anything is
  // written.
  const std::vector<SInputFile> arrInput = CollectInput(options);
  const SignatureMap signatures = ReadSignatures(options.sSignatureFile, arrInput);

  COutputFolder output(options.sOutputDir);
  SPublishSummary summary;
  std::vector<SManifestFile> arrFiles(arrInput.size());
  CObjectStoreWriter store(output.ObjectDir(), options.nCompressionMethod, nLevel);
  for (size_t i = 0; i < arrInput.size(); ++i) {
    const SInputFile& input = arrInput[i];
    SManifestFile& file = arrFiles[i];
    file.sPath = input.sPath;
    SFileHashEntry& record = file.record;
    int64_t nModified = 0;
    if (store.Store(input, record, nModified)) {
      ++summary.nObjects;
      summary.nStoredBytes += record.compressed_size;
    }
    record.loose_file = input.bLoose ? 1 : 0;
    const SRecordFieldProblem problem = RecordFieldProblem(record, input.sPath.size());
    if (problem.pszField != nullptr)
      ThrowIo(input.sFullPath, "installations refuse a file whose %s %s", problem.pszField,
              problem.pszText);
    DosTimeDateFromUnixTime(nModified, record.last_mod_file_time, record.last_mod_file_date);
    const auto itSignature = signatures.find(input.sPath);
    if (itSignature != signatures.end())
      std::memcpy(record.signature, itSignature->second.data(), sizeof record.signature);
    summary.nLooseFiles += input.bLoose ? 1 : 0;
    summary.nContentBytes += record.uncompressed_size;
  }
  summary.nFiles = arrFiles.size();

  const std::string sJson = EncodeJsonManifest(arrFiles);
  WriteNewFile(output.ManifestPath(kJsonManifestName), reinterpret_cast<const uint8_t*>(sJson.data()),
               sJson.size());
  const std::vector<uint8_t> arrPacked = EncodePackedManifest(arrFiles);
  WriteNewFile(output.ManifestPath(kPackedManifestName), arrPacked.data(), arrPacked.size());
  output.Commit();
  if (pFiles) *pFiles = std::move(arrFiles);
  return summary;
}

}  // namespace publish
}  // namespace zyr
