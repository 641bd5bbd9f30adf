// Both download loops against every fault the fault server makes, at the first, a middle and the
// last object each loop fetches, with one and with twenty transfers at once. Each run ends done
// with the right data, or failed with the loop's text after exactly the attempts it allows; no
// written-bytes counter credits bytes the disk does not hold, no loose file is recorded that is
// not right, and a run without faults then completes the installation. Content that is not the
// file's, in an archive entry as in a loose file, is fetched again and never kept.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/e2e_support.h"
#include "errors.h"
#include "support/fault_server.h"

namespace zyr {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using test::CFaultServer;

#if defined(__SANITIZE_ADDRESS__)
#define ZYR_MATRIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZYR_MATRIX_SANITIZED 1
#endif
#endif
#ifdef ZYR_MATRIX_SANITIZED
// Every job is many times slower there: a sample of the cases, spread over the whole table.
constexpr size_t kCaseStride = 7;
#else
constexpr size_t kCaseStride = 1;
#endif

// The archive loop takes the job's retries; the loose loop always has its built-in five.
constexpr int64_t kArchiveRetries = 2;
constexpr int64_t kLooseRetries = 5;
// The shortest stall time-out there is: a second of silence fails a transfer.
constexpr int64_t kStallSeconds = 1;
// Under every object's size divided by the archive loop's attempts, so that a fault on every
// attempt fails the entry although each attempt resumes after the bytes of the one before.
constexpr size_t kFaultBytes = 1000;

enum class ELoop { kArchive, kLoose };

enum class EFault {
  kDrop, kStatus, kHtml, kShort, kLong, kStall, kGarbage, kOtherObject, kGzip, kRedirectLoop
};

// kLast: the attempts before the last fail at once (status 500) and the last one meets the fault,
// so that a stall's failure text is seen without waiting out a stall on every attempt.
enum class EWhen { kOnce, kEvery, kLast };

struct SFault {
  const char* pszName;
  EFault eFault;
  std::string sAction;  // empty for garbage: its body is made per object
  int nStatus = 0;
};

const SFault kFaults[] = {
    {"drop", EFault::kDrop,
     R"({"kind": "drop", "afterBytes": )" + std::to_string(kFaultBytes) + "}"},
    {"401", EFault::kStatus, R"({"kind": "status", "status": 401})", 401},
    {"403", EFault::kStatus, R"({"kind": "status", "status": 403})", 403},
    {"404", EFault::kStatus, R"({"kind": "status", "status": 404})", 404},
    {"500", EFault::kStatus, R"({"kind": "status", "status": 500})", 500},
    {"html page", EFault::kHtml, R"({"kind": "html"})"},
    {"short body", EFault::kShort,
     R"({"kind": "short", "sendBytes": )" + std::to_string(kFaultBytes) + "}"},
    {"over-long body", EFault::kLong, R"({"kind": "long", "extraBytes": 5000})"},
    // Silence right after the headers: bytes before it would keep libcurl's speed average up for
    // seconds.
    {"stall", EFault::kStall, R"({"kind": "stall", "ms": 60000})"},
    {"garbage", EFault::kGarbage, ""},
    // A stale or misrouted object: another file's, whole and valid.
    {"another object", EFault::kOtherObject, ""},
    // The object compressed once more for the wire, though nobody asked for it.
    {"gzip encoding", EFault::kGzip, ""},
    // A redirect to itself ("@" stands for the object's path); once, the redirect is followed to
    // the object.
    {"redirect loop", EFault::kRedirectLoop,
     R"({"kind": "status", "status": 302, "headers": {"Location": "@"}})"},
};

// Requests one attempt meets a redirect loop with: the first and the ten redirects it follows.
constexpr size_t kRedirectLoopRequests = 11;

// What the faults that send a wrong body send.
bool SendsOtherBody(EFault eFault) {
  return eFault == EFault::kGarbage || eFault == EFault::kOtherObject || eFault == EFault::kGzip;
}

std::string Gzipped(const std::string& sBytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string sOut(deflateBound(&stream, sBytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sBytes.data()));
  stream.avail_in = static_cast<uInt>(sBytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(sOut.data());
  stream.avail_out = static_cast<uInt>(sOut.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  sOut.resize(stream.total_out);
  deflateEnd(&stream);
  return sOut;
}

struct SCase {
  ELoop eLoop;
  int64_t nConcurrent;
  const char* pszPosition;
  size_t nObject;  // index into the build's files
  const SFault* pFault;
  EWhen eWhen;
};

std::string Describe(const SCase& c) {
  static const char* const kWhen[] = {"once", "on every attempt", "on the last attempt"};
  return std::string(c.eLoop == ELoop::kArchive ? "archive" : "loose") + " loop, " +
         std::to_string(c.nConcurrent) + " at once, " + c.pFault->pszName + " " +
         kWhen[static_cast<int>(c.eWhen)] + " at the " + c.pszPosition + " object";
}

// A fault server and an installation of its own, so that cases run side by side: most of a run
// is waiting (for a stall time-out, for the disk).
struct SWorker {
  std::unique_ptr<CFaultServer> pServer;
  std::string sInstallation;
  std::string Archive() const { return sInstallation + "/Data.p4k"; }
};

constexpr size_t kWorkers = 3;

class NetworkFaultMatrix : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // The archive's data runs past its first write chunk (2 MiB), and one entry spans the
    // boundary: a failed run then leaves written chunks and counters that stop inside an entry.
    files = {
        {"Data/a.bin", MakeContent(6000, 1)},
        {"Data/b.txt", MakeContent(90000, 2, true)},
        {"Data/c.bin", MakeContent(800000, 3)},
        {"Data/d.bin", MakeContent(12000, 4)},
        {"Data/e.bin", MakeContent(700000, 5)},
        {"Data/f.bin", MakeContent(750000, 6)},
        // Incompressible: deflate stores them, so a changed byte still decodes, and only the
        // content check can tell.
        {"Bin/l0.dll", MakeContent(8000, 7), true},
        {"Bin/l1.dat", MakeContent(50000, 8), true},
        {"Bin/l2.cfg", MakeContent(5000, 9), true},
        {"Bin/l3.pak", MakeContent(30000, 10), true},
    };
    Publish("n", files);
  }

  // An installation with the archive and none of the loose files.
  std::string PristineArchive() const { return root.PathOf("archive-only"); }

  std::string ObjectPath(size_t i) const { return "/n/objects/" + ObjectName(files[i].sContent); }
  std::string Object(size_t i) const {
    std::string s;
    EXPECT_TRUE(test::ReadWholeFile(Www() + ObjectPath(i), &s));
    return s;
  }
  // The object with one byte of its middle changed: the length is right, and stored deflate
  // blocks still decode.
  std::string Garbage(size_t i) const {
    std::string s = Object(i);
    s[s.size() / 2] ^= 0x55;
    return s;
  }

  SJobRunOptions RunOptions(const SWorker& worker, int64_t nConcurrent) const {
    SJobRunOptions options = Options(*worker.pServer, "n", "manifest.bin");
    options.sInstallation = worker.sInstallation;
    options.nConcurrentTransfers = nConcurrent;
    options.nRetries = kArchiveRetries;
    options.nStallSeconds = kStallSeconds;
    return options;
  }

  // The loose loop starts from its built-in settings; a command changes them once it runs.
  static std::string RunUpdate(const SJobRunOptions& options, int64_t nLooseConcurrent) {
    CJobRun run;
    std::string sError;
    if (!run.Start(options, &sError)) return "not started: " + sError;
    if (nLooseConcurrent != 0) run.Send("concurrent " + std::to_string(nLooseConcurrent));
    return run.Finish(kRunTimeoutMs);
  }

  // The body a wrong-body fault sends for object i.
  std::string WrongBody(EFault eFault, size_t i) const {
    if (eFault == EFault::kGarbage) return Garbage(i);
    if (eFault == EFault::kGzip) return Gzipped(Object(i));
    return Object((i + 1) % files.size());
  }

  // The faulted object's answers: the fault once (attempt 1), on every attempt, or on the last
  // one the loop allows.
  std::string Script(const SCase& c) const {
    const std::string sPath = ObjectPath(c.nObject);
    if (SendsOtherBody(c.pFault->eFault)) {
      std::string sAction = R"({"body": {"base64": ")" +
                            Base64(WrongBody(c.pFault->eFault, c.nObject)) + R"("})";
      if (c.pFault->eFault == EFault::kGzip)
        sAction += R"(, "headers": {"Content-Encoding": "gzip"})";
      sAction += "}";
      if (c.eWhen == EWhen::kOnce) sAction = "[" + sAction + "]";
      return R"({"faults": {")" + sPath + R"(": )" + sAction + "}}";
    }
    std::string sEntry = c.pFault->sAction;
    for (size_t nAt = sEntry.find('@'); nAt != std::string::npos; nAt = sEntry.find('@'))
      sEntry.replace(nAt, 1, sPath);
    if (c.eWhen == EWhen::kOnce) sEntry = "[" + sEntry + "]";
    if (c.eWhen == EWhen::kLast) {
      std::string sEarlier;
      for (int64_t i = 0; i < Retries(c); ++i) sEarlier += R"({"kind": "status", "status": 500}, )";
      sEntry = "[" + sEarlier + sEntry + "]";
    }
    return R"({"faults": {")" + sPath + R"(": )" + sEntry + "}}";
  }

  static int64_t Retries(const SCase& c) {
    return c.eLoop == ELoop::kArchive ? kArchiveRetries : kLooseRetries;
  }

  // Whether the run's last line and the faulted object's request count are what the loop must
  // give: "" when they are, else what differs.
  std::string CheckOutcome(const SCase& c, const SWorker& worker, const std::string& sLast,
                           size_t nAttempts) const {
    const EFault eFault = c.pFault->eFault;
    // Over-long bodies are cut: the bytes that belong to the file are right.
    const bool bUnseen = eFault == EFault::kLong;
    std::string sProblem;
    if (bUnseen || c.eWhen == EWhen::kOnce) {
      if (sLast != "done") sProblem = "ended with: " + sLast;
      const size_t nExpected = bUnseen ? 1 : 2;
      if (nAttempts != nExpected)
        sProblem += " attempts: " + std::to_string(nAttempts) + ", expected " + std::to_string(nExpected);
      return sProblem;
    }
    const size_t nAttemptsAllowed = static_cast<size_t>(Retries(c)) + 1;
    const size_t nExpected = eFault == EFault::kRedirectLoop
                                 ? nAttemptsAllowed * kRedirectLoopRequests
                                 : nAttemptsAllowed;
    if (nAttempts != nExpected)
      sProblem = "attempts: " + std::to_string(nAttempts) + ", expected " + std::to_string(nExpected) + "; ";
    // Every failure names the file and the object's URL: the loose loop in the detail line, the
    // archive loop in the message and the detail line.
    const std::string sUrl = worker.pServer->Url() + ObjectPath(c.nObject);
    const std::string sLoosePath = worker.sInstallation + "/" + files[c.nObject].sPath;
    const std::string sLooseDetail = "[" + sLoosePath + " from " + sUrl + "]\\n";
    std::string sExpected;
    if ((eFault == EFault::kHtml || SendsOtherBody(eFault)) && c.eLoop == ELoop::kArchive) {
      sExpected = "failed P4K ERROR: Archive entry content does not match its record: " +
                  files[c.nObject].sPath + "\\n[" + sUrl + "]\\n";
    } else if (eFault == EFault::kHtml || eFault == EFault::kGzip) {
      // Loose data has no html test: the page reaches the decoder, as does a gzip header.
      sExpected = "failed P4K ERROR: StreamDecompress::inflate(mapping) failed with 0xfffffffd\\n" +
                  sLooseDetail;
    } else if (eFault == EFault::kGarbage || eFault == EFault::kOtherObject) {
      sExpected = "failed P4K ERROR: Loose file content does not match its record: " + sLoosePath +
                  "\\n" + sLooseDetail;
    }
    if (!sExpected.empty()) {
      if (sLast != sExpected) sProblem += "ended with: " + sLast + ", expected " + sExpected;
      return sProblem;
    }
    // libcurl's own text stands between the quotes.
    const std::string sPrefix =
        "failed NETWORK FATAL ERROR: Network ERROR for URL: \"" + sUrl + "\": \"";
    const std::string sSuffix =
        "\" - after " + std::to_string(Retries(c)) + " Retries\\n" +
        (c.eLoop == ELoop::kLoose ? sLooseDetail : "[" + files[c.nObject].sPath + "]\\n");
    if (sLast.size() < sPrefix.size() + sSuffix.size() || sLast.compare(0, sPrefix.size(), sPrefix) != 0 ||
        sLast.compare(sLast.size() - sSuffix.size(), sSuffix.size(), sSuffix) != 0)
      return sProblem + "ended with: " + sLast + ", expected " + sPrefix + "..." + sSuffix;
    const std::string sCurlText =
        sLast.substr(sPrefix.size(), sLast.size() - sPrefix.size() - sSuffix.size());
    if (eFault == EFault::kStatus && sCurlText.find(std::to_string(c.pFault->nStatus)) == std::string::npos)
      sProblem += "the status is not named: " + sCurlText;
    if (eFault == EFault::kStall && sCurlText.find("too slow") == std::string::npos)
      sProblem += "not the stall's failure: " + sCurlText;
    if (eFault == EFault::kRedirectLoop && sCurlText.find("redirects") == std::string::npos)
      sProblem += "not the redirect limit's failure: " + sCurlText;
    return sProblem;
  }

  void RunCase(SWorker& worker, const SCase& c) {
    SCOPED_TRACE(Describe(c));
    CFaultServer& server = *worker.pServer;
    // The archive loop installs from nothing; the loose loop fetches the loose files beside an
    // installed archive, which spares each case the archive's megabytes.
    fs::remove_all(worker.sInstallation);
    if (c.eLoop == ELoop::kArchive)
      fs::create_directories(worker.sInstallation);
    else
      fs::copy(PristineArchive(), worker.sInstallation, fs::copy_options::recursive);
    std::string sError;
    ASSERT_TRUE(server.SetScript(Script(c), &sError)) << sError;
    const SJobRunOptions options = RunOptions(worker, c.nConcurrent);
    const std::string sLast = RunUpdate(options, c.eLoop == ELoop::kLoose ? c.nConcurrent : 0);
    size_t nAttempts = 0;
    for (const test::SRecordedRequest& request : server.Requests()) {
      if (request.sPath != ObjectPath(c.nObject)) continue;
      ++nAttempts;
      if (c.eLoop == ELoop::kLoose) {
        EXPECT_EQ(request.sRange, "") << "a loose file starts at byte 0";
      } else if (c.pFault->eFault == EFault::kHtml || SendsOtherBody(c.pFault->eFault)) {
        // Bytes that were not the file's are no start for the next attempt.
        EXPECT_EQ(request.sRange, "") << "attempt " << nAttempts;
      }
    }
    EXPECT_EQ(CheckOutcome(c, worker, sLast, nAttempts), "");
    // What the disk holds up to each counter is the file's: wrong content is never counted.
    EXPECT_EQ(CheckCountersAgainstDisk(worker.Archive(), files, publish::kMethodDeflate), "");
    EXPECT_EQ(CheckRecordedLooseFiles(worker.sInstallation, files), "");
    if (sLast != "done" && c.eLoop == ELoop::kArchive) {
      std::map<std::string, uint64_t> counters;
      // A worker thread must not end the whole matrix with an exception of its own.
      try {
        counters = ReadCounters(worker.sInstallation);
      } catch (const SErrorEvent& error) {
        ADD_FAILURE() << "counters unreadable after \"" << sLast << "\": " << error.szMessage
                      << " [" << error.szDetail << "]";
      }
      for (const auto& [sPath, nCounter] : counters) {
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&](const SBuildFile& f) { return f.sPath == sPath; });
        if (nCounter != 0 && it != files.end() && nCounter < Object(size_t(it - files.begin())).size())
          ++m_nCountersInsideAnEntry;
      }
    }

    ASSERT_TRUE(server.SetScript("{}", &sError)) << sError;
    if (sLast == "done") {
      EXPECT_EQ(CheckInstalledArchive(worker.Archive(), files, publish::kMethodDeflate), "");
      EXPECT_EQ(CheckInstalledLooseFiles(worker.sInstallation, files), "");
    }
    ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
    EXPECT_EQ(CheckInstalledArchive(worker.Archive(), files, publish::kMethodDeflate), "");
    EXPECT_EQ(CheckInstalledLooseFiles(worker.sInstallation, files), "");
    EXPECT_EQ(CheckCountersAgainstDisk(worker.Archive(), files, publish::kMethodDeflate), "");
  }

  std::vector<SBuildFile> files;
  // Counters a failed archive run left inside an entry: the cases the counter check is for.
  std::atomic<size_t> m_nCountersInsideAnEntry{0};
};

TEST_F(NetworkFaultMatrix, EveryFaultAtEveryPlaceEndsRightAndLeavesNothingWrongRecorded) {
  std::vector<SWorker> workers(kWorkers);
  for (size_t i = 0; i < kWorkers; ++i) {
    test::SFaultServerOptions serverOptions;
    serverOptions.sRoot = Www();
    serverOptions.nMaxRequests = 100000;
    workers[i].pServer = std::make_unique<CFaultServer>(serverOptions);
    ZYR_REQUIRE_SERVER(*workers[i].pServer);
    workers[i].sInstallation = root.PathOf("game-" + std::to_string(i));
  }

  // The order of each loop: archive entries by the place of their local records, which a fresh
  // install lays out the same way every time; loose files as the build lists them.
  std::vector<SListedEntry> listed;
  ASSERT_EQ(RunJob(RunOptions(workers[0], 20), kRunTimeoutMs), "done");
  ASSERT_EQ(CheckInstalledArchive(workers[0].Archive(), files, publish::kMethodDeflate, &listed), "");
  std::sort(listed.begin(), listed.end(), [](const SListedEntry& a, const SListedEntry& b) {
    return a.nLocalHeaderOffset < b.nLocalHeaderOffset;
  });
  std::vector<size_t> archiveOrder, looseOrder;
  for (const SListedEntry& entry : listed) {
    for (size_t i = 0; i < files.size(); ++i)
      if (files[i].sPath == entry.sName) archiveOrder.push_back(i);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].bLoose) looseOrder.push_back(i);
    ASSERT_GT(Object(i).size(), (kArchiveRetries + 1) * kFaultBytes) << files[i].sPath;
  }
  ASSERT_EQ(archiveOrder.size() + looseOrder.size(), files.size());
  fs::copy(workers[0].sInstallation, PristineArchive(), fs::copy_options::recursive);
  ASSERT_TRUE(fs::remove(PristineArchive() + "/.LooseFiles.txt"));
  for (const size_t i : looseOrder) ASSERT_TRUE(fs::remove(PristineArchive() + "/" + files[i].sPath));

  struct SMode {
    const SFault* pFault;
    EWhen eWhen;
  };
  std::vector<SMode> modes;
  for (const SFault& fault : kFaults) {
    modes.push_back({&fault, EWhen::kOnce});
    // An over-long body is cut on any attempt; a stall on every attempt would cost a time-out
    // each.
    if (fault.eFault == EFault::kStall) modes.push_back({&fault, EWhen::kLast});
    else if (fault.eFault != EFault::kLong) modes.push_back({&fault, EWhen::kEvery});
  }
  std::vector<SCase> cases;
  for (const ELoop eLoop : {ELoop::kArchive, ELoop::kLoose}) {
    const std::vector<size_t>& order = eLoop == ELoop::kArchive ? archiveOrder : looseOrder;
    for (const int64_t nConcurrent : {1, 20}) {
      const std::pair<const char*, size_t> positions[] = {
          {"first", order.front()}, {"middle", order[order.size() / 2]}, {"last", order.back()}};
      for (const auto& [pszPosition, nObject] : positions) {
        for (const SMode& mode : modes) {
          // To the loose loop another object is garbage of another length, which its own
          // size and stream rows already cover.
          if (eLoop == ELoop::kLoose && mode.pFault->eFault == EFault::kOtherObject) continue;
          cases.push_back({eLoop, nConcurrent, pszPosition, nObject, mode.pFault, mode.eWhen});
        }
      }
    }
  }

  std::atomic<size_t> nNext{0};
  std::vector<std::thread> threads;
  for (SWorker& worker : workers) {
    threads.emplace_back([&] {
      for (size_t nCase; (nCase = nNext.fetch_add(kCaseStride)) < cases.size();)
        RunCase(worker, cases[nCase]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (kCaseStride == 1) {
    EXPECT_GT(m_nCountersInsideAnEntry.load(), 0u);
  }
}

}  // namespace
}  // namespace e2e
}  // namespace zyr
