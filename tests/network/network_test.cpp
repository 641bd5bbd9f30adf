/*
 * Checks the decision helpers of the download code without a server: URL building, error
 * classification, cache counting, bandwidth limiting, retry verdicts, commands and progress
 * events. Times are passed in as plain numbers where possible, so results are exact; only the
 * WaitForBandwidth cases use the real clock and threads. STransferControl is the state the helpers
 * share: it holds the pause flag and the bandwidth window, which ThrottleBandwidth reads and
 * restarts, ApplyCommand changes and DecideRetry consults.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "Network/network.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

// 64 characters in upper case with leading zeros, so a change of case or a dropped zero would show
// in the URL.
const std::string kHash = "00AB" + std::string(60, 'F');

TEST(MakeObjectUrl, JoinsStoreHashAndSuffixWithOneSlash) {
  EXPECT_EQ(MakeObjectUrl("http://h/objects", kHash, "?sig=1"), "http://h/objects/" + kHash + "?sig=1");
  EXPECT_EQ(MakeObjectUrl("http://h/objects/", kHash, "?sig=1"),
            MakeObjectUrl("http://h/objects", kHash, "?sig=1"));
  // An empty store doesn't end in a slash, so one is added and the result starts with it.
  EXPECT_EQ(MakeObjectUrl("", kHash, ""), "/" + kHash);
  EXPECT_EQ(MakeObjectUrl("http://h//", kHash, ""), "http://h//" + kHash) << "only one slash is added, none removed";
}

// The text is searched for a status only when the result is CURLE_HTTP_RETURNED_ERROR. The "Failed
// to connect: 401" row holds a matching number and still gives the general ERROR_NETWORK, as does
// a status without a type of its own, such as 500.
TEST(NetworkErrorTypeFromResult, ClassifiesHttpStatusesOnly) {
  struct {
    CURLcode eResult;
    const char* pszText;
    int32_t nExpected;
  } const cases[] = {
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 401", ERROR_NETWORK_401},
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 403", ERROR_NETWORK_403},
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 404", ERROR_NETWORK_404},
      {CURLE_HTTP_RETURNED_ERROR, "The requested URL returned error: 500", ERROR_NETWORK},
      // The first status in the table's order that the text contains wins.
      {CURLE_HTTP_RETURNED_ERROR, "error 404 after 401", ERROR_NETWORK_401},
      {CURLE_COULDNT_CONNECT, "Failed to connect: 401", ERROR_NETWORK},
      {CURLE_PARTIAL_FILE, "", ERROR_NETWORK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkErrorTypeFromResult(c.eResult, c.pszText), c.nExpected) << c.pszText;
}

// The match is case-sensitive and covers the value: a lower-case name or the value EXPIRED changes
// neither counter.
TEST(CountCacheStatusHeader, CountsExactHitAndMissLines) {
  struct {
    const char* pszLine;
    uint64_t nHits, nMisses;
  } const cases[] = {
      {"X-Cache-Status: HIT\r\n", 1, 0},
      {"X-Cache-Status: MISS\r\n", 0, 1},
      {"x-cache-status: HIT\r\n", 0, 0},
      {"X-Cache-Status: EXPIRED\r\n", 0, 0},
      {"Content-Length: 5\r\n", 0, 0},
      {"\r\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCacheCounters counters;
    // The function takes a pointer to mutable characters, hence the copy of the literal. It has
    // the form of a libcurl header callback and must return the full byte count even for lines it
    // ignores, because libcurl treats any other value as an error and ends the transfer.
    std::string sLine = c.pszLine;
    EXPECT_EQ(CountCacheStatusHeader(&sLine[0], 1, sLine.size(), &counters), sLine.size());
    EXPECT_EQ(counters.nCacheHits, c.nHits) << c.pszLine;
    EXPECT_EQ(counters.nCacheMisses, c.nMisses) << c.pszLine;
  }
}

// Nanoseconds in a millisecond. ThrottleBandwidth takes its clock in nanoseconds but returns the
// wait in milliseconds.
constexpr uint64_t kMs = 1000000;

TEST(ThrottleBandwidth, SleepsUntilTheAverageMeetsTheLimitThenRestartsTheWindow) {
  STransferControl control;
  const uint64_t nStart = 1000 * kMs;
  // A window start of 0 stands for no window yet, so this call only records the time and asks for
  // no wait.
  EXPECT_EQ(ThrottleBandwidth(control, 1000000, nStart), 0u) << "first use starts the window";
  EXPECT_EQ(control.nWindowStartNs, nStart);

  control.nBandwidthBytes = 5000000;
  // At 1000000 bytes per second the 5000000 bytes need 5000 ms. 3000 ms have passed, so 2000 are
  // left to wait. Count and start must survive this call, or the debt would be forgotten before it
  // is paid.
  EXPECT_EQ(ThrottleBandwidth(control, 1000000, nStart + 3000 * kMs), 2000u);
  EXPECT_EQ(control.nBandwidthBytes, 5000000u) << "the window is kept while over budget";

  // After 5000 ms the average is exactly the limit, which already counts as met. The count returns
  // to 0 and the window starts at this time, so a later burst is measured on its own.
  EXPECT_EQ(ThrottleBandwidth(control, 1000000, nStart + 5000 * kMs), 0u);
  EXPECT_EQ(control.nBandwidthBytes, 0u) << "average back at the limit: new window";
  EXPECT_EQ(control.nWindowStartNs, nStart + 5000 * kMs);
}

// A run far over its cap owes an hour of waiting here: each case must end the wait at once, or
// the test runs into its time limit.
TEST(WaitForBandwidth, ACommandFromScriptOrAPausedRunEndsTheWaitAtOnce) {
  // Returns a separate control for each case. 3600 * 1000000 bytes at 1000000 bytes per second
  // take an hour, and the window began 10 ms ago, which puts it past the first millisecond, where
  // no wait is decided yet.
  const auto fnOverBudget = [] {
    STransferControl control;
    control.nWindowStartNs = platform::MonotonicNanoseconds() - 10 * kMs;
    control.nBandwidthBytes = 3600ull * 1000000;
    return control;
  };
  {
    test::CRecordingListener listener;
    listener.QueueCommand({JOB_COMMAND_CANCEL, 0});
    STransferControl control = fnOverBudget();
    WaitForBandwidth(control, 1000000, listener);
    EXPECT_TRUE(listener.HasCommand()) << "the command is left for the loop";
  }
  {
    test::CRecordingListener listener;
    STransferControl control = fnOverBudget();
    // No command is queued here, so the pause flag alone has to end the wait. Returning is the
    // whole check.
    control.bPaused = true;
    WaitForBandwidth(control, 1000000, listener);
  }
  {
    // A command that arrives during the wait ends it too.
    test::CRecordingListener listener;
    STransferControl control = fnOverBudget();
    // The queue is empty when the wait begins, so the listener has to be asked again during the
    // wait, not just once before it. The join comes before the listener leaves its scope, since
    // the thread holds a reference to it.
    std::thread script([&listener] {
      platform::SleepMilliseconds(100);
      listener.QueueCommand({JOB_COMMAND_SET_MAXIMUM_DOWNLOAD_BANDWIDTH, 0});
    });
    WaitForBandwidth(control, 1000000, listener);
    script.join();
  }
}

TEST(ThrottleBandwidth, NoLimitSmallBudgetsAndFreshWindows) {
  STransferControl control;
  control.nBandwidthBytes = 1u << 30;
  EXPECT_EQ(ThrottleBandwidth(control, 0, 5 * kMs), 0u) << "0 means unlimited";
  // Without a limit the function leaves before it touches the window, so the start stays at 0.
  EXPECT_EQ(control.nWindowStartNs, 0u);

  // 500 bytes per second acts as 1 byte per millisecond.
  control.nWindowStartNs = 1 * kMs;
  control.nBandwidthBytes = 3000;
  // 500 / 1000 is 0 in whole numbers, so the rate is raised to 1 byte per millisecond. The 3000
  // bytes then need 3000 ms, of which 1000 have passed. An exact 500 bytes per second would give
  // 5000 here.
  EXPECT_EQ(ThrottleBandwidth(control, 500, 1001 * kMs), 2000u);

  // Within the window's first millisecond nothing is decided.
  STransferControl fresh;
  fresh.nWindowStartNs = 7 * kMs;
  fresh.nBandwidthBytes = 1u << 20;
  // 2^20 bytes at 1000 per millisecond would owe over a second, but the elapsed time is one
  // nanosecond short of a millisecond, so the answer is 0.
  EXPECT_EQ(ThrottleBandwidth(fresh, 1000000, 7 * kMs + kMs - 1), 0u);
  // Under budget: the window stays.
  fresh.nBandwidthBytes = 100;
  // 100 bytes in 2 ms average 50 per millisecond, below the limit of 1000. Unlike an average
  // exactly at the limit, this keeps the old start.
  EXPECT_EQ(ThrottleBandwidth(fresh, 1000000, 9 * kMs), 0u);
  EXPECT_EQ(fresh.nWindowStartNs, 7 * kMs);
}

// The order of the checks matters: used-up retries come first, then the pause, and the listener is
// asked last. That is why a paused run with 5 of 5 retries used is fatal, while one with 2 of 5
// requeues the file without a question.
TEST(DecideRetry, UsedUpRetriesAreFatalEvenWhilePausedAndPausedFailuresAreNotCounted) {
  const SErrorEvent error = MakeErrorEvent(ERROR_NETWORK, "reset");
  struct {
    // Counts the failures already retried, not the current one: 4 of 5 is the fifth failure and
    // may still be retried. A negative limit acts like 0, since 0 retries already reach it.
    uint64_t nRetries;
    int64_t nRetriesPerFile;
    bool bPaused, bApprove;
    ERetryVerdict eExpected;
    // How often the listener must have been asked, which tells a fatal verdict by refusal (1) from
    // one by used-up retries (0).
    size_t nAsked;
  } const cases[] = {
      {0, 0, false, true, ERetryVerdict::kFatal, 0},  // no retries: the first failure ends the run
      {0, 0, true, true, ERetryVerdict::kFatal, 0},
      {0, 5, false, true, ERetryVerdict::kRequeueCounted, 1},
      {4, 5, false, true, ERetryVerdict::kRequeueCounted, 1},
      {5, 5, false, true, ERetryVerdict::kFatal, 0},  // the sixth failure
      {5, 5, true, true, ERetryVerdict::kFatal, 0},
      {2, 5, true, true, ERetryVerdict::kRequeue, 0},  // aborted by a pause: not asked, not counted
      {2, 5, false, false, ERetryVerdict::kFatal, 1},
      {0, -3, false, true, ERetryVerdict::kFatal, 0},
  };
  for (const auto& c : cases) {
    test::CRecordingListener listener;
    listener.bApproveRecoverable = c.bApprove;
    STransferControl control;
    control.bPaused = c.bPaused;
    EXPECT_EQ(DecideRetry(c.nRetries, c.nRetriesPerFile, control, error, listener), c.eExpected)
        << c.nRetries << "/" << c.nRetriesPerFile << (c.bPaused ? " paused" : "");
    EXPECT_EQ(listener.arrRecoverable.size(), c.nAsked);
  }
}

TEST(ApplyCommand, CommandsChangeTheLoopsOwnSettingsAndTheRunsControl) {
  for (EDownloadLoop eLoop : {EDownloadLoop::kArchive, EDownloadLoop::kLooseFiles}) {
    STransferSettings settings = DefaultTransferSettings();
    STransferControl control;
    // Any count other than 0 would do; it makes the reset by the new cap visible further down.
    control.nBandwidthBytes = 777;
    bool bCancelled = false;

    ApplyCommand({JOB_COMMAND_PAUSE, 0}, eLoop, settings, control, bCancelled);
    EXPECT_TRUE(control.bPaused);
    // The resume also prepares the last part: with the flag false again, only the cancel can be
    // what sets it.
    ApplyCommand({JOB_COMMAND_RESUME, 0}, eLoop, settings, control, bCancelled);
    EXPECT_FALSE(control.bPaused);

    EXPECT_TRUE(ApplyCommand({JOB_COMMAND_SET_CONCURRENT_TRANSFERS, 8}, eLoop, settings, control,
                             bCancelled).bConcurrentTransfersChanged);
    EXPECT_EQ(settings.nConcurrentTransfers, 8);
    ApplyCommand({JOB_COMMAND_SET_MAXIMUM_DOWNLOAD_BANDWIDTH, 4096}, eLoop, settings, control,
                 bCancelled);
    EXPECT_EQ(settings.nMaximumDownloadBandwidth, 4096);
    EXPECT_EQ(control.nBandwidthBytes, 0u) << "a new cap starts a new count";
    ApplyCommand({JOB_COMMAND_SET_RETRIES_PER_FILE, 0}, eLoop, settings, control, bCancelled);
    EXPECT_EQ(settings.nRetriesPerFile, 0);

    // Only the archive loop takes this setting. The loose loop must keep its default of 4 and also
    // report no change.
    const SCommandEffect inFlight = ApplyCommand({JOB_COMMAND_SET_MAXIMUM_TRANSFERS_IN_FLIGHT, 1},
                                                 eLoop, settings, control, bCancelled);
    const bool bArchive = eLoop == EDownloadLoop::kArchive;
    EXPECT_EQ(inFlight.bTransfersInFlightChanged, bArchive);
    EXPECT_EQ(settings.nMaximumTransfersInFlight, bArchive ? 1 : 4) << "loose loops drop it";

    EXPECT_FALSE(bCancelled);
    ApplyCommand({JOB_COMMAND_CANCEL, 0}, eLoop, settings, control, bCancelled);
    EXPECT_TRUE(bCancelled);
    EXPECT_TRUE(control.bPaused) << "a cancel starts nothing new while the running ones drain";
    // The control is passed as the user pointer of a libcurl progress callback, where a result
    // other than 0 aborts the transfer. It follows bPaused alone: with the flag cleared it returns
    // 0 although the run is cancelled.
    EXPECT_EQ(AbortTransferWhilePaused(&control, 0, 0, 0, 0), 1);
    control.bPaused = false;
    EXPECT_EQ(AbortTransferWhilePaused(&control, 0, 0, 0, 0), 0);
  }
}

TEST(MakeTransferProgressEvent, CarriesTheCountersAndARecentDiskWait) {
  STransferStats stats;
  stats.nFilesTotal = 10;
  stats.nFilesDone = 3;
  stats.nBytesTotal = 1000;
  stats.nBytesDone = 400;
  stats.cache.nCacheHits = 2;
  stats.cache.nCacheMisses = 1;
  // Far enough from 0 that an nLastIoWaitTime never set lies long in the past and leaves the last
  // word at 0.
  const uint64_t nNow = 5000 * kMs;
  SStageEvent e = MakeTransferProgressEvent(STAGE_EVENT_ARCHIVE_DOWNLOAD, stats, nNow);
  EXPECT_EQ(e.nEventId, STAGE_EVENT_ARCHIVE_DOWNLOAD);
  const uint64_t expected[] = {10, 3, 1000, 400, 2, 1, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(e.nWords[i], expected[i]) << "word " << i + 1;

  stats.nLastIoWaitTime = nNow - 9 * kMs;
  // The flag is set while the last disk wait is less than 10 ms old: 9 ms gives 1, exactly 10 ms
  // gives 0.
  EXPECT_EQ(MakeTransferProgressEvent(4, stats, nNow).nWords[6], 1u);
  stats.nLastIoWaitTime = nNow - 10 * kMs;
  EXPECT_EQ(MakeTransferProgressEvent(4, stats, nNow).nWords[6], 0u);
}

}  // namespace
}  // namespace zyr
