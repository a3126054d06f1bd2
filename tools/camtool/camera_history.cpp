/*
 * Asks a camera over HTTP for its recorded update sessions and turns the JSON reply into
 * fixed-size records that can be looked up by id. Camtool_GetHistory has static_Get make one
 * request on a non-blocking socket, with static_Wait holding the connection and the exchange to
 * separate deadlines. static_Get returns the HTTP status and a reply tree that its caller must
 * delete. The fields are then copied into the caller's CamHistory. A status other than 200 is kept
 * apart from a failed exchange, so callers can tell a camera without a history from one that gave
 * no reply.
 */
#include "tools/camtool/camera_history.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "common/clock.h"
#include "message/http.h"
#include "message/json_path.h"
#include "tools/camtool/discovery.h"
#include "tools/camtool/shown_text.h"

namespace {

constexpr int kHttpOk = 200;

// Waits until nSock is ready for nEvents or the deadline passes. true when ready.
bool static_Wait(int nSock, short nEvents, int64_t nDeadline) {
  // The time left is worked out afresh on each pass, so signals cannot stretch the wait: with 3000
  // ms to go and an interruption after 1200, poll gets 1800. True can also mean an error or
  // hang-up on the socket, which the caller's next call has to find out.
  for (;;) {
    const int64_t nLeft = nDeadline - Common_GetTickMs();
    if (nLeft <= 0) return false;
    struct pollfd t = {nSock, nEvents, 0};
    const int n = poll(&t, 1, (int)nLeft);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One GET of pszUri: the reply tree (Common_Json_Delete) and its HTTP
// status; -1 with the message when there is no reply.
int static_Get(const char* pszAddress, const char* pszUri, JsonNode** ppReply, char* pszError, size_t nErrorSize) {
  *ppReply = nullptr;
  struct sockaddr_in tPeer;
  memset(&tPeer, 0, sizeof(tPeer));
  tPeer.sin_family = AF_INET;
  tPeer.sin_port = htons(kDiscoverServicePort);
  // Takes only dotted IPv4; host names are not looked up. Nothing has been allocated yet, so
  // returning here needs no cleanup.
  if (inet_pton(AF_INET, pszAddress, &tPeer.sin_addr) != 1) {
    snprintf(pszError, nErrorSize, "\"%s\" is no IPv4 address", pszAddress);
    return -1;
  }
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  // Eight extra bytes hold the colon, a port of up to five digits and the terminator.
  char szHost[kDiscoverFieldSize + 8];
  snprintf(szHost, sizeof(szHost), "%s:%d", pszAddress, kDiscoverServicePort);
  HttpMessage tSend, tRecv;
  // Both messages are initialised before anything can fail, because the end of the function frees
  // them on every path.
  Common_Http_Init(&tSend);
  Common_Http_Init(&tRecv);
  bool bOk = Common_Json_SetAttrValue(pTree, -1, "Header", JSON_OBJECT, 0, nullptr, 0) != nullptr &&
             Common_Json_SetAttrValue(pTree, -1, "Header/Uri", JSON_STRING, 0, pszUri, 0) != nullptr &&
             Common_Json_SetAttrValue(pTree, -1, "Header/Method", JSON_STRING, 0, "Get", 0) != nullptr &&
             Common_Json_SetAttrValue(pTree, -1, "Header/Host", JSON_STRING, 0, szHost, 0) != nullptr &&
             Common_Http_Json2Http(pTree, &tSend) == 0;
  Common_Json_Delete(pTree);
  int nStatus = -1;
  // No socket is opened when building the request failed; -1 then also keeps close from being
  // called.
  const int nSock = bOk ? socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
  const int64_t nConnected = Common_GetTickMs() + kHistoryConnectMs;
  // Receives the outcome of the non-blocking connect. A refused connection also makes the socket
  // ready for writing, so readiness alone does not prove that it is connected.
  int nError = 0;
  socklen_t nLen = sizeof(nError);
  if (!bOk) {
    snprintf(pszError, nErrorSize, "out of memory");
  } else if (nSock < 0 || (connect(nSock, (struct sockaddr*)&tPeer, sizeof(tPeer)) != 0 && errno != EINPROGRESS) ||
             !static_Wait(nSock, POLLOUT, nConnected) || getsockopt(nSock, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0 ||
             nError != 0) {
    snprintf(pszError, nErrorSize, "no connection to %s port %d (%s)", pszAddress, kDiscoverServicePort,
             nError != 0 ? strerror(nError) : "no answer");
  } else {
    // One deadline covers sending and receiving together: if sending takes 4 s, 6 s remain for the
    // reply. A reply that trickles in cannot extend it.
    const int64_t nDeadline = Common_GetTickMs() + kHistoryReplyMs;
    bool bSent = false, bFailed = false;
    // A send may take only part of the request, so it is repeated, waiting for room in between,
    // until the message state says complete.
    while (!bFailed && !bSent) {
      bFailed = Common_Http_Send(nSock, &tSend) != 0;
      bSent = tSend.nState == HTTP_STATE_COMPLETE;
      if (!bFailed && !bSent) bFailed = !static_Wait(nSock, POLLOUT, nDeadline);
    }
    while (!bFailed && tRecv.nState != HTTP_STATE_COMPLETE) {
      bFailed = !static_Wait(nSock, POLLIN, nDeadline) || Common_Http_Recv(nSock, &tRecv) != 0;
    }
    if (bFailed || !tRecv.nIsResponse || Common_Http_Http2Json(&tRecv, ppReply) != 0) {
      snprintf(pszError, nErrorSize, "%s gave no reply to %s within %d s", pszAddress, pszUri, kHistoryReplyMs / 1000);
    } else {
      // The only place where the status leaves -1, so a result of 0 or more comes with a reply
      // tree, whatever the HTTP code.
      nStatus = tRecv.nCode;
    }
  }
  if (nSock >= 0) close(nSock);
  Common_Http_Free(&tSend);
  Common_Http_Free(&tRecv);
  return nStatus;
}

int64_t static_Number(JsonNode* pNode, const char* pszName) { return Common_Json_GetWhole(pNode, pszName, 0); }

void static_Text(JsonNode* pNode, const char* pszName, char* pszOut, size_t nSize) {
  Camtool_CopyShown(pszOut, nSize, Common_Json_GetString(pNode, pszName));
}

}  // namespace

int Camtool_GetHistory(const char* pszAddress, CamHistory* pHistory, char* pszError, size_t nErrorSize) {
  // Cleared first, so every failure leaves a history with no sessions.
  memset(pHistory, 0, sizeof(*pHistory));
  JsonNode* pReply = nullptr;
  const int nStatus = static_Get(pszAddress, "/Update/History", &pReply, pszError, nErrorSize);
  if (nStatus < 0) return -1;
  // pList belongs to pReply, which is therefore deleted only after the last field has been copied.
  JsonNode* pList = Common_Json_GetItem(pReply, -1, "Data/Sessions");
  int nResult = 0;
  if (nStatus != kHttpOk) {
    snprintf(pszError, nErrorSize, "the camera keeps no history of its updates (its service is older)");
    nResult = -2;
  } else if (pList == nullptr || (pList->type & JSON_TYPE_MASK) != JSON_ARRAY) {
    snprintf(pszError, nErrorSize, "the camera's History reply holds no list of sessions");
    nResult = -1;
  } else {
    const int nCount = Common_Json_GetArraySize(pList);
    // Sessions beyond kHistoryMaxSessions are dropped from the end: of 20 in the reply, the first
    // 16 are kept, in the reply's order.
    for (int i = 0; i < nCount && pHistory->nSessions < kHistoryMaxSessions; i++) {
      JsonNode* pNode = Common_Json_GetItem(pList, i, nullptr);
      CamSession& t = pHistory->aSessions[pHistory->nSessions++];
      t.nId = (int32_t)static_Number(pNode, "Id");
      static_Text(pNode, "Md5sum", t.szMd5sum, sizeof(t.szMd5sum));
      t.nFileSize = static_Number(pNode, "FileSize");
      t.nTransMode = (int32_t)static_Number(pNode, "TransMode");
      t.nStarted = static_Number(pNode, "Started");
      t.nEnded = static_Number(pNode, "Ended");
      static_Text(pNode, "Result", t.szResult, sizeof(t.szResult));
      static_Text(pNode, "Reason", t.szReason, sizeof(t.szReason));
      t.nItems = (int32_t)static_Number(pNode, "Items");
      t.nItemsDone = (int32_t)static_Number(pNode, "ItemsDone");
    }
  }
  Common_Json_Delete(pReply);
  return nResult;
}

// The pointer leads into *pHistory and is good only as long as that is neither changed nor freed.
// If an id occurs twice, the first one wins; null when there is none.
const CamSession* Camtool_FindSession(const CamHistory* pHistory, int32_t nId) {
  for (int i = 0; i < pHistory->nSessions; i++) {
    if (pHistory->aSessions[i].nId == nId) return &pHistory->aSessions[i];
  }
  return nullptr;
}

void Camtool_FormatTime(int64_t nSeconds, char* pszOut, size_t nSize) {
  struct tm tLocal;
  const time_t nTime = (time_t)nSeconds;
  // Negative times and those localtime_r cannot convert also become "-".
  if (nSeconds <= 0 || localtime_r(&nTime, &tLocal) == nullptr) {
    snprintf(pszOut, nSize, "-");
    return;
  }
  // Needs at least 20 bytes, 19 characters and the terminator; with less, strftime leaves the
  // buffer's contents undefined.
  strftime(pszOut, nSize, "%Y-%m-%d %H:%M:%S", &tLocal);
}
