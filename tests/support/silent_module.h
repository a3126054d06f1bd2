// Plays a core module on 127.0.0.1:10009 that answers nothing: it takes
// each connection, notes the time and closes it, so every identity request
// fails at once and no exchange waits. Given a probe, it runs it first,
// while the requester still waits for its reply, and notes what it found:
// the requester cannot go on before the close, so the n-th result tells what
// held during its n-th request (the service asks once a main-loop pass).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "device/module_client.h"
#include "tests/support/deadline.h"

class SilentModule {
 public:
  explicit SilentModule(std::function<bool()> fnProbe = {}) : m_fnProbe(std::move(fnProbe)) {
    m_nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int nOn = 1;
    setsockopt(m_nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(kModulePort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_bListening = bind(m_nSock, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0 && listen(m_nSock, 16) == 0;
    m_tThread = std::thread([this] {
      while (!m_bStop) {
        pollfd tPoll = {m_nSock, POLLIN, 0};
        if (poll(&tPoll, 1, 20) <= 0) continue;
        int nConn = accept(m_nSock, nullptr, nullptr);
        if (nConn < 0) continue;
        bool bFound = m_fnProbe ? m_fnProbe() : false;
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        m_aAttemptsMs.push_back(Common_GetTickMs());
        m_aProbes.push_back(bFound);
        close(nConn);
      }
    });
  }
  ~SilentModule() {
    m_bStop = true;
    m_tThread.join();
    close(m_nSock);
  }
  bool Listening() const { return m_bListening; }
  // When each connection was closed, in order, on the monotonic clock.
  std::vector<int64_t> Attempts() {
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_aAttemptsMs;
  }
  // What the probe found during each connection, in order.
  std::vector<bool> Probes() {
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_aProbes;
  }
  size_t Accepted() { return Attempts().size(); }
  // Waits until nCount attempts have been seen or nWaitMs (the hang guard
  // unless given) has passed; those seen.
  std::vector<int64_t> WaitForAttempts(size_t nCount, int64_t nWaitMs = testsupport::HangGuardMs()) {
    std::vector<int64_t> aSeen;
    testsupport::WaitFor([&] { return (aSeen = Attempts()).size() >= nCount; }, nWaitMs);
    return aSeen;
  }

 private:
  std::function<bool()> m_fnProbe;
  int m_nSock = -1;
  bool m_bListening = false;
  std::atomic<bool> m_bStop{false};
  std::mutex m_tMutex;
  std::vector<int64_t> m_aAttemptsMs;
  std::vector<bool> m_aProbes;
  std::thread m_tThread;
};
