/*
 * Finds free ports, probes them and makes single HTTP requests, all with plain IPv4 sockets on
 * 127.0.0.1. Every call opens its own CSocket, whose destructor closes the descriptor on each
 * return path, so nothing is shared between calls. HttpExchange sends the whole request, collects
 * bytes until the peer closes, and only then parses the answer.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zyr {
namespace test {

namespace {

// A connected or bound TCP socket, closed on destruction.
class CSocket {
 public:
  // A failed socket() leaves a negative descriptor, which users must check before use.
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs the tests start.
  CSocket() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~CSocket() {
    if (m_fd >= 0) close(m_fd);
  }
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;
  int Fd() const { return m_fd; }

 private:
  int m_fd;
};

sockaddr_in Loopback(uint16_t nPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(nPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool Connect(const CSocket& sock, uint16_t nPort) {
  const sockaddr_in address = Loopback(nPort);
  return sock.Fd() >= 0 &&
         connect(sock.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  CSocket sock;
  // Port 0 lets the kernel choose; getsockname then overwrites the address with the chosen port.
  // The socket closes on return, so another process can take the port before the caller does.
  sockaddr_in address = Loopback(0);
  socklen_t nLength = sizeof(address);
  if (sock.Fd() < 0 || bind(sock.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(sock.Fd(), reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool LoopbackAnswers(uint16_t nPort) {
  CSocket sock;
  return Connect(sock, nPort);
}

bool HttpExchange(uint16_t nPort, const std::string& sMethod, const std::string& sTarget,
                  const std::string& sBody, SHttpReply* pReply, std::string* pError, int nTimeoutMs) {
  CSocket sock;
  if (!Connect(sock, nPort)) {
    *pError = std::string("connect: ") + strerror(errno);
    return false;
  }
  std::string sRequest = sMethod + " " + sTarget + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                         std::to_string(nPort) + "\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(sBody.size()) + "\r\n\r\n" + sBody;
  // send may accept only part of the request, so the loop resumes at nSent. MSG_NOSIGNAL makes a
  // closed peer an error return instead of a SIGPIPE that would end the test.
  for (size_t nSent = 0; nSent < sRequest.size();) {
    const ssize_t n = send(sock.Fd(), sRequest.data() + nSent, sRequest.size() - nSent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *pError = std::string("send: ") + strerror(errno);
      return false;
    }
    nSent += static_cast<size_t>(n);
  }

  // "Connection: close": the answer ends where the stream does.
  std::string sAnswer;
  // One deadline covers the whole answer, so a server that trickles bytes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd = {sock.Fd(), POLLIN, 0};
    // Once the time is used up poll is skipped, since a negative timeout would make it wait
    // without limit.
    const int nReady = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady <= 0) {
      *pError = "no complete answer within " + std::to_string(nTimeoutMs) + " ms";
      return false;
    }
    char buffer[4096];
    const ssize_t n = recv(sock.Fd(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pError = std::string("recv: ") + strerror(errno);
      return false;
    }
    if (n == 0) break;
    sAnswer.append(buffer, static_cast<size_t>(n));
  }

  const size_t nHeadEnd = sAnswer.find("\r\n\r\n");
  // An empty or shortened answer fails here too, as compare looks at no more characters than there
  // are.
  if (sAnswer.compare(0, 9, "HTTP/1.1 ") != 0 || nHeadEnd == std::string::npos) {
    *pError = "malformed answer: " + sAnswer.substr(0, 200);
    return false;
  }
  // The status starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  // The body is taken as received; the answer's headers are not interpreted.
  pReply->nStatus = atoi(sAnswer.c_str() + 9);
  pReply->sBody = sAnswer.substr(nHeadEnd + 4);
  return true;
}

}  // namespace test
}  // namespace zyr
