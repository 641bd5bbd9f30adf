// The download's content checks on their own: pieces of several entries handed in as the chunk
// writer hands them, an entry's part read back from the archive, restarts, and the holds on the
// pieces' buffers.
#include "Network/download_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "support/child_process.h"
#include "support/p4k_archive_builder.h"
#include "support/recording_listener.h"
#include "util/crc32.h"

namespace zyr {
namespace {

using test::CTempDir;

constexpr uint16_t kStored = 0;
constexpr uint16_t kUndecodable = 12;

std::vector<uint8_t> Content(size_t nBytes, uint32_t nSeed) {
  std::vector<uint8_t> arrData(nBytes);
  for (size_t i = 0; i < nBytes; ++i) arrData[i] = static_cast<uint8_t>((i * 131 + nSeed * 29) >> 3);
  return arrData;
}

// An archive of stored entries (their data is their content) and one of a method nothing here
// decodes, each entry's record naming its content; the data itself is written where asked.
class CCheckedArchive {
 public:
  CCheckedArchive(const std::string& sDirectory, const std::vector<std::vector<uint8_t>>& arrContents,
                  const std::vector<uint16_t>& arrMethods) {
    test::SArchivePlan plan;
    for (size_t i = 0; i < arrContents.size(); ++i) {
      test::SArchiveEntryPlan entry;
      entry.sName = "entry" + std::to_string(i);
      entry.nCompressedSize = entry.nUncompressedSize = arrContents[i].size();
      entry.nCompressionMethod = arrMethods[i];
      entry.nCrc32 = Crc32(0, arrContents[i].data(), arrContents[i].size());
      platform::Sha256(arrContents[i].data(), arrContents[i].size(), entry.arrSha256);
      plan.arrEntries.push_back(entry);
    }
    m_sPath = sDirectory + "/Data.p4k";
    EXPECT_TRUE(test::WriteArchive(m_sPath, plan));
    m_pPak = test::OpenArchive(sDirectory, m_listener);
    for (size_t i = 0; i < arrContents.size(); ++i) {
      SPakDownloadItem item;
      item.nFileIndex = static_cast<uint32_t>(i);
      m_arrList.push_back(item);
    }
  }

  // Writes bytes as entry i's stored data, from its start.
  void WriteData(size_t i, const std::vector<uint8_t>& arrData) {
    platform::CFile file;
    ASSERT_TRUE(file.Open(m_sPath.c_str(), platform::EFileAccess::kReadWrite,
                          platform::EFileDisposition::kOpenExisting));
    ASSERT_TRUE(file.WriteAt(arrData.data(), arrData.size(), m_pPak->GetFileEntry(i).GetDataOffset()));
  }

  const CZyrPakFile& Pak() const { return *m_pPak; }
  const std::vector<SPakDownloadItem>& List() const { return m_arrList; }

 private:
  std::string m_sPath;
  test::CRecordingListener m_listener;
  std::unique_ptr<CZyrPakFile> m_pPak;
  std::vector<SPakDownloadItem> m_arrList;
};

// The checks with a verdict count to wait on.
class CChecksUnderTest {
 public:
  CChecksUnderTest(const CCheckedArchive& archive, uint32_t nWorkers)
      : m_checks(archive.Pak(), archive.List(), nWorkers, [this] {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_ready.notify_all();
        }) {
    m_checks.WakeForVerdicts(true);
  }

  CDownloadChecks& Checks() { return m_checks; }

  // Hands pieces of entry nItem in as the writer does, holding nothing but their own copy.
  void Feed(size_t nItem, const std::vector<uint8_t>& arrData, size_t nFrom, size_t nTo) {
    m_arrPieces.emplace_back(arrData.begin() + nFrom, arrData.begin() + nTo);
    const SCheckPiece piece{nItem, m_arrPieces.back().data(), m_arrPieces.back().size()};
    m_holds.nChecks.fetch_add(1);
    m_checks.CheckData(&piece, 1, m_holds);
  }

  // Waits until nCount verdicts have come (or 30 s), and returns every verdict so far.
  std::vector<SContentVerdict> Verdicts(size_t nCount) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      m_checks.TakeVerdicts(m_arrVerdicts);
      if (m_arrVerdicts.size() >= nCount || std::chrono::steady_clock::now() > deadline) break;
      std::unique_lock<std::mutex> lock(m_mutex);
      m_ready.wait_for(lock, std::chrono::milliseconds(10));
    }
    return m_arrVerdicts;
  }

  uint32_t Holds() const { return m_holds.nChecks.load(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::vector<std::vector<uint8_t>> m_arrPieces;  // kept until the checks are gone
  SChunkBufferHolds m_holds;
  std::vector<SContentVerdict> m_arrVerdicts;
  CDownloadChecks m_checks;  // last: ends first
};

const SContentVerdict* VerdictOf(const std::vector<SContentVerdict>& arrVerdicts, size_t nItem,
                                 uint32_t nGeneration) {
  for (const SContentVerdict& verdict : arrVerdicts)
    if (verdict.nItem == nItem && verdict.nGeneration == nGeneration) return &verdict;
  return nullptr;
}

TEST(DownloadChecks, EachEntryIsJudgedByItsPiecesInOrderWhateverTheWorkersAndTheSplits) {
  const std::vector<std::vector<uint8_t>> arrContents = {
      Content(300000, 1), Content(5000, 2), Content(70000, 3), Content(1, 4), Content(4096, 5)};
  for (const uint32_t nWorkers : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << nWorkers << " workers");
    CTempDir dir;
    CCheckedArchive archive(dir.Path(), arrContents,
                            {kStored, kStored, kStored, kStored, kUndecodable});
    CChecksUnderTest checks(archive, nWorkers);
    std::vector<uint8_t> arrWrong = arrContents[1];
    arrWrong[4999] ^= 1;
    // Entry 0 in three pieces, interleaved with the others; entry 2 one byte short; entry 4's
    // bytes are not its content, but only their count can be checked.
    checks.Feed(0, arrContents[0], 0, 1000);
    checks.Feed(1, arrWrong, 0, 5000);
    checks.Feed(0, arrContents[0], 1000, 200000);
    checks.Feed(2, arrContents[2], 0, 69999);
    checks.Feed(3, arrContents[3], 0, 1);
    checks.Feed(0, arrContents[0], 200000, 300000);
    checks.Feed(4, Content(4096, 99), 0, 4096);
    const std::vector<SContentVerdict> arrVerdicts = checks.Verdicts(4);
    ASSERT_EQ(arrVerdicts.size(), 4u);
    for (const auto& [nItem, bGood] : std::vector<std::pair<size_t, bool>>{
             {0, true}, {1, false}, {3, true}, {4, true}}) {
      SCOPED_TRACE(testing::Message() << "entry " << nItem);
      const SContentVerdict* pVerdict = VerdictOf(arrVerdicts, nItem, 0);
      ASSERT_NE(pVerdict, nullptr);
      EXPECT_EQ(pVerdict->bGood, bGood) << pVerdict->sProblem;
    }
    EXPECT_EQ(VerdictOf(arrVerdicts, 1, 0)->sProblem.substr(0, 6), "crc32:");
    EXPECT_EQ(VerdictOf(arrVerdicts, 2, 0), nullptr) << "judged before its last byte";
    EXPECT_EQ(checks.Holds(), 0u);
  }
}

TEST(DownloadChecks, ARestartDropsWhatCameBeforeAndOnlyTheNewAttemptIsJudged) {
  const std::vector<std::vector<uint8_t>> arrContents = {Content(100000, 7)};
  CTempDir dir;
  CCheckedArchive archive(dir.Path(), arrContents, {kStored});
  CChecksUnderTest checks(archive, 2);
  std::vector<uint8_t> arrWrong = arrContents[0];
  arrWrong[10] ^= 0x40;
  // Half of a wrong attempt, then the right one from byte 0.
  checks.Feed(0, arrWrong, 0, 50000);
  EXPECT_EQ(checks.Checks().Restart(0), 1u);
  checks.Feed(0, arrContents[0], 0, 60000);
  checks.Feed(0, arrContents[0], 60000, 100000);
  const std::vector<SContentVerdict> arrVerdicts = checks.Verdicts(1);
  ASSERT_EQ(arrVerdicts.size(), 1u);
  EXPECT_EQ(arrVerdicts[0].nGeneration, 1u);
  EXPECT_TRUE(arrVerdicts[0].bGood) << arrVerdicts[0].sProblem;
  EXPECT_EQ(checks.Holds(), 0u);
}

TEST(DownloadChecks, APartOnDiskIsReadBackAndCheckedBeforeThePiecesThatFollowIt) {
  struct SCase {
    const char* pszName;
    bool bDamaged;
  };
  for (const SCase& c : {SCase{"as written", false}, SCase{"changed since", true}}) {
    SCOPED_TRACE(c.pszName);
    const std::vector<uint8_t> arrContent = Content(5 * kSectorSize + 123, 8);
    CTempDir dir;
    CCheckedArchive archive(dir.Path(), {arrContent}, {kStored});
    std::vector<uint8_t> arrOnDisk(arrContent.begin(), arrContent.begin() + 3 * kSectorSize);
    if (c.bDamaged) arrOnDisk[kSectorSize + 5] ^= 0x10;
    archive.WriteData(0, arrOnDisk);
    CChecksUnderTest checks(archive, 1);
    checks.Checks().CheckPrefix(0, 3 * kSectorSize);
    checks.Feed(0, arrContent, 3 * kSectorSize, arrContent.size());
    const std::vector<SContentVerdict> arrVerdicts = checks.Verdicts(1);
    ASSERT_EQ(arrVerdicts.size(), 1u);
    EXPECT_EQ(arrVerdicts[0].bGood, !c.bDamaged) << arrVerdicts[0].sProblem;
  }
}

}  // namespace
}  // namespace zyr
