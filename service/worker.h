// The update worker: carries a session that a start request has opened in
// g_tUpdatInfo through to its end. It is not a thread: the main loop calls
// Update_Thread once a second, and each step moves the session on as far as
// it can (stop the media modules, fetch the package by TFTP or FTP into
// UPDATE_FILE_PATH or take a local file, check its size and MD5 digest,
// work out the board type, hand it to the task manager, poll the task).
// UpdateInfoFree ends the session in every case.
//
// The KELU_UpdateServer_ operations are the worker's way into the task
// manager; they keep a little state in g_tUpgradeCtx. Every caller holds
// g_hUpdatInfoLock, which serialises them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/board_type.h"

class UpdataSvrMgr;
struct UpdateInfo;

// Where TFTP and FTP fetches put the package.
constexpr const char* UPDATE_FILE_PATH = "/dev/updatefile";
// Every command is built in a buffer of this size (127 characters and the
// terminator); a command that does not fit is refused, never cut.
constexpr size_t kUpdateCmdSize = 128;
// Size checks that may find the fetched file unchanged and short; the next
// one ends the session.
constexpr int kUpdateSizeCheckMaxFails = 30;
// The package digest command: its time-out and output buffer.
constexpr int kUpdateDigestTimeoutMs = 30000;
constexpr size_t kUpdateDigestBufSize = 128;
// An MD5 digest as text: exactly this many hexadecimal digits.
constexpr size_t kUpdateMd5TextLen = 32;
// Board-type file beside the package, and how much of it is read.
constexpr const char* UPDATE_BOARDTYPE_FILE = "boardtype.txt";
constexpr size_t kUpdateBoardTypeReadMax = 250;
// Room for the board-type file's path (folder of the package plus the name).
constexpr size_t kUpdateBoardTypePathSize = 4096;

constexpr const char* UPDATE_STOP_MODULES_CMD =
    "killall kelu_boardsystem  kelu_record kelu_filemanage kelu_alarm kelu_mediaserver kelu_smartserver";

// Answers of KELU_UpdateServer_GetUpgradeState.
enum UpgradeState : int {
  UPGRADE_STATE_NO_ANSWER = -1,
  UPGRADE_STATE_DONE = 1,
  UPGRADE_STATE_RUNNING = 2,
  UPGRADE_STATE_FAILED = 3,
};

// The worker's view of the task manager.
struct UpgradeCtx {
  UpdataSvrMgr* pMgr;     // fetched on first need; tried again while none
  uint32_t uBoardType;    // recorded by SetBoardType
  int32_t nTaskCnt;       // tasks created and not yet destroyed: 0 or 1
  int32_t nBestProgress;  // highest progress of the current task; 0 at creation
};
extern UpgradeCtx g_tUpgradeCtx;

// One step of the worker; takes and releases g_hUpdatInfoLock (on every way
// out). Always 0.
int Update_Thread(void);

// Ends the session with nOutcome (0, -1 or -2): releases the session's texts,
// stops a task that still exists, stores the outcome, marks the session
// idle and re-arms the watchdog. Call it with g_hUpdatInfoLock held. Always 0.
int UpdateInfoFree(int nOutcome);

// Records the board type that the next task is checked against (unless a
// board-type file beside the package names another).
void SetBoardType(uint32_t uBoardType);

// Creates the package task for the file pszPath. The task handle (0 or
// more), or -1: no path, no task manager, a task already exists, or the
// package was refused.
int KELU_UpdateServer_StartUpgrade(const char* pszPath);
// UPGRADE_STATE_DONE, _RUNNING or _FAILED for task lHandle; -1 when there is
// no task manager, no task, or the handle is not the current task's.
int KELU_UpdateServer_GetUpgradeState(int lHandle);
// Best progress percent of task lHandle so far (never lower than an earlier
// answer for the same task); -1 with no task or a wrong handle, 0 with no
// task manager.
int KELU_UpdateServer_GetUpgradeProgress(int lHandle);
// Destroys task lHandle (waits for its thread). DestroyTask's result, or 0
// when there is nothing to destroy.
int KELU_UpdateServer_StopUpgrade(int lHandle);
// 1 while task lHandle exists and its thread may still write flash; 0
// otherwise.
int KELU_UpdateServer_IsUpgrading(int lHandle);

// Installs the worker's task queries in the update resources (progress and
// "still writing" of the session's task). Called once at start-up.
void Update_Worker_Install(void);

// --- Pieces of a step, for the worker and its tests --------------------------
// Appends pszText to the command in pszBuf (of nSize bytes) as one shell word
// that the shell does not interpret: single-quoted, each ' written as '\''.
// 0, or -1 when it does not fit (pszBuf is then unchanged).
int Update_Cmd_AppendQuoted(char* pszBuf, size_t nSize, const char* pszText);
// Builds the fetch command of session *pInfo (TFTP or FTP, with port and
// user as given) into pszBuf. With pszShown, a copy fit for a log line is
// built there too, the password replaced by "***". 0, or -1 when a text is
// missing or unsafe (a server or path that would read as an option), the
// mode fetches nothing, or the command does not fit into kUpdateCmdSize.
int Update_Cmd_Fetch(const UpdateInfo* pInfo, char* pszBuf, size_t nSize, char* pszShown, size_t nShownSize);
// Builds the digest command of session *pInfo: over UPDATE_FILE_PATH, or
// over the quoted szFilePath for a local file. 0, or -1 when the path is
// missing or unsafe or the command does not fit.
int Update_Cmd_Digest(const UpdateInfo* pInfo, char* pszBuf, size_t nSize);
// 1 when pszDigest is exactly kUpdateMd5TextLen hexadecimal digits.
int Update_Md5_IsValid(const char* pszDigest);
// 1 when the digest command's output pszOutput begins with the valid digest
// pszExpected (any case), followed by its end, a blank or a line end.
int Update_Md5_Matches(const char* pszExpected, const char* pszOutput);
