// The web page's HTTP server: a listening socket on one address (loopback
// unless told otherwise), a thread per connection (at most
// kUiMaxConnections), one request per connection. Every request must carry
// the access token (cookie, query "token=" or header "X-Camtool-Token"), and
// every request that changes something must come from the page itself (its
// Origin header names this server). The token is never logged.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// The port "camtool ui" listens on unless --listen names another.
constexpr int kUiDefaultPort = 8108;
// Connections served at once (the page holds one for its live updates).
constexpr int kUiMaxConnections = 32;
// Request line and headers; a longer head is refused (431).
constexpr size_t kUiMaxHead = 16 * 1024;
// A request body other than a package.
constexpr size_t kUiMaxBody = 64 * 1024;
// A package uploaded from the browser.
constexpr int64_t kUiMaxPackageBytes = 2LL * 1024 * 1024 * 1024;
// A request that has not arrived whole by then is dropped.
constexpr int kUiRequestTimeoutMs = 30000;
// Random bytes of the access token (printed as twice as many hex digits).
constexpr size_t kUiTokenBytes = 24;
constexpr size_t kUiTokenSize = kUiTokenBytes * 2 + 1;
// The cookie the page carries the token in, named with the port after it
// (cookies do not tell the ports of one host apart).
constexpr const char* kUiCookieName = "camtool_token";
void Camtool_UiCookieName(int nPort, char* pszOut, size_t nSize);

// What the checks need to know of a request.
struct UiRequestHead {
  char szMethod[16];
  char szPath[1024];   // without the query
  char szQuery[1024];  // after "?", or empty
  char szHost[256];
  char szOrigin[256];  // empty when absent
  char szCookie[1024];
  char szTokenHeader[128];
  char szContentType[128];
  char szFileName[256];    // "X-File-Name", decoded from %XX
  int64_t nContentLength;  // -1 when absent
};

// Why a request is refused (403), or kUiAllowed. bTokenInQuery tells that the
// token came in the query (the page then moves it into the cookie).
enum UiVerdict { kUiAllowed, kUiNoToken, kUiWrongToken, kUiForeignOrigin };
UiVerdict Camtool_UiCheck(const UiRequestHead* pHead, const char* pszToken, int nPort, bool* pbTokenInQuery);
// The verdict's reason as the 403 page says it.
const char* Camtool_UiVerdictText(UiVerdict eVerdict);

// "ADDR:PORT" (or "PORT", or "ADDR", IPv4) into its parts; 0, or -1 with the
// message.
int Camtool_UiParseListen(const char* pszText, char* pszAddr, size_t nAddrSize, int* pnPort, char* pszError,
                          size_t nErrorSize);

// A new random token (hex) into pszOut (kUiTokenSize bytes). 0, or -1 when
// the system gives no random bytes.
int Camtool_UiNewToken(char* pszOut);

// One request being answered: the head, and the connection to answer on.
struct UiConnection {
  int nSock;
  UiRequestHead tHead;
  const uint8_t* pBody;  // the body read so far (whole unless the handler streams it)
  size_t nBody;
  volatile sig_atomic_t* pnStop;  // the server stops: long answers end
};

// Writes all of pData; 0, or -1 when the peer is gone.
int Camtool_UiSend(UiConnection* pConn, const void* pData, size_t nLen);
// A whole response with Content-Length and Connection: close. pszExtra:
// more header lines ("Name: value\r\n" each) or null.
int Camtool_UiRespond(UiConnection* pConn, int nStatus, const char* pszType, const char* pszExtra, const void* pBody,
                      size_t nLen);
// Reads the rest of the body (nContentLength bytes in all, pBody's first)
// into pfnChunk, pieces at a time. 0, or -1 when the peer went away or
// pfnChunk said no.
int Camtool_UiReadBody(UiConnection* pConn, int (*pfnChunk)(const uint8_t* pData, size_t nLen, void* pUser),
                       void* pUser);

// Called on the connection's thread for every request that passed the
// checks. A handler that does not know the path answers 404 itself.
typedef void (*Camtool_UiHandlerFn)(UiConnection* pConn, void* pUser);

struct UiServer;
// Binds pszAddr:nPort (0: a free port). The server, or null with the message.
UiServer* Camtool_UiServer_Create(const char* pszAddr, int nPort, const char* pszToken, Camtool_UiHandlerFn pfnHandler,
                                  void* pUser, char* pszError, size_t nErrorSize);
// The port it listens on.
int Camtool_UiServer_Port(const UiServer* pServer);
// Accepts and serves until *pnStop becomes non-zero; then waits (a few
// seconds at most) for the connections' threads to end.
void Camtool_UiServer_Run(UiServer* pServer, volatile sig_atomic_t* pnStop);
void Camtool_UiServer_Destroy(UiServer* pServer);
