// Script binding of the module's earlier build: one function, install, that brings an
// installation up to date and calls back once.
//
// Calls are taken one at a time per environment: a call made while another one runs waits for
// it to end. Each runs on a thread of its own with a thread-safe function that brings its end back
// to the script thread; the job never touches a script object.
#include <napi.h>

#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "binding_support.h"
#include "job/install_job.h"

namespace zyr {
namespace {

// What a successful install hands to its callback.
constexpr double kInstallSucceeded = 10;

// One install call. The job thread uses everything but the script references, which stay with
// the environment's queue.
struct SInstallRun final : SJobThread {
  SInstallInputs inputs;
  // The refusal of the call's arguments; such a call runs no job and fails with it.
  std::string sArgumentFailure;
  // Nothing but the cancel of a process or an environment that ends comes here.
  CCommandQueue commands;
  std::unique_ptr<IInstallStages> pStages;
  std::exception_ptr pFailure;
  SExtraStoreReport report;
};

struct SQueuedCall {
  std::shared_ptr<SInstallRun> pRun;
  Napi::FunctionReference callback;
  Napi::FunctionReference progressCallback;  // kept with the call, never called
};

// The environment's calls: the running one and those waiting for it, in call order.
struct SInstallQueue {
  std::deque<SQueuedCall> arrWaiting;
  SQueuedCall active;  // its pRun is null while nothing runs
};

// A property of one of the call's objects; SScriptFailure when a getter throws.
Napi::Value ReadProperty(const Napi::Object& object, const char* pszKey) {
  try {
    return object.Get(pszKey);
  } catch (const Napi::Error&) {
    throw SScriptFailure{};
  }
}

bool IsMissing(const Napi::Value& value) { return value.IsUndefined() || value.IsNull(); }

// A text that must be given: pszMissing when the value is undefined or null (or, with
// bRefuseEmpty, empty), pszNul when it holds a NUL byte.
std::string ReadText(const Napi::Value& value, const char* pszMissing, const char* pszNul,
                     bool bRefuseEmpty) {
  if (IsMissing(value)) throw installer_exception(pszMissing);
  std::string sText = ToUtf8(value);
  if (bRefuseEmpty && sText.empty()) throw installer_exception(pszMissing);
  RefuseNul(sText, pszNul);
  return sText;
}

// Reads what a property getter or a conversion may throw for; pszUnreadable when one did.
template <typename Read>
void ReadArgument(const char* pszUnreadable, Read&& fnRead) {
  try {
    fnRead();
  } catch (const SScriptFailure&) {
    throw installer_exception(pszUnreadable);
  }
}

void ReadInstallation(const Napi::Value& value, SInstallInputs& inputs) {
  if (!value.IsObject()) throw installer_exception("Installation must be an object");
  ReadArgument("Installation cannot be read", [&] {
    const Napi::Object installation = value.As<Napi::Object>();
    inputs.sInstallationId = ToUtf8(ReadProperty(installation, "id"));
    inputs.sInstallationName = ToUtf8(ReadProperty(installation, "name"));
    // An empty path would mean the root, and the system would cut a path at a NUL byte.
    inputs.sInstallationPath = ReadText(ReadProperty(installation, "installationPath"),
                                        "Installation path cannot be empty",
                                        "Installation path must not contain a NUL character", true);
  });
}

void ReadStore(const Napi::Value& value, SInstallInputs& inputs) {
  if (!value.IsObject()) throw installer_exception("Store must be an object");
  ReadArgument("Store cannot be read", [&] {
    const Napi::Object store = value.As<Napi::Object>();
    inputs.sStoreUrl = ReadText(ReadProperty(store, "url"), "Store URL cannot be empty",
                                "Store URL must not contain a NUL character", false);
    inputs.sManifestId = ReadText(ReadProperty(store, "manifestId"), "Manifest id cannot be empty",
                                  "Manifest id must not contain a NUL character", false);
  });
}

void ReadExtraStores(const Napi::Value& value, SInstallInputs& inputs) {
  if (IsMissing(value)) return;
  if (!value.IsArray()) throw installer_exception("Extra stores must be an array");
  const Napi::Array stores = value.As<Napi::Array>();
  for (uint32_t i = 0; i < stores.Length(); ++i) {
    Napi::Value store;
    try {
      store = stores.Get(i);
    } catch (const Napi::Error&) {
      throw SScriptFailure{};
    }
    const char* const pszMalformed = "Extra store must be an object with path and filename";
    if (!store.IsObject()) throw installer_exception(pszMalformed);
    const char* const pszNul = "Extra store must not contain a NUL character";
    SExtraStore extra;
    extra.sPath = ReadText(ReadProperty(store.As<Napi::Object>(), "path"), pszMalformed, pszNul,
                           false);
    extra.sFileName = ReadText(ReadProperty(store.As<Napi::Object>(), "filename"), pszMalformed,
                               pszNul, false);
    inputs.arrExtraStores.push_back(std::move(extra));
  }
}

void ReadOptions(const Napi::Value& value, SInstallInputs& inputs, SQueuedCall& call) {
  if (IsMissing(value)) return;
  if (!value.IsObject()) throw installer_exception("Options must be an object");
  ReadArgument("Options cannot be read", [&] {
    const Napi::Object options = value.As<Napi::Object>();
    const Napi::Value progress = ReadProperty(options, "progressCallback");
    if (progress.IsFunction())
      call.progressCallback = Napi::Persistent(progress.As<Napi::Function>());
    ReadExtraStores(ReadProperty(options, "extraStores"), inputs);
  });
}

void StartNext(Napi::Env env, SInstallQueue& queue);

// Calls back with (undefined, 10), or with (TypeError, undefined) when sFailure is not empty; a
// run's failure carries pszCode as its code, a refused argument none.
void Complete(Napi::Env env, const Napi::FunctionReference& callback, const std::string& sFailure,
              const char* pszCode = nullptr) {
  if (sFailure.empty()) {
    CallScript(env, callback.Value(), {env.Undefined(), Napi::Number::New(env, kInstallSucceeded)});
    return;
  }
  const Napi::Value error = pszCode ? FailureError(env, sFailure, pszCode)
                                    : Napi::TypeError::New(env, sFailure).Value();
  CallScript(env, callback.Value(), {error, env.Undefined()});
}

void CallFromJob(napi_env env, napi_value, void* pContext, void*) {
  // Without an environment, or one that runs no more script, the call only drains a channel that
  // is being torn down.
  if (env == nullptr || !ScriptCanRun(Napi::Env(env))) return;
  Napi::Env scriptEnv(env);
  SInstallQueue* pQueue = scriptEnv.GetInstanceData<SInstallQueue>();
  // The only call a run makes is its completion.
  if (pQueue == nullptr || pQueue->active.pRun.get() != pContext) return;
  SQueuedCall call = std::move(pQueue->active);
  pQueue->active = SQueuedCall();
  try {
    Napi::HandleScope scope(scriptEnv);
    // The next call starts before this one reports, so that a callback that calls install again
    // queues behind the calls made before it.
    StartNext(scriptEnv, *pQueue);

    const SInstallRun& run = *call.pRun;
    if (run.pFailure)
      Complete(scriptEnv, call.callback, InstallFailureText(run.pFailure),
               FailureCode(run.pFailure));
    else
      Complete(scriptEnv, call.callback, run.sArgumentFailure);
  } catch (const Napi::Error&) {
    // A worker stopped from another thread meanwhile; nothing reaches script any more.
  }
}

void RunJob(SInstallRun& run) {
  if (!run.sArgumentFailure.empty()) return;
  run.pFailure = RunInstallJob(run.inputs, run.commands, *run.pStages, run.report);
  run.pStages.reset();
}

// Starts the oldest waiting call, if nothing runs. A call that cannot get a thread fails at once
// and the next one is tried.
void StartNext(Napi::Env env, SInstallQueue& queue) {
  while (!queue.active.pRun && !queue.arrWaiting.empty()) {
    SQueuedCall call = std::move(queue.arrWaiting.front());
    queue.arrWaiting.pop_front();
    const std::shared_ptr<SInstallRun>& pRun = call.pRun;
    SInstallRun* pJob = pRun.get();
    bool bStarted = false;
    try {
      if (pRun->sArgumentFailure.empty()) pRun->pStages = MakeInstallStages();
      bStarted = true;
    } catch (...) {
    }
    // The completion comes in a later turn of the event loop, after the call is the active one.
    bStarted = bStarted &&
               CreateJobChannel(env, "ZyrDataPatcher:install", pRun, &CallFromJob, pJob) &&
               StartJobThread(pRun, [pJob] { RunJob(*pJob); });
    if (bStarted) {
      queue.active = std::move(call);
      return;
    }
    Complete(env, call.callback, "Unable to start the install thread", "ERR_INTERNAL");
  }
}

void Install(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Without a function there is nobody to report to.
  if (!info[3].IsFunction())
    throw Napi::TypeError::New(env, "Callback parameter must be a function");
  SQueuedCall call;
  call.callback = Napi::Persistent(info[3].As<Napi::Function>());
  call.pRun = std::make_shared<SInstallRun>();
  SInstallRun& run = *call.pRun;
  run.pCommands = &run.commands;
  try {
    ReadInstallation(info[0], run.inputs);
    ReadStore(info[1], run.inputs);
    ReadOptions(info[2], run.inputs, call);
  } catch (const installer_exception& e) {
    run.sArgumentFailure = e.what();
  }
  SInstallQueue& queue = *env.GetInstanceData<SInstallQueue>();
  queue.arrWaiting.push_back(std::move(call));
  StartNext(env, queue);
}

Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  CancelRunningJobsAtExit();
  env.SetInstanceData<SInstallQueue>(new SInstallQueue());
  exports.Set("install", Napi::Function::New<Install>(env, "install"));
  return exports;
}

}  // namespace
}  // namespace zyr

using zyr::InitModule;
NODE_API_MODULE(ZyrDataPatcher, InitModule)
