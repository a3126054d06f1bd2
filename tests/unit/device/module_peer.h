// Peers for the module client's tests: a scripted one-connection server on
// loopback, and the real module simulator started from $CAM_BIN_DIR.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/process.h"
#include "wire/frame.h"

namespace modpeer {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= (size_t)k;
  }
  return true;
}

inline bool WriteAll(int fd, const std::string& s) { return WriteAll(fd, s.data(), s.size()); }

// Reads exactly n bytes within nTimeoutMs (by default the hang guard);
// false on close, error or time-out.
inline bool ReadAll(int fd, void* p, size_t n, int nTimeoutMs = (int)testsupport::HangGuardMs()) {
  char* c = static_cast<char*>(p);
  int64_t nEnd = NowMs() + nTimeoutMs;
  while (n > 0) {
    struct pollfd t = {fd, POLLIN, 0};
    int nLeft = (int)(nEnd - NowMs());
    if (nLeft <= 0 || poll(&t, 1, nLeft) <= 0) return false;
    ssize_t k = recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= (size_t)k;
  }
  return true;
}

// One request frame as a module receives it.
struct Request {
  FrameHeader tHead;
  std::vector<uint8_t> aRaw;  // the 16 header bytes
  std::string sPayload;       // nBodyLen bytes, terminating zero included
};

inline bool ReadRequest(int fd, Request* pReq) {
  pReq->aRaw.resize(kFrameHeaderSize);
  if (!ReadAll(fd, pReq->aRaw.data(), kFrameHeaderSize)) return false;
  Update_Frame_Read(pReq->aRaw.data(), &pReq->tHead);
  if (!Update_Frame_IsValid(&pReq->tHead) || pReq->tHead.nBodyLen > (1 << 20)) return false;
  std::string sExt(pReq->tHead.nExtLen, '\0');
  if (!sExt.empty() && !ReadAll(fd, &sExt[0], sExt.size())) return false;
  pReq->sPayload.assign((size_t)pReq->tHead.nBodyLen, '\0');
  return ReadAll(fd, &pReq->sPayload[0], pReq->sPayload.size());
}

// Header bytes of a reply frame.
inline std::string Header(int32_t nBodyLen, uint8_t nExtLen = 0, const char* pszMagic = "qarn") {
  FrameHeader t;
  Update_Frame_Init(&t, nBodyLen);
  memcpy(t.aMagic, pszMagic, 4);
  t.nExtLen = nExtLen;
  uint8_t a[kFrameHeaderSize];
  Update_Frame_Write(&t, a);
  return std::string(reinterpret_cast<char*>(a), sizeof(a));
}

// A whole reply frame carrying sText and its zero byte.
inline std::string Reply(const std::string& sText) { return Header((int32_t)sText.size() + 1) + sText + '\0'; }

// 127.0.0.1:nPort.
inline struct sockaddr_in LoopbackAddr(int nPort) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)nPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1:nPort (0: an ephemeral port).
inline int ListenLoopback(int nPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int nOn = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
  struct sockaddr_in a = LoopbackAddr(nPort);
  EXPECT_EQ(0, bind(fd, (struct sockaddr*)&a, sizeof(a))) << strerror(errno);
  EXPECT_EQ(0, listen(fd, 16));
  return fd;
}

// Listens on 127.0.0.1 (an ephemeral port), accepts one connection and runs
// the script on it in its own thread; the connection is closed afterwards.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int)> fnScript) : m_fnScript(std::move(fnScript)) {
    m_nListen = ListenLoopback(0);
    struct sockaddr_in a;
    socklen_t n = sizeof(a);
    getsockname(m_nListen, (struct sockaddr*)&a, &n);
    m_nPort = ntohs(a.sin_port);
    m_tThread = std::thread([this] {
      struct pollfd t = {m_nListen, POLLIN, 0};
      if (poll(&t, 1, (int)testsupport::HangGuardMs()) != 1) return;
      int fd = accept(m_nListen, nullptr, nullptr);
      if (fd < 0) return;
      m_fnScript(fd);
      close(fd);
    });
  }
  ~ScriptedServer() {
    m_tThread.join();
    close(m_nListen);
  }
  int Port() const { return m_nPort; }

 private:
  std::function<void(int)> m_fnScript;
  int m_nListen = -1;
  int m_nPort = 0;
  std::thread m_tThread;
};

// Plays the modules on 127.0.0.1:10009 from a script: each connection's
// request text is recorded and answered with fnReply(text) as one frame; an
// empty answer closes the connection without a reply.
class ScriptedModule {
 public:
  explicit ScriptedModule(std::function<std::string(const std::string&)> fnReply) : m_fnReply(std::move(fnReply)) {
    m_nListen = ListenLoopback(10009);
    m_tThread = std::thread([this] { Serve(); });
  }
  ~ScriptedModule() {
    m_bStop = true;
    m_tThread.join();
    close(m_nListen);
  }
  // Request texts received so far (without the zero byte).
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(m_tMutex);
    return m_aRequests;
  }
  size_t Count() { return Requests().size(); }

 private:
  void Serve() {
    while (!m_bStop) {
      struct pollfd t = {m_nListen, POLLIN, 0};
      if (poll(&t, 1, 20) != 1) continue;
      int fd = accept(m_nListen, nullptr, nullptr);
      if (fd < 0) continue;
      Request tReq;
      if (ReadRequest(fd, &tReq)) {
        std::string sText(tReq.sPayload.c_str());
        {
          std::lock_guard<std::mutex> g(m_tMutex);
          m_aRequests.push_back(sText);
        }
        std::string sReply = m_fnReply(sText);
        if (!sReply.empty()) WriteAll(fd, Reply(sReply));
      }
      close(fd);
    }
  }
  std::function<std::string(const std::string&)> m_fnReply;
  int m_nListen = -1;
  std::atomic<bool> m_bStop{false};
  std::mutex m_tMutex;
  std::vector<std::string> m_aRequests;
  std::thread m_tThread;
};

inline std::string SimulatorPath() {
  const char* pszDir = getenv("CAM_BIN_DIR");
  return std::string(pszDir ? pszDir : CAM_BINARY_DIR "/bin") + "/module-sim";
}

// Starts the simulator with aArgs; its standard output goes to fdOut when
// that is not -1.
inline pid_t SpawnSimulator(const std::vector<std::string>& aArgs, int fdOut = -1) {
  std::vector<std::string> aArgv = {SimulatorPath()};
  aArgv.insert(aArgv.end(), aArgs.begin(), aArgs.end());
  testsupport::SpawnOptions tOptions;
  tOptions.fdOut = fdOut;
  tOptions.bErrToo = false;
  return testsupport::Spawn(aArgv, tOptions);
}

// Runs the simulator to its end (for options that make it exit); its exit
// status, with what it printed in *psOut.
inline int RunSimulator(const std::vector<std::string>& aArgs, std::string* psOut) {
  int aPipe[2];
  if (pipe(aPipe) != 0) return -1;
  pid_t nPid = SpawnSimulator(aArgs, aPipe[1]);
  close(aPipe[1]);
  if (nPid <= 0) {
    close(aPipe[0]);
    return -1;
  }
  psOut->clear();
  char aBuf[4096];
  for (ssize_t n; (n = read(aPipe[0], aBuf, sizeof(aBuf))) > 0;) psOut->append(aBuf, (size_t)n);
  close(aPipe[0]);
  int nStatus = 0;
  waitpid(nPid, &nStatus, 0);
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// The module simulator binary, listening on pszAddress:nPort (as aArgs say;
// 127.0.0.1:10009 by default) of the test's own network namespace until the object
// goes away.
class Simulator {
 public:
  explicit Simulator(const std::vector<std::string>& aArgs = {}, int nPort = 10009,
                     const char* pszAddress = "127.0.0.1") {
    m_nPid = SpawnSimulator(aArgs);
    // Ready once it accepts a connection; a simulator that exits is not.
    int nState =
        m_nPid > 0 ? testsupport::WaitUntilListening(m_nPid, pszAddress, nPort, testsupport::HangGuardMs()) : -1;
    if (nState < 0) m_nPid = -1;
    m_bReady = nState == 1;
    EXPECT_TRUE(m_bReady) << SimulatorPath() << " did not start listening";
  }
  ~Simulator() { testsupport::Stop(m_nPid); }
  bool Ready() const { return m_bReady; }

 private:
  pid_t m_nPid = -1;
  bool m_bReady = false;
};

}  // namespace modpeer
