// The loose-file write pipeline on real files: compressed pieces in, decoded blocks written
// asynchronously, and a file reported only once it is verified, cut, durable and dated. Every
// case runs on both asynchronous write paths; the file operations are read from the platform's
// fault-plan journal and the bytes with a plain file handle.

#include "SingleFileIOBlockManager/SingleFileIOBlockManager.h"

#include <gtest/gtest.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize
#include <zstd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "support/child_process.h"
#include "support/scratch_volume.h"
#include "support/write_paths.h"

namespace zyr {

// Lets a test put its own function between a finished write and the writer's handling of it: the
// function may change the SAsyncWrite, and the writer then treats the changed result as the real
// one.
class SingleFileIOBlockManagerTestPeer {
 public:
  // Writes started from now on complete through pfnDone, which must end in RunWriteDone.
  static void SetWriteDone(SingleFileIOBlockManager& writer,
                           void (*pfnDone)(platform::SAsyncWrite*)) {
    writer.m_pfnWriteDone = pfnDone;
  }
  // Calls the writer's own routine directly and not through m_pfnWriteDone, which by then points
  // at the test's function and would call it again without end.
  static void RunWriteDone(platform::SAsyncWrite* pWrite) {
    SingleFileIOBlockManager::FileIOCompletionRoutine(pWrite);
  }
};

namespace {

using Peer = SingleFileIOBlockManagerTestPeer;
using test::CatchFailure;
using test::CTempDir;

// The alignment handed to the writer. Sizes in the cases are multiples of it plus or minus a few
// bytes, so that a tail, its padding and an exact end are all met.
constexpr uint64_t S = 4096;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kZstd = 100;
// Packed as year since 1980 from bit 9 up, month in bits 5 to 8 and day in the low five bits:
// 20992 + 192 + 15 = 21199.
constexpr uint16_t kDosDate = ((2021 - 1980) << 9) | (6 << 5) | 15;
// Hour from bit 11 up, minute in bits 5 to 10, and seconds halved: 20480 + 960 + 6 = 21446. The
// seconds are even because the format holds steps of two; an odd value would not survive the
// conversion back.
constexpr uint16_t kDosTime = (10 << 11) | (30 << 5) | (12 / 2);
// Fills files that exist before a delivery, so that a comparison tells whether the old content was
// left whole or replaced.
constexpr uint8_t kOldByte = 0xEE;

// ---- Fixtures -----------------------------------------------------------------------------------

// Runs of repeated bytes between stretches of noise: compressible, but not trivially.
std::vector<uint8_t> MixedData(size_t nSize, uint32_t nSeed = 1) {
  // The bytes depend only on position and seed, so a shorter call with the same seed gives a
  // prefix of a longer one. The zstd content-size cases use this to change a length and nothing
  // else.
  std::vector<uint8_t> arrData(nSize);
  uint32_t nState = nSeed * 2654435761u + 1;
  for (size_t i = 0; i < nSize; ++i) {
    // The state also advances through the repeated stretches, where its value goes unused.
    nState = nState * 1664525u + 1013904223u;
    // The pattern has a period of 2100 bytes: 700 of noise from the state's top byte, then 1400 in
    // which the value changes only where i / 97 steps. With seed 1, bytes 700 to 775 are all 7 + 1
    // = 8.
    arrData[i] = (i / 700) % 3 == 0 ? static_cast<uint8_t>(nState >> 24)
                                    : static_cast<uint8_t>(i / 97 + nSeed);
  }
  return arrData;
}

std::vector<uint8_t> NoiseData(size_t nSize) {
  std::vector<uint8_t> arrData(nSize);
  // A fixed nonzero start gives the same noise on every run. The shift and xor steps map only zero
  // to zero, so the state never gets stuck there.
  uint64_t nState = 88172645463325252ull;
  for (uint8_t& n : arrData) {
    nState ^= nState << 13;
    nState ^= nState >> 7;
    nState ^= nState << 17;
    n = static_cast<uint8_t>(nState);
  }
  return arrData;
}

std::vector<uint8_t> DeflateRaw(const std::vector<uint8_t>& arrData) {
  z_stream stream{};
  // Negative window bits ask zlib for a raw deflate stream, without the zlib header and checksum
  // trailer; 15 is the 32 KiB window.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is taken after deflateInit2 because it depends on the stream's settings. With
  // that much room a single Z_FINISH call must reach Z_STREAM_END.
  std::vector<uint8_t> arrOut(deflateBound(&stream, arrData.size()));
  stream.next_in = const_cast<Bytef*>(arrData.data());
  stream.avail_in = static_cast<uInt>(arrData.size());
  stream.next_out = arrOut.data();
  stream.avail_out = static_cast<uInt>(arrOut.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  arrOut.resize(stream.total_out);
  deflateEnd(&stream);
  return arrOut;
}

std::vector<uint8_t> Zstd(const std::vector<uint8_t>& arrData, bool bDeclareSize = true) {
  ZSTD_CCtx* pContext = ZSTD_createCCtx();
  // ZSTD_compress2 knows the whole input size and would write it into the frame header by default.
  // Clearing the flag leaves it out, for the case in which the decoder has to refuse a frame of
  // undeclared size.
  ZSTD_CCtx_setParameter(pContext, ZSTD_c_contentSizeFlag, bDeclareSize ? 1 : 0);
  std::vector<uint8_t> arrOut(ZSTD_compressBound(arrData.size()));
  const size_t nSize =
      ZSTD_compress2(pContext, arrOut.data(), arrOut.size(), arrData.data(), arrData.size());
  // The return value is either a size or an error code in the same type, so it has to be tested
  // before it is used to cut the buffer.
  EXPECT_FALSE(ZSTD_isError(nSize));
  ZSTD_freeCCtx(pContext);
  arrOut.resize(nSize);
  return arrOut;
}

// A file to deliver: its bytes, their compressed form and the record that describes them.
struct SFixture {
  std::vector<uint8_t> arrData;
  std::vector<uint8_t> arrCompressed;
  SFileHashListItem item{};
};

// The record describes arrData alone, apart from the compressed size. The stream is not checked
// against it, so a test can pair a record with a damaged or foreign stream.
SFixture MakeRecord(std::vector<uint8_t> arrData, std::vector<uint8_t> arrCompressed,
                    uint16_t nMethod) {
  SFixture fixture;
  fixture.item.record.compression_method = nMethod;
  fixture.item.record.compressed_size = arrCompressed.size();
  fixture.item.record.uncompressed_size = arrData.size();
  fixture.item.record.last_mod_file_date = kDosDate;
  fixture.item.record.last_mod_file_time = kDosTime;
  platform::Sha256(arrData.data(), arrData.size(), fixture.item.record.sha256);
  // The vectors are moved last: the sizes and the digest above are read from them, and a
  // moved-from vector would give a record of an empty file.
  fixture.arrData = std::move(arrData);
  fixture.arrCompressed = std::move(arrCompressed);
  return fixture;
}

SFixture MakeFixture(std::vector<uint8_t> arrData, uint16_t nMethod) {
  // A method that is neither stored nor deflate is encoded as zstd. Tests of other method numbers
  // therefore go through MakeRecord.
  std::vector<uint8_t> arrCompressed = nMethod == kStored    ? arrData
                                       : nMethod == kDeflate ? DeflateRaw(arrData)
                                                             : Zstd(arrData);
  return MakeRecord(std::move(arrData), std::move(arrCompressed), nMethod);
}

const char* MethodName(uint16_t nMethod) {
  return nMethod == kStored ? "stored" : nMethod == kDeflate ? "deflate" : "zstd";
}

// The name under which the tests expect the new bytes until the rename; the old file keeps sPath
// up to then.
std::string PartialOf(const std::string& sPath) { return sPath + ".zyr-partial"; }

std::vector<uint8_t> ReadFile(const std::string& sPath) {
  uint64_t nSize = 0;
  // A missing file reads as an empty vector, just like an empty file. Where the difference
  // matters, a test also checks the reported size or PathExists.
  if (!platform::QueryFileSize(sPath.c_str(), nSize)) return {};
  std::vector<uint8_t> arrBytes(nSize);
  platform::CFile file;
  EXPECT_TRUE(file.Open(sPath.c_str(), platform::EFileAccess::kRead,
                        platform::EFileDisposition::kOpenExisting));
  if (nSize > 0) {
    EXPECT_TRUE(file.ReadAt(arrBytes.data(), nSize, 0));
  }
  return arrBytes;
}

// A failed ASSERT here leaves only this helper, not the test that called it; the failure is still
// recorded.
void WriteFile(const std::string& sPath, const std::vector<uint8_t>& arrBytes) {
  platform::CFile file;
  ASSERT_TRUE(file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                        platform::EFileDisposition::kCreateAlways));
  ASSERT_TRUE(file.WriteAt(arrBytes.data(), arrBytes.size(), 0));
}

// Goes through the platform's conversion, so the tests make no assumption of their own about how a
// DOS time maps to a Unix time.
int64_t RecordedUnixTime() {
  int64_t nSeconds = 0;
  EXPECT_TRUE(platform::DosDateTimeToUnixTime(kDosDate, kDosTime, nSeconds));
  return nSeconds;
}

// What the file looked like when the writer reported it.
struct SReport {
  std::string sPath;
  uint64_t nSize = 0;
  int64_t nModificationTime = 0;
  bool bHandlesClosed = false;
};

// A writer with a recording hook, and transfers driven as the download loop drives them.
class CHarness {
 public:
  // Files go below sRoot, the installation directory of these transfers.
  CHarness(const std::string& sRoot, uint64_t nBlockSize, uint64_t nMaxWritesInFlight = 4,
           const SLooseFileOptions& options = SLooseFileOptions())
      : m_tree(sRoot + "/"),
        m_writer(nBlockSize, S, nMaxWritesInFlight, &OnWritten, this, options) {}

  SingleFileIOBlockManager& Writer() { return m_writer; }
  STransferStats& Stats() { return m_stats; }
  const std::vector<SReport>& Reports() const { return m_arrReports; }

  CLooseTransferRef NewTransfer(const std::string& sPath, const SFixture& fixture) {
    CLooseTransferRef pTransfer(new SLooseTransfer);
    // The transfer keeps a pointer into the fixture and no copy, so the fixture must outlive it.
    // The sizes and the method below are copied, so a record has to be changed before this call to
    // take full effect.
    pTransfer->pRecord = &fixture.item;
    pTransfer->nCompressedSize = fixture.item.record.compressed_size;
    pTransfer->nFileSizeUncompressed = fixture.item.record.uncompressed_size;
    pTransfer->compression_method = fixture.item.record.compression_method;
    pTransfer->pTree = &m_tree;
    // Cuts the tree's directory off by its length alone, without comparing the text, so sPath must
    // lie below that directory.
    pTransfer->sName = sPath.substr(m_tree.Directory().size());
    pTransfer->sPath = sPath;
    return pTransfer;
  }

  // Feeds compressed bytes [nFrom, nTo) in pieces of nPiece bytes (0: one piece).
  void Feed(SLooseTransfer& transfer, const SFixture& fixture, size_t nFrom, size_t nTo,
            size_t nPiece = 0) {
    for (size_t nPos = nFrom; nPos < nTo;) {
      // The last piece is whatever remains: 130 bytes in pieces of 64 are fed as 64, 64 and 2. An
      // empty range feeds nothing.
      const size_t n = nPiece == 0 ? nTo - nPos : std::min(nPiece, nTo - nPos);
      FeedLooseTransfer(m_writer, m_stats, transfer, fixture.arrCompressed.data() + nPos, n);
      nPos += n;
    }
  }

  // Delivers the whole stream, cut at arrCuts, finishes it and waits for its writes; a failed
  // transfer is abandoned as the loop does. The failure, or ERROR_NONE.
  SErrorEvent Deliver(const std::string& sPath, const SFixture& fixture,
                      std::vector<size_t> arrCuts = {}, size_t nPiece = 0) {
    CLooseTransferRef pTransfer = NewTransfer(sPath, fixture);
    // The stream's end becomes the last cut: for 100 bytes and the cut 30, the loop feeds [0, 30)
    // and [30, 100). Cuts must ascend, because nFrom is set to each one in turn and a smaller cut
    // would feed bytes twice.
    arrCuts.push_back(fixture.arrCompressed.size());
    SErrorEvent error = CatchFailure([&] {
      size_t nFrom = 0;
      for (size_t nCut : arrCuts) {
        Feed(*pTransfer, fixture, nFrom, nCut, nPiece);
        nFrom = nCut;
      }
      EXPECT_EQ(pTransfer->nBytesReceived, fixture.arrCompressed.size());
      FinishLooseTransfer(m_writer, m_stats, *pTransfer);
    });
    // Waits even when the feed or the finish has failed, because writes started before the failure
    // may still be in flight, and the transfer must not be abandoned under them.
    const SErrorEvent waitError = CatchFailure([&] { m_writer.WaitForAllWrites(); });
    // The first failure wins. A failure from the wait is returned only when feeding and finishing
    // raised none.
    if (error.nType == ERROR_NONE) error = waitError;
    if (error.nType != ERROR_NONE) AbandonLooseTransfer(*pTransfer);
    return error;
  }

  // Runs completions until no write is in flight, without waiting through the writer.
  void DrainWrites() {
    // Completion routines run on this thread during an alertable sleep. The bound of 3000 rounds
    // of 10 ms, about 30 seconds, turns a lost completion into a failed assertion instead of a
    // hang.
    for (int i = 0; i < 3000 && m_writer.GetWritesInFlight() > 0; ++i)
      platform::AlertableSleep(10);
    ASSERT_EQ(m_writer.GetWritesInFlight(), 0u);
  }

 private:
  // Looks at the disk at the moment of the report, under the final name. A report made before the
  // rename would find no file or the old one, and the recorded size or time would give it away.
  static void OnWritten(void* pContext, SLooseTransfer& transfer) {
    SReport report;
    report.sPath = transfer.sPath;
    // The results of the queries are not checked: after a failure the fields keep their zeros,
    // which the tests' comparisons then reject.
    platform::QueryFileSize(transfer.sPath.c_str(), report.nSize);
    platform::QueryModificationTime(transfer.sPath.c_str(), report.nModificationTime);
    report.bHandlesClosed = !transfer.hAsyncFile.IsOpen() && !transfer.hSyncFile.IsOpen();
    static_cast<CHarness*>(pContext)->m_arrReports.push_back(report);
  }

  // Transfers point to the tree, so they must be gone before the harness is. Tests declare the
  // transfer after the harness, which destroys it first.
  CLooseFileTree m_tree;
  STransferStats m_stats;
  std::vector<SReport> m_arrReports;
  // Declared last so that it is destroyed first. Its destructor waits for writes in flight, and
  // until that is over the tree, the statistics and the list of reports must still exist.
  SingleFileIOBlockManager m_writer;
};

// The file operations of a delivery, as the fault plan counts them.
class CJournal {
 public:
  // Recording starts at construction, so a test makes its old files before this object and
  // delivers after it. Only bKeepJournal is set here; a test that wants a fault arms a plan of its
  // own.
  CJournal() {
    platform::SFaultPlan plan;
    plan.bKeepJournal = true;
    platform::ArmFaultPlan(plan);
  }
  ~CJournal() {
    // Covers a test that leaves its scope before Stop(), so that the plan does not stay armed for
    // the next one.
    if (m_bArmed) platform::DisarmFaultPlan();
  }
  // One line per operation: "write 0+8192", "cut 5000", "sync", "time", "rename", "remove".
  std::vector<std::string> Stop() {
    // Disarming ends the recording and returns the journal, so Stop() may be called once. Clearing
    // the flag keeps the destructor from disarming a second time.
    m_bArmed = false;
    std::vector<std::string> arrLines;
    for (const platform::SFileOperation& op : platform::DisarmFaultPlan().arrJournal) {
      switch (op.eKind) {
        case platform::EFileOperation::kWriteAsync:
          arrLines.push_back("write " + std::to_string(op.nOffset) + "+" +
                             std::to_string(op.nLength));
          break;
        case platform::EFileOperation::kSetLength:
          // For a length change, nOffset carries the new length: "cut 5000" means the file now
          // ends at 5000.
          arrLines.push_back("cut " + std::to_string(op.nOffset));
          break;
        case platform::EFileOperation::kSync:
          arrLines.push_back("sync");
          break;
        case platform::EFileOperation::kSetTime:
          arrLines.push_back("time");
          break;
        case platform::EFileOperation::kRename:
          arrLines.push_back("rename");
          break;
        case platform::EFileOperation::kRemove:
          arrLines.push_back("remove");
          break;
        default:
          // Kinds without a name here still get a line, so an unexpected operation breaks the
          // comparison and does not go unseen.
          arrLines.push_back("other");
          break;
      }
    }
    return arrLines;
  }

 private:
  bool m_bArmed = true;
};

// A wrong digest, a wrong size and bytes after the stream's end share this one message, which
// names the final path and not the partial one.
void ExpectContentMismatch(const SErrorEvent& error, const std::string& sPath) {
  test::ExpectError(error, ERROR_DECOMPRESSION,
                    "Loose file content does not match its record: " + sPath);
}

void ExpectUtilInvariant(const SErrorEvent& error, const std::string& sFunction,
                         const std::string& sDescription) {
  test::ExpectUnitInvariant(error, "zyr_data_patcher\\src\\util", sFunction, sDescription);
}

// ---- Both write paths ---------------------------------------------------------------------------

class LooseWriter : public test::CBothWritePathsTest {
 protected:
  void SetUp() override {
    test::CBothWritePathsTest::SetUp();
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with paths
    // built on an empty directory.
    ASSERT_FALSE(m_dir.Path().empty());
  }
  std::string PathOf(const std::string& sName) const { return m_dir.PathOf(sName); }

  CTempDir m_dir;
};

TEST_P(LooseWriter, AFileIsWrittenInAlignedBlocksCutSyncedDatedAndRenamedBeforeItIsReported) {
  struct SCase {
    const char* pszName;
    uint64_t nBlockSize;
    size_t nSize;
    std::vector<std::string> arrOperations;  // then the rename and the folder's sync
  };
  // Writes are whole multiples of S, and the cut removes the padding. 5000 bytes go out as 8192
  // and are cut to 5000; 4 * 4096 + 100 = 16484 bytes fill two blocks of 8192, and the tail of 100
  // is padded to 4096 at offset 16384.
  const SCase cases[] = {
      {"5000 bytes: one padded write", 2u << 20, 5000, {"write 0+8192", "cut 5000", "sync", "time"}},
      {"exactly one block", S, S, {"write 0+4096", "cut 4096", "sync", "time"}},
      {"two blocks and a tail", 2 * S, 4 * S + 100,
       {"write 0+8192", "write 8192+8192", "write 16384+4096", "cut 16484", "sync", "time"}},
      // The last block is empty and writes nothing.
      {"exactly two blocks", 2 * S, 4 * S, {"write 0+8192", "write 8192+8192", "cut 16384", "sync", "time"}},
  };
  for (const SCase& c : cases) {
    for (uint16_t nMethod : {kStored, kDeflate, kZstd}) {
      SCOPED_TRACE(testing::Message() << c.pszName << ", " << MethodName(nMethod));
      const SFixture fixture = MakeFixture(MixedData(c.nSize), nMethod);
      // The test does not make these folders itself, so the delivery also has to cope with a path
      // whose parents are new.
      const std::string sPath = PathOf("dir/sub/file.bin");
      CHarness harness(m_dir.Path(), c.nBlockSize);
      CJournal journal;
      const SErrorEvent error = harness.Deliver(sPath, fixture);
      std::vector<std::string> arrExpected = c.arrOperations;
      // Length, content and time are settled under the partial name before the rename, so the
      // final name never shows an unfinished file. The sync after it is the folder's, which makes
      // the new name durable.
      arrExpected.insert(arrExpected.end(), {"rename", "sync"});
      // Compares the whole list, so order counts as much as presence. The journal is stopped
      // before the assertion on the error, so that both are shown when a delivery fails.
      EXPECT_EQ(journal.Stop(), arrExpected);
      ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
      EXPECT_TRUE(ReadFile(sPath) == fixture.arrData) << "bytes on disk differ";
      EXPECT_FALSE(platform::PathExists(PartialOf(sPath).c_str()));
      ASSERT_EQ(harness.Reports().size(), 1u);
      const SReport& report = harness.Reports()[0];
      EXPECT_EQ(report.sPath, sPath);
      EXPECT_EQ(report.nSize, c.nSize);
      EXPECT_EQ(report.nModificationTime, RecordedUnixTime());
      EXPECT_TRUE(report.bHandlesClosed);
      // Removes the file so that the next case cannot pass on bytes left by this one.
      platform::RemoveFile(sPath.c_str());
    }
  }
}

TEST_P(LooseWriter, WithoutFileTimesAFileIsReportedWithTheTimeItsWritingGaveIt) {
  SLooseFileOptions options;
  options.bSetFileTimes = false;
  const SFixture fixture = MakeFixture(MixedData(5000), kZstd);
  const std::string sPath = PathOf("untimed.bin");
  CHarness harness(m_dir.Path(), 2u << 20, 4, options);
  CJournal journal;
  const SErrorEvent error = harness.Deliver(sPath, fixture);
  EXPECT_EQ(journal.Stop(),
            (std::vector<std::string>{"write 0+8192", "cut 5000", "sync", "rename", "sync"}));
  ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
  ASSERT_EQ(harness.Reports().size(), 1u);
  // The recorded time lies in the past, so a file that kept the time of its writing cannot carry
  // it.
  EXPECT_NE(harness.Reports()[0].nModificationTime, RecordedUnixTime());
  EXPECT_TRUE(ReadFile(sPath) == fixture.arrData);
}

TEST_P(LooseWriter, AFileIsReportedOnlyAfterItsFinishHasVerifiedIt) {
  // Its blocks end exactly at the file's end: every byte is on disk before the finish.
  for (uint16_t nMethod : {kDeflate, kZstd}) {
    for (bool bRightDigest : {true, false}) {
      SCOPED_TRACE(testing::Message() << MethodName(nMethod) << (bRightDigest ? "" : ", bad digest"));
      // Four times S in blocks of 2 * S gives two full blocks, both written while feeding. Only
      // the check in FinishLooseTransfer is then left to hold back the report.
      SFixture fixture = MakeFixture(MixedData(4 * S), nMethod);
      if (!bRightDigest) fixture.item.record.sha256[31] ^= 1;
      const std::string sPath = PathOf("file.bin");
      CHarness harness(m_dir.Path(), 2 * S);
      CLooseTransferRef pTransfer = harness.NewTransfer(sPath, fixture);
      SErrorEvent error = CatchFailure(
          [&] { harness.Feed(*pTransfer, fixture, 0, fixture.arrCompressed.size()); });
      ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
      // All completions must have run before the next lines. A writer that reported from the last
      // completion alone would have done so by now.
      harness.DrainWrites();
      EXPECT_EQ(pTransfer->nBytesWritten, 4 * S);
      EXPECT_TRUE(harness.Reports().empty()) << "reported before its finish";

      error = CatchFailure([&] {
        FinishLooseTransfer(harness.Writer(), harness.Stats(), *pTransfer);
        harness.Writer().WaitForAllWrites();
      });
      if (bRightDigest) {
        EXPECT_EQ(error.nType, ERROR_NONE) << error.szMessage;
        EXPECT_EQ(harness.Reports().size(), 1u);
      } else {
        ExpectContentMismatch(error, sPath);
        // Runs whatever may still be pending after the refusal, so that a late completion would
        // show up as a report.
        harness.DrainWrites();
        EXPECT_TRUE(harness.Reports().empty());
      }
    }
  }
}

TEST_P(LooseWriter, ContentThatDoesNotMatchItsRecordIsNeverReported) {
  struct SCase {
    const char* pszName;
    uint16_t nMethod;
    // Changes the record after the fixture is built, so the bytes and the stream stay right and
    // the mismatch comes from the record alone.
    void (*pfnSpoil)(SFileHashListItem& item);
  };
  const SCase cases[] = {
      {"digest, deflate", kDeflate, [](SFileHashListItem& item) { item.record.sha256[0] ^= 0x80; }},
      {"digest, zstd", kZstd, [](SFileHashListItem& item) { item.record.sha256[0] ^= 0x80; }},
      {"record larger than the stream", kDeflate,
       [](SFileHashListItem& item) { ++item.record.uncompressed_size; }},
      // Refused as soon as the decoder passes the size: no byte beyond it is written.
      {"record smaller than the stream", kDeflate,
       [](SFileHashListItem& item) { item.record.uncompressed_size -= S + 1; }},
      {"digest, stored", kStored, [](SFileHashListItem& item) { item.record.sha256[5] ^= 1; }},
      {"stored: record larger than the content", kStored,
       [](SFileHashListItem& item) { ++item.record.uncompressed_size; }},
      {"stored: record smaller than the content", kStored,
       [](SFileHashListItem& item) { item.record.uncompressed_size -= S + 1; }},
  };
  // Longer than the new content, so that a cut of the old file would show as well as an overwrite.
  const std::vector<uint8_t> arrOld(5 * S, kOldByte);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SFixture fixture = MakeFixture(MixedData(3 * S), c.nMethod);
    // Must come before Deliver, because NewTransfer copies the uncompressed size out of the
    // record.
    c.pfnSpoil(fixture.item);
    const std::string sPath = PathOf("file.bin");
    WriteFile(sPath, arrOld);
    CHarness harness(m_dir.Path(), S);
    CJournal journal;
    ExpectContentMismatch(harness.Deliver(sPath, fixture), sPath);
    EXPECT_TRUE(harness.Reports().empty());
    // Only block writes, none beyond the smaller of the two sizes; no cut, sync, time or
    // rename; then the partial file goes with its transfer.
    const uint64_t nWritable = std::min<uint64_t>(fixture.item.record.uncompressed_size, 3 * S);
    std::vector<std::string> arrOperations = journal.Stop();
    ASSERT_FALSE(arrOperations.empty());
    EXPECT_EQ(arrOperations.back(), "remove");
    arrOperations.pop_back();
    for (const std::string& sOperation : arrOperations) {
      ASSERT_EQ(sOperation.compare(0, 6, "write "), 0) << sOperation;
      // stoull stops at the plus sign, so "write 4096+4096" yields its offset, 4096. The offset is
      // what is compared, since the length may include padding.
      EXPECT_LT(std::stoull(sOperation.substr(6)), nWritable) << sOperation;
    }
    EXPECT_TRUE(ReadFile(sPath) == arrOld) << "the old file was touched";
    EXPECT_FALSE(platform::PathExists(PartialOf(sPath).c_str()));
  }
}

TEST_P(LooseWriter, AnEmptyFileFromANonEmptyStreamCutsAnOldFileToZero) {
  for (uint16_t nMethod : {kDeflate, kZstd}) {
    SCOPED_TRACE(MethodName(nMethod));
    const SFixture fixture = MakeFixture({}, nMethod);
    // An empty file still has a stream to feed, as both formats frame even no content. The decoder
    // therefore runs and produces nothing.
    ASSERT_GT(fixture.arrCompressed.size(), 0u);
    const std::string sPath = PathOf("empty.bin");
    WriteFile(sPath, std::vector<uint8_t>(3 * S, kOldByte));
    CHarness harness(m_dir.Path(), S);
    CJournal journal;
    const SErrorEvent error = harness.Deliver(sPath, fixture);
    // No write appears because there is no content, yet the partial file is still made, cut to 0
    // and renamed over the old one. Without these steps the old 3 * S bytes would remain.
    EXPECT_EQ(journal.Stop(), (std::vector<std::string>{"cut 0", "sync", "time", "rename", "sync"}));
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
    EXPECT_TRUE(ReadFile(sPath).empty());
    ASSERT_EQ(harness.Reports().size(), 1u);
    EXPECT_EQ(harness.Reports()[0].nSize, 0u);
  }
}

TEST_P(LooseWriter, AFailedAttemptLeavesTheOldFileWholeAndARetryRewritesItsPartialFile) {
  // The old file has 9 blocks, the leftover partial file 11 and the new content just over 5. If
  // bytes of either survived, the length alone would differ.
  const std::vector<uint8_t> arrOld(9 * S, kOldByte);
  for (uint16_t nMethod : {kStored, kDeflate, kZstd}) {
    SCOPED_TRACE(MethodName(nMethod));
    const SFixture fixture = MakeFixture(MixedData(5 * S + 123, 7), nMethod);
    const std::string sPath = PathOf("retried.bin");
    WriteFile(sPath, arrOld);
    CHarness harness(m_dir.Path(), S);
    {
      // A first attempt that fails half-way, dropped as the loop drops it.
      CLooseTransferRef pFirst = harness.NewTransfer(sPath, fixture);
      // Stops without an error and without a finish. The stored stream has 20603 bytes, so half is
      // 10301: two full blocks are written and the remaining 2109 bytes have not filled a third.
      const SErrorEvent error = CatchFailure(
          [&] { harness.Feed(*pFirst, fixture, 0, fixture.arrCompressed.size() / 2); });
      ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
      // The writes of the first attempt have to end before the transfer is abandoned and its
      // partial file removed.
      harness.Writer().WaitForAllWrites();
      EXPECT_TRUE(platform::PathExists(PartialOf(sPath).c_str()));
      AbandonLooseTransfer(*pFirst);
    }
    EXPECT_TRUE(ReadFile(sPath) == arrOld) << "the old file was touched";
    EXPECT_FALSE(platform::PathExists(PartialOf(sPath).c_str())) << "left behind";
    // A longer partial file that a killed run left: rewritten from offset 0 and cut.
    WriteFile(PartialOf(sPath), std::vector<uint8_t>(11 * S, kOldByte));
    const SErrorEvent error = harness.Deliver(sPath, fixture);
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
    EXPECT_TRUE(ReadFile(sPath) == fixture.arrData) << "old bytes left";
    EXPECT_FALSE(platform::PathExists(PartialOf(sPath).c_str()));
    // One report for two attempts: the abandoned one must not be counted.
    EXPECT_EQ(harness.Reports().size(), 1u);
  }
}

TEST_P(LooseWriter, DeflateDecodesTheSameWhereverItsInputIsSplit) {
  // Output that piles up inside zlib when a piece runs out must come out all the same.
  std::vector<uint8_t> arrData = MixedData(5 * S + 300, 3);
  // 8192 equal bytes take only a few bytes of deflate, so a single input byte can release more
  // output than one block holds. The decoder must then be called again without new input.
  std::fill(arrData.begin() + S, arrData.begin() + 3 * S, 'z');
  const SFixture fixture = MakeFixture(arrData, kDeflate);
  const std::string sPath = PathOf("split.bin");
  CHarness harness(m_dir.Path(), S);
  // Tries every place where the stream can be cut in two. The cut at the full size is left out, as
  // it would leave no second piece.
  for (size_t nCut = 1; nCut < fixture.arrCompressed.size(); ++nCut) {
    const SErrorEvent error = harness.Deliver(sPath, fixture, {nCut});
    ASSERT_EQ(error.nType, ERROR_NONE) << "cut at " << nCut << ": " << error.szMessage;
    ASSERT_TRUE(ReadFile(sPath) == fixture.arrData) << "cut at " << nCut;
  }
  const SErrorEvent error = harness.Deliver(sPath, fixture, {}, 1);
  ASSERT_EQ(error.nType, ERROR_NONE) << "one byte at a time: " << error.szMessage;
  EXPECT_TRUE(ReadFile(sPath) == fixture.arrData) << "one byte at a time";
  // There are size - 1 cuts and one delivery byte by byte, so as many reports as compressed bytes.
  EXPECT_EQ(harness.Reports().size(), fixture.arrCompressed.size());
}

TEST_P(LooseWriter, ZstdStartsOnlyOnceItsFrameHeaderIsComplete) {
  const SFixture fixture = MakeFixture(MixedData(3 * S + 5, 5), kZstd);
  // The length of a frame header varies with its fields, so it is read from the frame itself and
  // not assumed.
  const size_t nHeaderSize =
      ZSTD_frameHeaderSize(fixture.arrCompressed.data(), fixture.arrCompressed.size());
  ASSERT_FALSE(ZSTD_isError(nHeaderSize));
  const std::string sPath = PathOf("header.bin");
  CHarness harness(m_dir.Path(), S);
  // Runs from a single byte to one past the header, so the step from incomplete to complete is met
  // from both sides.
  for (size_t nCut = 1; nCut <= nHeaderSize + 1; ++nCut) {
    SCOPED_TRACE(testing::Message() << "first piece " << nCut << " bytes");
    CLooseTransferRef pTransfer = harness.NewTransfer(sPath, fixture);
    const SErrorEvent error = CatchFailure([&] {
      harness.Feed(*pTransfer, fixture, 0, nCut);
      // With fewer than nHeaderSize bytes the decoder has to keep them and wait; with exactly that
      // many it must have started. pDecoder is read here after as little as one byte, so it has to
      // exist from the first piece on.
      EXPECT_EQ(pTransfer->pDecoder->bStarted, nCut >= nHeaderSize);
      harness.Feed(*pTransfer, fixture, nCut, fixture.arrCompressed.size());
      FinishLooseTransfer(harness.Writer(), harness.Stats(), *pTransfer);
      harness.Writer().WaitForAllWrites();
    });
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
    EXPECT_TRUE(ReadFile(sPath) == fixture.arrData);
  }
  // The loop makes one delivery for every cut from 1 to nHeaderSize + 1, and each has to be
  // reported.
  EXPECT_EQ(harness.Reports().size(), nHeaderSize + 1);
}

TEST_P(LooseWriter, OnePieceThatDecodesToManyBlocksFillsAndWritesThemAll) {
  // 1 MiB from a few hundred bytes (a repeated stretch of noise), with one write in flight at a
  // time.
  const std::vector<uint8_t> arrNoise = NoiseData(1000);
  // The repeat distance of 1000 bytes lies well within both decoders' windows, so almost all of
  // the data becomes back references.
  std::vector<uint8_t> arrData(1u << 20);
  for (size_t i = 0; i < arrData.size(); ++i) arrData[i] = arrNoise[i % arrNoise.size()];
  for (uint16_t nMethod : {kDeflate, kZstd}) {
    SCOPED_TRACE(MethodName(nMethod));
    const SFixture fixture = MakeFixture(arrData, nMethod);
    ASSERT_LT(fixture.arrCompressed.size(), 16 * S);
    const std::string sPath = PathOf("many.bin");
    // With a limit of one, a full block cannot be written until the write before it has completed,
    // and all this happens inside one call that feeds the whole stream.
    CHarness harness(m_dir.Path(), S, 1);
    CJournal journal;
    const SErrorEvent error = harness.Deliver(sPath, fixture);
    const std::vector<std::string> arrOperations = journal.Stop();
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
    // 1048576 / 4096 = 256 full blocks. The data ends on a block boundary, so there is no tail to
    // add a write.
    EXPECT_EQ(std::count_if(arrOperations.begin(), arrOperations.end(),
                            [](const std::string& s) { return s.compare(0, 6, "write ") == 0; }),
              256);
    EXPECT_TRUE(ReadFile(sPath) == fixture.arrData);
    EXPECT_NE(harness.Stats().nLastIoWaitTime, 0u) << "the write limit never held a block back";
    EXPECT_EQ(harness.Reports().size(), 1u);
  }
}

// A zstd frame by hand: a 4-byte content size, a window of 2^nWindowLog bytes and one raw block.
std::vector<uint8_t> HandMadeFrame(unsigned nWindowLog, const std::string& sContent,
                                   uint8_t nBlockType = 0) {
  // The window byte holds the exponent less 10 in its upper five bits, so nWindowLog must be at
  // least 10. For 27 it is 17 << 3 = 136, for 28 it is 144.
  std::vector<uint8_t> arrFrame = {0x28, 0xB5, 0x2F, 0xFD, 0x80,
                                   static_cast<uint8_t>((nWindowLog - 10) << 3)};
  const uint32_t nSize = static_cast<uint32_t>(sContent.size());
  for (int i = 0; i < 4; ++i) arrFrame.push_back(static_cast<uint8_t>(nSize >> (8 * i)));
  // The lowest bit marks the last block, the next two hold the type, and the size starts at bit 3.
  // For 12295 raw bytes this is 98360 + 1 = 98361, stored low byte first as 39 80 01 in
  // hexadecimal; with type 3 it is 98367.
  const uint32_t nBlockHeader = (nSize << 3) | (nBlockType << 1) | 1;
  for (int i = 0; i < 3; ++i) arrFrame.push_back(static_cast<uint8_t>(nBlockHeader >> (8 * i)));
  arrFrame.insert(arrFrame.end(), sContent.begin(), sContent.end());
  return arrFrame;
}

TEST_P(LooseWriter, StreamsTheDecoderMustRefuseFailTheirTransfer) {
  const std::vector<uint8_t> arrData = MixedData(2 * S + 10, 9);
  // Larger than a block: a frame whose output fits the room it is given is decoded in one
  // pass, without a window.
  const std::string sRaw(3 * S + 7, 'w');
  const std::vector<uint8_t> arrRaw(sRaw.begin(), sRaw.end());
  const std::vector<uint8_t> arrDeflate = DeflateRaw(arrData);
  const std::vector<uint8_t> arrZstd = Zstd(arrData);
  // The stream itself stays complete and right; only the extra byte after its end can cause the
  // refusal.
  std::vector<uint8_t> arrTrailing = arrDeflate;
  arrTrailing.push_back(0);
  struct SCase {
    const char* pszName;
    SFixture fixture;
    int32_t nType;
    std::string sMessage;  // ERROR_INVARIANT: the description; empty: the mismatch text
  };
  // The hexadecimal codes are zlib's negative results as unsigned numbers: 0xfffffffd is -3,
  // Z_DATA_ERROR, and 0xfffffffb is -5, Z_BUF_ERROR. In the content-size cases the frame declares
  // 8202 bytes against a record of 8203 or 8201. An undeclared or smaller size fails as an
  // invariant, a larger one as a decompression error.
  const SCase cases[] = {
      {"deflate: corrupt", MakeRecord(arrData, {0xFF, 0xFF, 0xFF, 0xFF}, kDeflate),
       ERROR_DECOMPRESSION, "StreamDecompress::inflate(mapping) failed with 0xfffffffd"},
      {"deflate: truncated",
       MakeRecord(arrData, {arrDeflate.begin(), arrDeflate.end() - 3}, kDeflate),
       ERROR_DECOMPRESSION, "StreamDecompress::inflate(mapping) failed with 0xfffffffb"},
      {"deflate: bytes after the end", MakeRecord(arrData, arrTrailing, kDeflate),
       ERROR_DECOMPRESSION, ""},
      {"zstd: not a frame", MakeRecord(arrData, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, kZstd),
       ERROR_DECOMPRESSION,
       "InitializeStreamDecompression::ZSTD_getFrameHeader() failed with Unknown frame descriptor"},
      {"zstd: header never complete", MakeRecord(arrData, {arrZstd.begin(), arrZstd.begin() + 3}, kZstd),
       ERROR_DECOMPRESSION,
       "InitializeStreamDecompression::ZSTD_getFrameHeader() failed with Src size is incorrect"},
      {"zstd: truncated", MakeRecord(arrData, {arrZstd.begin(), arrZstd.end() - 2}, kZstd),
       ERROR_DECOMPRESSION,
       "StreamDecompress::ZSTD_decompressContinue() failed with Src size is incorrect"},
      {"zstd: reserved block type", MakeRecord(arrRaw, HandMadeFrame(20, sRaw, 3), kZstd),
       ERROR_DECOMPRESSION,
       "StreamDecompress::ZSTD_decompressContinue() failed with Data corruption detected"},
      {"zstd: window beyond the default limit", MakeRecord(arrRaw, HandMadeFrame(28, sRaw), kZstd),
       ERROR_DECOMPRESSION,
       "StreamDecompress::ZSTD_decompressContinue() failed with Frame requires too much memory "
       "for decoding"},
      {"zstd: content size not declared", MakeRecord(arrData, Zstd(arrData, false), kZstd),
       ERROR_INVARIANT,
       "pFileContext->params.frameContentSize < pFileContext->nFileSizeUncompressed"},
      {"zstd: content size below the record's",
       MakeRecord(MixedData(2 * S + 11, 9), arrZstd, kZstd), ERROR_INVARIANT,
       "pFileContext->params.frameContentSize < pFileContext->nFileSizeUncompressed"},
      {"zstd: content size above the record's", MakeRecord(MixedData(2 * S + 9, 9), arrZstd, kZstd),
       ERROR_DECOMPRESSION,
       "InitializeStreamDecompression::ZSTD_getFrameHeader() failed with Frame declares more "
       "content than its record"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string sPath = PathOf("refused.bin");
    CHarness harness(m_dir.Path(), S);
    const SErrorEvent error = harness.Deliver(sPath, c.fixture);
    if (c.nType == ERROR_INVARIANT)
      ExpectUtilInvariant(error, "InitializeStreamDecompression", c.sMessage);
    else if (c.sMessage.empty())
      ExpectContentMismatch(error, sPath);
    else
      test::ExpectError(error, c.nType, c.sMessage);
    EXPECT_TRUE(harness.Reports().empty());
    platform::RemoveFile(sPath.c_str());
  }
  // The largest window the library takes by default passes.
  CHarness harness(m_dir.Path(), S);
  // A window exponent of 27 means 128 MiB. The same content with 28 is refused above, so the two
  // frames pin the limit from both sides.
  const SErrorEvent error =
      harness.Deliver(PathOf("window.bin"), MakeRecord(arrRaw, HandMadeFrame(27, sRaw), kZstd));
  EXPECT_EQ(error.nType, ERROR_NONE) << error.szMessage;
  EXPECT_TRUE(ReadFile(PathOf("window.bin")) == arrRaw);
}

TEST_P(LooseWriter, MethodsOtherThanStoredDeflateAndZstdAreRefusedBeforeAFileIsMade) {
  const std::vector<uint8_t> arrData = MixedData(100);
  // The record and the bytes agree as they would for a stored file, so the method number is the
  // only ground for refusal.
  for (uint16_t nMethod : {1, 9, 12, 99, 101}) {
    SCOPED_TRACE(nMethod);
    const std::string sPath = PathOf("unknown.bin");
    CHarness harness(m_dir.Path(), S);
    const SErrorEvent error = harness.Deliver(sPath, MakeRecord(arrData, arrData, nMethod));
    ExpectUtilInvariant(error, "StreamDecompress", "not supported yet");
    EXPECT_FALSE(platform::PathExists(sPath.c_str()));
    EXPECT_TRUE(harness.Reports().empty());
  }
}

TEST_P(LooseWriter, AFailedCutSyncTimeOrRenameIsAFailureAndTheFileIsNotReported) {
  const std::string sPath = PathOf("file.bin");
  struct SCase {
    uint64_t nFaultAt;  // counted from the final write: cut, sync, time, rename, folder sync
    std::string sMessage;
    std::string sDetail;
    bool bRenamed;  // the new file has the name, unrecorded
  };
  const SCase cases[] = {
      {1, "FileIOCompletionRoutine(SingleFile) failed with \"I/O device error (0x45d)\"", PartialOf(sPath), false},
      {2, "FileIOCompletionRoutine(SingleFile) failed with \"I/O device error (0x45d)\"", PartialOf(sPath), false},
      {3, "SetFileModificationTime::SetFileTime failed with \"I/O device error (0x45d)\"", PartialOf(sPath), false},
      {4, "MoveFileIntoPlace::MoveFileEx failed with \"I/O device error (0x45d)\"", sPath, false},
      {5, "MoveFileIntoPlace::FlushFileBuffers failed with \"I/O device error (0x45d)\"", PathOf(""), true},
  };
  const SFixture fixture = MakeFixture(MixedData(3 * S + 1), kZstd);
  const std::vector<uint8_t> arrOld(S, kOldByte);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nFaultAt);
    WriteFile(sPath, arrOld);
    // 3 * S + 1 bytes in blocks of S make four writes, which is the harness's default limit, so
    // the feed never has to wait for a completion to make room.
    CHarness harness(m_dir.Path(), S);
    CLooseTransferRef pTransfer = harness.NewTransfer(sPath, fixture);
    // The writer's own wait knows no file: its failure still names the file and the URL.
    pTransfer->sUrl = "http://127.0.0.1:9/objects/ABC";
    SErrorEvent error = CatchFailure([&] {
      harness.Feed(*pTransfer, fixture, 0, fixture.arrCompressed.size());
      FinishLooseTransfer(harness.Writer(), harness.Stats(), *pTransfer);
    });
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
    platform::SFaultPlan plan;
    plan.nFaultAt = c.nFaultAt;
    // Armed only after the feed and the finish, so that the count starts with the operations that
    // follow the final write: 1 is the cut and 5 the folder's sync.
    platform::ArmFaultPlan(plan);
    error = CatchFailure([&] { harness.Writer().WaitForAllWrites(); });
    platform::DisarmFaultPlan();
    test::ExpectError(error, ERROR_IO, c.sMessage, c.sDetail + " from " + pTransfer->sUrl);
    // Even when only the folder's sync fails and the file already has its final name, the hook is
    // not called, as the name may not be durable yet.
    EXPECT_TRUE(harness.Reports().empty());
    // The failure stays with the writer.
    EXPECT_EQ(CatchFailure([&] { harness.Writer().WaitForAllWrites(); }).nType, ERROR_IO);
    // Up to a failed rename the old file is intact. After a failed folder sync the new content is
    // already in place, and the next case overwrites it with the old bytes.
    EXPECT_TRUE(ReadFile(sPath) == (c.bRenamed ? fixture.arrData : arrOld));
    // Dropping the last reference has to remove the partial file by itself, as this test does not
    // call AbandonLooseTransfer.
    pTransfer.reset();
    EXPECT_FALSE(platform::PathExists(PartialOf(sPath).c_str())) << "left behind";
  }
}

// Completes the n-th write with an error of the test's choosing.
uint32_t g_nFailWriteAt = 0;
// These are globals because the completion pointer is a plain function without a context. They are
// set again for each case before its first write.
uint32_t g_nWriteError = 0;
uint32_t g_nWritesDone = 0;
void FailOneWrite(platform::SAsyncWrite* pWrite) {
  // Writes are counted from 1 in the order of their completion. Only the result is changed, before
  // the writer reads it; the write itself has already run.
  if (++g_nWritesDone == g_nFailWriteAt) pWrite->nError = g_nWriteError;
  Peer::RunWriteDone(pWrite);
}

TEST_P(LooseWriter, AFailedWriteFailsItsFileOrOnceTheFileIsFedTheWriter) {
  struct SCase {
    const char* pszName;
    // 3 * S + 1 bytes in blocks of S: three full blocks and the padded tail, so 4 is the final
    // write.
    uint32_t nFailAt;  // of 4 writes
    uint32_t nError;
    int32_t nFeedType;  // the failure of the feed and the finish
    int32_t nWaitType;  // then of WaitForAllWrites
  };
  const SCase cases[] = {
      {"an early write", 1, platform::kErrorIoDevice, ERROR_IO, ERROR_NONE},
      {"the final write", 4, platform::kErrorIoDevice, ERROR_NONE, ERROR_IO},
      {"a full disk", 1, platform::kErrorDiskFull, ERROR_DISK_FULL, ERROR_NONE},
      {"no asynchronous write possible: repeated synchronously", 2, 554, ERROR_NONE, ERROR_NONE},
  };
  const SFixture fixture = MakeFixture(MixedData(3 * S + 1), kDeflate);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string sPath = PathOf("file.bin");
    WriteFile(sPath, {});
    g_nFailWriteAt = c.nFailAt;
    g_nWriteError = c.nError;
    g_nWritesDone = 0;
    // The limit of one makes the feed wait for a write before starting the next, so an early error
    // is met while the file is still being fed. An error of the final write comes after the finish
    // has returned and is left for WaitForAllWrites.
    CHarness harness(m_dir.Path(), S, 1);
    // Has to precede the first write, since the function applies only to writes started after it
    // is set.
    Peer::SetWriteDone(harness.Writer(), &FailOneWrite);
    CLooseTransferRef pTransfer = harness.NewTransfer(sPath, fixture);
    const SErrorEvent feedError = CatchFailure([&] {
      harness.Feed(*pTransfer, fixture, 0, fixture.arrCompressed.size(), 64);
      FinishLooseTransfer(harness.Writer(), harness.Stats(), *pTransfer);
    });
    // Must follow a failed feed too. When the feed has already raised the file's failure, the wait
    // is expected to raise nothing: the error belongs to that file, not to the writer.
    const SErrorEvent waitError = CatchFailure([&] { harness.Writer().WaitForAllWrites(); });
    EXPECT_EQ(feedError.nType, c.nFeedType) << feedError.szMessage;
    EXPECT_EQ(waitError.nType, c.nWaitType) << waitError.szMessage;
    // Checks the text wherever the I/O error surfaced. The disk-full case is checked by its type
    // alone.
    for (const SErrorEvent* pError : {&feedError, &waitError}) {
      if (pError->nType == ERROR_IO)
        test::ExpectError(*pError, ERROR_IO,
                          "FileIOCompletionRoutine(SingleFile) failed with \"I/O device error (0x45d)\"",
                          PartialOf(sPath));
    }
    const bool bWritten = c.nFeedType == ERROR_NONE && c.nWaitType == ERROR_NONE;
    EXPECT_EQ(harness.Reports().size(), bWritten ? 1u : 0u);
    // In the case of the repeated write, the whole file is compared to show that the second
    // attempt put the same bytes at the same place.
    if (bWritten) {
      EXPECT_TRUE(ReadFile(sPath) == fixture.arrData);
    }
  }
}

TEST_P(LooseWriter, TheWriterWaitsForItsWritesInFlightWhenDestroyed) {
  const SFixture fixture = MakeFixture(MixedData(8 * S), kDeflate);
  {
    // Room for eight writes and exactly eight blocks of data, so the feed can start them all
    // without waiting for any.
    CHarness harness(m_dir.Path(), S, 8);
    CLooseTransferRef pTransfer = harness.NewTransfer(PathOf("file.bin"), fixture);
    harness.Feed(*pTransfer, fixture, 0, fixture.arrCompressed.size());
    // Without writes still pending here, the test would show nothing about the destructor.
    ASSERT_GT(harness.Writer().GetWritesInFlight(), 1u);
    // As after a failed run: the loop drops its transfers, then the writer.
    pTransfer.reset();
  }
  // AlertableSleep gives the number of routines it ran. Zero means that no completion was left
  // which would have touched the destroyed writer.
  EXPECT_EQ(platform::AlertableSleep(20), 0u) << "a routine ran after its writer was gone";
}

TEST_P(LooseWriter, AFullDiskFailsTheFileWithDiskFull) {
  test::CScratchVolume volume(test::CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  // 24 MiB into a 16 MiB volume.
  const SFixture fixture = MakeFixture(NoiseData(24u << 20), kZstd);
  // Blocks of 2 MiB make twelve writes of the 24 MiB, and with four in flight the volume fills
  // while others are still pending.
  CHarness harness(volume.MountPoint(), 2u << 20, 4);
  const std::string sPath = volume.PathOf("big.bin");
  // Fed in pieces of 256 KiB, so the error may surface during the feed, the finish or the last
  // wait. Deliver returns the first failure in each case.
  const SErrorEvent error = harness.Deliver(sPath, fixture, {}, 256u << 10);
  EXPECT_EQ(error.nType, ERROR_DISK_FULL) << error.szMessage;
  EXPECT_TRUE(harness.Reports().empty());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LooseWriter, test::BothWritePaths(), test::WritePathName);

}  // namespace
}  // namespace zyr
