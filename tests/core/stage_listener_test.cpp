/*
 * Checks progress throttling against hand-set clocks, the stage listener that takes in events,
 * errors and commands, and StartTask, which runs a function on another thread and reports to a
 * listener. Commands travel from a queue through the listener, which notes a cancel as it hands
 * one out. A failure travels the other way: what the task throws arrives at OnError, and
 * OnTaskFinished follows. Tests that start a task wait for that last call before they read what
 * the task wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "stage_listener.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

// Time in nanoseconds, moved only by the tests. It is shared, so a test sets its own starting
// value before it makes a throttle.
uint64_t g_nFakeNow = 0;
uint64_t FakeClock() { return g_nFakeNow; }
constexpr uint64_t kMs = 1000000;

TEST(ProgressThrottle, FirstCallOnlyStartsTheWindowAndOnlyStrictlyMoreThan100WholeMsForwards) {
  g_nFakeNow = 5 * kMs;
  CProgressThrottle throttle(&FakeClock);
  EXPECT_FALSE(throttle.ShouldForward()) << "the first call of the process forwards nothing";
  g_nFakeNow += 100 * kMs;
  EXPECT_FALSE(throttle.ShouldForward()) << "exactly 100 ms";
  // One nanosecond short of 101 ms since the start: 100,999,999 ns divided by 1,000,000 gives 100
  // whole ms, which is not more than 100.
  g_nFakeNow += kMs - 1;
  EXPECT_FALSE(throttle.ShouldForward()) << "100.999 ms is 100 whole ms";
  g_nFakeNow += 1;
  EXPECT_TRUE(throttle.ShouldForward()) << "101 ms";
  // The clock has not moved since the forwarded call, so the elapsed time is 0 ms. Were the window
  // still counted from the start, this call would see 101 ms and be forwarded.
  EXPECT_FALSE(throttle.ShouldForward()) << "the window starts again at the forwarded call";
  g_nFakeNow += 101 * kMs;
  EXPECT_TRUE(throttle.ShouldForward());
}

// Zero is a valid clock reading and must not double as the mark for "not started yet". If it did,
// the call at 101 ms would start the window afresh and return false.
TEST(ProgressThrottle, AStartAtClockZeroIsStillAStart) {
  g_nFakeNow = 0;
  CProgressThrottle throttle(&FakeClock);
  EXPECT_FALSE(throttle.ShouldForward());
  g_nFakeNow = 101 * kMs;
  EXPECT_TRUE(throttle.ShouldForward());
}

TEST(ProgressThrottle, AListenerThrottleDropsTheFirstEventAndForwardsAfterTheWindow) {
  test::CRecordingListener listener;
  SStageEvent event;
  listener.NotifyThrottled(event);
  listener.NotifyThrottled(event);
  EXPECT_EQ(listener.arrEvents.size(), 0u);
  // This test waits in real time. The two calls before it must fall within one window, and 102 ms
  // is enough to pass the 100 whole ms that are still held back.
  platform::SleepMilliseconds(102);
  listener.NotifyThrottled(event);
  EXPECT_EQ(listener.arrEvents.size(), 1u);
}

namespace {
uint64_t g_nHeldTestNowNs = 0;
uint64_t HeldTestClock() { return g_nHeldTestNowNs; }
}  // namespace

// One window serves all event ids: id 4 at 60 ms is held because id 3 started the window at 0. At
// 200 ms id 3 goes straight to its handler and its held value 2 is dropped, so the flush has only
// {4, 7} left to deliver.
TEST(StageListener, FlushHandsOverTheLatestHeldBackProgressOfEachEventOnce) {
  CCommandQueue commands;
  CProgressThrottle throttle(&HeldTestClock);
  CStageListener listener(commands, throttle);
  std::vector<std::pair<int32_t, uint64_t>> arrSeen;
  for (int32_t nId : {3, 4})
    listener.RegisterHandler(nId, [&arrSeen](const SStageEvent& e) {
      arrSeen.emplace_back(e.nEventId, e.nWords[0]);
    });
  const auto notify = [&listener](int32_t nId, uint64_t nWord, uint64_t nAtMs) {
    g_nHeldTestNowNs = nAtMs * 1000000;
    SStageEvent event;
    event.nEventId = nId;
    event.nWords[0] = nWord;
    listener.NotifyThrottled(event);
  };
  notify(3, 1, 0);    // starts the window: held
  notify(3, 2, 50);   // held, replaces 1
  notify(4, 7, 60);   // held
  notify(3, 3, 200);  // forwarded: nothing of 3 is held any more
  notify(9, 5, 210);  // no handler: nothing to hand over
  listener.FlushProgress();
  // The second flush must add nothing, which shows that the first one emptied what was held.
  listener.FlushProgress();
  const std::vector<std::pair<int32_t, uint64_t>> arrExpected = {{3, 3}, {4, 7}};
  EXPECT_EQ(arrSeen, arrExpected);
}

TEST(StageListener, FirstErrorWinsAndIsComposed) {
  CCommandQueue commands;
  CProgressThrottle throttle;
  CStageListener listener(commands, throttle);
  listener.OnError(MakeErrorEvent(ERROR_P4K, "first"));
  listener.OnError(MakeErrorEvent(ERROR_P4K, "second"));
  EXPECT_TRUE(listener.HasError());
  EXPECT_EQ(listener.ErrorText(), "P4K ERROR: first\n");
}

TEST(StageListener, AnErrorWithEmptyTextStillCounts) {
  CCommandQueue commands;
  CProgressThrottle throttle;
  CStageListener listener(commands, throttle);
  listener.OnError(MakeErrorEvent(ERROR_INVARIANT, "x"));
  listener.OnError(MakeErrorEvent(ERROR_P4K, "later"));
  EXPECT_TRUE(listener.HasError());
  // This text ends without a line break, while the P4K text in the test above ends with one.
  EXPECT_EQ(listener.ErrorText(), "INTERNAL ERROR: x");
}

TEST(StageListener, CommandsComeOutInOrderAndOnlyACancelSetsTheCancelFlag) {
  CCommandQueue commands;
  commands.Push({JOB_COMMAND_PAUSE, 0});
  commands.Push({JOB_COMMAND_SET_RETRIES_PER_FILE, 3});
  commands.Push({JOB_COMMAND_CANCEL, 0});
  CProgressThrottle throttle;
  CStageListener listener(commands, throttle);
  SJobCommand c;
  ASSERT_TRUE(listener.HasCommand());
  listener.PopCommand(c);
  EXPECT_EQ(c.nCode, JOB_COMMAND_PAUSE);
  listener.PopCommand(c);
  EXPECT_EQ(c.nCode, JOB_COMMAND_SET_RETRIES_PER_FILE);
  EXPECT_EQ(c.nValue, 3);
  // The cancel is still queued here. The flag follows the taking of a cancel, not its arrival in
  // the queue.
  EXPECT_FALSE(listener.WasCanceled());
  listener.PopCommand(c);
  EXPECT_EQ(c.nCode, JOB_COMMAND_CANCEL);
  EXPECT_TRUE(listener.WasCanceled());
  EXPECT_FALSE(listener.HasCommand());
  EXPECT_TRUE(listener.OnRecoverableError(MakeErrorEvent(ERROR_NETWORK, "x")));
}

TEST(StageListener, TakeCancelTakesOnlyTheOldestCancelAndLeavesTheRestInOrder) {
  CCommandQueue commands;
  commands.Push({JOB_COMMAND_PAUSE, 0});
  commands.Push({JOB_COMMAND_CANCEL, 0});
  commands.Push({JOB_COMMAND_SET_CONCURRENT_TRANSFERS, 4});
  commands.Push({JOB_COMMAND_CANCEL, 0});
  CProgressThrottle throttle;
  CStageListener listener(commands, throttle);
  EXPECT_TRUE(commands.HasCancel());
  EXPECT_TRUE(listener.TakeCancel());
  EXPECT_TRUE(listener.WasCanceled());
  std::vector<int32_t> arrLeft;
  // Drained directly from the queue, past the listener, which also leaves it empty for the second
  // half of the test.
  for (SJobCommand c; commands.TryPop(c);) arrLeft.push_back(c.nCode);
  EXPECT_EQ(arrLeft, (std::vector<int32_t>{JOB_COMMAND_PAUSE, JOB_COMMAND_SET_CONCURRENT_TRANSFERS,
                                           JOB_COMMAND_CANCEL}));

  // A new listener on the same queue, since the first one already has its cancel flag set.
  CStageListener quiet(commands, throttle);
  commands.Push({JOB_COMMAND_RESUME, 0});
  EXPECT_FALSE(commands.HasCancel());
  EXPECT_FALSE(quiet.TakeCancel());
  EXPECT_FALSE(quiet.WasCanceled());
  EXPECT_TRUE(quiet.HasCommand()) << "the resume stays";
}

TEST(StageListener, EventsReachTheRegisteredHandlerOnly) {
  CCommandQueue commands;
  CProgressThrottle throttle;
  CStageListener listener(commands, throttle);
  std::vector<uint64_t> seen;
  listener.RegisterHandler(6, [&](const SStageEvent& e) { seen.push_back(e.nWords[1]); });
  SStageEvent event;
  event.nEventId = 6;
  event.nWords[1] = 77;
  listener.OnEvent(event);
  // Only the id changes. The word stays 77, so an event sent to the wrong handler would show up as
  // a second 77.
  event.nEventId = 2;
  listener.OnEvent(event);
  EXPECT_EQ(seen, std::vector<uint64_t>{77});
}

// Records whether the watched object died before the task was reported finished. It is held
// through a shared pointer, so the destructor runs once, when the last reference goes. The flags
// are atomic because that may happen on the task thread.
struct SDestroyWatch {
  std::atomic<bool>* pDestroyed;
  std::atomic<bool>* pFinished;
  ~SDestroyWatch() {
    // The task's copies die on the task thread before the stage is told.
    if (!pFinished->load()) pDestroyed->store(true);
  }
};

TEST(StartTask, ErrorEventGoesToOnErrorThenTheTaskIsDestroyedBeforeItFinishes) {
  CCommandQueue commands;
  CProgressThrottle throttle;
  CStageListener listener(commands, throttle);
  std::atomic<bool> bDestroyedBeforeFinish{false}, bFinished{false};
  // Built in place: a temporary watch would report its own end.
  std::shared_ptr<SDestroyWatch> pWatch(new SDestroyWatch{&bDestroyedBeforeFinish, &bFinished});
  // Passes every call on to the real listener and adds only the moment of finishing, which the
  // watch compares with its own end.
  struct CWrap final : IStageListener {
    CStageListener& inner;
    std::atomic<bool>& finished;
    CWrap(CStageListener& l, std::atomic<bool>& f) : inner(l), finished(f) {}
    void OnEvent(const SStageEvent& e) override { inner.OnEvent(e); }
    void OnError(const SErrorEvent& e) override { inner.OnError(e); }
    bool OnRecoverableError(const SErrorEvent& e) override { return inner.OnRecoverableError(e); }
    bool HasCommand() override { return inner.HasCommand(); }
    void PopCommand(SJobCommand& c) override { inner.PopCommand(c); }
    bool TakeCancel() override { return inner.TakeCancel(); }
    void OnTaskFinished() override {
      // Set before the inner call, because that call releases WaitForTask. A watch that died later
      // would then find the flag set and leave pDestroyed false, failing the test.
      finished.store(true);
      inner.OnTaskFinished();
    }
  } wrap(listener, bFinished);
  std::thread::id taskThread;
  // The task holds the only reference once it may go on.
  platform::CEvent go(platform::CEvent::EReset::kManual);
  // The task waits at the event until the test has dropped its own reference. Without that, the
  // task could end while pWatch still kept the object alive, and the watch would not record its
  // end in time.
  StartTask(wrap, [pWatch, &taskThread, &go] {
    go.Wait();
    taskThread = std::this_thread::get_id();
    throw MakeErrorEvent(ERROR_P4K, "bad tail");
  });
  pWatch.reset();
  EXPECT_FALSE(bDestroyedBeforeFinish.load());
  go.Set();
  listener.WaitForTask();
  // Read only after WaitForTask, since the task thread writes it.
  EXPECT_NE(taskThread, std::this_thread::get_id());
  EXPECT_TRUE(listener.HasError());
  EXPECT_EQ(listener.ErrorText(), "P4K ERROR: bad tail\n");
  EXPECT_TRUE(bDestroyedBeforeFinish.load());
}

// Whatever a task throws, the stage is released and learns of a failure.
TEST(StartTask, OtherFailuresBecomeInvariantFailuresAndStillFinish) {
  // Each case pairs a thrown value with text the reported message must contain: a standard
  // exception gives its what() text, anything else a fixed phrase.
  struct SCase {
    const char* pszName;
    std::function<void()> fnTask;
    const char* pszDesc;
  } const cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "Desc: boom"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "Desc: std::bad_alloc"},
      {"int", [] { throw 5; }, "Desc: task failed with an unknown failure"},
  };
  for (const auto& c : cases) {
    CCommandQueue commands;
    // Keeps the raw error events instead of composed text, so that the type and message can be
    // checked. The vector is filled on the task thread and read here only after done is set.
    struct CCapture final : IStageListener {
      std::vector<SErrorEvent> errors;
      platform::CEvent done{platform::CEvent::EReset::kManual};
      void OnEvent(const SStageEvent&) override {}
      void OnError(const SErrorEvent& e) override { errors.push_back(e); }
      bool OnRecoverableError(const SErrorEvent&) override { return true; }
      bool HasCommand() override { return false; }
      void PopCommand(SJobCommand&) override {}
      bool TakeCancel() override { return false; }
      void OnTaskFinished() override { done.Set(); }
    } capture;
    StartTask(capture, c.fnTask);
    // The wait has a limit, so a task that never reports its end fails the case instead of hanging
    // the run.
    ASSERT_TRUE(capture.done.Wait(5000)) << c.pszName;
    ASSERT_EQ(capture.errors.size(), 1u) << c.pszName;
    EXPECT_EQ(capture.errors[0].nType, ERROR_INVARIANT) << c.pszName;
    EXPECT_NE(std::string(capture.errors[0].szMessage).find(c.pszDesc), std::string::npos)
        << c.pszName << ": " << capture.errors[0].szMessage;
  }
}

TEST(StartTask, ASuccessfulTaskOnlyFinishes) {
  CCommandQueue commands;
  CProgressThrottle throttle;
  CStageListener listener(commands, throttle);
  std::atomic<int> nRuns{0};
  // The task refers to a local counter, so the wait must come before the test returns.
  StartTask(listener, [&nRuns] { ++nRuns; });
  listener.WaitForTask();
  EXPECT_EQ(nRuns.load(), 1);
  EXPECT_FALSE(listener.HasError());
  EXPECT_FALSE(listener.WasCanceled());
}

}  // namespace
}  // namespace zyr
