// ZIP readers that nobody here wrote read archives built from the format's encoders.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CZyrPakFile/p4k_format.h"
#include "p4k_test_util.h"
#include "support/zipinfo.h"

namespace zyr {
namespace p4k {
namespace test {
namespace {

using zyr::test::ParseZipinfo;
using zyr::test::SListedEntry;

// Encodes archives in memory, saves them to a temporary directory and has python3's zipfile and
// zipinfo read them through a shell, then compares what the tools print with what was encoded.
// Each test skips itself when its tool is not installed. CTempDir records the files it creates and
// deletes them in its destructor, so it has to stay in scope until the tool has run.
class CTempDir {
 public:
  CTempDir() {
    char szTemplate[] = "/tmp/p4k_peer_XXXXXX";
    if (mkdtemp(szTemplate) != nullptr) m_sPath = szTemplate;
  }
  ~CTempDir() {
    // The files go first, because rmdir removes only an empty directory.
    for (const std::string& sFile : m_arrFiles) unlink(sFile.c_str());
    if (!m_sPath.empty()) rmdir(m_sPath.c_str());
  }
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;

  // Writes bytes to a new file in the directory; empty on failure.
  std::string Write(const std::string& sName, const Bytes& bytes) {
    if (m_sPath.empty()) return std::string();
    const std::string sFile = m_sPath + "/" + sName;
    FILE* pFile = fopen(sFile.c_str(), "wb");
    if (pFile == nullptr) return std::string();
    // Recorded before the bytes are written, so that a file left incomplete by a failed write is
    // also deleted.
    m_arrFiles.push_back(sFile);
    const bool bWritten = fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    // fclose comes first in the condition, so the handle is closed even after a short write. Its
    // result counts because buffered bytes may only reach the file at that point.
    return fclose(pFile) == 0 && bWritten ? sFile : std::string();
  }

 private:
  std::string m_sPath;
  std::vector<std::string> m_arrFiles;
};

bool ToolExists(const char* pszTool) {
  const std::string sCommand = std::string("command -v ") + pszTool + " >/dev/null 2>&1";
  return system(sCommand.c_str()) == 0;
}

struct SRun {
  int nExitCode = -1;
  std::string sOutput;  // standard output and error
};

// Reads the pipe to its end before pclose; a child that fills an undrained pipe would block. The
// exit code stays -1 when the pipe cannot be opened or the tool does not exit normally.
SRun RunTool(const std::string& sCommand) {
  SRun run;
  FILE* pPipe = popen((sCommand + " 2>&1").c_str(), "r");
  if (pPipe == nullptr) return run;
  char buffer[4096];
  size_t nRead;
  while ((nRead = fread(buffer, 1, sizeof(buffer), pPipe)) > 0) run.sOutput.append(buffer, nRead);
  const int nStatus = pclose(pPipe);
  run.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  return run;
}

TEST(PeerReaders, PythonZipfileOpensTheEmptyArchiveAndSeesItsComment) {
  if (!ToolExists("python3")) GTEST_SKIP() << "python3 is not installed";
  Bytes empty(kEmptyArchiveSize);
  EncodeEmptyArchive(empty.data(), empty.data() + empty.size());
  CTempDir dir;
  const std::string sFile = dir.Write("Data.p4k", empty);
  ASSERT_FALSE(sFile.empty());
  const SRun run = RunTool(
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "print(len(z.infolist()), z.comment.hex())' " + sFile);
  EXPECT_EQ(run.nExitCode, 0) << run.sOutput;
  // No entries; the comment is "ZYR", 0, version 1, sector size 4096, no free blocks.
  EXPECT_EQ(run.sOutput, "0 5a595200010000100000000000000000\n");
}

TEST(PeerReaders, ZipinfoListsNamesSizesAndLocalRecordOffsets) {
  if (!ToolExists("zipinfo")) GTEST_SKIP() << "zipinfo is not installed (Debian package unzip)";
  const std::vector<STestEntry> arrEntries = {
      {"Data/Objects/rock.dds", std::string(70000, 'r'), 0, 70000},
      {"Data/Sounds/wind.ogg", "", 2, 0},
      {"readme.txt", "hello", 1, 5},
      {std::string(4035, 'l'), "two-sector local record", 0, 0},
  };
  const STestArchive archive = BuildArchive(arrEntries);
  CTempDir dir;
  const std::string sFile = dir.Write("Data.p4k", archive.bytes);
  ASSERT_FALSE(sFile.empty());

  const SRun run = RunTool("zipinfo -v " + sFile);
  ASSERT_EQ(run.nExitCode, 0) << run.sOutput;
  EXPECT_NE(run.sOutput.find("central directory contains 4 entries"), std::string::npos)
      << run.sOutput;
  const std::vector<SListedEntry> arrListed = ParseZipinfo(run.sOutput);
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(arrListed.size(), arrEntries.size()) << run.sOutput;
  for (size_t i = 0; i < arrEntries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(arrListed[i].sName, arrEntries[i].sName);
    // The builder leaves the offset inside each local record at 0, so the true value can only come
    // from the central directory.
    EXPECT_EQ(arrListed[i].nLocalHeaderOffset, archive.arrLocalRecordOffsets[i]);
    EXPECT_EQ(arrListed[i].nCompressedSize, arrEntries[i].sData.size());
    EXPECT_EQ(arrListed[i].nUncompressedSize, arrEntries[i].sData.size());
  }
}

}  // namespace
}  // namespace test
}  // namespace p4k
}  // namespace zyr
