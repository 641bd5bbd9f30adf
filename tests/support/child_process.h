// Child processes and temporary directories for tests, each owned by one object that ends it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zyr {
namespace test {

// True while the process exists and is not a zombie.
bool ProcessAlive(pid_t nPid);

// Removes a directory and everything in it (or a file); no error when it is not there.
void RemoveTree(const std::string& sPath);

// A directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class CTempDir {
 public:
  explicit CTempDir(const std::string& sPrefix = "zyr-test-");
  ~CTempDir();
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& Path() const { return m_sPath; }
  std::string PathOf(const std::string& sName) const { return m_sPath + "/" + sName; }
  void Remove();

 private:
  std::string m_sPath;
};

struct SChildOptions {
  // Keep a pipe on the child's stdin; closing our end tells it that we are gone.
  bool bPipeStdin = false;
  // Read the child's stdout with ReadLine; otherwise it goes to /dev/null.
  bool bPipeStdout = false;
};

// One started program. The child gets SIGTERM when the thread that started it ends (so a test
// that crashes leaves no server behind); destruction stops it by its pid and reaps it.
class CChildProcess {
 public:
  CChildProcess() = default;
  ~CChildProcess() { Stop(); }
  CChildProcess(const CChildProcess&) = delete;
  CChildProcess& operator=(const CChildProcess&) = delete;

  // Runs vArgv[0] (a path) with vArgv. False with *pError when it could not be executed.
  bool Start(const std::vector<std::string>& vArgv, const SChildOptions& options,
             std::string* pError);

  pid_t Pid() const { return m_nPid; }
  // The wait status of the child once it has been reaped; -1 before.
  int WaitStatus() const { return m_nWaitStatus; }
  // Reaps the child if it has ended; false once it has.
  bool Running();
  // Reads one line (without the newline) from the child's stdout within nTimeoutMs.
  bool ReadLine(std::string* pLine, int nTimeoutMs);
  // Writes sText to the child's stdin (SChildOptions::bPipeStdin); false when it cannot.
  bool WriteStdin(const std::string& sText);
  void CloseStdin();
  void CloseStdout();
  // SIGTERM, then SIGKILL after nGraceMs; reaps the child. Does nothing when none runs.
  void Stop(int nGraceMs = 3000);

 private:
  bool ReapIfEnded(int nOptions);

  pid_t m_nPid = -1;
  int m_nWaitStatus = -1;
  int m_fdStdin = -1;
  int m_fdStdout = -1;
  std::string m_sPending;
};

// Looks up a program on PATH; empty when it is not there.
std::string FindOnPath(const std::string& sName);

bool ReadWholeFile(const std::string& sPath, std::string* pText);
bool WriteWholeFile(const std::string& sPath, const std::string& sText);

}  // namespace test
}  // namespace zyr
