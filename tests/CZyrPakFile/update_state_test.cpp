// The update record beside the archive: its text, reading it back, writing it durably, and when
// the update job writes it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "CZyrPakFile/update_state.h"
#include "support/child_process.h"
#include "util/file_util.h"

namespace zyr {
namespace {

using platform::EFileOperation;
using test::CatchFailure;
using test::CTempDir;
using test::ExpectError;

// Two builds whose 64 digits differ, so a test can tell an old record from a new one. The letters
// are upper case because FormatUpdateState writes them so; lower case here would break the exact
// text comparisons below.
const std::string kHexA = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kHexB = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";

SUpdateState StateOf(const std::string& sHex, bool bComplete) {
  SUpdateState state;
  // Takes two digits per byte, so sHex must hold twice as many digits as arrBuild has bytes. In
  // kHexA, i = 1 reads the digits at 2 and 3, "11", which gives 0x11.
  for (size_t i = 0; i < sizeof state.arrBuild; ++i)
    state.arrBuild[i] = static_cast<uint8_t>(std::stoi(sHex.substr(2 * i, 2), nullptr, 16));
  state.bComplete = bComplete;
  return state;
}

// Spells the expected file text out by hand rather than through FormatUpdateState, so a change in
// the written format shows up as a failed comparison. Both lines end in CR LF, the last one
// included.
std::string RecordText(const std::string& sHex, bool bComplete) {
  return "build " + sHex + "\r\nstate " + (bComplete ? "complete" : "incomplete") + "\r\n";
}

// Keeps only the kinds, in the order the operations ran, so that a whole sequence can be compared
// in one expectation.
std::vector<EFileOperation> Kinds(const platform::SFaultPlanReport& report) {
  std::vector<EFileOperation> arrKinds;
  for (const platform::SFileOperation& op : report.arrJournal) arrKinds.push_back(op.eKind);
  return arrKinds;
}

TEST(UpdateState, TheTextIsTwoLinesAndAnythingElseIsNoRecord) {
  EXPECT_EQ(FormatUpdateState(StateOf(kHexA, false)), RecordText(kHexA, false));
  EXPECT_EQ(FormatUpdateState(StateOf(kHexB, true)), RecordText(kHexB, true));

  // Accepted on reading but not reproduced on writing: formatting the parsed state gives 64
  // upper-case 'A's and CR LF line ends, which is why this case has its own expected text below.
  const std::string sLower = "build " + std::string(64, 'a') + "\nstate complete\n";
  const struct {
    const char* pszCase;
    std::string sText;
    bool bRecord;
  } cases[] = {
      {"as written", RecordText(kHexA, false), true},
      {"lower-case digits and bare line feeds", sLower, true},
      {"empty", "", false},
      {"no state line", "build " + kHexA + "\r\n", false},
      {"the last line unended", "build " + kHexA + "\r\nstate complete", false},
      {"a third line", RecordText(kHexA, true) + "\r\n", false},
      {"63 digits", "build " + kHexA.substr(1) + "\r\nstate complete\r\n", false},
      {"65 digits", "build " + kHexA + "0\r\nstate complete\r\n", false},
      {"a digit that is none", "build " + kHexA.substr(0, 63) + "G\r\nstate complete\r\n", false},
      {"another state", "build " + kHexA + "\r\nstate done\r\n", false},
      {"the lines swapped", "state complete\r\nbuild " + kHexA + "\r\n", false},
      {"a NUL in a line", "build " + kHexA + "\r\nstate complete" + std::string(1, '\0') + "\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszCase);
    // Starts from a complete record of build B so that a rejected text can be seen to leave the
    // state alone. The "as written" case differs from it in both build and completeness, so a
    // parse that filled in only one of them would fail.
    SUpdateState state = StateOf(kHexB, true);
    // The length is passed explicitly, so the text with a NUL reaches the parser whole instead of
    // ending at that byte.
    EXPECT_EQ(ParseUpdateState(c.sText.data(), c.sText.size(), state), c.bRecord);
    if (c.bRecord)
      EXPECT_EQ(FormatUpdateState(state), c.sText == sLower ? RecordText(std::string(64, 'A'), true)
                                                            : c.sText);
    else
      EXPECT_EQ(FormatUpdateState(state), RecordText(kHexB, true)) << "left as it was";
  }
}

TEST(UpdateState, ReadingTellsAMissingRecordFromOneThatCannotBeRead) {
  CTempDir dir;
  const std::string sPath = dir.PathOf(".UpdateState");
  SUpdateState state;
  std::string sProblem;
  // A missing file and, next, a missing folder both count as no record, which is an ordinary
  // outcome and not a read problem.
  EXPECT_EQ(ReadUpdateState(sPath, state, sProblem), EUpdateStateRead::kAbsent);
  EXPECT_EQ(ReadUpdateState(dir.PathOf("gone/.UpdateState"), state, sProblem),
            EUpdateStateRead::kAbsent);

  ASSERT_TRUE(test::WriteWholeFile(sPath, RecordText(kHexA, false)));
  ASSERT_EQ(ReadUpdateState(sPath, state, sProblem), EUpdateStateRead::kRead);
  EXPECT_EQ(FormatUpdateState(state), RecordText(kHexA, false));

  // The second text ends in a valid record after 100000 other bytes. It must still be refused: a
  // record counts only when it is the entire content.
  for (const std::string& sText :
       {std::string("garbage"), std::string(100000, 'x') + RecordText(kHexA, true)}) {
    ASSERT_TRUE(test::WriteWholeFile(sPath, sText));
    // Cleared on each pass so that the message checked below cannot be one left over from the pass
    // before.
    sProblem.clear();
    EXPECT_EQ(ReadUpdateState(sPath, state, sProblem), EUpdateStateRead::kUnreadable);
    EXPECT_EQ(sProblem, "it holds no update record");
  }
  // A folder under the record's name exists but cannot be read as a file, so it must be reported
  // as unreadable and not as absent. The file goes first because mkdir fails on a name already
  // taken.
  ASSERT_EQ(unlink(sPath.c_str()), 0);
  ASSERT_EQ(mkdir(sPath.c_str(), 0755), 0);
  sProblem.clear();
  EXPECT_EQ(ReadUpdateState(sPath, state, sProblem), EUpdateStateRead::kUnreadable);
  EXPECT_FALSE(sProblem.empty());
}

// Written beside, synced, renamed over the old record and the folder synced: a power cut at any
// point leaves the old record or the new one, and the new one is on the disk once it returns.
TEST(UpdateState, TheRecordIsWrittenBesideSyncedAndRenamedOverTheOldOneDurably) {
  CTempDir dir;
  const std::string sPath = dir.PathOf(".UpdateState");
  // Written before the journal is armed, so the setup's own file operations stay out of the
  // sequence checked below.
  ASSERT_TRUE(test::WriteWholeFile(sPath, RecordText(kHexB, true)));
  platform::SFaultPlan plan;
  plan.bKeepJournal = true;
  platform::ArmFaultPlan(plan);
  WriteUpdateState(sPath, StateOf(kHexA, false));
  const platform::SFaultPlanReport report = platform::DisarmFaultPlan();
  // The order matters: without the first sync the rename could reach the disk before the data,
  // leaving the record's name on incomplete content. The last sync is the folder's, which makes
  // the rename itself durable.
  EXPECT_EQ(Kinds(report), (std::vector<EFileOperation>{EFileOperation::kWrite, EFileOperation::kSync,
                                                         EFileOperation::kRename,
                                                         EFileOperation::kSync}));
  std::string sText;
  ASSERT_TRUE(test::ReadWholeFile(sPath, &sText));
  EXPECT_EQ(sText, RecordText(kHexA, false));
  EXPECT_FALSE(platform::PathExists((sPath + ".new").c_str()));
}

// nFaultAt counts the operations in the order of the previous test: 1 the write, 2 the file's
// sync, 3 the rename, 4 the folder's sync. Only at 4 has the rename already taken place, so that
// is the one row where the new record is found although the call failed.
TEST(UpdateState, AWriteThatFailsSaysWhyAndLeavesTheOldRecordUnlessItWasAlreadyRenamed) {
  const struct {
    const char* pszCase;
    uint64_t nFaultAt;
    uint32_t nError;
    int32_t nType;
    const char* pszMessage;  // with the ".new" file (W) or the record (M) as detail
    char cDetail;
    bool bNewRecord;
  } cases[] = {
      {"a full disk at the write", 1, platform::kErrorDiskFull, ERROR_DISK_FULL, "", ' ', false},
      {"EIO at the write", 1, platform::kErrorIoDevice, ERROR_IO,
       "WriteUpdateState::WriteFile failed with \"%s\"", 'W', false},
      {"a full disk at the sync", 2, platform::kErrorDiskFull, ERROR_DISK_FULL, "", ' ', false},
      {"EIO at the rename", 3, platform::kErrorIoDevice, ERROR_IO,
       "WriteUpdateState::MoveFileEx failed with \"%s\"", 'M', false},
      {"EIO at the folder's sync", 4, platform::kErrorIoDevice, ERROR_IO,
       "WriteUpdateState::MoveFileEx failed with \"%s\"", 'M', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszCase);
    CTempDir dir;
    const std::string sPath = dir.PathOf(".UpdateState");
    ASSERT_TRUE(test::WriteWholeFile(sPath, RecordText(kHexB, true)));
    platform::SFaultPlan plan;
    plan.nFaultAt = c.nFaultAt;
    plan.nError = c.nError;
    platform::ArmFaultPlan(plan);
    const SErrorEvent error = CatchFailure([&] { WriteUpdateState(sPath, StateOf(kHexA, false)); });
    // Disarmed before the record is read back, and before the next row writes its own starting
    // record, so the fault stays confined to the call under test.
    platform::DisarmFaultPlan();
    std::string sMessage = c.pszMessage;
    const size_t nAt = sMessage.find("%s");
    // The disk-full rows have an empty message without "%s"; replacing at npos would throw, hence
    // the check.
    if (nAt != std::string::npos) sMessage.replace(nAt, 2, GetSystemErrorText(c.nError));
    ExpectError(error, c.nType, sMessage,
                c.cDetail == 'W' ? sPath + ".new" : c.cDetail == 'M' ? sPath : "");
    std::string sText;
    ASSERT_TRUE(test::ReadWholeFile(sPath, &sText));
    EXPECT_EQ(sText, c.bNewRecord ? RecordText(kHexA, false) : RecordText(kHexB, true));
  }
}

// When the update job writes the record before its changes, and whether it marks it complete
// after them: never for a run with nothing to do towards the recorded build or into an
// installation without a record.
TEST(UpdateState, TheJobWritesTheRecordBeforeChangesOnlyWhenThereAreChangesOrTheBuildDiffers) {
  // kNone is only a marker and never reaches the disk, while kGarbage is written out as the file's
  // content.
  const std::string kNone = "(none)", kGarbage = "garbage";
  // Writing and marking complete are separate decisions. A complete record of the same build must
  // be rewritten before changes, since it would otherwise claim completeness during them. One
  // already incomplete needs no write, yet is still marked complete even with nothing left to do,
  // as when a run stopped just before its last step.
  const struct {
    const char* pszCase;
    std::string sBefore;  // kNone: no record
    bool bChanges;
    bool bWrites;
    bool bMarkComplete;
  } cases[] = {
      {"a first run with changes", kNone, true, true, true},
      {"no record and nothing to do", kNone, false, false, false},
      {"the same build, complete, nothing to do", RecordText(kHexA, true), false, false, false},
      {"the same build, complete, changes", RecordText(kHexA, true), true, true, true},
      {"the same build left incomplete, changes", RecordText(kHexA, false), true, false, true},
      {"the same build left incomplete, nothing left", RecordText(kHexA, false), false, false, true},
      {"another build, complete, nothing to do", RecordText(kHexB, true), false, true, true},
      {"another build left incomplete, changes", RecordText(kHexB, false), true, true, true},
      {"a record that cannot be read, nothing to do", kGarbage, false, true, true},
  };
  // Only the build bytes of this state are used; its completeness flag plays no part below.
  const SUpdateState build = StateOf(kHexA, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszCase);
    CTempDir dir;
    const std::string sPath = dir.PathOf(".UpdateState");
    if (c.sBefore != kNone) {
      ASSERT_TRUE(test::WriteWholeFile(sPath, c.sBefore));
    }
    platform::SFaultPlan plan;
    plan.bKeepJournal = true;
    platform::ArmFaultPlan(plan);
    const bool bMarkComplete = BeginUpdateState(sPath, build.arrBuild, c.bChanges);
    // Reading an existing record is not counted: the rows that expect 0 operations include some
    // where a record has to be read to decide.
    const uint64_t nOperations = platform::DisarmFaultPlan().nOperations;
    EXPECT_EQ(bMarkComplete, c.bMarkComplete);
    EXPECT_EQ(nOperations, c.bWrites ? 4u : 0u) << "the write's four operations, or none at all";
    std::string sText;
    const bool bExists = test::ReadWholeFile(sPath, &sText);
    // After a write the record names the new build as incomplete, so a run broken off during its
    // changes is recognised by the next one.
    if (c.bWrites)
      EXPECT_EQ(sText, RecordText(kHexA, false));
    else if (c.sBefore == kNone)
      EXPECT_FALSE(bExists);
    else
      EXPECT_EQ(sText, c.sBefore);
    if (!bMarkComplete) continue;
    // Stands for the end of the job. Whether the incomplete record was written just now or was
    // there from an earlier run, the result is the same complete record of build A.
    CompleteUpdateState(sPath, build.arrBuild);
    ASSERT_TRUE(test::ReadWholeFile(sPath, &sText));
    EXPECT_EQ(sText, RecordText(kHexA, true));
  }
}

}  // namespace
}  // namespace zyr
