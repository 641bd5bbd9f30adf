// A private nginx for tests: serves a directory on 127.0.0.1 with byte ranges and an
// X-Cache-Status header, in one process with its own temporary directory.
//
//   CNginxServer server(sRoot);
//   ZYR_REQUIRE_SERVER(server);
//   ... fetch server.Url() + "/" + sHash ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_server.h"

namespace zyr {
namespace test {

struct SNginxOptions {
  // Value of the X-Cache-Status header on every answer; empty leaves the header out.
  std::string sCacheStatus = "HIT";
  // Worker processes under a master; 0 runs a single process.
  unsigned nWorkers = 0;
  // The nginx program; empty: $ZYR_NGINX, else /usr/sbin/nginx.
  std::string sBinary;
};

// One request as the access log records it.
struct SAccessLogEntry {
  std::string sPath;   // without the query
  std::string sRange;  // the Range header, empty when there was none
  int nStatus = 0;
  uint64_t nBodyBytes = 0;  // body bytes sent
};

class CNginxServer : public CTestServer {
 public:
  // Starts serving sRoot (an absolute path); see Status() for the outcome.
  explicit CNginxServer(const std::string& sRoot, const SNginxOptions& options = {});
  ~CNginxServer() { Stop(); }

  // The instance's temporary directory (configuration, logs, pid file); gone after Stop.
  const std::string& Directory() const { return m_tempDir.Path(); }
  // The requests served so far, oldest first.
  std::vector<SAccessLogEntry> AccessLog() const;
  void Stop();

 private:
  enum class ELaunch { kStarted, kPortTaken, kFailed };
  ELaunch Launch(const std::string& sBinary, const std::string& sRoot, const SNginxOptions& options);

  CTempDir m_tempDir{"zyr-nginx-"};
};

}  // namespace test
}  // namespace zyr
