// The journal of update sessions: what each of the last sessions was asked
// to install, how far it got and how it ended, kept in the camera's
// settings storage so that it survives a restart or a power cut. A session
// that a restart finds without its end is marked "interrupted", with the
// item it had reached, so that an installer learns to run the update again
// before the camera reboots into a half-written flash.
//
// The file is one JSON document, written whole at each change (a temporary
// beside it, fsync'd, renamed over it, the folder fsync'd), so a cut leaves
// the previous document or the new one, never a mix:
//
//   {"Journal": 1, "Sessions": [                    (oldest first)
//     {"Id": 2883587, "Md5sum": "5d41402abc4b2a76b9719d911017c592",
//      "FileSize": 8388806, "TransMode": 2, "Server": "192.168.1.2",
//      "FilePath": "fw-2.1.pkg", "Started": "1735567890", "Ended": "1735567925",
//      "Updated": "1735567925", "Result": "ok", "Reason": "",
//      "Items": 3, "ItemsDone": 3, "Item": 3, "ItemName": "file /root/version.txt"}]}
//
// Times are seconds since the epoch as decimal texts (the JSON reader
// takes integers to 32 bits only). Never a password or a user name. Bounded: at most kJournalMaxSessions
// sessions (the oldest goes first), texts cut to their fields' sizes, and
// one write per session start, per item start (which also records the end
// of the item before it) and per session end.
//
// One process-wide record under its own lock, a leaf: it is taken while
// g_hUpdatInfoLock is held (start, worker) and alone (History, discovery,
// the task's item events on the "DoUpdate" thread), never the other way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/task_manager.h"

struct JsonNode;

// Where the journal lives: the camera's settings storage.
constexpr const char* UPDATE_JOURNAL_PATH = "/usr/etc/cfgfiles/update_journal.json";
// Sessions kept.
constexpr int kJournalMaxSessions = 16;
// Room for a reason, terminator included: an item's reason fits whole.
constexpr size_t kJournalReasonSize = kUpdataReasonSize;
// Room for the server, the file path and an item's name.
constexpr size_t kJournalTextSize = 256;
// Room for the Md5sum as the client gave it (32 digits when valid).
constexpr size_t kJournalMd5Size = 72;
// The largest journal file read back.
constexpr size_t kJournalFileMax = 64 * 1024;

// How a session ended, as History reports it.
enum JournalResult : int32_t {
  JOURNAL_RUNNING = 0,
  JOURNAL_OK = 1,
  JOURNAL_FAILED = 2,
  JOURNAL_CANCELLED = 3,
  JOURNAL_INTERRUPTED = 4,
};

struct JournalSession {
  int32_t nId;
  char szMd5sum[kJournalMd5Size];
  int32_t nFileSize;
  int32_t nTransMode;
  char szServer[kJournalTextSize];
  char szFilePath[kJournalTextSize];
  int64_t nStarted;  // seconds since the epoch
  int64_t nEnded;    // 0 while not ended; for an interrupted session its last record's time
  int64_t nUpdated;  // the time of the session's last record
  int32_t eResult;   // JournalResult
  char szReason[kJournalReasonSize];
  int32_t nItems;      // items of the package, 0 until its task exists
  int32_t nItemsDone;  // items written (or skipped) to their end
  int32_t nItem;       // the item reached, from 1; 0 before the first
  char szItemName[kJournalTextSize];
};

// What a session's start records.
struct JournalStart {
  int32_t nId;
  const char* pszMd5sum;  // each text may be none
  int32_t nFileSize;
  int32_t nTransMode;
  const char* pszServer;
  const char* pszFilePath;
};

// Loads the journal at pszPath (UPDATE_JOURNAL_PATH on the camera) into
// the record, turns every session found running into "interrupted" (and
// writes that back), and keeps pszPath for the writes to come. A missing
// file is an empty journal; one that cannot be read as a journal is moved
// aside to pszPath ".bad" and the journal starts empty. 0, or -1 when the
// record's lock cannot be made.
int Journal_Open(const char* pszPath);
// Records a new session, running (the oldest goes beyond the bound). 0, or
// -1 when it could not be written (the record keeps it all the same).
int Journal_Begin(const JournalStart* pStart);
// The running session's package has nItems items (its task exists).
void Journal_SetItems(int nItems);
// The task's item events (update/task_manager.h), for the running session:
// an item's start is written (with the end of the one before it); an end
// is kept in memory until the next write.
void Journal_ItemStart(int nIndex, int nCount, const char* pszItem);
void Journal_ItemEnd(int nIndex, int nCount, int nResult);
// The events above in the task manager's form.
extern const UpdataItemEvents kJournalItemEvents;
// Ends the running session with the session outcome nOutcome (0 ok, -1
// failed, -2 cancelled) and pszReason (none or empty: for a cancel, how many
// items were written; for a success, ""). 0, or -1 when it could not be
// written or no session runs.
int Journal_End(int nOutcome, const char* pszReason);

// "running", "ok", "failed", "cancelled" or "interrupted".
const char* Journal_ResultName(int32_t eResult);
// The sessions, newest first, as the Data of GET "/Update/History":
// {"Sessions": [{"Id", "Md5sum", "FileSize", "TransMode", "Started",
// "Ended", "Result", "Reason", "Items", "ItemsDone"}, ...]}. Owned by the
// caller (Common_Json_Delete); none when memory runs out.
JsonNode* Journal_History(void);
// Copies the newest session into *pOut. 1 when there is one, 0 when the
// journal is empty.
int Journal_Last(JournalSession* pOut);
// Forgets every session and the path (tests).
void Journal_Reset(void);
