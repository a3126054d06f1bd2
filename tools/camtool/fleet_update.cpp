// camtool update: the package check, the cameras' discovery and board
// types, the TFTP servers (one per local address that reaches cameras, each
// on its own thread), and one event loop that runs every camera's HTTP
// exchanges (start, polls, cancel) over non-blocking sockets.
#include "tools/camtool/fleet_update.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/memory.h"
#include "common/net.h"
#include "common/thread.h"
#include "message/digest.h"
#include "message/http.h"
#include "message/json_path.h"
#include "tools/camtool/camera_history.h"
#include "tools/camtool/camtool.h"
#include "tools/camtool/device_config.h"
#include "tools/camtool/discovery.h"
#include "tools/camtool/tftp_server.h"
#include "tools/camtool/update_report.h"
#include "update/board_type.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/signature_keys.h"

namespace {

// Several numbers in this text are constants or tests in the code: the --time range is that of
// Camtool_ParseTime, its default is kDiscoverDefaultMs (2000 ms), the limit of cameras is
// kUpdateMaxDevices and the number of missed polls is kUpdateMaxMissedPolls. Change them together.
const char kHelpUpdate[] =
    "NAME\n"
    "    camtool update - install a firmware package on one or many cameras\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool update PACKAGE DEVICE... [--iface NAME] [--force]\n"
    "                   [--ftp URL | --local PATH] [--time SECONDS] [--pubkey FILE]\n"
    "                   [--hosts LIST] [--report FILE]\n"
    "    camtool update PACKAGE --retry REPORT [--report FILE] [OPTION]...\n"
    "\n"
    "DESCRIPTION\n"
    "    Checks PACKAGE as the camera will (its structure and every item's MD5,\n"
    "    like \"pkgtool verify\") and refuses a broken one before any camera is\n"
    "    touched. Then finds every DEVICE (a MAC address or an IPv4 address, as\n"
    "    \"camtool discover\" lists them) with one discovery broadcast, and starts\n"
    "    the update on all of them at once.\n"
    "\n"
    "    By default camtool serves PACKAGE itself over TFTP, on a free UDP port of\n"
    "    the IPv4 address of each interface that reaches cameras (one server per\n"
    "    64 cameras), and tells each camera the address of its own interface.\n"
    "    Each session is then polled once a second, and four times a second once\n"
    "    the camera has the whole package, until the camera reports its end. The\n"
    "    camera's service answers no poll while it fetches the package; over TFTP\n"
    "    the bar follows the fetch as camtool serves it.\n"
    "\n"
    "    A DEVICE that does not answer the discovery is reported absent (a\n"
    "    failure) and the others are updated all the same: a camera that is off\n"
    "    must not hold up the rest of a site. Run again for the cameras that\n"
    "    failed: --report writes the results to a file, and --retry of that\n"
    "    file updates only the cameras that did not end ok.\n"
    "\n"
    "    Cameras behind a router do not hear the broadcast: --hosts names the\n"
    "    addresses to ask by unicast as well (see camtool discover --help). Such\n"
    "    a camera fetches the package through its gateway from the address of\n"
    "    this machine that the connection to it went out from.\n"
    "\n"
    "    Board type: a camera's board type is the first four characters of its\n"
    "    serial number read as hexadecimal (no serial number: 0, which takes every\n"
    "    package). A camera whose board type is not in PACKAGE's board-type table\n"
    "    is refused (and counts as failed); --force starts it anyway. The camera\n"
    "    checks the board type itself too, and refuses the package unless its own\n"
    "    board type (a boardtype.txt beside the package on the camera overrides\n"
    "    the serial number) is in the table.\n"
    "\n"
    "    On a terminal, one progress bar per camera is redrawn in place (with more\n"
    "    cameras than the screen has rows: those still running, and one line for\n"
    "    the rest); otherwise one line is printed per camera and change (stage or\n"
    "    percent). A table ends the run: device, address, result (ok, failed,\n"
    "    cancelled, refused, absent), time and reason. The reason is what the\n"
    "    camera recorded (camtool history): the item and the cause of a failure,\n"
    "    how many items a cancelled session wrote (\"cancelled, N of M items\n"
    "    written\"), or that the package was installed before the cancel reached\n"
    "    the camera (then the result is ok). A camera that restarts during the\n"
    "    update is reported at once, failed, with the item it was writing; a\n"
    "    camera whose last update was interrupted is named before it is updated\n"
    "    again.\n"
    "\n"
    "    Ctrl-C (or SIGTERM) cancels every session this run started (DELETE on\n"
    "    the session) and follows them for up to 15 s to their end; a camera\n"
    "    ends a session only after its current step, so one that is fetching\n"
    "    the package finishes the fetch first (and then writes nothing). A\n"
    "    second Ctrl-C leaves at once.\n"
    "\n"
    "OPTIONS\n"
    "    --iface NAME    discover (and serve) on interface NAME only\n"
    "    --force         start cameras whose board type the package does not list\n"
    "    --ftp URL       the cameras fetch the package from an FTP server instead:\n"
    "                    ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH (PATH relative to\n"
    "                    the login folder, %2F at its start for an absolute one;\n"
    "                    %XX escapes in USER, PASSWORD and PATH). The file there\n"
    "                    must be PACKAGE: the cameras compare its MD5 with PACKAGE's.\n"
    "                    The password is never printed. A password in the URL can\n"
    "                    be seen by other users of this machine: give USER only and\n"
    "                    put the password in the environment variable\n"
    "                    CAMTOOL_FTP_PASSWORD instead.\n"
    "    --local PATH    the package is already on each camera at PATH (absolute);\n"
    "                    PACKAGE is the local copy it is checked against\n"
    "    --time SECONDS  how long the discovery waits for the cameras, 0.1 to 60\n"
    "                    (default 2); it ends once every DEVICE has answered\n"
    "    --pubkey FILE   PACKAGE must also carry a valid signature by the public\n"
    "                    key in FILE (made by pkgtool keygen), as a camera that\n"
    "                    trusts that key requires; otherwise nothing is sent\n"
    "    --hosts LIST    also look for the cameras by unicast at these addresses:\n"
    "                    addresses, ranges, CIDR blocks or files, comma-separated\n"
    "                    (as camtool discover --hosts takes them); each address\n"
    "                    that gives no answer is named on standard error\n"
    "    --report FILE   write the result table to FILE as CSV (FILE ending in\n"
    "                    .csv: device, mac, address, serial, result, time_s,\n"
    "                    reason) or JSON (.json: {\"Package\", \"Md5sum\",\n"
    "                    \"Cameras\": [{\"Device\", \"Mac\", \"Address\",\n"
    "                    \"SerialNumber\", \"Result\", \"Time\", \"Reason\"}]})\n"
    "    --retry REPORT  update only the cameras of REPORT (written by --report)\n"
    "                    whose result is not ok, found by MAC and, by unicast, at\n"
    "                    the address the report gives; a --report written then\n"
    "                    holds REPORT's ok rows followed by the new results\n"
    "    --help          this text\n"
    "\n"
    "PRIVILEGES\n"
    "    None on Linux 5.7 and later. Before, the discovery's socket bound to each\n"
    "    interface needs root or cap_net_raw (sudo setcap cap_net_raw+ep camtool).\n"
    "\n"
    "LIMITS\n"
    "    At most 256 cameras per run. A camera that gives no answer to 10 polls in\n"
    "    a row (no connection within 3 s, or a connection that breaks) has failed;\n"
    "    while it fetches or checks the package its service answers no poll, and\n"
    "    camtool waits up to 660 s for that answer. A session that has not ended\n"
    "    30 minutes after its start has failed.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 when every camera reported success; 1 when the package is broken or any\n"
    "    camera failed, was refused or was not found; 2 for a mistake on the\n"
    "    command line; 130 after Ctrl-C or SIGTERM.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool update fw-2.1.pkg 02:5a:00:00:01:0b 192.168.1.65\n"
    "    read -rs CAMTOOL_FTP_PASSWORD && export CAMTOOL_FTP_PASSWORD\n"
    "    camtool update fw-2.1.pkg 02:5a:00:00:01:0b \\\n"
    "        --ftp ftp://install@192.168.1.2/firmware/fw-2.1.pkg\n"
    "    camtool update fw-2.1.pkg 02:5a:00:00:01:0b --local /mnt/sd/fw-2.1.pkg\n"
    "    camtool update fw-2.1.pkg 02:5a:00:00:01:0b 10.78.0.21 --hosts 10.78.0.0/24 \\\n"
    "        --report site-a.csv\n"
    "    camtool update fw-2.1.pkg --retry site-a.csv --report site-a-final.csv\n";

enum Key { kKeyIface = 1, kKeyForce, kKeyFtp, kKeyLocal, kKeyTime, kKeyPubKey, kKeyHosts, kKeyReport, kKeyRetry };
// An option needs a row here and a matching test in the scan loop of Camtool_UpdateMain; with the
// row alone it would be accepted and have no effect.
constexpr CliOption kUpdateOptions[] = {
    {"iface", kCliValue, kKeyIface}, {"force", kCliNoValue, kKeyForce}, {"ftp", kCliValue, kKeyFtp},
    {"local", kCliValue, kKeyLocal}, {"time", kCliValue, kKeyTime},     {"pubkey", kCliValue, kKeyPubKey},
    {"hosts", kCliValue, kKeyHosts}, {"report", kCliValue, kKeyReport}, {"retry", kCliValue, kKeyRetry},
};

}  // namespace

const CliCommand kCamtoolUpdate = {"camtool update",          kHelpUpdate, kUpdateOptions,
                                   Cli_Count(kUpdateOptions), false,       nullptr};

// Every camera of a run may fetch from one server at the same time.
static_assert(kUpdateMaxDevices <= kTftpMaxTransfers, "the TFTP server must take every camera of a run at once");

namespace {

// A reason goes whole into the result rows.
constexpr size_t kReasonSize = kReportReasonSize;
// Holds the session's whole Uri. "/Update/Updating/" takes 17 characters and the terminator one,
// which leaves room for 46 digits; static_Reply refuses a longer one instead of cutting it.
constexpr size_t kSessionSize = 64;
constexpr size_t kAddrSize = INET_ADDRSTRLEN;
// TFTP servers at once: one per local address, and more for a large fleet.
constexpr int kUpdateMaxServers = kDiscoverMaxIfaces + kUpdateMaxDevices / kUpdateCamerasPerServer;
// Progress bar width, within the terminal's.
constexpr int kBarMinWidth = 10;
constexpr int kBarMaxWidth = 40;
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// Screen rows kept free of bars (the line the cursor waits on, and one more).
constexpr int kBarSpareRows = 2;
// The HTTP statuses the codec gives the service's codes 0 and -1/-103.
constexpr int kHttpOk = 200;

// The service's session states ("Partial") and outcomes ("Status").
constexpr int kPartialAccepted = 0;
// The numbers follow the order of an update, and the code compares them as such: up to
// kPartialPreparing the fetch is not over, and from kPartialTask on the package's items may be
// being written. A new state has to fit into that order.
constexpr int kPartialPreparing = 1;
constexpr int kPartialFetched = 2;
constexpr int kPartialDigest = 3;
constexpr int kPartialTask = 4;
constexpr int kPartialWriting = 5;
constexpr int kPartialDone = 7;
constexpr int kStatusFailed = -1;
constexpr int kStatusCancelled = -2;

// kResWaiting is 0, so a zeroed device starts out waiting. Waiting and running are the two open
// results; static_Final takes the others as the end. kResultNames is indexed by these values, so
// both lists must keep the same order.
enum Result { kResWaiting, kResRunning, kResOk, kResFailed, kResCancelled, kResRefused, kResNotFound };
const char* const kResultNames[] = {"waiting", "running", "ok", "failed", "cancelled", "refused", "absent"};

// kExNone is 0, so a device fresh from static_AddDevice has no exchange in flight.
enum ExKind { kExNone, kExStart, kExPoll, kExCancel };

// One HTTP request and its reply on a connection of its own. It moves from connecting (bConnected
// false) to sending (bSent false) to receiving, and static_Loop polls for writing or reading by
// bSent. nBeganMs is kept after the exchange ends, because static_NoteFetched times the next poll
// from it.
struct Exchange {
  ExKind eKind;
  int nSock;
  bool bConnected;
  bool bSent;
  int64_t nBeganMs;
  HttpMessage tSend;
  HttpMessage tRecv;
};

// A device has at most one exchange in flight, in tEx, and nNextMs is the earliest time for the
// next. It starts with what the command line named; static_Resolve adds what the discovery found,
// and static_Reply keeps the last state the camera reported.
struct UpdateDevice {
  char szName[kDiscoverFieldSize];  // as given on the command line
  bool bByMac;
  bool bTwice;                     // the same camera as an earlier DEVICE
  char szMac[kDiscoverFieldSize];  // normalised, when given by MAC
  struct in_addr tAddr;            // when given by address
  CamDevice tInfo;
  uint32_t nPeer;  // its address, network order
  uint32_t uBoardType;
  int nServer;              // index into the TFTP servers, -1 for none
  char szLocal[kAddrSize];  // the address of ours it is served from; empty for none
  Result eResult;
  char szReason[kReasonSize];
  char szSession[kSessionSize];
  int nPartial, nProgress, nStatus;
  // Failures in a row, of start attempts as well as of polls. A started session and a complete
  // status reply set it back to 0.
  int nMissed;
  char szLastMiss[kReasonSize];
  int64_t nStartMs, nEndMs, nNextMs;
  bool bAnswered;         // the discovery has heard it
  bool bFetched;          // its fetch is over: polled at kUpdateEndPollMs, no longer served
  bool bInterrupted;      // its last update before this run was interrupted
  bool bCancel;           // Ctrl-C: cancel this session
  bool bCancelSent;       // DELETE acknowledged (or at least sent)
  int64_t nCancelSeenMs;  // when Status -2 was first seen with the task running
  Exchange tEx;
  // What was shown last (line mode prints changes only).
  char szShownStage[32];
  int nShownPercent;
};

// The server's thread holds a pointer to its element, so the elements must stay where they are
// until static_StopServers has taken the threads down.
struct LocalServer {
  char szAddress[kAddrSize];
  int nGroup;  // which of the servers on that address
  TftpServer* pServer;
  Common_ThreadHandle hThread;
  int nPort;
  volatile sig_atomic_t* pnStop;  // the run's
};

// The state of one run, used by the thread that runs static_Loop; the TFTP threads get a pointer
// to nServeStop and their own server. pInfo, aDevices and aRows belong to the run and
// static_FreeRun frees them, while pHosts, aKept and the texts are borrowed and must outlive it.
struct Run {
  const char* pszPackage;
  const char* pszIface;
  int nDiscoverMs;
  bool bForce;
  int nMode;
  FtpUrl tFtp;
  const char* pszLocal;
  const char* pszPubKey;  // the package must be signed by this key; null: not checked
  int64_t nSize;
  char szMd5[COMMON_MD5_HEX_SIZE];
  PackageInfo* pInfo;
  UpdateDevice* aDevices;
  int nDevices;
  int nAnswered;  // devices the discovery has heard
  LocalServer aServers[kUpdateMaxServers];
  int nServers;
  volatile sig_atomic_t nServeStop;
  bool bTerminal;
  int nDrawnLines;
  int64_t nDrawnMs;
  bool bDirty;
  int64_t nCancelDeadline;               // 0 until Ctrl-C
  const CamHosts* pHosts;                // also asked by unicast, or null
  FILE* pNotes;                          // notes and errors for the user
  volatile sig_atomic_t* pnCancel;       // counts cancels: the first cancels, a second leaves at once
  Camtool_UpdateProgressFn pfnProgress;  // the caller shows progress (no bars), or null
  void* pProgressUser;
  CamUpdateRow* aRows;        // the snapshot handed to pfnProgress and the report
  const char* pszReport;      // --report FILE, or null
  const CamUpdateRow* aKept;  // rows of a --retry report that ended ok, written before the new ones
  int nKept;
  const char* pszCancelBy;  // how a cancel is named in the reasons ("Ctrl-C")
};

// The handler just raises a counter. static_Loop compares it with the value it saw last, so the
// work of a cancel is done outside the signal handler.
volatile sig_atomic_t g_nUpdateSignals = 0;
void static_OnUpdateSignal(int) { g_nUpdateSignals = g_nUpdateSignals + 1; }

// ---- FTP URL ----------------------------------------------------------------

int static_HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies nLen bytes of pszIn to pszOut decoding %XX; -1 on a bad escape, a
// NUL byte or a result that does not fit.
int static_Unescape(const char* pszIn, size_t nLen, char* pszOut, size_t nOutSize) {
  size_t nOut = 0;
  for (size_t i = 0; i < nLen; i++) {
    char c = pszIn[i];
    if (c == '%') {
      // Two characters must follow the percent sign within nLen. In "a%2" the sign is at index 1
      // and 1 + 2 >= 3 fails; in "a%2F" 1 + 2 < 4 passes and gives "a/".
      if (i + 2 >= nLen) return -1;
      int nHi = static_HexDigit(pszIn[i + 1]);
      int nLo = static_HexDigit(pszIn[i + 2]);
      // %00 is refused along with characters that are not hexadecimal, since a zero byte would end
      // the text early and hide what follows it.
      if (nHi < 0 || nLo < 0 || (nHi == 0 && nLo == 0)) return -1;
      c = (char)(nHi * 16 + nLo);
      i += 2;
    }
    // One place stays free for the terminator: a buffer of 4 takes 3 decoded bytes. The size
    // counts after decoding, so "%2F" needs one byte.
    if (nOut + 1 >= nOutSize) return -1;
    pszOut[nOut++] = c;
  }
  pszOut[nOut] = '\0';
  return 0;
}

}  // namespace

// Cuts the text at fixed marks before decoding: the first '/' after the scheme ends the authority,
// the last '@' in it ends the user part, and a ':' separates password or port. An escaped mark
// such as %40 therefore does not split anything. The struct is zeroed first, so nPort 0 and an
// empty szUser mean that the URL gave none. On -1 it may be partly filled.
int Camtool_ParseFtpUrl(const char* pszUrl, FtpUrl* pUrl, char* pszError, size_t nErrorSize) {
  memset(pUrl, 0, sizeof(*pUrl));
  const char* pszScheme = "ftp://";
  if (pszUrl == nullptr || strncasecmp(pszUrl, pszScheme, strlen(pszScheme)) != 0) {
    snprintf(pszError, nErrorSize, "--ftp takes a URL such as ftp://user@192.168.1.2/firmware/fw.pkg");
    return -1;
  }
  const char* pszAuthority = pszUrl + strlen(pszScheme);
  const char* pszSlash = strchr(pszAuthority, '/');
  if (pszSlash == nullptr || pszSlash[1] == '\0') {
    snprintf(pszError, nErrorSize, "the --ftp URL names no file: add its path, e.g. ftp://192.168.1.2/fw.pkg");
    return -1;
  }
  // The user part ends at the last '@' before the path (a password may hold '@' only as %40).
  const char* pszAt = nullptr;
  for (const char* p = pszAuthority; p < pszSlash; p++)
    if (*p == '@') pszAt = p;
  const char* pszHost = pszAuthority;
  if (pszAt != nullptr) {
    // The first colon splits user from password, so a password may contain further colons.
    const char* pszColon = (const char*)memchr(pszAuthority, ':', (size_t)(pszAt - pszAuthority));
    const char* pszUserEnd = pszColon != nullptr ? pszColon : pszAt;
    if (pszUserEnd == pszAuthority ||
        static_Unescape(pszAuthority, (size_t)(pszUserEnd - pszAuthority), pUrl->szUser, sizeof(pUrl->szUser)) != 0) {
      snprintf(pszError, nErrorSize, "the user name in the --ftp URL is empty, too long or badly escaped");
      return -1;
    }
    if (pszColon != nullptr) {
      if (static_Unescape(pszColon + 1, (size_t)(pszAt - pszColon - 1), pUrl->szPassword, sizeof(pUrl->szPassword)) !=
          0) {
        snprintf(pszError, nErrorSize, "the password in the --ftp URL is too long or badly escaped");
        return -1;
      }
      // Set even when the password is empty, as in "USER:@HOST". That counts as given, and
      // Camtool_UpdateMain then does not look in the environment.
      pUrl->bPassword = true;
    }
    pszHost = pszAt + 1;
  }
  const char* pszPortColon = (const char*)memchr(pszHost, ':', (size_t)(pszSlash - pszHost));
  const char* pszHostEnd = pszPortColon != nullptr ? pszPortColon : pszSlash;
  size_t nHost = (size_t)(pszHostEnd - pszHost);
  bool bHost = nHost > 0 && nHost < sizeof(pUrl->szHost) && pszHost[0] != '-';
  // Letters, digits, dots and hyphens pass, so an IPv6 address in brackets is refused here. The
  // name is copied as it stands, without decoding %XX.
  for (size_t i = 0; bHost && i < nHost; i++) {
    char c = pszHost[i];
    bHost = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }
  if (!bHost) {
    snprintf(pszError, nErrorSize, "the --ftp URL needs a host name or IPv4 address after \"ftp://\" (and \"USER@\")");
    return -1;
  }
  memcpy(pUrl->szHost, pszHost, nHost);
  pUrl->szHost[nHost] = '\0';
  if (pszPortColon != nullptr) {
    char* pEnd = nullptr;
    long nPort = strtol(pszPortColon + 1, &pEnd, 10);
    // The number must run up to the slash, so "21x" fails, and an empty port fails by the second
    // test, since strtol would give 0 for it.
    if (pEnd != pszSlash || pszPortColon + 1 == pszSlash || nPort < 1 || nPort > 65535) {
      snprintf(pszError, nErrorSize, "the port in the --ftp URL must be 1 to 65535");
      return -1;
    }
    pUrl->nPort = (int)nPort;
  }
  // The slash that ends the authority is not part of the path, which makes it relative:
  // "/fw/a.pkg" gives "fw/a.pkg", while "/%2Fsrv/a.pkg" gives "/srv/a.pkg". The test for "-" looks
  // at the decoded text, so an escaped hyphen at the start is refused as well.
  if (static_Unescape(pszSlash + 1, strlen(pszSlash + 1), pUrl->szPath, sizeof(pUrl->szPath)) != 0 ||
      pUrl->szPath[0] == '-') {
    snprintf(pszError, nErrorSize, "the file path in the --ftp URL is too long, badly escaped or starts with \"-\"");
    return -1;
  }
  return 0;
}

namespace {

// ---- The package ------------------------------------------------------------

// The service's own validation, digests included; then size and MD5 of the whole file.
// The package check, with the message for the user (without the command's name).
int static_CheckPackageFile(const char* pszPackage, const char* pszPubKey, PackageInfo* pInfo, int64_t* pnSize,
                            char* pszMd5, char* pszError, size_t nErrorSize) {
  // The steps run from cheap to costly: the file's type, the public key if one is wanted, the
  // package's structure and digests, and then the MD5 of the whole file. *pnSize and pszMd5 are
  // set once the package has passed its check.
  struct stat tStat;
  bool bStat = stat(pszPackage, &tStat) == 0;
  if (!bStat || !S_ISREG(tStat.st_mode)) {
    snprintf(pszError, nErrorSize, "cannot read the package \"%s\" (%s); name a package file built with pkgtool build",
             pszPackage, bStat ? "not a regular file" : strerror(errno));
    return -1;
  }
  PackageCheck tCheck = {"camtool", nullptr, 0, 0, nullptr};
  PackageFault tFault;
  memset(&tFault, 0, sizeof(tFault));
  SignatureKeyring tKeys;
  SignatureCheck* pSig = nullptr;
  // The keyring lives on this function's stack and the check structure points to it, so both must
  // last until Package_CheckFileAndWalk returns. Without a key tKeys stays unset and
  // tCheck.pSignature null, and the signature is not asked for.
  if (pszPubKey != nullptr) {
    memset(&tKeys, 0, sizeof(tKeys));
    char szKeyError[256];
    if (Signature_LoadPublicKeyFile(pszPubKey, &tKeys.aKeys[0], szKeyError, sizeof(szKeyError)) != 0) {
      snprintf(pszError, nErrorSize, "--pubkey %s: %s; no camera was touched", pszPubKey, szKeyError);
      return -1;
    }
    tKeys.nFiles = tKeys.nKeys = 1;
    pSig = (SignatureCheck*)COMMON_CALLOC(1, sizeof(SignatureCheck));
    if (pSig == nullptr) {
      snprintf(pszError, nErrorSize, "out of memory");
      return -1;
    }
    pSig->pKeys = &tKeys;
    tCheck.pSignature = pSig;
  }
  const int nCheck = Package_CheckFileAndWalk(pszPackage, &tCheck, pInfo, &tFault, nullptr, nullptr);
  COMMON_FREE(pSig);
  // A signature fault gets its own message, because the remedy differs: the package has to be
  // signed, not rebuilt.
  if (nCheck != 0 && tFault.eError == PKG_ERR_SIGNATURE) {
    snprintf(pszError, nErrorSize,
             "\"%s\" is not signed by the key in %s (%s: %s); sign it with pkgtool sign; no camera was touched",
             pszPackage, pszPubKey, Signature_VerdictText(tFault.nOther), tFault.pszField);
    return -1;
  }
  if (nCheck != 0) {
    char szFault[256];
    Package_FaultText(&tFault, szFault, sizeof(szFault));
    snprintf(pszError, nErrorSize,
             "\"%s\" is not a valid package (%s); rebuild it with pkgtool build and check it with pkgtool verify; "
             "no camera was touched",
             pszPackage, szFault);
    return -1;
  }
  *pnSize = (int64_t)tStat.st_size;
  // This digest goes to the cameras as Data/Md5sum, which they compare with the file they fetched,
  // and into the report.
  if (Common_Md5_File(pszPackage, nullptr, pszMd5) != 0) {
    snprintf(pszError, nErrorSize, "cannot read the package \"%s\" (%s)", pszPackage, strerror(errno));
    return -1;
  }
  return 0;
}

// The package's header and tables stay in pRun->pInfo for the board-type tests of static_Resolve.
// static_FreeRun releases them, also after a failed check.
int static_CheckPackage(Run* pRun) {
  pRun->pInfo = (PackageInfo*)COMMON_CALLOC(1, sizeof(PackageInfo));
  if (pRun->pInfo == nullptr) {
    fprintf(pRun->pNotes, "camtool update: out of memory\n");
    return -1;
  }
  char szError[kCamtoolErrorSize + 256];
  if (static_CheckPackageFile(pRun->pszPackage, pRun->pszPubKey, pRun->pInfo, &pRun->nSize, pRun->szMd5, szError,
                              sizeof(szError)) == 0)
    return 0;
  fprintf(pRun->pNotes, "camtool update: %s\n", szError);
  return -1;
}

bool static_BoardListed(const PackageInfo* pInfo, uint32_t uBoard) {
  // Bounded by the table's size as well as by the count in the header, so a larger count does not
  // read past aBoardTypes.
  for (uint32_t i = 0; i < pInfo->tHeader.uBoardTypeCount && i < kPackageMaxBoardTypes; i++)
    if (pInfo->aBoardTypes[i] == uBoard) return true;
  return false;
}

void static_BoardList(const PackageInfo* pInfo, char* pszOut, size_t nSize) {
  size_t nLen = 0;
  pszOut[0] = '\0';
  // The longest entry, ", 0x" and 8 hexadecimal digits, has 12 characters. An entry is written
  // while nLen + 12 < nSize, so it fits with its terminator and nLen stays below nSize.
  for (uint32_t i = 0; i < pInfo->tHeader.uBoardTypeCount && i < kPackageMaxBoardTypes && nLen + 12 < nSize; i++)
    nLen += (size_t)snprintf(pszOut + nLen, nSize - nLen, "%s0x%x", i > 0 ? ", " : "", pInfo->aBoardTypes[i]);
  if (nLen + 12 >= nSize) snprintf(pszOut + nLen, nSize - nLen, ", ...");
}

// ---- Devices ----------------------------------------------------------------

// The listed device t is the camera named pDev.
bool static_IsNamed(const CamDevice& t, const UpdateDevice* pDev) {
  if (pDev->bByMac) return strcmp(t.szMac, pDev->szMac) == 0;
  struct in_addr tAddr;
  // The address the camera reports and the one its reply came from both count, since they can
  // differ, for instance behind address translation.
  return (inet_pton(AF_INET, t.szAddress, &tAddr) == 1 && tAddr.s_addr == pDev->tAddr.s_addr) ||
         t.nSender == pDev->tAddr.s_addr;
}

// The device of the list that the camera named pDev is; none when absent.
const CamDevice* static_FindNamed(const CamDeviceList* pList, const UpdateDevice* pDev) {
  // A search through the list by the same test the discovery used, so a camera counted as answered
  // there is found here.
  for (int j = 0; j < pList->nDevices; j++)
    if (static_IsNamed(pList->aDevices[j], pDev)) return &pList->aDevices[j];
  return nullptr;
}

// Called after each new device: every camera named has answered, and the
// discovery need not wait longer. Only the newest device is looked at, so a
// fleet's discovery stays linear in its size.
bool static_AllNamedFound(const CamDeviceList* pList, void* pUser) {
  Run* pRun = (Run*)pUser;
  // static_OnReply appends a device and then calls this, so the newest is the last element.
  const CamDevice& tNew = pList->aDevices[pList->nDevices - 1];
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    // The loop does not stop at the first match: a camera named by MAC and again by address
    // satisfies both entries with one reply. bAnswered keeps an entry from being counted twice,
    // which would end the discovery too early.
    if (!pDev->bAnswered && static_IsNamed(tNew, pDev)) {
      pDev->bAnswered = true;
      pRun->nAnswered++;
    }
  }
  return pRun->nAnswered == pRun->nDevices;
}

void static_OnHostMiss(uint32_t nAddr, const char* pszWhy, void* pUser) {
  char szAddr[kAddrSize];
  Camtool_HostText(nAddr, szAddr);
  fprintf(((Run*)pUser)->pNotes, "camtool update: %s did not answer (%s)\n", szAddr, pszWhy);
}

// Matches the named cameras with the discovery's list and decides which of them may start. Absent
// and refused cameras stay in aDevices with their final result, so they appear in the table and
// count as failures. Returns -1 only when the discovery itself could not run.
int static_Resolve(Run* pRun) {
  // The list has room for 1024 devices, so it is taken from the heap. It is freed before this
  // function returns, which is why tInfo gets a copy.
  CamDeviceList* pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
  if (pList == nullptr) {
    fprintf(pRun->pNotes, "camtool update: out of memory\n");
    return -1;
  }
  char szError[kCamtoolErrorSize];
  if (Camtool_DiscoverHosts(pRun->pszIface, pRun->pHosts, pRun->nDiscoverMs, pList, static_AllNamedFound, pRun,
                            static_OnHostMiss, pRun, szError, sizeof(szError)) != 0) {
    fprintf(pRun->pNotes, "camtool update: %s\n", szError);
    COMMON_FREE(pList);
    return -1;
  }
  char szBoards[256];
  static_BoardList(pRun->pInfo, szBoards, sizeof(szBoards));
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    const CamDevice* pFound = static_FindNamed(pList, pDev);
    if (pFound == nullptr) {
      pDev->eResult = kResNotFound;
      snprintf(pDev->szReason, sizeof(pDev->szReason), "no answer to the discovery: check power, cable and %s",
               pRun->pszIface != nullptr ? "the interface" : "that it is on this LAN");
      fprintf(pRun->pNotes,
              "camtool update: camera %s did not answer the discovery on %s%s; check that it is powered and "
              "connected (see camtool discover), or give it more --time\n",
              pDev->szName, pRun->pszIface != nullptr ? "interface " : "",
              pRun->pszIface != nullptr ? pRun->pszIface : "any interface");
      continue;
    }
    pDev->tInfo = *pFound;
    // A camera cut short in its last update gets the same update again; say so.
    if (strcmp(pFound->szLastResult, "interrupted") == 0) {
      pDev->bInterrupted = true;
      fprintf(stderr,
              "camtool update: camera %s: its last update (package MD5 %s) was interrupted, see camtool history "
              "%s; it is updated again now\n",
              pFound->szMac, pFound->szLastMd5[0] != '\0' ? pFound->szLastMd5 : "unknown", pFound->szMac);
    }
    struct in_addr tPeer;
    // nPeer is the key under which static_Fetched asks the TFTP server for this camera's progress.
    pDev->nPeer = inet_pton(AF_INET, pFound->szAddress, &tPeer) == 1 ? tPeer.s_addr : pFound->nSender;
    // The same camera named twice (by MAC and by address) is updated once.
    for (int k = 0; k < i && !pDev->bTwice; k++) {
      if (pRun->aDevices[k].eResult != kResNotFound && !pRun->aDevices[k].bTwice &&
          strcmp(pRun->aDevices[k].tInfo.szMac, pFound->szMac) == 0) {
        pDev->bTwice = true;
        fprintf(pRun->pNotes, "camtool update: note: %s and %s are the same camera (%s); it is updated once\n",
                pRun->aDevices[k].szName, pDev->szName, pFound->szMac);
      }
    }
    // A repeated entry skips the board-type test, so the camera is not reported as refused twice.
    if (pDev->bTwice) continue;
    pDev->uBoardType = Update_BoardTypeFromSerial(pFound->szSerial);
    // Board type 0 passes without a look at the table. Any other type must be listed unless
    // --force was given.
    if (pDev->uBoardType != 0 && !static_BoardListed(pRun->pInfo, pDev->uBoardType)) {
      if (pRun->bForce) {
        fprintf(pRun->pNotes,
                "camtool update: note: camera %s (serial %s, board type 0x%x) is not in the package's board "
                "types (%s); started anyway (--force)\n",
                pFound->szMac, pFound->szSerial, pDev->uBoardType, szBoards);
      } else {
        pDev->eResult = kResRefused;
        snprintf(pDev->szReason, sizeof(pDev->szReason),
                 "board type 0x%x not in the package (%.120s); --force overrides", pDev->uBoardType, szBoards);
        fprintf(pRun->pNotes,
                "camtool update: camera %s (serial %s, board type 0x%x) is not one the package is for "
                "(board types %s); not updated; use --force to update it anyway\n",
                pFound->szMac, pFound->szSerial, pDev->uBoardType, szBoards);
      }
    }
  }
  COMMON_FREE(pList);
  // Removes the repeated entries in place and keeps the order of the rest; nKept is at most i, so
  // nothing unread is overwritten. This must happen before servers and exchanges exist, while an
  // entry can still be copied freely.
  int nKept = 0;
  for (int i = 0; i < pRun->nDevices; i++)
    if (!pRun->aDevices[i].bTwice) pRun->aDevices[nKept++] = pRun->aDevices[i];
  pRun->nDevices = nKept;
  return 0;
}

// ---- TFTP servers -----------------------------------------------------------

int static_TftpThread(Common_ThreadHandle, void* pUser) {
  // Runs until the stop flag shared by the run's servers is raised.
  LocalServer* pLocal = (LocalServer*)pUser;
  Camtool_Tftp_Run(pLocal->pServer, pLocal->pnStop);
  return 0;
}

// The server for the cameras of group nGroup on local address pszAddr,
// started when there is none yet; its index, or -1 with a note.
int static_Server(Run* pRun, const char* pszAddr, int nGroup) {
  // Cameras of the same address and group share one server, so the second and later ones get the
  // index of the one already running.
  for (int s = 0; s < pRun->nServers; s++)
    if (strcmp(pRun->aServers[s].szAddress, pszAddr) == 0 && pRun->aServers[s].nGroup == nGroup) return s;
  // The limit allows one server per interface plus the extra ones a full run needs beyond the
  // first group of cameras.
  if (pRun->nServers >= kUpdateMaxServers) return -1;
  // The server offers the package under its file name without the folder. static_BeginExchange
  // puts the same name into Data/FilePath, so the two must be derived alike.
  const char* pszName = strrchr(pRun->pszPackage, '/');
  pszName = pszName != nullptr ? pszName + 1 : pRun->pszPackage;
  LocalServer* pLocal = &pRun->aServers[pRun->nServers];
  snprintf(pLocal->szAddress, sizeof(pLocal->szAddress), "%s", pszAddr);
  pLocal->nGroup = nGroup;
  // The configuration points to the copy of the address in pLocal, not to the caller's text. Port
  // 0 asks for a free port; the one in use is read back below and sent to the cameras.
  TftpServerConfig tConfig = {pRun->pszPackage, pszName, nullptr, pLocal->szAddress, 0};
  char szError[kCamtoolErrorSize];
  pLocal->pServer = Camtool_Tftp_Create(&tConfig, szError, sizeof(szError));
  if (pLocal->pServer == nullptr) {
    fprintf(pRun->pNotes, "camtool update: cannot serve the package on %s: %s\n", pLocal->szAddress, szError);
    return -1;
  }
  pLocal->nPort = Camtool_Tftp_Port(pLocal->pServer);
  pLocal->pnStop = &pRun->nServeStop;
  if (Common_Thread_Create(&pLocal->hThread, "camtool_tftp", 0, static_TftpThread, pLocal) != 0) {
    fprintf(pRun->pNotes, "camtool update: cannot start the TFTP server's thread\n");
    Camtool_Tftp_Destroy(pLocal->pServer);
    pLocal->pServer = nullptr;
    return -1;
  }
  // Counted once both the server and its thread exist, so static_StopServers meets only complete
  // ones. After a failure the slot is used again by the next attempt.
  return pRun->nServers++;
}

// Servers on each local address that reaches a camera to be started, each
// camera told the address of the interface it answered on: one server per
// kUpdateCamerasPerServer cameras of that address, the cameras dealt out
// among them in turn.
int static_StartServers(Run* pRun) {
  // A first pass gives each camera that can start the local address it will fetch from. The second
  // pass needs those addresses complete, since it counts how many cameras share one.
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    pDev->nServer = -1;
    pDev->szLocal[0] = '\0';
    if (pDev->eResult != kResWaiting) continue;
    char* pszAddr = nullptr;
    Common_GetLocalNetInfo(pDev->tInfo.szIface, 0, &pszAddr, nullptr, nullptr, nullptr);
    if (pszAddr == nullptr) {
      // A camera that cannot be served fails alone; the others go on.
      pDev->eResult = kResFailed;
      snprintf(pDev->szReason, sizeof(pDev->szReason), "interface %s lost its IPv4 address", pDev->tInfo.szIface);
      continue;
    }
    snprintf(pDev->szLocal, sizeof(pDev->szLocal), "%s", pszAddr);
    COMMON_FREE(pszAddr);
  }
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    if (pDev->szLocal[0] == '\0') continue;
    // Its place among the cameras served from the same address.
    int nBefore = 0, nAll = 0;
    for (int k = 0; k < pRun->nDevices; k++) {
      if (strcmp(pRun->aDevices[k].szLocal, pDev->szLocal) != 0) continue;
      nAll++;
      nBefore += k < i ? 1 : 0;
    }
    // Rounded up: with 64 cameras per server, 130 cameras on one address give (130 + 63) / 64 = 3
    // groups. The place nBefore modulo 3 deals them out as 44, 43 and 43.
    const int nGroups = (nAll + kUpdateCamerasPerServer - 1) / kUpdateCamerasPerServer;
    pDev->nServer = static_Server(pRun, pDev->szLocal, nBefore % nGroups);
    if (pDev->nServer < 0) {
      pDev->eResult = kResFailed;
      snprintf(pDev->szReason, sizeof(pDev->szReason), "the package could not be served on its interface %s",
               pDev->tInfo.szIface);
    }
  }
  return 0;
}

void static_StopServers(Run* pRun) {
  // The flag is raised before the first thread is waited for, so the servers wind down at the same
  // time. A server is destroyed after its thread, which uses it.
  pRun->nServeStop = 1;
  for (int s = 0; s < pRun->nServers; s++) {
    Common_Thread_Destroy(&pRun->aServers[s].hThread);
    Camtool_Tftp_Destroy(pRun->aServers[s].pServer);
    pRun->aServers[s].pServer = nullptr;
  }
  pRun->nServers = 0;
}

// ---- HTTP exchanges ---------------------------------------------------------

void static_EndExchange(UpdateDevice* pDev) {
  Exchange* pEx = &pDev->tEx;
  // The socket is -1 when the request could not be built. Both messages have been initialised by
  // then, so this also serves the early failures of static_BeginExchange.
  if (pEx->nSock >= 0) close(pEx->nSock);
  Common_Http_Free(&pEx->tSend);
  Common_Http_Free(&pEx->tRecv);
  pEx->nSock = -1;
  pEx->eKind = kExNone;
  pEx->bConnected = false;
  pEx->bSent = false;
}

// Opens the connection and prepares the request; the loop does the rest.
// 0, or -1 with the reason in pDev->szLastMiss.
int static_BeginExchange(Run* pRun, UpdateDevice* pDev, ExKind eKind) {
  // Builds the request as a JSON tree, turns it into an HTTP message and starts a non-blocking
  // connection. On failure the exchange is already closed, and the caller decides whether that
  // counts as a miss.
  Exchange* pEx = &pDev->tEx;
  const char* pszMethod = eKind == kExStart ? "Post" : eKind == kExPoll ? "Get" : "Delete";
  // The start has a fixed Uri; a poll and a cancel both address the session's own Uri, which
  // static_Reply stored from the start's reply.
  const char* pszUri = eKind == kExStart ? "/Update/Start" : pDev->szSession;
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  char szHost[kDiscoverFieldSize + 8];
  snprintf(szHost, sizeof(szHost), "%s:%d", pDev->tInfo.szAddress, kDiscoverServicePort);
  // The Header object has to exist before its members can be set, and the chain stops at the first
  // call that fails.
  bool bOk = pTree != nullptr && Common_Json_SetAttrValue(pTree, -1, "Header", JSON_OBJECT, 0, nullptr, 0) != nullptr &&
             Common_Json_SetAttrValue(pTree, -1, "Header/Uri", JSON_STRING, 0, pszUri, 0) != nullptr &&
             Common_Json_SetAttrValue(pTree, -1, "Header/Method", JSON_STRING, 0, pszMethod, 0) != nullptr &&
             Common_Json_SetAttrValue(pTree, -1, "Header/Host", JSON_STRING, 0, szHost, 0) != nullptr;
  if (bOk && eKind == kExStart) {
    bOk = Common_Json_SetAttrValue(pTree, -1, "Data", JSON_OBJECT, 0, nullptr, 0) != nullptr;
    const char* pszPath = pRun->nMode == kUpdateModeFtp     ? pRun->tFtp.szPath
                          : pRun->nMode == kUpdateModeLocal ? pRun->pszLocal
                                                            : nullptr;
    char szName[kFtpPathSize];
    if (pszPath == nullptr) {
      const char* pszSlash = strrchr(pRun->pszPackage, '/');
      snprintf(szName, sizeof(szName), "%s", pszSlash != nullptr ? pszSlash + 1 : pRun->pszPackage);
      pszPath = szName;
    }
    // The mode goes to the camera as its number, so the values of the kUpdateMode constants are
    // part of the protocol.
    bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/TransMode", JSON_INT, 0, nullptr, pRun->nMode) != nullptr;
    bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/FilePath", JSON_STRING, 0, pszPath, 0) != nullptr;
    // A size beyond a JSON integer is left out: the camera then checks the MD5 only.
    if (pRun->nSize <= INT32_MAX)
      bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/FileSize", JSON_INT, 0, nullptr, (int)pRun->nSize);
    bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/Md5sum", JSON_STRING, 0, pRun->szMd5, 0) != nullptr;
    if (pRun->nMode == kUpdateModeTftp) {
      // nServer is a valid index here: static_StartServers has failed the cameras for which it got
      // none, and a camera with a final result starts no exchange.
      const LocalServer& tLocal = pRun->aServers[pDev->nServer];
      bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/TftpServer", JSON_STRING, 0, tLocal.szAddress, 0);
      bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/TftpPort", JSON_INT, 0, nullptr, tLocal.nPort);
    } else if (pRun->nMode == kUpdateModeFtp) {
      const FtpUrl& t = pRun->tFtp;
      bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/FtpServer", JSON_STRING, 0, t.szHost, 0);
      if (t.nPort > 0) bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/FtpPort", JSON_INT, 0, nullptr, t.nPort);
      // Without a user neither account field is sent. With one, the password goes along even when
      // it is empty.
      if (t.szUser[0] != '\0') {
        bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/UserName", JSON_STRING, 0, t.szUser, 0);
        bOk = bOk && Common_Json_SetAttrValue(pTree, -1, "Data/Password", JSON_STRING, 0, t.szPassword, 0);
      }
    }
  }
  // Done whether or not the tree was built, because static_EndExchange frees both messages on the
  // failure path too.
  Common_Http_Init(&pEx->tSend);
  Common_Http_Init(&pEx->tRecv);
  bOk = bOk && Common_Http_Json2Http(pTree, &pEx->tSend) == 0;
  Common_Json_Delete(pTree);
  pEx->eKind = eKind;
  pEx->nBeganMs = Common_GetTickMs();
  pEx->nSock = -1;
  if (!bOk) {
    snprintf(pDev->szLastMiss, sizeof(pDev->szLastMiss), "the request could not be built (out of memory)");
    static_EndExchange(pDev);
    return -1;
  }
  pEx->nSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int nOn = 1, nIdle = kUpdateKeepIdleSec, nInterval = kUpdateKeepIntervalSec, nCount = kUpdateKeepCount;
  struct sockaddr_in tPeer;
  memset(&tPeer, 0, sizeof(tPeer));
  tPeer.sin_family = AF_INET;
  tPeer.sin_port = htons(kDiscoverServicePort);
  inet_pton(AF_INET, pDev->tInfo.szAddress, &tPeer.sin_addr);
  // A non-blocking connect normally returns EINPROGRESS, and its outcome shows when poll reports
  // the socket writable. Keepalive probes let a connection break when the camera has gone away
  // while its service holds back an answer; otherwise the loop would wait for the full reply
  // limit.
  if (pEx->nSock < 0 || setsockopt(pEx->nSock, SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof(nOn)) != 0 ||
      setsockopt(pEx->nSock, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof(nIdle)) != 0 ||
      setsockopt(pEx->nSock, IPPROTO_TCP, TCP_KEEPINTVL, &nInterval, sizeof(nInterval)) != 0 ||
      setsockopt(pEx->nSock, IPPROTO_TCP, TCP_KEEPCNT, &nCount, sizeof(nCount)) != 0 ||
      (connect(pEx->nSock, (struct sockaddr*)&tPeer, sizeof(tPeer)) != 0 && errno != EINPROGRESS)) {
    snprintf(pDev->szLastMiss, sizeof(pDev->szLastMiss), "cannot connect to port %d: %s", kDiscoverServicePort,
             strerror(errno));
    static_EndExchange(pDev);
    return -1;
  }
  return 0;
}

// ---- Session bookkeeping ----------------------------------------------------

void static_Finish(Run* pRun, UpdateDevice* pDev, Result eResult, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// The one place where a session gets its final result during the loop. The arguments may point to
// szLastMiss but not to szReason, which is the output. An exchange still open is closed, so after
// this call the caller must not use its messages any more.
void static_Finish(Run* pRun, UpdateDevice* pDev, Result eResult, const char* pszFormat, ...) {
  pDev->eResult = eResult;
  pDev->nEndMs = Common_GetTickMs();
  va_list tArgs;
  va_start(tArgs, pszFormat);
  vsnprintf(pDev->szReason, sizeof(pDev->szReason), pszFormat, tArgs);
  va_end(tArgs);
  if (pDev->tEx.eKind != kExNone) static_EndExchange(pDev);
  pRun->bDirty = true;
}

// Discovery reaches a camera in another subnet (its reply is a broadcast);
// the start, a unicast connection, does not.
void static_FailStart(Run* pRun, UpdateDevice* pDev) {
  static_Finish(pRun, pDev, kResFailed,
                "no connection for the start (%s); a camera in another subnet needs an address in this one "
                "(camtool netconfig)",
                pDev->szLastMiss);
}

// Why a session ended with Status -1, from the state it had reached.
const char* static_FailReason(int nMode, int nPartial) {
  // The state is the last one the camera reached, so it tells which step failed: at
  // kPartialFetched the fetch itself, at kPartialDigest the comparison of the MD5.
  switch (nPartial) {
    case kPartialAccepted:
    case kPartialPreparing:
      return "the camera could not begin the fetch (no path or server)";
    case kPartialFetched:
      return nMode == kUpdateModeFtp ? "the camera could not fetch the package (FTP server, account, path?)"
                                     : "the camera could not fetch the package (network or TFTP port blocked?)";
    case kPartialDigest:
      return nMode == kUpdateModeLocal ? "the file on the camera is not this package (MD5 differs, or it is missing)"
                                       : "the package arrived with another MD5 (corrupted on the way, or another file)";
    case kPartialTask:
      return "the camera refused the package (its board type, or its own package check)";
    case kPartialWriting:
      return "writing the package failed on the camera (see its console)";
    default:
      return "the camera reported a failure";
  }
}

void static_Miss(Run* pRun, UpdateDevice* pDev) {
  // Closing the exchange is left to the caller; the device stays open for the next poll until the
  // count reaches the limit. The last cause goes into the reason.
  pDev->nMissed++;
  if (pDev->nMissed >= kUpdateMaxMissedPolls)
    static_Finish(pRun, pDev, kResFailed, "stopped answering (%d polls in a row: %s); check its power and network",
                  pDev->nMissed, pDev->szLastMiss);
}

void static_Reply(Run* pRun, UpdateDevice* pDev, JsonNode* pReply, int nHttpCode) {
  // Takes a complete reply and moves the session on, by the kind of request it answers.
  // static_Advance owns pReply and deletes it afterwards, so what is kept must be copied.
  ExKind eKind = pDev->tEx.eKind;
  int64_t nNow = Common_GetTickMs();
  if (eKind == kExStart) {
    const char* pszUri = nullptr;
    Common_Json_GetItemValue(pReply, -1, "/Data/Uri", nullptr, &pszUri, nullptr, nullptr);
    if (nHttpCode != kHttpOk) {
      static_Finish(pRun, pDev, kResFailed, "the camera refused to start (already updating? it answered %d)",
                    nHttpCode);
    } else if (pszUri == nullptr || strncmp(pszUri, "/Update/Updating/", 17) != 0 || pszUri[17] == '\0' ||
               strspn(pszUri + 17, "0123456789") != strlen(pszUri + 17) || strlen(pszUri) >= sizeof(pDev->szSession)) {
      // A session Id is a number; anything else is neither followed nor printed.
      static_Finish(pRun, pDev, kResFailed, "the camera's start reply names no session");
    } else {
      // The prefix and the digits were checked just above, so this text can be used as a Uri,
      // printed, and read as a number by static_Explain.
      snprintf(pDev->szSession, sizeof(pDev->szSession), "%s", pszUri);
      pDev->eResult = kResRunning;
      pDev->nStartMs = nNow;
      pDev->nNextMs = nNow + kUpdatePollIntervalMs;
      // Attempts lost before the start succeeded do not count against the polls.
      pDev->nMissed = 0;
    }
    return;
  }
  if (eKind == kExCancel) {
    // The HTTP code of the DELETE's reply is not looked at; the next poll shows what became of the
    // session.
    pDev->bCancelSent = true;
    pDev->nNextMs = nNow;  // follow it to its end at once
    return;
  }
  if (nHttpCode != kHttpOk) {
    static_Finish(pRun, pDev, kResFailed,
                  "the camera no longer knows the session (restarted, or another tool started an update)");
    return;
  }
  int nType = -1, nPartial = 0, nProgress = 0, nStatus = 0;
  bool bOk =
      Common_Json_GetItemValue(pReply, -1, "/Data/Partial", &nType, nullptr, &nPartial, nullptr) && nType == JSON_INT;
  bOk = bOk && Common_Json_GetItemValue(pReply, -1, "/Data/Progress", &nType, nullptr, &nProgress, nullptr) &&
        nType == JSON_INT;
  bOk = bOk && Common_Json_GetItemValue(pReply, -1, "/Data/Status", &nType, nullptr, &nStatus, nullptr) &&
        nType == JSON_INT;
  // All three values must be present and integers. A reply that lacks one counts as a miss, so a
  // single bad reply does not end the session.
  if (!bOk) {
    snprintf(pDev->szLastMiss, sizeof(pDev->szLastMiss), "a status reply without Partial, Progress and Status");
    static_Miss(pRun, pDev);
    return;
  }
  pDev->nMissed = 0;
  if (nPartial != pDev->nPartial || nProgress != pDev->nProgress) pRun->bDirty = true;
  pDev->nPartial = nPartial;
  pDev->nProgress = nProgress < 0 ? 0 : nProgress > 100 ? 100 : nProgress;
  pDev->nStatus = nStatus;
  // The order matters: success and the other ends come before the time limit, so a session that
  // ends late but has ended is reported by its outcome. The limit is looked at when a status reply
  // arrives.
  if (nStatus == 0 && nPartial == kPartialDone) {
    static_Finish(pRun, pDev, kResOk, pDev->bCancel ? "finished before the cancel reached it" : "");
  } else if (nStatus == kStatusCancelled && !pDev->bCancel) {
    static_Finish(pRun, pDev, kResCancelled, "cancelled on the camera (by another tool?)");
  } else if (nStatus == kStatusCancelled) {
    // Status turns -2 as soon as the cancel is asked for; the camera's worker
    // ends the session only once past the fetch (a fetch cut short would end
    // it as failed instead: keep serving). Seen at the digest, it has ended;
    // with the task running, the worker's next step ends it, holding the
    // session (and so the next poll) until the task has stopped writing.
    if (nPartial == kPartialDigest ||
        (nPartial >= kPartialTask && pDev->nCancelSeenMs > 0 && nNow - pDev->nCancelSeenMs >= kUpdateCancelSettleMs)) {
      static_Finish(pRun, pDev, kResCancelled, "cancelled (%s)", pRun->pszCancelBy);
    } else if (nPartial >= kPartialTask && pDev->nCancelSeenMs == 0) {
      // The first sight of the cancel with the task running only notes the time and puts the next
      // poll off by kUpdateCancelSettleMs. A later poll that still shows -2 after that time ends
      // the session. During the fetch neither branch applies and polling goes on.
      pDev->nCancelSeenMs = nNow;
      pDev->nNextMs = nNow + kUpdateCancelSettleMs;
    }
  } else if (nStatus == kStatusFailed) {
    static_Finish(pRun, pDev, kResFailed, "%s", static_FailReason(pRun->nMode, nPartial));
  } else if (nStatus != 0) {
    static_Finish(pRun, pDev, kResFailed, "the camera reported Status %d", nStatus);
  } else if (nNow - pDev->nStartMs > kUpdateSessionMaxMs) {
    static_Finish(pRun, pDev, kResFailed, "no end within %lld minutes; check the camera before restarting it",
                  (long long)(kUpdateSessionMaxMs / 60000));
  }
}

// One pass over a device's exchange after poll(): connect, send, receive.
void static_Advance(Run* pRun, UpdateDevice* pDev, short nRevents) {
  // Handles one event of one exchange. It falls through from connecting to sending, since a socket
  // that has just connected is writable, but returns after sending and leaves the reply to the
  // next poll.
  Exchange* pEx = &pDev->tEx;
  if (!pEx->bConnected && (nRevents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    int nError = 0;
    socklen_t nLen = sizeof(nError);
    // The result of the non-blocking connect: 0 for connected, otherwise the error that would have
    // gone into errno.
    getsockopt(pEx->nSock, SOL_SOCKET, SO_ERROR, &nError, &nLen);
    if (nError != 0) {
      snprintf(pDev->szLastMiss, sizeof(pDev->szLastMiss), "port %d: %s", kDiscoverServicePort, strerror(nError));
      // Kept aside because static_EndExchange resets the kind to kExNone.
      ExKind eKind = pEx->eKind;
      static_EndExchange(pDev);
      if (eKind == kExStart) {
        // A start that found no connection has not reached the camera, so it is tried again after
        // the poll interval, up to the same limit as missed polls.
        pDev->nNextMs = Common_GetTickMs() + kUpdatePollIntervalMs;
        pDev->nMissed++;
        if (pDev->nMissed >= kUpdateMaxMissedPolls) static_FailStart(pRun, pDev);
      } else {
        static_Miss(pRun, pDev);
      }
      return;
    }
    pEx->bConnected = true;
  }
  if (pEx->bConnected && !pEx->bSent) {
    if (Common_Http_Send(pEx->nSock, &pEx->tSend) != 0) {
      snprintf(pDev->szLastMiss, sizeof(pDev->szLastMiss), "the request could not be sent");
      static_EndExchange(pDev);
      static_Miss(pRun, pDev);
      return;
    }
    // A send may take several passes. Until the whole message is out bSent stays false and the
    // loop keeps polling for writing.
    if (pEx->tSend.nState == HTTP_STATE_COMPLETE) pEx->bSent = true;
    return;
  }
  if (pEx->bSent && (nRevents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    int nRet = Common_Http_Recv(pEx->nSock, &pEx->tRecv);
    // Part of a reply has arrived; the exchange stays open for the rest.
    if (nRet == 0 && pEx->tRecv.nState != HTTP_STATE_COMPLETE) return;
    JsonNode* pReply = nullptr;
    if (nRet != 0 || !pEx->tRecv.nIsResponse || Common_Http_Http2Json(&pEx->tRecv, &pReply) != 0) {
      snprintf(pDev->szLastMiss, sizeof(pDev->szLastMiss), "the connection closed without a reply");
      ExKind eKind = pEx->eKind;
      static_EndExchange(pDev);
      // The start had gone out whole, so the camera may have begun, and it is not sent again. A
      // poll without a reply is just a miss.
      if (eKind == kExStart) {
        static_Finish(pRun, pDev, kResFailed, "no reply to the start (%s)", pDev->szLastMiss);
      } else if (eKind == kExCancel) {
        pDev->bCancelSent = true;  // it went out whole; the camera acts on it
      } else {
        static_Miss(pRun, pDev);
      }
      return;
    }
    // Read before static_Reply, which may finish the session and free the message it stands in.
    // For the same reason the exchange is closed below only if it is still open.
    int nHttpCode = pEx->tRecv.nCode;
    static_Reply(pRun, pDev, pReply, nHttpCode);
    Common_Json_Delete(pReply);
    if (pEx->eKind != kExNone) static_EndExchange(pDev);
  }
}

// Deadlines of exchanges in flight.
void static_CheckDeadlines(Run* pRun, UpdateDevice* pDev, int64_t nNow) {
  Exchange* pEx = &pDev->tEx;
  if (pEx->eKind == kExNone) return;
  // Measured from the start of the exchange, so the limit for the reply includes the time the
  // connection took.
  int64_t nAge = nNow - pEx->nBeganMs;
  if (!pEx->bConnected && nAge > kUpdateConnectTimeoutMs) {
    snprintf(pDev->szLastMiss, sizeof(pDev->szLastMiss), "no connection to port %d within %d s", kDiscoverServicePort,
             kUpdateConnectTimeoutMs / 1000);
    ExKind eKind = pEx->eKind;
    static_EndExchange(pDev);
    pDev->nNextMs = nNow + kUpdatePollIntervalMs;
    // A start and a poll count as missed. A cancel does not: it is sent again after the interval,
    // until the run's cancel deadline passes.
    if (eKind == kExStart) {
      pDev->nMissed++;
      if (pDev->nMissed >= kUpdateMaxMissedPolls) static_FailStart(pRun, pDev);
    } else if (eKind == kExPoll) {
      static_Miss(pRun, pDev);
    }
    return;
  }
  // A poll may go unanswered for long while the camera fetches or checks the package, so it gets
  // the longer limit. Passing either limit ends the session at once, without counting misses.
  int64_t nLimit = pEx->eKind == kExStart ? kUpdateStartReplyMs : kUpdateBusyReplyMs;
  if (pEx->bConnected && nAge > nLimit) {
    ExKind eKind = pEx->eKind;
    static_EndExchange(pDev);
    if (eKind == kExStart) {
      static_Finish(pRun, pDev, kResFailed, "no reply to the start within %lld s (busy with another update?)",
                    (long long)(nLimit / 1000));
    } else {
      static_Finish(pRun, pDev, kResFailed, "no status for %lld s: the camera is stuck (see its console)",
                    (long long)(nLimit / 1000));
    }
  }
}

// ---- Display ----------------------------------------------------------------

bool static_Final(const UpdateDevice* pDev) { return pDev->eResult != kResWaiting && pDev->eResult != kResRunning; }

// Bytes the camera has fetched from our TFTP server in this session, or -1.
int64_t static_Fetched(const Run* pRun, const UpdateDevice* pDev) {
  // The mode test is needed: outside TFTP mode static_StartServers does not run, and nServer is
  // still the 0 from static_AddDevice, which names no server. Once the camera reports a state
  // after the fetch, its own progress is used instead.
  if (pRun->nMode != kUpdateModeTftp || pDev->nServer < 0 || pDev->eResult != kResRunning ||
      pDev->nPartial > kPartialPreparing)
    return -1;
  return Camtool_Tftp_PeerProgress(pRun->aServers[pDev->nServer].pServer, pDev->nPeer);
}

const char* static_Stage(const Run* pRun, const UpdateDevice* pDev, int64_t nNow) {
  // A final result decides the word by itself; the camera's state is looked at only for a running
  // session.
  switch (pDev->eResult) {
    case kResWaiting:
      return "starting";
    case kResOk:
      return "done";
    case kResFailed:
      return "failed";
    case kResCancelled:
      return "cancelled";
    case kResRefused:
      return "refused";
    case kResNotFound:
      return "absent";
    case kResRunning:
      break;
  }
  if (pDev->bCancel) return "cancelling";
  // A camera reports the fetch as "preparing" until it ends (an older one
  // answers no status request meanwhile); our own TFTP server sees the
  // fetch meanwhile.
  bool bStalled = pDev->tEx.eKind == kExPoll && pDev->tEx.bSent && nNow - pDev->tEx.nBeganMs > kUpdatePollIntervalMs;
  int64_t nFetched = static_Fetched(pRun, pDev);
  switch (pDev->nPartial) {
    case kPartialAccepted:
    case kPartialPreparing:
      // Our server has seen bytes go to this camera: the fetch is under way until they reach the
      // package's size, and after that the camera is checking the file although it still reports
      // the earlier state.
      if (nFetched >= 0) return nFetched < pRun->nSize ? "fetching" : "checking";
      if (pDev->nPartial == kPartialAccepted && !bStalled) return "accepted";
      return pRun->nMode == kUpdateModeLocal ? "checking" : "fetching";
    case kPartialFetched:
      return bStalled ? "checking" : "fetched";
    case kPartialDigest:
      return "checking";
    case kPartialTask:
      return "verifying";
    case kPartialWriting:
      return "writing";
    case kPartialDone:
      return "done";
    default:
      return "running";
  }
}

// The camera counts the fetch as the first half of the update.
int static_Percent(const Run* pRun, const UpdateDevice* pDev) {
  if (pDev->eResult == kResOk) return 100;
  int64_t nFetched = static_Fetched(pRun, pDev);
  // With 30 MB of 40 MB fetched this gives 30 * 50 / 40 = 37. Before the first byte the camera's
  // own figure is shown.
  if (nFetched > 0 && pRun->nSize > 0) return (int)(nFetched * 50 / pRun->nSize);
  return pDev->nProgress;
}

bool static_Shown(const UpdateDevice* pDev) {
  // A camera gets a bar or lines once it has a session. Absent and refused ones, and those whose
  // start failed, appear in the table alone.
  return pDev->eResult != kResNotFound && pDev->eResult != kResRefused && pDev->szSession[0] != '\0';
}

void static_TermSize(int* pnColumns, int* pnRows) {
  struct winsize tSize;
  // The call fails when standard output is no terminal, and some terminals report a size of 0;
  // both give the defaults.
  bool bKnown = ioctl(STDOUT_FILENO, TIOCGWINSZ, &tSize) == 0;
  *pnColumns = bKnown && tSize.ws_col > 0 ? tSize.ws_col : kDefaultColumns;
  *pnRows = bKnown && tSize.ws_row > 0 ? tSize.ws_row : kDefaultRows;
}

void static_BarLine(const Run* pRun, const UpdateDevice* pDev, int64_t nNow, int nBar, int nColumns) {
  int nPercent = static_Percent(pRun, pDev);
  char szBar[kBarMaxWidth + 1];
  // At 37 percent a bar of 40 gets 37 * 40 / 100 = 14 marks and 26 dashes. szBar has room for
  // kBarMaxWidth, so the caller must keep nBar within it, as static_Draw does.
  int nFull = nPercent * nBar / 100;
  for (int k = 0; k < nBar; k++) szBar[k] = k < nFull ? '#' : '-';
  szBar[nBar] = '\0';
  char szLine[512];
  snprintf(szLine, sizeof(szLine), "%-17s  %-15s  [%s] %3d%% %s", pDev->tInfo.szMac, pDev->tInfo.szAddress, szBar,
           nPercent, static_Stage(pRun, pDev, nNow));
  // A line that wraps would break the count of lines to go back up.
  if (nColumns > 1 && (int)strlen(szLine) >= nColumns) szLine[nColumns - 1] = '\0';
  // The line is erased before it is written, so a shorter text leaves nothing of the longer one
  // before it.
  printf("\r\033[2K%s\n", szLine);
}

// The result rows, one per camera, as the table and the report show them.
int static_Rows(const Run* pRun, CamUpdateRow* aRows) {
  // aRows must have room for nDevices rows; static_NewRun allocates kUpdateMaxDevices. The rows
  // are copies, so a progress callback does not see the devices themselves.
  int64_t nNow = Common_GetTickMs();
  for (int i = 0; i < pRun->nDevices; i++) {
    const UpdateDevice* pDev = &pRun->aDevices[i];
    CamUpdateRow& t = aRows[i];
    memset(&t, 0, sizeof(t));
    snprintf(t.szDevice, sizeof(t.szDevice), "%s", pDev->tInfo.szMac[0] != '\0' ? pDev->tInfo.szMac : pDev->szName);
    snprintf(t.szMac, sizeof(t.szMac), "%s", pDev->tInfo.szMac);
    snprintf(t.szAddress, sizeof(t.szAddress), "%s", pDev->tInfo.szAddress);
    snprintf(t.szSerial, sizeof(t.szSerial), "%s", pDev->tInfo.szSerial);
    snprintf(t.szResult, sizeof(t.szResult), "%s", kResultNames[pDev->eResult]);
    snprintf(t.szStage, sizeof(t.szStage), "%s", static_Stage(pRun, pDev, nNow));
    t.nPercent = static_Percent(pRun, pDev);
    // -1 stands for no time: the session never started, or it has not ended yet.
    t.nTimeMs = pDev->nStartMs > 0 && pDev->nEndMs >= pDev->nStartMs ? pDev->nEndMs - pDev->nStartMs : -1;
    snprintf(t.szReason, sizeof(t.szReason), "%s", pDev->szReason);
    t.bFinal = static_Final(pDev);
  }
  return pRun->nDevices;
}

void static_Draw(Run* pRun, bool bFinal) {
  int64_t nNow = Common_GetTickMs();
  // With a callback nothing is printed here; it gets a snapshot at most once per kUpdateRedrawMs,
  // and bFinal goes through regardless of the interval.
  if (pRun->pfnProgress != nullptr) {
    if (!bFinal && nNow - pRun->nDrawnMs < kUpdateRedrawMs) return;
    pRun->nDrawnMs = nNow;
    pRun->bDirty = false;
    int nRows = static_Rows(pRun, pRun->aRows);
    pRun->pfnProgress(pRun->aRows, nRows, bFinal, pRun->pProgressUser);
    return;
  }
  if (!pRun->bTerminal) {
    for (int i = 0; i < pRun->nDevices; i++) {
      UpdateDevice* pDev = &pRun->aDevices[i];
      if (!static_Shown(pDev)) continue;
      const char* pszStage = static_Stage(pRun, pDev, nNow);
      int nPercent = static_Percent(pRun, pDev);
      // static_Update sets nShownPercent to -1, which no session reports, so the first line of a
      // camera is printed even at 0 percent.
      if (strcmp(pszStage, pDev->szShownStage) == 0 && nPercent == pDev->nShownPercent) continue;
      snprintf(pDev->szShownStage, sizeof(pDev->szShownStage), "%s", pszStage);
      pDev->nShownPercent = nPercent;
      if (strcmp(pszStage, "accepted") == 0)
        printf("%s %s %s %d%% session %s\n", pDev->tInfo.szMac, pDev->tInfo.szAddress, pszStage, nPercent,
               pDev->szSession);
      else
        printf("%s %s %s %d%%\n", pDev->tInfo.szMac, pDev->tInfo.szAddress, pszStage, nPercent);
    }
    fflush(stdout);
    return;
  }
  if (!bFinal && nNow - pRun->nDrawnMs < kUpdateRedrawMs) return;
  pRun->nDrawnMs = nNow;
  int nColumns = 0, nRows = 0;
  static_TermSize(&nColumns, &nRows);
  // "MAC  ADDRESS  [bar] 100% stage": the bar takes what is left.
  int nBar = nColumns - 17 - 2 - 15 - 2 - 2 - 5 - 11;
  // The fixed parts of the line take 54 columns, so a terminal of 80 leaves 26 for the bar, and
  // one of 120 leaves 66, which is cut to 40.
  nBar = nBar < kBarMinWidth ? kBarMinWidth : nBar > kBarMaxWidth ? kBarMaxWidth : nBar;
  // Going back up works only within the screen: more cameras than rows get
  // the bars of those still running first, and one line for the rest.
  int nShown = 0;
  for (int i = 0; i < pRun->nDevices; i++) nShown += static_Shown(&pRun->aDevices[i]) ? 1 : 0;
  int nRoom = nRows - kBarSpareRows < 2 ? 2 : nRows - kBarSpareRows;
  // With 24 rows there is room for 22 lines. 30 cameras then get 21 bars and one line that sums up
  // the other 9; 22 or fewer get a bar each.
  int nListed = nShown > nRoom ? nRoom - 1 : nShown;
  if (pRun->nDrawnLines > 0) printf("\033[%dA", pRun->nDrawnLines);
  int nLines = 0, nOk = 0, nFailed = 0, nRunning = 0;
  // The first pass lists the open sessions and the second the ended ones, so that when the lines
  // run out, ended sessions give way first. The three counts cover only cameras without a bar.
  for (int nPass = 0; nPass < 2; nPass++) {
    for (int i = 0; i < pRun->nDevices; i++) {
      const UpdateDevice* pDev = &pRun->aDevices[i];
      if (!static_Shown(pDev) || static_Final(pDev) != (nPass == 1)) continue;
      if (nLines < nListed) {
        static_BarLine(pRun, pDev, nNow, nBar, nColumns);
        nLines++;
      } else {
        nOk += pDev->eResult == kResOk ? 1 : 0;
        nRunning += static_Final(pDev) ? 0 : 1;
        nFailed += static_Final(pDev) && pDev->eResult != kResOk ? 1 : 0;
      }
    }
  }
  if (nListed < nShown) {
    printf("\r\033[2K  ... %d more: %d running, %d done, %d failed or cancelled\n", nShown - nListed, nRunning, nOk,
           nFailed);
    nLines++;
  }
  // Lines left from a taller screen are cleared, and the cursor comes back.
  for (int k = nLines; k < pRun->nDrawnLines; k++) printf("\r\033[2K\n");
  // After the left-over lines are cleared the cursor returns to just below the last line written,
  // because the next redraw goes up by nDrawnLines from there.
  if (pRun->nDrawnLines > nLines) printf("\033[%dA", pRun->nDrawnLines - nLines);
  pRun->nDrawnLines = nLines;
  fflush(stdout);
}

// What the camera did, from its own record of the session: a session asked
// to cancel may have written everything before it saw the cancel, a
// failure names the item and the reason, a restart shows as interrupted.
// Cameras that answered nothing are not asked again.
void static_ExplainOne(UpdateDevice* pDev, const CamSession* pSession) {
  // Replaces the result the loop arrived at with the camera's own record where the two can differ.
  // A result text that matches none of the branches leaves the device as it was.
  const char* pszResult = pSession->szResult;
  const bool bAllWritten = pSession->nItems > 0 && pSession->nItemsDone == pSession->nItems;
  if (strcmp(pszResult, "interrupted") == 0) {
    pDev->eResult = kResFailed;
    snprintf(pDev->szReason, sizeof(pDev->szReason),
             "the camera restarted during the update (%s); run the update again before it reboots", pSession->szReason);
  } else if (strcmp(pszResult, "failed") == 0) {
    // Before its items the tool's reading of the state says what to check;
    // once it writes, the camera's reason names the item.
    char szOurs[kReasonSize];
    // Copied first, because szReason is both a source and the destination of the text built below.
    snprintf(szOurs, sizeof(szOurs), "%s", pDev->szReason);
    pDev->eResult = kResFailed;
    if (pDev->nPartial >= kPartialWriting || szOurs[0] == '\0') {
      snprintf(pDev->szReason, sizeof(pDev->szReason), "%s", pSession->szReason);
    } else {
      // The two precisions cut the parts separately, so a long reason of ours does not push out
      // what the camera says.
      snprintf(pDev->szReason, sizeof(pDev->szReason), "%.100s; the camera says: %.255s", szOurs, pSession->szReason);
    }
  } else if ((strcmp(pszResult, "ok") == 0 && pDev->bCancel) || (strcmp(pszResult, "cancelled") == 0 && bAllWritten)) {
    pDev->eResult = kResOk;
    snprintf(pDev->szReason, sizeof(pDev->szReason), "installed before the cancel");
  } else if (strcmp(pszResult, "cancelled") == 0) {
    pDev->eResult = kResCancelled;
    // nItems above 0 means that the camera had reached the package's items; otherwise the cancel
    // came before the writing.
    if (pSession->nItems > 0) {
      snprintf(pDev->szReason, sizeof(pDev->szReason), "cancelled, %d of %d items written", pSession->nItemsDone,
               pSession->nItems);
    } else {
      snprintf(pDev->szReason, sizeof(pDev->szReason), "cancelled before any item was written");
    }
  } else if (strcmp(pszResult, "running") == 0 && pDev->eResult != kResOk) {
    snprintf(pDev->szReason, sizeof(pDev->szReason),
             "cancel sent; the camera is still writing (%d of %d items written so far)", pSession->nItemsDone,
             pSession->nItems);
  }
}

void static_Explain(Run* pRun) {
  CamHistory* pHistory = (CamHistory*)COMMON_CALLOC(1, sizeof(CamHistory));
  if (pHistory == nullptr) return;
  // One time budget for the cameras that stopped answering. When it is used up, the remaining ones
  // of that kind keep the reason the loop gave them; cameras that did answer are still asked.
  const int64_t nGoneUntil = Common_GetTickMs() + kUpdateExplainGoneMs;
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    if (pDev->szSession[0] == '\0') continue;
    // A plain success needs no explanation, so its camera is not contacted again. After a cancel
    // even an ok is looked up, as the record tells whether the package was installed before the
    // cancel.
    if (pDev->eResult == kResOk && !pDev->bCancel) {
      if (pDev->bInterrupted)
        snprintf(pDev->szReason, sizeof(pDev->szReason), "installed (its last update had been interrupted)");
      continue;
    }
    // A camera that stopped answering may be back after a restart; one that
    // is gone costs a connection time-out each, so they share a budget.
    const bool bGone = pDev->nMissed >= kUpdateMaxMissedPolls;
    if (bGone && Common_GetTickMs() > nGoneUntil) continue;
    char szError[kCamtoolErrorSize];
    // If the history cannot be read, or does not hold this session, the loop's result and reason
    // stand.
    if (Camtool_GetHistory(pDev->tInfo.szAddress, pHistory, szError, sizeof(szError)) != 0) continue;
    // static_Reply accepted nothing but digits behind this prefix, so what atol reads is the
    // session's number.
    const int32_t nId = (int32_t)atol(pDev->szSession + strlen("/Update/Updating/"));
    const CamSession* pSession = Camtool_FindSession(pHistory, nId);
    if (pSession != nullptr) static_ExplainOne(pDev, pSession);
  }
  COMMON_FREE(pHistory);
}

void static_Table(const Run* pRun) {
  int nRows = static_Rows(pRun, pRun->aRows);
  printf("\n");
  Camtool_PrintResultTable(stdout, pRun->aRows, nRows, Cli_Colour(stdout));
}

// ---- The loop ---------------------------------------------------------------

void static_OnCancel(Run* pRun, int64_t nNow) {
  // A deadline other than 0 is also the mark that a cancel is under way; static_Loop takes the
  // next signal as the order to leave.
  pRun->nCancelDeadline = nNow + kUpdateCancelWaitMs;
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    if (static_Final(pDev)) continue;
    pDev->bCancel = true;
    // A poll waiting on the camera gives way to the DELETE.
    if (pDev->tEx.eKind == kExPoll) static_EndExchange(pDev);
    // A camera with no start in flight has nothing to cancel and ends here. If its start is
    // already under way the session may come to life, so the device stays open, and static_Next
    // sends the DELETE once the reply has named the session.
    if (pDev->eResult == kResWaiting && pDev->tEx.eKind == kExNone)
      static_Finish(pRun, pDev, kResCancelled, "not started (%s)", pRun->pszCancelBy);
    pDev->nNextMs = nNow;
  }
  pRun->bDirty = true;
}

// What a device does next when no exchange is in flight.
void static_Next(Run* pRun, UpdateDevice* pDev, int64_t nNow) {
  if (static_Final(pDev) || pDev->tEx.eKind != kExNone || nNow < pDev->nNextMs) return;
  ExKind eKind = kExPoll;
  // A device still waiting is started, a cancelled session gets its DELETE before anything else,
  // and the rest are polled.
  if (pDev->eResult == kResWaiting)
    eKind = kExStart;
  else if (pDev->bCancel && !pDev->bCancelSent)
    eKind = kExCancel;
  // The attempt failed on this machine, before anything was sent. It counts like a missed answer,
  // so a lasting failure ends the device after the same number of tries.
  if (static_BeginExchange(pRun, pDev, eKind) != 0) {
    pDev->nNextMs = nNow + kUpdatePollIntervalMs;
    if (eKind == kExPoll)
      static_Miss(pRun, pDev);
    else if (++pDev->nMissed >= kUpdateMaxMissedPolls)
      static_FailStart(pRun, pDev);
    return;
  }
  // Set when the exchange begins, so the interval runs from one poll's start to the next. A reply
  // that takes longer than the interval is followed by the next poll at once.
  pDev->nNextMs = nNow + (pDev->bFetched ? kUpdateEndPollMs : kUpdatePollIntervalMs);
}

// A camera's fetch is over once our TFTP server has seen the whole package
// acknowledged, or once the camera reports a later state: the next poll then
// comes kUpdateEndPollMs after the last one.
void static_NoteFetched(Run* pRun, UpdateDevice* pDev, int64_t nNow) {
  if (pDev->bFetched || pDev->eResult != kResRunning) return;
  const int64_t nFetched = static_Fetched(pRun, pDev);
  // Still fetching: no later state has been reported, and our server either knows nothing of this
  // camera or has not seen the last byte acknowledged.
  if (pDev->nPartial <= kPartialPreparing && (nFetched < 0 || nFetched < pRun->nSize)) return;
  pDev->bFetched = true;
  // The exchange's start stays in tEx after it ends: the last poll's.
  const int64_t nDue = pDev->tEx.nBeganMs + kUpdateEndPollMs;
  // Brings a waiting poll forward and does not put one off. If the last poll began at 10000, the
  // next was due at 11000, and with an interval of 250 the end is noticed at 10300, the due time
  // 10250 has passed and the poll goes out now. The settling time after a cancel is left alone.
  if (pDev->tEx.eKind == kExNone && pDev->nCancelSeenMs == 0 && pDev->nNextMs > nDue)
    pDev->nNextMs = nDue < nNow ? nNow : nDue;
}

// The TFTP servers stop as soon as no camera of the run can still fetch
// from them (each has ended or has the whole package), so that the end of
// the run does not wait for their threads.
void static_StopServingWhenFetched(Run* pRun) {
  if (pRun->nServers == 0 || pRun->nServeStop != 0) return;
  for (int i = 0; i < pRun->nDevices; i++) {
    const UpdateDevice* pDev = &pRun->aDevices[i];
    // A cancelled camera that is still fetching holds the servers open too, since it is not final
    // until it has ended its session.
    if (pDev->nServer >= 0 && !static_Final(pDev) && !pDev->bFetched) return;
  }
  pRun->nServeStop = 1;
}

int static_Loop(Run* pRun) {
  // A device has one socket at most, so kUpdateMaxDevices entries suffice. Ended and idle devices
  // get no entry, and aIndex leads from an entry back to its device.
  struct pollfd aPoll[kUpdateMaxDevices];
  int aIndex[kUpdateMaxDevices];
  int nSignals = 0;
  for (;;) {
    int64_t nNow = Common_GetTickMs();
    // Several counts that arrive between two passes are seen as one change. The first change
    // starts the cancel, and a later one leaves the loop.
    if (*pRun->pnCancel != nSignals) {
      nSignals = *pRun->pnCancel;
      if (pRun->nCancelDeadline == 0)
        static_OnCancel(pRun, nNow);
      else
        break;  // a second Ctrl-C: leave at once
    }
    bool bOpen = false;
    for (int i = 0; i < pRun->nDevices; i++) {
      UpdateDevice* pDev = &pRun->aDevices[i];
      if (pRun->nCancelDeadline != 0 && nNow > pRun->nCancelDeadline && !static_Final(pDev)) {
        static_Finish(pRun, pDev, kResCancelled, "%s",
                      pDev->bCancelSent ? "cancel sent; the camera ends the session after its current step"
                                        : "cancel not confirmed: the camera was busy and may finish the update");
      }
      // The order lets one pass do the whole step: a stale exchange is closed, the end of a fetch
      // may bring the next poll forward, and then a new exchange can begin.
      static_CheckDeadlines(pRun, pDev, nNow);
      static_NoteFetched(pRun, pDev, nNow);
      static_Next(pRun, pDev, nNow);
      bOpen = bOpen || !static_Final(pDev);
    }
    static_StopServingWhenFetched(pRun);
    static_Draw(pRun, false);
    // Tested after the drawing, so the last change is still shown.
    if (!bOpen) break;
    int nFds = 0;
    int nWait = kUpdateRedrawMs;
    for (int i = 0; i < pRun->nDevices; i++) {
      UpdateDevice* pDev = &pRun->aDevices[i];
      if (pDev->tEx.eKind == kExNone) {
        // The wait is cut to the nearest due time, and is otherwise one redraw interval, which
        // also keeps the deadlines checked while nothing happens on the sockets.
        if (!static_Final(pDev) && pDev->nNextMs - nNow < nWait) nWait = (int)(pDev->nNextMs - nNow);
        continue;
      }
      aPoll[nFds] = {pDev->tEx.nSock, (short)(pDev->tEx.bSent ? POLLIN : POLLOUT), 0};
      aIndex[nFds++] = i;
    }
    if (nWait < 0) nWait = 0;
    int nReady = poll(aPoll, (nfds_t)nFds, nWait);
    // A signal interrupts poll with EINTR. That is no failure: no event is handled, and the next
    // pass sees the raised counter.
    if (nReady < 0 && errno != EINTR) {
      fprintf(pRun->pNotes, "camtool update: poll failed (%s)\n", strerror(errno));
      return -1;
    }
    for (int k = 0; k < nFds && nReady > 0; k++)
      if (aPoll[k].revents != 0) static_Advance(pRun, &pRun->aDevices[aIndex[k]], aPoll[k].revents);
  }
  // Reached with open devices after a second cancel. They get a result here, so that the table and
  // the report hold no camera as still running.
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    if (!static_Final(pDev))
      static_Finish(
          pRun, pDev, kResCancelled, "%s",
          pDev->bCancelSent ? "cancel sent; left before the camera confirmed it" : "left at once (Ctrl-C twice)");
  }
  return 0;
}

// --report FILE: the rows kept from a --retry report, then this run's.
int static_Report(Run* pRun) {
  if (pRun->pszReport == nullptr) return 0;
  int nRows = static_Rows(pRun, pRun->aRows);
  // One row more than needed, so that the size is not zero when there is nothing to write.
  CamUpdateRow* aAll = (CamUpdateRow*)COMMON_CALLOC((size_t)(pRun->nKept + nRows) + 1, sizeof(CamUpdateRow));
  char szError[kCamtoolErrorSize];
  int nResult = -1;
  if (aAll == nullptr) {
    snprintf(szError, sizeof(szError), "out of memory");
  } else {
    for (int i = 0; i < pRun->nKept; i++) aAll[i] = pRun->aKept[i];
    for (int i = 0; i < nRows; i++) aAll[pRun->nKept + i] = pRun->aRows[i];
    nResult = Camtool_WriteReport(pRun->pszReport, aAll, pRun->nKept + nRows, pRun->pszPackage, pRun->szMd5, szError,
                                  sizeof(szError));
  }
  COMMON_FREE(aAll);
  if (nResult == 0) {
    fprintf(pRun->pNotes, "camtool update: %d result(s) written to %s\n", pRun->nKept + nRows, pRun->pszReport);
    return 0;
  }
  fprintf(pRun->pNotes, "camtool update: %s\n", szError);
  // The caller keeps this status for the end of the run; a cancel takes precedence over it.
  return kCamtoolExitFailed;
}

// Runs the steps in the order they depend on each other: the package is checked before a camera is
// contacted, the cameras are known before servers are started for them, and the servers run before
// the loop sends a start.
int static_Update(Run* pRun) {
  if (static_CheckPackage(pRun) != 0) return kCamtoolExitFailed;
  if (static_Resolve(pRun) != 0) return kCamtoolExitFailed;
  if (pRun->nMode == kUpdateModeTftp) static_StartServers(pRun);
  for (int i = 0; i < pRun->nDevices; i++) {
    UpdateDevice* pDev = &pRun->aDevices[i];
    // The devices come zeroed, and 0 is a valid descriptor, so the socket must be marked as not
    // open.
    pDev->tEx.nSock = -1;
    pDev->nShownPercent = -1;
    if (pDev->eResult == kResWaiting) pDev->nNextMs = 0;
  }
  // The handlers are installed only for a run that counts cancels in the signal counter. A caller
  // with a counter of its own keeps its signal handling untouched.
  bool bSignals = pRun->pnCancel == &g_nUpdateSignals;
  struct sigaction tAction, tOldInt, tOldTerm;
  memset(&tAction, 0, sizeof(tAction));
  tAction.sa_handler = static_OnUpdateSignal;
  if (bSignals) {
    sigaction(SIGINT, &tAction, &tOldInt);
    sigaction(SIGTERM, &tAction, &tOldTerm);
  }
  int nLoop = static_Loop(pRun);
  if (pRun->pfnProgress == nullptr) static_Draw(pRun, true);
  static_StopServers(pRun);
  // Comes after the loop's end and before the table and the report, so both show the result as the
  // cameras recorded it. The handlers are still in place, so a Ctrl-C during these questions does
  // not kill the program before it has printed the table.
  static_Explain(pRun);
  if (bSignals) {
    sigaction(SIGINT, &tOldInt, nullptr);
    sigaction(SIGTERM, &tOldTerm, nullptr);
  }
  // A caller's last snapshot carries what the cameras' own records explained.
  if (pRun->pfnProgress == nullptr)
    static_Table(pRun);
  else
    static_Draw(pRun, true);
  fflush(stdout);
  int nReportExit = static_Report(pRun);
  // A cancel decides the exit status even when each camera ended ok or the report could not be
  // written.
  if (*pRun->pnCancel != 0) return kUpdateExitCancelled;
  if (nReportExit != 0) return nReportExit;
  bool bAllOk = nLoop == 0;
  for (int i = 0; i < pRun->nDevices; i++) bAllOk = bAllOk && pRun->aDevices[i].eResult == kResOk;
  return bAllOk ? 0 : kCamtoolExitFailed;
}

}  // namespace

namespace {

// camtool update 10.77.0.12 fw.pkg: the package belongs first. The usage
// error, with the command line put in order when one operand is no camera.
int static_SwappedHint(char** apszOperands, int nOperands) {
  // Looks for the first operand that is no camera and takes it for the package. For operands CAM1
  // fw.pkg CAM2 the hint shows "camtool update fw.pkg CAM1 CAM2"; when all are cameras, it says
  // that the package is missing.
  int nPackage = -1;
  for (int i = 1; i < nOperands && nPackage < 0; i++)
    if (!Camtool_IsDeviceText(apszOperands[i])) nPackage = i;
  if (nPackage < 0)
    return Cli_Usage(&kCamtoolUpdate, "\"%s\" is a camera; name the package first: camtool update PACKAGE DEVICE...",
                     apszOperands[0]);
  char szLine[kCamtoolErrorSize / 2];
  int nLen = snprintf(szLine, sizeof(szLine), "camtool update %s", apszOperands[nPackage]);
  // snprintf returns the length it would have needed, so after a cut nLen reaches the buffer's
  // size and the loop ends before the remaining size could wrap.
  for (int i = 0; i < nOperands && nLen < (int)sizeof(szLine); i++)
    if (i != nPackage) nLen += snprintf(szLine + nLen, sizeof(szLine) - (size_t)nLen, " %s", apszOperands[i]);
  return Cli_Usage(&kCamtoolUpdate, "\"%s\" is a camera: the package comes first (%s)", apszOperands[0], szLine);
}

// A new run and its tables; null (with a line on pNotes) when memory runs out.
Run* static_NewRun(FILE* pNotes) {
  // The three blocks are requested first and tested once, and the failure path passes all three to
  // COMMON_FREE. The zeroed run already means no servers, no cancel and no report; the lines below
  // set the defaults that are not zero.
  Run* pRun = (Run*)COMMON_CALLOC(1, sizeof(Run));
  UpdateDevice* aDevices = (UpdateDevice*)COMMON_CALLOC(kUpdateMaxDevices, sizeof(UpdateDevice));
  CamUpdateRow* aRows = (CamUpdateRow*)COMMON_CALLOC(kUpdateMaxDevices, sizeof(CamUpdateRow));
  if (pRun == nullptr || aDevices == nullptr || aRows == nullptr) {
    fprintf(pNotes, "camtool update: out of memory\n");
    COMMON_FREE(pRun);
    COMMON_FREE(aDevices);
    COMMON_FREE(aRows);
    return nullptr;
  }
  pRun->aDevices = aDevices;
  pRun->aRows = aRows;
  pRun->nDiscoverMs = kDiscoverDefaultMs;
  pRun->nMode = kUpdateModeTftp;
  pRun->pNotes = pNotes;
  pRun->pnCancel = &g_nUpdateSignals;
  pRun->pszCancelBy = "Ctrl-C";
  return pRun;
}

void static_FreeRun(Run* pRun) {
  // Closes exchanges that an early way out of the loop has left open.
  for (int i = 0; i < pRun->nDevices; i++)
    if (pRun->aDevices[i].tEx.eKind != kExNone) static_EndExchange(&pRun->aDevices[i]);
  // The password is not left in memory longer than needed.
  volatile char* p = pRun->tFtp.szPassword;
  // The writes go through a volatile pointer, so the compiler may not drop them although the
  // memory is freed right afterwards.
  for (size_t k = 0; k < sizeof(pRun->tFtp.szPassword); k++) p[k] = 0;
  COMMON_FREE(pRun->pInfo);
  COMMON_FREE(pRun->aDevices);
  COMMON_FREE(pRun->aRows);
  COMMON_FREE(pRun);
}

// One camera to update, by MAC or IPv4 address. 0, or -1 when the text is
// neither (or the run is full).
int static_AddDevice(Run* pRun, const char* pszName) {
  if (pRun->nDevices >= kUpdateMaxDevices) return -1;
  // The next free element is filled before it is counted, so a name that is refused leaves the run
  // unchanged and the element is cleared again for the next one.
  UpdateDevice* pDev = &pRun->aDevices[pRun->nDevices];
  memset(pDev, 0, sizeof(*pDev));
  snprintf(pDev->szName, sizeof(pDev->szName), "%s", pszName);
  // A MAC is tried first and stored in the normalised form that static_IsNamed compares; an IPv4
  // address goes to tAddr. Nothing is looked up by name.
  if (Camtool_ParseMac(pszName, pDev->szMac) == 0)
    pDev->bByMac = true;
  else if (inet_pton(AF_INET, pszName, &pDev->tAddr) != 1)
    return -1;
  pRun->nDevices++;
  return 0;
}

// --retry FILE: the cameras of the report that did not end ok, each by its
// MAC (or what named it), its address added to the host list so that a
// camera behind a router is found again; the rows that ended ok are kept
// for the new report. 0, or the exit status.
int static_Retry(Run* pRun, const char* pszFile, CamHosts** ppHosts, CamUpdateRow** ppKept) {
  CamUpdateRow* aRows = (CamUpdateRow*)COMMON_CALLOC(kReportMaxRows, sizeof(CamUpdateRow));
  // A list from --hosts is extended; without one an empty list is made. It belongs to the caller
  // also when this function fails later on.
  if (*ppHosts == nullptr) *ppHosts = (CamHosts*)COMMON_CALLOC(1, sizeof(CamHosts));
  if (aRows == nullptr || *ppHosts == nullptr) {
    COMMON_FREE(aRows);
    fprintf(pRun->pNotes, "camtool update: out of memory\n");
    return kCamtoolExitFailed;
  }
  char szError[kCamtoolErrorSize];
  int nRows = 0;
  if (Camtool_ReadReport(pszFile, aRows, kReportMaxRows, &nRows, szError, sizeof(szError)) != 0) {
    COMMON_FREE(aRows);
    fprintf(pRun->pNotes, "camtool update: %s\n", szError);
    return kCamtoolExitFailed;
  }
  int nKept = 0;
  for (int i = 0; i < nRows; i++) {
    const CamUpdateRow& t = aRows[i];
    if (strcmp(t.szResult, "ok") == 0) {
      // The rows that ended ok move to the front of the same array. nKept is at most i, so no row
      // is overwritten before it has been read.
      aRows[nKept++] = t;
      continue;
    }
    const char* pszName = t.szMac[0] != '\0' ? t.szMac : t.szDevice;
    if (static_AddDevice(pRun, pszName) != 0) {
      COMMON_FREE(aRows);
      fprintf(pRun->pNotes, "camtool update: %s, row %d: \"%s\" names no camera (or more than %d to retry)\n", pszFile,
              i + 1, pszName, kUpdateMaxDevices);
      return kCamtoolExitFailed;
    }
    struct in_addr tAddr;
    if (inet_pton(AF_INET, t.szAddress, &tAddr) == 1) Camtool_AddHost(*ppHosts, tAddr.s_addr);
  }
  // The run borrows the array, and *ppKept hands it to the caller to free, also when no row was
  // kept.
  pRun->aKept = aRows;
  pRun->nKept = nKept;
  *ppKept = aRows;
  return 0;
}

}  // namespace

// The package check without a run, for callers that want to show what a package holds before an
// update. No key is passed, so a signature is not asked for.
int Camtool_UpdateCheckPackage(const char* pszPackage, CamPackageSummary* pSummary, char* pszError, size_t nErrorSize) {
  memset(pSummary, 0, sizeof(*pSummary));
  PackageInfo* pInfo = (PackageInfo*)COMMON_CALLOC(1, sizeof(PackageInfo));
  if (pInfo == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  int nResult =
      static_CheckPackageFile(pszPackage, nullptr, pInfo, &pSummary->nSize, pSummary->szMd5, pszError, nErrorSize);
  if (nResult == 0) {
    pSummary->nItems = (int)pInfo->tHeader.uItemCount;
    static_BoardList(pInfo, pSummary->szBoards, sizeof(pSummary->szBoards));
  }
  COMMON_FREE(pInfo);
  return nResult;
}

int Camtool_UpdateRun(const CamUpdateJob* pJob) {
  FILE* pNotes = pJob->pNotes != nullptr ? pJob->pNotes : stderr;
  Run* pRun = static_NewRun(pNotes);
  if (pRun == nullptr) return kCamtoolExitFailed;
  pRun->pszPackage = pJob->pszPackage;
  pRun->pszIface = pJob->pszIface;
  pRun->pHosts = pJob->pHosts;
  pRun->nDiscoverMs = pJob->nDiscoverMs > 0 ? pJob->nDiscoverMs : kDiscoverDefaultMs;
  pRun->bForce = pJob->bForce;
  // Stands in for a missing counter: it stays 0, so such a run is not cancelled. It also differs
  // from the signal counter, which keeps static_Update from installing handlers. The run ends
  // before this variable goes out of scope.
  volatile sig_atomic_t nNever = 0;
  pRun->pnCancel = pJob->pnCancel != nullptr ? pJob->pnCancel : &nNever;
  pRun->pszCancelBy = pJob->pszCancelBy != nullptr ? pJob->pszCancelBy : "cancel";
  pRun->pfnProgress = pJob->pfnProgress;
  pRun->pProgressUser = pJob->pUser;
  int nExit = 0;
  for (int i = 0; i < pJob->nDevices && nExit == 0; i++) {
    // The first name that is refused ends the run before the package is read or a camera is
    // contacted.
    if (static_AddDevice(pRun, pJob->apszDevices[i]) != 0) {
      fprintf(pNotes, "camtool update: \"%s\" is neither a MAC address nor an IPv4 address\n", pJob->apszDevices[i]);
      nExit = kCamtoolExitFailed;
    }
  }
  if (nExit == 0) nExit = static_Update(pRun);
  static_FreeRun(pRun);
  return nExit;
}

// nExit is -1 as long as nothing has decided the outcome. The steps below are skipped once it is
// set, so the first mistake is the one reported, and the clean-up at the end is reached on each
// way through.
int Camtool_UpdateMain(int argc, char** argv) {
  Run* pRun = static_NewRun(stderr);
  if (pRun == nullptr) return kCamtoolExitFailed;
  const char* pszFtp = nullptr;
  const char* pszRetry = nullptr;
  CamHosts* pHosts = nullptr;
  CamUpdateRow* aKept = nullptr;
  int nExit = -1;
  char szText[kCamtoolErrorSize];
  CliScan tScan;
  Cli_Begin(&tScan, &kCamtoolUpdate, argc, argv);
  for (int nKey; nExit < 0 && (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    const char* pszValue = Cli_Value(&tScan);
    if (nKey == kCliExit) nExit = Cli_ExitStatus(&tScan);
    if (nKey == kKeyIface) pRun->pszIface = pszValue;
    if (nKey == kKeyForce) pRun->bForce = true;
    if (nKey == kKeyFtp) pszFtp = pszValue;
    if (nKey == kKeyLocal) pRun->pszLocal = pszValue;
    if (nKey == kKeyReport) pRun->pszReport = pszValue;
    if (nKey == kKeyRetry) pszRetry = pszValue;
    if (nKey == kKeyPubKey) pRun->pszPubKey = pszValue;
    if (nKey == kKeyTime && Camtool_TimeOption(&kCamtoolUpdate, pszValue, &pRun->nDiscoverMs) != 0)
      nExit = kCamtoolExitUsage;
    if (nKey == kKeyHosts && Camtool_HostsOption(&kCamtoolUpdate, pszValue, &pHosts) != 0) nExit = kCamtoolExitUsage;
  }
  int nOperands = 0;
  char** apszOperands = Cli_Operands(&tScan, &nOperands);
  if (nExit < 0 && nOperands > 0) pRun->pszPackage = apszOperands[0];
  // Tested before the other operands are read, so that swapped operands get the hint and not a
  // complaint that the package's name is no address.
  if (nExit < 0 && nOperands > 0 && Camtool_IsDeviceText(apszOperands[0]))
    nExit = static_SwappedHint(apszOperands, nOperands);
  if (nExit < 0 && nOperands - 1 > kUpdateMaxDevices)
    nExit = Cli_Usage(&kCamtoolUpdate, "at most %d cameras per run", kUpdateMaxDevices);
  if (nExit < 0 && pszRetry != nullptr && nOperands > 1)
    nExit = Cli_Usage(&kCamtoolUpdate, "--retry takes the cameras from the report; name no DEVICE with it");
  for (int i = 1; nExit < 0 && i < nOperands; i++) {
    if (static_AddDevice(pRun, apszOperands[i]) != 0)
      nExit = Cli_Usage(&kCamtoolUpdate,
                        "\"%s\" is neither a MAC address (02:5a:00:00:01:0b) nor an IPv4 address (192.168.1.64)",
                        apszOperands[i]);
  }
  if (nExit < 0 && pRun->pszPackage == nullptr)
    nExit = Cli_Usage(&kCamtoolUpdate, "name the package and at least one camera: camtool update PACKAGE DEVICE...");
  // A retry takes its cameras from the report, which is read further down, so at this point it may
  // have none.
  if (nExit < 0 && pRun->nDevices == 0 && pszRetry == nullptr)
    nExit = Cli_Usage(&kCamtoolUpdate, "name at least one camera by MAC or IPv4 address (see camtool discover)");
  // The report's format is checked now, so a wrong ending is noticed before the update and not
  // after it.
  if (nExit < 0 && pRun->pszReport != nullptr && Camtool_ReportFormat(pRun->pszReport) == 0)
    nExit = Cli_Usage(&kCamtoolUpdate, "--report takes a file ending in .csv or .json, not \"%s\"", pRun->pszReport);
  if (nExit < 0 && pszRetry != nullptr && Camtool_ReportFormat(pszRetry) == 0)
    nExit = Cli_Usage(&kCamtoolUpdate, "--retry takes a report ending in .csv or .json, not \"%s\"", pszRetry);
  if (nExit < 0 && pszFtp != nullptr && pRun->pszLocal != nullptr)
    nExit = Cli_Usage(&kCamtoolUpdate, "--ftp and --local exclude each other; pick one");
  if (nExit < 0 && pszFtp != nullptr) {
    pRun->nMode = kUpdateModeFtp;
    if (Camtool_ParseFtpUrl(pszFtp, &pRun->tFtp, szText, sizeof(szText)) != 0) {
      nExit = Cli_Usage(&kCamtoolUpdate, "%s", szText);
    } else if (pRun->tFtp.szUser[0] != '\0' && !pRun->tFtp.bPassword) {
      // Looked up when the URL names a user without a password. A variable that is set but empty
      // counts as an empty password; one that is not set is a usage error.
      const char* pszPassword = getenv(kUpdateFtpPasswordEnv);
      if (pszPassword == nullptr) {
        nExit = Cli_Usage(&kCamtoolUpdate, "the FTP user \"%s\" needs a password: set it in %s", pRun->tFtp.szUser,
                          kUpdateFtpPasswordEnv);
      } else if (strlen(pszPassword) >= sizeof(pRun->tFtp.szPassword)) {
        nExit = Cli_Usage(&kCamtoolUpdate, "the password in %s is too long", kUpdateFtpPasswordEnv);
      } else {
        snprintf(pRun->tFtp.szPassword, sizeof(pRun->tFtp.szPassword), "%s", pszPassword);
      }
    } else if (pRun->tFtp.bPassword) {
      fprintf(stderr,
              "camtool update: note: a password in the URL can be seen by other users of this machine; "
              "give only the user and set %s instead\n",
              kUpdateFtpPasswordEnv);
    }
  }
  if (nExit < 0 && pRun->pszLocal != nullptr) {
    pRun->nMode = kUpdateModeLocal;
    if (pRun->pszLocal[0] != '/')
      nExit = Cli_Usage(&kCamtoolUpdate,
                        "--local takes the absolute path of the package on the camera, e.g. /mnt/sd/fw.pkg");
  }
  // The report is read after the usage checks, so a mistake on the command line is reported before
  // a problem in a file.
  if (nExit < 0 && pszRetry != nullptr) {
    int nRetry = static_Retry(pRun, pszRetry, &pHosts, &aKept);
    if (nRetry != 0) nExit = nRetry;
    if (nExit < 0 && pRun->nDevices == 0) {
      fprintf(stderr, "camtool update: every camera in %s ended ok; nothing to retry\n", pszRetry);
      nExit = 0;
    }
  }
  // The last test before work begins, so help and usage errors do not depend on privileges.
  if (nExit < 0 && Camtool_CheckPrivilege("camtool update", kCamNeedBindToDevice, 0) != 0) nExit = kCamtoolExitFailed;
  if (nExit < 0) {
    pRun->pHosts = pHosts;
    pRun->bTerminal = isatty(STDOUT_FILENO) == 1;
    nExit = static_Update(pRun);
  }
  // The run is released before the kept rows and the host list, which it merely borrows.
  static_FreeRun(pRun);
  COMMON_FREE(aKept);
  COMMON_FREE(pHosts);
  return nExit;
}
