// The zyr-publish program itself: exit codes, messages, options.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "publish_test_util.h"

namespace zyr {
namespace {

using publish::WriteFile;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// Exit codes of the child when it cannot run the tool as nobody.
constexpr int kCannotDropPrivileges = 125;
// Checked once the child has become nobody, so the answer reflects that user's rights. Both codes
// differ from the 0, 1 and 2 that the tests expect of the tool itself.
constexpr int kToolUnreachable = 124;

// An exit code of -1 stands for a child that a signal ended; real exit codes run from 0 to 255.
struct SRun {
  int nExitCode = -1;
  std::string sOut;
  std::string sErr;
};

// Reads until read returns 0 at the end of the pipe, or a negative value on an error. The end
// comes once no process holds the write side open, so RunTool closes its own copies first.
std::string ReadAll(int nFd) {
  std::string s;
  char buffer[4096];
  for (ssize_t n; (n = read(nFd, buffer, sizeof buffer)) > 0;) s.append(buffer, size_t(n));
  return s;
}

// Runs the tool at sTool with the arguments; with bUnprivileged, as the user nobody when the test
// runs as root, so that file permissions apply.
SRun RunTool(const std::vector<std::string>& arrArguments, bool bUnprivileged = false,
             const std::string& sTool = ZYR_PUBLISH_PATH) {
  // The array points into sTool and arrArguments without copying, so both must live until execv.
  // The casts satisfy its parameter type; execv does not write through them.
  std::vector<char*> argv{const_cast<char*>(sTool.c_str())};
  for (const std::string& s : arrArguments) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  const pid_t nChild = fork();
  if (nChild == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    if (bUnprivileged && geteuid() == 0) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(kCannotDropPrivileges);
      // access judges by the real user ID, which setuid has changed too because the caller was
      // root.
      if (access(argv[0], X_OK) != 0) _exit(kToolUnreachable);
    }
    execv(argv[0], argv.data());
    // Reached when execv fails, as it does not return otherwise. _exit skips the test program's
    // exit handlers and leaves its copied output buffers unflushed.
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  SRun run;
  run.sOut = ReadAll(outPipe[0]);
  run.sErr = ReadAll(errPipe[0]);
  close(outPipe[0]);
  close(errPipe[0]);
  int nStatus = 0;
  // Waiting comes after the reading, since a child blocked on a full pipe would never exit.
  waitpid(nChild, &nStatus, 0);
  run.nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  return run;
}

// A temporary folder that the unprivileged runs can reach.
class CReachableTempDir {
 public:
  CReachableTempDir() { ZYR_ASSERT(chmod(m_dir.Path().c_str(), 0755) == 0); }
  fs::path Path() const { return m_dir.Path(); }
  // Gives a string, not a path, so that temp / "missing" + ": ..." in the cases below is a path
  // followed by message text.
  std::string operator/(const std::string& sName) const { return m_dir.PathOf(sName); }

  // A copy of the tool in this folder, for the unprivileged runs: the build folder may lie below
  // one that only root may enter (a clone inside a private temporary folder, say).
  std::string CopyOfTheTool() const {
    const fs::path tool = Path() / "tool/zyr-publish";
    fs::create_directories(tool.parent_path());
    // Set explicitly because the process's umask may have taken rights from the new folder.
    fs::permissions(tool.parent_path(), fs::perms(0755));
    fs::copy_file(ZYR_PUBLISH_PATH, tool, fs::copy_options::overwrite_existing);
    fs::permissions(tool, fs::perms(0755));
    return tool.string();
  }

 private:
  test::CTempDir m_dir{"zyr-publish-cli-"};
};

// Ends the messages for a wrong command line (exit code 2); failures of the publishing itself
// (exit code 1) come without it.
const std::string kTryHelp = "Try 'zyr-publish --help'.\n";

// Help wins over errors on both sides of it: here OUTPUT_DIR is missing and level 99 is out of
// range, yet the exit code is 0.
TEST(PublishCommandLine, HelpPrintsUsageAndSucceeds) {
  for (const char* pszHelp : {"--help", "-h"}) {
    const SRun run = RunTool({"in", pszHelp, "--level", "99"});
    EXPECT_EQ(run.nExitCode, 0);
    EXPECT_EQ(run.sOut.rfind("Usage: zyr-publish [options] INPUT_DIR OUTPUT_DIR\n", 0), 0u);
    EXPECT_NE(run.sOut.find("--loose PATTERN"), std::string::npos);
    EXPECT_EQ(run.sErr, "");
  }
}

// Level 10 is refused as a deflate level with no --compression given, so deflate is the default.
// Values may follow a space or "=", and "-1" after --level is taken as its value, not as an
// option.
TEST(PublishCommandLine, WrongCommandLinesExitWithTwo) {
  const struct {
    std::vector<std::string> arrArguments;
    const char* pszMessage;
  } cases[] = {
      {{}, "INPUT_DIR and OUTPUT_DIR are needed"},
      {{"in"}, "INPUT_DIR and OUTPUT_DIR are needed"},
      {{"in", "out", "more"}, "unexpected argument \"more\""},
      {{"--bogus", "in", "out"}, "unknown option --bogus"},
      {{"in", "out", "--level"}, "option --level needs a value"},
      {{"--level", "10", "in", "out"}, "--level for deflate is 0 to 9"},
      {{"--compression", "zstd", "--level=0", "in", "out"}, "--level for zstd is 1 to 19"},
      {{"--level", "x", "in", "out"}, "--level needs a number, not \"x\""},
      {{"--level", "-1", "in", "out"}, "--level needs a number, not \"-1\""},
      {{"--compression=lzma", "in", "out"}, "unknown compression \"lzma\" (deflate or zstd)"},
      {{"--loose=", "in", "out"}, "--loose needs a non-empty pattern"},
      {{"--signatures", "", "in", "out"}, "--signatures needs a file name"},
  };
  for (const auto& c : cases) {
    const SRun run = RunTool(c.arrArguments);
    EXPECT_EQ(run.nExitCode, 2) << c.pszMessage;
    EXPECT_EQ(run.sErr, std::string("zyr-publish: ") + c.pszMessage + "\n" + kTryHelp);
    EXPECT_EQ(run.sOut, "");
  }
}

TEST(PublishCommandLine, FailuresNameThePathAndExitWithOne) {
  const CReachableTempDir temp;
  WriteFile(temp.Path() / "in/a.txt", "a");
  WriteFile(temp.Path() / "in/secret.txt", "s");
  chmod((temp / "in/secret.txt").c_str(), 0);
  fs::create_directories(temp.Path() / "locked");
  // Everyone may enter and list this folder, but creating something in it takes root.
  chmod((temp / "locked").c_str(), 0555);
  fs::create_directories(temp.Path() / "open");
  // Nobody can create the output here, so that run gets as far as the unreadable input file.
  chmod((temp / "open").c_str(), 0777);
  WriteFile(temp.Path() / "plain/a.txt", "a");
  const std::string sTool = temp.CopyOfTheTool();

  const struct {
    std::vector<std::string> arrArguments;
    bool bUnprivileged;
    std::string sError;
  } cases[] = {
      {{temp / "missing", temp / "out"}, false, temp / "missing" + ": the input is not a readable folder"},
      {{temp / "plain", temp / "plain/a.txt/out"}, false,
       temp / "plain/a.txt/out" + ": cannot create the output folder: Not a directory"},
      {{temp / "plain", temp / "plain"}, false,
       temp / "plain" + ": the output folder is not empty; publish into a new or empty folder"},
      {{temp / "in", temp / "open/out"}, true,
       temp / "in/secret.txt" + ": cannot open for reading: Permission denied"},
      {{temp / "plain", temp / "locked/out"}, true,
       temp / "locked/out" + ": cannot create the output folder: Permission denied"},
  };
  for (const auto& c : cases) {
    const SRun run = RunTool(c.arrArguments, c.bUnprivileged, sTool);
    // Both codes come from the child before execv, so they say nothing about the tool. The skip
    // also leaves out the remaining cases and the checks after the loop.
    if (run.nExitCode == kCannotDropPrivileges) GTEST_SKIP() << "cannot switch to an unprivileged user";
    if (run.nExitCode == kToolUnreachable)
      GTEST_SKIP() << "the user nobody cannot reach " << sTool
                   << ": a folder above it is closed to others (set TMPDIR to an open one)";
    EXPECT_EQ(run.nExitCode, 1) << c.sError;
    EXPECT_EQ(run.sErr, "zyr-publish: " + c.sError + "\n");
    EXPECT_EQ(run.sOut, "");
  }
  // The unreadable file was met after the output folder was made: the partial build is gone.
  EXPECT_FALSE(fs::exists(temp.Path() / "open/out"));
  // A folder that was not empty is left as it was.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path() / "plain"), fs::directory_iterator()), 1);
}

TEST(PublishCommandLine, PublishesWithTheGivenOptions) {
  const CReachableTempDir temp;
  WriteFile(temp.Path() / "in/Bin/tool.exe", "tool");
  WriteFile(temp.Path() / "in/Data/a.dds", "texture");
  WriteFile(temp.Path() / "in/-dash", "dash");
  WriteFile(temp.Path() / "sig", "Data/a.dds " + std::string(256, 'F') + "\n");
  const SRun run = RunTool({"--loose=Bin/*", "--compression", "zstd", "--level", "19",
                            "--signatures=" + temp / "sig", "--", temp / "in", temp / "out"});
  ASSERT_EQ(run.nExitCode, 0) << run.sErr;
  uint64_t nStored = 0;
  for (const auto& entry : fs::directory_iterator(temp.Path() / "out/objects")) nStored += entry.file_size();
  // The contents "tool", "texture" and "dash" have 4 + 7 + 4 = 15 bytes and differ, so there are
  // three objects. Their stored size is summed from the folder, as it depends on the compressor.
  EXPECT_EQ(run.sOut, "published 3 files (1 loose), 15 bytes, as 3 objects of " + std::to_string(nStored) +
                          " bytes into " + temp / "out" + "\n");
  EXPECT_EQ(run.sErr, "");

  std::ifstream in(temp.Path() / "out/manifest.bin", std::ios::binary);
  const std::string sBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CFileHashList list;
  list.LoadFromPackedManifest(reinterpret_cast<const uint8_t*>(sBytes.data()), sBytes.size());
  ASSERT_EQ(list.Size(), 3u);
  for (const auto& item : list) {
    const std::string sPath = item.key.pszPath;
    EXPECT_EQ(item.record.compression_method, 100) << sPath;
    EXPECT_EQ(item.record.loose_file, sPath == "Bin/tool.exe" ? 1 : 0) << sPath;
    // The 256 digits "F" became 128 bytes of 0xFF, of which this is one from the middle. A file
    // without a line in the signature file keeps zeros.
    EXPECT_EQ(item.record.signature[64], sPath == "Data/a.dds" ? 0xFF : 0) << sPath;
  }
}

}  // namespace
}  // namespace zyr
