/*
 * Starts a Node program as a child process, learns its port from one line of the child's stdout,
 * then scripts it and reads its log over HTTP on loopback. The constructor does the whole start
 * and never retries; its outcome is left in the status and error text. Scripts and log queries go
 * through Control, which refuses to send unless the status is running.
 */
#include "fault_server.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "loopback.h"

namespace zyr {
namespace test {

namespace {

constexpr int kStartTimeoutMs = 10000;

// Empty fields between tabs are kept, so positions stay fixed: "GET\t/a\t\t-\t1" gives five
// fields, the third empty. An empty line gives no fields.
std::vector<std::string> SplitTabs(const std::string& sLine) {
  std::vector<std::string> vFields;
  std::stringstream line(sLine);
  std::string sField;
  while (std::getline(line, sField, '\t')) vFields.push_back(sField);
  return vFields;
}

}  // namespace

CFaultServer::CFaultServer(const SFaultServerOptions& options) {
  std::string sNode = options.sNode;
  if (sNode.empty()) sNode = getenv("ZYR_NODE") ? getenv("ZYR_NODE") : FindOnPath("node");
  if (sNode.empty() || access(sNode.c_str(), X_OK) != 0) {
    m_eStatus = EServerStatus::kUnavailable;
    m_sError = "node not found" + (sNode.empty() ? std::string(" on PATH") : " at " + sNode);
    return;
  }
  std::vector<std::string> vArgv = {sNode, std::string(ZYR_TEST_SERVERS_DIR) + "/fault_server.js",
                                    "--idle-ms", std::to_string(options.nIdleMs),
                                    "--max-requests", std::to_string(options.nMaxRequests)};
  if (!options.sRoot.empty()) {
    vArgv.push_back("--root");
    vArgv.push_back(options.sRoot);
  }
  SChildOptions childOptions;
  childOptions.bPipeStdin = true;  // its end tells the server that we are gone
  childOptions.bPipeStdout = true;
  if (!m_child.Start(vArgv, childOptions, &m_sError)) return;

  // The server's one line on stdout: {"port":N}.
  std::string sLine;
  const std::string sKey = "\"port\":";
  // A timeout and a line without the key both end as npos, and so as port 0 below.
  const size_t nKey = m_child.ReadLine(&sLine, kStartTimeoutMs) ? sLine.find(sKey) : std::string::npos;
  // atoi stops at the first character that is not a digit, so {"port":8123} gives 8123.
  m_nPort = nKey == std::string::npos ? 0 : static_cast<uint16_t>(atoi(sLine.c_str() + nKey + sKey.size()));
  m_child.CloseStdout();
  if (m_nPort == 0) {
    m_sError = "fault server did not report its port (got \"" + sLine + "\")";
    m_child.Stop();
    return;
  }
  m_eStatus = EServerStatus::kRunning;
}

bool CFaultServer::Control(const std::string& sMethod, const std::string& sTarget,
                           const std::string& sBody, std::string* pBody, std::string* pError) {
  std::string sError;
  SHttpReply reply;
  bool bOk = m_eStatus == EServerStatus::kRunning;
  if (!bOk) sError = "fault server is not running";
  if (bOk) bOk = HttpExchange(m_nPort, sMethod, sTarget, sBody, &reply, &sError);
  // Any status but 200 counts as failure, with the reply body kept as the reason.
  if (bOk && reply.nStatus != 200) {
    sError = "fault server answered " + std::to_string(reply.nStatus) + ": " + reply.sBody;
    bOk = false;
  }
  // *pBody is written only on success and *pError only on failure; either pointer may be null.
  if (bOk && pBody) *pBody = reply.sBody;
  if (!bOk && pError) *pError = sError;
  return bOk;
}

bool CFaultServer::SetScript(const std::string& sJson, std::string* pError) {
  return Control("POST", "/__script", sJson, nullptr, pError);
}

std::vector<SRecordedRequest> CFaultServer::Requests(std::string* pError) {
  std::string sLog;
  std::vector<SRecordedRequest> vRequests;
  // An empty result means no requests or a failed query; only *pError tells them apart.
  if (!Control("GET", "/__log?format=tsv", "", &sLog, pError)) return vRequests;
  std::stringstream lines(sLog);
  std::string sLine;
  while (std::getline(lines, sLine)) {
    const std::vector<std::string> vFields = SplitTabs(sLine);
    SRecordedRequest request;
    // A short line leaves the remaining members at their defaults.
    if (vFields.size() > 0) request.sMethod = vFields[0];
    if (vFields.size() > 1) request.sPath = vFields[1];
    if (vFields.size() > 2) request.sQuery = vFields[2];
    if (vFields.size() > 3 && vFields[3] != "-") request.sRange = vFields[3];
    if (vFields.size() > 4) request.nAttempt = static_cast<unsigned>(atoi(vFields[4].c_str()));
    vRequests.push_back(request);
  }
  return vRequests;
}

std::string CFaultServer::RequestsJson(std::string* pError) {
  std::string sLog;
  // The result can be ignored because a failure leaves sLog empty.
  Control("GET", "/__log", "", &sLog, pError);
  return sLog;
}

void CFaultServer::Stop() {
  m_child.Stop();
  // Only a running server becomes stopped, so a failed start keeps its status and a second call
  // changes nothing.
  if (m_eStatus == EServerStatus::kRunning) m_eStatus = EServerStatus::kStopped;
}

}  // namespace test
}  // namespace zyr
