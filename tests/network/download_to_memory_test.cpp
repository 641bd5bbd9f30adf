#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Network/network.h"
#include "support/child_process.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

using test::CFaultServer;
using test::CNginxServer;
using test::CRecordingListener;
using test::CTempDir;

// Neighbouring letters differ, and the i / 251 term shifts the sequence at each multiple of 251,
// so it doesn't simply repeat after 26 bytes. Byte 250 is 'i' (1750 % 26 = 8) and byte 251 is 'q'
// (1758 % 26 = 16), where the plain step of 7 would give 'p'. The whole pattern repeats after 251
// * 26 = 6526 bytes.
std::string Pattern(size_t nBytes) {
  std::string s(nBytes, '\0');
  for (size_t i = 0; i < nBytes; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the file is
// complete before a request can read it. Binary mode keeps the bytes as they are.
void WriteFile(const std::string& sPath, const std::string& sBytes) {
  std::ofstream(sPath, std::ios::binary) << sBytes;
}

std::string AsString(const std::vector<uint8_t>& arr) { return std::string(arr.begin(), arr.end()); }

// Turns the thrown error into a return value so that a test can inspect it. A download that
// doesn't throw, which includes one that returns false, is recorded as a test failure. ADD_FAILURE
// doesn't leave the function, so an ERROR_NONE event still goes back and the caller's checks run
// on it. The buffer is dropped: bytes received before the failure can't be examined here.
SErrorEvent DownloadFailure(const std::string& sUrl, CRecordingListener& listener) {
  std::vector<uint8_t> arrBuffer;
  try {
    DownloadToMemory(sUrl, "Build-Manifest", arrBuffer, listener);
  } catch (const SErrorEvent& error) {
    return error;
  }
  ADD_FAILURE() << "download succeeded: " << sUrl;
  return MakeErrorEvent(ERROR_NONE, "none");
}

test::SFaultServerOptions FaultOptions(const CTempDir& root) {
  test::SFaultServerOptions options;
  options.sRoot = root.Path();
  return options;
}

// gtest builds a new fixture for each test, so files written by one test aren't seen by the next.
// The servers are locals of the test bodies and are destroyed before root, the directory they
// serve.
class DownloadToMemoryTest : public ::testing::Test {
 protected:
  CTempDir root{"zyr-dl-"};
};

TEST_F(DownloadToMemoryTest, FetchesTheWholeBodyAndAppendsToWhatTheBufferHeld) {
  // The buffer starts empty, so equality with the body also proves that nothing was put in front
  // of it. An empty arrRecoverable shows that the bytes arrived without a retry.
  const std::string sBody = Pattern(300000);
  WriteFile(root.Path() + "/manifest.json", sBody);
  CNginxServer server(root.Path());
  ZYR_REQUIRE_SERVER(server);

  CRecordingListener listener;
  std::vector<uint8_t> arrBuffer;
  DownloadToMemory(server.Url() + "/manifest.json?sig=1", "Build-Manifest", arrBuffer, listener);
  EXPECT_EQ(AsString(arrBuffer), sBody);
  EXPECT_TRUE(listener.arrRecoverable.empty());
}

// The two list entries are used by the first two requests and the third runs undisturbed. The
// buffer holds 12345 bytes after the first and 12345 + 1000 = 13345 after the second, and these
// sums are the starts of the next ranges. Counting only the bytes of the latest attempt would ask
// for 1000 the last time and duplicate data.
TEST_F(DownloadToMemoryTest, ADroppedConnectionResumesAfterTheLastByteHeld) {
  const std::string sBody = Pattern(200000);
  WriteFile(root.Path() + "/m.bin", sBody);
  CFaultServer server(FaultOptions(root));
  ZYR_REQUIRE_SERVER(server);
  // "short" closes cleanly after exactly that many body bytes, so the resume point is known.
  ASSERT_TRUE(server.SetScript(
      R"({"faults": {"/m.bin": [{"kind": "short", "sendBytes": 12345}, {"kind": "short", "sendBytes": 1000}]}})"));

  CRecordingListener listener;
  std::vector<uint8_t> arrBuffer;
  DownloadToMemory(server.Url() + "/m.bin", "Build-Manifest", arrBuffer, listener);
  EXPECT_EQ(AsString(arrBuffer), sBody);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // With nothing held, the request carries no Range header at all, rather than one starting at 0.
  EXPECT_EQ(requests[0].sRange, "");
  EXPECT_EQ(requests[1].sRange, "bytes=12345-");
  EXPECT_EQ(requests[2].sRange, "bytes=13345-");
  ASSERT_EQ(listener.arrRecoverable.size(), 2u);
  EXPECT_EQ(listener.arrRecoverable[0].nType, ERROR_NETWORK);
}

// A fault given as an object under "*" applies to each request for any path, unlike a list, which
// runs out. So all six attempts get the same status, and the error thrown at the end is the one
// from the sixth.
TEST_F(DownloadToMemoryTest, HttpRefusalsAreClassifiedAndRetriedUntilTheSixthAttemptFails) {
  CFaultServer server(FaultOptions(root));
  ZYR_REQUIRE_SERVER(server);
  struct {
    int nStatus;
    int32_t nType;
  } const cases[] = {{401, ERROR_NETWORK_401}, {403, ERROR_NETWORK_403},
                     {404, ERROR_NETWORK_404}, {500, ERROR_NETWORK}};
  for (const auto& c : cases) {
    // The server is shared by the four cases, yet each expects exactly 6 requests below. That
    // works only because setting a script also starts a new request log.
    ASSERT_TRUE(server.SetScript(R"({"faults": {"*": {"kind": "status", "status": )" +
                                 std::to_string(c.nStatus) + "}}}"));
    CRecordingListener listener;
    const SErrorEvent error = DownloadFailure(server.Url() + "/manifest.json", listener);
    EXPECT_EQ(error.nType, c.nType) << c.nStatus;
    EXPECT_NE(std::string(error.szMessage).find(std::to_string(c.nStatus)), std::string::npos)
        << error.szMessage;
    EXPECT_EQ(listener.arrRecoverable.size(), 5u) << "five retries asked for, then the last fails";
    EXPECT_EQ(server.Requests().size(), 6u) << c.nStatus;
  }
}

TEST_F(DownloadToMemoryTest, AListenerThatRefusesTheRetryEndsTheDownloadAtOnce) {
  CFaultServer server(FaultOptions(root));
  ZYR_REQUIRE_SERVER(server);
  WriteFile(root.Path() + "/x", Pattern(1000));
  ASSERT_TRUE(server.SetScript(R"({"faults": {"*": {"kind": "drop", "afterBytes": 0}}})"));
  CRecordingListener listener;
  // The refusal is the answer to the first failure, so one request is all the server may see. With
  // approval, the same script would go on to six.
  listener.bApproveRecoverable = false;
  const SErrorEvent error = DownloadFailure(server.Url() + "/x", listener);
  EXPECT_EQ(error.nType, ERROR_NETWORK);
  EXPECT_STRNE(error.szMessage, "") << "a failure always says what happened";
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DownloadToMemoryTest, ARedirectLoopEndsAfterTenRedirectsWithAFailureNamingTheUrl) {
  CFaultServer server(FaultOptions(root));
  ZYR_REQUIRE_SERVER(server);
  ASSERT_TRUE(server.SetScript(
      R"({"faults": {"/loop": {"kind": "status", "status": 302, "headers": {"Location": "/loop"}}}})"));
  CRecordingListener listener;
  listener.bApproveRecoverable = false;
  const std::string sUrl = server.Url() + "/loop";
  const SErrorEvent error = DownloadFailure(sUrl, listener);
  EXPECT_EQ(error.nType, ERROR_NETWORK);
  EXPECT_NE(std::string(error.szMessage).find("redirects"), std::string::npos) << error.szMessage;
  EXPECT_EQ(std::string(error.szDetail), sUrl);
  EXPECT_EQ(server.Requests().size(), 11u) << "the request and ten redirects";
}

TEST_F(DownloadToMemoryTest, AnUnreachableServerIsANetworkFailure) {
  CRecordingListener listener;
  // Without this the refused connection would be retried before the error came out.
  listener.bApproveRecoverable = false;
  // Port 9 on loopback: nobody listens there in the test environment.
  const SErrorEvent error = DownloadFailure("http://127.0.0.1:9/m", listener);
  EXPECT_EQ(error.nType, ERROR_NETWORK);
}

TEST_F(DownloadToMemoryTest, ProgressCarriesTheNameAndTotalsThatIncludeBytesAlreadyHeld) {
  const std::string sBody = Pattern(50000);
  WriteFile(root.Path() + "/m", sBody);
  CFaultServer server(FaultOptions(root));
  ZYR_REQUIRE_SERVER(server);
  ASSERT_TRUE(server.SetScript(R"({"faults": {"/m": [{"kind": "short", "sendBytes": 20000}]}})"));

  // Let every event through the listener's throttle: the window must pass between events.
  struct CSlowListener final : IStageListener {
    std::vector<SStageEvent> arrSeen;
    std::vector<std::string> arrNames;
    // The name is copied into a string during the call, so the checks after the download don't
    // depend on how long pszName stays valid. A null name becomes "" and then fails the comparison
    // with "Build-Manifest".
    void OnEvent(const SStageEvent& e) override {
      arrSeen.push_back(e);
      arrNames.push_back(e.pszName ? e.pszName : "");
    }
    void OnError(const SErrorEvent&) override {}
    bool OnRecoverableError(const SErrorEvent&) override {
      platform::SleepMilliseconds(110);
      return true;
    }
    bool HasCommand() override { return false; }
    void PopCommand(SJobCommand&) override {}
    bool TakeCancel() override { return false; }
    void OnTaskFinished() override {}
  } listener;
  std::vector<uint8_t> arrBuffer;
  DownloadToMemory(server.Url() + "/m", "Build-Manifest", arrBuffer, listener);
  ASSERT_EQ(AsString(arrBuffer), sBody);
  // The retry's first event comes after the window: it reports the bytes held and, once known,
  // a total that covers the whole body.
  ASSERT_FALSE(listener.arrSeen.empty());
  for (size_t i = 0; i < listener.arrSeen.size(); ++i) {
    const SStageEvent& e = listener.arrSeen[i];
    EXPECT_EQ(e.nEventId, STAGE_EVENT_MANIFEST_DOWNLOAD);
    EXPECT_EQ(listener.arrNames[i], "Build-Manifest");
    // Word 0 is the total and word 1 the bytes done; a total of 0 means not known yet and has
    // nothing to compare. On the retry 20000 bytes are held and 30000 are still to come. A total
    // of just those 30000 would be overtaken by a done count that climbs to 50000.
    if (e.nWords[0] != 0) {
      EXPECT_LE(e.nWords[1], e.nWords[0]) << "done never exceeds total";
    }
  }
}

TEST_F(DownloadToMemoryTest, ResumesBeyondTwoGibibytes) {
  // A sparse object of 2 GiB + 16 bytes whose last bytes are known; the buffer already holds the
  // first 2 GiB.
  const uint64_t nHeld = uint64_t(1) << 31;
  // These 16 bytes are written at offset 2^31, which leaves a hole before them that reads as zeros
  // and takes hardly any disk space. The offset, 2147483648, is one more than a signed 32-bit
  // integer can hold, so a resume position kept in such a type would fail here.
  const std::string sTail = "tail-of-the-body";
  {
    const int fd = open((root.Path() + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, sTail.data(), sTail.size(), static_cast<off_t>(nHeld)),
              static_cast<ssize_t>(sTail.size()));
    close(fd);
  }
  // nginx: the fault server keeps whole bodies in memory, which stops at 2 GiB.
  CNginxServer server(root.Path());
  ZYR_REQUIRE_SERVER(server);
  CRecordingListener listener;
  // The test really allocates these 2 GiB; the zeros equal what the hole in the file reads as.
  std::vector<uint8_t> arrBuffer(nHeld, 0);
  try {
    DownloadToMemory(server.Url() + "/big", "Build-Manifest", arrBuffer, listener);
  } catch (const SErrorEvent& error) {
    FAIL() << error.szMessage;
  }
  // Only a request from byte 2^31 on yields exactly the tail after the bytes held.
  ASSERT_EQ(arrBuffer.size(), nHeld + sTail.size());
  EXPECT_EQ(std::string(arrBuffer.end() - sTail.size(), arrBuffer.end()), sTail);
}

// A silent server is cut off after the stall limit and the retry continues from the bytes held;
// before the headers and in the middle of the body alike.
TEST_F(DownloadToMemoryTest, AStalledTransferFailsAfterTheStallLimitAndIsRetried) {
  const std::string sBody = Pattern(40000);
  WriteFile(root.Path() + "/m", sBody);
  CFaultServer server(FaultOptions(root));
  ZYR_REQUIRE_SERVER(server);
  for (const char* pszStall : {R"({"kind": "stall", "beforeHeaders": true, "ms": 60000})",
                               R"({"kind": "stall", "afterBytes": 10000, "ms": 60000})"}) {
    ASSERT_TRUE(server.SetScript(std::string(R"({"faults": {"/m": [)") + pszStall + "]}}"));
    CRecordingListener listener;
    // A new buffer for each round, since bytes left from the first would move the resume point of
    // the second.
    std::vector<uint8_t> arrBuffer;
    // The last argument shortens the stall limit, so the transfer is given up long before the
    // server's 60000 ms of silence are over. The retry finds the one-entry list used up and
    // completes.
    ASSERT_TRUE(DownloadToMemory(server.Url() + "/m", "Build-Manifest", arrBuffer, listener, 1));
    EXPECT_EQ(AsString(arrBuffer), sBody) << pszStall;
    ASSERT_EQ(listener.arrRecoverable.size(), 1u) << pszStall;
    EXPECT_EQ(listener.arrRecoverable[0].nType, ERROR_NETWORK);
    EXPECT_NE(std::string(listener.arrRecoverable[0].szMessage).find("too slow"), std::string::npos)
        << listener.arrRecoverable[0].szMessage;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // A stall before the headers leaves the buffer empty, so the retry asks for the whole body. A
    // stall after 10000 bytes leaves those in the buffer, and the retry starts at offset 10000.
    EXPECT_EQ(requests[1].sRange, std::strstr(pszStall, "afterBytes") ? "bytes=10000-" : "");
  }
}

// A cancel reaches a download that receives nothing; every other command stays for the stages
// that act on it.
TEST_F(DownloadToMemoryTest, ACancelStopsAStalledDownloadAndTakesNothingElse) {
  WriteFile(root.Path() + "/m", Pattern(5000));
  CFaultServer server(FaultOptions(root));
  ZYR_REQUIRE_SERVER(server);
  ASSERT_TRUE(server.SetScript(
      R"({"faults": {"/m": {"kind": "stall", "beforeHeaders": true, "ms": 60000}}})"));
  CRecordingListener listener;
  // The pause is queued ahead of the cancel, so the download has to find the cancel behind another
  // command without removing that one.
  listener.QueueCommand({JOB_COMMAND_PAUSE, 0});
  std::thread canceller([&listener] {
    platform::SleepMilliseconds(300);
    listener.QueueCommand({JOB_COMMAND_CANCEL, 0});
    listener.QueueCommand({JOB_COMMAND_RESUME, 0});
  });
  std::vector<uint8_t> arrBuffer;
  // The stall limit is far away: only the cancel can end this download early.
  const bool bCompleted =
      DownloadToMemory(server.Url() + "/m", "Build-Manifest", arrBuffer, listener);
  // The download may return before the thread has queued the resume, so the queue is examined only
  // after the join. A std::thread destroyed while still joinable would also end the process.
  canceller.join();
  EXPECT_FALSE(bCompleted);
  EXPECT_EQ(listener.nCancelsTaken, 1);
  EXPECT_TRUE(listener.arrRecoverable.empty()) << "a cancel is not a failure to retry";
  std::vector<int32_t> arrLeft;
  // HasCommand guards each PopCommand, so the queue is emptied without popping from an empty one.
  // The expected list also fixes the order: taking the cancel from the middle leaves pause before
  // resume.
  for (SJobCommand c; listener.HasCommand();) {
    listener.PopCommand(c);
    arrLeft.push_back(c.nCode);
  }
  EXPECT_EQ(arrLeft, (std::vector<int32_t>{JOB_COMMAND_PAUSE, JOB_COMMAND_RESUME}));
}

}  // namespace
}  // namespace zyr
