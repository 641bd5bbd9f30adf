// Job stages for the script-side tests, scripted by the installation path, so that a test can
// make any stage fail, crash or act as a download loop without a real installation.
//
// The path is a list of directives separated by ";":
//   fail@N:T:text   stage N's task throws an error record of type T with the text
//   crash@N         stage N's task throws something that is not an error record
//   unknown@N       stage N's entry operation throws std::bad_alloc on the worker thread
//   loop@N:ms       stage N's task is a download loop for ms milliseconds of unpaused time: it
//                   honours pause, resume and cancel and sends throttled progress
//   busy@N:ms       stage N's task works for ms milliseconds and takes no command meanwhile
//   echo@0:file     every command a loop takes is appended to the file as a line "code value"
//   progress@N:k    stage N's task sends k progress events straight to its stage
//   settings@7      stage 7's task reports its transfer settings as one progress event:
//                   {filesTotal: concurrent, filesDone: bandwidth, total: in flight,
//                    downloaded: retries}
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include "job/job_stages.h"

namespace zyr {
namespace {

struct SDirective {
  std::string sKind;
  std::string sArg1;
  std::string sArg2;
};

std::map<int, SDirective> ParseScript(const std::string& sScript) {
  std::map<int, SDirective> directives;
  size_t nPos = 0;
  while (nPos <= sScript.size()) {
    size_t nEnd = sScript.find(';', nPos);
    if (nEnd == std::string::npos) nEnd = sScript.size();
    const std::string sPart = sScript.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    const size_t nAt = sPart.find('@');
    if (nAt == std::string::npos) continue;
    SDirective d;
    d.sKind = sPart.substr(0, nAt);
    const std::string sRest = sPart.substr(nAt + 1);
    const int nStage = atoi(sRest.c_str());
    const size_t nColon = sRest.find(':');
    if (nColon != std::string::npos) {
      const std::string sArgs = sRest.substr(nColon + 1);
      // A drive letter's colon ("C:\\dir\\file") belongs to the argument.
      const bool bDrive = sArgs.size() > 2 && isalpha(static_cast<unsigned char>(sArgs[0])) &&
                          sArgs[1] == ':' && (sArgs[2] == '\\' || sArgs[2] == '/');
      const size_t nColon2 = sArgs.find(':', bDrive ? 2 : 0);
      d.sArg1 = sArgs.substr(0, nColon2);
      if (nColon2 != std::string::npos) d.sArg2 = sArgs.substr(nColon2 + 1);
    }
    directives[nStage] = d;
  }
  return directives;
}

int32_t ProgressIdOfStage(int nStage) {
  switch (nStage) {
    case 3: return STAGE_EVENT_MANIFEST_DOWNLOAD;
    case 5: return STAGE_EVENT_LOOSE_DOWNLOAD;
    default: return STAGE_EVENT_ARCHIVE_DOWNLOAD;
  }
}

void RunLoop(IStageListener& l, int nStage, uint32_t nMilliseconds, const std::string& sEchoFile) {
  const int32_t nId = ProgressIdOfStage(nStage);
  bool bPaused = false;
  uint64_t nUnpausedMs = 0;
  uint64_t nStep = 0;
  while (nUnpausedMs < nMilliseconds || bPaused) {
    while (l.HasCommand()) {
      SJobCommand c;
      l.PopCommand(c);
      if (!sEchoFile.empty())
        std::ofstream(sEchoFile, std::ios::app) << c.nCode << ' ' << c.nValue << '\n';
      if (c.nCode == JOB_COMMAND_CANCEL) return;
      if (c.nCode == JOB_COMMAND_PAUSE) bPaused = true;
      if (c.nCode == JOB_COMMAND_RESUME) bPaused = false;
    }
    if (!bPaused) {
      SStageEvent e;
      e.nEventId = nId;
      e.nWords[0] = 10;
      e.nWords[1] = nStep % 10;
      e.nWords[2] = 1000;
      e.nWords[3] = nStep;
      l.NotifyThrottled(e);
      ++nUnpausedMs;
      ++nStep;
    }
    platform::SleepMilliseconds(1);
  }
}

void SendProgress(IStageListener& l, int nStage, int nCount) {
  for (int i = 1; i <= nCount; ++i) {
    SStageEvent e;
    e.nEventId = ProgressIdOfStage(nStage);
    // Words: total, done, bytes total, bytes done; the top one is beyond 2^53.
    e.nWords[0] = 100;
    e.nWords[1] = static_cast<uint64_t>(i);
    e.nWords[2] = (uint64_t(1) << 60) + 1;
    e.nWords[3] = static_cast<uint64_t>(i) * 1000;
    e.pszName = "Build-Manifest";
    l.OnEvent(e);
  }
}

class CScriptedStages final : public IJobStages {
 public:
  PakFilePtr OpenP4k(const std::string&, const std::string& sDirectory,
                     IStageListener& l) override {
    m_script = ParseScript(sDirectory.substr(0, sDirectory.size() - 1));  // drop the "/"
    Start(1, l);
    return nullptr;
  }
  FileHashListPtr RetrieveLocalFileList(const PakFilePtr&, IStageListener& l) override {
    Start(2, l);
    return nullptr;
  }
  FileHashListPtr RetrieveRemoteFileList(const std::string&, const std::string&,
                                         const std::string&, int64_t, IStageListener& l) override {
    Start(3, l);
    return nullptr;
  }
  ChangeSetPtr ComputeFileListDifference(const PakFilePtr&, const FileHashListPtr&,
                                         const FileHashListPtr&, IStageListener& l) override {
    Start(4, l);
    return nullptr;
  }
  void UpdateLooseFiles(const std::string&, const std::string&, const PakFilePtr&,
                        const ChangeSetPtr&, const STransferSettings&, IStageListener& l) override {
    Start(5, l);
  }
  void UpdateP4kStructure(const PakFilePtr&, const ChangeSetPtr&, const FileHashListPtr&,
                          IStageListener& l) override {
    Start(6, l);
  }
  void UpdateFilesInsideP4k(const std::string&, const std::string&, const PakFilePtr&,
                            const ChangeSetPtr&, const STransferSettings& settings,
                            IStageListener& l) override {
    m_settings = settings;
    Start(7, l);
  }

 private:
  void Start(int nStage, IStageListener& l) {
    auto it = m_script.find(nStage);
    if (it == m_script.end()) return StartTask(l, [] {});
    const SDirective d = it->second;
    if (d.sKind == "unknown") throw std::bad_alloc();
    IStageListener* pListener = &l;
    const STransferSettings settings = m_settings;
    auto echo = m_script.find(0);
    const std::string sEchoFile =
        echo != m_script.end() && echo->second.sKind == "echo" ? echo->second.sArg1 : "";
    StartTask(l, [d, nStage, pListener, settings, sEchoFile] {
      if (d.sKind == "fail")
        throw MakeErrorEvent(atoi(d.sArg1.c_str()), "%s", d.sArg2.c_str());
      if (d.sKind == "crash") throw std::runtime_error("scripted crash");
      if (d.sKind == "loop")
        RunLoop(*pListener, nStage, static_cast<uint32_t>(atoi(d.sArg1.c_str())), sEchoFile);
      if (d.sKind == "busy") platform::SleepMilliseconds(static_cast<uint32_t>(atoi(d.sArg1.c_str())));
      if (d.sKind == "progress") SendProgress(*pListener, nStage, atoi(d.sArg1.c_str()));
      if (d.sKind == "settings") {
        SStageEvent e;
        e.nEventId = STAGE_EVENT_ARCHIVE_DOWNLOAD;
        e.nWords[0] = static_cast<uint64_t>(settings.nConcurrentTransfers);
        e.nWords[1] = static_cast<uint64_t>(settings.nMaximumDownloadBandwidth);
        e.nWords[2] = static_cast<uint64_t>(settings.nMaximumTransfersInFlight);
        e.nWords[3] = static_cast<uint64_t>(settings.nRetriesPerFile);
        pListener->OnEvent(e);
      }
    });
  }

  std::map<int, SDirective> m_script;
  STransferSettings m_settings{};
};

}  // namespace

std::unique_ptr<IJobStages> MakeJobStages() { return std::make_unique<CScriptedStages>(); }

}  // namespace zyr
