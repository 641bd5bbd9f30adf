// Small socket helpers for servers on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

namespace zyr {
namespace test {

// A port that was free a moment ago (0 on failure); the caller retries if it is taken first.
uint16_t FreeLoopbackPort();

// True when something accepts connections on 127.0.0.1:nPort.
bool LoopbackAnswers(uint16_t nPort);

struct SHttpReply {
  int nStatus = 0;
  std::string sBody;
};

// One HTTP/1.1 exchange on a fresh connection to 127.0.0.1:nPort, read to the end. For control
// requests to test servers, not for fetching data under test. False with *pError on failure.
bool HttpExchange(uint16_t nPort, const std::string& sMethod, const std::string& sTarget,
                  const std::string& sBody, SHttpReply* pReply, std::string* pError,
                  int nTimeoutMs = 10000);

}  // namespace test
}  // namespace zyr
