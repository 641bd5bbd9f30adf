// The archive installed and patched end to end: the update job in a process of its own, against
// builds served by nginx or the fault server, checked with zipinfo and the files' own bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/e2e_support.h"
#include "manifest_writer.h"
#include "object_encoder.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using test::CFaultServer;
using test::CNginxServer;
using test::CScratchVolume;
using test::CTempDir;

// A name of exactly nLength bytes, in folders short enough for any file system.
std::string LongName(size_t nLength, char c) {
  std::string s;
  while (s.size() + 200 < nLength) s += std::string(199, c) + "/";
  s += std::string(nLength - s.size(), c);
  return s;
}

// Files of many sizes: empty, one byte, a one-byte name, the longest name whose local record
// fits one sector, a name that needs two, neighbours that share a chunk, entries spanning chunks.
std::vector<SBuildFile> ManySizesTree() {
  std::vector<SBuildFile> files = {
      {"Data/empty.bin", ""},
      {"Data/one.bin", "1"},
      {"a", MakeContent(100, 1, true)},
      {LongName(4030, 'L'), MakeContent(5000, 2)},
      {LongName(4040, 'M'), MakeContent(7000, 3, true)},
      {"Data/Big/spans-three-chunks.bin", MakeContent(5u << 20, 4)},
      {"Data/Big/spans-two-chunks.dds", MakeContent(3u << 20, 5, true)},
  };
  for (uint32_t i = 0; i < 60; ++i)
    files.push_back({"Data/Small/f" + std::to_string(i) + ".txt", MakeContent(1 + i * 97, 10 + i, i % 2 == 0)});
  return files;
}

class ArchiveEndToEnd : public EndToEndTest {};

TEST_F(ArchiveEndToEnd, AFreshInstallOfManySizesAndNamesVerifiesAndARunAfterItChangesNothing) {
  for (const uint16_t nMethod : {publish::kMethodDeflate, publish::kMethodZstd}) {
    SCOPED_TRACE(nMethod);
    ClearInstallation();
    const std::string sBuild = "m" + std::to_string(nMethod);
    const std::vector<SBuildFile> files = ManySizesTree();
    Publish(sBuild, files, nMethod);
    CNginxServer server(Www());
    ZYR_REQUIRE_SERVER(server);

    ASSERT_EQ(RunJob(Options(server, sBuild), kRunTimeoutMs), "done");
    EXPECT_EQ(CheckInstalledArchive(Archive(), files, nMethod), "");
    // Every entry was fetched once, from its start (an empty file still has a compressed stream).
    const auto fetched = Fetched(server, 0);
    std::set<std::string> expected;
    for (const SBuildFile& f : files) expected.insert(ObjectName(f.sContent));
    std::set<std::string> names;
    for (const auto& [sName, entry] : fetched) {
      names.insert(sName);
      EXPECT_EQ(entry.sRange, "") << sName;
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(fetched.size(), expected.size()) << "fetched once each";
    // Every entry is credited with all of its stored bytes.
    std::map<std::string, uint64_t> stored;
    for (const SBuildFile& f : files)
      stored[f.sPath] = fs::file_size(Www() + "/" + sBuild + "/objects/" + ObjectName(f.sContent));
    EXPECT_EQ(ReadCounters(Installation()), stored);

    const std::string sBefore = ArchiveBytes();
    const size_t nLogged = server.AccessLog().size();
    ASSERT_EQ(RunJob(Options(server, sBuild), kRunTimeoutMs), "done");
    EXPECT_TRUE(Fetched(server, nLogged).empty()) << "nothing left to fetch";
    EXPECT_TRUE(ArchiveBytes() == sBefore) << "a run with nothing to do leaves every byte";
  }
}

// Offsets of the entries as zipinfo lists them.
std::map<std::string, SListedEntry> ListingByName(const std::vector<SListedEntry>& arrListed) {
  std::map<std::string, SListedEntry> byName;
  for (const SListedEntry& e : arrListed) byName[e.sName] = e;
  return byName;
}

TEST_F(ArchiveEndToEnd, APatchFetchesOnlyNewAndChangedFilesAndPlacesThemAsTheLayoutAllows) {
  std::vector<SBuildFile> first;
  for (uint32_t i = 0; i < 12; ++i)
    first.push_back({"Data/f" + std::to_string(i) + ".bin", MakeContent(20000 + 9000 * i, i)});
  Publish("b1", first);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  ASSERT_EQ(RunJob(Options(server, "b1", "manifest.bin"), kRunTimeoutMs), "done");
  std::vector<SListedEntry> listed;
  ASSERT_EQ(CheckInstalledArchive(Archive(), first, publish::kMethodDeflate, &listed), "");

  // Chosen from the layout: X grows into the space of its removed neighbour Y; Z grows where
  // nothing is free after it and must move; W shrinks; V stays; two files are new.
  std::sort(listed.begin(), listed.end(), [](const SListedEntry& a, const SListedEntry& b) {
    return a.nLocalHeaderOffset < b.nLocalHeaderOffset;
  });
  ASSERT_GE(listed.size(), 8u);
  const std::string sX = listed[1].sName, sY = listed[2].sName, sZ = listed[4].sName,
                    sW = listed[6].sName;
  std::map<std::string, std::string> contents;
  for (const SBuildFile& f : first) contents[f.sPath] = f.sContent;
  std::vector<SBuildFile> second;
  std::set<std::string> expectedFetches;
  for (const SBuildFile& f : first) {
    if (f.sPath == sY) continue;  // removed
    SBuildFile g = f;
    if (f.sPath == sX) g.sContent = MakeContent(f.sContent.size() + 4096, 100);
    if (f.sPath == sZ) g.sContent = MakeContent(f.sContent.size() + 300000, 101);
    if (f.sPath == sW) g.sContent = MakeContent(f.sContent.size() / 3, 102);
    if (g.sContent != f.sContent) expectedFetches.insert(ObjectName(g.sContent));
    second.push_back(g);
  }
  for (const char* pszNew : {"Data/new-a.bin", "Data/new-b.bin"}) {
    second.push_back({pszNew, MakeContent(150000, pszNew[9])});
    expectedFetches.insert(ObjectName(second.back().sContent));
  }
  Publish("b2", second);

  const size_t nLogged = server.AccessLog().size();
  ASSERT_EQ(RunJob(Options(server, "b2", "manifest.bin"), kRunTimeoutMs), "done");
  std::vector<SListedEntry> patched;
  ASSERT_EQ(CheckInstalledArchive(Archive(), second, publish::kMethodDeflate, &patched), "");
  std::set<std::string> fetched;
  for (const auto& [sName, entry] : Fetched(server, nLogged)) fetched.insert(sName);
  EXPECT_EQ(fetched, expectedFetches) << "only new and changed objects";

  const auto before = ListingByName(listed);
  const auto after = ListingByName(patched);
  EXPECT_EQ(after.at(sX).nLocalHeaderOffset, before.at(sX).nLocalHeaderOffset) << "grown in place";
  EXPECT_NE(after.at(sZ).nLocalHeaderOffset, before.at(sZ).nLocalHeaderOffset) << "grown and moved";
  EXPECT_EQ(after.at(sW).nLocalHeaderOffset, before.at(sW).nLocalHeaderOffset) << "shrunk in place";
  EXPECT_EQ(after.at(listed[7].sName).nLocalHeaderOffset, listed[7].nLocalHeaderOffset);

  const std::string sBefore = ArchiveBytes();
  const size_t nLogged2 = server.AccessLog().size();
  ASSERT_EQ(RunJob(Options(server, "b2", "manifest.bin"), kRunTimeoutMs), "done");
  EXPECT_TRUE(Fetched(server, nLogged2).empty());
  EXPECT_TRUE(ArchiveBytes() == sBefore);
}

TEST_F(ArchiveEndToEnd, KilledRunsResumeFromTheirCountersAndNeverFetchTwice) {
  std::vector<SBuildFile> files;
  std::map<std::string, std::string> objectOf;
  for (uint32_t i = 0; i < 40; ++i) {
    files.push_back({"Data/k" + std::to_string(i) + ".bin", MakeContent(300000 + 37000 * i, 200 + i)});
    objectOf[files.back().sPath] = ObjectName(files.back().sContent);
  }
  Publish("k", files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  SJobRunOptions options = Options(server, "k", "manifest.bin");
  options.nBandwidth = 4 << 20;  // about six seconds of stage 7
  options.nConcurrentTransfers = 4;

  std::mt19937 random(12345);
  size_t nLogged = 0;
  int nKills = 0;
  for (int nRun = 0; nRun < 10; ++nRun) {
    SCOPED_TRACE("run " + std::to_string(nRun));
    std::map<std::string, uint64_t> countersAtStart;
    if (fs::exists(Archive())) countersAtStart = ReadCounters(Installation());
    CJobRun run;
    std::string sError;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    std::string sLine;
    ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 900));
    run.Kill();
    ++nKills;

    EXPECT_EQ(CheckCountersAgainstDisk(Archive(), files, publish::kMethodDeflate), "");
    // Each object asked for from its counter on, and no more than what the counter left missing.
    const auto fetched = Fetched(server, nLogged);
    nLogged = server.AccessLog().size();
    std::map<std::string, uint64_t> bytesPerObject;
    for (const SBuildFile& f : files) {
      const std::string& sObject = objectOf[f.sPath];
      const auto range = fetched.equal_range(sObject);
      if (range.first == range.second) continue;
      const uint64_t nCounter = countersAtStart.count(f.sPath) ? countersAtStart[f.sPath] : 0;
      const test::SAccessLogEntry& first = range.first->second;
      EXPECT_EQ(first.sRange, nCounter == 0 ? "" : "bytes=" + std::to_string(nCounter) + "-")
          << f.sPath;
      uint64_t nBytes = 0;
      for (auto it = range.first; it != range.second; ++it) nBytes += it->second.nBodyBytes;
      std::string sObjectBytes;
      test::ReadWholeFile(Www() + "/k/objects/" + sObject, &sObjectBytes);
      EXPECT_LE(nBytes, sObjectBytes.size() - nCounter) << f.sPath;
    }
  }
  EXPECT_EQ(nKills, 10);
  options.nBandwidth = 0;
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  EXPECT_EQ(CheckInstalledArchive(Archive(), files, publish::kMethodDeflate), "");
}

// Large entries downloading side by side under a cap, stopped by a cancel, a failure or a kill
// at two points each: every entry keeps what it received but for at most its last unwritten
// chunk (and, after a kill, what came in the last counter flush interval), and the next run asks
// for each entry exactly from its counter on.
TEST_F(ArchiveEndToEnd, EveryEntryKeepsWhatItReceivedWhenSeveralLargeOnesAreStopped) {
  constexpr uint64_t kMiB = 1u << 20;
  constexpr uint64_t kChunk = 2 * kMiB;
  constexpr int64_t kCap = 12 * kMiB;
  std::vector<SBuildFile> files;
  for (uint32_t i = 0; i < 6; ++i)
    files.push_back({"Data/r" + std::to_string(i) + ".dds", MakeContent((i % 2 ? 12 : 8) * kMiB, 500 + i)});
  Publish("r", files);
  std::map<std::string, uint64_t> sizeOf;  // by object path
  std::map<std::string, std::string> pathOf;
  for (const SBuildFile& f : files) {
    const std::string sObject = "/r/objects/" + ObjectName(f.sContent);
    sizeOf[sObject] = fs::file_size(Www() + sObject);
    pathOf[sObject] = f.sPath;
  }
  test::SFaultServerOptions serverOptions;
  serverOptions.sRoot = Www();
  CFaultServer server(serverOptions);
  ZYR_REQUIRE_SERVER(server);

  enum class EStop { kCancel, kFailure, kKill };
  struct SCase {
    const char* pszName;
    EStop eStop;
    int nStopAfterMs;
  };
  const SCase cases[] = {
      {"cancel early", EStop::kCancel, 1500}, {"cancel later", EStop::kCancel, 3000},
      {"failure early", EStop::kFailure, 1500}, {"failure later", EStop::kFailure, 3000},
      {"kill early", EStop::kKill, 1500}, {"kill later", EStop::kKill, 3000},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    ClearInstallation();
    std::string sError;
    // A failure: one entry's answer stalls, then resets, and no retry is allowed.
    const std::string sStalled = "/r/objects/" + ObjectName(files[0].sContent);
    ASSERT_TRUE(server.SetScript(c.eStop != EStop::kFailure ? "{}"
                                     : R"({"faults": {")" + sStalled +
                                           R"(": {"kind": "stall", "afterBytes": 1000000, "ms": )" +
                                           std::to_string(c.nStopAfterMs) + R"(, "then": "drop"}}})",
                                 &sError))
        << sError;
    SJobRunOptions options = Options(server, "r", "manifest.bin");
    options.nBandwidth = kCap;
    options.nConcurrentTransfers = 6;
    options.nRetries = c.eStop == EStop::kFailure ? 0 : 5;
    CJobRun run;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    std::string sLine;
    ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
    uint64_t nReceived = 0;
    auto fnNote = [&](const std::string& s) {
      unsigned long long nDone, nTotal, nBytes, nBytesTotal;
      if (sscanf(s.c_str(), "installer@update-files-inside-p4k-progress %llu %llu %llu %llu",
                 &nDone, &nTotal, &nBytes, &nBytesTotal) == 4)
        nReceived = std::max<uint64_t>(nReceived, nBytes);
    };
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.nStopAfterMs);
    while (c.eStop != EStop::kFailure && std::chrono::steady_clock::now() < stopAt)
      if (run.ReadLine(&sLine, 50)) fnNote(sLine);
    std::string sLast;
    if (c.eStop == EStop::kKill) {
      run.Kill();
    } else {
      if (c.eStop == EStop::kCancel) ASSERT_TRUE(run.Send("cancel"));
      std::vector<std::string> arrLines;
      sLast = run.Finish(kRunTimeoutMs, &arrLines);
      for (const std::string& s : arrLines) fnNote(s);
      EXPECT_EQ(sLast.substr(0, c.eStop == EStop::kCancel ? 8 : 7),
                c.eStop == EStop::kCancel ? "canceled" : "failed ")
          << sLast;
    }
    EXPECT_EQ(CheckCountersAgainstDisk(Archive(), files, publish::kMethodDeflate), "");
    const std::map<std::string, uint64_t> counters = ReadCounters(Installation());
    uint64_t nKept = 0;
    for (const auto& entry : counters) nKept += entry.second;
    // A kill also loses what arrived since the last counter flush, at most a second at the cap;
    // the progress seen may lag the bytes taken by one event.
    const uint64_t nAllowed =
        files.size() * kChunk + (c.eStop == EStop::kKill ? kCap + kCap / 4 : 0);
    EXPECT_GT(nReceived, 8 * kMiB) << "too little arrived to tell";
    EXPECT_LE(nReceived, nKept + nAllowed) << "kept " << nKept << " of " << nReceived;

    ASSERT_TRUE(server.SetScript("{}", &sError)) << sError;
    SJobRunOptions rerun = Options(server, "r", "manifest.bin");
    ASSERT_EQ(RunJob(rerun, kRunTimeoutMs), "done");
    uint64_t nFetched = 0, nMissing = 0;
    std::set<std::string> asked;
    for (const test::SRecordedRequest& request : server.Requests()) {
      if (sizeOf.count(request.sPath) == 0) continue;
      EXPECT_TRUE(asked.insert(request.sPath).second) << "asked twice: " << request.sPath;
      const uint64_t nCounter = counters.count(pathOf[request.sPath]) ? counters.at(pathOf[request.sPath]) : 0;
      EXPECT_EQ(request.sRange, nCounter == 0 ? "" : "bytes=" + std::to_string(nCounter) + "-")
          << request.sPath;
      nFetched += sizeOf[request.sPath] - nCounter;
    }
    for (const auto& [sObject, nSize] : sizeOf) {
      const auto it = counters.find(pathOf[sObject]);
      nMissing += nSize - (it == counters.end() ? 0 : it->second);
    }
    EXPECT_EQ(nFetched, nMissing);
    EXPECT_EQ(CheckInstalledArchive(Archive(), files, publish::kMethodDeflate), "");
  }
}

// A slow link may bring no write to completion for many seconds: what is on disk still reaches
// the counters within about a second, so that a kill then keeps it.
TEST_F(ArchiveEndToEnd, CountersReachTheDiskWithinASecondAlsoWhileNoWriteCompletes) {
  constexpr uint64_t kMiB = 1u << 20;
  std::vector<SBuildFile> files;
  for (uint32_t i = 0; i < 2; ++i)
    files.push_back({"Data/s" + std::to_string(i) + ".bin", MakeContent(6 * kMiB, 700 + i)});
  Publish("s", files);
  test::SFaultServerOptions serverOptions;
  serverOptions.sRoot = Www();
  CFaultServer server(serverOptions);
  ZYR_REQUIRE_SERVER(server);
  // Each answer sends a first chunk's worth and more, then nothing for a long while.
  std::string sFaults;
  for (const SBuildFile& f : files) {
    sFaults += std::string(sFaults.empty() ? "" : ", ") + R"(")" + "/s/objects/" +
               ObjectName(f.sContent) + R"(": {"kind": "stall", "afterBytes": 3000000, "ms": 20000})";
  }
  std::string sError;
  ASSERT_TRUE(server.SetScript(R"({"faults": {)" + sFaults + "}}", &sError)) << sError;
  CJobRun run;
  ASSERT_TRUE(run.Start(Options(server, "s", "manifest.bin"), &sError)) << sError;
  std::string sLine;
  ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  run.Kill();
  EXPECT_EQ(CheckCountersAgainstDisk(Archive(), files, publish::kMethodDeflate), "");
  // The first chunk holds the record and 2 MiB less a sector of data.
  for (const auto& [sPath, nCounter] : ReadCounters(Installation()))
    EXPECT_GE(nCounter, 2 * kMiB - 4096) << sPath;
}

// What an earlier run left of an entry is read and checked before the download continues it: a
// part changed on disk since is found, and the entry fetched again whole.
TEST_F(ArchiveEndToEnd, APartLeftByAnEarlierRunThatChangedSinceIsFetchedAgainWhole) {
  constexpr uint64_t kMiB = 1u << 20;
  std::vector<SBuildFile> files;
  for (uint32_t i = 0; i < 4; ++i)
    files.push_back({"Data/p" + std::to_string(i) + ".bin", MakeContent(16 * kMiB, 600 + i)});
  Publish("p", files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  SJobRunOptions options = Options(server, "p", "manifest.bin");
  options.nBandwidth = 4 * kMiB;
  options.nConcurrentTransfers = 4;
  CJobRun run;
  std::string sError, sLine;
  ASSERT_TRUE(run.Start(options, &sError)) << sError;
  ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ASSERT_TRUE(run.Send("cancel"));
  ASSERT_EQ(run.Finish(kRunTimeoutMs), "canceled");

  // One partly written entry gets a byte of its written part changed; the others are left.
  const std::map<std::string, uint64_t> counters = ReadCounters(Installation());
  std::string sDamaged;
  for (const auto& [sPath, nCounter] : counters)
    if (nCounter > 4096 && nCounter < 16 * kMiB && sDamaged.empty()) sDamaged = sPath;
  ASSERT_FALSE(sDamaged.empty()) << "no entry was written in part";
  std::string sListing;
  ASSERT_EQ(test::RunCommand("zipinfo -v '" + Archive() + "'", &sListing), 0);
  uint64_t nDataOffset = 0;
  for (const SListedEntry& entry : ParseZipinfo(sListing))
    if (entry.sName == sDamaged) nDataOffset = entry.nLocalHeaderOffset + 4096;
  ASSERT_NE(nDataOffset, 0u);
  {
    std::fstream archive(Archive(), std::ios::in | std::ios::out | std::ios::binary);
    archive.seekg(static_cast<std::streamoff>(nDataOffset + counters.at(sDamaged) / 2));
    const char c = static_cast<char>(archive.get() ^ 0x5A);
    archive.seekp(static_cast<std::streamoff>(nDataOffset + counters.at(sDamaged) / 2));
    archive.put(c);
  }

  options.nBandwidth = 0;
  const size_t nLogged = server.AccessLog().size();
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  EXPECT_EQ(CheckInstalledArchive(Archive(), files, publish::kMethodDeflate), "");
  const auto fetched = Fetched(server, nLogged);
  for (const SBuildFile& f : files) {
    SCOPED_TRACE(f.sPath);
    const auto range = fetched.equal_range(ObjectName(f.sContent));
    std::vector<std::string> arrRanges;
    for (auto it = range.first; it != range.second; ++it) arrRanges.push_back(it->second.sRange);
    const uint64_t nCounter = counters.count(f.sPath) ? counters.at(f.sPath) : 0;
    const std::string sResume = nCounter == 0 ? "" : "bytes=" + std::to_string(nCounter) + "-";
    if (f.sPath == sDamaged)
      EXPECT_EQ(arrRanges, (std::vector<std::string>{sResume, ""}));
    else
      EXPECT_EQ(arrRanges, std::vector<std::string>{sResume});
  }
}

class ArchiveFaults : public ArchiveEndToEnd {
 protected:
  void SetUp() override {
    ArchiveEndToEnd::SetUp();
    for (uint32_t i = 0; i < 6; ++i)
      files.push_back({"Data/g" + std::to_string(i) + ".bin", MakeContent(200000 + 1000 * i, 300 + i)});
    Publish("f", files);
  }
  std::string ObjectPath(size_t i) const { return "/f/objects/" + ObjectName(files[i].sContent); }
  std::vector<SBuildFile> files;
};

TEST_F(ArchiveFaults, ServerFaultsAreRetriedWithRangesOrEndTheRunWithTheNetworkMessage) {
  test::SFaultServerOptions serverOptions;
  serverOptions.sRoot = Www();
  CFaultServer server(serverOptions);
  ZYR_REQUIRE_SERVER(server);
  struct SCase {
    const char* pszName;
    std::string sScript;  // faults for object 2
    const char* pszOutcome;  // prefix of the job's last line
    const char* pszSecondRange;  // Range of the second request of object 2; nullptr: no second
  } const cases[] = {
      {"drop in the middle", R"([{"kind": "drop", "afterBytes": 50000}])", "done", "bytes="},
      {"html page", R"([{"kind": "html", "status": 200}])", "done", ""},
      {"over-long body", R"({"kind": "long", "extraBytes": 5000})", "done", nullptr},
      {"404 for good", R"({"kind": "status", "status": 404})",
       "failed NETWORK FATAL ERROR: Network ERROR for URL: ", nullptr},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    ClearInstallation();
    ASSERT_TRUE(server.SetScript(R"({"faults": {")" + ObjectPath(2) + R"(": )" + c.sScript + "}}"));
    SJobRunOptions options = Options(server, "f", "manifest.bin");
    options.nRetries = 2;
    const std::string sOutcome = RunJob(options, kRunTimeoutMs);
    EXPECT_EQ(sOutcome.compare(0, strlen(c.pszOutcome), c.pszOutcome), 0) << sOutcome;
    std::vector<test::SRecordedRequest> requests;
    for (const auto& r : server.Requests())
      if (r.sPath == ObjectPath(2)) requests.push_back(r);
    if (std::string(c.pszOutcome) == "done") {
      EXPECT_EQ(CheckInstalledArchive(Archive(), files, publish::kMethodDeflate), "");
      if (c.pszSecondRange == nullptr) {
        EXPECT_EQ(requests.size(), 1u);
      } else {
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].sRange.compare(0, strlen(c.pszSecondRange), c.pszSecondRange), 0)
            << requests[1].sRange;
        if (std::string(c.pszSecondRange) == "bytes=") {
          EXPECT_NE(requests[1].sRange, "bytes=0-") << "resumed where the drop left it";
        }
      }
    } else {
      EXPECT_NE(sOutcome.find(" - after 2 Retries"), std::string::npos) << sOutcome;
      EXPECT_EQ(requests.size(), 3u) << "one attempt and two retries";
    }
  }
}

TEST_F(ArchiveFaults, PauseResumeBandwidthAndCancelDuringTheDownload) {
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  // Larger than what the socket buffers let in at once, so that the cap holds the run back and
  // leaves time to act.
  std::vector<SBuildFile> large;
  for (uint32_t i = 0; i < 6; ++i)
    large.push_back({"Data/p" + std::to_string(i) + ".bin", MakeContent(3u << 20, 500 + i)});
  Publish("p", large);
  SJobRunOptions options = Options(server, "p", "manifest.bin");
  options.nBandwidth = 1000000;
  options.nConcurrentTransfers = 2;

  // Pause, then resume with the cap lifted: the run completes and verifies.
  {
    CJobRun run;
    std::string sError, sLine;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    // The first progress event may come only after the cap's first wait: act once the stage runs.
    ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(run.Send("pause"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t nPausedLog = server.AccessLog().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.AccessLog().size(), nPausedLog) << "nothing starts while paused";
    ASSERT_TRUE(run.Send("bandwidth 0"));
    ASSERT_TRUE(run.Send("resume"));
    EXPECT_EQ(run.Finish(kRunTimeoutMs), "done");
    EXPECT_EQ(CheckInstalledArchive(Archive(), large, publish::kMethodDeflate), "");
  }
  // A cancel ends the run; the archive still loads, and the next run finishes it.
  ClearInstallation();
  {
    CJobRun run;
    std::string sError, sLine;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    // The first progress event may come only after the cap's first wait: act once the stage runs.
    ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(run.Send("cancel"));
    EXPECT_EQ(run.Finish(kRunTimeoutMs), "canceled");
  }
  EXPECT_NO_THROW(ReadCounters(Installation()));
  options.nBandwidth = 0;
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  EXPECT_EQ(CheckInstalledArchive(Archive(), large, publish::kMethodDeflate), "");
}

TEST_F(ArchiveEndToEnd, ADiskTooSmallEndsWithDiskIsFullAndTheNextRunCompletesOnceThereIsSpace) {
  CScratchVolume::SOptions volumeOptions;
  volumeOptions.nSizeBytes = 24ull << 20;
  CScratchVolume volume(CScratchVolume::EKind::kExt4, volumeOptions);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  std::vector<SBuildFile> files;
  for (uint32_t i = 0; i < 4; ++i)
    files.push_back({"Data/d" + std::to_string(i) + ".bin", MakeContent(2u << 20, 400 + i)});
  Publish("d", files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  // Leaves too little room for the 8 MiB of the build.
  const std::string sFiller = volume.PathOf("filler");
  ASSERT_EQ(test::RunCommand("fallocate -l 14M '" + sFiller + "'"), 0);
  SJobRunOptions options = Options(server, "d", "manifest.bin");
  options.sInstallation = volume.PathOf("game");
  EXPECT_EQ(RunJob(options, kRunTimeoutMs), "failed DISK IS FULL");
  EXPECT_NO_THROW(ReadCounters(options.sInstallation)) << "the archive still loads";
  ASSERT_EQ(unlink(sFiller.c_str()), 0);
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  EXPECT_EQ(CheckInstalledArchive(options.sInstallation + "/Data.p4k", files,
                                  publish::kMethodDeflate),
            "");
}

}  // namespace
}  // namespace e2e
}  // namespace zyr
