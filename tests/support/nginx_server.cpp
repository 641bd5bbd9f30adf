/*
 * Runs nginx as a child process from a configuration generated in a temporary directory, and reads
 * its access log back as structured entries. The constructor checks its inputs before anything is
 * started, then calls Launch until the server answers, a launch fails for good, or the attempts
 * run out. Each launch picks a new port, rewrites the configuration and polls the child until it
 * is ready or has exited. The configuration, logs and pid file share the one directory, so it has
 * to outlive the child.
 */
#include "nginx_server.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "loopback.h"

namespace zyr {
namespace test {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kPortAttempts = 5;

// Replaces each @NAME@ found in values: with PORT as 8080, "listen @PORT@;" becomes "listen
// 8080;". For an unknown name only the text up to its first '@' is copied, and the search resumes
// right behind it, so the second '@' may open a real placeholder: "a@b@PORT@" becomes "a@b8080".
// Inserted values are not scanned again.
std::string FillTemplate(const std::string& sTemplate, const std::map<std::string, std::string>& values) {
  std::string sOut;
  size_t nPos = 0;
  while (true) {
    const size_t nOpen = sTemplate.find('@', nPos);
    const size_t nClose = nOpen == std::string::npos ? nOpen : sTemplate.find('@', nOpen + 1);
    // Without a closing '@' the rest of the template is copied unchanged.
    if (nClose == std::string::npos) break;
    const auto it = values.find(sTemplate.substr(nOpen + 1, nClose - nOpen - 1));
    if (it == values.end()) {
      sOut.append(sTemplate, nPos, nOpen + 1 - nPos);
      nPos = nOpen + 1;
      continue;
    }
    sOut.append(sTemplate, nPos, nOpen - nPos).append(it->second);
    nPos = nClose + 1;
  }
  return sOut.append(sTemplate, nPos, std::string::npos);
}

// The cache status goes into an add_header directive without quotes, where a space or ';' would
// change the configuration.
bool IsToken(const std::string& sText) {
  if (sText.empty()) return false;
  for (char c : sText) {
    // isalnum is undefined for negative values other than EOF, hence the cast for bytes above 127.
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

CNginxServer::CNginxServer(const std::string& sRoot, const SNginxOptions& options) {
  std::string sBinary = options.sBinary;
  if (sBinary.empty()) sBinary = getenv("ZYR_NGINX") ? getenv("ZYR_NGINX") : "/usr/sbin/nginx";
  if (access(sBinary.c_str(), X_OK) != 0) {
    m_eStatus = EServerStatus::kUnavailable;
    m_sError = "nginx not found at " + sBinary + " (install nginx-light)";
    return;
  }
  // The configuration quotes the root; these would end the quote or start a variable.
  if (sRoot.empty() || sRoot[0] != '/' || sRoot.find_first_of("\"$\\\n;{}") != std::string::npos) {
    m_sError = "nginx root must be an absolute path without quotes, '$', '\\', ';' or braces: " + sRoot;
    return;
  }
  if (!options.sCacheStatus.empty() && !IsToken(options.sCacheStatus)) {
    m_sError = "cache status must be a single token: " + options.sCacheStatus;
    return;
  }
  if (m_tempDir.Path().empty()) {
    m_sError = "cannot create a temporary directory for nginx";
    return;
  }
  // Another process can take the port between FreeLoopbackPort's return and nginx's bind, so that
  // one failure is retried with a new port. Other failures would repeat and end the start at once.
  for (int nAttempt = 0; nAttempt < kPortAttempts; ++nAttempt) {
    switch (Launch(sBinary, sRoot, options)) {
      case ELaunch::kStarted:
        m_eStatus = EServerStatus::kRunning;
        m_sError.clear();
        return;
      case ELaunch::kPortTaken:
        continue;
      case ELaunch::kFailed:
        // The useful part of the error log is already in m_sError, so the directory can go.
        m_tempDir.Remove();
        return;
    }
  }
  m_sError = "nginx: no free port after " + std::to_string(kPortAttempts) + " attempts";
  m_tempDir.Remove();
}

CNginxServer::ELaunch CNginxServer::Launch(const std::string& sBinary, const std::string& sRoot,
                                           const SNginxOptions& options) {
  const std::string& sDir = m_tempDir.Path();
  m_nPort = FreeLoopbackPort();
  std::string sTemplate;
  if (m_nPort == 0 || !ReadWholeFile(std::string(ZYR_TEST_SERVERS_DIR) + "/nginx.conf.in", &sTemplate)) {
    m_sError = m_nPort == 0 ? "no free port" : "cannot read nginx.conf.in";
    return ELaunch::kFailed;
  }
  // With nWorkers at 0 the master is off and WORKERS is still filled in as 1; with 2 the master is
  // on and WORKERS is 2.
  const std::string sConfig = FillTemplate(sTemplate, {
      {"DIR", sDir},
      {"PORT", std::to_string(m_nPort)},
      {"ROOT", sRoot},
      {"MASTER", options.nWorkers > 0 ? "on" : "off"},
      {"WORKERS", std::to_string(options.nWorkers > 0 ? options.nWorkers : 1)},
      {"CACHE_HEADER", options.sCacheStatus.empty()
                           ? std::string()
                           : "add_header X-Cache-Status " + options.sCacheStatus + " always;"},
      {"LIMIT_RATE", ""},
  });
  const std::string sErrorLog = sDir + "/error.log";
  const std::string sPidFile = sDir + "/nginx.pid";
  // Attempts share the directory. An old error log could make a later failure look like a taken
  // port, and an old pid file could pass the readiness check before this child is up.
  unlink(sErrorLog.c_str());
  unlink(sPidFile.c_str());
  if (!WriteWholeFile(sDir + "/nginx.conf", sConfig)) {
    m_sError = "cannot write " + sDir + "/nginx.conf";
    return ELaunch::kFailed;
  }
  if (!m_child.Start({sBinary, "-p", sDir, "-e", sErrorLog, "-c", sDir + "/nginx.conf"}, {}, &m_sError)) {
    return ELaunch::kFailed;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // The child's exit is checked first, so a failed bind is reported at once instead of waiting
    // out the deadline.
    if (!m_child.Running()) {
      std::string sLog;
      ReadWholeFile(sErrorLog, &sLog);
      if (sLog.find("Address already in use") != std::string::npos) return ELaunch::kPortTaken;
      m_sError = "nginx exited at start: " + sLog;
      return ELaunch::kFailed;
    }
    // nginx writes its pid file only after it has bound the port.
    if (access(sPidFile.c_str(), F_OK) == 0 && LoopbackAnswers(m_nPort)) return ELaunch::kStarted;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string sLog;
  ReadWholeFile(sErrorLog, &sLog);
  m_sError = "nginx did not answer within " + std::to_string(kStartTimeoutMs) + " ms: " + sLog;
  // The child is still running here and must end before the constructor removes its directory.
  m_child.Stop();
  return ELaunch::kFailed;
}

// Parses the line /store/ab "bytes=10-" 206 90 into path /store/ab, range bytes=10-, status 206
// and 90 body bytes. Read the log before Stop, which removes it.
std::vector<SAccessLogEntry> CNginxServer::AccessLog() const {
  std::vector<SAccessLogEntry> arrEntries;
  std::string sLog;
  if (!ReadWholeFile(m_tempDir.PathOf("access.log"), &sLog)) return arrEntries;
  // Lines: <uri> "<range>" <status> <bytes>; nginx writes "-" for a missing header.
  for (size_t nPos = 0; nPos < sLog.size();) {
    size_t nEnd = sLog.find('\n', nPos);
    // A last line without a newline runs to the end of the text; nPos then passes the size and
    // ends the loop.
    if (nEnd == std::string::npos) nEnd = sLog.size();
    const std::string sLine = sLog.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    const size_t nOpen = sLine.find(" \"");
    const size_t nClose = nOpen == std::string::npos ? nOpen : sLine.find("\" ", nOpen + 2);
    // A line without the quoted range field is skipped, not reported.
    if (nClose == std::string::npos) continue;
    SAccessLogEntry entry;
    entry.sPath = sLine.substr(0, nOpen);
    entry.sRange = sLine.substr(nOpen + 2, nClose - nOpen - 2);
    if (entry.sRange == "-") entry.sRange.clear();
    // Skips the closing quote and the space behind it; atoi stops at the next space.
    entry.nStatus = atoi(sLine.c_str() + nClose + 2);
    // The byte count is whatever follows the last space on the line.
    const size_t nBytes = sLine.rfind(' ');
    entry.nBodyBytes = strtoull(sLine.c_str() + nBytes + 1, nullptr, 10);
    arrEntries.push_back(entry);
  }
  return arrEntries;
}

// The child goes first because it uses files in the directory. The destructor needs this call too:
// members of this class are destroyed before those of its base, so m_tempDir would otherwise
// vanish under a running nginx.
void CNginxServer::Stop() {
  m_child.Stop();
  m_tempDir.Remove();
  if (m_eStatus == EServerStatus::kRunning) m_eStatus = EServerStatus::kStopped;
}

}  // namespace test
}  // namespace zyr
