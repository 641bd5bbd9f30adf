// Builds to install, a program that runs the update job, and a check of the installed archive
// that trusts nothing of the module: for the end-to-end tests and the benchmark.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/zipinfo.h"

namespace zyr {
namespace e2e {

// A file's method is the build's unless it names its own.
constexpr uint16_t kBuildMethod = 0xFFFF;

struct SBuildFile {
  std::string sPath;
  std::string sContent;
  bool bLoose = false;  // lives beside the archive
  // Its own: 0 (stored) or a method nothing here decodes keep the content as it is.
  uint16_t nMethod = kBuildMethod;
  // Its own DOS time and date fields in the manifest, kept as they are (they need not name a
  // real time); -1 for the build's time.
  int32_t nDosTime = -1;
  int32_t nDosDate = -1;
};

inline uint16_t MethodOf(const SBuildFile& file, uint16_t nBuildMethod) {
  return file.nMethod != kBuildMethod ? file.nMethod : nBuildMethod;
}

// The modification time every file of a build gets.
constexpr int64_t kBuildFileTime = 1700000000;

// nBytes of content from nSeed: with bCompressible, text-like repeats that deflate shrinks; else
// bytes no codec shrinks.
std::string MakeContent(size_t nBytes, uint32_t nSeed, bool bCompressible = false);

// Writes the files as a build into sDir (missing or empty): objects/<SHA-256 of the content>
// compressed with nMethod (8 deflate, 100 zstd) or the file's own, manifest.json, and manifest.bin
// when every path fits the binary form. Files are archive files unless marked loose.
void WriteBuild(const std::string& sDir, const std::vector<SBuildFile>& arrFiles,
                uint16_t nMethod);

using test::ParseZipinfo;
using test::SListedEntry;

// Checks an installed archive without the module's code: `zipinfo -v` must list exactly the
// archive files (loose ones are left out), with their sizes; each entry's stored bytes, found through its local header as any ZIP
// reader finds them, must decompress to the file's content. Empty when all holds, else the first
// difference. Fills *pListed when given.
std::string CheckInstalledArchive(const std::string& sArchive,
                                  const std::vector<SBuildFile>& arrFiles, uint16_t nMethod,
                                  std::vector<SListedEntry>* pListed = nullptr);

// Checks the loose files of arrFiles in sInstallation: content, size and modification time (not
// for a file with DOS fields of its own), and
// each named by its digest in the loose-file list; and that no partial file (".zyr-partial") is
// left anywhere below it. Empty when all holds, else the first difference.
std::string CheckInstalledLooseFiles(const std::string& sInstallation,
                                     const std::vector<SBuildFile>& arrFiles);

// Checks that no written-bytes counter of sArchive runs ahead of the disk: for every entry, the
// first <counter> bytes of its stored data (found through its local header) are the first bytes
// of its object as WriteBuild made it with nMethod, or of the object servedObjects gives for its
// path (what a server sent instead). Counters come from ReadCounters, offsets from zipinfo.
// Empty when all holds (also when there is no archive), else the first difference.
std::string CheckCountersAgainstDisk(const std::string& sArchive,
                                     const std::vector<SBuildFile>& arrFiles, uint16_t nMethod,
                                     const std::map<std::string, std::string>& servedObjects = {});

// Checks that the loose-file list in sInstallation names only loose files of arrFiles, each with
// its digest and with that content on disk. Empty when all holds, else the first difference.
std::string CheckRecordedLooseFiles(const std::string& sInstallation,
                                    const std::vector<SBuildFile>& arrFiles);

// sBytes in base64, for the fault server's script bodies.
std::string Base64(const std::string& sBytes);

// The update job in a process of its own (tests/e2e/job_runner.cpp), so that it can be killed.
struct SJobRunOptions {
  // "" for an update, else "--verify", "--verify-deep" or "--repair" (see job_runner.cpp).
  std::string sMode;
  // The runner's fault-matrix options (see job_runner.cpp), before the mode.
  std::vector<std::string> arrFaultOptions;
  std::string sInstallation;
  std::string sManifestUrl;
  std::string sStoreUrl;
  int64_t nConcurrentTransfers = 20;
  int64_t nBandwidth = 0;
  int64_t nTransfersInFlight = 4;
  int64_t nRetries = 5;
  int64_t nStallSeconds = 60;
};

class CJobRun {
 public:
  bool Start(const SJobRunOptions& options, std::string* pError);
  // The next line the job printed: "<event> <filesDone> <filesTotal> <downloaded> <total>" for
  // every event, then "done", "canceled" or "failed <text>" (text with "\n" written as "\\n").
  bool ReadLine(std::string* pLine, int nTimeoutMs);
  // Reads lines until one starts with sPrefix; false on a time-out or the end of the output.
  bool WaitFor(const std::string& sPrefix, std::string* pLine, int nTimeoutMs);
  // Sends a command line: "pause", "resume", "cancel", "bandwidth <n>", "concurrent <n>".
  bool Send(const std::string& sCommand);
  void Kill();
  // Waits for the end and returns the last line ("done", "canceled", "failed ..."); every line
  // read on the way goes to *pLines when given.
  std::string Finish(int nTimeoutMs, std::vector<std::string>* pLines = nullptr);
  pid_t Pid() const { return m_child.Pid(); }
  // The exit code once Finish has returned; -1 when a signal ended the job.
  int ExitCode() const {
    const int nStatus = m_child.WaitStatus();
    return nStatus >= 0 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }

 private:
  test::CChildProcess m_child;
};

// Runs a job to its end; returns its last line, and every line in *pLines when given.
std::string RunJob(const SJobRunOptions& options, int nTimeoutMs = 120000,
                   std::vector<std::string>* pLines = nullptr);

// The job runner program, built beside the tests.
std::string JobRunnerPath();

// What an interruption may leave, checked without trusting the module's counters: each entry's
// written-bytes counter covers no more than the bytes of its data that equal the start of the
// object its own SHA-256 names (looked up in each of arrObjectFolders), and each file the
// loose-file list records is missing (the comparison looks for every file, so that costs only a
// download) or has the content its digest there names. "" when all holds (also when there is
// no archive yet), else the first difference. The archive and the list are read through the
// module's loader, which must accept them.
std::string CheckWhatIsRecorded(const std::string& sInstallation,
                                const std::vector<std::string>& arrObjectFolders);

// What a verify or a repair printed: "archive-unloadable" alone, or "entry <problem> <path>" and
// "loose <problem> <path>" per finding, "note <note> <path>" per note, and "incomplete-update
// <build>" ("-" for a record that cannot be read).
std::set<std::string> VerifyFindings(const std::vector<std::string>& arrLines);

// The findings with an entry's content problem, whichever check met it first (corrupt-data, size,
// crc32, sha256), written "entry content <path>".
std::set<std::string> WithoutContentProblem(const std::set<std::string>& found);

// Reads the archive's written-bytes counters through the module's own loader (not independent:
// for the resumption checks only). Path -> counter, for every entry.
std::map<std::string, uint64_t> ReadCounters(const std::string& sInstallation);

}  // namespace e2e
}  // namespace zyr
