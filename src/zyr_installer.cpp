// Script binding of the patcher: the Installer class, event delivery and completion.
//
// Each run has a thread of its own and one thread-safe function through which the run's events
// and its completion reach the thread that created the Installer (the main thread or a worker):
// the job never touches a script object.
#include <napi.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "addon_data.h"
#include "binding_support.h"
#include "job/event_queue.h"
#include "job/job.h"
#include "module_functions.h"
#include "platform/platform.h"

namespace zyr {
namespace {

const char* const kOptionKeys[] = {"concurrentTransfers", "maximumDownloadBandwidth",
                                   "maximumTransfersInFlight", "retriesPerFile"};
const int32_t kOptionCommands[] = {JOB_COMMAND_SET_CONCURRENT_TRANSFERS,
                                   JOB_COMMAND_SET_MAXIMUM_DOWNLOAD_BANDWIDTH,
                                   JOB_COMMAND_SET_MAXIMUM_TRANSFERS_IN_FLIGHT,
                                   JOB_COMMAND_SET_RETRIES_PER_FILE};

// Tells Installer objects from other objects, including other modules' wrapped objects.
const napi_type_tag kInstallerTag = {0x5a79725061746368ull, 0x496e7374616c6c72ull};

// What the Installer and its runs share: the commands script gives and the state it reads.
struct SInstallerShared {
  CCommandQueue commands;
  std::atomic<int32_t> nState{JOB_STATE_IDLE};
};

// The runtime's integer conversion; a value that cannot be converted at all counts as 0.
int64_t ToInteger(const Napi::Value& value) {
  try {
    int64_t nValue = 0;
    if (napi_get_value_int64(value.Env(), value.ToNumber(), &nValue) != napi_ok) return 0;
    return nValue;
  } catch (const Napi::Error&) {
    return 0;
  }
}

// The directory is handed to the system as a path: an empty one would mean the root, and the
// system would cut a path at a NUL byte and reach another file.
std::string ReadInstallationPath(const Napi::Value& value) {
  if (value.IsUndefined() || value.IsNull())
    throw installer_exception("Installation path cannot be empty");
  std::string sPath = ToUtf8(value);
  if (sPath.empty()) throw installer_exception("Installation path cannot be empty");
  RefuseNul(sPath, "Installation path must not contain a NUL character");
  return sPath;
}

// Reads {url, suffix}; a missing url fails with pszEmptyUrl, a NUL byte in either with pszNul.
void ReadLocation(const Napi::Value& value, const char* pszEmptyUrl, const char* pszNul,
                  std::string& sUrl, std::string& sSuffix) {
  Napi::Object object;
  Napi::Value url;
  try {
    object = value.ToObject();
    url = object.Get("url");
  } catch (const Napi::Error&) {
    throw installer_exception(pszEmptyUrl);
  }
  if (url.IsUndefined()) throw installer_exception(pszEmptyUrl);
  sUrl = ToUtf8(url);
  Napi::Value suffix;
  try {
    suffix = object.Get("suffix");
  } catch (const Napi::Error&) {
    suffix = value.Env().Undefined();
  }
  sSuffix = suffix.IsUndefined() ? std::string() : ToUtf8(suffix);
  // The suffix ends every request URL, so a NUL there cuts the URL just the same.
  RefuseNul(sUrl, pszNul);
  RefuseNul(sSuffix, pszNul);
}

STransferOptions ReadOptions(const Napi::Value& value) {
  STransferOptions options;
  if (!value.IsObject()) return options;
  Napi::Object object = value.As<Napi::Object>();
  int64_t* const arrFields[] = {&options.nConcurrentTransfers, &options.nMaximumDownloadBandwidth,
                                &options.nMaximumTransfersInFlight, &options.nRetriesPerFile};
  for (size_t i = 0; i < 4; ++i) {
    try {
      Napi::Value option = object.Get(kOptionKeys[i]);
      if (!option.IsUndefined()) *arrFields[i] = ToInteger(option);
    } catch (const Napi::Error&) {
      // A getter that throws leaves the default.
    }
  }
  return options;
}

// pszKind names the problem's property: "problem" for findings, "note" for notes.
Napi::Array FindingsArray(Napi::Env env, const std::vector<SVerifyFinding>& arrFindings,
                          const char* pszKind = "problem") {
  Napi::Array array = Napi::Array::New(env, arrFindings.size());
  for (uint32_t i = 0; i < arrFindings.size(); ++i) {
    Napi::Object finding = Napi::Object::New(env);
    finding.Set("path", arrFindings[i].sPath);
    finding.Set(pszKind, VerifyProblemName(arrFindings[i].eProblem));
    finding.Set("detail", arrFindings[i].sDetail);
    array.Set(i, finding);
  }
  return array;
}

Napi::Object VerifyReportObject(Napi::Env env, const SVerifyReport& report) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("deep", report.eDepth == EVerifyDepth::kDeep);
  object.Set("clean", report.IsClean());
  object.Set("archiveLoads", report.bArchiveLoads);
  object.Set("archiveError", report.sArchiveFailure);
  object.Set("entriesChecked", static_cast<double>(report.nEntriesChecked));
  object.Set("looseFilesChecked", static_cast<double>(report.nLooseFilesChecked));
  object.Set("bytesChecked", static_cast<double>(report.nBytesChecked));
  object.Set("badEntries", FindingsArray(env, report.arrBadEntries));
  object.Set("badLooseFiles", FindingsArray(env, report.arrBadLooseFiles));
  object.Set("notes", FindingsArray(env, report.arrNotes, "note"));
  Napi::Value update = env.Null();
  if (report.incompleteUpdate) {
    Napi::Object finding = Napi::Object::New(env);
    finding.Set("problem", kIncompleteUpdateProblem);
    finding.Set("build", report.incompleteUpdate->sBuild.empty()
                             ? env.Null()
                             : Napi::String::New(env, report.incompleteUpdate->sBuild));
    finding.Set("detail", report.incompleteUpdate->sDetail);
    update = finding;
  }
  object.Set("incompleteUpdate", update);
  return object;
}

class CInstaller;

enum class ERunKind { kUpdate, kVerifyQuick, kVerifyDeep, kRepair };

// One run, from start to completion. The job thread uses the inputs, the shared state, the stages
// and the event queue; the script thread alone uses pOwner.
struct SRun final : SJobThread, IEventSink {
  ERunKind eKind = ERunKind::kUpdate;
  SJobInputs inputs;
  std::shared_ptr<SInstallerShared> pShared;
  std::unique_ptr<IJobStages> pStages;
  CEventQueue events;
  std::exception_ptr pFailure;
  SVerifyReport verifyReport;  // of a verify run
  SRepairReport repairReport;  // of a repair run
  CInstaller* pOwner = nullptr;  // null once the Installer is gone

  // Job threads.
  void PostEvent(const char* pszName, uint64_t nFilesDone, uint64_t nFilesTotal,
                 uint64_t nDownloaded, uint64_t nTotal) override {
    if (events.Post(SJobEvent{pszName, nFilesDone, nFilesTotal, nDownloaded, nTotal}))
      napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking);
  }
};

class CInstaller final : public Napi::ObjectWrap<CInstaller> {
 public:
  static Napi::Function DefineClass(Napi::Env env);

  explicit CInstaller(const Napi::CallbackInfo& info);
  ~CInstaller() override;

  // Overrides of ObjectWrap: a call without new constructs, and methods refuse receivers that
  // are not Installers as a signature check would.
  static Napi::Value OnCalledAsFunction(const Napi::CallbackInfo& info);
  static CInstaller* Unwrap(Napi::Object object);

 private:
  void Start(const Napi::CallbackInfo& info);
  void Verify(const Napi::CallbackInfo& info);
  void Repair(const Napi::CallbackInfo& info);
  void SetProgressCallback(const Napi::CallbackInfo& info);
  void Cancel(const Napi::CallbackInfo& info);
  Napi::Value GetState(const Napi::CallbackInfo& info);
  void Pause(const Napi::CallbackInfo& info);
  void Resume(const Napi::CallbackInfo& info);
  void SetOption(const Napi::CallbackInfo& info);

  // Starts a run of the kind on a thread of its own; the state becomes installing.
  void StartRun(Napi::Env env, ERunKind eKind);
  static void RunJob(SRun& run);
  static void CallFromJob(napi_env env, napi_value, void* pContext, void* pData);

  void DeliverEvent(Napi::Env env, const SJobEvent& event);
  void Complete(Napi::Env env, SRun& run);

  SJobInputs m_inputs;
  Napi::FunctionReference m_completion;
  Napi::FunctionReference m_progress;
  std::shared_ptr<SInstallerShared> m_pShared = std::make_shared<SInstallerShared>();
  // The active run; null between runs. The run's thread-safe function holds it as well, until
  // its thread has ended.
  std::shared_ptr<SRun> m_pRun;
};

Napi::Function CInstaller::DefineClass(Napi::Env env) {
  return ObjectWrap<CInstaller>::DefineClass(
      env, "Installer",
      {InstanceMethod<&CInstaller::Start>("start"),
       InstanceMethod<&CInstaller::Verify>("verify"),
       InstanceMethod<&CInstaller::Repair>("repair"),
       InstanceMethod<&CInstaller::SetProgressCallback>("setProgressCallback"),
       InstanceMethod<&CInstaller::Cancel>("cancel"),
       InstanceMethod<&CInstaller::GetState>("getState"),
       InstanceMethod<&CInstaller::Pause>("pause"),
       InstanceMethod<&CInstaller::Resume>("resume"),
       InstanceMethod<&CInstaller::SetOption>("setOption")});
}

CInstaller::CInstaller(const Napi::CallbackInfo& info) : ObjectWrap<CInstaller>(info) {
  Napi::Env env = info.Env();
  std::string sFailure;
  try {
    m_inputs.sInstallationPath = ReadInstallationPath(info[0]);
    ReadLocation(info[1], "Manifest URL cannot be empty",
                 "Manifest URL must not contain a NUL character", m_inputs.sManifestUrl,
                 m_inputs.sManifestSuffix);
    ReadLocation(info[2], "Object Store URL cannot be empty",
                 "Object Store URL must not contain a NUL character", m_inputs.sObjectStoreUrl,
                 m_inputs.sObjectStoreSuffix);
    m_inputs.options = ReadOptions(info[3]);
    if (info[4].IsUndefined()) throw installer_exception("Callback parameter cannot be empty");
    // A callback that is not a function would only fail when the run ends; refuse it now.
    if (!info[4].IsFunction()) throw installer_exception("Callback parameter must be a function");
    m_completion = Napi::Persistent(info[4].As<Napi::Function>());
    napi_type_tag_object(env, info.This(), &kInstallerTag);
    return;
  } catch (const installer_exception& e) {
    sFailure = e.what();
  } catch (...) {
    sFailure = "Unknown error";
  }
  SAddonData* pData = env.GetInstanceData<SAddonData>();
  throw Napi::Error(env, pData->referenceError.New({Napi::String::New(env, sFailure)}));
}

CInstaller::~CInstaller() {
  // Only an environment being torn down ends an Installer during a run (a run holds a reference);
  // the run's thread-safe function then stops the job.
  if (m_pRun) m_pRun->pOwner = nullptr;
}

Napi::Value CInstaller::OnCalledAsFunction(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  SAddonData* pData = env.GetInstanceData<SAddonData>();
  return pData->constructor.New({info[0], info[1], info[2], info[3], info[4]});
}

CInstaller* CInstaller::Unwrap(Napi::Object object) {
  Napi::Env env = object.Env();
  bool bTagged = false;
  void* pNative = nullptr;
  if (!object.IsObject() || napi_check_object_type_tag(env, object, &kInstallerTag, &bTagged) !=
                                napi_ok ||
      !bTagged || napi_unwrap(env, object, &pNative) != napi_ok || pNative == nullptr)
    throw Napi::TypeError::New(env, "Illegal invocation");
  return static_cast<CInstaller*>(pNative);
}

void CInstaller::Start(const Napi::CallbackInfo& info) { StartRun(info.Env(), ERunKind::kUpdate); }

void CInstaller::Verify(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  bool bDeep = false;
  const Napi::Value options = info[0];
  if (!options.IsUndefined() && !options.IsNull()) {
    if (!options.IsObject()) throw Napi::TypeError::New(env, "Verify options must be an object");
    const Napi::Value deep = options.As<Napi::Object>().Get("deep");
    if (!deep.IsUndefined() && !deep.IsBoolean())
      throw Napi::TypeError::New(env, "Verify option \"deep\" must be a boolean");
    bDeep = deep.IsBoolean() && deep.As<Napi::Boolean>().Value();
  }
  StartRun(env, bDeep ? ERunKind::kVerifyDeep : ERunKind::kVerifyQuick);
}

void CInstaller::Repair(const Napi::CallbackInfo& info) { StartRun(info.Env(), ERunKind::kRepair); }

void CInstaller::StartRun(Napi::Env env, ERunKind eKind) {
  // One run at a time: the run's events and completion go through one channel.
  if (m_pRun) throw Napi::Error::New(env, "Installer is already running");

  auto pRun = std::make_shared<SRun>();
  pRun->eKind = eKind;
  pRun->inputs = m_inputs;
  pRun->pShared = m_pShared;
  pRun->pCommands = &m_pShared->commands;
  try {
    pRun->pStages = MakeJobStages();
  } catch (...) {
    throw Napi::Error::New(env, "Unknown error");
  }
  if (!CreateJobChannel(env, "ZyrDataPatcher:Installer", pRun, &CallFromJob, pRun.get()))
    throw Napi::Error::New(env, "Unable to create the event channel");
  // The state says installing from here on, so that a pause given right after start is taken;
  // a cancel given before start stands.
  m_pShared->nState.store(m_pShared->commands.HasCancel() ? JOB_STATE_CANCELED
                                                          : JOB_STATE_INSTALLING);
  SRun* pJob = pRun.get();
  if (!StartJobThread(pRun, [pJob] { RunJob(*pJob); })) {
    m_pShared->nState.store(JOB_STATE_ERROR);
    throw Napi::Error::New(env, "Unable to start the update thread");
  }
  pRun->pOwner = this;
  m_pRun = std::move(pRun);
  Ref();  // the object must outlive its run
}

void CInstaller::RunJob(SRun& run) {
  CCommandQueue& commands = run.pShared->commands;
  std::atomic<int32_t>& nState = run.pShared->nState;
  switch (run.eKind) {
    case ERunKind::kUpdate:
      run.pFailure = RunUpdateJob(run.inputs, commands, run, *run.pStages, nState);
      break;
    case ERunKind::kVerifyQuick:
    case ERunKind::kVerifyDeep:
      run.pFailure = RunVerifyJob(
          run.inputs, run.eKind == ERunKind::kVerifyDeep ? EVerifyDepth::kDeep : EVerifyDepth::kQuick,
          commands, run, nState, run.verifyReport);
      break;
    case ERunKind::kRepair:
      run.pFailure = RunRepairJob(run.inputs, commands, run, *run.pStages, nState, run.repairReport);
      break;
  }
  run.pStages.reset();
}

void CInstaller::CallFromJob(napi_env env, napi_value, void* pContext, void* pData) {
  // Without an environment, or one that runs no more script, the call only drains a channel that
  // is being torn down.
  if (env == nullptr || !ScriptCanRun(Napi::Env(env))) return;
  SRun& run = *static_cast<SRun*>(pContext);
  CInstaller* pOwner = run.pOwner;
  if (pOwner == nullptr) return;
  try {
    Napi::HandleScope scope(env);
    if (pData == JobCompletionMark()) {
      pOwner->Complete(Napi::Env(env), run);
      return;
    }
    SJobEvent event;
    if (run.events.Take(event)) pOwner->DeliverEvent(Napi::Env(env), event);
  } catch (const Napi::Error&) {
    // A worker stopped from another thread while this call was making its arguments; nothing of
    // the call reaches script any more.
  }
}

void CInstaller::DeliverEvent(Napi::Env env, const SJobEvent& event) {
  if (m_progress.IsEmpty()) return;
  Napi::Object payload = Napi::Object::New(env);
  const std::string sName = event.pszName;
  if (sName == "installer@retrieve-remote-file-list-progress") {
    payload.Set("downloaded", static_cast<double>(event.nDownloaded));
    payload.Set("total", static_cast<double>(event.nTotal));
  } else if (sName == "installer@update-loose-files-progress" ||
             sName == "installer@update-files-inside-p4k-progress") {
    payload.Set("filesDone", static_cast<double>(event.nFilesDone));
    payload.Set("filesTotal", static_cast<double>(event.nFilesTotal));
    payload.Set("downloaded", static_cast<double>(event.nDownloaded));
    payload.Set("total", static_cast<double>(event.nTotal));
  } else if (sName == "installer@verify-progress") {
    payload.Set("filesDone", static_cast<double>(event.nFilesDone));
    payload.Set("filesTotal", static_cast<double>(event.nFilesTotal));
    payload.Set("bytesDone", static_cast<double>(event.nDownloaded));
    payload.Set("bytesTotal", static_cast<double>(event.nTotal));
  }
  // A local handle keeps this callback alive even if the call replaces it.
  Napi::Function callback = m_progress.Value();
  CallScript(env, callback, {Napi::String::New(env, sName), payload});
}

void CInstaller::Complete(Napi::Env env, SRun& run) {
  run.pOwner = nullptr;
  m_pRun.reset();  // from here on start() is accepted, also from the callbacks below
  // Whatever the run left unread (a pause, an option, a cancel that nothing took) belongs to it;
  // the next run starts with only what script gives from now on.
  m_pShared->commands.Clear();
  // A finished run is over whatever script asked near its end: a UI reads the state to tell.
  if (!run.pFailure) m_pShared->nState.store(JOB_STATE_IDLE);

  bool bCanceled = false;
  std::string sMessage;
  if (run.pFailure) {
    try {
      std::rethrow_exception(run.pFailure);
    } catch (const installer_cancelation_exception&) {
      bCanceled = true;
    } catch (const disk_is_full_exception&) {
      sMessage = "DISK IS FULL";
    } catch (const installer_exception& e) {
      sMessage = e.what();
    } catch (...) {
      sMessage = "Unknown Error";
    }
  }
  if (bCanceled) {
    // A cancelled run calls no completion callback; this event tells script that it has ended.
    DeliverEvent(env, SJobEvent{"installer@canceled"});
  } else if (run.pFailure) {
    CallScript(env, m_completion.Value(),
               {FailureError(env, sMessage, FailureCode(run.pFailure)), env.Undefined()});
  } else {
    Napi::Object result = Napi::Object::New(env);
    if (run.eKind == ERunKind::kVerifyQuick || run.eKind == ERunKind::kVerifyDeep) {
      result = VerifyReportObject(env, run.verifyReport);
    } else if (run.eKind == ERunKind::kRepair) {
      result.Set("verify", VerifyReportObject(env, run.repairReport.verify));
      result.Set("archiveSetAside", run.repairReport.sArchiveSetAside.empty()
                                        ? env.Null()
                                        : Napi::String::New(env, run.repairReport.sArchiveSetAside));
    }
    CallScript(env, m_completion.Value(), {env.Undefined(), result});
  }
  Unref();
}

void CInstaller::SetProgressCallback(const Napi::CallbackInfo& info) {
  if (info[0].IsFunction())
    m_progress = Napi::Persistent(info[0].As<Napi::Function>());
  else
    m_progress.Reset();
}

void CInstaller::Cancel(const Napi::CallbackInfo&) {
  m_pShared->commands.Push(SJobCommand{JOB_COMMAND_CANCEL, 0});
  m_pShared->nState.store(JOB_STATE_CANCELED);
}

Napi::Value CInstaller::GetState(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), JobStateText(m_pShared->nState.load()));
}

void CInstaller::Pause(const Napi::CallbackInfo&) {
  int32_t nExpected = JOB_STATE_INSTALLING;
  if (m_pShared->nState.compare_exchange_strong(nExpected, JOB_STATE_PAUSED))
    m_pShared->commands.Push(SJobCommand{JOB_COMMAND_PAUSE, 0});
}

void CInstaller::Resume(const Napi::CallbackInfo&) {
  int32_t nExpected = JOB_STATE_PAUSED;
  if (m_pShared->nState.compare_exchange_strong(nExpected, JOB_STATE_INSTALLING))
    m_pShared->commands.Push(SJobCommand{JOB_COMMAND_RESUME, 0});
}

void CInstaller::SetOption(const Napi::CallbackInfo& info) {
  std::string sKey;
  try {
    sKey = info[0].ToString().Utf8Value();
  } catch (const Napi::Error&) {
    return;  // no text, no option
  }
  for (size_t i = 0; i < 4; ++i) {
    if (sKey == kOptionKeys[i]) {
      m_pShared->commands.Push(SJobCommand{kOptionCommands[i], ToInteger(info[1])});
      return;
    }
  }
}

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  CancelRunningJobsAtExit();
  Napi::Function installer = CInstaller::DefineClass(env);
  auto* pData = new SAddonData{
      Napi::Persistent(installer),
      Napi::Persistent(env.Global().Get("ReferenceError").As<Napi::Function>())};
  env.SetInstanceData<SAddonData>(pData);
  exports.Set("Installer", installer);
  RegisterModuleFunctions(env, exports);
  return exports;
}

}  // namespace
}  // namespace zyr

static Napi::Object InitZyrDataPatcher(Napi::Env env, Napi::Object exports) {
  return zyr::InitModule(env, exports);
}

NODE_API_MODULE(ZyrDataPatcher, InitZyrDataPatcher)
