// Script binding of the patcher: the Installer class, event delivery and completion.
#include <nan.h>
#include <uv.h>

#include <memory>
#include <mutex>
#include <string>

#include "job/job.h"
#include "platform/platform.h"

namespace zyr {
namespace {

const char* const kOptionKeys[] = {"concurrentTransfers", "maximumDownloadBandwidth",
                                   "maximumTransfersInFlight", "retriesPerFile"};
const int32_t kOptionCommands[] = {JOB_COMMAND_SET_CONCURRENT_TRANSFERS,
                                   JOB_COMMAND_SET_MAXIMUM_DOWNLOAD_BANDWIDTH,
                                   JOB_COMMAND_SET_MAXIMUM_TRANSFERS_IN_FLIGHT,
                                   JOB_COMMAND_SET_RETRIES_PER_FILE};

// A conversion that ran script (a getter, a toString) and threw; the constructor reports it as
// "Unknown error".
struct SScriptFailure {};

std::string ToUtf8(v8::Local<v8::Value> value) {
  v8::Local<v8::String> text;
  if (!Nan::To<v8::String>(value).ToLocal(&text)) throw SScriptFailure{};
  Nan::Utf8String utf8(text);
  return std::string(*utf8, static_cast<size_t>(utf8.length()));
}

// The runtime's integer conversion; a value that cannot be converted at all counts as 0.
int64_t ToInteger(v8::Local<v8::Value> value) {
  Nan::TryCatch tryCatch;
  return Nan::To<int64_t>(value).FromMaybe(0);
}

// Reads {url, suffix}; a missing url fails with sEmptyUrlMessage.
void ReadLocation(v8::Local<v8::Value> value, const char* pszEmptyUrlMessage, std::string& sUrl,
                  std::string& sSuffix) {
  v8::Local<v8::Value> url;
  {
    Nan::TryCatch tryCatch;
    v8::Local<v8::Object> object;
    if (!Nan::To<v8::Object>(value).ToLocal(&object) ||
        !Nan::Get(object, Nan::New("url").ToLocalChecked()).ToLocal(&url) || url->IsUndefined())
      throw installer_exception(pszEmptyUrlMessage);
    sUrl = ToUtf8(url);
    v8::Local<v8::Value> suffix;
    if (Nan::Get(object, Nan::New("suffix").ToLocalChecked()).ToLocal(&suffix) &&
        !suffix->IsUndefined())
      sSuffix = ToUtf8(suffix);
    else
      sSuffix.clear();
  }
}

STransferOptions ReadOptions(v8::Local<v8::Value> value) {
  STransferOptions options;
  if (!value->IsObject()) return options;
  v8::Local<v8::Object> object = value.As<v8::Object>();
  int64_t* const arrFields[] = {&options.nConcurrentTransfers, &options.nMaximumDownloadBandwidth,
                                &options.nMaximumTransfersInFlight, &options.nRetriesPerFile};
  for (size_t i = 0; i < 4; ++i) {
    Nan::TryCatch tryCatch;
    v8::Local<v8::Value> option;
    if (Nan::Get(object, Nan::New(kOptionKeys[i]).ToLocalChecked()).ToLocal(&option) &&
        !option->IsUndefined())
      *arrFields[i] = ToInteger(option);
  }
  return options;
}

class CInstaller final : public Nan::ObjectWrap, public IEventSink {
 public:
  static void Init(v8::Local<v8::Object> exports);

  // IEventSink, job threads.
  void PostEvent(const char* pszName, uint64_t nFilesDone, uint64_t nFilesTotal,
                 uint64_t nDownloaded, uint64_t nTotal) override;

 private:
  CInstaller(SJobInputs inputs, v8::Local<v8::Function> completion)
      : m_inputs(std::move(inputs)), m_completion(completion) {
    m_work.data = this;
  }
  ~CInstaller() override = default;

  static Nan::Persistent<v8::Function>& Constructor() {
    static Nan::Persistent<v8::Function> s_constructor;
    return s_constructor;
  }

  static NAN_METHOD(New);
  static NAN_METHOD(Start);
  static NAN_METHOD(SetProgressCallback);
  static NAN_METHOD(Cancel);
  static NAN_METHOD(GetState);
  static NAN_METHOD(Pause);
  static NAN_METHOD(Resume);
  static NAN_METHOD(SetOption);

  static void DoWork(uv_work_t* pWork);
  static void AfterWork(uv_work_t* pWork, int nStatus);
  static void DeliverEvent(uv_async_t* pWakeup);

  void CallCompletion(Nan::AsyncResource& resource, v8::Local<v8::Value> argv[2]);

  uv_work_t m_work;
  // One per run: a closing handle cannot be initialised again until its close callback has run,
  // and a new run may start from inside the completion callback.
  uv_async_t* m_pWakeup = nullptr;
  bool m_bRunning = false;

  std::mutex m_slotMutex;
  std::string m_sEventName = "installer@unknown";
  uint64_t m_nFilesDone = 0;
  uint64_t m_nFilesTotal = 0;
  uint64_t m_nDownloaded = 0;
  uint64_t m_nTotal = 0;

  const SJobInputs m_inputs;
  Nan::Callback m_completion;
  Nan::Callback m_progress;
  // One per run, made and released on the script thread; the runtime must not see it die
  // inside a garbage-collection callback.
  std::unique_ptr<Nan::AsyncResource> m_pAsyncResource;
  std::exception_ptr m_pFailure;
  std::unique_ptr<IJobStages> m_pStages;
  CCommandQueue m_commands;
  std::atomic<int32_t> m_nState{JOB_STATE_IDLE};
};

void CInstaller::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("Installer").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  // SetPrototypeMethod binds each method to the class's signature.
  Nan::SetPrototypeMethod(tpl, "start", Start);
  Nan::SetPrototypeMethod(tpl, "setProgressCallback", SetProgressCallback);
  Nan::SetPrototypeMethod(tpl, "cancel", Cancel);
  Nan::SetPrototypeMethod(tpl, "getState", GetState);
  Nan::SetPrototypeMethod(tpl, "pause", Pause);
  Nan::SetPrototypeMethod(tpl, "resume", Resume);
  Nan::SetPrototypeMethod(tpl, "setOption", SetOption);
  v8::Local<v8::Function> constructor = Nan::GetFunction(tpl).ToLocalChecked();
  Constructor().Reset(constructor);
  Nan::Set(exports, Nan::New("Installer").ToLocalChecked(), constructor);
}

NAN_METHOD(CInstaller::New) {
  if (!info.IsConstructCall()) {
    v8::Local<v8::Value> argv[5] = {info[0], info[1], info[2], info[3], info[4]};
    v8::Local<v8::Object> instance;
    if (Nan::NewInstance(Nan::New(Constructor()), 5, argv).ToLocal(&instance))
      info.GetReturnValue().Set(instance);
    return;  // a failed construction has already thrown
  }

  std::string sFailure;
  try {
    Nan::TryCatch tryCatch;  // script errors from conversions become "Unknown error"
    SJobInputs inputs;
    inputs.sInstallationPath = ToUtf8(info[0]);
    ReadLocation(info[1], "Manifest URL cannot be empty", inputs.sManifestUrl,
                 inputs.sManifestSuffix);
    ReadLocation(info[2], "Object Store URL cannot be empty", inputs.sObjectStoreUrl,
                 inputs.sObjectStoreSuffix);
    inputs.options = ReadOptions(info[3]);
    if (info[4]->IsUndefined()) throw installer_exception("Callback parameter cannot be empty");
    // A callback that is not a function would only fail when the run ends; refuse it now.
    if (!info[4]->IsFunction()) throw installer_exception("Callback parameter must be a function");

    auto* pInstaller = new CInstaller(std::move(inputs), info[4].As<v8::Function>());
    pInstaller->Wrap(info.This());
    info.GetReturnValue().Set(info.This());
    return;
  } catch (const installer_exception& e) {
    sFailure = e.what();
  } catch (...) {
    sFailure = "Unknown error";
  }
  Nan::ThrowReferenceError(sFailure.c_str());
}

NAN_METHOD(CInstaller::Start) {
  auto* self = Nan::ObjectWrap::Unwrap<CInstaller>(info.Holder());
  // The work request, wake-up handle and event slot serve one run at a time.
  if (self->m_bRunning) return Nan::ThrowError("Installer is already running");
  std::unique_ptr<IJobStages> pStages;
  auto pWakeup = std::make_unique<uv_async_t>();
  try {
    pStages = MakeJobStages();
  } catch (...) {
    return Nan::ThrowError("Unknown error");
  }
  if (uv_async_init(uv_default_loop(), pWakeup.get(), DeliverEvent) != 0)
    return Nan::ThrowError("Unable to create the event wake-up handle");
  pWakeup->data = self;
  self->m_pWakeup = pWakeup.release();
  self->m_pStages = std::move(pStages);
  self->m_pAsyncResource = std::make_unique<Nan::AsyncResource>("ZyrDataPatcher:Installer");
  self->Ref();
  self->m_pFailure = nullptr;
  self->m_bRunning = true;
  uv_queue_work(uv_default_loop(), &self->m_work, DoWork, AfterWork);
}

NAN_METHOD(CInstaller::SetProgressCallback) {
  auto* self = Nan::ObjectWrap::Unwrap<CInstaller>(info.Holder());
  if (info[0]->IsFunction())
    self->m_progress.Reset(info[0].As<v8::Function>());
  else
    self->m_progress.Reset();
}

NAN_METHOD(CInstaller::Cancel) {
  auto* self = Nan::ObjectWrap::Unwrap<CInstaller>(info.Holder());
  self->m_commands.Push(SJobCommand{JOB_COMMAND_CANCEL, 0});
  self->m_nState.store(JOB_STATE_CANCELED);
}

NAN_METHOD(CInstaller::GetState) {
  auto* self = Nan::ObjectWrap::Unwrap<CInstaller>(info.Holder());
  info.GetReturnValue().Set(Nan::New(JobStateText(self->m_nState.load())).ToLocalChecked());
}

NAN_METHOD(CInstaller::Pause) {
  auto* self = Nan::ObjectWrap::Unwrap<CInstaller>(info.Holder());
  int32_t nExpected = JOB_STATE_INSTALLING;
  if (self->m_nState.compare_exchange_strong(nExpected, JOB_STATE_PAUSED))
    self->m_commands.Push(SJobCommand{JOB_COMMAND_PAUSE, 0});
}

NAN_METHOD(CInstaller::Resume) {
  auto* self = Nan::ObjectWrap::Unwrap<CInstaller>(info.Holder());
  int32_t nExpected = JOB_STATE_PAUSED;
  if (self->m_nState.compare_exchange_strong(nExpected, JOB_STATE_INSTALLING))
    self->m_commands.Push(SJobCommand{JOB_COMMAND_RESUME, 0});
}

NAN_METHOD(CInstaller::SetOption) {
  auto* self = Nan::ObjectWrap::Unwrap<CInstaller>(info.Holder());
  std::string sKey;
  {
    Nan::TryCatch tryCatch;
    v8::Local<v8::String> key;
    if (!Nan::To<v8::String>(info[0]).ToLocal(&key)) return;  // no text, no option
    Nan::Utf8String utf8(key);
    sKey.assign(*utf8, static_cast<size_t>(utf8.length()));
  }
  for (size_t i = 0; i < 4; ++i) {
    if (sKey == kOptionKeys[i]) {
      self->m_commands.Push(SJobCommand{kOptionCommands[i], ToInteger(info[1])});
      return;
    }
  }
}

void CInstaller::PostEvent(const char* pszName, uint64_t nFilesDone, uint64_t nFilesTotal,
                           uint64_t nDownloaded, uint64_t nTotal) {
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_sEventName = pszName;
    m_nFilesDone = nFilesDone;
    m_nFilesTotal = nFilesTotal;
    m_nDownloaded = nDownloaded;
    m_nTotal = nTotal;
  }
  uv_async_send(m_pWakeup);
  // Give the script thread time to take this event before the next post overwrites it.
  platform::SleepMilliseconds(10);
}

void CInstaller::DeliverEvent(uv_async_t* pWakeup) {
  auto* self = static_cast<CInstaller*>(pWakeup->data);
  if (self->m_progress.IsEmpty()) return;
  Nan::HandleScope scope;

  std::string sName;
  uint64_t nFilesDone, nFilesTotal, nDownloaded, nTotal;
  {
    std::lock_guard<std::mutex> lock(self->m_slotMutex);
    sName = self->m_sEventName;
    nFilesDone = self->m_nFilesDone;
    nFilesTotal = self->m_nFilesTotal;
    nDownloaded = self->m_nDownloaded;
    nTotal = self->m_nTotal;
  }

  v8::Local<v8::Object> payload = Nan::New<v8::Object>();
  auto set = [&payload](const char* pszKey, uint64_t nValue) {
    Nan::Set(payload, Nan::New(pszKey).ToLocalChecked(),
             Nan::New<v8::Number>(static_cast<double>(nValue)));
  };
  if (sName == "installer@retrieve-remote-file-list-progress") {
    set("downloaded", nDownloaded);
    set("total", nTotal);
  } else if (sName == "installer@update-loose-files-progress" ||
             sName == "installer@update-files-inside-p4k-progress") {
    set("filesDone", nFilesDone);
    set("filesTotal", nFilesTotal);
    set("downloaded", nDownloaded);
    set("total", nTotal);
  }

  // A local handle keeps this callback alive even if the call replaces it.
  v8::Local<v8::Function> callback = self->m_progress.GetFunction();
  v8::Local<v8::Value> argv[2] = {Nan::New(sName).ToLocalChecked(), payload};
  self->m_pAsyncResource->runInAsyncScope(Nan::GetCurrentContext()->Global(), callback, 2, argv);
}

void CInstaller::DoWork(uv_work_t* pWork) {
  auto* self = static_cast<CInstaller*>(pWork->data);
  self->m_pFailure =
      RunUpdateJob(self->m_inputs, self->m_commands, *self, *self->m_pStages, self->m_nState);
}

void CInstaller::CallCompletion(Nan::AsyncResource& resource, v8::Local<v8::Value> argv[2]) {
  resource.runInAsyncScope(Nan::GetCurrentContext()->Global(), m_completion.GetFunction(), 2, argv);
}

void CInstaller::AfterWork(uv_work_t* pWork, int) {
  auto* self = static_cast<CInstaller*>(pWork->data);
  Nan::HandleScope scope;

  // An event still waiting for delivery is dropped with the handle.
  uv_close(reinterpret_cast<uv_handle_t*>(self->m_pWakeup),
           [](uv_handle_t* pHandle) { delete reinterpret_cast<uv_async_t*>(pHandle); });
  self->m_pWakeup = nullptr;
  self->m_pStages.reset();
  // The completion callback may start the next run, which brings its own resource.
  std::unique_ptr<Nan::AsyncResource> pResource = std::move(self->m_pAsyncResource);
  self->m_bRunning = false;
  std::exception_ptr pFailure = std::move(self->m_pFailure);
  self->m_pFailure = nullptr;

  v8::Local<v8::Value> argv[2];
  if (!pFailure) {
    argv[0] = Nan::Undefined();
    argv[1] = Nan::New<v8::Object>();
    self->CallCompletion(*pResource, argv);
  } else {
    std::string sMessage;
    bool bCanceled = false;
    try {
      std::rethrow_exception(pFailure);
    } catch (const installer_cancelation_exception&) {
      bCanceled = true;
    } catch (const disk_is_full_exception&) {
      sMessage = "DISK IS FULL";
    } catch (const installer_exception& e) {
      sMessage = e.what();
    } catch (...) {
      sMessage = "Unknown Error";
    }
    if (!bCanceled) {
      argv[0] = Nan::TypeError(sMessage.c_str());
      argv[1] = Nan::Undefined();
      self->CallCompletion(*pResource, argv);
    }
  }
  pResource.reset();
  self->Unref();
}

NAN_MODULE_INIT(InitModule) { CInstaller::Init(target); }

}  // namespace
}  // namespace zyr

NODE_MODULE(ZyrDataPatcher, zyr::InitModule)
