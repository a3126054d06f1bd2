// HTTP reception fed in slices, as a socket delivers it. The input is cut
// into chunks whose sizes come from the input itself; the chunks, joined, are
// the byte stream. The same stream is received whole and in those slices,
// from memory (Common_Http_Parse) and from a real socket (Common_Http_Recv):
// all four must yield the same messages. Every complete message is converted
// to a tree, the tree back to HTTP text, and that text must be received again;
// a stream that is JSON text is also written as HTTP from its tree.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "message/http.h"
#include "message/json_path.h"

namespace {

// Bounds a run: the largest body, the window and room for pipelining.
constexpr size_t kMaxStream = HTTP_MAX_CONTENT_LENGTH + 4 * HTTP_RECV_WINDOW_SIZE;
constexpr size_t kMaxSlice = 2048;
// Recv calls that may pass without any change before the socket counts as drained.
constexpr int kIdleCalls = 2;

void Check(bool bOk) {
  if (!bOk) __builtin_trap();
}

std::string Text(const char* psz) { return psz ? std::string(psz) : std::string("\x01null"); }

// What a receiver can observe of a complete message; bWithCode is false when
// comparing the two entry points, which differ on status codes that are no number.
std::string Observe(const HttpMessage& m, bool bWithCode) {
  std::string s = std::to_string(m.nIsResponse) + "|" + std::to_string(m.nKeepAlive) + "|" + std::to_string(m.nMethod) +
                  "|" + Text(m.pMethod) + "|" + Text(m.pUri) + "|" + Text(m.pCode) + "|" + Text(m.pDescribe) + "|" +
                  Text(m.pHttpVer) + "|" + std::to_string(m.nContentLength) + "|";
  if (bWithCode) s += std::to_string(m.nCode) + "|";
  for (int i = 0; i < m.nHeaderNum; ++i) s += Text(m.tHeaders[i].pName) + ":" + Text(m.tHeaders[i].pValue) + "|";
  Check(m.nBodyLen >= 0 && m.nBodyLen <= (m.nContentLength > 0 ? m.nContentLength : 0));
  if (m.pBody) {
    Check(m.pBody[m.nBodyLen] == 0);
    s.append(reinterpret_cast<const char*>(m.pBody), m.nBodyLen);
  }
  return s;
}

// Tree and back: whatever the codec sends, it must be able to receive.
void RoundTrip(HttpMessage* pMsg) {
  JsonNode* pTree = nullptr;
  Check(Common_Http_Http2Json(pMsg, &pTree) == 0 && pTree);
  HttpMessage tOut;
  Common_Http_Init(&tOut);
  int nLen = 0;
  const char* psz = Common_Http_Json2Http(pTree, &tOut) == 0 ? Common_Http_Http2String(&tOut, &nLen) : nullptr;
  // A body may grow when printed again (escapes, numbers): past the bound it is refused.
  if (psz && tOut.nBodyLen <= HTTP_MAX_CONTENT_LENGTH) {
    HttpMessage tBack;
    Common_Http_Init(&tBack);
    Check(Common_Http_Parse(psz, nLen, &tBack) == nLen);
    Check(tBack.nState == HTTP_STATE_COMPLETE);
    JsonNode* pBack = nullptr;
    Check(Common_Http_Http2Json(&tBack, &pBack) == 0 && pBack);
    Common_Json_Delete(pBack);
    Common_Http_Free(&tBack);
  }
  Common_Http_Free(&tOut);
  Common_Json_Delete(pTree);
}

// The stream read as a JSON tree, when it is one: written as HTTP, it must
// come back as one complete message, "Content-Length" last and right.
void TreeToHttp(const std::string& sStream) {
  JsonNode* pTree = Common_Json_Parse(sStream.c_str(), nullptr, nullptr);
  if (!pTree) return;
  HttpMessage tOut;
  Common_Http_Init(&tOut);
  int nLen = 0;
  const char* psz = Common_Http_Json2Http(pTree, &tOut) == 0 ? Common_Http_Http2String(&tOut, &nLen) : nullptr;
  if (psz) {
    Check(tOut.nHeaderNum >= 1 && tOut.nHeaderNum <= HTTP_MAX_HEADERS);
    const HttpHeader& tLast = tOut.tHeaders[tOut.nHeaderNum - 1];
    Check(strcmp(tLast.pName, "Content-Length") == 0 && atoi(tLast.pValue) == tOut.nBodyLen);
    if (tOut.nBodyLen <= HTTP_MAX_CONTENT_LENGTH) {
      HttpMessage tBack;
      Common_Http_Init(&tBack);
      Check(Common_Http_Parse(psz, nLen, &tBack) == nLen && tBack.nState == HTTP_STATE_COMPLETE);
      Check(tBack.nBodyLen == tOut.nBodyLen && tBack.nIsResponse == tOut.nIsResponse);
      Common_Http_Free(&tBack);
    }
  }
  Common_Http_Free(&tOut);
  Common_Json_Delete(pTree);
}

// Messages received from memory, the stream offered in the given slices
// (the bytes a call did not take are offered again with the next slice).
// Ends with "error" when the stream is refused.
std::vector<std::string> ByParse(const std::string& sStream, const std::vector<size_t>& aSlices, bool bWithCode,
                                 bool bRoundTrip) {
  std::vector<std::string> aOut;
  HttpMessage m;
  Common_Http_Init(&m);
  size_t nOffered = 0, nUsed = 0;
  for (size_t i = 0; nUsed < sStream.size(); ++i) {
    nOffered = i < aSlices.size() ? std::min(sStream.size(), nOffered + aSlices[i]) : sStream.size();
    if (nOffered <= nUsed) continue;
    const int nTaken = Common_Http_Parse(sStream.data() + nUsed, (int)(nOffered - nUsed), &m);
    if (nTaken < 0) {
      aOut.push_back("error");
      break;
    }
    // An unfinished message takes everything offered; a finished one no more.
    Check(m.nState == HTTP_STATE_COMPLETE ? (size_t)nTaken <= nOffered - nUsed : (size_t)nTaken == nOffered - nUsed);
    nUsed += nTaken;
    if (m.nState == HTTP_STATE_COMPLETE) {
      aOut.push_back(Observe(m, bWithCode));
      if (bRoundTrip) RoundTrip(&m);
    }
  }
  Common_Http_Free(&m);
  return aOut;
}

// Calls Recv until it stops changing anything; a call that ends complete
// has finished a new message (a call on a complete record starts the next).
bool Drain(int nSock, HttpMessage* pMsg, std::vector<std::string>* paOut) {
  for (int nIdle = 0; nIdle < kIdleCalls;) {
    const int aBefore[4] = {pMsg->nState, pMsg->nRecvLen, pMsg->nRecvPos, pMsg->nBodyLen};
    if (Common_Http_Recv(nSock, pMsg) < 0) return false;
    if (pMsg->nState == HTTP_STATE_COMPLETE) {
      paOut->push_back(Observe(*pMsg, false));
      nIdle = 0;
      continue;
    }
    const int aAfter[4] = {pMsg->nState, pMsg->nRecvLen, pMsg->nRecvPos, pMsg->nBodyLen};
    nIdle = memcmp(aBefore, aAfter, sizeof(aAfter)) == 0 ? nIdle + 1 : 0;
  }
  return true;
}

// The same from a socket: each slice written (in parts when the socket is
// full), Recv drained after every write; at the end the writer shuts down,
// which the receiver sees as the peer closing.
std::vector<std::string> ByRecv(const std::string& sStream, const std::vector<size_t>& aSlices) {
  std::vector<std::string> aOut;
  int aFd[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM, 0, aFd) == 0);
  for (int fd : aFd) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  HttpMessage m;
  Common_Http_Init(&m);
  bool bOpen = true;
  size_t nWritten = 0;
  for (size_t i = 0; bOpen && nWritten < sStream.size(); ++i) {
    const size_t nSlice = i < aSlices.size() ? aSlices[i] : sStream.size();
    const size_t nEnd = std::min(sStream.size(), nWritten + nSlice);
    while (bOpen && nWritten < nEnd) {
      const ssize_t n = write(aFd[1], sStream.data() + nWritten, nEnd - nWritten);
      if (n > 0) nWritten += n;
      bOpen = Drain(aFd[0], &m, &aOut);
    }
  }
  shutdown(aFd[1], SHUT_WR);
  if (bOpen) Check(!Drain(aFd[0], &m, &aOut));
  Common_Http_Free(&m);
  close(aFd[0]);
  close(aFd[1]);
  return aOut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  FuzzedDataProvider tInput(pData, nSize);
  std::string sStream;
  std::vector<size_t> aSlices;
  while (tInput.remaining_bytes() > 0 && sStream.size() < kMaxStream) {
    const size_t nSlice = tInput.ConsumeIntegralInRange<size_t>(1, kMaxSlice);
    const std::string sChunk = tInput.ConsumeBytesAsString(nSlice);
    if (sChunk.empty()) break;
    aSlices.push_back(sChunk.size());
    sStream += sChunk;
  }
  const std::vector<std::string> aWhole = ByParse(sStream, {}, true, true);
  Check(ByParse(sStream, aSlices, true, false) == aWhole);
  // The socket path agrees, but for codes that are no number and for the end:
  // a closing peer is an error there, so a refused stream ends the same way.
  std::vector<std::string> aExpected = ByParse(sStream, {}, false, false);
  if (!aExpected.empty() && aExpected.back() == "error") aExpected.pop_back();
  Check(ByRecv(sStream, aSlices) == aExpected);
  Check(ByRecv(sStream, {}) == aExpected);
  TreeToHttp(sStream);
  return 0;
}
