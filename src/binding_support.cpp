#include "binding_support.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace zyr {
namespace {

char g_completionMark;

constexpr uint32_t kExitGraceMs = 5000;

// The jobs still going, in every environment of the process. process.exit() tears no environment
// down, so nothing else would stop them: at exit each is cancelled and given a moment to reach a
// safe point, instead of being cut off while the process unloads its libraries.
class CRunningJobs {
 public:
  static CRunningJobs& Instance() {
    static CRunningJobs* const s_pInstance = new CRunningJobs();  // still needed at exit
    return *s_pInstance;
  }
  void Add(const std::shared_ptr<SJobThread>& pJob) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(pJob);
  }
  void Remove(const SJobThread* pJob) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
      if (it->lock().get() != pJob) continue;
      m_jobs.erase(it);
      return;
    }
  }
  void CancelAndWait(uint32_t nMilliseconds) {
    std::vector<std::shared_ptr<SJobThread>> jobs;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto& weak : m_jobs)
        if (auto pJob = weak.lock()) jobs.push_back(pJob);
    }
    for (const auto& pJob : jobs) pJob->pCommands->Push(SJobCommand{JOB_COMMAND_CANCEL, 0});
    const uint64_t nDeadline = platform::MonotonicNanoseconds() + uint64_t(nMilliseconds) * 1000000;
    for (const auto& pJob : jobs) {
      const uint64_t nNow = platform::MonotonicNanoseconds();
      if (nNow >= nDeadline || !pJob->finished.Wait(uint32_t((nDeadline - nNow) / 1000000))) break;
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::weak_ptr<SJobThread>> m_jobs;
};

void FinalizeJob(napi_env, void* pData, void*) {
  auto* pHolder = static_cast<std::shared_ptr<SJobThread>*>(pData);
  SJobThread& job = **pHolder;
  // The channel ends before the job only when its environment is torn down (a worker stopped):
  // stop the job and wait for it, so that it never calls into the environment again.
  if (!job.bJobDone) job.pCommands->Push(SJobCommand{JOB_COMMAND_CANCEL, 0});
  job.finished.Wait(platform::kInfinite);
  delete pHolder;
}

}  // namespace

std::string ToUtf8(const Napi::Value& value) {
  try {
    return value.ToString().Utf8Value();
  } catch (const Napi::Error&) {
    throw SScriptFailure{};
  }
}

void RefuseNul(const std::string& sText, const char* pszMessage) {
  if (sText.find('\0') != std::string::npos) throw installer_exception(pszMessage);
}

void CallScript(Napi::Env env, const Napi::Function& function,
                std::initializer_list<napi_value> args) {
  // Raw calls: a wrapped failure would build an error object, which aborts the process once the
  // environment has stopped running script (process.exit() or terminate() in a worker).
  napi_value global = nullptr;
  napi_value result = nullptr;
  if (napi_get_global(env, &global) != napi_ok) return;
  if (napi_call_function(env, global, function, args.size(), args.begin(), &result) == napi_ok)
    return;
  bool bPending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &bPending) != napi_ok || !bPending ||
      napi_get_and_clear_last_exception(env, &exception) != napi_ok)
    return;
  // A stopping environment leaves no exception worth reporting, and no one to report it to.
  if (ScriptCanRun(env)) napi_fatal_exception(env, exception);
}

bool ScriptCanRun(Napi::Env env) {
  // Setting a property runs the checks every call into script makes, without running any.
  napi_value object = nullptr;
  return napi_create_object(env, &object) == napi_ok &&
         napi_set_named_property(env, object, "probe", object) == napi_ok;
}

const char* FailureCode(const std::exception_ptr& pFailure) {
  try {
    std::rethrow_exception(pFailure);
  } catch (const disk_is_full_exception&) {
    return "ERR_DISK_FULL";
  } catch (const installer_exception& e) {
    const std::string sText = e.what();
    const auto has = [&sText](const char* psz) { return sText.find(psz) != std::string::npos; };
    switch (e.ErrorType()) {
      case ERROR_NETWORK:
      case ERROR_NETWORK_401:
      case ERROR_NETWORK_403:
      case ERROR_NETWORK_404:
        // The records keep libcurl's text only; its TLS failures all name the layer.
        return has("SSL") || has("TLS") || has("certificate") || has("schannel") ? "ERR_TLS"
                                                                                 : "ERR_NETWORK";
      case ERROR_DISK_FULL:
        return "ERR_DISK_FULL";
      case ERROR_FILE_IN_USE:
        return "ERR_IN_USE";
      case ERROR_NO_SECTOR_SIZE:
      case ERROR_SECTOR_SIZE_GROWN:
        return "ERR_IO";
      case ERROR_IO:
        // The archive's lock held by another opener comes as the system's sharing-violation text.
        return has("being used by another process") ? "ERR_IN_USE" : "ERR_IO";
      case ERROR_JSON:
      case ERROR_CORRUPT_MANIFEST:
        return "ERR_CORRUPT_MANIFEST";
      case ERROR_P4K:
        return "ERR_CORRUPT_ARCHIVE";
      case ERROR_DECOMPRESSION:  // content that does not match its record
        return "ERR_INTEGRITY";
      default:
        return "ERR_INTERNAL";
    }
  } catch (...) {
    return "ERR_INTERNAL";
  }
}

Napi::Value FailureError(Napi::Env env, const std::string& sMessage, const char* pszCode) {
  Napi::Error error = Napi::TypeError::New(env, sMessage);
  error.Set("code", Napi::String::New(env, pszCode));
  return error.Value();
}

void* JobCompletionMark() { return &g_completionMark; }

bool CreateJobChannel(Napi::Env env, const char* pszName, const std::shared_ptr<SJobThread>& pJob,
                      napi_threadsafe_function_call_js pfnCall, void* pContext) {
  auto* pHolder = new std::shared_ptr<SJobThread>(pJob);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, Napi::String::New(env, pszName), 0,
                                      1, pHolder, &FinalizeJob, pContext, pfnCall,
                                      &pJob->tsfn) != napi_ok) {
    delete pHolder;
    return false;
  }
  return true;
}

bool StartJobThread(const std::shared_ptr<SJobThread>& pJob, std::function<void()> fnBody) {
  // Registered before the thread exists, so that the thread's own removal always comes after.
  CRunningJobs::Instance().Add(pJob);
  const bool bStarted = platform::StartDetachedThread([pJob, fnBody = std::move(fnBody)] {
    fnBody();
    SJobThread& job = *pJob;
    job.bJobDone = true;
    // Queued behind every call of the job, so script sees them all before the completion.
    napi_call_threadsafe_function(job.tsfn, JobCompletionMark(), napi_tsfn_nonblocking);
    napi_release_threadsafe_function(job.tsfn, napi_tsfn_release);
    CRunningJobs::Instance().Remove(&job);
    job.finished.Set();
  });
  if (!bStarted) {
    CRunningJobs::Instance().Remove(pJob.get());
    pJob->bJobDone = true;
    pJob->finished.Set();
    napi_release_threadsafe_function(pJob->tsfn, napi_tsfn_abort);
  }
  return bStarted;
}

void CancelRunningJobsAtExit() {
  static std::once_flag s_exitHook;
  std::call_once(s_exitHook, [] {
    atexit([] { CRunningJobs::Instance().CancelAndWait(kExitGraceMs); });
  });
}

}  // namespace zyr
