// A plain blocking client for the request port, for the server's tests: raw
// frames and HTTP requests written byte by byte, and the process figures
// (threads, descriptors, resident memory) that show what a server keeps.
// Every wait for the server is bounded by the hang guard only.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/support/deadline.h"

namespace tcp_test {

// How long a client waits for the server to answer or close: only a hang
// takes that long.
inline int IoGuardMs() { return static_cast<int>(testsupport::HangGuardMs()); }

// Moves the calling thread (and every thread and process it starts after)
// into a network namespace of its own with "lo" up, so that each test has
// its own port 10008. 0, or -1 when the namespace cannot be made (the
// sandbox's own namespace is used then).
inline int FreshNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return -1;
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nSock < 0) return -1;
  struct ifreq tReq;
  memset(&tReq, 0, sizeof(tReq));
  strncpy(tReq.ifr_name, "lo", IFNAMSIZ - 1);
  int nResult = -1;
  if (ioctl(nSock, SIOCGIFFLAGS, &tReq) == 0) {
    tReq.ifr_flags = (short)(tReq.ifr_flags | IFF_UP);
    nResult = ioctl(nSock, SIOCSIFFLAGS, &tReq);
  }
  close(nSock);
  return nResult;
}

// Blocking socket connected to pszAddr:nPort, or -1.
inline int Connect(const char* pszAddr, int nPort) {
  int nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSock < 0) return -1;
  struct timeval tTimeout = {IoGuardMs() / 1000, 0};
  setsockopt(nSock, SOL_SOCKET, SO_RCVTIMEO, &tTimeout, sizeof(tTimeout));
  setsockopt(nSock, SOL_SOCKET, SO_SNDTIMEO, &tTimeout, sizeof(tTimeout));
  int nOn = 1;
  setsockopt(nSock, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
  struct sockaddr_in tAddr;
  memset(&tAddr, 0, sizeof(tAddr));
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons((uint16_t)nPort);
  inet_pton(AF_INET, pszAddr, &tAddr.sin_addr);
  if (connect(nSock, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0) {
    close(nSock);
    return -1;
  }
  return nSock;
}

inline bool SendAll(int nSock, const std::string& sData) {
  size_t nDone = 0;
  while (nDone < sData.size()) {
    ssize_t n = send(nSock, sData.data() + nDone, sData.size() - nDone, MSG_NOSIGNAL);
    if (n <= 0) return false;
    nDone += (size_t)n;
  }
  return true;
}

// Everything the server sends until it closes or nTimeoutMs pass; *pbClosed
// tells which.
inline std::string RecvUntilClose(int nSock, int nTimeoutMs, bool* pbClosed) {
  std::string sData;
  *pbClosed = false;
  int64_t nDeadline = Common_GetTickMs() + nTimeoutMs;
  char aBuf[4096];
  for (;;) {
    int64_t nLeft = nDeadline - Common_GetTickMs();
    if (nLeft <= 0) return sData;
    struct pollfd tPoll = {nSock, POLLIN, 0};
    if (poll(&tPoll, 1, (int)nLeft) <= 0) continue;
    ssize_t n = recv(nSock, aBuf, sizeof(aBuf), 0);
    if (n <= 0) {
      *pbClosed = true;  // an orderly close or a reset: the server is gone
      return sData;
    }
    sData.append(aBuf, (size_t)n);
  }
}

// A frame header written field by field: magic, nBodyLen, byte 8, nExtLen,
// and bytes 10 to 15 as given.
inline std::string FrameHead(int32_t nBodyLen, uint8_t nExtLen, uint8_t nByte8 = 0, const uint8_t* pTail6 = nullptr) {
  std::string s("qarn", 4);
  uint32_t u = (uint32_t)nBodyLen;
  for (int i = 0; i < 4; i++) s.push_back((char)((u >> (8 * i)) & 0xff));
  s.push_back((char)nByte8);
  s.push_back((char)nExtLen);
  for (int i = 0; i < 6; i++) s.push_back(pTail6 != nullptr ? (char)pTail6[i] : '\0');
  return s;
}

// A whole framed request: header, nExtLen bytes of extension, text and NUL.
inline std::string Frame(const std::string& sText, uint8_t nExtLen = 0, uint8_t nByte8 = 0,
                         const uint8_t* pTail6 = nullptr) {
  std::string s = FrameHead((int32_t)sText.size() + 1, nExtLen, nByte8, pTail6);
  s.append(nExtLen, 'x');
  s += sText;
  s.push_back('\0');
  return s;
}

struct FrameReply {
  bool bComplete = false;
  std::string sHead;  // the 16 header bytes
  int32_t nBodyLen = 0;
  int nExtLen = -1;
  std::string sText;  // without the terminating NUL
};

inline FrameReply ParseFrame(const std::string& sData) {
  FrameReply t;
  if (sData.size() < 16) return t;
  t.sHead = sData.substr(0, 16);
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= (uint32_t)(uint8_t)sData[4 + i] << (8 * i);
  t.nBodyLen = (int32_t)u;
  t.nExtLen = (uint8_t)sData[9];
  if (t.nBodyLen < 1 || sData.size() != 16 + (size_t)t.nBodyLen || sData.back() != '\0') return t;
  t.sText = sData.substr(16, (size_t)t.nBodyLen - 1);
  t.bComplete = sData.compare(0, 4, "qarn") == 0;
  return t;
}

struct HttpReply {
  int nStatus = 0;  // 0: no status line
  std::string sHead;
  std::string sBody;
};

inline HttpReply ParseHttp(const std::string& sData) {
  HttpReply t;
  size_t nEnd = sData.find("\r\n\r\n");
  if (sData.compare(0, 9, "HTTP/1.1 ") != 0 || nEnd == std::string::npos) return t;
  t.nStatus = atoi(sData.c_str() + 9);
  t.sHead = sData.substr(0, nEnd + 2);
  t.sBody = sData.substr(nEnd + 4);
  return t;
}

// One request on a new connection; the whole answer until the server closes.
inline std::string Exchange(const char* pszAddr, int nPort, const std::string& sRequest, bool* pbClosed,
                            int nTimeoutMs = IoGuardMs()) {
  *pbClosed = false;
  int nSock = Connect(pszAddr, nPort);
  if (nSock < 0) return std::string();
  // A server that refuses the request may close while it is still being
  // sent: what matters is what comes back.
  SendAll(nSock, sRequest);
  std::string sReply = RecvUntilClose(nSock, nTimeoutMs, pbClosed);
  close(nSock);
  return sReply;
}

inline std::string HttpGet(const std::string& sUri, const std::string& sHeaders = "") {
  return "GET " + sUri + " HTTP/1.1\r\nHost: camera\r\n" + sHeaders + "\r\n";
}

// Standard output of a shell command line.
inline std::string Shell(const std::string& sCommand) {
  std::string sOut;
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (pPipe == nullptr) return sOut;
  char aBuf[4096];
  size_t n;
  while ((n = fread(aBuf, 1, sizeof(aBuf), pPipe)) > 0) sOut.append(aBuf, n);
  pclose(pPipe);
  return sOut;
}

// Entries of a /proc directory (threads of /proc/PID/task, descriptors of
// /proc/PID/fd), without "." and "..".
inline int CountEntries(const std::string& sDir) {
  DIR* pDir = opendir(sDir.c_str());
  if (pDir == nullptr) return -1;
  int n = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) n++;
  }
  closedir(pDir);
  return n;
}

// VmRSS of /proc/PID/status in KiB ("self" for this process), or -1.
inline long RssKib(const std::string& sPid) {
  FILE* pFile = fopen(("/proc/" + sPid + "/status").c_str(), "r");
  if (pFile == nullptr) return -1;
  char aLine[256];
  long nKib = -1;
  while (fgets(aLine, sizeof(aLine), pFile) != nullptr) {
    if (strncmp(aLine, "VmRSS:", 6) == 0) nKib = atol(aLine + 6);
  }
  fclose(pFile);
  return nKib;
}

// Waits, up to nWaitMs (the hang guard unless given), for the count to come
// back to nWanted or below (a thread that another part of the process had
// ending may be gone too); the last count.
inline int WaitForCount(const std::string& sDir, int nWanted, int64_t nWaitMs = testsupport::HangGuardMs()) {
  int n = CountEntries(sDir);
  testsupport::WaitFor([&] { return (n = CountEntries(sDir)) <= nWanted; }, nWaitMs);
  return n;
}

// Whether the server has closed nSock (an orderly close or a reset), looked
// at once without waiting; what it sent before is dropped.
inline bool ClosedByServer(int nSock) {
  char aBuf[4096];
  for (;;) {
    ssize_t n = recv(nSock, aBuf, sizeof(aBuf), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Waits, within the hang guard, until the server has closed every one of
// aSocks; how many it left open.
inline int WaitAllClosed(const std::vector<int>& aSocks) {
  std::vector<bool> aClosed(aSocks.size(), false);
  int nOpen = static_cast<int>(aSocks.size());
  testsupport::WaitFor([&] {
    for (size_t i = 0; i < aSocks.size(); i++) {
      if (!aClosed[i] && ClosedByServer(aSocks[i])) {
        aClosed[i] = true;
        nOpen--;
      }
    }
    return nOpen == 0;
  });
  return nOpen;
}

}  // namespace tcp_test
