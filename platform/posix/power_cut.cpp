// The fault plan's power-cut journal. While a plan that ends the process keeps one, every file
// operation that moves data records what it replaced and what it wrote, until a completed sync of
// its file makes those bytes safe. The journal is saved as the plan ends the process; once that
// process is gone, ApplyPowerCut winds every file back to its last synced state and plays the
// unsynced operations again, keeping, dropping or tearing each write as a power cut may.
//
// Files are told apart by device and inode, and their earlier bytes read through a descriptor of
// the journal's own (a buffered one, whatever the file's handle was opened with).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/fault_hook.h"
#include "platform/posix/internal.h"

namespace zyr {
namespace platform {
namespace fault {

std::atomic<bool> g_bJournaling{false};

namespace {

constexpr char kMagic[8] = {'Z', 'Y', 'R', 'P', 'C', 'U', 'T', '1'};
// The archive's sector: devices are taken to write one whole or not at all (4Kn drives, and 512e
// drives whose physical sectors are this size), and a torn write to end at one's boundary.
constexpr uint64_t kTearUnit = 4096;

enum class EOp : uint8_t { kWrite, kZero, kLength };
enum class EOpState : uint8_t { kInFlight, kComplete, kFailed };

struct SOp {
  EOp eOp = EOp::kWrite;
  EOpState eState = EOpState::kInFlight;
  uint64_t nCompletedAt = 0;  // the journal's clock when it completed
  uint64_t nOffset = 0;       // kLength: the new length
  uint64_t nLength = 0;       // kZero: bytes zeroed
  uint64_t nOldSize = 0;      // the file's size just before
  std::string sOld;           // the bytes it replaced (kLength: those it cut off)
  std::string sNew;           // kWrite: the bytes written
};

struct SFile {
  dev_t nDevice = 0;
  ino_t nInode = 0;
  std::string sPath;
  posix::CDescriptor reader;
  std::map<uint64_t, SOp> ops;  // by sequence, oldest first
};

struct SPending {
  SFile* pFile;
  uint64_t nOp;           // 0 while a barrier is still ahead of the write
  uint64_t nSyncClock;    // the clock when a barrier was asked for
};

struct SJournal {
  std::mutex mutex;
  std::vector<std::unique_ptr<SFile>> arrFiles;
  std::unordered_map<const SAsyncWrite*, SPending> pending;
  uint64_t nNextOp = 1;
  uint64_t nClock = 0;
};

SJournal& Journal() {
  static SJournal* const s_pJournal = new SJournal();  // never destroyed: threads may still ask
  return *s_pJournal;
}

SFile* FileOf(SJournal& journal, int nFd) {
  struct stat st;
  if (fstat(nFd, &st) != 0) return nullptr;
  for (const auto& pFile : journal.arrFiles)
    if (pFile->nDevice == st.st_dev && pFile->nInode == st.st_ino) return pFile.get();
  auto pFile = std::make_unique<SFile>();
  pFile->nDevice = st.st_dev;
  pFile->nInode = st.st_ino;
  const std::string sLink = "/proc/self/fd/" + std::to_string(nFd);
  char szPath[PATH_MAX];
  const ssize_t nPath = readlink(sLink.c_str(), szPath, sizeof szPath - 1);
  if (nPath > 0) pFile->sPath.assign(szPath, static_cast<size_t>(nPath));
  pFile->reader.Reset(open(sLink.c_str(), O_RDONLY | O_CLOEXEC));
  if (!pFile->reader.Ok()) return nullptr;
  journal.arrFiles.push_back(std::move(pFile));
  return journal.arrFiles.back().get();
}

uint64_t SizeOf(const SFile& file) {
  struct stat st;
  return fstat(file.reader.Get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The bytes at [nOffset, nOffset + nLength) that exist now.
std::string BytesAt(const SFile& file, uint64_t nOffset, uint64_t nLength) {
  const uint64_t nSize = SizeOf(file);
  if (nOffset >= nSize) return std::string();
  std::string s(static_cast<size_t>(std::min(nLength, nSize - nOffset)), '\0');
  size_t nDone = 0;
  while (nDone < s.size()) {
    const ssize_t n = pread(file.reader.Get(), &s[nDone], s.size() - nDone,
                            static_cast<off_t>(nOffset + nDone));
    if (n <= 0) break;
    nDone += static_cast<size_t>(n);
  }
  s.resize(nDone);
  return s;
}

uint64_t Record(SJournal& journal, SFile& file, SOp op) {
  op.nOldSize = SizeOf(file);
  if (op.eOp == EOp::kLength) {
    if (op.nOffset < op.nOldSize) op.sOld = BytesAt(file, op.nOffset, op.nOldSize - op.nOffset);
  } else {
    op.sOld = BytesAt(file, op.nOffset, op.eOp == EOp::kWrite ? op.sNew.size() : op.nLength);
  }
  const uint64_t nOp = journal.nNextOp++;
  file.ops.emplace(nOp, std::move(op));
  return nOp;
}

void Complete(SJournal& journal, SOp& op, bool bOk) {
  op.eState = bOk ? EOpState::kComplete : EOpState::kFailed;
  op.nCompletedAt = ++journal.nClock;
}

// A sync asked for at nSyncClock has completed: what had completed by then is safe.
void Synced(SFile& file, uint64_t nSyncClock) {
  for (auto it = file.ops.begin(); it != file.ops.end();) {
    if (it->second.eState != EOpState::kInFlight && it->second.nCompletedAt <= nSyncClock)
      it = file.ops.erase(it);
    else
      ++it;
  }
}

}  // namespace

void StartJournal() {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  journal.arrFiles.clear();
  journal.pending.clear();
  g_bJournaling.store(true, std::memory_order_relaxed);
}

void StopJournal() {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  g_bJournaling.store(false, std::memory_order_relaxed);
  journal.arrFiles.clear();
  journal.pending.clear();
}

void JournalWrite(int nFd, uint64_t nOffset, const void* pData, uint64_t nLength) {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  SFile* pFile = FileOf(journal, nFd);
  if (pFile == nullptr) return;
  SOp op;
  op.nOffset = nOffset;
  if (pData != nullptr) {
    op.sNew.assign(static_cast<const char*>(pData), static_cast<size_t>(nLength));
  } else {
    op.eOp = EOp::kZero;
    op.nLength = nLength;
  }
  Complete(journal, pFile->ops[Record(journal, *pFile, std::move(op))], true);
}

void JournalSetLength(int nFd, uint64_t nLength) {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  SFile* pFile = FileOf(journal, nFd);
  if (pFile == nullptr) return;
  SOp op;
  op.eOp = EOp::kLength;
  op.nOffset = nLength;
  Complete(journal, pFile->ops[Record(journal, *pFile, std::move(op))], true);
}

uint64_t JournalSyncStarts() {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  return journal.nClock;
}

void JournalSynced(int nFd, uint64_t nSyncClock) {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  if (SFile* pFile = FileOf(journal, nFd)) Synced(*pFile, nSyncClock);
}

void JournalAsyncStarts(const SAsyncWrite& request, int nFd, bool bBarrierFirst) {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  SFile* pFile = FileOf(journal, nFd);
  if (pFile == nullptr) return;
  SPending pending{pFile, 0, journal.nClock};
  if (!bBarrierFirst) {
    SOp op;
    op.nOffset = request.nNextOffset;
    op.sNew.assign(request.pData, request.nRemaining);
    pending.nOp = Record(journal, *pFile, std::move(op));
  }
  journal.pending[&request] = pending;
}

void JournalBarrierPassed(const SAsyncWrite& request) {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  const auto it = journal.pending.find(&request);
  if (it == journal.pending.end() || it->second.nOp != 0) return;
  Synced(*it->second.pFile, it->second.nSyncClock);
  SOp op;
  op.nOffset = request.nNextOffset;
  op.sNew.assign(request.pData, request.nRemaining);
  it->second.nOp = Record(journal, *it->second.pFile, std::move(op));
}

void JournalAsyncEnds(const SAsyncWrite& request, uint32_t nError) {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  const auto it = journal.pending.find(&request);
  if (it == journal.pending.end()) return;
  const auto op = it->second.pFile->ops.find(it->second.nOp);
  if (op != it->second.pFile->ops.end()) Complete(journal, op->second, nError == kErrorSuccess);
  journal.pending.erase(it);
}

namespace {

void Put(FILE* pOut, const void* p, size_t n) { fwrite(p, 1, n, pOut); }
void PutNumber(FILE* pOut, uint64_t n) { Put(pOut, &n, sizeof n); }
void PutText(FILE* pOut, const std::string& s) {
  PutNumber(pOut, s.size());
  Put(pOut, s.data(), s.size());
}

}  // namespace

bool SaveJournal(const std::string& sPath) {
  SJournal& journal = Journal();
  std::lock_guard<std::mutex> lock(journal.mutex);
  FILE* pOut = fopen(sPath.c_str(), "wbe");
  if (pOut == nullptr) return false;
  Put(pOut, kMagic, sizeof kMagic);
  PutNumber(pOut, journal.arrFiles.size());
  for (const auto& pFile : journal.arrFiles) {
    PutNumber(pOut, pFile->nDevice);
    PutNumber(pOut, pFile->nInode);
    PutText(pOut, pFile->sPath);
    PutNumber(pOut, pFile->ops.size());
    for (const auto& entry : pFile->ops) {
      const SOp& op = entry.second;
      const uint8_t kind[2] = {static_cast<uint8_t>(op.eOp), static_cast<uint8_t>(op.eState)};
      Put(pOut, kind, sizeof kind);
      PutNumber(pOut, op.nOffset);
      PutNumber(pOut, op.nLength);
      PutNumber(pOut, op.nOldSize);
      PutText(pOut, op.sOld);
      PutText(pOut, op.sNew);
    }
  }
  const bool bOk = fflush(pOut) == 0 && ferror(pOut) == 0;
  return fclose(pOut) == 0 && bOk;
}

}  // namespace fault

namespace {

class CJournalReader {
 public:
  explicit CJournalReader(FILE* pIn) : m_pIn(pIn) {}
  bool Ok() const { return m_bOk; }
  uint64_t Number() {
    uint64_t n = 0;
    m_bOk = m_bOk && fread(&n, sizeof n, 1, m_pIn) == 1;
    return n;
  }
  uint8_t Byte() {
    uint8_t n = 0;
    m_bOk = m_bOk && fread(&n, 1, 1, m_pIn) == 1;
    return n;
  }
  std::string Text() {
    const uint64_t nSize = Number();
    if (nSize > (uint64_t(1) << 32)) m_bOk = false;
    if (!m_bOk) return std::string();
    std::string s(static_cast<size_t>(nSize), '\0');
    m_bOk = nSize == 0 || fread(&s[0], 1, s.size(), m_pIn) == s.size();
    return s;
  }

 private:
  FILE* m_pIn;
  bool m_bOk = true;
};

bool WriteBytes(int nFd, const char* pData, uint64_t nLength, uint64_t nOffset) {
  return posix::WriteFully(nFd, pData, nLength, nOffset) == kErrorSuccess;
}

struct SCutCounts {
  uint64_t nKept = 0, nDropped = 0, nTorn = 0, nFiles = 0;
  std::string sSkipped;
};

// Winds one file back to its last synced state, then plays its operations again.
bool CutFile(int nFd, const std::vector<fault::SOp>& arrOps, std::mt19937_64& random,
             SCutCounts& counts) {
  for (auto it = arrOps.rbegin(); it != arrOps.rend(); ++it) {
    const fault::SOp& op = *it;
    if (op.eOp == fault::EOp::kLength) {
      if (ftruncate(nFd, static_cast<off_t>(op.nOldSize)) != 0) return false;
      if (!WriteBytes(nFd, op.sOld.data(), op.sOld.size(), op.nOffset)) return false;
    } else {
      if (!WriteBytes(nFd, op.sOld.data(), op.sOld.size(), op.nOffset)) return false;
      if (ftruncate(nFd, static_cast<off_t>(op.nOldSize)) != 0) return false;
    }
  }
  for (const fault::SOp& op : arrOps) {
    if (op.eOp == fault::EOp::kLength) {
      if (ftruncate(nFd, static_cast<off_t>(op.nOffset)) != 0) return false;
      continue;
    }
    uint64_t nLength = op.eOp == fault::EOp::kWrite ? op.sNew.size() : op.nLength;
    // A failed write may have moved nothing; a power cut may lose any of the others.
    const uint64_t nChoice = op.eState == fault::EOpState::kFailed ? 1 : random() % 3;
    if (nChoice == 1) {
      ++counts.nDropped;
      continue;
    }
    if (nChoice == 2) {
      const uint64_t nFirstCut = (op.nOffset / fault::kTearUnit + 1) * fault::kTearUnit;
      const uint64_t nEnd = op.nOffset + nLength;
      if (nFirstCut < nEnd) {
        const uint64_t nCuts = (nEnd - 1 - nFirstCut) / fault::kTearUnit + 1;
        nLength = nFirstCut + (random() % nCuts) * fault::kTearUnit - op.nOffset;
        ++counts.nTorn;
      } else {
        ++counts.nKept;  // nothing to tear inside one unit
      }
    } else {
      ++counts.nKept;
    }
    if (op.eOp == fault::EOp::kWrite) {
      if (!WriteBytes(nFd, op.sNew.data(), nLength, op.nOffset)) return false;
      continue;
    }
    // Zeroing keeps the size.
    struct stat st;
    if (fstat(nFd, &st) != 0) return false;
    const uint64_t nSize = static_cast<uint64_t>(st.st_size);
    if (op.nOffset >= nSize) continue;
    const std::string sZeros(static_cast<size_t>(std::min(nLength, nSize - op.nOffset)), '\0');
    if (!WriteBytes(nFd, sZeros.data(), sZeros.size(), op.nOffset)) return false;
  }
  return true;
}

}  // namespace

bool ApplyPowerCut(const char* pszJournal, uint64_t nSeed, std::string* pSummary) {
  FILE* pIn = fopen(pszJournal, "rbe");
  if (pIn == nullptr) return posix::FailWithErrno();
  std::unique_ptr<FILE, int (*)(FILE*)> closer(pIn, fclose);
  CJournalReader in(pIn);
  char magic[sizeof fault::kMagic];
  if (fread(magic, 1, sizeof magic, pIn) != sizeof magic ||
      memcmp(magic, fault::kMagic, sizeof magic) != 0)
    return posix::Fail(kErrorInvalidParameter);
  std::mt19937_64 random(nSeed);
  SCutCounts counts;
  const uint64_t nFiles = in.Number();
  for (uint64_t f = 0; in.Ok() && f < nFiles; ++f) {
    const uint64_t nDevice = in.Number();
    const uint64_t nInode = in.Number();
    const std::string sPath = in.Text();
    const uint64_t nOps = in.Number();
    std::vector<fault::SOp> arrOps;
    for (uint64_t i = 0; in.Ok() && i < nOps; ++i) {
      fault::SOp op;
      op.eOp = static_cast<fault::EOp>(in.Byte());
      op.eState = static_cast<fault::EOpState>(in.Byte());
      op.nOffset = in.Number();
      op.nLength = in.Number();
      op.nOldSize = in.Number();
      op.sOld = in.Text();
      op.sNew = in.Text();
      arrOps.push_back(std::move(op));
    }
    if (!in.Ok()) break;
    if (arrOps.empty()) continue;
    const posix::CDescriptor file(open(sPath.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st;
    if (!file.Ok() || fstat(file.Get(), &st) != 0 || st.st_dev != nDevice ||
        st.st_ino != nInode) {
      counts.sSkipped += " " + sPath;
      continue;
    }
    ++counts.nFiles;
    if (!CutFile(file.Get(), arrOps, random, counts)) return posix::FailWithErrno();
  }
  if (!in.Ok()) return posix::Fail(kErrorInvalidParameter);
  if (pSummary != nullptr) {
    *pSummary = "power cut from seed " + std::to_string(nSeed) + ": " +
                std::to_string(counts.nKept) + " writes kept, " + std::to_string(counts.nDropped) +
                " dropped, " + std::to_string(counts.nTorn) + " torn, in " +
                std::to_string(counts.nFiles) + " files";
    if (!counts.sSkipped.empty()) *pSummary += "; gone or renamed since:" + counts.sSkipped;
  }
  return true;
}

}  // namespace platform
}  // namespace zyr
