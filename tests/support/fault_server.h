// The fault-injecting HTTP server (tests/servers/fault_server.js) as a child process of a C++
// test. The script format is described at the top of that file.
//
//   CFaultServer server({sRoot});
//   ZYR_REQUIRE_SERVER(server);
//   ASSERT_TRUE(server.SetScript(R"({"faults": {"/store/AB..": [{"kind": "drop", "afterBytes": 10}]}})"));
//   ... fetch server.Url() + "/store/AB.." twice ...
//   EXPECT_EQ(server.Requests()[1].sRange, "bytes=10-");
#pragma once

#include <string>
#include <vector>

#include "test_server.h"

namespace zyr {
namespace test {

struct SFaultServerOptions {
  // Directory served for paths the script gives no body for; empty serves script bodies only.
  std::string sRoot;
  // The server exits after this long without a request ...
  unsigned nIdleMs = 30000;
  // ... and after this many requests, control requests included.
  unsigned nMaxRequests = 10000;
  // The node program; empty: $ZYR_NODE, else node on PATH.
  std::string sNode;
};

// One request as the server saw it.
struct SRecordedRequest {
  std::string sMethod;
  std::string sPath;   // without the query
  std::string sQuery;  // after "?", empty when there was none
  std::string sRange;  // the Range header, empty when there was none
  unsigned nAttempt = 0;  // 1 for the first request for sPath since the script was set
};

class CFaultServer : public CTestServer {
 public:
  explicit CFaultServer(const SFaultServerOptions& options = {});
  ~CFaultServer() { Stop(); }

  // Replaces the script; also restarts the attempt counts and the request log. False, with
  // the server's reason in *pError when given, when the script is refused.
  bool SetScript(const std::string& sJson, std::string* pError = nullptr);
  // The request log since the script was last set; control requests are not in it.
  std::vector<SRecordedRequest> Requests(std::string* pError = nullptr);
  // The same log as JSON, with every request's headers as well.
  std::string RequestsJson(std::string* pError = nullptr);
  // Closes the server's stdin as a vanished parent would; the server then exits by itself.
  void CloseStdin() { m_child.CloseStdin(); }
  // True once the server process has ended.
  bool Exited() { return !m_child.Running(); }
  void Stop();

 private:
  bool Control(const std::string& sMethod, const std::string& sTarget, const std::string& sBody,
               std::string* pBody, std::string* pError);
};

}  // namespace test
}  // namespace zyr
