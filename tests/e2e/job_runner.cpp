// Runs one update job with the shipped stages, for tests and benchmarks that need it in a process
// of its own (to kill it, to measure it):
//
//   zyr_job_runner <installation> <manifest url> <store url>
//                  [concurrent bandwidth in-flight retries stall-seconds]
//
// Prints every event as "<name> <filesDone> <filesTotal> <downloaded> <total>", then a usage line
// (bytes read and written on storage, memory at the start and at its peak, processor time), then
// "done", "canceled" or "failed <text>" (newlines in the text as "\n"); exits 0, 3 or 1. Reads
// commands from stdin, one per line: pause, resume, cancel, bandwidth <n>, concurrent <n>,
// in-flight <n>, retries <n>.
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

// What the process read and wrote on storage, its memory and the processor time of all its
// threads: "usage <read> <written> <rss at start kB> <peak rss kB> <user ms> <system ms>", for
// the benchmark.
std::string UsageLine(uint64_t nStartRssKb) {
  std::ifstream io("/proc/self/io");
  std::string sKey;
  uint64_t nValue = 0, nRead = 0, nWritten = 0;
  while (io >> sKey >> nValue) {
    if (sKey == "read_bytes:") nRead = nValue;
    if (sKey == "write_bytes:") nWritten = nValue;
  }
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  const auto fnMs = [](const timeval& t) {
    return std::to_string(static_cast<uint64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000);
  };
  return "usage " + std::to_string(nRead) + " " + std::to_string(nWritten) + " " +
         std::to_string(nStartRssKb) + " " + std::to_string(StatusKilobytes("VmHWM:")) + " " +
         fnMs(usage.ru_utime) + " " + fnMs(usage.ru_stime);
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

int main(int argc, char** argv) {
  if (argc != 4 && argc != 9) {
    fprintf(stderr,
            "usage: %s <installation> <manifest url> <store url> "
            "[concurrent bandwidth in-flight retries stall-seconds]\n",
            argv[0]);
    return 2;
  }
  zyr::SJobInputs inputs;
  inputs.sInstallationPath = argv[1];
  inputs.sManifestUrl = argv[2];
  inputs.sObjectStoreUrl = argv[3];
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
  std::atomic<int32_t> nState{zyr::JOB_STATE_INSTALLING};
  std::unique_ptr<zyr::IJobStages> pStages = zyr::MakeJobStages();
  const std::exception_ptr pFailure = zyr::RunUpdateJob(inputs, commands, sink, *pStages, nState);
  pStages.reset();
  PrintLine(UsageLine(nStartRssKb));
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
    std::string sText;
    for (const char* p = e.what(); *p != '\0'; ++p) sText += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    PrintLine("failed " + sText);
  }
  _exit(1);
}
