// A camera's journal of update sessions, as GET "/Update/History" gives
// it over HTTP on port 10008: one request on a connection of its own, each
// step bounded in time. Used by "camtool history" and by "camtool update"
// to say what each camera did.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Sessions a camera keeps (its journal's bound).
constexpr int kHistoryMaxSessions = 16;
constexpr size_t kHistoryTextSize = 256;
// How long the connection and the reply may take.
constexpr int kHistoryConnectMs = 3000;
constexpr int kHistoryReplyMs = 10000;

// One session, as the camera records it. Times in seconds since the epoch
// (Ended 0 while it runs).
struct CamSession {
  int32_t nId;
  char szMd5sum[72];
  int64_t nFileSize;
  int32_t nTransMode;
  int64_t nStarted;
  int64_t nEnded;
  char szResult[16];  // "running", "ok", "failed", "cancelled", "interrupted"
  char szReason[kHistoryTextSize];
  int32_t nItems;
  int32_t nItemsDone;
};

struct CamHistory {
  CamSession aSessions[kHistoryMaxSessions];  // newest first
  int nSessions;
};

// Asks the camera at pszAddress (dotted IPv4) for its History. 0 and
// *pHistory filled; -2 when it answers but keeps no history (an older
// service refuses the resource); -1 with a one-line message in pszError
// when it cannot be asked or its answer makes no sense.
int Camtool_GetHistory(const char* pszAddress, CamHistory* pHistory, char* pszError, size_t nErrorSize);

// The session with nId, or none.
const CamSession* Camtool_FindSession(const CamHistory* pHistory, int32_t nId);

// "2024-12-30 13:40:01" in local time, "-" for 0.
void Camtool_FormatTime(int64_t nSeconds, char* pszOut, size_t nSize);
