// What the test servers have in common: a child process on 127.0.0.1, a status a test can skip
// or fail on, and stop by pid.
#pragma once

#include <cstdint>
#include <string>

#include "child_process.h"

namespace zyr {
namespace test {

enum class EServerStatus {
  kRunning,
  kUnavailable,  // a program the server needs is not installed: skip the test
  kFailed,       // the server should have started and did not: fail the test
  kStopped,
};

class CTestServer {
 public:
  CTestServer(const CTestServer&) = delete;
  CTestServer& operator=(const CTestServer&) = delete;

  EServerStatus Status() const { return m_eStatus; }
  // Why the server is not running (empty while it is).
  const std::string& Error() const { return m_sError; }
  uint16_t Port() const { return m_nPort; }
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }
  pid_t Pid() const { return m_child.Pid(); }

 protected:
  CTestServer() = default;
  ~CTestServer() = default;

  EServerStatus m_eStatus = EServerStatus::kFailed;
  std::string m_sError;
  uint16_t m_nPort = 0;
  CChildProcess m_child;
};

}  // namespace test
}  // namespace zyr

// In a test body: skips when the server's program is missing, fails when it did not start.
#define ZYR_REQUIRE_SERVER(server)                                                          \
  do {                                                                                      \
    if ((server).Status() == ::zyr::test::EServerStatus::kUnavailable)                      \
      GTEST_SKIP() << (server).Error();                                                     \
    ASSERT_EQ((server).Status(), ::zyr::test::EServerStatus::kRunning) << (server).Error(); \
  } while (0)
