// module-sim: plays the camera's other modules on 127.0.0.1:10009 with the
// module frame, one request per connection, from a JSON identity file (or a
// built-in identity). Fault options make it silent, slow or broken on purpose.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/memory.h"
#include "common/strings.h"
#include "message/json_path.h"
#include "sim_modules.h"
#include "tools/cli/cli.h"
#include "wire/frame.h"

namespace {

constexpr int kSimDefaultPort = 10009;
// Loopback, so only programs on this machine can connect unless --address names another interface.
constexpr char kSimDefaultAddress[] = "127.0.0.1";
// Connections served at once; more wait in the listen queue.
constexpr int kSimMaxConnections = 1000;
// Asked of listen(); the system may cap it lower. Connections wait here while all slots are taken.
constexpr int kSimListenBacklog = 512;
// Largest request payload (nBodyLen) taken; a longer one closes the connection.
constexpr int32_t kSimMaxRequestBody = 64 * 1024;
// A connection that has not sent its whole request by then is closed.
constexpr int64_t kSimIdleMs = 30000;
// Largest identity file read.
constexpr long kSimMaxIdentityBytes = 1024 * 1024;
// Fault options may name this many resources with --only.
constexpr int kSimMaxOnly = 16;
// Shared by --set and --set-int, which fill the same list.
constexpr int kSimMaxSets = 64;

// Sent as it stands, without a frame header and without its closing zero.
const char kGarbage[] = "HTTP/1.0 500 not a module frame\r\n\r\n";
// An array rather than a pointer, so sizeof counts the closing zero: 21 characters give the 22
// payload bytes that the frame header announces.
const char kBadJson[] = "<html>not JSON</html>";

// CLOSE_NEVER is 0, so clearing g_tOpt selects it. The two later stages cut a real reply short;
// CLOSE_AFTER_REQUEST sends nothing at all.
enum CloseEarly { CLOSE_NEVER, CLOSE_AFTER_REQUEST, CLOSE_IN_HEADER, CLOSE_IN_BODY };

// The command line as read: static_Sim_ParseArgs fills it before anything else runs, and the rest
// of the program only reads it. Zero in a fault field means that the fault is off.
struct SimOptions {
  const char* pszIdentity;
  const char* pszAddress;
  int nPort;
  const char* pszLog;
  int nOkCode;
  int bSilent;
  int nDelayMs;
  int nDripMs;
  int bGarbage;
  int bBadJson;
  int bOversize;
  CloseEarly eClose;
  const char* apszOnly[kSimMaxOnly];
  int nOnly;
  // apszSet[i] and abSetInt[i] belong together: the PATH=VALUE text, and whether its value is an
  // integer.
  const char* apszSet[kSimMaxSets];
  int abSetInt[kSimMaxSets];
  int nSets;
};

// A connection goes from CONN_FREE to CONN_READ when accepted, to CONN_WAIT once its answer is
// ready, and back to CONN_FREE when closed. CONN_WAIT sleeps until nDue, CONN_WRITE until the
// socket takes more bytes; a dripped reply returns to CONN_WAIT after each byte but the last.
// CONN_SILENT has no time limit: it lasts until the peer closes or the socket fails.
enum ConnPhase { CONN_FREE, CONN_READ, CONN_SILENT, CONN_WAIT, CONN_WRITE };

// One slot of g_aConn. It owns fd, pIn and pOut, which static_Sim_Close releases together. A null
// pIn also means that the header is still being read.
struct SimConn {
  int fd;
  ConnPhase ePhase;
  uint8_t aHead[kFrameHeaderSize];
  int nHeadGot;
  char* pIn;  // extension and payload, plus a zero byte
  int nInWant;
  int nInGot;
  char* pOut;
  int nOutLen;  // bytes to send before closing
  int nOutSent;
  int64_t nDue;  // ms: idle limit while reading, answer time, next drip byte
  bool bDrip;    // one byte at a time
};

SimOptions g_tOpt;
JsonNode* g_pState = nullptr;
FILE* g_pLog = nullptr;
SimConn g_aConn[kSimMaxConnections];
// Entry 0 is the listening socket, hence one more than there are connections.
struct pollfd g_aPoll[kSimMaxConnections + 1];

const char kHelp[] =
    "usage: module-sim [OPTION]...\n"
    "Plays the camera's other modules (core, network, web, ONVIF, media server) on\n"
    "127.0.0.1:10009: one framed JSON request and one framed reply per connection.\n"
    "\n"
    "  --identity FILE     identity and module state (JSON, the layout of\n"
    "                      --print-identity); default: the built-in identity\n"
    "  --print-identity    print the built-in identity and exit\n"
    "  --set PATH=TEXT     set a text in the state, e.g. Version/SerialNumber=SN1\n"
    "  --set-int PATH=N    set an integer, e.g. Webserver/HttpPort=8080\n"
    "  --address ADDR      listen address (default 127.0.0.1)\n"
    "  --port N            listen port (default 10009)\n"
    "  --log FILE          append each request's text as received, one line each\n"
    "                      (\"-\": standard output)\n"
    "\n"
    "Faults (for every request, or only for those named with --only):\n"
    "  --only URI          apply the options below only to requests for URI\n"
    "                      (repeatable, compared without regard to case)\n"
    "  --code N            answer accepted requests with \"/Header/Code\" N (default 0)\n"
    "  --silent            read the request and never answer\n"
    "  --delay MS          answer MS milliseconds late\n"
    "  --drip MS           send the reply one byte at a time, MS milliseconds apart\n"
    "  --garbage           answer with bytes that are not a module frame\n"
    "  --bad-json          answer with a good frame whose text is not JSON\n"
    "  --oversize          answer with a header announcing 2147483647 payload bytes\n"
    "  --close-early WHEN  close instead of answering: \"request\" (after reading it),\n"
    "                      \"header\" (after half the reply header), \"body\" (after\n"
    "                      the header and half the payload)\n"
    "  --help              this text\n"
    "  --version           the version of this build\n"
    "\n"
    "A request that gets no real answer (silent, garbage, bad-json, oversize,\n"
    "close-early request) changes nothing. Refused or unknown requests are\n"
    "answered with \"/Header/Code\" -1.\n";

// Keys start at 1 because Cli_Next keeps 0 and negative values for its own results.
enum Key {
  kKeyIdentity = 1,
  kKeyPrintIdentity,
  kKeySet,
  kKeySetInt,
  kKeyAddress,
  kKeyPort,
  kKeyLog,
  kKeyOnly,
  kKeyCode,
  kKeySilent,
  kKeyDelay,
  kKeyDrip,
  kKeyGarbage,
  kKeyBadJson,
  kKeyOversize,
  kKeyCloseEarly
};

// A new option needs a key, a row here, a line in kHelp and a branch in static_Sim_Option. Without
// that branch it is accepted and has no effect, since the function then returns 0.
constexpr CliOption kOptions[] = {
    {"identity", kCliValue, kKeyIdentity},
    {"print-identity", kCliNoValue, kKeyPrintIdentity},
    {"set", kCliValue, kKeySet},
    {"set-int", kCliValue, kKeySetInt},
    {"address", kCliValue, kKeyAddress},
    {"port", kCliValue, kKeyPort},
    {"log", kCliValue, kKeyLog},
    {"only", kCliValue, kKeyOnly},
    {"code", kCliValue, kKeyCode},
    {"silent", kCliNoValue, kKeySilent},
    {"delay", kCliValue, kKeyDelay},
    {"drip", kCliValue, kKeyDrip},
    {"garbage", kCliNoValue, kKeyGarbage},
    {"bad-json", kCliNoValue, kKeyBadJson},
    {"oversize", kCliNoValue, kKeyOversize},
    {"close-early", kCliValue, kKeyCloseEarly},
};

const CliCommand kCommand = {"module-sim", kHelp, kOptions, Cli_Count(kOptions), false, nullptr};

// Reads a whole decimal number from nMin to 0x7fffffff. The entire text must be used up: "12"
// gives 12, while "12x" and "" give -1. *pn is written only on success.
int static_Sim_Number(const char* psz, int nMin, int* pn) {
  char* pszEnd = nullptr;
  long n = psz ? strtol(psz, &pszEnd, 10) : 0;
  if (psz == nullptr || *psz == '\0' || *pszEnd != '\0' || n < nMin || n > 0x7fffffff) return -1;
  *pn = (int)n;
  return 0;
}

// One option's value into g_tOpt. 0, or -1 when the value is not one the option takes.
int static_Sim_Option(int nKey, const char* v) {
  if (nKey == kKeySilent) g_tOpt.bSilent = 1;
  if (nKey == kKeyGarbage) g_tOpt.bGarbage = 1;
  if (nKey == kKeyBadJson) g_tOpt.bBadJson = 1;
  if (nKey == kKeyOversize) g_tOpt.bOversize = 1;
  if (nKey == kKeyIdentity) g_tOpt.pszIdentity = v;
  if (nKey == kKeyAddress) g_tOpt.pszAddress = v;
  if (nKey == kKeyLog) g_tOpt.pszLog = v;
  // 0 is allowed and lets the system choose. 70000 passes static_Sim_Number and is refused by the
  // second test.
  if (nKey == kKeyPort) return static_Sim_Number(v, 0, &g_tOpt.nPort) != 0 || g_tOpt.nPort > 65535 ? -1 : 0;
  if (nKey == kKeyDelay) return static_Sim_Number(v, 0, &g_tOpt.nDelayMs);
  if (nKey == kKeyDrip) return static_Sim_Number(v, 0, &g_tOpt.nDripMs);
  if (nKey == kKeyCode) {
    // Negative codes are accepted here, unlike the counts and times above.
    char* pszEnd = nullptr;
    g_tOpt.nOkCode = (int)strtol(v, &pszEnd, 10);
    return *v == '\0' || *pszEnd != '\0' ? -1 : 0;
  }
  if (nKey == kKeyCloseEarly) {
    // CLOSE_NEVER doubles as the mark of an unknown word, which the return below turns into an
    // error.
    g_tOpt.eClose = !strcmp(v, "request")  ? CLOSE_AFTER_REQUEST
                    : !strcmp(v, "header") ? CLOSE_IN_HEADER
                    : !strcmp(v, "body")   ? CLOSE_IN_BODY
                                           : CLOSE_NEVER;
    return g_tOpt.eClose == CLOSE_NEVER ? -1 : 0;
  }
  if (nKey == kKeyOnly) {
    // A 17th --only is an error rather than silently dropped. Only the pointer is stored, not a
    // copy of the text.
    if (g_tOpt.nOnly == kSimMaxOnly) return -1;
    g_tOpt.apszOnly[g_tOpt.nOnly++] = v;
  }
  if (nKey == kKeySet || nKey == kKeySetInt) {
    // The '=' is required here because static_Sim_LoadState splits the text there without testing
    // for it again.
    if (g_tOpt.nSets == kSimMaxSets || strchr(v, '=') == nullptr) return -1;
    // Must come before the next line, which moves nSets on.
    g_tOpt.abSetInt[g_tOpt.nSets] = nKey == kKeySetInt;
    g_tOpt.apszSet[g_tOpt.nSets++] = v;
  }
  return 0;
}

// 0 to run, 1 to exit successfully (help, version, identity), else the
// usage error's exit status (above 1).
int static_Sim_ParseArgs(int argc, char** argv) {
  memset(&g_tOpt, 0, sizeof(g_tOpt));
  g_tOpt.pszAddress = kSimDefaultAddress;
  g_tOpt.nPort = kSimDefaultPort;
  CliScan tScan;
  Cli_Begin(&tScan, &kCommand, argc, argv);
  for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    // A status of 0 becomes 1 because 0 tells main to keep running; main turns the 1 back into 0.
    if (nKey == kCliExit) return Cli_ExitStatus(&tScan) == 0 ? 1 : Cli_ExitStatus(&tScan);
    // Answered at once, so options after it are not read, and neither --identity nor --set alters
    // what is printed.
    if (nKey == kKeyPrintIdentity) {
      fputs(SimModules_DefaultIdentity(), stdout);
      return 1;
    }
    if (static_Sim_Option(nKey, Cli_Value(&tScan)) != 0) {
      fprintf(stderr, "module-sim: --%s: bad value \"%s\"\n", Cli_Name(&tScan), Cli_Value(&tScan));
      return kCliExitUsage;
    }
  }
  return Cli_NoOperands(&tScan);
}

// The whole file as zero-terminated text, which the caller frees with COMMON_FREE. Null when it
// cannot be opened, memory runs out, or it is too large.
char* static_Sim_ReadFile(const char* pszPath) {
  FILE* f = fopen(pszPath, "rb");
  if (f == nullptr) return nullptr;
  char* pBuf = (char*)COMMON_MALLOC(kSimMaxIdentityBytes + 1);
  // Asks for one byte more than the limit, to tell a full file from one that is too long: 1048576
  // bytes are accepted and leave room for the zero, while reading 1048577 means refusal.
  size_t n = pBuf ? fread(pBuf, 1, kSimMaxIdentityBytes + 1, f) : 0;
  fclose(f);
  if (pBuf == nullptr || n > (size_t)kSimMaxIdentityBytes) {
    COMMON_FREE(pBuf);
    return nullptr;
  }
  pBuf[n] = '\0';
  return pBuf;
}

// Builds g_pState from the identity file or the built-in text, then applies the --set and
// --set-int entries in command line order. Returns -1, with a message printed, at the first
// failure.
int static_Sim_LoadState(void) {
  char* pszFile = g_tOpt.pszIdentity ? static_Sim_ReadFile(g_tOpt.pszIdentity) : nullptr;
  if (g_tOpt.pszIdentity != nullptr && pszFile == nullptr) {
    fprintf(stderr, "module-sim: %s: cannot read (or larger than %ld bytes)\n", g_tOpt.pszIdentity,
            kSimMaxIdentityBytes);
    return -1;
  }
  g_pState = SimModules_Load(pszFile ? pszFile : SimModules_DefaultIdentity());
  COMMON_FREE(pszFile);
  if (g_pState == nullptr) {
    fprintf(stderr, "module-sim: %s: not a JSON object\n", g_tOpt.pszIdentity);
    return -1;
  }
  for (int i = 0; i < g_tOpt.nSets; ++i) {
    char szPath[256];
    // Splits at the first '=', so the value may hold more of them: "Version/Web=a=b" sets
    // Version/Web to "a=b".
    const char* pszEq = strchr(g_tOpt.apszSet[i], '=');
    size_t nPath = (size_t)(pszEq - g_tOpt.apszSet[i]);
    if (nPath >= sizeof(szPath)) nPath = sizeof(szPath) - 1;
    memcpy(szPath, g_tOpt.apszSet[i], nPath);
    szPath[nPath] = '\0';
    if (SimModules_Set(g_pState, szPath, pszEq + 1, g_tOpt.abSetInt[i]) != 0) {
      fprintf(stderr, "module-sim: cannot set \"%s\"\n", g_tOpt.apszSet[i]);
      return -1;
    }
  }
  return 0;
}

// The listening socket, or -1 with the reason printed.
int static_Sim_Listen(void) {
  struct sockaddr_in tAddr;
  memset(&tAddr, 0, sizeof(tAddr));
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons((uint16_t)g_tOpt.nPort);
  // Takes a dotted numeric address only; a host name such as "localhost" is refused.
  if (inet_pton(AF_INET, g_tOpt.pszAddress, &tAddr.sin_addr) != 1) {
    fprintf(stderr, "module-sim: %s: not an IPv4 address\n", g_tOpt.pszAddress);
    return -1;
  }
  // Non-blocking, so that static_Sim_Accept can accept until nothing is waiting without stopping
  // the other connections.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int nOn = 1;
  // SO_REUSEADDR lets a restarted simulator bind while connections of the last run are still in
  // TIME_WAIT. The chain stops at the first failing call, so errno is that call's, and it is
  // printed before close() could change it.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0 ||
      bind(fd, (struct sockaddr*)&tAddr, sizeof(tAddr)) != 0 || listen(fd, kSimListenBacklog) != 0) {
    fprintf(stderr, "module-sim: %s:%d: %s\n", g_tOpt.pszAddress, g_tOpt.nPort, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Ends a connection and clears its slot. static_Sim_Accept sets only fd, ePhase and nDue, so the
// counters and buffer pointers of the next connection must be zero already.
void static_Sim_Close(SimConn* c) {
  close(c->fd);
  COMMON_FREE(c->pIn);
  COMMON_FREE(c->pOut);
  memset(c, 0, sizeof(*c));
  c->fd = -1;
  c->ePhase = CONN_FREE;
}

// Whether the fault options apply to a request for pszUri.
bool static_Sim_Faulty(const char* pszUri) {
  if (g_tOpt.nOnly == 0) return true;
  for (int i = 0; i < g_tOpt.nOnly; ++i) {
    if (Common_StrCaseCmp(g_tOpt.apszOnly[i], pszUri) == 0) return true;
  }
  return false;
}

// The reply frame to the request's header: the same header with nBodyLen set
// to the text's length plus one and nExtLen 0, then the text and its zero.
bool static_Sim_Frame(SimConn* c, const char* pszText, int32_t nBodyLen) {
  // The bytes sent follow from pszText, the length announced from nBodyLen. They agree except for
  // --oversize, which announces far more than it sends.
  int nText = (int)strlen(pszText);
  c->pOut = (char*)COMMON_MALLOC(kFrameHeaderSize + nText + 1);
  // pOut stays null, which static_Sim_Answer takes as a reason to close.
  if (c->pOut == nullptr) return false;
  FrameHeader t;
  Update_Frame_Read(c->aHead, &t);
  t.nBodyLen = nBodyLen;
  t.nExtLen = 0;
  Update_Frame_Write(&t, (uint8_t*)c->pOut);
  memcpy(c->pOut + kFrameHeaderSize, pszText, nText + 1);
  c->nOutLen = (int)kFrameHeaderSize + nText + 1;
  return true;
}

// A whole request is in: log it, decide the answer, and start sending it.
void static_Sim_Answer(SimConn* c, int64_t nNow) {
  // The payload follows the extension in pIn. With 4 extension bytes and 50 payload bytes, the
  // text starts at pIn + 4 and static_Sim_Read has put its zero at pIn[54].
  const char* pszText = c->pIn + c->aHead[kFrameOffExtLen];
  // Logged before parsing and before any fault is chosen, so unanswered requests appear too. The
  // flush lets a reader follow the log while the simulator runs.
  if (g_pLog != nullptr) {
    fprintf(g_pLog, "%s\n", pszText);
    fflush(g_pLog);
  }
  JsonNode* pReq = Common_Json_Parse(pszText, nullptr, nullptr);
  const char* pszUri = nullptr;
  Common_Json_GetItemValue(pReq, -1, "Header/Uri", nullptr, &pszUri, nullptr, nullptr);
  bool bFaulty = static_Sim_Faulty(pszUri);
  bool bAnswered = false;
  // The first matching fault wins: --silent with --garbage is silent. Only the last branch calls
  // SimModules_Answer, the one place where a request can change g_pState.
  if (bFaulty && g_tOpt.bSilent) {
    c->ePhase = CONN_SILENT;
  } else if (bFaulty && g_tOpt.eClose == CLOSE_AFTER_REQUEST) {
  } else if (bFaulty && g_tOpt.bGarbage) {
    c->pOut = COMMON_STRDUP(kGarbage);
    c->nOutLen = c->pOut ? (int)strlen(kGarbage) : 0;
  } else if (bFaulty && g_tOpt.bBadJson) {
    static_Sim_Frame(c, kBadJson, (int32_t)sizeof(kBadJson));
  } else if (bFaulty && g_tOpt.bOversize) {
    static_Sim_Frame(c, "{\"Header\":", 0x7fffffff);
  } else {
    // --code reaches only requests the faults apply to; others get 0 when accepted.
    JsonNode* pReply = SimModules_Answer(g_pState, pReq, bFaulty ? g_tOpt.nOkCode : 0);
    char* pszReply = pReply ? Common_Json_PrintUnformatted(pReply, nullptr) : nullptr;
    if (pszReply != nullptr) bAnswered = static_Sim_Frame(c, pszReply, (int32_t)strlen(pszReply) + 1);
    COMMON_FREE(pszReply);
    Common_Json_Delete(pReply);
  }
  Common_Json_Delete(pReq);
  // Must come before the test of pOut, which is null for a silent connection and would close it.
  if (c->ePhase == CONN_SILENT) return;
  // Reached by --close-early request, by a failed allocation, and when no reply could be built for
  // the request.
  if (c->pOut == nullptr) {
    static_Sim_Close(c);
    return;
  }
  // The reply is complete in pOut and any change is already made; only the count to send shrinks.
  // bAnswered keeps the other faults' bytes whole.
  if (bAnswered && bFaulty && g_tOpt.eClose == CLOSE_IN_HEADER) c->nOutLen = (int)kFrameHeaderSize / 2;
  if (bAnswered && bFaulty && g_tOpt.eClose == CLOSE_IN_BODY) {
    // The header still announces the full length: of 100 payload bytes, 50 are sent before the
    // close.
    c->nOutLen = (int)kFrameHeaderSize + (c->nOutLen - (int)kFrameHeaderSize) / 2;
  }
  // Nothing is sent from here. static_Sim_Run calls static_Sim_Write once nDue has come, which
  // without --delay is in its next round.
  c->ePhase = CONN_WAIT;
  c->nDue = nNow + (bFaulty ? g_tOpt.nDelayMs : 0);
  c->bDrip = bFaulty && g_tOpt.nDripMs > 0;
}

// Takes what the socket holds until it runs dry, the request is complete, or the connection ends.
// Each pass picks its target from the state: a throwaway buffer when silent, the header while pIn
// is null, then the rest.
void static_Sim_Read(SimConn* c, int64_t nNow) {
  for (;;) {
    char aSink[512];
    char* pTo;
    int nWant;
    if (c->ePhase == CONN_SILENT) {
      // Bytes sent to a silent connection are read and dropped; left in the socket they would wake
      // poll at once, over and over. Reading is also how the peer's close is noticed.
      pTo = aSink, nWant = (int)sizeof(aSink);
    } else if (c->pIn == nullptr) {
      // Asks only for what the header still lacks, so no byte of the extension or payload ends up
      // in aHead.
      pTo = (char*)c->aHead + c->nHeadGot, nWant = (int)kFrameHeaderSize - c->nHeadGot;
    } else {
      pTo = c->pIn + c->nInGot, nWant = c->nInWant - c->nInGot;
    }
    ssize_t n = recv(c->fd, pTo, nWant, 0);
    // Nothing is lost by returning: poll reports the socket again as long as bytes are waiting.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // 0 means that the peer has closed its sending side; a request cut off there gets no answer.
    if (n <= 0) {
      static_Sim_Close(c);
      return;
    }
    if (c->ePhase == CONN_SILENT) continue;
    if (c->pIn == nullptr) {
      c->nHeadGot += (int)n;
      if (c->nHeadGot < (int)kFrameHeaderSize) continue;
      FrameHeader t;
      Update_Frame_Read(c->aHead, &t);
      // Tested before the allocation below, whose size comes from the received header.
      if (!Update_Frame_IsValid(&t) || t.nBodyLen > kSimMaxRequestBody) {
        static_Sim_Close(c);
        return;
      }
      c->nInWant = (int)t.nExtLen + t.nBodyLen;
      c->pIn = (char*)COMMON_MALLOC(c->nInWant + 1);
      if (c->pIn == nullptr) {
        static_Sim_Close(c);
        return;
      }
      continue;
    }
    c->nInGot += (int)n;
    if (c->nInGot < c->nInWant) continue;
    c->pIn[c->nInWant] = '\0';
    // May have closed the connection and cleared the slot, so c is not used after it. Further
    // bytes from the peer are not read as a second request.
    static_Sim_Answer(c, nNow);
    return;
  }
}

// Sends what is due, then closes. The close marks the end of the exchange, also for replies cut
// short on purpose.
void static_Sim_Write(SimConn* c, int64_t nNow) {
  if (nNow < c->nDue) return;
  while (c->nOutSent < c->nOutLen) {
    int nChunk = c->bDrip ? 1 : c->nOutLen - c->nOutSent;
    // MSG_NOSIGNAL turns a vanished peer into an error return, which leaves the loop and closes
    // the connection.
    ssize_t n = send(c->fd, c->pOut + c->nOutSent, nChunk, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The socket's buffer is full: go on when poll reports room, from nOutSent.
      c->ePhase = CONN_WRITE;
      return;
    }
    if (n <= 0) break;
    c->nOutSent += (int)n;
    // No pause after the last byte. Three bytes at --drip 100 leave at about 0, 100 and 200 ms,
    // and the close follows the third directly.
    if (c->bDrip && c->nOutSent < c->nOutLen) {
      c->ePhase = CONN_WAIT;
      c->nDue = nNow + g_tOpt.nDripMs;
      return;
    }
  }
  static_Sim_Close(c);
}

// Accepts into free slots until no connection waits or no slot is left; the rest stay in the
// listen queue.
void static_Sim_Accept(int fdListen, int64_t nNow) {
  for (int i = 0; i < kSimMaxConnections; ++i) {
    if (g_aConn[i].ePhase != CONN_FREE) continue;
    int fd = accept4(fdListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    g_aConn[i].fd = fd;
    g_aConn[i].ePhase = CONN_READ;
    // Set once and not moved on by arriving bytes, so it covers the whole request and not the gap
    // between two reads.
    g_aConn[i].nDue = nNow + kSimIdleMs;
  }
}

// The event loop, all in one thread. Each round lists the open connections for poll, sleeps until
// a socket is ready or the earliest nDue, serves each listed connection, then accepts new ones. It
// returns only when poll fails.
int static_Sim_Run(int fdListen) {
  for (int i = 0; i < kSimMaxConnections; ++i) static_Sim_Close(&g_aConn[i]);
  int nLive = 0;
  for (;;) {
    int64_t nNow = Common_GetTickMs();
    int64_t nWake = nNow + kSimIdleMs;
    int nFds = 0;
    // With every slot taken the listening socket is watched for nothing; otherwise waiting
    // connections would wake poll at once each round.
    g_aPoll[nFds++] = {fdListen, (short)(nLive < kSimMaxConnections ? POLLIN : 0), 0};
    int aIndex[kSimMaxConnections];
    for (int i = 0; i < kSimMaxConnections; ++i) {
      SimConn* c = &g_aConn[i];
      if (c->ePhase == CONN_FREE) continue;
      // A waiting connection asks for no events, since its nDue decides when it goes on.
      short nEvents = c->ePhase == CONN_WRITE ? POLLOUT : (c->ePhase == CONN_WAIT ? 0 : POLLIN);
      if (c->ePhase == CONN_WAIT || c->ePhase == CONN_READ) nWake = c->nDue < nWake ? c->nDue : nWake;
      // Free slots are skipped, so poll entries and slots number differently. With slots 0 and 5
      // open, poll entries 1 and 2 lead through aIndex[0] and aIndex[1] back to 0 and 5.
      aIndex[nFds - 1] = i;
      g_aPoll[nFds++] = {c->fd, nEvents, 0};
    }
    // A deadline 40 ms ahead gives 40; one already past gives 0, so poll only looks and returns.
    int nTimeout = nWake > nNow ? (int)(nWake - nNow) : 0;
    // After an interrupted poll the round goes on: each revents was set to 0 above, so only
    // deadlines are acted on.
    if (poll(g_aPoll, nFds, nTimeout) < 0 && errno != EINTR) {
      fprintf(stderr, "module-sim: poll: %s\n", strerror(errno));
      return 1;
    }
    // Read again after the sleep; with the old time, the deadline just slept for would still seem
    // to lie ahead.
    nNow = Common_GetTickMs();
    for (int k = 1; k < nFds; ++k) {
      SimConn* c = &g_aConn[aIndex[k - 1]];
      short nRev = g_aPoll[k].revents;
      if (c->ePhase == CONN_WAIT || c->ePhase == CONN_WRITE) {
        // Any event counts, errors included: send then fails and static_Sim_Write closes the
        // connection.
        if (c->ePhase == CONN_WRITE ? nRev != 0 : nNow >= c->nDue) static_Sim_Write(c, nNow);
      } else if (nRev != 0) {
        static_Sim_Read(c, nNow);
      } else if (c->ePhase == CONN_READ && nNow >= c->nDue) {
        static_Sim_Close(c);
      }
    }
    // Comes after the connections are served, so slots freed in this round can be used at once.
    if (g_aPoll[0].revents & POLLIN) static_Sim_Accept(fdListen, nNow);
    nLive = 0;
    for (int i = 0; i < kSimMaxConnections; ++i) nLive += g_aConn[i].ePhase != CONN_FREE;
  }
}

}  // namespace

// State and log are prepared before the socket is opened, so a bad identity file or log path ends
// the program without taking the port.
int main(int argc, char** argv) {
  int nArgs = static_Sim_ParseArgs(argc, argv);
  if (nArgs != 0) return nArgs == 1 ? 0 : nArgs;
  if (static_Sim_LoadState() != 0) return 1;
  if (g_tOpt.pszLog != nullptr) {
    // Append mode keeps what earlier runs logged.
    g_pLog = !strcmp(g_tOpt.pszLog, "-") ? stdout : fopen(g_tOpt.pszLog, "a");
    if (g_pLog == nullptr) {
      fprintf(stderr, "module-sim: %s: %s\n", g_tOpt.pszLog, strerror(errno));
      return 1;
    }
  }
  // The sockets already use MSG_NOSIGNAL; this also covers writes to standard output or error when
  // a pipe there has lost its reader.
  signal(SIGPIPE, SIG_IGN);
  int fdListen = static_Sim_Listen();
  if (fdListen < 0) return 1;
  // With --port 0 the system picks the port; say which.
  struct sockaddr_in tBound;
  socklen_t nBound = sizeof(tBound);
  int nPort = getsockname(fdListen, (struct sockaddr*)&tBound, &nBound) == 0 ? ntohs(tBound.sin_port) : g_tOpt.nPort;
  // Goes to standard error, which keeps standard output for "--log -". The socket is listening by
  // now, so a script that waits for this line can connect.
  fprintf(stderr, "module-sim: listening on %s:%d\n", g_tOpt.pszAddress, nPort);
  return static_Sim_Run(fdListen);
}
