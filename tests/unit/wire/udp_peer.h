// A maintenance tool's side of the UDP service, for tests: a plain socket
// that sends datagrams and collects the answers (with the address each was
// sent to), and the datagram formats written and read byte by byte, apart
// from the code under test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "message/json_path.h"
#include "tests/support/deadline.h"

namespace udp_test {

// Members of a tree or of a JSON text; "" or nDefault when absent.
inline std::string Text(JsonNode* pTree, const char* pszPath) {
  const char* psz = nullptr;
  Common_Json_GetItemValue(pTree, -1, pszPath, nullptr, &psz, nullptr, nullptr);
  return psz != nullptr ? psz : "";
}

inline int Int(JsonNode* pTree, const char* pszPath, int nDefault = -100) {
  int n = nDefault;
  Common_Json_GetItemValue(pTree, -1, pszPath, nullptr, nullptr, &n, nullptr);
  return n;
}

inline std::string Member(const std::string& sText, const char* pszPath) {
  JsonNode* p = Common_Json_Parse(sText.c_str(), nullptr, nullptr);
  std::string s = Text(p, pszPath);
  Common_Json_Delete(p);
  return s;
}

inline int MemberInt(const std::string& sText, const char* pszPath) {
  JsonNode* p = Common_Json_Parse(sText.c_str(), nullptr, nullptr);
  int n = Int(p, pszPath);
  Common_Json_Delete(p);
  return n;
}

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the kernel charges a queued datagram of nSize bytes against a
// socket's receive buffer, at most: its buffer (a power of two above the
// size and the headers) and its bookkeeping. On loopback: 832 bytes for 1
// to 100 bytes, 2315 for 1000 to 1400, 4437 for 1700.
inline size_t QueueCharge(size_t nSize) { return 4 * std::max<size_t>(nSize, 256); }

// Datagrams the kernel dropped for the UDP sockets bound to nPort, from a
// table of /proc (".../net/udp" of a process in the namespace), because
// their receive queues were full; -1 when unknown.
inline long UdpDrops(const std::string& sTable, int nPort) {
  FILE* pFile = fopen(sTable.c_str(), "r");
  if (pFile == nullptr) return -1;
  char aPort[8];
  snprintf(aPort, sizeof(aPort), ":%04X", nPort);
  char aLine[512];
  long nDrops = 0;
  while (fgets(aLine, sizeof(aLine), pFile) != nullptr) {
    // "sl local_address rem_address st ... drops": the drops come last.
    char aLocal[64];
    if (sscanf(aLine, "%*s %63s", aLocal) != 1 || strlen(aLocal) < 5) continue;
    if (strcmp(aLocal + strlen(aLocal) - 5, aPort) != 0) continue;
    const char* pszLast = strrchr(aLine, ' ');
    if (pszLast != nullptr) nDrops += atol(pszLast + 1);
  }
  fclose(pFile);
  return nDrops;
}

// One datagram as received.
struct Datagram {
  std::string sBytes;
  std::string sFrom;  // sender's address
  int nFromPort = 0;
  std::string sTo;  // the address it was sent to (IP_PKTINFO)
};

// Datagrams that reached this network namespace for a port no socket
// listens on (the "NoPorts" counter of /proc/self/net/snmp); -1 when unknown.
inline long UdpNoPorts() {
  FILE* pFile = fopen("/proc/self/net/snmp", "r");
  if (pFile == nullptr) return -1;
  char aNames[512], aValues[512];
  long nFound = -1;
  while (nFound < 0 && fgets(aNames, sizeof(aNames), pFile) != nullptr) {
    if (strncmp(aNames, "Udp: ", 5) != 0 || fgets(aValues, sizeof(aValues), pFile) == nullptr) continue;
    // The line of names and the line of values, word for word.
    char *pNameSave = nullptr, *pValueSave = nullptr;
    char* pName = strtok_r(aNames, " \n", &pNameSave);
    char* pValue = strtok_r(aValues, " \n", &pValueSave);
    while (pName != nullptr && pValue != nullptr) {
      if (strcmp(pName, "NoPorts") == 0) nFound = atol(pValue);
      pName = strtok_r(nullptr, " \n", &pNameSave);
      pValue = strtok_r(nullptr, " \n", &pValueSave);
    }
  }
  fclose(pFile);
  return nFound;
}

// The header fields of a framed datagram, and its fragment extension.
struct Frame {
  bool bFramed = false;
  int32_t nBodyLen = 0;
  int nExtLen = 0;
  int nSeq = 0;
  int bResponse = 0;
  int nTransId = 0;
  bool bFragment = false;
  uint32_t nTotal = 0;
  int nCount = 0;
  int nIndex = 0;
  std::string sPayload;  // nBodyLen bytes after the header and extension
};

inline uint32_t Get(const std::string& s, size_t nOff, int nBytes) {
  uint32_t u = 0;
  for (int i = 0; i < nBytes; i++) u |= (uint32_t)(uint8_t)s[nOff + i] << (8 * i);
  return u;
}

inline void Put(std::string* p, size_t nOff, uint32_t u, int nBytes) {
  for (int i = 0; i < nBytes; i++) (*p)[nOff + i] = (char)((u >> (8 * i)) & 0xff);
}

inline Frame ReadFrame(const std::string& s) {
  Frame t;
  if (s.size() < 16 || s.compare(0, 4, "qarn") != 0) return t;
  t.bFramed = true;
  t.nBodyLen = (int32_t)Get(s, 4, 4);
  t.nExtLen = (uint8_t)s[9];
  uint32_t uSeq = Get(s, 10, 2);
  t.nSeq = (int)(uSeq & 0x7fff);
  t.bResponse = (uSeq & 0x8000) ? 1 : 0;
  t.nTransId = (int)Get(s, 12, 2);
  if (t.nExtLen == 12 && s.size() >= 28) {
    t.bFragment = (uint8_t)s[16] == 1;
    t.nTotal = Get(s, 20, 4);
    t.nCount = (int)Get(s, 24, 2);
    t.nIndex = (int)Get(s, 26, 2);
  }
  size_t nStart = 16 + (size_t)t.nExtLen;
  if (t.nBodyLen > 0 && s.size() >= nStart) t.sPayload = s.substr(nStart, (size_t)t.nBodyLen);
  return t;
}

// An unfragmented framed datagram carrying sText and its zero byte.
inline std::string Framed(const std::string& sText, int nSeq = 0, int nTransId = 0, int bResponse = 0) {
  std::string s(16, '\0');
  memcpy(&s[0], "qarn", 4);
  Put(&s, 4, (uint32_t)sText.size() + 1, 4);
  Put(&s, 10, (uint32_t)(nSeq & 0x7fff) | (bResponse ? 0x8000u : 0u), 2);
  Put(&s, 12, (uint32_t)nTransId, 2);
  s += sText;
  s.push_back('\0');
  return s;
}

// One fragment datagram: header, extension (total, count, index) and part.
inline std::string Fragment(const std::string& sPart, uint32_t nTotal, int nCount, int nIndex, int nSeq,
                            int nTransId = 0, int bResponse = 0) {
  std::string s(28, '\0');
  memcpy(&s[0], "qarn", 4);
  Put(&s, 4, (uint32_t)sPart.size(), 4);
  s[9] = 12;
  Put(&s, 10, (uint32_t)(nSeq & 0x7fff) | (bResponse ? 0x8000u : 0u), 2);
  Put(&s, 12, (uint32_t)nTransId, 2);
  s[16] = 1;
  Put(&s, 20, nTotal, 4);
  Put(&s, 24, (uint32_t)nCount, 2);
  Put(&s, 26, (uint32_t)nIndex, 2);
  return s + sPart;
}

// The fragment series of sText and its zero byte, sequence numbers from nSeq.
inline std::vector<std::string> Fragments(const std::string& sText, int nSeq = 0, int nTransId = 0, int bResponse = 0) {
  std::string sPayload = sText;
  sPayload.push_back('\0');
  int nCount = (int)((sPayload.size() + 1371) / 1372);
  std::vector<std::string> aOut;
  for (int i = 0; i < nCount; i++) {
    aOut.push_back(Fragment(sPayload.substr((size_t)i * 1372, 1372), (uint32_t)sPayload.size(), nCount, i,
                            (nSeq + i) & 0x7fff, nTransId, bResponse));
  }
  return aOut;
}

// A UDP socket of the test, bound to sAddr:nPort (0: any port), receiving
// broadcasts and reporting each datagram's destination.
class Peer {
 public:
  explicit Peer(const std::string& sAddr = "127.0.0.1", int nPort = 0, const char* pszDevice = nullptr) {
    m_nSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int nOn = 1;
    setsockopt(m_nSock, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
    setsockopt(m_nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    setsockopt(m_nSock, IPPROTO_IP, IP_PKTINFO, &nOn, sizeof(nOn));
    int nBuf = 4 << 20;
    setsockopt(m_nSock, SOL_SOCKET, SO_RCVBUF, &nBuf, sizeof(nBuf));
    if (pszDevice != nullptr) setsockopt(m_nSock, SOL_SOCKET, SO_BINDTODEVICE, pszDevice, strlen(pszDevice) + 1);
    struct sockaddr_in tAddr = Addr(sAddr, nPort);
    m_bBound = bind(m_nSock, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) == 0;
    socklen_t nLen = sizeof(tAddr);
    getsockname(m_nSock, reinterpret_cast<struct sockaddr*>(&tAddr), &nLen);
    m_nPort = ntohs(tAddr.sin_port);
  }
  ~Peer() {
    if (m_nSock >= 0) close(m_nSock);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  static struct sockaddr_in Addr(const std::string& sAddr, int nPort) {
    struct sockaddr_in tAddr;
    memset(&tAddr, 0, sizeof(tAddr));
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons((uint16_t)nPort);
    inet_pton(AF_INET, sAddr.c_str(), &tAddr.sin_addr);
    return tAddr;
  }

  bool Ok() const { return m_nSock >= 0 && m_bBound; }
  int Port() const { return m_nPort; }
  int Sock() const { return m_nSock; }

  bool Send(const std::string& sBytes, const std::string& sTo = "127.0.0.1", int nPort = 10008) const {
    struct sockaddr_in tTo = Addr(sTo, nPort);
    return sendto(m_nSock, sBytes.data(), sBytes.size(), 0, reinterpret_cast<struct sockaddr*>(&tTo), sizeof(tTo)) ==
           (ssize_t)sBytes.size();
  }

  // The next datagram within nTimeoutMs; false when none came.
  bool Recv(Datagram* pOut, int nTimeoutMs) const {
    int64_t nDeadline = NowMs() + nTimeoutMs;
    for (;;) {
      int64_t nLeft = nDeadline - NowMs();
      if (nLeft < 0) return false;
      struct pollfd tPoll = {m_nSock, POLLIN, 0};
      if (poll(&tPoll, 1, (int)nLeft) <= 0) continue;
      std::string sBuf(70000, '\0');
      struct sockaddr_in tFrom;
      char aControl[256];
      struct iovec tIov = {&sBuf[0], sBuf.size()};
      struct msghdr tMsg;
      memset(&tMsg, 0, sizeof(tMsg));
      tMsg.msg_name = &tFrom;
      tMsg.msg_namelen = sizeof(tFrom);
      tMsg.msg_iov = &tIov;
      tMsg.msg_iovlen = 1;
      tMsg.msg_control = aControl;
      tMsg.msg_controllen = sizeof(aControl);
      ssize_t n = recvmsg(m_nSock, &tMsg, MSG_DONTWAIT);
      if (n < 0) continue;
      sBuf.resize((size_t)n);
      pOut->sBytes = sBuf;
      char aText[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &tFrom.sin_addr, aText, sizeof(aText));
      pOut->sFrom = aText;
      pOut->nFromPort = ntohs(tFrom.sin_port);
      pOut->sTo.clear();
      for (struct cmsghdr* p = CMSG_FIRSTHDR(&tMsg); p != nullptr; p = CMSG_NXTHDR(&tMsg, p)) {
        if (p->cmsg_level == IPPROTO_IP && p->cmsg_type == IP_PKTINFO) {
          struct in_pktinfo tInfo;
          memcpy(&tInfo, CMSG_DATA(p), sizeof(tInfo));
          inet_ntop(AF_INET, &tInfo.ipi_addr, aText, sizeof(aText));
          pOut->sTo = aText;
        }
      }
      return true;
    }
  }

  // The next n datagrams, waiting for them up to the hang guard; fewer only
  // when the guard passed.
  std::vector<Datagram> RecvCount(size_t n, int64_t nGuardMs = testsupport::HangGuardMs()) const {
    std::vector<Datagram> a;
    int64_t nEnd = NowMs() + nGuardMs;
    Datagram t;
    while (a.size() < n && Recv(&t, (int)std::max<int64_t>(0, nEnd - NowMs()))) a.push_back(t);
    return a;
  }

  // Sends every datagram of aBytes to sTo:nPort in one system call, so that
  // a loaded machine cannot hold the sender between them.
  bool SendBurst(const std::vector<std::string>& aBytes, const std::string& sTo, int nPort) const {
    struct sockaddr_in tTo = Addr(sTo, nPort);
    std::vector<struct iovec> aIov(aBytes.size());
    std::vector<struct mmsghdr> aMsgs(aBytes.size());
    for (size_t i = 0; i < aBytes.size(); i++) {
      aIov[i].iov_base = const_cast<char*>(aBytes[i].data());
      aIov[i].iov_len = aBytes[i].size();
      memset(&aMsgs[i], 0, sizeof(aMsgs[i]));
      aMsgs[i].msg_hdr.msg_name = &tTo;
      aMsgs[i].msg_hdr.msg_namelen = sizeof(tTo);
      aMsgs[i].msg_hdr.msg_iov = &aIov[i];
      aMsgs[i].msg_hdr.msg_iovlen = 1;
    }
    size_t nSent = 0;
    while (nSent < aMsgs.size()) {
      int n = sendmmsg(m_nSock, aMsgs.data() + nSent, (unsigned)(aMsgs.size() - nSent), 0);
      if (n <= 0) return false;
      nSent += (size_t)n;
    }
    return true;
  }

  // Every datagram until nQuietMs pass without one (at most nMaxMs in all).
  std::vector<Datagram> RecvAll(int nQuietMs, int nMaxMs = 10000) const {
    std::vector<Datagram> a;
    int64_t nEnd = NowMs() + nMaxMs;
    Datagram t;
    while (NowMs() < nEnd && Recv(&t, nQuietMs)) a.push_back(t);
    return a;
  }

 private:
  int m_nSock = -1;
  bool m_bBound = false;
  int m_nPort = 0;
};

// Framed replies put together per sender: unfragmented ones as they are,
// fragment series once complete (in order, as the service sends them).
struct ReplyCollector {
  std::map<std::string, std::string> mPending;             // sender -> payload so far
  std::vector<std::pair<std::string, std::string>> aDone;  // sender, payload text

  void Add(const Datagram& tDatagram) {
    Frame t = ReadFrame(tDatagram.sBytes);
    std::string sKey = tDatagram.sFrom + ":" + std::to_string(tDatagram.nFromPort);
    if (!t.bFramed) {
      aDone.emplace_back(sKey, tDatagram.sBytes);  // HTTP over UDP
      return;
    }
    std::string sText;
    if (t.nExtLen == 0) {
      sText = t.sPayload;
    } else {
      if (!t.bFragment) return;
      if (t.nIndex == 0) mPending[sKey].clear();
      mPending[sKey] += t.sPayload;
      if (t.nIndex != t.nCount - 1) return;
      sText = mPending[sKey];
      mPending.erase(sKey);
      if (sText.size() != t.nTotal) return;
    }
    if (!sText.empty() && sText.back() == '\0') sText.pop_back();
    aDone.emplace_back(sKey, sText);
  }
};

}  // namespace udp_test
