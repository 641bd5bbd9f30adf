/*
 * Starts a program with fork and execv, exchanges text with it over pipes and ends it again;
 * temporary directories, whole-file access and a PATH search come with it. Start ends an earlier
 * child first and learns over an extra pipe whether the exec worked. m_nPid is positive from the
 * fork until ReapIfEnded has waited for the child, and Stop and Running rely on that. Output read
 * beyond a newline waits in m_sPending for the next ReadLine.
 */
#include "child_process.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zyr {
namespace test {

namespace {

// The -1 makes a second call do nothing, which closeAll and Stop rely on.
void CloseFd(int* pFd) {
  if (*pFd >= 0) close(*pFd);
  *pFd = -1;
}

// Returns 0 even when the removal fails, so nftw goes on with the other entries.
int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*) {
  remove(szPath);
  return 0;
}

}  // namespace

bool ProcessAlive(pid_t nPid) {
  // kill would take zero or a negative number as a process group.
  if (nPid <= 0) return false;
  // Signal 0 only tests for the process. A refusal for lack of permission still means that it
  // exists.
  if (kill(nPid, 0) != 0 && errno == ESRCH) return false;
  // A zombie has ended; only its parent's wait is missing.
  std::string sStat;
  if (!ReadWholeFile("/proc/" + std::to_string(nPid) + "/stat", &sStat)) return false;
  // The name stands in parentheses and may contain some itself, so the last one counts: in "812
  // (a) b) Z" the state is the Z two places after it.
  const size_t nParen = sStat.rfind(')');
  return nParen == std::string::npos || nParen + 2 >= sStat.size() || sStat[nParen + 2] != 'Z';
}

CTempDir::CTempDir(const std::string& sPrefix) {
  const char* szBase = getenv("TMPDIR");
  std::string sTemplate = std::string(szBase && *szBase ? szBase : "/tmp") + "/" + sPrefix + "XXXXXX";
  // mkdtemp replaces the X's in place. On failure m_sPath stays empty and Remove has nothing to
  // do.
  if (mkdtemp(sTemplate.data()) != nullptr) m_sPath = sTemplate;
}

CTempDir::~CTempDir() { Remove(); }

void RemoveTree(const std::string& sPath) {
  // FTW_DEPTH visits content before its directory, which must be empty to go; FTW_PHYS keeps the
  // walk from following symbolic links.
  if (!sPath.empty()) nftw(sPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void CTempDir::Remove() {
  RemoveTree(m_sPath);
  m_sPath.clear();
}

bool CChildProcess::Start(const std::vector<std::string>& vArgv, const SChildOptions& options,
                          std::string* pError) {
  Stop();
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> vArgs;
  for (const std::string& sArg : vArgv) vArgs.push_back(const_cast<char*>(sArg.c_str()));
  vArgs.push_back(nullptr);

  int fdIn[2] = {-1, -1}, fdOut[2] = {-1, -1}, fdExec[2] = {-1, -1};
  // With O_CLOEXEC these descriptors vanish at the exec. The copies dup2 makes on 0 and 1 lack the
  // flag and stay; stderr is inherited.
  const int fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  bool bPipes = fdNull >= 0 && pipe2(fdExec, O_CLOEXEC) == 0;
  if (bPipes && options.bPipeStdin) bPipes = pipe2(fdIn, O_CLOEXEC) == 0;
  if (bPipes && options.bPipeStdout) bPipes = pipe2(fdOut, O_CLOEXEC) == 0;
  auto closeAll = [&] {
    for (int* pFd : {&fdIn[0], &fdIn[1], &fdOut[0], &fdOut[1], &fdExec[0], &fdExec[1]}) CloseFd(pFd);
    if (fdNull >= 0) close(fdNull);
  };
  if (!bPipes) {
    *pError = std::string("pipe: ") + strerror(errno);
    closeAll();
    return false;
  }

  const pid_t nParent = getpid();
  const pid_t nPid = fork();
  if (nPid < 0) {
    *pError = std::string("fork: ") + strerror(errno);
    closeAll();
    return false;
  }
  if (nPid == 0) {
    // Asks for SIGTERM when the parent ends, so a test that dies does not leave its child running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != nParent) _exit(127);  // the parent ended before the line above
    dup2(options.bPipeStdin ? fdIn[0] : fdNull, 0);
    dup2(options.bPipeStdout ? fdOut[1] : fdNull, 1);
    execv(vArgs[0], vArgs.data());
    const int nError = errno;
    (void)!write(fdExec[1], &nError, sizeof(nError));
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }

  m_nPid = nPid;
  m_nWaitStatus = -1;
  // The exec pipe closes on a successful exec; otherwise it carries the child's errno.
  CloseFd(&fdExec[1]);
  // The parent's own write end had to be closed first, or this read would never see the end of the
  // pipe.
  int nExecError = 0;
  ssize_t nRead;
  do {
    nRead = read(fdExec[0], &nExecError, sizeof(nExecError));
  } while (nRead < 0 && errno == EINTR);
  CloseFd(&fdExec[0]);
  // Stop left both members at -1, so the swap keeps the parent's ends and closeAll closes the
  // child's. A write end left open here would hide the end of the child's output.
  std::swap(m_fdStdin, fdIn[1]);
  std::swap(m_fdStdout, fdOut[0]);
  closeAll();
  if (nRead == static_cast<ssize_t>(sizeof(nExecError))) {
    *pError = "cannot run " + vArgv[0] + ": " + strerror(nExecError);
    Stop();
    return false;
  }
  return true;
}

// True when no child is left to wait for. WNOHANG asks and returns at once; 0 blocks until the
// child ends.
bool CChildProcess::ReapIfEnded(int nOptions) {
  if (m_nPid <= 0) return true;
  int nStatus = 0;
  pid_t nResult;
  do {
    nResult = waitpid(m_nPid, &nStatus, nOptions);
  } while (nResult < 0 && errno == EINTR);
  if (nResult == 0) return false;
  if (nResult == m_nPid) m_nWaitStatus = nStatus;
  // Forgotten even when waitpid fails, since the system may give a reaped number to another
  // process.
  m_nPid = -1;
  return true;
}

bool CChildProcess::Running() { return !ReapIfEnded(WNOHANG); }

// The timeout covers the whole call. Complete lines already buffered are returned before the clock
// is checked: after "a\nb" arrives, "a" is returned and "b" waits.
bool CChildProcess::ReadLine(std::string* pLine, int nTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (m_fdStdout >= 0) {
    const size_t nNewline = m_sPending.find('\n');
    if (nNewline != std::string::npos) {
      *pLine = m_sPending.substr(0, nNewline);
      m_sPending.erase(0, nNewline + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd = {m_fdStdout, POLLIN, 0};
    const int nReady = poll(&pfd, 1, static_cast<int>(left.count()));
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady <= 0) return false;
    char buffer[512];
    const ssize_t nRead = read(m_fdStdout, buffer, sizeof(buffer));
    if (nRead < 0 && errno == EINTR) continue;
    // At the end of output an unfinished last line stays in m_sPending and is not returned.
    if (nRead <= 0) return false;
    m_sPending.append(buffer, static_cast<size_t>(nRead));
  }
  return false;
}

bool CChildProcess::WriteStdin(const std::string& sText) {
  if (m_fdStdin < 0) return false;
  // A child that has ended must fail the write, not end the test process.
  static const bool s_bPipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)s_bPipeSignalIgnored;
  // A pipe may take only part of the text, so the rest is offered again.
  for (size_t nDone = 0; nDone < sText.size();) {
    const ssize_t n = write(m_fdStdin, sText.data() + nDone, sText.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

void CChildProcess::CloseStdin() { CloseFd(&m_fdStdin); }

void CChildProcess::CloseStdout() { CloseFd(&m_fdStdout); }

// Closing stdin lets a child that reads it see the end of input. SIGTERM follows, and after
// nGraceMs SIGKILL, which cannot be caught, so the blocking wait returns.
void CChildProcess::Stop(int nGraceMs) {
  CloseStdin();
  CloseStdout();
  if (m_nPid <= 0) return;
  kill(m_nPid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nGraceMs);
  while (!ReapIfEnded(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_nPid, SIGKILL);
      ReapIfEnded(0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string FindOnPath(const std::string& sName) {
  const char* szPath = getenv("PATH");
  std::stringstream path(szPath ? szPath : "/usr/local/bin:/usr/bin:/bin");
  std::string sDir;
  while (std::getline(path, sDir, ':')) {
    // An empty PATH element means the current directory.
    const std::string sCandidate = (sDir.empty() ? "." : sDir) + "/" + sName;
    if (access(sCandidate.c_str(), X_OK) == 0) return sCandidate;
  }
  return {};
}

bool ReadWholeFile(const std::string& sPath, std::string* pText) {
  std::ifstream file(sPath, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  // Reads to the end without asking for a size, which also suits /proc files. An empty file gives
  // empty text and true.
  text << file.rdbuf();
  *pText = text.str();
  return true;
}

bool WriteWholeFile(const std::string& sPath, const std::string& sText) {
  std::ofstream file(sPath, std::ios::binary | std::ios::trunc);
  file << sText;
  // Flushed before the check, so errors in buffered data and a failed open both give false.
  return static_cast<bool>(file.flush());
}

}  // namespace test
}  // namespace zyr
