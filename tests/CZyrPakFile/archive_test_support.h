// Shared by the archive tests: opening an archive on the test's thread, failure expectations and
// a deterministic progress window.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "CZyrPakFile/CZyrPakFile.h"
#include "errors.h"
#include "platform/platform.h"
#include "stage_listener.h"
#include "support/recording_listener.h"

namespace zyr {
namespace test {

// Opens (creating where needed) sDirectory + "/Data.p4k" on the calling thread.
inline std::unique_ptr<CZyrPakFile> OpenArchive(const std::string& sDirectory,
                                                IStageListener& listener) {
  auto pPakFile = std::make_unique<CZyrPakFile>();
  pPakFile->OpenPakFile("Data.p4k", sDirectory + "/", listener);
  return pPakFile;
}

// The failure fnAction throws, or a record of type ERROR_NONE when it throws nothing.
inline SErrorEvent CatchFailure(const std::function<void()>& fnAction) {
  try {
    fnAction();
  } catch (const SErrorEvent& error) {
    return error;
  }
  SErrorEvent none;
  ClearErrorEvent(none);
  return none;
}

inline void ExpectError(const SErrorEvent& error, int32_t nType, const std::string& sMessage,
                        const std::string& sDetail = "") {
  EXPECT_EQ(error.nType, nType);
  EXPECT_EQ(std::string(error.szMessage), sMessage);
  EXPECT_EQ(std::string(error.szDetail), sDetail);
}

// An invariant failure of the unit sUnit (its File field) in sFunction with sDescription (any
// line).
inline void ExpectUnitInvariant(const SErrorEvent& error, const std::string& sUnit,
                                const std::string& sFunction, const std::string& sDescription) {
  EXPECT_EQ(error.nType, ERROR_INVARIANT);
  const std::string sMessage = error.szMessage;
  const std::string sHead = "Error in function: " + sFunction + "\nFile: " + sUnit + "\nLine: ";
  const std::string sTail = "\nDesc: " + sDescription;
  EXPECT_EQ(sMessage.compare(0, sHead.size(), sHead), 0) << sMessage;
  EXPECT_TRUE(sMessage.size() >= sTail.size() &&
              sMessage.compare(sMessage.size() - sTail.size(), sTail.size(), sTail) == 0)
      << sMessage;
}

// An invariant failure of the archive unit.
inline void ExpectInvariant(const SErrorEvent& error, const std::string& sFunction,
                            const std::string& sDescription) {
  ExpectUnitInvariant(error, "zyr_data_patcher\\src\\CZyrPakFile", sFunction, sDescription);
}

// After this, the next event offered to the listener's NotifyThrottled is forwarded.
inline void OpenProgressWindow(IStageListener& listener) {
  listener.ProgressThrottle().ShouldForward();
  platform::SleepMilliseconds(120);
}

inline std::string SharingViolationMessage() {
  return "OpenFileHandle::CreateFile failed with \" The process cannot access the file because it "
         "is being used by another process (0x20)\"";
}

}  // namespace test
}  // namespace zyr
