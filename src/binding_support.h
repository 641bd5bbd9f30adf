// What the module's bindings share: script values as text, calls into script, and jobs that run
// on threads of their own and report to the script thread that started them.
#pragma once

#include <napi.h>

#include <atomic>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "stage_listener.h"

namespace zyr {

// A conversion that ran script (a getter, a toString) and threw.
struct SScriptFailure {};

// The value as script turns it into text (String(value)), in UTF-8. Throws SScriptFailure.
std::string ToUtf8(const Napi::Value& value);

// Throws installer_exception(pszMessage) when sText holds a NUL byte: the system would cut a path
// or URL there and reach another one.
void RefuseNul(const std::string& sText, const char* pszMessage);

// The stable code script reads beside the message of the failure that ended a run: ERR_NETWORK,
// ERR_TLS, ERR_DISK_FULL, ERR_IN_USE, ERR_CORRUPT_MANIFEST, ERR_CORRUPT_ARCHIVE, ERR_INTEGRITY,
// ERR_IO or ERR_INTERNAL.
const char* FailureCode(const std::exception_ptr& pFailure);

// The TypeError a completion callback gets: sMessage, and pszCode as its code property.
Napi::Value FailureError(Napi::Env env, const std::string& sMessage, const char* pszCode);

// False once the environment has stopped running script (a worker that called process.exit() or
// is being terminated): no object may be made or called then.
bool ScriptCanRun(Napi::Env env);

// Calls a script function with the global object as receiver. An exception it throws takes the
// runtime's path for exceptions of asynchronous callbacks ('uncaughtException').
void CallScript(Napi::Env env, const Napi::Function& function,
                std::initializer_list<napi_value> args);

// A job on a thread of its own, with the thread-safe function through which it reaches the script
// thread. The thread-safe function holds the job until its thread has ended. When the process
// exits, every job still running is cancelled and given a few seconds to reach a safe point; when
// the environment that started it is torn down, the job is cancelled and waited for, so that it
// never calls into that environment again.
struct SJobThread {
  virtual ~SJobThread() = default;
  CCommandQueue* pCommands = nullptr;  // where those cancels go
  napi_threadsafe_function tsfn = nullptr;
  std::atomic<bool> bJobDone{false};
  platform::CEvent finished{platform::CEvent::EReset::kManual};
};

// The data of the call that ends a job; every other call is the job's own.
void* JobCompletionMark();

// Makes pJob's thread-safe function on env; pfnCall receives pContext (the job as its binding
// knows it). False when the runtime refuses.
bool CreateJobChannel(Napi::Env env, const char* pszName, const std::shared_ptr<SJobThread>& pJob,
                      napi_threadsafe_function_call_js pfnCall, void* pContext);

// Starts fnBody on a new thread; when it returns, the job's completion call is queued behind
// every call the job made, the channel is released and the job counts as finished. False when no
// thread could be started: the channel is then aborted and the job finished.
bool StartJobThread(const std::shared_ptr<SJobThread>& pJob, std::function<void()> fnBody);

// Arms the process-exit rule above, once per loaded module.
void CancelRunningJobsAtExit();

}  // namespace zyr
