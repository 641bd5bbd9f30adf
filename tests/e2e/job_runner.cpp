// Runs one update job with the shipped stages, for tests and benchmarks that need it in a process
// of its own (to kill it, to measure it):
//
//   zyr_job_runner <installation> <manifest url> <store url>
//                  [concurrent bandwidth in-flight retries stall-seconds]
//   zyr_job_runner --verify|--verify-deep <installation>
//   zyr_job_runner --repair <installation> <manifest url> <store url> [the five numbers above]
//
// Prints every event as "<name> <filesDone> <filesTotal> <downloaded> <total>", then a usage line
// (bytes read and written on storage, memory at the start and at its peak, processor time), then
// "done", "canceled" or "failed <text>" (newlines in the text as "\n"); exits 0, 3 or 1. A verify
// or a repair prints what was found before "done": "archive-loads" or "archive-unloadable <text>",
// "checked <entries> <loose files> <bytes>", a line "bad-entry <problem> <path>" or
// "bad-loose <problem> <path>" per finding, "note <note> <path>" per note, "incomplete-update
// <build>" (the manifest digest in upper-case hex, "-" when the update record cannot be read)
// when the last update did not complete, and for a repair "set-aside <path>". Reads commands
// from stdin, one per line: pause, resume, cancel, bandwidth <n>, concurrent <n>, in-flight <n>,
// retries <n>.
//
// Options for the fault matrices, before everything else:
//   --write-path ring|thread     the asynchronous-write path every thread takes
//   --fault-at <k>               the k-th file-modifying operation faults ...
//   --fault end|eio|enospc       ... by ending the process with 86, or failing (default: end)
//   --fault-from-then-on         every operation from the k-th on fails
//   --power-cut-journal <path>   an end saves the unsynced writes there, for a power cut
//   --count-operations           prints each file-modifying operation ("operation <i> <kind>
//                                <offset> <length>") and "operations <n>" before the end
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "job/job.h"
#include "platform/platform.h"

namespace {

std::mutex g_outputMutex;

void PrintLine(const std::string& sLine) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  fputs(sLine.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

class CPrintingSink final : public zyr::IEventSink {
 public:
  void PostEvent(const char* pszName, uint64_t a, uint64_t b, uint64_t c, uint64_t d) override {
    PrintLine(std::string(pszName) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
              std::to_string(c) + " " + std::to_string(d));
  }
};

// A "Name:   value kB" line of /proc/self/status, in kB.
uint64_t StatusKilobytes(const char* pszName) {
  std::ifstream status("/proc/self/status");
  std::string sLine;
  while (std::getline(status, sLine))
    if (sLine.compare(0, strlen(pszName), pszName) == 0) return strtoull(sLine.c_str() + strlen(pszName) + 1, nullptr, 10);
  return 0;
}

uint64_t Microseconds(const timeval& time) {
  return uint64_t(time.tv_sec) * 1000000 + uint64_t(time.tv_usec);
}

// What the process read and wrote on storage, its memory and its processor time: "usage <read>
// <written> <rss at start kB> <peak rss kB> <user us> <system us>", for the benchmarks.
std::string UsageLine(uint64_t nStartRssKb) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::ifstream io("/proc/self/io");
  std::string sKey;
  uint64_t nValue = 0, nRead = 0, nWritten = 0;
  while (io >> sKey >> nValue) {
    if (sKey == "read_bytes:") nRead = nValue;
    if (sKey == "write_bytes:") nWritten = nValue;
  }
  return "usage " + std::to_string(nRead) + " " + std::to_string(nWritten) + " " +
         std::to_string(nStartRssKb) + " " + std::to_string(StatusKilobytes("VmHWM:")) + " " +
         std::to_string(Microseconds(usage.ru_utime)) + " " +
         std::to_string(Microseconds(usage.ru_stime));
}

bool ParseCommand(const std::string& sLine, zyr::SJobCommand& command) {
  const size_t nSpace = sLine.find(' ');
  const std::string sWord = sLine.substr(0, nSpace);
  const int64_t nValue = nSpace == std::string::npos ? 0 : atoll(sLine.c_str() + nSpace + 1);
  static const struct {
    const char* pszWord;
    int32_t nCode;
  } kCommands[] = {{"cancel", zyr::JOB_COMMAND_CANCEL},
                   {"pause", zyr::JOB_COMMAND_PAUSE},
                   {"resume", zyr::JOB_COMMAND_RESUME},
                   {"concurrent", zyr::JOB_COMMAND_SET_CONCURRENT_TRANSFERS},
                   {"bandwidth", zyr::JOB_COMMAND_SET_MAXIMUM_DOWNLOAD_BANDWIDTH},
                   {"in-flight", zyr::JOB_COMMAND_SET_MAXIMUM_TRANSFERS_IN_FLIGHT},
                   {"retries", zyr::JOB_COMMAND_SET_RETRIES_PER_FILE}};
  for (const auto& c : kCommands) {
    if (sWord == c.pszWord) {
      command = zyr::SJobCommand{c.nCode, nValue};
      return true;
    }
  }
  return false;
}

}  // namespace

std::string OneLine(const std::string& sText) {
  std::string sLine;
  for (char c : sText) sLine += c == '\n' ? std::string("\\n") : std::string(1, c);
  return sLine;
}

void PrintReport(const zyr::SVerifyReport& report) {
  PrintLine(report.bArchiveLoads ? "archive-loads"
                                 : "archive-unloadable " + OneLine(report.sArchiveFailure));
  PrintLine("checked " + std::to_string(report.nEntriesChecked) + " " +
            std::to_string(report.nLooseFilesChecked) + " " + std::to_string(report.nBytesChecked));
  for (const zyr::SVerifyFinding& f : report.arrBadEntries)
    PrintLine(std::string("bad-entry ") + zyr::VerifyProblemName(f.eProblem) + " " + f.sPath);
  for (const zyr::SVerifyFinding& f : report.arrBadLooseFiles)
    PrintLine(std::string("bad-loose ") + zyr::VerifyProblemName(f.eProblem) + " " + f.sPath);
  for (const zyr::SVerifyFinding& f : report.arrNotes)
    PrintLine(std::string("note ") + zyr::VerifyProblemName(f.eProblem) + " " + f.sPath);
  if (report.incompleteUpdate) {
    const std::string& sBuild = report.incompleteUpdate->sBuild;
    PrintLine(std::string(zyr::kIncompleteUpdateProblem) + " " + (sBuild.empty() ? "-" : sBuild));
  }
}

enum class EMode { kUpdate, kVerify, kVerifyDeep, kRepair };

constexpr int kEndedByPlan = 86;

// Takes the fault-matrix options off the front of argv; false on a wrong one.
bool TakeFaultOptions(int& argc, char**& argv, zyr::platform::SFaultPlan& plan, bool& bArm) {
  using zyr::platform::EFaultAction;
  plan.eAction = EFaultAction::kEndProcess;
  plan.nExitCode = kEndedByPlan;
  while (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
    const std::string sOption = argv[1];
    const bool bValued = sOption == "--write-path" || sOption == "--fault-at" ||
                         sOption == "--fault" || sOption == "--power-cut-journal";
    if (!bValued && sOption != "--fault-from-then-on" && sOption != "--count-operations") break;
    if (bValued && argc < 3) return false;
    const std::string sValue = bValued ? argv[2] : "";
    if (sOption == "--write-path") {
      if (sValue != "ring" && sValue != "thread") return false;
      zyr::platform::PreferAsyncWritePath(sValue == "ring" ? zyr::platform::EAsyncWritePath::kIoUring
                                                           : zyr::platform::EAsyncWritePath::kIoThread);
    } else if (sOption == "--fault-at") {
      plan.nFaultAt = strtoull(sValue.c_str(), nullptr, 10);
    } else if (sOption == "--fault") {
      if (sValue == "end") {
        plan.eAction = EFaultAction::kEndProcess;
      } else if (sValue == "eio" || sValue == "enospc") {
        plan.eAction = EFaultAction::kFail;
        plan.nError = sValue == "eio" ? zyr::platform::kErrorIoDevice : zyr::platform::kErrorDiskFull;
      } else {
        return false;
      }
    } else if (sOption == "--power-cut-journal") {
      plan.sPowerCutJournal = sValue;
    } else if (sOption == "--fault-from-then-on") {
      plan.bFromThenOn = true;
    } else if (sOption == "--count-operations") {
      plan.bKeepJournal = true;
    }
    bArm = bArm || sOption != "--write-path";
    argc -= bValued ? 2 : 1;
    argv += bValued ? 2 : 1;
  }
  return true;
}

int main(int argc, char** argv) {
  zyr::platform::SFaultPlan plan;
  bool bArmPlan = false;
  if (!TakeFaultOptions(argc, argv, plan, bArmPlan)) {
    fprintf(stderr, "zyr_job_runner: a wrong fault-matrix option\n");
    return 2;
  }
  EMode eMode = EMode::kUpdate;
  if (argc > 1 && argv[1][0] == '-') {
    const std::string sMode = argv[1];
    eMode = sMode == "--verify" ? EMode::kVerify
            : sMode == "--verify-deep" ? EMode::kVerifyDeep
            : sMode == "--repair" ? EMode::kRepair
                                   : EMode::kUpdate;
    if (eMode == EMode::kUpdate) {
      fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
      return 2;
    }
    --argc;
    ++argv;
    if (eMode != EMode::kRepair) {
      if (argc != 2) {
        fprintf(stderr, "usage: zyr_job_runner --verify|--verify-deep <installation>\n");
        return 2;
      }
      argc = 4;  // the urls are not used
    }
  }
  if (argc != 4 && argc != 9) {
    fprintf(stderr,
            "usage: %s <installation> <manifest url> <store url> "
            "[concurrent bandwidth in-flight retries stall-seconds]\n",
            argv[0]);
    return 2;
  }
  zyr::SJobInputs inputs;
  inputs.sInstallationPath = argv[1];
  if (eMode == EMode::kUpdate || eMode == EMode::kRepair) {
    inputs.sManifestUrl = argv[2];
    inputs.sObjectStoreUrl = argv[3];
  }
  if (argc == 9) {
    inputs.options.nConcurrentTransfers = atoll(argv[4]);
    inputs.options.nMaximumDownloadBandwidth = atoll(argv[5]);
    inputs.options.nMaximumTransfersInFlight = atoll(argv[6]);
    inputs.options.nRetriesPerFile = atoll(argv[7]);
    inputs.nStallSeconds = atoll(argv[8]);
  }

  const uint64_t nStartRssKb = StatusKilobytes("VmRSS:");
  zyr::CCommandQueue commands;
  // Detached: it may sit in a read when the job is over.
  std::thread([&commands] {
    std::string sLine;
    while (std::getline(std::cin, sLine)) {
      zyr::SJobCommand command;
      if (ParseCommand(sLine, command)) commands.Push(command);
    }
  }).detach();

  CPrintingSink sink;
  if (bArmPlan) zyr::platform::ArmFaultPlan(plan);
  std::atomic<int32_t> nState{zyr::JOB_STATE_INSTALLING};
  std::unique_ptr<zyr::IJobStages> pStages = zyr::MakeJobStages();
  std::exception_ptr pFailure;
  zyr::SVerifyReport verifyReport;
  zyr::SRepairReport repairReport;
  switch (eMode) {
    case EMode::kUpdate:
      pFailure = zyr::RunUpdateJob(inputs, commands, sink, *pStages, nState);
      break;
    case EMode::kVerify:
    case EMode::kVerifyDeep:
      pFailure = zyr::RunVerifyJob(
          inputs, eMode == EMode::kVerify ? zyr::EVerifyDepth::kQuick : zyr::EVerifyDepth::kDeep,
          commands, sink, nState, verifyReport);
      break;
    case EMode::kRepair:
      pFailure = zyr::RunRepairJob(inputs, commands, sink, *pStages, nState, repairReport);
      break;
  }
  pStages.reset();
  if (bArmPlan) {
    const zyr::platform::SFaultPlanReport report = zyr::platform::DisarmFaultPlan();
    static const char* const kKinds[] = {"write",  "write-async", "set-length", "zero-range",
                                         "sync",   "remove",      "rename",     "set-time"};
    for (size_t i = 0; i < report.arrJournal.size(); ++i) {
      const zyr::platform::SFileOperation& op = report.arrJournal[i];
      PrintLine("operation " + std::to_string(i + 1) + " " + kKinds[static_cast<int>(op.eKind)] +
                " " + std::to_string(op.nOffset) + " " + std::to_string(op.nLength));
    }
    PrintLine("operations " + std::to_string(report.nOperations));
  }
  PrintLine(UsageLine(nStartRssKb));
  if (eMode == EMode::kVerify || eMode == EMode::kVerifyDeep) PrintReport(verifyReport);
  if (eMode == EMode::kRepair) {
    PrintReport(repairReport.verify);
    if (!repairReport.sArchiveSetAside.empty()) PrintLine("set-aside " + repairReport.sArchiveSetAside);
  }
  if (!pFailure) {
    PrintLine("done");
    _exit(0);
  }
  try {
    std::rethrow_exception(pFailure);
  } catch (const zyr::installer_cancelation_exception&) {
    PrintLine("canceled");
    _exit(3);
  } catch (const std::exception& e) {
    PrintLine("failed " + OneLine(e.what()));
  }
  _exit(1);
}
