// A small HTTP/1.1 server for one page and its API: requests are read whole
// (head, and a body up to kUiMaxBody unless the handler streams it), each
// on a thread of its own, and answered with Connection: close.
#include "tools/camtool/ui_http.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "common/clock.h"
#include "common/memory.h"
#include "common/thread.h"

namespace {

// Accepts TCP connections on one listening socket and gives each accepted one, up to a limit, its
// own thread, which reads the request, checks its access token and passes it to a single handler
// callback. Create binds the socket, Run loops until the caller's stop flag is set and then waits
// a while for the threads, and Destroy comes last. The threads share the UiServer, whose nActive
// counter is how Run knows they are done. A handler answers through Camtool_UiRespond or
// Camtool_UiSend and pulls a streamed body with Camtool_UiReadBody.
constexpr int kUiPollMs = 200;
// How long the server waits for its connections' threads when it stops.
constexpr int kUiDrainMs = 5000;

// Compares without leaking the position of the first difference.
bool static_SameSecret(const char* pszA, const char* pszB, size_t nLen) {
  // Equal lengths keep the loop below inside both strings. Leaving early here tells a caller about
  // the length only, not about the content.
  if (strlen(pszA) != nLen || strlen(pszB) != nLen) return false;
  unsigned char nDiff = 0;
  for (size_t i = 0; i < nLen; i++) nDiff |= (unsigned char)(pszA[i] ^ pszB[i]);
  return nDiff == 0;
}

// The value of name=VALUE in a list separated by cSep (cookies: ';',
// query: '&'), into pszOut; false when absent.
bool static_Param(const char* pszList, char cSep, const char* pszName, char* pszOut, size_t nSize) {
  // Walks the list piece by piece and takes the first match. With name "token", the query
  // "x=1&token=ab" has a second piece of 8 characters, so the value has 8 - 5 - 1 = 2. An empty
  // value ("token=") counts as present.
  size_t nName = strlen(pszName);
  for (const char* p = pszList; p != nullptr && *p != '\0';) {
    while (*p == ' ' || *p == cSep) p++;
    const char* pEnd = strchr(p, cSep);
    size_t nLen = pEnd != nullptr ? (size_t)(pEnd - p) : strlen(p);
    // nLen > nName keeps the '=' test inside this piece, and testing for '=' right after the name
    // stops "token2=x" from matching "token".
    if (nLen > nName && strncmp(p, pszName, nName) == 0 && p[nName] == '=') {
      size_t nValue = nLen - nName - 1;
      // A value that does not fit is reported as absent rather than cut, so a shortened secret is
      // never compared.
      if (nValue >= nSize) return false;
      memcpy(pszOut, p + nName + 1, nValue);
      pszOut[nValue] = '\0';
      return true;
    }
    p = pEnd;
  }
  return false;
}

}  // namespace

// Tries the cookie, then the token header, then the query, going on only while none was right. A
// browser holding a stale cookie can therefore still get in with the right ?token=. bGiven stays
// set after a wrong try, which separates kUiWrongToken from kUiNoToken.
UiVerdict Camtool_UiCheck(const UiRequestHead* pHead, const char* pszToken, int nPort, bool* pbTokenInQuery) {
  size_t nToken = strlen(pszToken);
  char szGiven[kUiTokenSize + 8];
  bool bGiven = false, bRight = false;
  *pbTokenInQuery = false;
  char szCookie[64];
  Camtool_UiCookieName(nPort, szCookie, sizeof(szCookie));
  if (static_Param(pHead->szCookie, ';', szCookie, szGiven, sizeof(szGiven))) {
    bGiven = true;
    bRight = static_SameSecret(szGiven, pszToken, nToken);
  }
  if (!bRight && pHead->szTokenHeader[0] != '\0') {
    bGiven = true;
    bRight = static_SameSecret(pHead->szTokenHeader, pszToken, nToken);
  }
  if (!bRight && static_Param(pHead->szQuery, '&', "token", szGiven, sizeof(szGiven))) {
    bGiven = true;
    bRight = static_SameSecret(szGiven, pszToken, nToken);
    *pbTokenInQuery = bRight;
  }
  if (!bGiven) return kUiNoToken;
  if (!bRight) return kUiWrongToken;
  // GET and HEAD need only the token and skip the Origin test below, so a handler must not let
  // either of them change anything.
  bool bSafe = strcmp(pHead->szMethod, "GET") == 0 || strcmp(pHead->szMethod, "HEAD") == 0;
  if (bSafe) return kUiAllowed;
  // A change must come from the page this server gave out: its Origin is
  // "http://" and the Host the browser asked, and that Host is this server's
  // port on an address (no name another site could point at this machine).
  char szOwn[300];
  snprintf(szOwn, sizeof(szOwn), "http://%s", pHead->szHost);
  const char* pszColon = strrchr(pHead->szHost, ':');
  bool bPort = pszColon != nullptr && atoi(pszColon + 1) == nPort;
  char szHostName[256] = "";
  if (pszColon != nullptr && (size_t)(pszColon - pHead->szHost) < sizeof(szHostName)) {
    memcpy(szHostName, pHead->szHost, (size_t)(pszColon - pHead->szHost));
    szHostName[pszColon - pHead->szHost] = '\0';
  }
  struct in_addr tAddr;
  bool bAddress = inet_pton(AF_INET, szHostName, &tAddr) == 1 || strcmp(szHostName, "localhost") == 0;
  if (pHead->szOrigin[0] == '\0' || !bPort || !bAddress || strcmp(pHead->szOrigin, szOwn) != 0) return kUiForeignOrigin;
  return kUiAllowed;
}

const char* Camtool_UiVerdictText(UiVerdict eVerdict) {
  switch (eVerdict) {
    case kUiNoToken:
      return "no access token: open the address that camtool ui printed when it started (with its ?token=...)";
    case kUiWrongToken:
      return "wrong access token: open the address that this camtool ui printed when it started";
    case kUiForeignOrigin:
      return "a change must come from camtool's own page (the request's Origin is another site or missing)";
    case kUiAllowed:
      break;
  }
  return "allowed";
}

int Camtool_UiParseListen(const char* pszText, char* pszAddr, size_t nAddrSize, int* pnPort, char* pszError,
                          size_t nErrorSize) {
  const char* pszColon = strrchr(pszText, ':');
  char szAddr[64] = "127.0.0.1";
  const char* pszPort = pszText;
  if (pszColon != nullptr) {
    size_t nLen = (size_t)(pszColon - pszText);
    // Cutting is harmless: text this long is no dotted IPv4 address, so inet_pton refuses what is
    // left of it.
    if (nLen >= sizeof(szAddr)) nLen = sizeof(szAddr) - 1;
    memcpy(szAddr, pszText, nLen);
    szAddr[nLen] = '\0';
    pszPort = pszColon + 1;
  } else if (strchr(pszText, '.') != nullptr) {
    snprintf(szAddr, sizeof(szAddr), "%s", pszText);
    pszPort = nullptr;
  }
  struct in_addr tAddr;
  if (inet_pton(AF_INET, szAddr, &tAddr) != 1) {
    snprintf(pszError, nErrorSize, "--listen takes ADDR:PORT with an IPv4 address, such as 127.0.0.1:%d",
             kUiDefaultPort);
    return -1;
  }
  int nPort = kUiDefaultPort;
  if (pszPort != nullptr) {
    char* pEnd = nullptr;
    long n = strtol(pszPort, &pEnd, 10);
    // strtol clamps a number too large for a long to the type's limit, so the range test catches
    // overflow as well.
    if (pEnd == pszPort || *pEnd != '\0' || n < 0 || n > 65535) {
      snprintf(pszError, nErrorSize, "--listen takes a TCP port from 1 to 65535 (0: any free one)");
      return -1;
    }
    nPort = (int)n;
  }
  snprintf(pszAddr, nAddrSize, "%s", szAddr);
  *pnPort = nPort;
  return 0;
}

void Camtool_UiCookieName(int nPort, char* pszOut, size_t nSize) {
  // Browsers share cookies between all ports of a host, so without the port in the name two
  // servers on one machine would overwrite each other's token.
  snprintf(pszOut, nSize, "%s_%d", kUiCookieName, nPort);
}

int Camtool_UiNewToken(char* pszOut) {
  uint8_t aRandom[kUiTokenBytes];
  // A short read counts as failure too, so a token is never built from partly filled bytes.
  if (getrandom(aRandom, sizeof(aRandom), 0) != (ssize_t)sizeof(aRandom)) return -1;
  // Each byte becomes two hex digits (10 gives "0a") and a terminator that the next byte
  // overwrites. pszOut therefore needs 2 * kUiTokenBytes + 1 characters.
  for (size_t i = 0; i < kUiTokenBytes; i++) snprintf(pszOut + 2 * i, 3, "%02x", aRandom[i]);
  return 0;
}

// --- Connections -----------------------------------------------------------------

struct UiServer {
  int nListen;
  // The port really bound, which differs from the one asked for when that was 0. The cookie name
  // and the Host check depend on it.
  int nPort;
  char szToken[kUiTokenSize];
  Camtool_UiHandlerFn pfnHandler;
  void* pUser;
  // Connections whose thread has not finished. Run raises it and each thread lowers it, hence the
  // atomic.
  std::atomic<int> nActive;
  // The caller's flag, null until Run stores it; connections copy the pointer, so it must outlive
  // them.
  volatile sig_atomic_t* pnStop;
};

namespace {

// What Run hands to a new thread. It lives on the heap because Run's loop moves on at once;
// static_Serve frees it and closes the socket, or Run does both when no thread could be started.
struct ConnThread {
  UiServer* pServer;
  int nSock;
};

const char* static_StatusText(int nStatus) {
  switch (nStatus) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Waits until the socket is readable, up to the request's deadline.
int static_WaitReadable(int nSock, int64_t nDeadline) {
  for (;;) {
    // The deadline is a fixed point in time, so a client sending one byte now and then cannot
    // stretch it by calling this again and again.
    int64_t nLeft = nDeadline - Common_GetTickMs();
    if (nLeft <= 0) return -1;
    struct pollfd tPoll = {nSock, POLLIN, 0};
    int n = poll(&tPoll, 1, nLeft > kUiPollMs ? kUiPollMs : (int)nLeft);
    // poll also returns a positive count for a hang-up or an error; the recv that follows then
    // reports it.
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return -1;
  }
}

void static_Header(UiRequestHead* pHead, const char* pszName, const char* pszValue) {
  struct {
    const char* pszName;
    char* pszOut;
    size_t nSize;
  } const aKnown[] = {{"Host", pHead->szHost, sizeof(pHead->szHost)},
                      {"Origin", pHead->szOrigin, sizeof(pHead->szOrigin)},
                      {"Cookie", pHead->szCookie, sizeof(pHead->szCookie)},
                      {"X-Camtool-Token", pHead->szTokenHeader, sizeof(pHead->szTokenHeader)},
                      {"Content-Type", pHead->szContentType, sizeof(pHead->szContentType)}};
  // Names match in any case, a repeated header overwrites the earlier value, and a value longer
  // than its field is cut.
  for (const auto& t : aKnown)
    if (strcasecmp(pszName, t.pszName) == 0) snprintf(t.pszOut, t.nSize, "%s", pszValue);
  if (strcasecmp(pszName, "Content-Length") == 0) {
    char* pEnd = nullptr;
    long long n = strtoll(pszValue, &pEnd, 10);
    // -2 marks a length that is not a plain non-negative number ("12x", "-5", empty), while -1,
    // set by static_ParseHead, means no such header. Only -2 makes the request malformed.
    pHead->nContentLength = pEnd != pszValue && *pEnd == '\0' && n >= 0 ? n : -2;
  }
  if (strcasecmp(pszName, "X-File-Name") == 0) {
    size_t nOut = 0;
    for (const char* p = pszValue; *p != '\0' && nOut + 1 < sizeof(pHead->szFileName); p++) {
      // Decodes percent escapes: "a%20b" becomes "a b", and an incomplete "%2" stays as it is.
      // p[2] is read only when p[1] is a hex digit, so the test never passes the terminator. The
      // decoded name may hold any byte, '/' included.
      if (*p == '%' && isxdigit((unsigned char)p[1]) && isxdigit((unsigned char)p[2])) {
        char aHex[3] = {p[1], p[2], 0};
        pHead->szFileName[nOut++] = (char)strtol(aHex, nullptr, 16);
        p += 2;
      } else {
        pHead->szFileName[nOut++] = *p;
      }
    }
    pHead->szFileName[nOut] = '\0';
  }
}

// Parses the head in pBuf (terminated, up to the blank line). 0 or -1.
int static_ParseHead(char* pBuf, UiRequestHead* pHead) {
  memset(pHead, 0, sizeof(*pHead));
  pHead->nContentLength = -1;
  char* pSave = nullptr;
  // strtok_r cuts the lines apart inside pBuf, so the head cannot be read as one text afterwards.
  // The body behind the head's terminator is untouched.
  char* pszLine = strtok_r(pBuf, "\r\n", &pSave);
  if (pszLine == nullptr) return -1;
  char szTarget[2048];
  char szVersion[16];
  // The widths leave room for the terminators: 2047 characters in szTarget's 2048 bytes, 15 in
  // szVersion's 16.
  if (sscanf(pszLine, "%15s %2047s %15s", pHead->szMethod, szTarget, szVersion) != 3) return -1;
  if (strncmp(szVersion, "HTTP/1.", 7) != 0 || szTarget[0] != '/') return -1;
  char* pszQuery = strchr(szTarget, '?');
  if (pszQuery != nullptr) *pszQuery++ = '\0';
  // A path or query too long for its field is refused instead of cut, since a cut path could name
  // a different resource.
  if (strlen(szTarget) >= sizeof(pHead->szPath) || (pszQuery != nullptr && strlen(pszQuery) >= sizeof(pHead->szQuery)))
    return -1;
  snprintf(pHead->szPath, sizeof(pHead->szPath), "%s", szTarget);
  snprintf(pHead->szQuery, sizeof(pHead->szQuery), "%s", pszQuery != nullptr ? pszQuery : "");
  while ((pszLine = strtok_r(nullptr, "\r\n", &pSave)) != nullptr) {
    char* pszColon = strchr(pszLine, ':');
    if (pszColon == nullptr) return -1;
    *pszColon = '\0';
    const char* pszValue = pszColon + 1;
    while (*pszValue == ' ' || *pszValue == '\t') pszValue++;
    static_Header(pHead, pszLine, pszValue);
  }
  return pHead->nContentLength == -2 ? -1 : 0;
}

void static_Refuse(UiConnection* pConn, int nStatus, const char* pszText) {
  Camtool_UiRespond(pConn, nStatus, "text/plain; charset=utf-8", nullptr, pszText, strlen(pszText));
}

// Owns the socket and pThread. Every path runs down to the cleanup at the end, so an early return
// added here would leak the socket and leave nActive too high.
int static_Serve(Common_ThreadHandle, void* pUser) {
  ConnThread* pThread = (ConnThread*)pUser;
  UiServer* pServer = pThread->pServer;
  UiConnection tConn;
  memset(&tConn, 0, sizeof(tConn));
  tConn.nSock = pThread->nSock;
  tConn.pnStop = pServer->pnStop;
  COMMON_FREE(pThread);
  // A browser that stops reading cannot hold the thread for ever.
  struct timeval tSend = {kUiRequestTimeoutMs / 1000, 0};
  // The timeout is in whole seconds, and zero would mean none at all, so kUiRequestTimeoutMs must
  // stay at 1000 or more.
  setsockopt(tConn.nSock, SOL_SOCKET, SO_SNDTIMEO, &tSend, sizeof(tSend));
  // One buffer for the largest head, the largest body read here, and a terminator.
  char* pBuf = (char*)COMMON_MALLOC(kUiMaxHead + kUiMaxBody + 1);
  int64_t nDeadline = Common_GetTickMs() + kUiRequestTimeoutMs;
  size_t nHave = 0;
  char* pEnd = nullptr;
  while (pBuf != nullptr && pEnd == nullptr && nHave < kUiMaxHead) {
    if (static_WaitReadable(tConn.nSock, nDeadline) != 0) break;
    ssize_t n = recv(tConn.nSock, pBuf + nHave, kUiMaxHead - nHave, 0);
    if (n <= 0) break;
    nHave += (size_t)n;
    pBuf[nHave] = '\0';
    // Searches the whole buffer again each time, because the blank line may arrive split over two
    // reads.
    pEnd = strstr(pBuf, "\r\n\r\n");
  }
  // Only a full buffer without a blank line gets this answer. A client that timed out or hung up
  // is closed without one.
  if (pBuf != nullptr && pEnd == nullptr && nHave >= kUiMaxHead) static_Refuse(&tConn, 431, "request head too long\n");
  if (pEnd != nullptr) {
    size_t nHead = (size_t)(pEnd - pBuf) + 4;
    // The last read may have brought the start of the body: with 420 bytes received and a head of
    // 300, 120 already belong to it.
    size_t nBodyHave = nHave - nHead;
    char* pBody = pBuf + nHead;
    // Ends the text after the last header's line break, so body bytes are never parsed as headers.
    // nHead had to be worked out first.
    pEnd[2] = '\0';
    bool bTokenInQuery = false;
    UiVerdict eVerdict = kUiNoToken;
    if (static_ParseHead(pBuf, &tConn.tHead) != 0) {
      static_Refuse(&tConn, 400, "malformed request\n");
    } else if ((eVerdict = Camtool_UiCheck(&tConn.tHead, pServer->szToken, pServer->nPort, &bTokenInQuery)) !=
               kUiAllowed) {
      char szText[256];
      snprintf(szText, sizeof(szText), "403 Forbidden: %s\n", Camtool_UiVerdictText(eVerdict));
      static_Refuse(&tConn, 403, szText);
    } else if (bTokenInQuery && strcmp(tConn.tHead.szMethod, "GET") == 0 && strcmp(tConn.tHead.szPath, "/") == 0) {
      // The token moves from the address bar into a cookie the page carries
      // from then on, and leaves the browser's history.
      char szName[64], szCookie[256];
      Camtool_UiCookieName(pServer->nPort, szName, sizeof(szName));
      // HttpOnly hides the token from scripts, and SameSite=Strict keeps browsers from sending it
      // with requests that other sites start. The redirect to "/" has no query, so the next
      // request relies on the cookie.
      snprintf(szCookie, sizeof(szCookie), "Set-Cookie: %s=%s; Path=/; HttpOnly; SameSite=Strict\r\nLocation: /\r\n",
               szName, pServer->szToken);
      Camtool_UiRespond(&tConn, 303, "text/plain", szCookie, "", 0);
    } else {
      // A small body is read whole here; a package streams in its handler.
      bool bStream = strcmp(tConn.tHead.szPath, "/api/package") == 0;
      int64_t nWant = tConn.tHead.nContentLength < 0 ? 0 : tConn.tHead.nContentLength;
      if (!bStream && nWant > (int64_t)kUiMaxBody) {
        static_Refuse(&tConn, 413, "request body too long\n");
      } else {
        // Shares the deadline of the head, so head and small body together must arrive within one
        // request timeout.
        while (!bStream && (int64_t)nBodyHave < nWant) {
          if (static_WaitReadable(tConn.nSock, nDeadline) != 0) break;
          ssize_t n = recv(tConn.nSock, pBody + nBodyHave, (size_t)nWant - nBodyHave, 0);
          if (n <= 0) break;
          nBodyHave += (size_t)n;
        }
        pBody[nBodyHave] = '\0';
        tConn.pBody = (const uint8_t*)pBody;
        tConn.nBody = nBodyHave;
        // For a buffered body the handler runs only when exactly the announced bytes are there;
        // otherwise the connection closes without a reply. A streamed one starts with whatever
        // came along with the head, and the handler fetches the rest.
        if (bStream || (int64_t)nBodyHave == nWant) pServer->pfnHandler(&tConn, pServer->pUser);
      }
    }
  }
  COMMON_FREE(pBuf);
  close(tConn.nSock);
  // Must stay the last use of pServer: once the count reaches zero, Run may return and the server
  // be destroyed.
  pServer->nActive--;
  return 0;
}

}  // namespace

int Camtool_UiSend(UiConnection* pConn, const void* pData, size_t nLen) {
  const uint8_t* p = (const uint8_t*)pData;
  while (nLen > 0) {
    // MSG_NOSIGNAL turns a browser that has gone into an error return; a plain send would raise
    // SIGPIPE, which by default ends the process.
    ssize_t n = send(pConn->nSock, p, nLen, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // This is how the send timeout set in static_Serve shows up. The socket gets one more wait of
    // kUiRequestTimeoutMs to become writable before the send is given up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd tPoll = {pConn->nSock, POLLOUT, 0};
      if (poll(&tPoll, 1, kUiRequestTimeoutMs) <= 0) return -1;
      continue;
    }
    if (n <= 0) return -1;
    p += n;
    nLen -= (size_t)n;
  }
  return 0;
}

int Camtool_UiRespond(UiConnection* pConn, int nStatus, const char* pszType, const char* pszExtra, const void* pBody,
                      size_t nLen) {
  char szHead[1024];
  // pszExtra goes in as it is, so each header line in it must end with "\r\n". A head that does
  // not fit szHead sends nothing and returns -1.
  int nHead = snprintf(szHead, sizeof(szHead),
                       "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                       "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
                       "%sConnection: close\r\n\r\n",
                       nStatus, static_StatusText(nStatus), pszType, nLen, pszExtra != nullptr ? pszExtra : "");
  if (nHead <= 0 || (size_t)nHead >= sizeof(szHead)) return -1;
  if (Camtool_UiSend(pConn, szHead, (size_t)nHead) != 0) return -1;
  return nLen > 0 ? Camtool_UiSend(pConn, pBody, nLen) : 0;
}

int Camtool_UiReadBody(UiConnection* pConn, int (*pfnChunk)(const uint8_t* pData, size_t nLen, void* pUser),
                       void* pUser) {
  int64_t nWant = pConn->tHead.nContentLength < 0 ? 0 : pConn->tHead.nContentLength;
  int64_t nDone = 0;
  // Starts with the bytes static_Serve already holds, then reads the socket. Nothing marks them as
  // used, so call this once per request. A nonzero return from pfnChunk stops the reading with -1.
  if (pConn->nBody > 0) {
    size_t nFirst = (int64_t)pConn->nBody > nWant ? (size_t)nWant : pConn->nBody;
    if (pfnChunk(pConn->pBody, nFirst, pUser) != 0) return -1;
    nDone = (int64_t)nFirst;
  }
  uint8_t aPiece[64 * 1024];
  while (nDone < nWant) {
    // The deadline is renewed for each piece, so a large package may take long as long as bytes
    // keep coming.
    int64_t nDeadline = Common_GetTickMs() + kUiRequestTimeoutMs;
    if (static_WaitReadable(pConn->nSock, nDeadline) != 0) return -1;
    // Never asks past the announced length. With 100000 bytes announced and 4000 already held,
    // full reads would bring 65536 and then 30464.
    size_t nAsk = nWant - nDone < (int64_t)sizeof(aPiece) ? (size_t)(nWant - nDone) : sizeof(aPiece);
    ssize_t n = recv(pConn->nSock, aPiece, nAsk, 0);
    if (n <= 0) return -1;
    if (pfnChunk(aPiece, (size_t)n, pUser) != 0) return -1;
    nDone += n;
  }
  return 0;
}

UiServer* Camtool_UiServer_Create(const char* pszAddr, int nPort, const char* pszToken, Camtool_UiHandlerFn pfnHandler,
                                  void* pUser, char* pszError, size_t nErrorSize) {
  int nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int nOn = 1;
  struct sockaddr_in tAddr;
  memset(&tAddr, 0, sizeof(tAddr));
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons((uint16_t)nPort);
  // Expects an address that inet_pton accepts, as Camtool_UiParseListen delivers; the result is
  // not looked at here.
  inet_pton(AF_INET, pszAddr, &tAddr.sin_addr);
  // SO_REUSEADDR has to be set before bind; it lets a restarted server take its port while old
  // connections linger in TIME_WAIT. The chain stops at the first failure, so errno belongs to the
  // call that failed.
  if (nSock < 0 || setsockopt(nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0 ||
      bind(nSock, (struct sockaddr*)&tAddr, sizeof(tAddr)) != 0 || listen(nSock, kUiMaxConnections) != 0) {
    snprintf(pszError, nErrorSize, "cannot listen on %s:%d (%s); name another port with --listen %s:PORT", pszAddr,
             nPort, strerror(errno), pszAddr);
    // Closed only after the message is written, because close may change errno.
    if (nSock >= 0) close(nSock);
    return nullptr;
  }
  UiServer* pServer = (UiServer*)COMMON_CALLOC(1, sizeof(UiServer));
  if (pServer == nullptr) {
    close(nSock);
    snprintf(pszError, nErrorSize, "out of memory");
    return nullptr;
  }
  socklen_t nLen = sizeof(tAddr);
  // Asks the system for the bound address, the only way to learn the port when nPort was 0.
  getsockname(nSock, (struct sockaddr*)&tAddr, &nLen);
  pServer->nListen = nSock;
  pServer->nPort = ntohs(tAddr.sin_port);
  snprintf(pServer->szToken, sizeof(pServer->szToken), "%s", pszToken);
  pServer->pfnHandler = pfnHandler;
  pServer->pUser = pUser;
  pServer->nActive = 0;
  return pServer;
}

int Camtool_UiServer_Port(const UiServer* pServer) { return pServer->nPort; }

void Camtool_UiServer_Run(UiServer* pServer, volatile sig_atomic_t* pnStop) {
  pServer->pnStop = pnStop;
  while (*pnStop == 0) {
    struct pollfd tPoll = {pServer->nListen, POLLIN, 0};
    // The short timeout makes the loop look at the stop flag about five times a second even when
    // nobody connects.
    if (poll(&tPoll, 1, kUiPollMs) <= 0) continue;
    int nSock = accept4(pServer->nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nSock < 0) continue;
    // Only this thread raises nActive, so the limit cannot be overshot between this test and the
    // increment.
    if (pServer->nActive >= kUiMaxConnections) {
      static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(nSock, kBusy, sizeof(kBusy) - 1, MSG_NOSIGNAL);
      close(nSock);
      continue;
    }
    ConnThread* pThread = (ConnThread*)COMMON_MALLOC(sizeof(ConnThread));
    Common_ThreadHandle hThread = nullptr;
    if (pThread == nullptr) {
      close(nSock);
      continue;
    }
    pThread->pServer = pServer;
    pThread->nSock = nSock;
    // Counted before the thread exists, since it may finish and subtract itself before
    // Common_Thread_Create returns. A failed start takes the count back.
    pServer->nActive++;
    if (Common_Thread_Create(&hThread, "camtool_ui_conn", COMMON_THREAD_AUTO_RELEASE, static_Serve, pThread) != 0) {
      pServer->nActive--;
      COMMON_FREE(pThread);
      close(nSock);
    }
  }
  // The threads release themselves and cannot be joined, so the counter is polled instead, for at
  // most kUiDrainMs.
  for (int64_t nEnd = Common_GetTickMs() + kUiDrainMs; pServer->nActive > 0 && Common_GetTickMs() < nEnd;)
    usleep(20 * 1000);
}

void Camtool_UiServer_Destroy(UiServer* pServer) {
  if (pServer == nullptr) return;
  close(pServer->nListen);
  // The token does not stay in freed memory.
  volatile char* p = pServer->szToken;
  // Writing through a volatile pointer keeps the compiler from dropping these stores as useless
  // before the free.
  for (size_t i = 0; i < sizeof(pServer->szToken); i++) p[i] = 0;
  COMMON_FREE(pServer);
}
