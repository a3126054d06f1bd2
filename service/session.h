// The update session: the one process-wide record of the firmware update in
// progress (or of the last one), and the lock that guards it. Request
// handlers start, report and cancel a session in it; the update worker
// advances it once a second and ends it. Every access holds g_hUpdatInfoLock.
#pragma once

#include <stdint.h>

#include "common/lock.h"

constexpr int kUpdateUriSize = 64;              // szUri, terminator included
constexpr int kUpdateReasonSize = 256;          // szReason, terminator included
constexpr int32_t kUpdateIdSecondsMod = 32768;  // seconds part of a session Id
constexpr int32_t kUpdateIdSeqShift = 65536;    // the sequence number sits below it

// Worker state of a session (nUpdateStatus.nState). 6 is not used.
enum UpdateSessionState : int32_t {
  UPDATE_STATE_ACCEPTED = 0,   // accepted, the worker has not acted yet
  UPDATE_STATE_PREPARING = 1,  // media modules stopped, fetch being prepared
  UPDATE_STATE_FETCHED = 2,    // fetch command finished, size check pending
  UPDATE_STATE_COMPLETE = 3,   // package file complete, digest check next
  UPDATE_STATE_VERIFIED = 4,   // digest matched, package task to be created
  UPDATE_STATE_APPLYING = 5,   // package task runs
  UPDATE_STATE_DONE = 7,       // finished successfully
};

// Outcome of a session (nUpdateStatus.nResult).
enum UpdateSessionResult : int32_t {
  UPDATE_RESULT_OK = 0,  // running or succeeded
  UPDATE_RESULT_FAILED = -1,
  UPDATE_RESULT_CANCELLED = -2,  // cancelled, or cancellation asked for
};

// Transfer mode of a session (nTransMode): exactly one of these.
enum UpdateTransMode : int32_t {
  UPDATE_TRANS_NONE = -1,
  UPDATE_TRANS_TFTP = 2,
  UPDATE_TRANS_FTP = 8,
  UPDATE_TRANS_LOCAL = 128,  // package file already on the device
};

// The worker's progress figures.
struct UpdateProgress {
  int32_t nState;         // UpdateSessionState
  int32_t nProgress;      // overall percent
  int32_t nPartProgress;  // percent of the current part
  int32_t nResult;        // UpdateSessionResult
  int32_t nLastSize;      // file size at the previous size check of a fetch
  int32_t nFailCnt;       // size checks that found the file unchanged and short
};

// Texts are heap copies owned by the record; null means "none", which stays
// distinct from an empty text. They are set only while the record is idle
// and released only when the session ends.
struct UpdateInfo {
  int32_t nStatus;             // 1 while a session runs
  int32_t nTransMode;          // UpdateTransMode
  char* szFilePath;            // file on the server, or the package path for local mode
  int32_t nFileSize;           // expected bytes; 0 when not given
  char* nMd5sum;               // expected MD5 digest, hexadecimal
  char* szServer;              // TFTP or FTP server
  int32_t nPort;               // 0 or less: the fetch tool's default
  char* szUserName;            // FTP
  char* szPassword;            // FTP
  char szUri[kUpdateUriSize];  // "/Update/Updating/<Id>"
  UpdateProgress nUpdateStatus;
  int32_t lUpgradeHandle;  // package task while one exists; -1 otherwise
  // Why the session failed, as its status reports it and its end in the
  // journal keeps it; empty otherwise. A package refused by its signature
  // says "unsigned", "unknown key", "bad signature" or "older version".
  char szReason[kUpdateReasonSize];
};

extern UpdateInfo g_tUpdatInfo;

// What a request reads of the session while the lock is held elsewhere: the
// session as the last holder of g_hUpdatInfoLock left it. Every holder that
// changes the record publishes it before letting go (UpdateSessionGuard
// does), so a request never waits behind the worker to learn the state.
struct UpdateSessionView {
  int32_t nStatus;
  int32_t nId;  // the Id in szUri; -1 when no session is named
  UpdateProgress tProgress;
  int32_t lUpgradeHandle;
  char szReason[kUpdateReasonSize];
};
// Recursive, unnamed; guards g_tUpdatInfo and g_nUpdateSeq. Created at start-up.
// The worker never holds it across a shell command (stopping the modules,
// the fetch, the digest), and a request handler waits for it at most
// kUpdateSessionWaitMs (a start) or not at all (status and cancel).
extern Common_LockHandle g_hUpdatInfoLock;
// How long a start waits for the session lock when no session runs; the
// lock is then only ever held for a step's bookkeeping.
constexpr int kUpdateSessionWaitMs = 2000;
constexpr int kUpdateSessionPollMs = 1;
// Sequence number of session Ids; 0 at start-up, never reset.
extern uint8_t g_nUpdateSeq;

// Puts *pInfo into its idle state: every field zero, nTransMode and
// lUpgradeHandle -1. The record must hold no texts (it is idle): they are
// not released here. -1 when pInfo is null.
int UpdateInfo_Clear(UpdateInfo* pInfo);

// Replaces the text in *ppszField by a copy of pszText (none for null),
// releasing the old one. 0, or -1 when ppszField is null or the copy cannot
// be made (the field is then none).
int UpdateInfo_SetText(char** ppszField, const char* pszText);

// Releases the five texts of *pInfo and sets them to none; the session's
// end does this. -1 when pInfo is null.
int UpdateInfo_ReleaseTexts(UpdateInfo* pInfo);

// Session Id for a start at nSeconds (wall clock) with sequence number uSeq:
// (nSeconds mod 32768) * 65536 + uSeq, never negative, whatever the clock says.
int32_t UpdateInfo_SessionId(int64_t nSeconds, uint8_t uSeq);

// Names a new session: advances *puSeq by 1 (modulo 256), forms the Id with
// nSeconds and writes "/Update/Updating/<Id>" into szUri. Returns the Id, or
// -1 when pInfo or puSeq is null.
int32_t UpdateInfo_NameSession(UpdateInfo* pInfo, uint8_t* puSeq, int64_t nSeconds);

// Sets the reason the session is about to end with (printf format, cut to
// kUpdateReasonSize). -1 when pInfo is null.
int UpdateInfo_SetReason(UpdateInfo* pInfo, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

// Stores a task's progress: nPartProgress = nTaskProgress and nProgress =
// nTaskProgress / 2 + 50 (the fetch is the first half). -1 when pInfo is null.
int UpdateInfo_SetTaskProgress(UpdateInfo* pInfo, int32_t nTaskProgress);

// Publishes the view of *pInfo. Call it with g_hUpdatInfoLock held (one
// writer at a time); readers never wait for it.
void UpdateInfo_Publish(const UpdateInfo* pInfo);
// The view last published, with a cancel asked for meanwhile
// (UpdateInfo_AskCancel) shown as UPDATE_RESULT_CANCELLED. Never waits.
void UpdateInfo_ReadView(UpdateSessionView* pView);
// The Id named in pInfo->szUri, or -1 when none is.
int32_t UpdateInfo_IdOf(const UpdateInfo* pInfo);

// A cancel of session nId asked for while the lock was held elsewhere. The
// next holder applies it (UpdateInfo_TakeCancel) before anything else.
void UpdateInfo_AskCancel(int32_t nId);
// With g_hUpdatInfoLock held: sets nResult to UPDATE_RESULT_CANCELLED when
// a cancel of *pInfo's session was asked for, and forgets the request.
// true when it did.
bool UpdateInfo_TakeCancel(UpdateInfo* pInfo);

// Holds g_hUpdatInfoLock for a scope: with nWaitMs < 0 until it is free,
// else for at most nWaitMs (0: one try). Once held, a pending cancel is
// applied to g_tUpdatInfo; when the scope ends, the view is published and
// the lock released.
class UpdateSessionGuard {
 public:
  explicit UpdateSessionGuard(int nWaitMs = -1);
  ~UpdateSessionGuard();
  bool Held() const { return m_bHeld; }
  // Tries again for at most nWaitMs when not held. Held().
  bool Take(int nWaitMs);
  UpdateSessionGuard(const UpdateSessionGuard&) = delete;
  UpdateSessionGuard& operator=(const UpdateSessionGuard&) = delete;

 private:
  bool m_bHeld;
};
