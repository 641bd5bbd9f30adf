/*
 * Builds the test data for the end-to-end tests, runs the update job as a child process and judges
 * what it left on disk. WriteBuild turns files held in memory into objects and manifests. CJobRun
 * or RunJob then starts the job against them and follows its output lines up to an outcome. The
 * Check functions compare the installation with the same files held in memory, or with the object
 * folders, and return an empty string or a text naming the first problem. Some of them judge a
 * finished run; others accept an interrupted one and only require that whatever is recorded as
 * written really is there.
 */
#include "e2e/e2e_support.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>

#include "CZyrPakFile/CZyrPakFile.h"
#include "errors.h"
#include "manifest_writer.h"
#include "object_encoder.h"
#include "platform/platform.h"
#include "publish.h"
#include "support/quiet_listener.h"
#include "zyr_assert.h"

namespace zyr {
namespace e2e {

namespace fs = std::filesystem;

// The same size, seed and flag give the same bytes, so a test can build the content again instead
// of keeping it. The bytes come from an xorshift generator, whose state must not be zero because
// it would then stay zero; adding 1 to the seed keeps seed 0 away from that.
std::string MakeContent(size_t nBytes, uint32_t nSeed, bool bCompressible) {
  std::string s(nBytes, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull * (nSeed + 1);
  static const char* const kWords[] = {"ship ", "hull ", "rock ", "wind ", "0.25 ", "\n"};
  for (size_t i = 0; i < nBytes;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (bCompressible) {
      // Each step adds one whole word from a list of six, cut off at nBytes, so the text repeats a
      // lot and compresses well.
      for (const char* p = kWords[x % 6]; *p != '\0' && i < nBytes; ++p) s[i++] = *p;
    } else {
      // Takes all eight bytes of the state, lowest first, by shifting rather than copying memory,
      // so the content doesn't depend on the host's byte order.
      for (int k = 0; k < 8 && i < nBytes; ++k) s[i++] = static_cast<char>(x >> (8 * k));
    }
  }
  return s;
}

namespace {

// A file's object as a build stores it.
std::string EncodeObject(const std::string& sContent, uint16_t nMethod) {
  // With any other method the object is the content itself, byte for byte, and Decompress mirrors
  // this by handing the stored bytes back.
  if (nMethod != publish::kMethodDeflate && nMethod != publish::kMethodZstd) return sContent;
  const std::vector<uint8_t> arrObject =
      publish::CompressObject(nMethod, publish::DefaultLevel(nMethod),
                              reinterpret_cast<const uint8_t*>(sContent.data()), sContent.size());
  return std::string(reinterpret_cast<const char*>(arrObject.data()), arrObject.size());
}

// EncodeObject once per content and method: the counter checks of a test compare the same
// objects many times, and compressing them costs far more than reading the archive.
const std::string& CachedObject(const std::string& sContent, uint16_t nMethod) {
  static std::mutex mutex;
  static std::map<std::string, std::string> objects;
  uint8_t digest[platform::kSha256DigestSize];
  platform::Sha256(sContent.data(), sContent.size(), digest);
  // The method belongs in the key because one content has a different object under each method.
  // The digest part has a fixed length, so two different pairs can't run together into the same
  // key.
  const std::string sKey = std::to_string(nMethod) + publish::ToUpperHex(digest, sizeof digest);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = objects.find(sKey);
  // Compresses while holding the lock, so a second thread asking for the same object waits for it
  // instead of compressing it again.
  if (it == objects.end()) it = objects.emplace(sKey, EncodeObject(sContent, nMethod)).first;
  // The reference stays valid after the lock is released: a std::map doesn't move its elements
  // when others are added, and nothing here erases or changes one.
  return it->second;
}

}  // namespace

// Writes one object per distinct content and the manifests that describe them. Digest, CRC and
// uncompressed size are taken from the plain content and compressed_size from the encoded object,
// so the manifest agrees with the bytes the server will send.
void WriteBuild(const std::string& sDir, const std::vector<SBuildFile>& arrFiles,
                uint16_t nMethod) {
  fs::create_directories(fs::path(sDir) / publish::kObjectFolderName);
  std::vector<publish::SManifestFile> arrManifest;
  // One path that the packed format can't take is enough to leave out the whole packed manifest;
  // the JSON manifest is written either way. A test that needs manifest.bin must therefore use
  // only paths for which PackedPathProblem returns null.
  bool bPackable = true;
  for (const SBuildFile& file : arrFiles) {
    publish::SManifestFile entry{};
    entry.sPath = file.sPath;
    SFileHashEntry& record = entry.record;
    const auto* pContent = reinterpret_cast<const uint8_t*>(file.sContent.data());
    platform::Sha256(pContent, file.sContent.size(), record.sha256);
    record.crc32 = static_cast<uint32_t>(
        crc32(0, pContent, static_cast<uInt>(file.sContent.size())));
    record.compression_method = MethodOf(file, nMethod);
    record.loose_file = file.bLoose ? 1 : 0;
    const std::string sObject = EncodeObject(file.sContent, record.compression_method);
    record.compressed_size = sObject.size();
    record.uncompressed_size = file.sContent.size();
    publish::DosTimeDateFromUnixTime(kBuildFileTime, record.last_mod_file_time,
                                     record.last_mod_file_date);
    // Zero is a valid value for a file's own DOS time or date, so only a negative one means that
    // the build's common time stays. The two are replaced independently of each other.
    if (file.nDosTime >= 0) record.last_mod_file_time = static_cast<uint16_t>(file.nDosTime);
    if (file.nDosDate >= 0) record.last_mod_file_date = static_cast<uint16_t>(file.nDosDate);
    // The object's name is the digest of the uncompressed content, so files with equal content
    // share one object. ObjectName in the fixture computes the same name.
    const std::string sObjectPath = (fs::path(sDir) / publish::kObjectFolderName /
                                     publish::ToUpperHex(record.sha256, sizeof record.sha256))
                                        .string();
    ZYR_ASSERT(test::WriteWholeFile(sObjectPath, sObject));
    bPackable = bPackable && publish::PackedPathProblem(entry.sPath) == nullptr;
    arrManifest.push_back(entry);
  }
  ZYR_ASSERT(test::WriteWholeFile((fs::path(sDir) / publish::kJsonManifestName).string(),
                                  publish::EncodeJsonManifest(arrManifest)));
  if (bPackable) {
    const std::vector<uint8_t> arrPacked = publish::EncodePackedManifest(arrManifest);
    ZYR_ASSERT(test::WriteWholeFile(
        (fs::path(sDir) / publish::kPackedManifestName).string(),
        std::string(reinterpret_cast<const char*>(arrPacked.data()), arrPacked.size())));
  }
}

namespace {

// Error output is merged into the result so that a failure text can quote it. If the pipe can't be
// opened, the exit code is left untouched, so the caller must set it to a failing value first.
std::string RunForOutput(const std::string& sCommand, int* pExitCode) {
  std::string sOutput;
  FILE* pPipe = popen((sCommand + " 2>&1").c_str(), "r");
  if (pPipe == nullptr) return sOutput;
  char buffer[65536];
  size_t nRead;
  while ((nRead = fread(buffer, 1, sizeof buffer, pPipe)) > 0) sOutput.append(buffer, nRead);
  // A command ended by a signal has no exit status of its own and is reported as -1, which
  // ListArchive treats as a failure.
  const int nStatus = pclose(pPipe);
  *pExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  return sOutput;
}

// Reads a little-endian value whatever the host's byte order: the bytes 34 12 (hex) give 0x1234.
uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The archive's entries as `zipinfo -v` lists them; "" or why it could not.
std::string ListArchive(const std::string& sArchive, std::vector<SListedEntry>* pListed) {
  int nExit = -1;
  const std::string sListing = RunForOutput("zipinfo -v '" + sArchive + "'", &nExit);
  // zipinfo exits 1 for warnings (it notes the sector padding before entries); 0 and 1 list.
  if (nExit != 0 && nExit != 1) return "zipinfo failed (" + std::to_string(nExit) + "): " + sListing;
  *pListed = ParseZipinfo(sListing);
  return std::string();
}

// Where an entry's stored bytes start: after its local header as any ZIP reader takes it (30
// bytes, the name, the extra field). The archive marks its local headers "PK" 3 20 where plain
// ZIP has "PK" 3 4. False when there is no such header.
bool StoredDataOffset(int fd, const SListedEntry& entry, uint64_t* pOffset) {
  uint8_t header[30];
  // The lengths of the name and of the extra field are read from this local header, not from the
  // listing, since ZIP lets the extra field differ between the two. A header at 8192 with an
  // 11-byte name and a 4055-byte extra field puts the data at 8192 + 30 + 11 + 4055 = 12288.
  if (pread(fd, header, sizeof header, static_cast<off_t>(entry.nLocalHeaderOffset)) != 30 ||
      header[0] != 'P' || header[1] != 'K' || header[2] != 3 || header[3] != 20)
    return false;
  *pOffset = entry.nLocalHeaderOffset + 30 + LoadLE16(header + 26) + LoadLE16(header + 28);
  return true;
}

using FdCloser = std::unique_ptr<int, void (*)(int*)>;

FdCloser OpenForReading(const std::string& sPath) {
  // The descriptor is wrapped even when open failed, so callers must test the value for being
  // negative; the deleter closes it only when it isn't.
  return FdCloser(new int(open(sPath.c_str(), O_RDONLY)), [](int* p) {
    if (*p >= 0) close(*p);
    delete p;
  });
}

// Expects exactly nSize bytes of output. A failure comes back as a marker text rather than an
// exception, so the caller's plain comparison with the expected content fails on it, including the
// comparison with an empty string.
std::string Decompress(const std::string& sStored, uint16_t nMethod, uint64_t nSize) {
  if (nMethod != publish::kMethodDeflate && nMethod != publish::kMethodZstd) return sStored;
  std::string sOut(nSize, '\0');
  if (nMethod == publish::kMethodZstd) {
    const size_t n = ZSTD_decompress(&sOut[0], sOut.size(), sStored.data(), sStored.size());
    if (ZSTD_isError(n) || n != nSize) return "<zstd failed>";
    return sOut;
  }
  z_stream z{};
  // Negative window bits select raw deflate, without zlib header or checksum, as ZIP entries store
  // it. With 15 instead of -15, zlib would look for a header that isn't there.
  if (inflateInit2(&z, -15) != Z_OK) return "<inflate failed>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sStored.data()));
  z.avail_in = static_cast<uInt>(sStored.size());
  z.next_out = reinterpret_cast<Bytef*>(&sOut[0]);
  z.avail_out = static_cast<uInt>(sOut.size());
  const int nResult = inflate(&z, Z_FINISH);
  const uint64_t nProduced = z.total_out;
  inflateEnd(&z);
  // Both conditions are needed: a stream cut short never reaches Z_STREAM_END, and a complete one
  // may still hold fewer bytes than the listing promised.
  if (nResult != Z_STREAM_END || nProduced != nSize) return "<inflate failed>";
  return sOut;
}

}  // namespace

// Judges a finished installation, in which every file of the build not marked loose must be
// present and whole. Equal counts, no name listed twice and each expected name found together mean
// that the archive has no extra entries either.
std::string CheckInstalledArchive(const std::string& sArchive,
                                  const std::vector<SBuildFile>& arrFiles, uint16_t nMethod,
                                  std::vector<SListedEntry>* pListed) {
  std::vector<SListedEntry> arrListed;
  const std::string sProblem = ListArchive(sArchive, &arrListed);
  if (!sProblem.empty()) return sProblem;
  if (pListed != nullptr) *pListed = arrListed;
  std::map<std::string, const SListedEntry*> listed;
  // The map points into arrListed, which must not change from here on.
  for (const SListedEntry& entry : arrListed) {
    if (!listed.emplace(entry.sName, &entry).second) return "listed twice: " + entry.sName;
  }
  const size_t nArchiveFiles = static_cast<size_t>(std::count_if(
      arrFiles.begin(), arrFiles.end(), [](const SBuildFile& f) { return !f.bLoose; }));
  if (listed.size() != nArchiveFiles)
    return "zipinfo lists " + std::to_string(listed.size()) + " entries, expected " +
           std::to_string(nArchiveFiles);

  const FdCloser pFd = OpenForReading(sArchive);
  const int fd = *pFd;
  if (fd < 0) return "cannot open " + sArchive;
  for (const SBuildFile& file : arrFiles) {
    if (file.bLoose) continue;
    const auto it = listed.find(file.sPath);
    // Names in these tests can be thousands of bytes long, so the messages quote only the first
    // 200.
    if (it == listed.end()) return "not listed: " + file.sPath.substr(0, 200);
    const SListedEntry& entry = *it->second;
    if (entry.nUncompressedSize != file.sContent.size())
      return "uncompressed size of " + file.sPath.substr(0, 200);
    uint64_t nDataOffset = 0;
    if (!StoredDataOffset(fd, entry, &nDataOffset))
      return "no local header for " + file.sPath.substr(0, 200);
    std::string sStored(entry.nCompressedSize, '\0');
    // Reads exactly the compressed size from the listing; a shorter read means that the archive
    // ends before the entry does.
    if (!sStored.empty() &&
        pread(fd, &sStored[0], sStored.size(), static_cast<off_t>(nDataOffset)) !=
            static_cast<ssize_t>(sStored.size()))
      return "stored bytes of " + file.sPath.substr(0, 200) + " cut short";
    const uint16_t nFileMethod = MethodOf(file, nMethod);
    // An empty file still needs a valid stream under deflate: with no stored bytes at all, inflate
    // never reaches the end of a stream and Decompress returns its failure marker, which is not
    // empty.
    if (file.sContent.empty()) {
      if (Decompress(sStored, nFileMethod, 0) != "") return "empty file " + file.sPath.substr(0, 200);
      continue;
    }
    if (Decompress(sStored, nFileMethod, file.sContent.size()) != file.sContent)
      return "content of " + file.sPath.substr(0, 200);
  }
  return std::string();
}

std::string CheckInstalledLooseFiles(const std::string& sInstallation,
                                     const std::vector<SBuildFile>& arrFiles) {
  std::string sList;
  // A missing list counts as an empty one, so it is an error only when the build has loose files.
  if (!test::ReadWholeFile(sInstallation + "/.LooseFiles.txt", &sList)) sList.clear();
  for (const SBuildFile& file : arrFiles) {
    if (!file.bLoose) continue;
    const std::string sPath = sInstallation + "/" + file.sPath;
    std::string sContent;
    if (!test::ReadWholeFile(sPath, &sContent)) return "cannot read " + file.sPath;
    if (sContent.size() != file.sContent.size())
      return "size of " + file.sPath + ": " + std::to_string(sContent.size());
    if (sContent != file.sContent) return "content of " + file.sPath;
    struct stat st;
    if (stat(sPath.c_str(), &st) != 0) return "cannot stat " + file.sPath;
    // The modification time is compared only for files that take the build's common time; one with
    // its own DOS time or date is left out of this comparison.
    const bool bOwnTime = file.nDosTime >= 0 || file.nDosDate >= 0;
    if (!bOwnTime && st.st_mtime != kBuildFileTime)
      return "modification time of " + file.sPath + ": " + std::to_string(st.st_mtime);
    uint8_t digest[platform::kSha256DigestSize];
    platform::Sha256(file.sContent.data(), file.sContent.size(), digest);
    // The line break is part of the text searched for, so that a record for Data/a.bin can't pass
    // as one for Data/a.
    const std::string sLine = publish::ToUpperHex(digest, sizeof digest) + " " + file.sPath + "\r\n";
    if (sList.find(sLine) == std::string::npos) return "not in the loose-file list: " + file.sPath;
  }
  // A finished run leaves no loose file half written beside its old version.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(sInstallation, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string sName = it->path().filename().string();
    // The suffix is 12 characters long, and the size test also requires a name in front of it.
    if (sName.size() > 12 && sName.compare(sName.size() - 12, 12, ".zyr-partial") == 0)
      return "a partial file is left: " + it->path().string();
  }
  return std::string();
}

// Holds for interrupted runs too: a counter may lag behind the data on disk but must not run ahead
// of it, because the next run continues the download from the counter. servedObjects replaces the
// expected bytes of single paths when the server delivered something other than the build's own
// object.
std::string CheckCountersAgainstDisk(const std::string& sArchive,
                                     const std::vector<SBuildFile>& arrFiles, uint16_t nMethod,
                                     const std::map<std::string, std::string>& servedObjects) {
  if (!fs::exists(sArchive)) return std::string();
  const std::map<std::string, uint64_t> counters =
      ReadCounters(fs::path(sArchive).parent_path().string());
  if (counters.empty()) return std::string();
  std::vector<SListedEntry> arrListed;
  const std::string sProblem = ListArchive(sArchive, &arrListed);
  if (!sProblem.empty()) return sProblem;
  std::map<std::string, const SListedEntry*> listed;
  for (const SListedEntry& entry : arrListed) listed[entry.sName] = &entry;
  std::map<std::string, const SBuildFile*> built;
  for (const SBuildFile& file : arrFiles) built[file.sPath] = &file;
  const FdCloser pFd = OpenForReading(sArchive);
  if (*pFd < 0) return "cannot open " + sArchive;
  for (const auto& [sPath, nCounter] : counters) {
    // A zero counter claims nothing, so such an entry may still lack its local header or any data.
    if (nCounter == 0) continue;
    const auto itFile = built.find(sPath);
    if (itFile == built.end()) return "counter of an entry not in the build: " + sPath;
    const auto itServed = servedObjects.find(sPath);
    const std::string& sObject = itServed != servedObjects.end()
                                     ? itServed->second
                                     : CachedObject(itFile->second->sContent,
                                                    MethodOf(*itFile->second, nMethod));
    if (nCounter > sObject.size())
      return "counter of " + sPath + " beyond its object's size: " + std::to_string(nCounter);
    const auto itListed = listed.find(sPath);
    uint64_t nDataOffset = 0;
    if (itListed == listed.end() || !StoredDataOffset(*pFd, *itListed->second, &nDataOffset))
      return "no local header for " + sPath + ", whose counter is " + std::to_string(nCounter);
    std::string sStored(nCounter, '\0');
    if (pread(*pFd, &sStored[0], nCounter, static_cast<off_t>(nDataOffset)) !=
        static_cast<ssize_t>(nCounter))
      return "stored bytes of " + sPath + " cut short";
    // Compares only the part that the counter vouches for. With an object of 5000 bytes and a
    // counter of 4096, the first 4096 bytes must match and the other 904 are not looked at.
    if (sStored != sObject.substr(0, nCounter))
      return "counter of " + sPath + " (" + std::to_string(nCounter) + ") ahead of its data";
  }
  return std::string();
}

// Goes the opposite way from CheckInstalledLooseFiles: it starts from the recorded lines and
// requires each to be true on disk. Loose files not recorded yet are no problem, which makes it
// fit for a run that was stopped halfway.
std::string CheckRecordedLooseFiles(const std::string& sInstallation,
                                    const std::vector<SBuildFile>& arrFiles) {
  std::string sList;
  if (!test::ReadWholeFile(sInstallation + "/.LooseFiles.txt", &sList)) return std::string();
  std::map<std::string, const SBuildFile*> loose;
  for (const SBuildFile& file : arrFiles)
    if (file.bLoose) loose[file.sPath] = &file;
  size_t nStart = 0;
  for (size_t nEnd; (nEnd = sList.find("\r\n", nStart)) != std::string::npos; nStart = nEnd + 2) {
    const std::string sLine = sList.substr(nStart, nEnd - nStart);
    // Splits at the first space, since the digest contains none, so a path with spaces in it stays
    // whole.
    const size_t nSpace = sLine.find(' ');
    if (nSpace == std::string::npos) return "not a loose-file line: " + sLine;
    const std::string sPath = sLine.substr(nSpace + 1);
    const auto it = loose.find(sPath);
    if (it == loose.end()) return "recorded but not a loose file of the build: " + sPath;
    uint8_t digest[platform::kSha256DigestSize];
    platform::Sha256(it->second->sContent.data(), it->second->sContent.size(), digest);
    if (sLine.compare(0, nSpace, publish::ToUpperHex(digest, sizeof digest)) != 0)
      return "recorded with another digest: " + sPath;
    std::string sContent;
    if (!test::ReadWholeFile(sInstallation + "/" + sPath, &sContent) ||
        sContent != it->second->sContent)
      return "recorded but not right on disk: " + sPath;
  }
  // After the last complete line nStart stands just behind its line break. Anything left over is a
  // line without its ending, as a write cut short would leave.
  if (nStart != sList.size()) return "the loose-file list ends inside a line";
  return std::string();
}

// Turns the job's output into a set, so order and repetition don't matter to a comparison. The
// reason an archive is unloadable is dropped, notes and incomplete updates keep their full line,
// and other lines are ignored.
std::set<std::string> VerifyFindings(const std::vector<std::string>& arrLines) {
  std::set<std::string> found;
  for (const std::string& sLine : arrLines) {
    if (sLine.compare(0, 19, "archive-unloadable ") == 0) found.insert("archive-unloadable");
    if (sLine.compare(0, 10, "bad-entry ") == 0) found.insert("entry " + sLine.substr(10));
    if (sLine.compare(0, 10, "bad-loose ") == 0) found.insert("loose " + sLine.substr(10));
    if (sLine.compare(0, 5, "note ") == 0) found.insert(sLine);
    if (sLine.compare(0, 18, "incomplete-update ") == 0) found.insert(sLine);
  }
  return found;
}

// For tests where damage may be noticed by any of several checks. Both "entry crc32 Data/a.bin"
// and "entry size Data/a.bin" become "entry content Data/a.bin" and so merge into one finding.
std::set<std::string> WithoutContentProblem(const std::set<std::string>& found) {
  std::set<std::string> out;
  for (std::string s : found) {
    for (const char* pszProblem : {"corrupt-data ", "size ", "crc32 ", "sha256 "}) {
      const size_t n = s.find(pszProblem);
      // The problem word must stand right after "entry ", at position 6, so that a path containing
      // the same word is not rewritten.
      if (s.compare(0, 6, "entry ") == 0 && n == 6) s = "entry content " + s.substr(6 + strlen(pszProblem));
    }
    out.insert(s);
  }
  return out;
}

std::string Base64(const std::string& sBytes) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string sOut;
  for (size_t i = 0; i < sBytes.size(); i += 3) {
    const size_t nLeft = sBytes.size() - i;
    // Each char is converted to uint8_t first; where char is signed, a byte of 0x80 or more would
    // otherwise spread its sign over the upper bits. The two bytes of "Ma" give n = 0x4D6100,
    // hence the indexes 19, 22 and 4, and the output "TWE=".
    uint32_t n = uint32_t(uint8_t(sBytes[i])) << 16;
    if (nLeft > 1) n |= uint32_t(uint8_t(sBytes[i + 1])) << 8;
    if (nLeft > 2) n |= uint8_t(sBytes[i + 2]);
    sOut += k[n >> 18];
    sOut += k[n >> 12 & 63];
    sOut += nLeft > 1 ? k[n >> 6 & 63] : '=';
    sOut += nLeft > 2 ? k[n & 63] : '=';
  }
  return sOut;
}

std::string JobRunnerPath() { return ZYR_JOB_RUNNER_PATH; }

bool CJobRun::Start(const SJobRunOptions& o, std::string* pError) {
  test::SChildOptions childOptions;
  childOptions.bPipeStdin = true;
  childOptions.bPipeStdout = true;
  std::vector<std::string> arrArguments = {JobRunnerPath()};
  // The arguments are positional: fault options come first, then the mode if there is one, then
  // the installation.
  arrArguments.insert(arrArguments.end(), o.arrFaultOptions.begin(), o.arrFaultOptions.end());
  if (!o.sMode.empty()) arrArguments.push_back(o.sMode);
  arrArguments.push_back(o.sInstallation);
  // Modes that begin with "--verify" get only the installation; an empty mode and all others also
  // get the URLs and the transfer settings, in this fixed order.
  if (o.sMode.compare(0, 8, "--verify") != 0) {
    for (const std::string& s :
         {o.sManifestUrl, o.sStoreUrl, std::to_string(o.nConcurrentTransfers),
          std::to_string(o.nBandwidth), std::to_string(o.nTransfersInFlight),
          std::to_string(o.nRetries), std::to_string(o.nStallSeconds)})
      arrArguments.push_back(s);
  }
  return m_child.Start(arrArguments, childOptions, pError);
}

bool CJobRun::ReadLine(std::string* pLine, int nTimeoutMs) {
  return m_child.ReadLine(pLine, nTimeoutMs);
}

// Lines that don't match are read and dropped, so progress printed before the awaited line is lost
// to the caller. The timeout covers the whole wait, not each line.
bool CJobRun::WaitFor(const std::string& sPrefix, std::string* pLine, int nTimeoutMs) {
  const uint64_t nDeadline = platform::MonotonicNanoseconds() + uint64_t(nTimeoutMs) * 1000000;
  std::string sLine;
  for (;;) {
    const uint64_t nNow = platform::MonotonicNanoseconds();
    if (nNow >= nDeadline) return false;
    if (!m_child.ReadLine(&sLine, static_cast<int>((nDeadline - nNow) / 1000000))) return false;
    if (sLine.compare(0, sPrefix.size(), sPrefix) == 0) {
      if (pLine != nullptr) *pLine = sLine;
      return true;
    }
  }
}

bool CJobRun::Send(const std::string& sCommand) { return m_child.WriteStdin(sCommand + "\n"); }

void CJobRun::Kill() { m_child.Stop(0); }

// Reads up to the first outcome line: "done", "canceled" or one starting with "failed ". If the
// output stops earlier, the last line seen is returned instead, so a job that died without an
// outcome doesn't compare equal to "done".
std::string CJobRun::Finish(int nTimeoutMs, std::vector<std::string>* pLines) {
  std::string sLine, sLast;
  const uint64_t nDeadline = platform::MonotonicNanoseconds() + uint64_t(nTimeoutMs) * 1000000;
  for (;;) {
    const uint64_t nNow = platform::MonotonicNanoseconds();
    if (nNow >= nDeadline) return "timed out after: " + sLast;
    if (!m_child.ReadLine(&sLine, static_cast<int>((nDeadline - nNow) / 1000000))) break;
    sLast = sLine;
    if (pLines != nullptr) pLines->push_back(sLine);
    if (sLine == "done" || sLine == "canceled" || sLine.compare(0, 7, "failed ") == 0) break;
  }
  m_child.Stop();
  return sLast;
}

// A failed start is reported in the same string as the outcome, so a single comparison in the test
// covers both.
std::string RunJob(const SJobRunOptions& options, int nTimeoutMs, std::vector<std::string>* pLines) {
  CJobRun run;
  std::string sError;
  if (!run.Start(options, &sError)) return "not started: " + sError;
  return run.Finish(nTimeoutMs, pLines);
}

namespace {

// A child that another thread forks holds a copy of every descriptor open at that moment until
// its exec, the archive's lock with it: an open that meets such a copy is tried again, on a new
// object.
std::unique_ptr<CZyrPakFile> OpenArchive(const std::function<void(CZyrPakFile&)>& fnOpen) {
  for (int nAttempt = 0;; ++nAttempt) {
    auto pPak = std::make_unique<CZyrPakFile>();
    try {
      fnOpen(*pPak);
      return pPak;
    } catch (const SErrorEvent& error) {
      char szInUse[16];
      snprintf(szInUse, sizeof szInUse, "(0x%x)", unsigned(platform::kErrorSharingViolation));
      // The sharing violation is recognised by its code in the message text; any other error is
      // passed on at once. With 20 ms between attempts, about two seconds go by before the 101st
      // failure is passed on as well.
      if (nAttempt == 100 || strstr(error.szMessage, szInUse) == nullptr) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each entry's counter against the bytes on disk.
std::string CheckCounters(CZyrPakFile& pak, const std::string& sArchive,
                          const std::vector<std::string>& arrObjectFolders) {
  // O_CLOEXEC keeps this descriptor from staying open in a program that another thread starts
  // meanwhile.
  const int fd = open(sArchive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open the archive";
  std::string sProblem;
  for (size_t i = 0; i < pak.GetFileEntryCount() && sProblem.empty(); ++i) {
    const CZyrPakFileEntry& entry = pak.GetFileEntry(i);
    const uint64_t nCounter = pak.GetFlushToDiskBytes(static_cast<uint32_t>(i));
    if (nCounter == 0) continue;
    const std::string sPath = entry.GetFileName().pszPath;
    // The expected object is found through the digest in the archive's own directory, so this
    // check needs no list of the build's files, only folders to search. The first folder that has
    // the object is used.
    const std::string sDigest =
        publish::ToUpperHex(entry.GetCentralDirectoryRecord().extra.arrSha256, platform::kSha256DigestSize);
    std::string sObject;
    bool bFound = false;
    for (const std::string& sFolder : arrObjectFolders)
      if ((bFound = test::ReadWholeFile(sFolder + "/" + sDigest, &sObject))) break;
    std::string sStored(static_cast<size_t>(nCounter), '\0');
    if (!bFound)
      sProblem = "no object " + sDigest + " for " + sPath + " with counter " + std::to_string(nCounter);
    else if (nCounter > sObject.size())
      sProblem = "counter of " + sPath + " beyond its size";
    else if (pread(fd, &sStored[0], sStored.size(), static_cast<off_t>(entry.GetDataOffset())) !=
                 static_cast<ssize_t>(sStored.size()) ||
             sStored != sObject.substr(0, sStored.size()))
      sProblem = "counter of " + sPath + " (" + std::to_string(nCounter) + ") ahead of its data";
  }
  close(fd);
  return sProblem;
}

}  // namespace

// Checks an installation in whatever state a run left it, using the module's own reader instead of
// zipinfo. It accepts missing work but not false records: a counter ahead of its data, or a loose
// file whose content differs from its recorded digest.
std::string CheckWhatIsRecorded(const std::string& sInstallation,
                                const std::vector<std::string>& arrObjectFolders) {
  const std::string sArchive = sInstallation + "/Data.p4k";
  // None yet, or a creation cut short (nothing, or one sector of zeros): the next run makes it.
  std::string sArchiveBytes;
  // A file of 4096 zeros is no archive yet, while 4096 bytes with one non-zero among them, or
  // anything longer, must load.
  const bool bArchive =
      test::ReadWholeFile(sArchive, &sArchiveBytes) &&
      (sArchiveBytes.size() > 4096 || sArchiveBytes.find_first_not_of('\0') != std::string::npos);
  test::CQuietListener listener;
  std::unique_ptr<CZyrPakFile> pPak;
  try {
    // As it stands, and the loose-file list as the module reads it.
    pPak = OpenArchive([&](CZyrPakFile& pak) {
      // The open is attempted even without a usable archive, because the loose-file list is still
      // checked below; only loading the entries depends on bArchive.
      if (pak.OpenPakFileToVerify("Data.p4k", sInstallation + "/", listener) && bArchive)
        pak.LoadPakFile(listener);
    });
  } catch (const SErrorEvent& error) {
    return "the archive does not load: " + ComposeErrorText(error, kErrorTextSize);
  } catch (const std::exception& e) {
    return std::string("the archive does not load: ") + e.what();
  }
  CZyrPakFile& pak = *pPak;
  if (bArchive) {
    const std::string sProblem = CheckCounters(pak, sArchive, arrObjectFolders);
    if (!sProblem.empty()) return sProblem;
  }
  for (const SFileHashListItem& item : pak.GetLooseFiles()) {
    const std::string sPath = item.key.pszPath;
    std::string sContent;
    // A recorded loose file that can't be read is skipped; only one that is there with other
    // content is a problem.
    if (!test::ReadWholeFile(sInstallation + "/" + sPath, &sContent)) continue;
    uint8_t digest[platform::kSha256DigestSize];
    platform::Sha256(sContent.data(), sContent.size(), digest);
    if (memcmp(digest, item.record.sha256, sizeof digest) != 0)
      return "recorded with other content: " + sPath;
  }
  return std::string();
}

// Returns the counter of each entry, zeros included, keyed by path. An archive that doesn't open
// makes it throw, which tests use to show that an interrupted run left a loadable one.
std::map<std::string, uint64_t> ReadCounters(const std::string& sInstallation) {
  test::CQuietListener listener;
  std::map<std::string, uint64_t> counters;
  const std::unique_ptr<CZyrPakFile> pPak = OpenArchive(
      [&](CZyrPakFile& pak) { pak.OpenPakFile("Data.p4k", sInstallation + "/", listener); });
  CZyrPakFile& pak = *pPak;
  for (size_t i = 0; i < pak.GetFileEntryCount(); ++i)
    counters[pak.GetFileEntry(i).GetFileName().pszPath] =
        pak.GetFlushToDiskBytes(static_cast<uint32_t>(i));
  return counters;
}

}  // namespace e2e
}  // namespace zyr
