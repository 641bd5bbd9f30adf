/*
 * Runs the update job and the install job against scripted stages and checks what each run leaves
 * behind: the events posted, the order of the stages, the arguments passed on, the final state and
 * the failure handed back. A test fills in the inputs, queues commands, gives some stages a task
 * body and then calls the job, which enters CTestStages stage by stage; each entry operation notes
 * its arguments and starts its body as a task. Scripts have to be in place before the run, because
 * a stage looks its body up when it starts. What was recorded is read after the run has returned.
 * The helpers that split and build URLs, queue events and name states are tested beside the jobs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "job/event_queue.h"
#include "job/install_job.h"
#include "job/job.h"
#include "platform/platform.h"

namespace zyr {
namespace {

// One posted event. The counters stand in the order of PostEvent's four numbers, since the sink
// fills this struct by position.
struct SPosted {
  std::string sName;
  uint64_t nFilesDone, nFilesTotal, nDownloaded, nTotal;
};

// Keeps events in the order they arrive. Posting takes the mutex, but Names and direct reads of
// m_events do not, so look at them after the run has returned, or after its thread is joined.
class CRecordingSink final : public IEventSink {
 public:
  void PostEvent(const char* pszName, uint64_t a, uint64_t b, uint64_t c, uint64_t d) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({pszName, a, b, c, d});
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : m_events) names.push_back(e.sName);
    return names;
  }
  std::vector<SPosted> m_events;

 private:
  std::mutex m_mutex;
};

// What one test stage's task does on its thread.
using TaskBody = std::function<void(IStageListener&)>;

// Stages whose tasks the test scripts; records the arguments each entry operation got. The copy
// from extra stores, which only the install job runs, is stage 8.
class CTestStages final : public IInstallStages {
 public:
  // The stage number is the index, so slot 0 stays unused and 8 is the last valid one. Start
  // copies the body when the stage begins; a later change does not reach that task.
  TaskBody arrTasks[9];  // by stage number 1..8; empty = succeed
  // Start calls this before StartTask, so an exception thrown here leaves the entry operation
  // itself and not a task. That is how a test makes a stage fail outside its task.
  std::function<void(int)> fnEnter;  // runs on the worker before the task starts
  // Filled in call order with the parts joined by "|". Stages 2, 4 and 6 add nothing, so index 0
  // is the open and index 1 the manifest request in both jobs; the copy adds one string per store.
  std::vector<std::string> arrArguments;
  // Taken from stage 7; looseSettings below comes from stage 5. They are kept apart so that a test
  // can tell which of the two got its values.
  STransferSettings settings{};
  STransferSettings looseSettings{};

  // Returns null, as the other operations with a result do. The operations here ignore the handles
  // they receive, so a run passes through with no archive or list behind it.
  PakFilePtr OpenP4k(const std::string& sFileName, const std::string& sDirectory,
                     IStageListener& l) override {
    arrArguments.push_back(sFileName + "|" + sDirectory);
    Start(1, l);
    return nullptr;
  }
  FileHashListPtr RetrieveLocalFileList(const PakFilePtr&, IStageListener& l) override {
    Start(2, l);
    return nullptr;
  }
  // The unnamed number is not recorded, so no test in these fixtures checks it.
  FileHashListPtr RetrieveRemoteFileList(const std::string& sBaseUrl, const std::string& sFileName,
                                         const std::string& sSuffix, int64_t,
                                         IStageListener& l) override {
    arrArguments.push_back(sBaseUrl + "|" + sFileName + "|" + sSuffix);
    Start(3, l);
    return nullptr;
  }
  ChangeSetPtr ComputeFileListDifference(const PakFilePtr&, const FileHashListPtr&,
                                         const FileHashListPtr&, IStageListener& l) override {
    Start(4, l);
    return nullptr;
  }
  void UpdateLooseFiles(const std::string& sUrl, const std::string& sSuffix, const PakFilePtr&,
                        const ChangeSetPtr&, const STransferSettings& settings,
                        IStageListener& l) override {
    arrArguments.push_back(sUrl + "|" + sSuffix);
    looseSettings = settings;
    Start(5, l);
  }
  void UpdateP4kStructure(const PakFilePtr&, const ChangeSetPtr&, const FileHashListPtr&,
                          IStageListener& l) override {
    Start(6, l);
  }
  void UpdateFilesInsideP4k(const std::string& sUrl, const std::string& sSuffix, const PakFilePtr&,
                            const ChangeSetPtr&, const STransferSettings& s,
                            IStageListener& l) override {
    arrArguments.push_back(sUrl + "|" + sSuffix);
    settings = s;
    Start(7, l);
  }
  void CopyFilesFromExtraStores(const PakFilePtr&, const ChangeSetPtr&,
                                const std::vector<SExtraStore>& arrStores,
                                SExtraStoreReport* pReport, IStageListener& l) override {
    for (const SExtraStore& store : arrStores)
      arrArguments.push_back(store.sPath + "|" + store.sFileName);
    // An arbitrary figure, set before the task starts, which lets a test see that the caller's
    // report is the one the stage was given.
    if (pReport != nullptr) pReport->nEntriesCopied = 3;
    Start(8, l);
  }
  // The job's own steps around stages 5 to 7: named in *pSteps (when given) among the events.
  std::function<bool()> fnBeginChanges = [] { return true; };
  std::function<void()> fnEndChanges = [] {};
  // Null leaves the two steps unrecorded. Pointing it at the sink the job posts to puts the step
  // names among the stage events, which shows their place in the run.
  IEventSink* pSteps = nullptr;
  // The name is posted before fnBeginChanges runs, so a step that throws still appears in the
  // list. The returned value is what asks the job for EndChanges later.
  bool BeginChanges(const PakFilePtr&, const ChangeSetPtr&, const FileHashListPtr&) override {
    if (pSteps) pSteps->PostEvent("begin-changes", 0, 0, 0, 0);
    return fnBeginChanges();
  }
  // Posts before calling fnEndChanges for the same reason: a failing last step must still be seen
  // to have been reached.
  void EndChanges(const PakFilePtr&, const FileHashListPtr&) override {
    if (pSteps) pSteps->PostEvent("end-changes", 0, 0, 0, 0);
    fnEndChanges();
  }

 private:
  // The common path of the eight entry operations: the hook first, then the body as a task. A
  // throwing hook means that no task is started for that stage.
  void Start(int nStage, IStageListener& l) {
    if (fnEnter) fnEnter(nStage);
    TaskBody body = arrTasks[nStage];
    // The lambda holds its own copy of the body and the listener's address, so it needs nothing
    // from Start's frame once Start has returned. The listener has to live until the task is done.
    IStageListener* pListener = &l;
    StartTask(l, [body, pListener] {
      if (body) body(*pListener);
    });
  }
};

// Two names per stage, so stage n starts at index 2 * (n - 1) and ends one later: stage 5 has
// indexes 8 and 9. Tests below compute positions from this, so an added or moved name shifts their
// expectations.
const std::vector<std::string> kAllEvents = {
    "installer@open-p4k-start",
    "installer@open-p4k-end",
    "installer@retrieve-local-file-list-start",
    "installer@retrieve-local-file-list-end",
    "installer@retrieve-remote-file-list-start",
    "installer@retrieve-remote-file-list-end",
    "installer@compute-file-list-difference-start",
    "installer@compute-file-list-difference-end",
    "installer@update-loose-files-start",
    "installer@update-loose-files-end",
    "installer@update-p4k-structure-start",
    "installer@update-p4k-structure-end",
    "installer@update-files-inside-p4k-start",
    "installer@update-files-inside-p4k-end",
};

// Inputs, queue, sink, stages and state for one update run; gtest builds a new fixture for each
// test. Tests that loop over cases make their own sinks and stages, because records pile up from
// run to run.
class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    // Without a closing slash on purpose: the argument test expects the open stage to get
    // "/games/zyr/".
    inputs.sInstallationPath = "/games/zyr";
    inputs.sManifestUrl = "https://cdn.example/builds/manifest.bin";
    inputs.sManifestSuffix = "?sig=1";
    inputs.sObjectStoreUrl = "https://store.example/objects";
    inputs.sObjectStoreSuffix = "?t=2";
  }
  // The job hands its failure back as a pointer and does not throw it; null means that no failure
  // or cancel ended the run.
  std::exception_ptr Run() { return RunUpdateJob(inputs, commands, sink, stages, nState); }

  // Rethrowing is the way to get at the exception behind the pointer. The pointer must not be
  // null, and an exception not derived from std::exception passes through to the caller.
  static std::string Message(const std::exception_ptr& p) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  SJobInputs inputs;
  CCommandQueue commands;
  CRecordingSink sink;
  CTestStages stages;
  // As the Installer's start() leaves it.
  std::atomic<int32_t> nState{JOB_STATE_INSTALLING};
};

// ORing the four counters gives 0 exactly when all four are 0, so one comparison covers the
// payload.
TEST_F(JobTest, ARunWithNothingToDoPostsAllFourteenEventsInOrderWithZeroPayloads) {
  EXPECT_EQ(Run(), nullptr);
  EXPECT_EQ(sink.Names(), kAllEvents);
  for (const auto& e : sink.m_events)
    EXPECT_EQ(e.nFilesDone | e.nFilesTotal | e.nDownloaded | e.nTotal, 0u) << e.sName;
  EXPECT_EQ(nState.load(), JOB_STATE_INSTALLING) << "success leaves the state at installing";
}

// The queue stays empty, so the state alone says paused or canceled. The run still goes through to
// a null result, and the value set beforehand must be there afterwards.
TEST_F(JobTest, TheDriverNeverOverwritesAStateThatScriptSet) {
  // Script paused (or cancelled) before the run's first stage began; nothing took the command.
  for (int32_t nSet : {JOB_STATE_PAUSED, JOB_STATE_CANCELED}) {
    std::atomic<int32_t> state{nSet};
    CRecordingSink caseSink;
    CTestStages caseStages;
    EXPECT_EQ(RunUpdateJob(inputs, commands, caseSink, caseStages, state), nullptr);
    EXPECT_EQ(state.load(), nSet);
  }
}

TEST_F(JobTest, StageThreeTakesACancelOutOfTurnAndLeavesTheOtherCommandsInOrder) {
  commands.Push({JOB_COMMAND_PAUSE, 0});
  commands.Push({JOB_COMMAND_SET_RETRIES_PER_FILE, 2});
  commands.Push({JOB_COMMAND_CANCEL, 0});
  commands.Push({JOB_COMMAND_RESUME, 0});
  bool bTaken = false;
  // TakeCancel has to reach past the pause and the retry setting to the third command. What
  // remains is pause, set retries, resume, in the order they were pushed.
  stages.arrTasks[3] = [&bTaken](IStageListener& l) { bTaken = l.TakeCancel(); };
  std::exception_ptr p = Run();
  EXPECT_TRUE(bTaken);
  ASSERT_NE(p, nullptr);
  try {
    std::rethrow_exception(p);
  } catch (const installer_cancelation_exception& e) {
    EXPECT_STREQ(e.what(), "") << "stage 3 has no cancel text";
  }
  EXPECT_EQ(nState.load(), JOB_STATE_CANCELED);
  // A stage ended by a cancel posts its start and no end, so the start is the last name.
  EXPECT_EQ(sink.Names().back(), "installer@retrieve-remote-file-list-start");
  std::vector<int32_t> arrLeft;
  for (SJobCommand c; commands.TryPop(c);) arrLeft.push_back(c.nCode);
  EXPECT_EQ(arrLeft, (std::vector<int32_t>{JOB_COMMAND_PAUSE, JOB_COMMAND_SET_RETRIES_PER_FILE,
                                           JOB_COMMAND_RESUME}));
}

// Throttled progress for a while, as a download loop sends it.
void SendThrottledProgress(IStageListener& l, uint32_t nMilliseconds) {
  // Widened before the multiplication: a 32-bit product in nanoseconds would wrap above 4294 ms.
  // Here 450 ms becomes 450,000,000 ns.
  const uint64_t nEnd = platform::MonotonicNanoseconds() + uint64_t(nMilliseconds) * 1000000;
  while (platform::MonotonicNanoseconds() < nEnd) {
    SStageEvent e;
    e.nEventId = STAGE_EVENT_ARCHIVE_DOWNLOAD;
    l.NotifyThrottled(e);
    // One offer about every millisecond is far more than a 100 ms window lets through, so the
    // number of posted events depends on the window and not on this loop.
    platform::SleepMilliseconds(1);
  }
}

// Over 450 ms a window of its own gives a run about four events. With one window for both, about
// four would be split between them and the two could not both reach 3. The bound of 3 leaves some
// room for a slow machine.
TEST_F(JobTest, TwoRunsAtOnceKeepTheirOwnProgressWindows) {
  // Two runs that share one 100 ms window would have about four events between them.
  CTestStages a, b;
  a.arrTasks[7] = b.arrTasks[7] = [](IStageListener& l) { SendThrottledProgress(l, 450); };
  CRecordingSink sinkA, sinkB;
  CCommandQueue queueA, queueB;
  std::atomic<int32_t> stateA{JOB_STATE_INSTALLING}, stateB{JOB_STATE_INSTALLING};
  // The second run gets its own queue, sink, stages and state; the inputs are what the two have in
  // common.
  std::thread other([&] { RunUpdateJob(inputs, queueB, sinkB, b, stateB); });
  RunUpdateJob(inputs, queueA, sinkA, a, stateA);
  // Joined before the sinks are read, since Names takes no lock.
  other.join();
  auto fnProgress = [](CRecordingSink& s) {
    size_t n = 0;
    // The comparison adds 1 for a matching name and 0 otherwise.
    for (const auto& name : s.Names()) n += name == "installer@update-files-inside-p4k-progress";
    return n;
  };
  EXPECT_GE(fnProgress(sinkA), 3u);
  EXPECT_GE(fnProgress(sinkB), 3u);
}

TEST_F(JobTest, StagesGetTheirArgumentsAndTheDownloadStagesTheSettingsFromTheOptions) {
  inputs.options.nConcurrentTransfers = 8;
  inputs.options.nMaximumDownloadBandwidth = 1000;
  inputs.options.nMaximumTransfersInFlight = 2;
  // Zero is a real setting here and must arrive as 0, not be replaced by a default.
  inputs.options.nRetriesPerFile = 0;
  ASSERT_EQ(Run(), nullptr);
  // The path gains its closing slash, the manifest URL is split into base and file name, and the
  // store URL with its suffix goes unchanged to stage 5 and then to stage 7.
  EXPECT_EQ(stages.arrArguments,
            (std::vector<std::string>{"Data.p4k|/games/zyr/",
                                      "https://cdn.example/builds|manifest.bin|?sig=1",
                                      "https://store.example/objects|?t=2",
                                      "https://store.example/objects|?t=2"}));
  EXPECT_EQ(stages.settings.nConcurrentTransfers, 8);
  EXPECT_EQ(stages.settings.nMaximumDownloadBandwidth, 1000);
  EXPECT_EQ(stages.settings.nMaximumTransfersInFlight, 2);
  // No option sets the chunk size; the job supplies 2 * 1024 * 1024 bytes itself.
  EXPECT_EQ(stages.settings.nChunkSize, 2097152);
  EXPECT_EQ(stages.settings.nRetriesPerFile, 0);
  EXPECT_EQ(stages.looseSettings.nMaximumDownloadBandwidth, 1000) << "the loose stage sees the cap";
}

TEST(SplitManifestUrl, SplitsAtTheLastSlash) {
  struct {
    const char *pszUrl, *pszBase, *pszName;
  } const cases[] = {
      {"a/b/c", "a/b", "c"},
      {"manifest.bin", "manifest.bin", "manifest.bin"},
      {"", "", ""},
      {"http://h/", "http://h", ""},
      {"/m", "", "m"},
  };
  for (const auto& c : cases) {
    std::string sBase, sName;
    SplitManifestUrl(c.pszUrl, sBase, sName);
    EXPECT_EQ(sBase, c.pszBase) << c.pszUrl;
    EXPECT_EQ(sName, c.pszName) << c.pszUrl;
  }
}

// The end event is posted for a stage that succeeded, so a failure in stage 1 leaves a single
// name.
TEST_F(JobTest, AFailureInStageOnePostsOnlyItsStartEventAndSetsError) {
  stages.arrTasks[1] = [](IStageListener&) { throw MakeErrorEvent(ERROR_P4K, "bad archive"); };
  std::exception_ptr p = Run();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Message(p), "P4K ERROR: bad archive\n");
  EXPECT_EQ(sink.Names(), std::vector<std::string>{"installer@open-p4k-start"});
  EXPECT_EQ(nState.load(), JOB_STATE_ERROR);
}

// How each stage turns its task's failure into the run's failure.
TEST_F(JobTest, FailureTextsPerStage) {
  // A full disk has the same text in stages 5, 6 and 7, but only stage 6 turns it into
  // disk_is_full_exception; the other two give a plain installer_exception. bDiskFull tells them
  // apart, as the text cannot.
  struct SCase {
    int nStage;
    int32_t nType;
    const char* pszMessage;
    const char* pszExpected;
    bool bDiskFull;
  } const cases[] = {
      {3, ERROR_NETWORK_404, "404", "retrieve_remote_file_list error: NETWORK FATAL ERROR: 404\n",
       false},
      {3, ERROR_CORRUPT_MANIFEST, "short",
       "retrieve_remote_file_list error: CORRUPT MANIFEST: short", false},
      {6, ERROR_DISK_FULL, "", "DISK IS FULL", true},
      {5, ERROR_DISK_FULL, "", "DISK IS FULL", false},
      {7, ERROR_DISK_FULL, "", "DISK IS FULL", false},
      {2, ERROR_INVARIANT, "x", "INTERNAL ERROR: x", false},
      {4, ERROR_IO, "CreateFile failed", "IO ERROR []: CreateFile failed\n", false},
  };
  for (const auto& c : cases) {
    CTestStages caseStages;
    CRecordingSink caseSink;
    const int32_t nType = c.nType;
    const std::string sMessage = c.pszMessage;
    caseStages.arrTasks[c.nStage] = [nType, sMessage](IStageListener&) {
      // The message goes in as an argument to "%s", so a percent sign in a case would not be read
      // as a format.
      throw MakeErrorEvent(nType, "%s", sMessage.c_str());
    };
    // Starts from idle, unlike the fixture, which shows that a failure writes the error state
    // without needing installing before it.
    std::atomic<int32_t> state{JOB_STATE_IDLE};
    std::exception_ptr p = RunUpdateJob(inputs, commands, caseSink, caseStages, state);
    ASSERT_NE(p, nullptr) << "stage " << c.nStage;
    bool bDiskFull = false;
    // Handlers are tried from the top, so the specific types stand before installer_exception. A
    // cancellation arriving here is a test failure in itself.
    try {
      std::rethrow_exception(p);
    } catch (const disk_is_full_exception& e) {
      bDiskFull = true;
      EXPECT_EQ(std::string(e.what()), c.pszExpected);
    } catch (const installer_cancelation_exception&) {
      ADD_FAILURE() << "a failure is not a cancellation";
    } catch (const installer_exception& e) {
      EXPECT_EQ(std::string(e.what()), c.pszExpected) << "stage " << c.nStage;
    }
    EXPECT_EQ(bDiskFull, c.bDiskFull) << "stage " << c.nStage;
    EXPECT_EQ(state.load(), JOB_STATE_ERROR);
    // Start and end of every stage before the failed one, and the failed one's start.
    EXPECT_EQ(caseSink.Names().size(), static_cast<size_t>(2 * c.nStage - 1));
    // For stage 6 there are 2 * 6 - 1 = 11 names, and the last is kAllEvents[10], that stage's
    // start.
    EXPECT_EQ(caseSink.Names().back(), kAllEvents[2 * (c.nStage - 1)]);
  }
}

TEST_F(JobTest, TwoErrorsInOneStageKeepTheFirst) {
  stages.arrTasks[4] = [](IStageListener& l) {
    // Reports one error through the listener and then throws another from the same task. The
    // reported one came first, so it is the run's failure and the thrown one is dropped.
    l.OnError(MakeErrorEvent(ERROR_P4K, "first"));
    throw MakeErrorEvent(ERROR_P4K, "second");
  };
  EXPECT_EQ(Message(Run()), "P4K ERROR: first\n");
}

// The task pops the cancel before it throws, so the stage ends with both a cancel and an error.
// The error decides the text and the state; without the throw the run would end as canceled.
TEST_F(JobTest, AnErrorBeatsACancelTakenInTheSameStage) {
  commands.Push({JOB_COMMAND_CANCEL, 0});
  stages.arrTasks[7] = [](IStageListener& l) {
    SJobCommand c;
    while (l.HasCommand()) l.PopCommand(c);
    throw MakeErrorEvent(ERROR_NETWORK, "gone");
  };
  std::exception_ptr p = Run();
  EXPECT_EQ(Message(p), "NETWORK FATAL ERROR: gone\n");
  EXPECT_EQ(nState.load(), JOB_STATE_ERROR);
}

// A loop that takes commands, as the download loops do.
void TakeCommands(IStageListener& l) {
  SJobCommand c;
  while (l.HasCommand()) l.PopCommand(c);
}

TEST_F(JobTest, ACancelTakenByALoopEndsTheRunWithThatStagesCancelTextAndTheStateCanceled) {
  struct {
    int nStage;
    const char* pszText;
  } const cases[] = {{5, "update_loose_files canceled"}, {7, "update_files_inside_p4k canceled"}};
  for (const auto& c : cases) {
    CTestStages caseStages;
    CRecordingSink caseSink;
    // A queue per case, because the loop empties it.
    CCommandQueue queue;
    queue.Push({JOB_COMMAND_CANCEL, 0});
    caseStages.arrTasks[c.nStage] = TakeCommands;
    // A cancel queued before the run: start() left installing only if script resumed since.
    std::atomic<int32_t> state{JOB_STATE_INSTALLING};
    std::exception_ptr p = RunUpdateJob(inputs, queue, caseSink, caseStages, state);
    ASSERT_NE(p, nullptr);
    try {
      std::rethrow_exception(p);
    } catch (const installer_cancelation_exception& e) {
      EXPECT_STREQ(e.what(), c.pszText);
    }
    EXPECT_EQ(state.load(), JOB_STATE_CANCELED) << "a run that a cancel ended says so";
    EXPECT_EQ(caseSink.Names().back(), kAllEvents[2 * (c.nStage - 1)]);
  }
}

// With no task bodies nothing pops the queue. A cancel takes effect when a stage takes it, not by
// waiting there, so the run succeeds and both commands are still queued in order.
TEST_F(JobTest, CommandsNobodyTakesStayQueuedAndTheRunSucceeds) {
  commands.Push({JOB_COMMAND_CANCEL, 0});
  commands.Push({JOB_COMMAND_SET_RETRIES_PER_FILE, 1});
  EXPECT_EQ(Run(), nullptr);
  SJobCommand c;
  ASSERT_TRUE(commands.TryPop(c));
  EXPECT_EQ(c.nCode, JOB_COMMAND_CANCEL);
  ASSERT_TRUE(commands.TryPop(c));
  EXPECT_EQ(c.nCode, JOB_COMMAND_SET_RETRIES_PER_FILE);
}

// Word i holds 10 * (i + 1), so a posted number names the word it came from: 20 is word 1. Stage 3
// posts word 1 as downloaded and word 0 as total, with zero file counts. Stages 5 and 7 post words
// 1 and 0 as files done and total, and words 3 and 2 as bytes.
TEST_F(JobTest, ProgressHandlersMapTheWordsOfStagesThreeFiveAndSeven) {
  auto fnSend = [](int32_t nId) {
    return [nId](IStageListener& l) {
      SStageEvent e;
      e.nEventId = nId;
      for (int i = 0; i < SStageEvent::kWordCount; ++i) e.nWords[i] = 10 * (i + 1);
      l.OnEvent(e);
      e.nEventId = 99;  // no handler anywhere
      l.OnEvent(e);
    };
  };
  stages.arrTasks[3] = fnSend(STAGE_EVENT_MANIFEST_DOWNLOAD);
  stages.arrTasks[5] = fnSend(STAGE_EVENT_LOOSE_DOWNLOAD);
  stages.arrTasks[7] = fnSend(STAGE_EVENT_ARCHIVE_DOWNLOAD);
  // The id is one that stage 3 handles, yet nothing may be posted for it here: handlers belong to
  // a stage, not to the whole run.
  stages.arrTasks[1] = fnSend(STAGE_EVENT_MANIFEST_DOWNLOAD);  // stage 1 registers nothing
  ASSERT_EQ(Run(), nullptr);
  std::vector<SPosted> progress;
  for (const auto& e : sink.m_events)
    if (e.sName.find("-progress") != std::string::npos) progress.push_back(e);
  // Four stages send two events each. The four with id 99 and the one known id sent from stage 1
  // are dropped, which leaves three.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].sName, "installer@retrieve-remote-file-list-progress");
  EXPECT_EQ(progress[0].nFilesDone, 0u);
  EXPECT_EQ(progress[0].nFilesTotal, 0u);
  EXPECT_EQ(progress[0].nDownloaded, 20u);
  EXPECT_EQ(progress[0].nTotal, 10u);
  for (int i : {1, 2}) {
    EXPECT_EQ(progress[i].nFilesDone, 20u);
    EXPECT_EQ(progress[i].nFilesTotal, 10u);
    EXPECT_EQ(progress[i].nDownloaded, 40u);
    EXPECT_EQ(progress[i].nTotal, 30u);
  }
  EXPECT_EQ(progress[1].sName, "installer@update-loose-files-progress");
  EXPECT_EQ(progress[2].sName, "installer@update-files-inside-p4k-progress");
}

TEST_F(JobTest, FailuresOutsideTasksAreCaughtAndEndTheRunAsErrors) {
  stages.fnEnter = [](int nStage) {
    if (nStage == 2) throw std::bad_alloc();
  };
  std::exception_ptr p = Run();
  ASSERT_NE(p, nullptr);
  // The failure keeps its own type, since it came from the entry operation and passed through no
  // task.
  EXPECT_THROW(std::rethrow_exception(p), std::bad_alloc);
  EXPECT_EQ(nState.load(), JOB_STATE_ERROR);
}

// The update record is kept by two steps of the job's own: after the comparison, before the
// first stage that changes anything, and after the last one when the first asked for it and the
// run succeeded. Their failures end the run like a stage's.
TEST_F(JobTest, TheStepsAroundTheChangingStagesRunBeforeStageFiveAndOnlyAfterASuccessfulRun) {
  std::vector<std::string> arrWithSteps = kAllEvents;
  // Index 8 lies just after stage 4's end and before stage 5's start. The first nine names
  // therefore stop at the step itself, which is what a failing first step leaves.
  arrWithSteps.insert(arrWithSteps.begin() + 8, "begin-changes");
  const std::vector<std::string> arrUpToBegin(arrWithSteps.begin(), arrWithSteps.begin() + 9);
  std::vector<std::string> arrEnded = arrWithSteps;
  arrEnded.push_back("end-changes");
  // The return type is written out because the body never returns a value: deduced as void, the
  // lambda would not fit std::function<bool()>.
  auto fnThrow = [](int32_t nType) {
    return [nType]() -> bool { throw MakeErrorEvent(nType, "WriteUpdateState::WriteFile failed"); };
  };
  const struct {
    const char* pszCase;
    std::function<bool()> fnBegin;
    std::function<void()> fnEnd;
    int nFailingStage;  // its task fails; 0: none
    int nCancelStage;   // its loop takes a queued cancel; 0: none
    // The expected names up to the stop. A failure in stage 6 leaves 12: eight from stages 1 to 4,
    // the step, both of stage 5 and the start of stage 6. A cancel in stage 7 leaves 14. Neither
    // list has end-changes, although the first step asked for it.
    std::vector<std::string> arrNames;
    const char* pszFailure;  // nullptr: the run succeeds (or is cancelled)
    bool bDiskFull;
  } cases[] = {
      {"asked for", [] { return true; }, [] {}, 0, 0, arrEnded, nullptr, false},
      {"not asked for", [] { return false; }, [] {}, 0, 0, arrWithSteps, nullptr, false},
      {"a stage fails", [] { return true; }, [] {}, 6, 0,
       std::vector<std::string>(arrWithSteps.begin(), arrWithSteps.begin() + 12),
       "P4K ERROR: no\n", false},
      {"a cancel", [] { return true; }, [] {}, 0, 7,
       std::vector<std::string>(arrWithSteps.begin(), arrWithSteps.begin() + 14), nullptr, false},
      {"the first fails on a full disk", fnThrow(ERROR_DISK_FULL), [] {}, 0, 0, arrUpToBegin,
       "DISK IS FULL", true},
      {"the first fails", fnThrow(ERROR_IO), [] {}, 0, 0, arrUpToBegin,
       "IO ERROR []: WriteUpdateState::WriteFile failed\n", false},
      {"the last fails", [] { return true; },
       [] { throw MakeErrorEvent(ERROR_IO, "WriteUpdateState::MoveFileEx failed"); }, 0, 0,
       arrEnded, "IO ERROR []: WriteUpdateState::MoveFileEx failed\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszCase);
    CTestStages caseStages;
    CRecordingSink caseSink;
    CCommandQueue queue;
    // Steps and stage events go to the same sink, so a single list shows how they interleave.
    caseStages.pSteps = &caseSink;
    caseStages.fnBeginChanges = c.fnBegin;
    caseStages.fnEndChanges = c.fnEnd;
    if (c.nFailingStage != 0)
      caseStages.arrTasks[c.nFailingStage] = [](IStageListener&) {
        throw MakeErrorEvent(ERROR_P4K, "no");
      };
    if (c.nCancelStage != 0) {
      queue.Push({JOB_COMMAND_CANCEL, 0});
      caseStages.arrTasks[c.nCancelStage] = TakeCommands;
    }
    std::atomic<int32_t> state{JOB_STATE_INSTALLING};
    const std::exception_ptr p = RunUpdateJob(inputs, queue, caseSink, caseStages, state);
    EXPECT_EQ(caseSink.Names(), c.arrNames);
    // A cancelled run has no failure text to compare, so the state is checked and the case ends
    // here.
    if (c.nCancelStage != 0) {
      EXPECT_EQ(state.load(), JOB_STATE_CANCELED);
      continue;
    }
    if (c.pszFailure == nullptr) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Message(p), c.pszFailure);
    bool bDiskFull = false;
    // Looks at the type alone, since the text was compared above. Other exceptions are swallowed
    // and leave the flag false.
    try {
      std::rethrow_exception(p);
    } catch (const disk_is_full_exception&) {
      bDiskFull = true;
    } catch (...) {
    }
    EXPECT_EQ(bDiskFull, c.bDiskFull);
    EXPECT_EQ(state.load(), JOB_STATE_ERROR);
  }
}

// ---- The install job of the earlier build ------------------------------------------------------

class InstallJobTest : public ::testing::Test {
 protected:
  InstallJobTest() {
    inputs.sInstallationPath = "/games/zyr";
    inputs.sStoreUrl = "http://cdn.example/Builds/7";
    inputs.sManifestId = "manifest-A.bin";
    // RunInstallJob takes no event sink, so the hook notes the order in which stages are entered.
    stages.fnEnter = [this](int nStage) { arrOrder.push_back(nStage); };
  }
  std::exception_ptr Run() { return RunInstallJob(inputs, commands, stages, report); }

  SInstallInputs inputs;
  CCommandQueue commands;
  CTestStages stages;
  SExtraStoreReport report;
  std::vector<int> arrOrder;  // stage numbers as CTestStages counts them
};

TEST_F(InstallJobTest, TheStructureIsUpdatedOnceThenCopiedIntoThenDownloadedWithBuiltInSettings) {
  inputs.arrExtraStores = {{"/games/a", "Data.p4k"}, {"/games/b", "Other.p4k"}};
  // Nothing else posts to this sink, so an empty list means that neither step was called.
  CRecordingSink steps;
  stages.pSteps = &steps;
  ASSERT_EQ(Run(), nullptr);
  // Open, manifest, archive list, comparison, structure, copy, archive download, loose files.
  EXPECT_EQ(arrOrder, (std::vector<int>{1, 3, 2, 4, 6, 8, 7, 5}));
  EXPECT_EQ(steps.Names(), std::vector<std::string>()) << "this build keeps no update record";
  // Only the manifest request is in upper case. Both download stages get the store URL as it was
  // given, with an empty suffix.
  EXPECT_EQ(stages.arrArguments,
            (std::vector<std::string>{"Data.p4k|/games/zyr/",
                                      "HTTP://CDN.EXAMPLE/BUILDS/7/|MANIFEST-A.BIN|",
                                      "/games/a|Data.p4k", "/games/b|Other.p4k",
                                      "http://cdn.example/Builds/7|", "http://cdn.example/Builds/7|"}));
  EXPECT_EQ(report.nEntriesCopied, 3u) << "the copy's report reaches the caller";
  // SInstallInputs is given no transfer settings here, so these values are the job's own, and both
  // download stages must get the same ones.
  for (const STransferSettings& s : {stages.settings, stages.looseSettings}) {
    EXPECT_EQ(s.nConcurrentTransfers, 20);
    EXPECT_EQ(s.nMaximumDownloadBandwidth, 0);
    EXPECT_EQ(s.nMaximumTransfersInFlight, 4);
    EXPECT_EQ(s.nChunkSize, 2097152);
    EXPECT_EQ(s.nRetriesPerFile, 5);
  }
}

TEST_F(InstallJobTest, WithoutExtraStoresNothingIsCopied) {
  ASSERT_EQ(Run(), nullptr);
  EXPECT_EQ(arrOrder, (std::vector<int>{1, 3, 2, 4, 6, 7, 5}));
}

// Each expected URL is checked twice: as the helper builds it, and as it comes out when the parts
// handed to the manifest stage are joined again. A slash goes between URL and id unless the URL
// already ends in one, so an empty URL with "m" gives "/M".
TEST(InstallManifestUrl, TheStoreUrlAndTheIdInUpperCaseAreRequestedExactly) {
  struct {
    const char *pszUrl, *pszId, *pszExpected;
  } const cases[] = {
      {"http://cdn.example/builds", "m.json", "HTTP://CDN.EXAMPLE/BUILDS/M.JSON"},
      {"https://Cdn.Example/builds/", "m", "HTTPS://CDN.EXAMPLE/BUILDS/M"},
      // Split at its last "/" and joined again, a doubled one would collapse: it stays.
      {"http://h/a", "/m", "HTTP://H/A//M"},
      {"http://h/a/", "", "HTTP://H/A/"},
      {"", "m", "/M"},
      {"http://h/\xC3\xA4q", "x", "HTTP://H/\xC3\xA4Q/X"},  // letters beyond ASCII stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pszUrl) + " + " + c.pszId);
    EXPECT_EQ(MakeInstallManifestUrl(c.pszUrl, c.pszId), c.pszExpected);
    SInstallInputs inputs;
    inputs.sInstallationPath = "/games/zyr";
    inputs.sStoreUrl = c.pszUrl;
    inputs.sManifestId = c.pszId;
    CCommandQueue commands;
    CTestStages stages;
    SExtraStoreReport report;
    ASSERT_EQ(RunInstallJob(inputs, commands, stages, report), nullptr);
    std::string sBase, sFile, sSuffix;
    // Index 1 is the manifest request, after the open. Cutting it at "|" works because no URL or
    // id in the cases contains that character.
    std::istringstream arguments(stages.arrArguments.at(1));
    std::getline(arguments, sBase, '|');
    std::getline(arguments, sFile, '|');
    std::getline(arguments, sSuffix, '|');
    EXPECT_EQ(sSuffix, "");
    EXPECT_EQ(MakeManifestRequestUrl(sBase, sFile, sSuffix), c.pszExpected);
  }
}

// Both texts are longer than the limit. The path has 307 characters and is cut to 255. The message
// has 40 before the system text, so 215 of its 300 letters remain and the closing quote is lost,
// which is why sMessage is built without one. The words put around the two parts do not count
// towards the limit.
TEST_F(InstallJobTest, FailureTextsKeep255CharactersOfTheMessageAndOfTheDetail) {
  const std::string sPath = "/games/" + std::string(300, 'p');
  const std::string sSystemText(300, 's');
  stages.arrTasks[1] = [sPath, sSystemText](IStageListener&) {
    SErrorEvent error = MakeErrorEvent(ERROR_IO, "OpenFileHandle::CreateFile failed with \"%s\"",
                                       sSystemText.c_str());
    SetErrorDetail(error, sPath.c_str());
    throw error;
  };
  const std::string sMessage = "OpenFileHandle::CreateFile failed with \"" + sSystemText;
  EXPECT_EQ(InstallFailureText(Run()),
            "IO ERROR [" + sPath.substr(0, 255) + "]: " + sMessage.substr(0, 255) + "\n");
  // Nothing is entered after the failed open.
  EXPECT_EQ(arrOrder, std::vector<int>{1});
}

TEST(InstallJob, FailureTextsAsScriptGetsThem) {
  struct SCase {
    const char* pszCase;
    int nStage;
    std::function<void(IStageListener&)> fnTask;
    const char* pszExpected;
  };
  const SCase cases[] = {
      {"the manifest stage keeps its prefix", 3,
       [](IStageListener&) { throw MakeErrorEvent(ERROR_NETWORK_404, "404"); },
       "retrieve_remote_file_list error: NETWORK FATAL ERROR: 404\n"},
      {"a record whose type composes no text", 4,
       [](IStageListener&) { throw MakeErrorEvent(19, "not shown"); }, "unknown exception"},
      {"a failure that is no record", 6, [](IStageListener&) { throw std::bad_alloc(); },
       "INTERNAL ERROR in StartTask: std::bad_alloc"},
      {"a disk that is full", 6, [](IStageListener&) { throw MakeErrorEvent(ERROR_DISK_FULL, "x"); },
       "DISK IS FULL"},
      {"a cancel, queued only when the process or its environment ends", 7, TakeCommands,
       "update_files_inside_p4k canceled"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszCase);
    SInstallInputs inputs;
    inputs.sInstallationPath = "/games/zyr";
    CCommandQueue commands;
    // Queued in every case, but only the last one's task takes it. The other cases show that a
    // waiting cancel does not change the text of a failure.
    commands.Push({JOB_COMMAND_CANCEL, 0});
    CTestStages stages;
    stages.arrTasks[c.nStage] = c.fnTask;
    SExtraStoreReport report;
    const std::exception_ptr p = RunInstallJob(inputs, commands, stages, report);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(InstallFailureText(p), c.pszExpected);
  }
  // The same exception inside a task reads "INTERNAL ERROR in StartTask: std::bad_alloc", as in
  // the case above. Given directly, with no task to turn it into a record, it has no text of its
  // own.
  EXPECT_EQ(InstallFailureText(std::make_exception_ptr(std::bad_alloc())), "unknown exception");
}

// Post returns true when it adds an event and false when it overwrites the last one waiting. The
// eight posts below leave seven entries: the figure 2 replaces 1, while 4 stands apart because
// another progress name came between.
TEST(EventQueue, StartAndEndEventsAreKeptAndOnlyAProgressTailIsReplaced) {
  CEventQueue queue;
  const char* const kStart = "installer@update-files-inside-p4k-start";
  const char* const kProgress = "installer@update-files-inside-p4k-progress";
  const char* const kLoose = "installer@update-loose-files-progress";
  EXPECT_TRUE(queue.Post({kStart}));
  EXPECT_TRUE(queue.Post({kStart})) << "a stage event never replaces anything";
  EXPECT_TRUE(queue.Post({kProgress, 1}));
  EXPECT_FALSE(queue.Post({kProgress, 2})) << "the waiting progress takes the newer figures";
  EXPECT_TRUE(queue.Post({kLoose, 3})) << "another progress name is another event";
  EXPECT_TRUE(queue.Post({kProgress, 4}));
  EXPECT_TRUE(queue.Post({"installer@update-files-inside-p4k-end"}));
  EXPECT_TRUE(queue.Post({kProgress, 5})) << "nothing replaces across a stage event";

  std::vector<std::pair<std::string, uint64_t>> taken;
  // Drains the queue until Take returns false, so the part below starts with an empty one.
  for (SJobEvent e; queue.Take(e);) taken.emplace_back(e.pszName, e.nFilesDone);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {kStart, 0}, {kStart, 0}, {kProgress, 2}, {kLoose, 3}, {kProgress, 4},
      {"installer@update-files-inside-p4k-end", 0}, {kProgress, 5}};
  EXPECT_EQ(taken, expected);

  // Once taken, an event is no longer there to be replaced.
  EXPECT_TRUE(queue.Post({kProgress, 6}));
  SJobEvent e;
  ASSERT_TRUE(queue.Take(e));
  // Same name as the event before, but that one has been taken, so there is nothing to overwrite
  // and this is added as new.
  EXPECT_TRUE(queue.Post({kProgress, 7}));
}

// Plain numbers in place of the constants, so the test also fixes which number each state has.
TEST(JobState, Texts) {
  EXPECT_STREQ(JobStateText(0), "idle");
  EXPECT_STREQ(JobStateText(1), "installing");
  EXPECT_STREQ(JobStateText(2), "paused");
  EXPECT_STREQ(JobStateText(3), "canceled");
  EXPECT_STREQ(JobStateText(4), "error");
}

}  // namespace
}  // namespace zyr
