// The test servers as libcurl sees them, with the easy-handle options the download code uses.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_server.h"
#include "support/nginx_server.h"

namespace zyr {
namespace test {
namespace {

// Starts nginx and a scripted fault server, fetches from them through libcurl and checks the
// result code, status, body and header lines. Fetch turns one URL into an SFetch, which the tests
// compare with the random object that CServedTree wrote, so a wrong offset shows up as wrong
// bytes. Fault server tests install a JSON script first; lists in it are used up one attempt at a
// time, so the order of fetches matters. The lifetime tests start a server from a forked process
// that exits without cleanup, then poll the pid it left. This initialiser sets up libcurl before
// main, ahead of the first easy handle.
const CURLcode kCurlReady = curl_global_init(CURL_GLOBAL_ALL);

// A little over 65536, so that a resume from there leaves a short tail: 70000 - 65536 = 4464
// bytes.
constexpr size_t kObjectSize = 70000;
const std::string kObjectName = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
// Has to stay below kObjectName: globals of one source file are initialised in the order of their
// definition.
const std::string kObjectPath = "/store/" + kObjectName;

struct SFetch {
  CURLcode eCode = CURLE_OK;
  // Stays 0 when the transfer ends before a status line arrives, as in the stall before the
  // headers.
  long nStatus = 0;
  std::string sBody;
  std::vector<std::string> vHeaderLines;  // as received, CR LF included
  std::string sError;
};

// Filled by position in the tests: {65536} sets the offset, {0, 300} only the time limit. Zero in
// either field leaves that feature off.
struct SFetchOptions {
  curl_off_t nResumeFrom = 0;
  long nTimeoutMs = 0;
};

// libcurl hands over the body in pieces of its own choosing, so they are appended. Returning
// anything but the size received would make libcurl abort the transfer with a write error.
size_t AppendBody(char* pData, size_t nSize, size_t nCount, void* pContext) {
  static_cast<SFetch*>(pContext)->sBody.append(pData, nSize * nCount);
  return nSize * nCount;
}

// Called once per complete header line, the status line included. The data has no terminating
// zero, so the length must be passed on.
size_t AppendHeader(char* pData, size_t nSize, size_t nCount, void* pContext) {
  static_cast<SFetch*>(pContext)->vHeaderLines.emplace_back(pData, nSize * nCount);
  return nSize * nCount;
}

SFetch Fetch(const std::string& sUrl, const SFetchOptions& options = {}) {
  SFetch fetch;
  // libcurl writes here during the transfer, so the buffer must outlive curl_easy_perform. It
  // starts zeroed, which gives an empty sError if nothing is written.
  char szError[CURL_ERROR_SIZE] = {};
  CURL* pCurl = curl_easy_init();
  curl_easy_setopt(pCurl, CURLOPT_URL, sUrl.c_str());
  curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
  // Makes a status of 400 or more end with CURLE_HTTP_RETURNED_ERROR and withholds its body, so
  // sBody stays empty for those answers.
  curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(pCurl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, szError);
  curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, AppendHeader);
  curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &fetch);
  // The option reads a curl_off_t from variadic arguments, so nResumeFrom must keep that type. An
  // offset of 1000 is sent as "Range: bytes=1000-"; 0 sends no Range header.
  curl_easy_setopt(pCurl, CURLOPT_RESUME_FROM_LARGE, options.nResumeFrom);
  if (options.nTimeoutMs) curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, options.nTimeoutMs);
  fetch.eCode = curl_easy_perform(pCurl);
  curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &fetch.nStatus);
  fetch.sError = szError;
  curl_easy_cleanup(pCurl);
  return fetch;
}

// Compares whole lines, case and CR LF included, so "x-cache-status: MISS" and "X-Cache-Status:
// MISS" are counted apart.
size_t CountLines(const SFetch& fetch, const std::string& sLine) {
  size_t nCount = 0;
  for (const std::string& sHeader : fetch.vHeaderLines) nCount += sHeader == sLine;
  return nCount;
}

// A served directory holding one object of random bytes under store/.
class CServedTree {
 public:
  CServedTree() {
    // The fixed seed gives the same bytes on every run; the cast keeps the low 8 bits of each
    // number.
    std::mt19937 random(7);
    for (size_t i = 0; i < kObjectSize; ++i) m_sObject.push_back(static_cast<char>(random()));
    mkdir((m_dir.Path() + "/store").c_str(), 0755);
    WriteWholeFile(m_dir.Path() + kObjectPath, m_sObject);
  }
  const std::string& Root() const { return m_dir.Path(); }
  const std::string& Object() const { return m_sObject; }

 private:
  CTempDir m_dir{"zyr-served-"};
  std::string m_sObject;
};

// Waits, bounded, for a process that is expected to end by itself.
bool EndsWithin(pid_t nPid, int nMilliseconds) {
  // Polls every 10 ms, so 5000 means up to 500 rounds. The check after the loop covers the last
  // sleep, and is the only one when the limit is below 10 ms.
  for (int i = 0; i < nMilliseconds / 10; ++i) {
    if (!ProcessAlive(nPid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !ProcessAlive(nPid);
}

// What a server left behind when the process that started it vanished.
struct SOrphan {
  // -1 means that no server was started; the tests assert a positive pid before they wait for it.
  pid_t nPid = -1;
  std::string sDirectory;  // its temporary directory, if it has one; the test removes it
};

// Starts a server in a forked process that then vanishes without stopping it. What the server
// does next is up to it.
template <typename FnStart>
SOrphan StartInVanishingProcess(FnStart fnStart) {
  SOrphan orphan;
  // Carries the child's result: first the pid in its fixed size, then the directory's characters
  // up to end of file, without a length.
  int fd[2];
  if (pipe(fd) != 0) return orphan;
  const pid_t nChild = fork();
  if (nChild == 0) {
    close(fd[0]);
    const SOrphan started = fnStart();
    (void)!write(fd[1], &started.nPid, sizeof(started.nPid));
    (void)!write(fd[1], started.sDirectory.data(), started.sDirectory.size());
    _exit(0);  // no destructors: nobody stops the server
  }
  // The reading loop ends only when no write end is open any more, so the parent must give up its
  // own copy first.
  close(fd[1]);
  // A child that died before writing gives a short read, which counts as a failed start.
  if (read(fd[0], &orphan.nPid, sizeof(orphan.nPid)) != sizeof(orphan.nPid)) orphan.nPid = -1;
  char buffer[4096];
  ssize_t nRead;
  while ((nRead = read(fd[0], buffer, sizeof(buffer))) > 0) orphan.sDirectory.append(buffer, nRead);
  close(fd[0]);
  // Once this returns, the starting process is certainly gone, so the server has lost its parent
  // before a test begins to wait.
  waitpid(nChild, nullptr, 0);
  return orphan;
}

// ---- nginx ------------------------------------------------------------------------------------

TEST(NginxServer, ServesWholeObjectsAndResumesFromAnOffsetDespiteAQueryString) {
  ASSERT_EQ(kCurlReady, CURLE_OK);
  // Declared before the server and therefore destroyed after it, so the directory outlives the
  // server that reads from it.
  CServedTree tree;
  CNginxServer server(tree.Root());
  ZYR_REQUIRE_SERVER(server);

  const SFetch whole = Fetch(server.Url() + kObjectPath + "?sig=1");
  ASSERT_EQ(whole.eCode, CURLE_OK) << whole.sError;
  EXPECT_EQ(whole.nStatus, 200);
  EXPECT_EQ(whole.sBody, tree.Object());
  EXPECT_EQ(CountLines(whole, "X-Cache-Status: HIT\r\n"), 1u);

  // Asks for the tail from 65536: 4464 bytes, the last at position 69999, which is what
  // Content-Range has to say.
  const SFetch rest = Fetch(server.Url() + kObjectPath + "?sig=1", {65536});
  ASSERT_EQ(rest.eCode, CURLE_OK) << rest.sError;
  EXPECT_EQ(rest.nStatus, 206);
  EXPECT_EQ(rest.sBody, tree.Object().substr(65536));
  EXPECT_EQ(CountLines(rest, "Content-Range: bytes 65536-69999/70000\r\n"), 1u);
}

TEST(NginxServer, CacheStatusHeaderIsTheConfiguredOneOrAbsent) {
  CServedTree tree;
  for (const std::string sStatus : {"MISS", ""}) {
    SNginxOptions options;
    options.sCacheStatus = sStatus;
    CNginxServer server(tree.Root(), options);
    ZYR_REQUIRE_SERVER(server);
    const SFetch fetch = Fetch(server.Url() + kObjectPath);
    ASSERT_EQ(fetch.eCode, CURLE_OK) << fetch.sError;
    EXPECT_EQ(CountLines(fetch, "X-Cache-Status: MISS\r\n"), sStatus.empty() ? 0u : 1u);
    // rfind with position 0 can match only at the start of the line, so this is a "starts with"
    // test: no line may carry the HIT value.
    for (const std::string& sLine : fetch.vHeaderLines) {
      EXPECT_NE(sLine.rfind("X-Cache-Status: HIT", 0), 0u) << "status " << sStatus;
    }
  }
}

TEST(NginxServer, MissingObjectIsAnHttpErrorNamingItsStatus) {
  CServedTree tree;
  CNginxServer server(tree.Root());
  ZYR_REQUIRE_SERVER(server);
  // As long as a real object name, but not in the tree.
  const SFetch fetch = Fetch(server.Url() + "/store/" + std::string(64, '0'));
  EXPECT_EQ(fetch.eCode, CURLE_HTTP_RETURNED_ERROR);
  EXPECT_EQ(fetch.nStatus, 404);
  EXPECT_NE(fetch.sError.find("404"), std::string::npos) << fetch.sError;
}

TEST(NginxServer, StopEndsTheProcessAndRemovesItsDirectory) {
  CServedTree tree;
  CNginxServer server(tree.Root());
  ZYR_REQUIRE_SERVER(server);
  // Pid and directory are taken before Stop, so the checks after it don't depend on what a stopped
  // server still reports.
  const pid_t nPid = server.Pid();
  const std::string sDir = server.Directory();
  ASSERT_TRUE(ProcessAlive(nPid));
  // Shows that the directory was in use before the stop, which gives its absence afterwards a
  // meaning.
  ASSERT_EQ(access((sDir + "/nginx.conf").c_str(), F_OK), 0);

  server.Stop();
  EXPECT_EQ(server.Status(), EServerStatus::kStopped);
  EXPECT_FALSE(ProcessAlive(nPid));
  EXPECT_NE(access(sDir.c_str(), F_OK), 0);
  EXPECT_EQ(Fetch(server.Url() + kObjectPath).eCode, CURLE_COULDNT_CONNECT);
}

TEST(NginxServer, EndsWhenTheProcessThatStartedItVanishes) {
  CServedTree tree;
  {
    // Tried out first in its own scope, so that an nginx that cannot run shows up here and not as
    // pid -1 from the forked process.
    CNginxServer probe(tree.Root());
    ZYR_REQUIRE_SERVER(probe);
  }
  const SOrphan orphan = StartInVanishingProcess([&tree] {
    CNginxServer* pServer = new CNginxServer(tree.Root());  // never destroyed on purpose
    return pServer->Status() == EServerStatus::kRunning ? SOrphan{pServer->Pid(), pServer->Directory()}
                                                        : SOrphan{};
  });
  ASSERT_GT(orphan.nPid, 0);
  // An EXPECT, so that the directory is still removed below when the server outlives the limit.
  // Nobody called Stop, so that removal is up to the test.
  EXPECT_TRUE(EndsWithin(orphan.nPid, 5000));
  ASSERT_FALSE(orphan.sDirectory.empty());
  RemoveTree(orphan.sDirectory);
}

TEST(NginxServer, ReportsUnavailableOrFailedInsteadOfStarting) {
  CServedTree tree;
  SNginxOptions missing;
  missing.sBinary = "/nonexistent/nginx";
  CNginxServer absent(tree.Root(), missing);
  EXPECT_EQ(absent.Status(), EServerStatus::kUnavailable);
  EXPECT_NE(absent.Error().find("/nonexistent/nginx"), std::string::npos);

  // The second root is absolute but holds a quote and a semicolon, which have a meaning in an
  // nginx configuration. Both must be refused with the same message.
  for (const std::string sRoot : {"relative/dir", "/tmp/a\"; root /etc"}) {
    CNginxServer refused(sRoot);
    if (refused.Status() == EServerStatus::kUnavailable) GTEST_SKIP() << refused.Error();
    EXPECT_EQ(refused.Status(), EServerStatus::kFailed) << sRoot;
    EXPECT_NE(refused.Error().find("absolute path"), std::string::npos) << refused.Error();
  }
}

// ---- fault server -----------------------------------------------------------------------------

class FaultServerTest : public ::testing::Test {
 protected:
  // Each test gets a server of its own, so its request log starts empty; the first test relies on
  // this when it expects exactly three entries.
  void SetUp() override {
    SFaultServerOptions options;
    options.sRoot = m_tree.Root();
    m_pServer = std::make_unique<CFaultServer>(options);
    ZYR_REQUIRE_SERVER(*m_pServer);
  }
  std::string ObjectUrl() const { return m_pServer->Url() + kObjectPath + "?sig=1"; }
  // The assertion returns from this helper only: a refused script marks the test as failed, but
  // its remaining lines still run.
  void Script(const std::string& sJson) {
    std::string sError;
    ASSERT_TRUE(m_pServer->SetScript(sJson, &sError)) << sError;
  }

  // Must stay above m_pServer: members are destroyed in reverse order, so the server goes before
  // the tree it serves.
  CServedTree m_tree;
  std::unique_ptr<CFaultServer> m_pServer;
};

TEST_F(FaultServerTest, FailsFirstAttemptThenResumesAndLogsEveryRequest) {
  // The raw string is closed and reopened around kObjectPath to put it in as the key. Its list has
  // one entry, so only the first attempt is dropped and later ones are served normally.
  Script(R"({"faults": {")" + kObjectPath + R"(": [{"kind": "drop", "afterBytes": 1000}]}})");
  const SFetch first = Fetch(ObjectUrl());
  EXPECT_EQ(first.eCode, CURLE_RECV_ERROR);
  // Stops the test on failure, because the resume offset below is only right if exactly 1000 bytes
  // arrived.
  ASSERT_EQ(first.sBody.size(), 1000u);

  const SFetch second = Fetch(ObjectUrl(), {1000});
  ASSERT_EQ(second.eCode, CURLE_OK) << second.sError;
  EXPECT_EQ(second.nStatus, 206);
  EXPECT_EQ(first.sBody + second.sBody, m_tree.Object());
  EXPECT_EQ(CountLines(second, "Content-Range: bytes 1000-69999/70000\r\n"), 1u);

  // Past the end of the object, as a static file server answers.
  EXPECT_EQ(Fetch(ObjectUrl(), {kObjectSize}).nStatus, 416);

  const std::vector<SRecordedRequest> vLog = m_pServer->Requests();
  ASSERT_EQ(vLog.size(), 3u);
  const std::string vRanges[] = {"", "bytes=1000-", "bytes=70000-"};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(vLog[i].sMethod, "GET");
    EXPECT_EQ(vLog[i].sPath, kObjectPath);
    EXPECT_EQ(vLog[i].sQuery, "sig=1");
    EXPECT_EQ(vLog[i].sRange, vRanges[i]);
    // Attempts are counted from 1 and go on past the end of the fault list; the refused range
    // counts as well.
    EXPECT_EQ(vLog[i].nAttempt, i + 1);
  }
  // libcurl sends no User-Agent unless asked to; the log's JSON form has the headers.
  EXPECT_EQ(m_pServer->RequestsJson().find("user-agent"), std::string::npos);
}

TEST_F(FaultServerTest, EachFaultLooksToTheClientAsItShould) {
  struct SCase {
    const char* szAction;
    SFetchOptions options;
    CURLcode eCode;
    long nStatus;
    size_t nBodyBytes;
  };
  // A dropped connection is a receive error, while a short body that ends before the announced
  // length is a partial file. Status 399 lies below the limit of CURLOPT_FAILONERROR, so its 10
  // bytes are delivered. Resuming the long body at 69990 gives 10 object bytes plus 16 extra, 26
  // in all. A 200 answer to a resume is a range error with no body delivered. Stalls of 60000 ms
  // run into the 300 ms limit; those of 10 ms continue with the rest, a drop or a close.
  const SCase cases[] = {
      {R"({"kind": "drop", "afterBytes": 0})", {}, CURLE_RECV_ERROR, 200, 0},
      {R"({"kind": "short", "sendBytes": 1000})", {}, CURLE_PARTIAL_FILE, 200, 1000},
      {R"({"kind": "status", "status": 401})", {}, CURLE_HTTP_RETURNED_ERROR, 401, 0},
      {R"({"kind": "status", "status": 403})", {}, CURLE_HTTP_RETURNED_ERROR, 403, 0},
      {R"({"kind": "status", "status": 404})", {}, CURLE_HTTP_RETURNED_ERROR, 404, 0},
      {R"({"kind": "status", "status": 500})", {}, CURLE_HTTP_RETURNED_ERROR, 500, 0},
      {R"({"kind": "status", "status": 399})", {}, CURLE_OK, 399, 10},
      {R"({"kind": "long", "extraBytes": 16})", {}, CURLE_OK, 200, kObjectSize + 16},
      {R"({"kind": "long", "extraBytes": 16})", {69990}, CURLE_OK, 206, 26},
      {R"({"kind": "serve", "ignoreRange": true})", {10}, CURLE_RANGE_ERROR, 200, 0},
      {R"({"kind": "stall", "afterBytes": 100, "ms": 60000})", {0, 300}, CURLE_OPERATION_TIMEDOUT, 200, 100},
      {R"({"kind": "stall", "beforeHeaders": true, "ms": 60000})", {0, 300}, CURLE_OPERATION_TIMEDOUT, 0, 0},
      {R"({"kind": "stall", "afterBytes": 100, "ms": 10})", {}, CURLE_OK, 200, kObjectSize},
      {R"({"kind": "stall", "beforeHeaders": true, "ms": 10})", {1000}, CURLE_OK, 206, kObjectSize - 1000},
      {R"({"kind": "stall", "afterBytes": 100, "ms": 10, "then": "drop"})", {}, CURLE_RECV_ERROR, 200, 100},
      {R"({"kind": "stall", "afterBytes": 100, "ms": 10, "then": "close"})", {}, CURLE_PARTIAL_FILE, 200, 100},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szAction);
    // Builds, for example, {"faults": {"*": {"kind": "drop", "afterBytes": 0}}}; "*" stands for
    // any path, so the object's URL is hit.
    Script(std::string(R"({"faults": {"*": )") + c.szAction + "}}");
    const SFetch fetch = Fetch(ObjectUrl(), c.options);
    EXPECT_EQ(fetch.eCode, c.eCode) << fetch.sError;
    EXPECT_EQ(fetch.nStatus, c.nStatus);
    EXPECT_EQ(fetch.sBody.size(), c.nBodyBytes);
    if (c.eCode == CURLE_HTTP_RETURNED_ERROR) {
      EXPECT_NE(fetch.sError.find(std::to_string(c.nStatus)), std::string::npos) << fetch.sError;
    }
    // Whatever arrived of the object are its own bytes, from the asked position on.
    const size_t nFrom = static_cast<size_t>(c.options.nResumeFrom);
    // Leaves out bytes added behind the object: for the long body from 69990, min(26, 70000 -
    // 69990) = 10 bytes are compared. The inner min keeps the unsigned subtraction from wrapping
    // if an offset lies past the end.
    const size_t nReal = std::min(fetch.sBody.size(), kObjectSize - std::min(nFrom, kObjectSize));
    // With other statuses, such as 399, the body is not part of the object.
    if (c.nStatus == 200 || c.nStatus == 206) {
      EXPECT_EQ(fetch.sBody.substr(0, nReal), m_tree.Object().substr(nFrom, nReal));
    }
  }
}

TEST_F(FaultServerTest, HtmlErrorPageComesWithStatus200) {
  Script(R"({"faults": {"*": {"kind": "html"}}})");
  const SFetch fetch = Fetch(ObjectUrl());
  // To libcurl this is a success; only the content type and the body tell the page from the
  // object.
  EXPECT_EQ(fetch.eCode, CURLE_OK);
  EXPECT_EQ(fetch.nStatus, 200);
  EXPECT_EQ(fetch.sBody.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(CountLines(fetch, "Content-Type: text/html\r\n"), 1u);
}

TEST_F(FaultServerTest, AddsHeaderLinesExactlyAsScriptedPerAttempt) {
  // The outer headers go with each answer, the 503 included, while those inside the list belong to
  // their own attempt. The first answer therefore has three cache status lines, in the spelling of
  // the script.
  Script(R"({
    "headers": [["X-Cache-Status", "HIT"]],
    "faults": {")" + kObjectPath + R"(": [
      {"headers": [["x-cache-status", "MISS"], ["X-Cache-Status", "MISS"]]},
      {"kind": "status", "status": 503}
    ]}
  })");
  const SFetch first = Fetch(ObjectUrl());
  ASSERT_EQ(first.eCode, CURLE_OK);
  EXPECT_EQ(CountLines(first, "X-Cache-Status: HIT\r\n"), 1u);
  EXPECT_EQ(CountLines(first, "x-cache-status: MISS\r\n"), 1u);
  EXPECT_EQ(CountLines(first, "X-Cache-Status: MISS\r\n"), 1u);

  const SFetch second = Fetch(ObjectUrl());
  EXPECT_EQ(second.nStatus, 503);
  EXPECT_EQ(CountLines(second, "X-Cache-Status: HIT\r\n"), 1u);
  EXPECT_EQ(CountLines(second, "X-Cache-Status: MISS\r\n"), 0u);

  // The list has two entries, so the third attempt gets the plain object.
  const SFetch third = Fetch(ObjectUrl());
  EXPECT_EQ(third.eCode, CURLE_OK);
  EXPECT_EQ(third.sBody, m_tree.Object());
}

TEST_F(FaultServerTest, ScriptBodiesAndRefusedScripts) {
  // Scripted bodies need no file under the root, and are given as text or as base64. Paths without
  // one, such as the object's, still come from disk.
  Script(R"({"bodies": {"/manifest.json": "[ ]       ", "/bin": {"base64": "UDRLLU1BTkk="}}})");
  EXPECT_EQ(Fetch(m_pServer->Url() + "/manifest.json").sBody, "[ ]       ");
  EXPECT_EQ(Fetch(m_pServer->Url() + "/bin").sBody, "P4K-MANI");
  EXPECT_EQ(Fetch(m_pServer->Url() + kObjectPath).sBody, m_tree.Object());
  // A body of one attempt only, sent by the fault of that attempt.
  Script(std::string(R"({"faults": {")") + kObjectPath +
         R"(": [{"body": {"base64": "UDRLLU1BTkk="}}, {"kind": "short", "sendBytes": 2, "body": "wrong"}]}})");
  // The object was already fetched once under the earlier script, yet this gets the first entry:
  // installing a script starts the attempt count again.
  EXPECT_EQ(Fetch(ObjectUrl()).sBody, "P4K-MANI");
  const SFetch second = Fetch(ObjectUrl());
  EXPECT_EQ(second.eCode, CURLE_PARTIAL_FILE);
  // The 5 bytes of "wrong" are cut after sendBytes = 2.
  EXPECT_EQ(second.sBody, "wr");
  EXPECT_EQ(Fetch(ObjectUrl()).sBody, m_tree.Object());

  std::string sError;
  // A refused script gives false and a message that names the trouble. For the malformed JSON at
  // the end only the refusal is checked, not the wording.
  EXPECT_FALSE(m_pServer->SetScript(R"({"faults": {"*": {"kind": "explode"}}})", &sError));
  EXPECT_NE(sError.find("unknown kind"), std::string::npos) << sError;
  EXPECT_FALSE(m_pServer->SetScript(R"({"faults": {"*": [{"body": 5}]}})", &sError));
  EXPECT_NE(sError.find("body"), std::string::npos) << sError;
  EXPECT_FALSE(m_pServer->SetScript("{", &sError));
}

TEST_F(FaultServerTest, StopsByPidAndExitsByItselfWhenItsParentGoes) {
  const pid_t nPid = m_pServer->Pid();
  m_pServer->Stop();
  EXPECT_EQ(m_pServer->Status(), EServerStatus::kStopped);
  EXPECT_FALSE(ProcessAlive(nPid));
  EXPECT_EQ(Fetch(ObjectUrl()).eCode, CURLE_COULDNT_CONNECT);

  CFaultServer orphan;
  ZYR_REQUIRE_SERVER(orphan);
  // When a process vanishes, the system closes its pipe ends. Closing stdin by hand gives the
  // server the same sign while this process lives on.
  orphan.CloseStdin();
  for (int i = 0; i < 500 && !orphan.Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(orphan.Exited());

  const SOrphan vanished = StartInVanishingProcess([] {
    CFaultServer* pServer = new CFaultServer();  // never destroyed on purpose
    // No directory is passed on, so nothing follows the pid in the pipe and there is nothing to
    // remove afterwards.
    return SOrphan{pServer->Status() == EServerStatus::kRunning ? pServer->Pid() : -1, {}};
  });
  ASSERT_GT(vanished.nPid, 0);
  EXPECT_TRUE(EndsWithin(vanished.nPid, 5000));
}

TEST(FaultServer, ExitsWhenIdleOrAfterItsLastRequest) {
  SFaultServerOptions idle;
  idle.nIdleMs = 50;
  CFaultServer idleServer(idle);
  ZYR_REQUIRE_SERVER(idleServer);
  EXPECT_TRUE(EndsWithin(idleServer.Pid(), 5000));

  SFaultServerOptions bounded;
  // No root is set, so both requests are answered with 404; such answers count towards the limit
  // too, and the server ends after the second.
  bounded.nMaxRequests = 2;
  CFaultServer boundedServer(bounded);
  ZYR_REQUIRE_SERVER(boundedServer);
  EXPECT_EQ(Fetch(boundedServer.Url() + "/a").nStatus, 404);
  EXPECT_EQ(Fetch(boundedServer.Url() + "/a").nStatus, 404);
  EXPECT_TRUE(EndsWithin(boundedServer.Pid(), 5000));
}

TEST(FaultServer, UnavailableWithoutNode) {
  SFaultServerOptions options;
  // The constructor still returns normally with a missing program; the failure shows in Status,
  // and Error names the path that was tried.
  options.sNode = "/nonexistent/node";
  CFaultServer server(options);
  EXPECT_EQ(server.Status(), EServerStatus::kUnavailable);
  EXPECT_NE(server.Error().find("/nonexistent/node"), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace zyr
