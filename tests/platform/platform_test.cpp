/*
 * Exercises the platform layer's clock, events, detached threads and per-thread completion queues.
 * Most tests start a second thread that sets a CEvent or posts a completion, while the test thread
 * waits for the effect. A posted completion runs inside the AlertableSleep of the thread that owns
 * the queue, and that call returns how many it handled. Detached threads often hold references to
 * locals of the test, so the test has to wait for their last signal before those locals go away.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zyr {
namespace platform {
namespace {

TEST(Clock, IsMonotonicAndSleepWaitsAtLeastTheAskedTime) {
  const uint64_t nBefore = MonotonicNanoseconds();
  SleepMilliseconds(20);
  const uint64_t nAfter = MonotonicNanoseconds();
  // Only the lower bound is checked, 20 ms being 20,000,000 ns, because a busy machine may
  // oversleep by any amount.
  EXPECT_GE(nAfter - nBefore, 20u * 1000000u);
}

TEST(Event, AutoResetReleasesOneWaitAndClearsItself) {
  CEvent event(CEvent::EReset::kAuto);
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  // The successful wait above used up the signal, so a second one finds the event clear.
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, ManualResetStaysSetUntilReset) {
  CEvent event(CEvent::EReset::kManual, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(10));
}

TEST(Event, SetFromAnotherThreadWakesAnInfiniteWait) {
  CEvent event(CEvent::EReset::kAuto);
  ASSERT_TRUE(StartDetachedThread([&event] {
    SleepMilliseconds(5);
    event.Set();
  }));
  EXPECT_TRUE(event.Wait(kInfinite));
}

TEST(Event, WaiterMayDestroyTheEventRightAfterItsWaitReturns) {
  // The stage listener's pattern: the task's last act is Set, the waiter then destroys the event.
  for (int i = 0; i < 200; ++i) {
    // On the heap, so that it can be freed the moment Wait returns. Set must not touch the event
    // once the waiter can go on, and 200 rounds give the two threads many chances to overlap.
    auto* pEvent = new CEvent(CEvent::EReset::kAuto);
    ASSERT_TRUE(StartDetachedThread([pEvent] { pEvent->Set(); }));
    pEvent->Wait();
    delete pEvent;
  }
}

TEST(Thread, DetachedThreadRunsItsBodyAndReleasesIt) {
  auto pToken = std::make_shared<int>(7);
  std::weak_ptr<int> pWatch = pToken;
  CEvent ran(CEvent::EReset::kManual);
  ASSERT_TRUE(StartDetachedThread([pToken, &ran]() mutable {
    EXPECT_EQ(*pToken, 7);
    // The body drops its own reference before it signals, because the waiter may look at pWatch
    // before the closure itself is destroyed. The lambda is mutable for this reset.
    pToken.reset();
    ran.Set();
  }));
  pToken.reset();
  ASSERT_TRUE(ran.Wait(5000));
  EXPECT_TRUE(pWatch.expired());
}

// The queue knows only the base, so Run casts back to the derived type to record the thread and
// the number of runs.
struct SCountingCompletion : SCompletion {
  std::thread::id ranOn;
  int nRuns = 0;
  static void Run(SCompletion* pSelf) {
    auto* p = static_cast<SCountingCompletion*>(pSelf);
    p->ranOn = std::this_thread::get_id();
    ++p->nRuns;
  }
  SCountingCompletion() { pfnRun = &Run; }
};

TEST(AlertableSleep, RunsPostedCompletionsOnlyOnTheOwningThreadAndOnlyInsideTheWait) {
  std::shared_ptr<CCompletionQueue> pQueue = ThisThreadCompletionQueue();
  std::vector<SCountingCompletion> completions(64);
  CEvent posted(CEvent::EReset::kManual);
  ASSERT_TRUE(StartDetachedThread([&] {
    for (auto& c : completions) pQueue->Post(&c);
    posted.Set();
  }));
  ASSERT_TRUE(posted.Wait(5000));
  for (auto& c : completions) EXPECT_EQ(c.nRuns, 0) << "ran outside an alertable wait";

  // One wait may return after running only some of the 64 completions, so the counts are summed
  // until all have been reported.
  uint32_t nRun = 0;
  while (nRun < completions.size()) nRun += AlertableSleep(1000);
  EXPECT_EQ(nRun, completions.size());
  for (auto& c : completions) {
    EXPECT_EQ(c.nRuns, 1);
    EXPECT_EQ(c.ranOn, std::this_thread::get_id());
  }
}

TEST(AlertableSleep, ReturnsZeroWhenTheTimePassesWithoutCompletions) {
  const uint64_t nBefore = MonotonicNanoseconds();
  EXPECT_EQ(AlertableSleep(30), 0u);
  EXPECT_GE(MonotonicNanoseconds() - nBefore, 30u * 1000000u);
  EXPECT_EQ(AlertableSleep(0), 0u);
}

TEST(AlertableSleep, APostWakesAnUnboundedWaitEarly) {
  std::shared_ptr<CCompletionQueue> pQueue = ThisThreadCompletionQueue();
  SCountingCompletion completion;
  ASSERT_TRUE(StartDetachedThread([pQueue, &completion] {
    SleepMilliseconds(20);
    pQueue->Post(&completion);
  }));
  // With no time limit, only the post can end this wait, and the result counts that one
  // completion.
  EXPECT_EQ(AlertableSleep(kInfinite), 1u);
  EXPECT_EQ(completion.nRuns, 1);
}

TEST(AlertableSleep, CompletionsPostedForAnotherThreadDoNotRunHere) {
  std::shared_ptr<CCompletionQueue> pOther;
  CEvent ready(CEvent::EReset::kManual), done(CEvent::EReset::kManual);
  SCountingCompletion completion;
  std::thread::id otherId;
  std::thread other([&] {
    pOther = ThisThreadCompletionQueue();
    otherId = std::this_thread::get_id();
    ready.Set();
    // A zero only means that a second passed, so the thread keeps waiting until it has run the
    // completion.
    while (AlertableSleep(1000) == 0) {
    }
    done.Set();
  });
  ASSERT_TRUE(ready.Wait(5000));
  pOther->Post(&completion);
  EXPECT_EQ(AlertableSleep(20), 0u);
  ASSERT_TRUE(done.Wait(5000));
  // The join comes before the reads below, since the other thread wrote nRuns and ranOn.
  other.join();
  EXPECT_EQ(completion.nRuns, 1);
  EXPECT_EQ(completion.ranOn, otherId);
}

// A source that reports its work through a pipe, as an io_uring ring reports through its eventfd.
class CPipeSource final : public ICompletionSource {
 public:
  CPipeSource() { EXPECT_EQ(pipe(m_fds), 0); }
  ~CPipeSource() override {
    close(m_fds[0]);
    close(m_fds[1]);
  }
  // The count goes up before the byte is written, so whoever sees the descriptor readable also
  // finds work counted. A Reap that sees the count first blocks in read until the byte arrives.
  void Complete() {
    m_nPending.fetch_add(1);
    char c = 1;
    EXPECT_EQ(write(m_fds[1], &c, 1), 1);
  }
  uint32_t Reap() override {
    // Takes the whole count at once, then drains one byte for each item: 100 items take reads of
    // 64 and 36. Bytes left behind would keep the descriptor readable and wake later waits for
    // nothing.
    const uint32_t n = m_nPending.exchange(0);
    char buf[64];
    for (uint32_t i = 0; i < n; i += sizeof buf) {
      const size_t nWant = std::min<size_t>(sizeof buf, n - i);
      EXPECT_EQ(read(m_fds[0], buf, nWant), static_cast<ssize_t>(nWant));
    }
    return n;
  }
  int WakeDescriptor() const override { return m_fds[0]; }

 private:
  int m_fds[2];
  std::atomic<uint32_t> m_nPending{0};
};

TEST(AlertableSleep, ReapsAnAttachedCompletionSource) {
  CPipeSource source;
  SetThisThreadCompletionSource(&source);
  ASSERT_TRUE(StartDetachedThread([&source] {
    SleepMilliseconds(10);
    source.Complete();
  }));
  EXPECT_EQ(AlertableSleep(5000), 1u);
  // The source is a local, so it is detached before it is destroyed; later tests on this thread
  // would otherwise wait on a dead object.
  SetThisThreadCompletionSource(nullptr);
}

}  // namespace
}  // namespace platform
}  // namespace zyr
