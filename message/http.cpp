// Reception, sending and release of HTTP message records.
#include "message/http.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "common/log.h"
#include "common/memory.h"

namespace {

// A start line is classified once this many bytes are held: "DELETE " is the
// longest word that names one.
constexpr int kStartWordMax = 7;
constexpr char kStatusPrefix[] = "HTTP/";
constexpr int kStatusPrefixLen = sizeof(kStatusPrefix) - 1;

struct RequestWord {
  const char* pszWord;  // with its space
  int nLen;
  int nMethod;
};
constexpr RequestWord kRequestWords[] = {
    {"GET ", 4, HTTP_METHOD_GET},
    {"PUT ", 4, HTTP_METHOD_PUT},
    {"POST ", 5, HTTP_METHOD_POST},
    {"DELETE ", 7, HTTP_METHOD_DELETE},
};

constexpr char kContentLength[] = "Content-Length";
constexpr char kConnection[] = "Connection";
constexpr char kKeepAlive[] = "keep-alive";

// Which entry point is receiving: the allocation tag, and the stricter status
// code check of Common_Http_Parse.
struct Feed {
  HttpMessage* pMsg;
  const char* pszTag;
  bool bFromBytes;
};

enum LineResult { LINE_ERROR = -1, LINE_MORE = 0, LINE_DONE = 1 };

bool static_Http_IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal value of [p, pEnd) as the C library reads it (leading white space,
// a sign, digits up to the first other byte), held to the int range.
int static_Http_Decimal(const char* p, const char* pEnd) {
  while (p < pEnd && static_Http_IsSpace(*p)) ++p;
  bool bNegative = false;
  if (p < pEnd && (*p == '-' || *p == '+')) bNegative = *p++ == '-';
  long long llValue = 0;
  for (; p < pEnd && *p >= '0' && *p <= '9'; ++p) {
    llValue = llValue * 10 + (*p - '0');
    if (llValue > (long long)INT_MAX + 1) llValue = (long long)INT_MAX + 1;
  }
  if (bNegative) return (int)-llValue;
  return llValue > INT_MAX ? INT_MAX : (int)llValue;
}

char* static_Http_Copy(const Feed& f, const char* p, long nLen) {
  char* psz = Common_Mem_Strndup(p, nLen, f.pszTag, __LINE__);
  if (!psz) COMMON_LOG_ERR("out of memory for a %ld byte text\n", nLen);
  return psz;
}

int static_Http_Window(HttpMessage* pMsg, const char* pszTag) {
  if (pMsg->pRecvBuf) return 0;
  pMsg->pRecvBuf = static_cast<char*>(Common_Mem_Malloc(HTTP_RECV_WINDOW_SIZE, 0, pszTag, __LINE__));
  if (!pMsg->pRecvBuf) {
    COMMON_LOG_ERR("out of memory for the receive window\n");
    return -1;
  }
  pMsg->nRecvSize = HTTP_RECV_WINDOW_USABLE;
  pMsg->nRecvLen = 0;
  pMsg->nRecvPos = 0;
  return 0;
}

// Releases the texts, header pairs and own body block of the message.
void static_Http_ReleaseMessage(HttpMessage* pMsg) {
  char** apTexts[] = {&pMsg->pMethod, &pMsg->pUri, &pMsg->pCode, &pMsg->pDescribe, &pMsg->pHttpVer};
  for (char** ppText : apTexts) {
    Common_Mem_Free(*ppText, "Common_Http_Free", __LINE__);
    *ppText = nullptr;
  }
  for (int i = 0; i < pMsg->nHeaderNum; ++i) {
    Common_Mem_Free(pMsg->tHeaders[i].pName, "Common_Http_Free", __LINE__);
    Common_Mem_Free(pMsg->tHeaders[i].pValue, "Common_Http_Free", __LINE__);
    pMsg->tHeaders[i] = HttpHeader{};
  }
  pMsg->nHeaderNum = 0;
  if (pMsg->nBodyMalloc) Common_Mem_Free(pMsg->pBody, "Common_Http_Free", __LINE__);
  pMsg->pBody = nullptr;
  pMsg->nBodyMalloc = 0;
  pMsg->nBodyLen = 0;
}

// A complete record starts its next message. Bytes held beyond the finished
// message are its beginning; they move to the start of the window, so every
// message has the whole window for its start line and header lines.
void static_Http_NextMessage(HttpMessage* pMsg) {
  static_Http_ReleaseMessage(pMsg);
  const int nLeft = pMsg->nRecvLen - pMsg->nRecvPos;
  if (nLeft > 0 && pMsg->nRecvPos > 0) memmove(pMsg->pRecvBuf, pMsg->pRecvBuf + pMsg->nRecvPos, nLeft);
  pMsg->nRecvLen = nLeft > 0 ? nLeft : 0;
  pMsg->nRecvPos = 0;
  pMsg->pRecvBuf[pMsg->nRecvLen] = '\0';
  pMsg->nState = HTTP_STATE_START_LINE;
  pMsg->nKeepAlive = 0;
  pMsg->nIsResponse = 0;
  pMsg->nMethod = 0;
  pMsg->nCode = 0;
  pMsg->nContentLength = 0;
}

// Finds the line that starts at nRecvPos. A line ends at its first carriage
// return, which a line feed must follow.
LineResult static_Http_FindLine(HttpMessage* pMsg, int* pnLen) {
  const char* pBuf = pMsg->pRecvBuf;
  for (int i = pMsg->nRecvPos; i < pMsg->nRecvLen; ++i) {
    if (pBuf[i] == '\n') {
      COMMON_LOG_WARN("line feed without carriage return\n");
      return LINE_ERROR;
    }
    if (pBuf[i] != '\r') continue;
    if (i + 1 >= pMsg->nRecvLen) break;
    if (pBuf[i + 1] != '\n') {
      COMMON_LOG_WARN("carriage return without line feed\n");
      return LINE_ERROR;
    }
    *pnLen = i - pMsg->nRecvPos;
    return LINE_DONE;
  }
  if (pMsg->nRecvLen >= pMsg->nRecvSize) {
    COMMON_LOG_WARN("start line and header lines exceed %d bytes\n", pMsg->nRecvSize);
    return LINE_ERROR;
  }
  return LINE_MORE;
}

LineResult static_Http_StartLine(const Feed& f) {
  HttpMessage* pMsg = f.pMsg;
  if (pMsg->nRecvLen - pMsg->nRecvPos < kStartWordMax) return LINE_MORE;
  const char* pLine = pMsg->pRecvBuf + pMsg->nRecvPos;
  const RequestWord* pWord = nullptr;
  for (const RequestWord& w : kRequestWords) {
    if (strncasecmp(pLine, w.pszWord, w.nLen) == 0) pWord = &w;
  }
  if (!pWord && strncasecmp(pLine, kStatusPrefix, kStatusPrefixLen) != 0) {
    COMMON_LOG_WARN("start line names no known method\n");
    return LINE_ERROR;
  }
  int nLen = 0;
  const LineResult eLine = static_Http_FindLine(pMsg, &nLen);
  if (eLine != LINE_DONE) return eLine;
  const char* pEnd = pLine + nLen;
  // A part missing from the line (no version, no reason phrase) stays absent.
  if (pWord) {
    const char* pUri = pLine + pWord->nLen;
    const char* pSpace = static_cast<const char*>(memchr(pUri, ' ', pEnd - pUri));
    const char* pUriEnd = pSpace ? pSpace : pEnd;
    if (pUriEnd == pUri) {
      COMMON_LOG_WARN("request without a target\n");
      return LINE_ERROR;
    }
    pMsg->nMethod = pWord->nMethod;
    pMsg->pMethod = static_Http_Copy(f, pLine, pWord->nLen - 1);
    pMsg->pUri = static_Http_Copy(f, pUri, pUriEnd - pUri);
    if (!pMsg->pMethod || !pMsg->pUri) return LINE_ERROR;
    if (pSpace && !(pMsg->pHttpVer = static_Http_Copy(f, pSpace + 1, pEnd - pSpace - 1))) return LINE_ERROR;
  } else {
    pMsg->nIsResponse = 1;
    const char* pSpace = static_cast<const char*>(memchr(pLine, ' ', nLen));
    pMsg->pHttpVer = static_Http_Copy(f, pLine, (pSpace ? pSpace : pEnd) - pLine);
    if (!pMsg->pHttpVer) return LINE_ERROR;
    if (pSpace) {
      const char* pCode = pSpace + 1;
      const char* pSpace2 = static_cast<const char*>(memchr(pCode, ' ', pEnd - pCode));
      pMsg->pCode = static_Http_Copy(f, pCode, (pSpace2 ? pSpace2 : pEnd) - pCode);
      if (!pMsg->pCode) return LINE_ERROR;
      if (pSpace2 && !(pMsg->pDescribe = static_Http_Copy(f, pSpace2 + 1, pEnd - pSpace2 - 1))) return LINE_ERROR;
      pMsg->nCode = static_Http_Decimal(pMsg->pCode, pMsg->pCode + strlen(pMsg->pCode));
    }
    // Datagrams mark a status line without a readable code.
    if (f.bFromBytes && (!pMsg->pCode || (pMsg->nCode == 0 && pMsg->pCode[0] != '0' && strlen(pMsg->pCode) != 1))) {
      pMsg->nCode = -1;
    }
  }
  pMsg->nRecvPos += nLen + 2;
  pMsg->nState = HTTP_STATE_HEADERS;
  return LINE_DONE;
}

// The empty line has been consumed: place the body.
LineResult static_Http_EndHeaders(const Feed& f) {
  HttpMessage* pMsg = f.pMsg;
  const int nLength = pMsg->nContentLength;
  if (nLength > HTTP_MAX_CONTENT_LENGTH) {
    COMMON_LOG_WARN("Content-Length %d exceeds %d\n", nLength, HTTP_MAX_CONTENT_LENGTH);
    return LINE_ERROR;
  }
  if (nLength <= 0) {
    pMsg->nState = HTTP_STATE_COMPLETE;
    return LINE_DONE;
  }
  const int nHeld = pMsg->nRecvLen - pMsg->nRecvPos;
  pMsg->nState = HTTP_STATE_BODY;
  if (nHeld <= nLength && pMsg->nRecvSize - pMsg->nRecvPos >= nLength) {
    // Fits: the body is read in place, its zero byte follows it in the window.
    pMsg->pBody = reinterpret_cast<unsigned char*>(pMsg->pRecvBuf + pMsg->nRecvPos);
    pMsg->nBodyLen = nHeld;
    pMsg->nRecvPos = pMsg->nRecvLen;
    return LINE_DONE;
  }
  // Too big for the window, or followed by the next message, whose bytes the
  // body's zero byte must not overwrite.
  pMsg->pBody = static_cast<unsigned char*>(Common_Mem_Malloc(nLength + 1L, 0, f.pszTag, __LINE__));
  if (!pMsg->pBody) {
    COMMON_LOG_ERR("out of memory for a %d byte body\n", nLength);
    return LINE_ERROR;
  }
  pMsg->nBodyMalloc = 1;
  const int nTake = nHeld < nLength ? nHeld : nLength;
  memcpy(pMsg->pBody, pMsg->pRecvBuf + pMsg->nRecvPos, nTake);
  memset(pMsg->pBody + nTake, 0, nLength + 1 - nTake);
  pMsg->nBodyLen = nTake;
  pMsg->nRecvPos += nTake;
  return LINE_DONE;
}

LineResult static_Http_HeaderLine(const Feed& f) {
  HttpMessage* pMsg = f.pMsg;
  int nLen = 0;
  const LineResult eLine = static_Http_FindLine(pMsg, &nLen);
  if (eLine != LINE_DONE) return eLine;
  const char* pLine = pMsg->pRecvBuf + pMsg->nRecvPos;
  pMsg->nRecvPos += nLen + 2;
  if (nLen == 0) return static_Http_EndHeaders(f);
  const char* pEnd = pLine + nLen;
  const char* pColon = static_cast<const char*>(memchr(pLine, ':', nLen));
  if (!pColon || pColon == pLine) {
    COMMON_LOG_WARN("header line without a name\n");
    return LINE_ERROR;
  }
  const long nNameLen = pColon - pLine;
  // One separator byte after the colon is expected, not parsed.
  const char* pValue = pEnd - pColon > 2 ? pColon + 2 : pEnd;
  const long nValueLen = pEnd - pValue;
  if (nNameLen == (long)strlen(kContentLength) && strncasecmp(pLine, kContentLength, nNameLen) == 0) {
    pMsg->nContentLength = static_Http_Decimal(pValue, pEnd);
  } else if (nNameLen == (long)strlen(kConnection) && strncasecmp(pLine, kConnection, nNameLen) == 0 &&
             nValueLen == (long)strlen(kKeepAlive) && strncasecmp(pValue, kKeepAlive, nValueLen) == 0) {
    pMsg->nKeepAlive = 1;
  }
  if (pMsg->nHeaderNum < HTTP_MAX_HEADERS) {
    HttpHeader& tPair = pMsg->tHeaders[pMsg->nHeaderNum];
    tPair.pName = static_Http_Copy(f, pLine, nNameLen);
    tPair.pValue = static_Http_Copy(f, pValue, nValueLen);
    ++pMsg->nHeaderNum;  // counted even when a copy failed, so Free releases the other
    if (!tPair.pName || !tPair.pValue) return LINE_ERROR;
  }
  return LINE_DONE;
}

// Parses as far as the bytes held allow. 0 or -1.
int static_Http_ParseHeld(const Feed& f) {
  HttpMessage* pMsg = f.pMsg;
  for (;;) {
    LineResult eStep = LINE_MORE;
    switch (pMsg->nState) {
      case HTTP_STATE_START_LINE:
        eStep = static_Http_StartLine(f);
        break;
      case HTTP_STATE_HEADERS:
        eStep = static_Http_HeaderLine(f);
        break;
      case HTTP_STATE_BODY:
        if (pMsg->nBodyLen >= pMsg->nContentLength) pMsg->nState = HTTP_STATE_COMPLETE;
        return 0;
      default:
        return 0;
    }
    if (eStep == LINE_ERROR) return -1;
    if (eStep == LINE_MORE) return 0;
  }
}

// Starts the next message of a complete record and parses what it already
// holds. 0 or -1.
int static_Http_Begin(const Feed& f) {
  if (static_Http_Window(f.pMsg, f.pszTag) < 0) return -1;
  if (f.pMsg->nState != HTTP_STATE_COMPLETE) return 0;
  static_Http_NextMessage(f.pMsg);
  return f.pMsg->nRecvLen > 0 ? static_Http_ParseHeld(f) : 0;
}

// Where the next bytes go: the free part of the window, or the missing part
// of the body.
unsigned char* static_Http_Room(HttpMessage* pMsg, int* pnRoom) {
  if (pMsg->nState == HTTP_STATE_BODY) {
    *pnRoom = pMsg->nContentLength - pMsg->nBodyLen;
    return pMsg->pBody + pMsg->nBodyLen;
  }
  *pnRoom = pMsg->nRecvSize - pMsg->nRecvLen;
  return reinterpret_cast<unsigned char*>(pMsg->pRecvBuf + pMsg->nRecvLen);
}

void static_Http_Took(HttpMessage* pMsg, int nCount) {
  if (pMsg->nState == HTTP_STATE_BODY) {
    pMsg->nBodyLen += nCount;
    pMsg->pBody[pMsg->nBodyLen] = 0;
    if (pMsg->nBodyMalloc) return;
    pMsg->nRecvPos += nCount;  // the body lies in the window
  }
  pMsg->nRecvLen += nCount;
  pMsg->pRecvBuf[pMsg->nRecvLen] = '\0';
}

}  // namespace

int Common_Http_Init(HttpMessage* pMsg) {
  if (!pMsg) return -1;
  memset(pMsg, 0, sizeof(*pMsg));
  return 0;
}

int Common_Http_Recv(int nSock, HttpMessage* pMsg) {
  if (!pMsg) return -1;
  const Feed f{pMsg, "Common_Http_Recv", false};
  if (static_Http_Begin(f) < 0) return -1;
  if (pMsg->nState == HTTP_STATE_COMPLETE) return 0;  // the next message was held already
  int nRoom = 0;
  unsigned char* pRoom = static_Http_Room(pMsg, &nRoom);
  if (nRoom <= 0) {
    COMMON_LOG_WARN("start line and header lines exceed %d bytes\n", pMsg->nRecvSize);
    return -1;
  }
  const ssize_t nRead = recv(nSock, pRoom, nRoom, 0);
  if (nRead == 0) {
    COMMON_LOG_DBG("peer closed socket %d\n", nSock);
    return -1;
  }
  if (nRead < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) return 0;
    COMMON_LOG_WARN("recv on socket %d failed: %s\n", nSock, strerror(errno));
    return -1;
  }
  static_Http_Took(pMsg, (int)nRead);
  return static_Http_ParseHeld(f);
}

int Common_Http_Parse(const char* pBytes, int nCount, HttpMessage* pMsg) {
  if (!pMsg) return -1;
  if (!pBytes || nCount <= 0) return 0;
  const Feed f{pMsg, "Common_Http_Parse", true};
  if (static_Http_Begin(f) < 0) return -1;
  int nTaken = 0;
  int nWindowed = 0;  // bytes of this call put into the window before the body
  while (nTaken < nCount && pMsg->nState != HTTP_STATE_COMPLETE) {
    int nRoom = 0;
    unsigned char* pRoom = static_Http_Room(pMsg, &nRoom);
    if (nRoom <= 0) {
      COMMON_LOG_WARN("start line and header lines exceed %d bytes\n", pMsg->nRecvSize);
      return -1;
    }
    const int nTake = nCount - nTaken < nRoom ? nCount - nTaken : nRoom;
    if (pMsg->nState != HTTP_STATE_BODY) nWindowed += nTake;
    memcpy(pRoom, pBytes + nTaken, nTake);
    static_Http_Took(pMsg, nTake);
    nTaken += nTake;
    if (static_Http_ParseHeld(f) < 0) return -1;
  }
  if (pMsg->nState == HTTP_STATE_COMPLETE) {
    // Give back what lies beyond the message: the caller offers it again.
    const int nBeyond = pMsg->nRecvLen - pMsg->nRecvPos;
    const int nBack = nBeyond < nWindowed ? nBeyond : nWindowed;
    pMsg->nRecvLen -= nBack;
    pMsg->pRecvBuf[pMsg->nRecvLen] = '\0';
    nTaken -= nBack;
  }
  return nTaken;
}

int Common_Http_AddHeader(HttpMessage* pMsg, const char* pszName, const char* pszValue) {
  if (!pMsg || !pszName || !pszValue || pMsg->nHeaderNum >= HTTP_MAX_HEADERS) return -1;
  HttpHeader& tPair = pMsg->tHeaders[pMsg->nHeaderNum];
  tPair.pName = COMMON_STRDUP(pszName);
  tPair.pValue = COMMON_STRDUP(pszValue);
  ++pMsg->nHeaderNum;
  if (!tPair.pName || !tPair.pValue) {
    COMMON_LOG_ERR("out of memory for header %s\n", pszName);
    return -1;
  }
  return 0;
}

namespace {

// Bounded writer of the head into the send text.
struct HeadWriter {
  char* pBuf;
  int nLen;
  bool bOver;
};

void static_Http_Put(HeadWriter& w, const char* psz) {
  if (!psz || w.bOver) return;
  const size_t nLen = strlen(psz);
  if (nLen > (size_t)(HTTP_SEND_HEAD_MAX - w.nLen)) {
    w.bOver = true;
    return;
  }
  memcpy(w.pBuf + w.nLen, psz, nLen);
  w.nLen += (int)nLen;
}

int static_Http_BuildText(HttpMessage* pMsg, const char* pszTag) {
  Common_Mem_Free(pMsg->pSendBuf, pszTag, __LINE__);
  pMsg->pSendBuf = nullptr;
  pMsg->nSendSize = pMsg->nSendLen = pMsg->nSendPos = 0;
  const int nBodyLen = pMsg->pBody && pMsg->nBodyLen > 0 ? pMsg->nBodyLen : 0;
  if (nBodyLen > INT_MAX - HTTP_SEND_HEAD_RESERVE - 1) {
    COMMON_LOG_ERR("a %d byte body is too large to send\n", nBodyLen);
    return -1;
  }
  const int nSize = nBodyLen + HTTP_SEND_HEAD_RESERVE;
  char* pBuf = static_cast<char*>(Common_Mem_Malloc(nSize + 1L, 0, pszTag, __LINE__));
  if (!pBuf) {
    COMMON_LOG_ERR("out of memory for a %d byte send text\n", nSize);
    return -1;
  }
  HeadWriter w{pBuf, 0, false};
  const char* apStart[3] = {pMsg->pMethod, pMsg->pUri, pMsg->pHttpVer};
  if (pMsg->nIsResponse) {
    apStart[0] = pMsg->pHttpVer;
    apStart[1] = pMsg->pCode;
    apStart[2] = pMsg->pDescribe;
  }
  static_Http_Put(w, apStart[0]);
  static_Http_Put(w, " ");
  static_Http_Put(w, apStart[1]);
  static_Http_Put(w, " ");
  static_Http_Put(w, apStart[2]);
  static_Http_Put(w, "\r\n");
  for (int i = 0; i < pMsg->nHeaderNum; ++i) {
    const HttpHeader& tPair = pMsg->tHeaders[i];
    if (!tPair.pName || !tPair.pValue) continue;
    static_Http_Put(w, tPair.pName);
    static_Http_Put(w, ": ");
    static_Http_Put(w, tPair.pValue);
    static_Http_Put(w, "\r\n");
  }
  static_Http_Put(w, "\r\n");
  if (w.bOver) {
    COMMON_LOG_ERR("start line and header lines exceed %d bytes, nothing sent\n", HTTP_SEND_HEAD_MAX);
    Common_Mem_Free(pBuf, pszTag, __LINE__);
    return -1;
  }
  if (nBodyLen > 0) memcpy(pBuf + w.nLen, pMsg->pBody, nBodyLen);
  pMsg->pSendBuf = pBuf;
  pMsg->nSendSize = nSize;
  pMsg->nSendLen = w.nLen + nBodyLen;
  pBuf[pMsg->nSendLen] = '\0';
  return 0;
}

}  // namespace

char* Common_Http_Http2String(HttpMessage* pMsg, int* pnLen) {
  if (pnLen) *pnLen = 0;
  if (!pMsg || static_Http_BuildText(pMsg, "Common_Http_Http2String") < 0) return nullptr;
  if (pnLen) *pnLen = pMsg->nSendLen;
  return pMsg->pSendBuf;
}

int Common_Http_Send(int nSock, HttpMessage* pMsg) {
  if (!pMsg) return -1;
  if (!pMsg->pSendBuf && static_Http_BuildText(pMsg, "Common_Http_Send") < 0) return -1;
  const int nLeft = pMsg->nSendLen - pMsg->nSendPos;
  if (nLeft > 0) {
    const ssize_t nSent = send(nSock, pMsg->pSendBuf + pMsg->nSendPos, nLeft, MSG_NOSIGNAL);
    if (nSent < 0) {
      // A full socket buffer is not a failure: the rest goes on a later call.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      COMMON_LOG_WARN("send on socket %d failed: %s\n", nSock, strerror(errno));
      return -1;
    }
    pMsg->nSendPos += (int)nSent;
  }
  if (pMsg->nSendPos >= pMsg->nSendLen) pMsg->nState = HTTP_STATE_COMPLETE;
  return 0;
}

int Common_Http_Free(HttpMessage* pMsg) {
  if (!pMsg) return 0;
  static_Http_ReleaseMessage(pMsg);
  Common_Mem_Free(pMsg->pRecvBuf, "Common_Http_Free", __LINE__);
  Common_Mem_Free(pMsg->pSendBuf, "Common_Http_Free", __LINE__);
  memset(pMsg, 0, sizeof(*pMsg));
  return 0;
}
