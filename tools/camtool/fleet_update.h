// camtool update: one package to many cameras at once. The package is
// checked with the service's own validation before anything is sent; the
// cameras are found with one discovery; each gets POST "/Update/Start"
// (the package served by TFTP from camtool itself, fetched from an FTP
// server, or a file already on the camera) and is then polled once a
// second until its session ends. Progress bars on a terminal, one line per
// change otherwise, a result table at the end.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tools/camtool/hosts.h"
#include "tools/camtool/update_report.h"
#include "tools/cli/cli.h"

// Cameras one run updates.
constexpr int kUpdateMaxDevices = 256;
// Cameras one of camtool's TFTP servers takes in a run: at a fleet's size
// serving is the kernel's delivery of each 512-byte block to its camera,
// one system call per block, so a larger run is spread over several
// servers (each with threads of its own) on the same address.
constexpr int kUpdateCamerasPerServer = 64;
// Pace of the status polls of each session.
constexpr int kUpdatePollIntervalMs = 1000;
// Once a camera has its whole package, its session ends at one of its
// worker's next steps (once a second): it is polled this often until then,
// so the end is seen within a quarter of a step rather than a whole one.
constexpr int kUpdateEndPollMs = 250;
// A connection to a camera's port 10008 that is not up by then is a miss.
constexpr int kUpdateConnectTimeoutMs = 3000;
// Polls in a row that get no answer (no connection, reset, closed without a
// reply, a reply that makes no sense) before the camera counts as failed.
constexpr int kUpdateMaxMissedPolls = 10;
// The start handler answers at once unless the camera's worker is in the
// middle of a step of another session; then the start would be refused anyway.
constexpr int kUpdateStartReplyMs = 30000;
// While the camera fetches and checks the package its service answers no
// status request (its fetch command may run 600 s, the digest 30 s): a poll
// on an open connection waits that long. TCP keep-alive notices a camera
// that is gone in the meantime.
constexpr int kUpdateBusyReplyMs = 660000;
constexpr int kUpdateKeepIdleSec = 5;
constexpr int kUpdateKeepIntervalSec = 2;
constexpr int kUpdateKeepCount = 3;
// A session that has not ended this long after its start counts as failed.
constexpr int64_t kUpdateSessionMaxMs = 30LL * 60 * 1000;
// After Ctrl-C: how long the cancelled sessions are followed to their end
// (the camera ends a session only after its current step, e.g. a fetch).
constexpr int kUpdateCancelWaitMs = 15000;
// The camera's worker steps once a second: a poll this long after a cancelled
// session's task was seen running waits for the step that ends the session.
constexpr int kUpdateCancelSettleMs = 1500;
// At the end each camera that did not simply succeed is asked for its
// History, to say what it did; those that had stopped answering are asked
// only within this much time in all.
constexpr int kUpdateExplainGoneMs = 15000;
// Progress bars are redrawn at most this often.
constexpr int kUpdateRedrawMs = 200;
// The environment variable an FTP password may come from (a password in the
// URL is visible to every local user in the process list).
constexpr const char* kUpdateFtpPasswordEnv = "CAMTOOL_FTP_PASSWORD";
// Transfer modes of the start request.
constexpr int kUpdateModeTftp = 2;
constexpr int kUpdateModeFtp = 8;
constexpr int kUpdateModeLocal = 128;
// Exit status after Ctrl-C or SIGTERM.
constexpr int kUpdateExitCancelled = 130;

// Text sizes of an FTP URL's parts.
constexpr size_t kFtpUserSize = 128;
constexpr size_t kFtpHostSize = 256;
constexpr size_t kFtpPathSize = 1024;

// ftp://[user[:password]@]host[:port]/path, with %XX escapes decoded in the
// user, password and path. The path is relative to the login folder, as in
// every FTP URL; "%2F" at its start makes it absolute.
struct FtpUrl {
  char szUser[kFtpUserSize];  // empty: anonymous (no user sent)
  char szPassword[kFtpUserSize];
  bool bPassword;  // a password was given in the URL
  char szHost[kFtpHostSize];
  int nPort;  // 0: the camera's default (21)
  char szPath[kFtpPathSize];
};

// Parses pszUrl into *pUrl. 0, or -1 with a one-line message for the user
// (that never repeats the password) in pszError.
int Camtool_ParseFtpUrl(const char* pszUrl, FtpUrl* pUrl, char* pszError, size_t nErrorSize);

// What a caller that shows progress itself (the web page) is handed: every
// camera's row, at most every kUpdateRedrawMs and once more at the end
// (bFinal). The rows are the caller's to copy during the call only.
typedef void (*Camtool_UpdateProgressFn)(const CamUpdateRow* aRows, int nRows, bool bFinal, void* pUser);

// One update run without a command line: the cameras by MAC or address,
// the package served by camtool's own TFTP server.
struct CamUpdateJob {
  const char* pszPackage;
  const char* pszIface;            // or null
  const CamHosts* pHosts;          // also asked by unicast, or null
  int nDiscoverMs;                 // the discovery's time
  bool bForce;                     // start cameras whose board type the package does not list
  const char* const* apszDevices;  // 1 to kUpdateMaxDevices
  int nDevices;
  volatile sig_atomic_t* pnCancel;  // raised by the caller: 1 cancels the sessions, 2 leaves at once
  const char* pszCancelBy;          // how the reasons name the cancel
  Camtool_UpdateProgressFn pfnProgress;
  void* pUser;
  FILE* pNotes;  // notes and errors, one line each
};
// Runs the job as "camtool update" does (the package checked first, one
// discovery, every camera started and followed to its end). The exit
// status the command would give: 0 every camera ok, 1 otherwise,
// kUpdateExitCancelled after a cancel.
int Camtool_UpdateRun(const CamUpdateJob* pJob);

// What the package check found, for a caller that shows it before anything is sent.
struct CamPackageSummary {
  int64_t nSize;
  char szMd5[33];
  int nItems;
  char szBoards[256];  // "0x1a2b, 0x3c4d"
};
// The package check of "camtool update" (the service's own validation, every
// item's MD5): 0 and the summary, or -1 with the one-line message (which
// says what to do) in pszError.
int Camtool_UpdateCheckPackage(const char* pszPackage, CamPackageSummary* pSummary, char* pszError, size_t nErrorSize);

// The command line of "camtool update": its options and man page.
extern const CliCommand kCamtoolUpdate;

// "camtool update ...", argv[0] being "update".
// The exit status: 0 every camera updated, 1 one or more failed or were
// refused (or the package is broken), 2 a mistake on the command line,
// kUpdateExitCancelled after Ctrl-C or SIGTERM.
int Camtool_UpdateMain(int argc, char** argv);
