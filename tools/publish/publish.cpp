#include "publish.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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
constexpr const char* kIncomingObjectName = ".incoming";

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

std::string ErrorText(int nError) { return std::generic_category().message(nError); }

class CUniqueFd {
 public:
  explicit CUniqueFd(int nFd = -1) : m_nFd(nFd) {}
  ~CUniqueFd() {
    if (m_nFd >= 0) ::close(m_nFd);
  }
  CUniqueFd(const CUniqueFd&) = delete;
  CUniqueFd& operator=(const CUniqueFd&) = delete;

  int Get() const { return m_nFd; }
  bool IsOpen() const { return m_nFd >= 0; }
  void Reset(int nFd) {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = nFd;
  }
  // Closes and reports the error of close itself, which is where a delayed write error shows.
  int Close() {
    const int nResult = ::close(m_nFd);
    m_nFd = -1;
    return nResult == 0 ? 0 : errno;
  }

 private:
  int m_nFd;
};

int OpenForWriting(const std::string& sPath) {
  return ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

void WriteAll(int nFd, const uint8_t* p, size_t nLength, const std::string& sPath) {
  while (nLength != 0) {
    const ssize_t nWritten = ::write(nFd, p, nLength);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      ThrowIo(sPath, "cannot write: %s", ErrorText(errno).c_str());
    }
    p += nWritten;
    nLength -= static_cast<size_t>(nWritten);
  }
}

void CloseWritten(CUniqueFd& fd, const std::string& sPath) {
  if (const int nError = fd.Close()) ThrowIo(sPath, "cannot write: %s", ErrorText(nError).c_str());
}

// Creates sPath, which must not exist, with exactly these bytes.
void WriteNewFile(const std::string& sPath, const uint8_t* p, size_t nLength) {
  CUniqueFd fd(OpenForWriting(sPath));
  if (!fd.IsOpen()) ThrowIo(sPath, "cannot create: %s", ErrorText(errno).c_str());
  WriteAll(fd.Get(), p, nLength, sPath);
  CloseWritten(fd, sPath);
}

std::string ReadWholeFile(const std::string& sPath) {
  CUniqueFd fd(::open(sPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) ThrowIo(sPath, "cannot open for reading: %s", ErrorText(errno).c_str());
  std::string sText;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t nRead = ::read(fd.Get(), buffer, sizeof buffer);
    if (nRead < 0) {
      if (errno == EINTR) continue;
      ThrowIo(sPath, "cannot read: %s", ErrorText(errno).c_str());
    }
    if (nRead == 0) return sText;
    sText.append(buffer, static_cast<size_t>(nRead));
  }
}

// Receives one object's compressed bytes: in memory while small, in a temporary file beyond.
class CObjectSink final : public IByteSink {
 public:
  explicit CObjectSink(std::string sIncomingPath) : m_sIncomingPath(std::move(sIncomingPath)) {
    m_arrMemory.reserve(kInMemoryObjectLimit);
  }
  ~CObjectSink() override {
    if (m_incoming.IsOpen()) {
      m_incoming.Reset(-1);
      ::unlink(m_sIncomingPath.c_str());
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
      m_incoming.Reset(OpenForWriting(m_sIncomingPath));
      if (!m_incoming.IsOpen())
        ThrowIo(m_sIncomingPath, "cannot create: %s", ErrorText(errno).c_str());
      WriteAll(m_incoming.Get(), m_arrMemory.data(), m_arrMemory.size(), m_sIncomingPath);
      m_arrMemory.clear();
    }
    WriteAll(m_incoming.Get(), p, nLength, m_sIncomingPath);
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
      ::unlink(m_sIncomingPath.c_str());
      return;
    }
    if (::rename(m_sIncomingPath.c_str(), sFinalPath.c_str()) != 0)
      ThrowIo(sFinalPath, "cannot create: %s", ErrorText(errno).c_str());
  }

 private:
  std::string m_sIncomingPath;
  std::vector<uint8_t> m_arrMemory;
  CUniqueFd m_incoming;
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
  fs::directory_iterator it(sDir, error);
  if (error) ThrowIo(sDir, "cannot list the folder: %s", error.message().c_str());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string sName = it->path().filename().string();
    const std::string sFullPath = it->path().string();
    const std::string sPath = sPrefix.empty() ? sName : sPrefix + "/" + sName;
    const fs::file_status status = it->symlink_status(error);
    if (error) ThrowIo(sFullPath, "cannot read file status: %s", error.message().c_str());
    if (fs::is_symlink(status))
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
      : m_sOutputDir(sOutputDir), m_sObjectDir((fs::path(sOutputDir) / kObjectFolderName).string()) {
    std::error_code error;
    const fs::file_status status = fs::status(sOutputDir, error);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) ThrowIo(sOutputDir, "the output is not a folder");
      if (!fs::is_empty(sOutputDir, error) || error)
        ThrowIo(sOutputDir, "the output folder is not empty; publish into a new or empty folder");
    } else {
      fs::create_directories(sOutputDir, error);
      if (error) ThrowIo(sOutputDir, "cannot create the output folder: %s", error.message().c_str());
      m_bMadeFolder = true;
    }
    if (::mkdir(m_sObjectDir.c_str(), 0755) != 0) {
      const int nError = errno;
      RemoveWritten();
      ThrowIo(m_sObjectDir, "cannot create the object folder: %s", ErrorText(nError).c_str());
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
    return (fs::path(m_sOutputDir) / pszName).string();
  }
  void Commit() { m_bCommitted = true; }

 private:
  // Only what this publish made: the folder was empty or missing when it began.
  void RemoveWritten() {
    std::error_code error;
    if (m_bMadeObjectFolder) fs::remove_all(m_sObjectDir, error);
    for (const char* pszName : {kJsonManifestName, kPackedManifestName})
      fs::remove(ManifestPath(pszName), error);
    if (m_bMadeFolder) fs::remove(m_sOutputDir, error);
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

bool MatchesAnyPattern(const std::vector<std::string>& arrPatterns, const std::string& sPath) {
  for (const std::string& sPattern : arrPatterns)
    if (::fnmatch(sPattern.c_str(), sPath.c_str(), 0) == 0) return true;
  return false;
}

std::string PublishedPathProblem(std::string_view sPath, bool bLoose) {
  if (sPath.find('\\') != std::string_view::npos)
    return "the name holds a backslash, which installations read as a folder separator";
  if (!IsValidUtf8(sPath)) return "the name is not valid UTF-8, which the JSON manifest needs";
  if (sPath.size() > ZYRInplaceTrie::kMaxLoadedPathLength)
    return "the relative path is longer than 2047 bytes";
  if (bLoose) {
    if (const char* pszProblem = LooseFileNameProblem(sPath.data(), sPath.size()))
      return std::string("installations refuse a loose file whose name ") + pszProblem;
  }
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
  if (!fs::is_directory(options.sInputDir, error))
    ThrowIo(options.sInputDir, "the input is not a readable folder");
  std::vector<SInputFile> arrInput;
  CollectFiles(options.sInputDir, "", arrInput);
  std::sort(arrInput.begin(), arrInput.end(),
            [](const SInputFile& a, const SInputFile& b) { return a.sPath < b.sPath; });
  for (SInputFile& file : arrInput) {
    file.bLoose = MatchesAnyPattern(options.arrLoosePatterns, file.sPath);
    const std::string sProblem = PublishedPathProblem(file.sPath, file.bLoose);
    if (!sProblem.empty()) ThrowIo(file.sFullPath, "%s", sProblem.c_str());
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
  // it stored one.
  bool Store(const SInputFile& input, SFileHashEntry& record, struct stat& st) {
    CUniqueFd fd(::open(input.sFullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.IsOpen())
      ThrowIo(input.sFullPath, "cannot open for reading: %s", ErrorText(errno).c_str());
    if (::fstat(fd.Get(), &st) != 0)
      ThrowIo(input.sFullPath, "cannot read file status: %s", ErrorText(errno).c_str());
    if (!S_ISREG(st.st_mode)) ThrowIo(input.sFullPath, "not a regular file or folder");
    const uint64_t nSize = static_cast<uint64_t>(st.st_size);

    m_encoder.Begin(nSize);
    m_sink.Start();
    uLong nCrc = crc32_z(0, Z_NULL, 0);
    uint64_t nRead = 0;
    for (;;) {
      const ssize_t nChunk = ::read(fd.Get(), m_arrReadBuffer.data(), m_arrReadBuffer.size());
      if (nChunk < 0) {
        if (errno == EINTR) continue;
        ThrowIo(input.sFullPath, "cannot read: %s", ErrorText(errno).c_str());
      }
      if (nChunk == 0) break;
      nRead += static_cast<uint64_t>(nChunk);
      // Checked before the encoder sees the bytes: a zstd frame declares the size up front.
      if (nRead > nSize) break;
      const size_t nBytes = static_cast<size_t>(nChunk);
      m_hash.Update(m_arrReadBuffer.data(), nBytes);
      nCrc = crc32_z(nCrc, m_arrReadBuffer.data(), nBytes);
      m_encoder.Update(m_arrReadBuffer.data(), nBytes, m_sink);
    }
    if (nRead != nSize) ThrowIo(input.sFullPath, "the file changed while it was read");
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
    struct stat st;
    if (store.Store(input, record, st)) {
      ++summary.nObjects;
      summary.nStoredBytes += record.compressed_size;
    }
    record.loose_file = input.bLoose ? 1 : 0;
    DosTimeDateFromUnixTime(st.st_mtim.tv_sec, record.last_mod_file_time, record.last_mod_file_date);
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
