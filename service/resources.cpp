#include "service/resources.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common/clock.h"
#include "common/console_queue.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/strings.h"
#include "message/json_path.h"
#include "service/device_resources.h"
#include "service/journal.h"
#include "service/session.h"
#include "service/watchdog.h"

namespace {

// Log lines and copies of this module carry the callback's name, whichever
// helper writes them, so that a log reader finds them under one function.
constexpr const char* kDispatcherName = "static_Update_CallFunctions";
#define UPDATE_LOG(level, tag, ...) \
  Common_Log_Print(Common_Log_Default(), level, __LINE__, kDispatcherName, tag, __VA_ARGS__)
#define UPDATE_LOG_INFO(...) UPDATE_LOG(COMMON_LOG_LEVEL_INFO, "[INFO ]", __VA_ARGS__)
#define UPDATE_LOG_ERR(...) UPDATE_LOG(COMMON_LOG_LEVEL_ERROR, "[ERROR]", __VA_ARGS__)

constexpr char kRequestPrintPrefix[] = "Update <";
constexpr char kRequestPrintSuffix[] = "> \n";
// Left out of the printed request: the FTP password of a start, and the
// secrets of an HTTP Authorization header (the Basic password, and the Digest
// fields, whose response stands in for the password).
constexpr const char* kRequestSecretPaths[] = {"/Data/Password", "/Header/Auth/Password", "/Header/Auth/Digest"};

struct ResourceEntry {
  const char* pszUri;
  const char* pszLabel;
  const char* pszDescribe;
};
constexpr ResourceEntry kResourceList[kUpdateResourceCount] = {
    {"/Update/Discovery", "Discovery", "Broadcast to discovery devices."},
    {"/Update/NetConfig", "NetConfig", "Temporarily modify network information"},
    {"/Update/TransMode", "TransMode",
     "To get TransMode bit mask:b0-Rest,b1-tftpA[active],b2-tftpP[passive],b3-ftpA,b4-ftpP,b5-privA,bit6-privB,bit7-"
     "local file"},
    {"/Update/Start", "StartUpdate", "Post:Config and Start update."},
    {"/Update/Updating/<Id>", "Updating", "Delete:Destory update;Get:get updating status.Put: upload data."},
    {"/Update/SetMac", "ModifyMac", "Modify Mac"},
    {"/Update/SetCustomerSN", "CustomerSN", "Modify CustomerSN"},
};

std::atomic<const Update_TaskQuery*> g_pTaskQuery{nullptr};

bool static_Update_IsMethod(const char* pszMethod, const char* pszName) {
  return pszMethod != nullptr && Common_StrCaseCmp(pszMethod, pszName) == 0;
}

// GET "/Update": the fixed list of resources.
int32_t static_Update_ResourceList(JsonNode** ppReply) {
  JsonNode* pReply = Update_Reply_New(kUpdateCodeOk, 0, 1);
  JsonNode* pList = Common_Json_SetAttrValue(pReply, -1, "Data/ResList", JSON_ARRAY, 0, nullptr, 0);
  if (pList == nullptr) {
    Common_Json_Delete(pReply);
    return kUpdateCodeOk;  // the transports answer without a tree
  }
  for (int i = 0; i < kUpdateResourceCount; i++) {
    Common_Json_SetAttrValue(pList, i, "Uri", JSON_STRING, 0, kResourceList[i].pszUri, 0);
    Common_Json_SetAttrValue(pList, i, "Label", JSON_STRING, 0, kResourceList[i].pszLabel, 0);
    Common_Json_SetAttrValue(pList, i, "Describe", JSON_STRING, 0, kResourceList[i].pszDescribe, 0);
  }
  *ppReply = pReply;
  return kUpdateCodeOk;
}

// GET "/Update/TransMode".
int32_t static_Update_TransMode(JsonNode** ppReply) {
  JsonNode* pReply = Update_Reply_New(kUpdateCodeOk, 0, 1);
  Update_Reply_AddInt(pReply, "Data/TransModeMask", kUpdateTransModeMask);
  *ppReply = pReply;
  return kUpdateCodeOk;
}

bool static_Update_IsAcceptedMode(int32_t nMode) {
  return nMode == UPDATE_TRANS_TFTP || nMode == UPDATE_TRANS_FTP || nMode == UPDATE_TRANS_LOCAL;
}

// The Id of the session named in szUri, for log lines; -1 when it has none.
long static_Update_SessionIdOf(const UpdateInfo* pInfo) {
  const char* pszId = pInfo->szUri + kUpdateSessionPrefixLen;
  if (strlen(pInfo->szUri) <= static_cast<size_t>(kUpdateSessionPrefixLen) + 1) return -1;
  return strtol(pszId + 1, nullptr, 10);
}

void static_Update_CopyText(JsonNode* pRequest, const char* pszPath, char** ppszField) {
  const char* pszText = Update_Req_GetText(pRequest, pszPath);
  if (pszText != nullptr) UpdateInfo_SetText(ppszField, pszText);
}

// POST "/Update/Start": records the session for the worker and names it.
int32_t static_Update_Start(JsonNode* pRequest, JsonNode** ppReply) {
  UpdateSessionGuard tGuard(0);
  if (!tGuard.Held()) {
    // Held by the worker in a session's step: the view says so, and the
    // start is refused without waiting; else the holder is done shortly.
    UpdateSessionView tView;
    UpdateInfo_ReadView(&tView);
    if (tView.nStatus != 0) {
      UPDATE_LOG_INFO("g_tUpdatInfo.nStatus = %d\n", tView.nStatus);
      UPDATE_LOG_ERR("Updating[%ld]!!!!\n", (long)tView.nId);
      return kUpdateCodeRefused;
    }
    if (!tGuard.Take(kUpdateSessionWaitMs)) {
      UPDATE_LOG_ERR("the session record stayed busy for %d ms: start refused\n", kUpdateSessionWaitMs);
      return kUpdateCodeRefused;
    }
  }
  UpdateInfo* pInfo = &g_tUpdatInfo;
  UPDATE_LOG_INFO("g_tUpdatInfo.nStatus = %d\n", pInfo->nStatus);
  if (pInfo->nStatus != 0) {
    UPDATE_LOG_ERR("Updating[%ld]!!!!\n", static_Update_SessionIdOf(pInfo));
    return kUpdateCodeRefused;
  }

  // An idle record holds no texts; releasing first keeps a stray one from leaking.
  UpdateInfo_ReleaseTexts(pInfo);
  UpdateInfo_Clear(pInfo);
  int32_t nMode = UPDATE_TRANS_NONE;
  Update_Req_GetInt(pRequest, "/Data/TransMode", &nMode);
  pInfo->nTransMode = nMode;
  if (!static_Update_IsAcceptedMode(nMode)) {
    UPDATE_LOG_ERR("nTransMode[%d] not support!!!!\n", nMode);
    return kUpdateCodeRefused;
  }

  // Without a reply the client could not learn the session's path: refuse
  // rather than start a session nobody can follow.
  JsonNode* pReply = Update_Reply_New(kUpdateCodeOk, 0, 1);
  if (pReply == nullptr ||
      Common_Json_SetAttrValue(pReply, -1, "Data/Timeout", JSON_INT, 0, nullptr, kUpdateStartTimeoutSec) == nullptr) {
    UPDATE_LOG_ERR("no memory for the reply, start refused\n");
    Common_Json_Delete(pReply);
    return kUpdateCodeRefused;
  }

  static_Update_CopyText(pRequest, "/Data/Md5sum", &pInfo->nMd5sum);
  static_Update_CopyText(pRequest, "/Data/FilePath", &pInfo->szFilePath);
  Update_Req_GetInt(pRequest, "/Data/FileSize", &pInfo->nFileSize);

  int64_t nNow = 0;
  Common_GetTimeOfDay(&nNow, nullptr);
  const int32_t nId = UpdateInfo_NameSession(pInfo, &g_nUpdateSeq, nNow);
  Update_Reply_AddText(pReply, "Data/Uri", pInfo->szUri);

  if (nMode == UPDATE_TRANS_TFTP) {
    static_Update_CopyText(pRequest, "/Data/TftpServer", &pInfo->szServer);
    Update_Req_GetInt(pRequest, "/Data/TftpPort", &pInfo->nPort);
  } else if (nMode == UPDATE_TRANS_FTP) {
    static_Update_CopyText(pRequest, "/Data/FtpServer", &pInfo->szServer);
    Update_Req_GetInt(pRequest, "/Data/FtpPort", &pInfo->nPort);
    static_Update_CopyText(pRequest, "/Data/UserName", &pInfo->szUserName);
    static_Update_CopyText(pRequest, "/Data/Password", &pInfo->szPassword);
  }

  char* pszOut = Common_Json_PrintUnformatted(pReply, nullptr);
  UPDATE_LOG_INFO("pJsonOut:%s \n", pszOut != nullptr ? pszOut : "");
  Common_Mem_Free(pszOut, kDispatcherName, __LINE__);

  // The journal learns of the session before the worker may touch anything.
  const char* pszServer = nMode == UPDATE_TRANS_LOCAL ? "" : pInfo->szServer;
  const JournalStart tStart = {nId, pInfo->nMd5sum, pInfo->nFileSize, nMode, pszServer, pInfo->szFilePath};
  Journal_Begin(&tStart);

  Watchdog_Stop();
  pInfo->nStatus = 1;
  *ppReply = pReply;
  return kUpdateCodeOk;
}

// The request names the recorded session: its Uri begins with szUri,
// ignoring case. With no session recorded (none since start-up, or a
// refused start) there is nothing to name: every session path is refused,
// so a tool that polls a camera that restarted learns it at once. A digit
// right after the match would make it another, longer Id, which is not
// this session.
bool static_Update_IsThisSession(const UpdateInfo* pInfo, const char* pszUri) {
  size_t nLen = strnlen(pInfo->szUri, sizeof(pInfo->szUri));
  if (nLen == 0 || Common_StrNCaseCmp(pszUri, pInfo->szUri, nLen) != 0) return false;
  return !(pszUri[nLen] >= '0' && pszUri[nLen] <= '9');
}

// GET "/Update/History": the journal's sessions, newest first. It takes
// only the journal's lock, so it answers while a fetch holds the session.
int32_t static_Update_History(JsonNode** ppReply) {
  JsonNode* pReply = Update_Reply_New(kUpdateCodeOk, 0, 0);
  JsonNode* pData = Journal_History();
  if (pReply == nullptr || pData == nullptr || Common_Json_AddItem(pReply, -1, "Data", pData) != 0) {
    Common_Json_Delete(pReply);
    Common_Json_Delete(pData);
    return kUpdateCodeOk;  // the transports answer without a tree
  }
  *ppReply = pReply;
  return kUpdateCodeOk;
}

// While the session's package task may still write flash, re-arming the
// watchdog could reset the device in the middle of a write; the worker
// re-arms it when the session ends.
bool static_Update_TaskIsWriting(const UpdateInfo* pInfo) {
  if (pInfo->lUpgradeHandle == -1) return false;
  const Update_TaskQuery* pQuery = g_pTaskQuery.load();
  if (pQuery == nullptr || pQuery->pfnIsWriting == nullptr) return true;
  return pQuery->pfnIsWriting(pInfo->lUpgradeHandle) != 0;
}

JsonNode* static_Update_StatusReply(const UpdateProgress* pProg, const char* pszReason) {
  JsonNode* pReply = Update_Reply_New(kUpdateCodeOk, 0, 1);
  Update_Reply_AddInt(pReply, "Data/Partial", pProg->nState);
  Update_Reply_AddInt(pReply, "Data/Progress", pProg->nProgress);
  Update_Reply_AddInt(pReply, "Data/PartProgress", pProg->nPartProgress);
  Update_Reply_AddInt(pReply, "Data/Status", pProg->nResult);
  // A member only when there is a reason: replies without one stay as they were.
  if (pszReason[0] != '\0') Update_Reply_AddText(pReply, "Data/Reason", pszReason);
  return pReply;
}

// The session resource while another thread holds the record (the worker
// in a step): answered from the view it last published. A cancel is handed
// to the next holder, which applies it before anything else.
int32_t static_Update_SessionFromView(const char* pszUri, const char* pszMethod, JsonNode** ppReply) {
  UpdateSessionView tView;
  UpdateInfo_ReadView(&tView);
  UpdateInfo tNamed;
  UpdateInfo_Clear(&tNamed);
  if (tView.nId >= 0) snprintf(tNamed.szUri, sizeof(tNamed.szUri), "%s/%d", kUpdateSessionPrefix, (int)tView.nId);
  if (!static_Update_IsThisSession(&tNamed, pszUri)) return kUpdateCodeRefused;
  if (static_Update_IsMethod(pszMethod, "delete")) {
    int32_t nCode = kUpdateCodeOk;
    if (!(tView.tProgress.nState == UPDATE_STATE_DONE && tView.nStatus == 0)) {
      UpdateInfo_AskCancel(tView.nId);
      nCode = kUpdateCodeNotFinished;
    }
    if (tView.lUpgradeHandle == -1) Watchdog_Start();
    return nCode;
  }
  if (!static_Update_IsMethod(pszMethod, "get")) return kUpdateCodeRefused;
  *ppReply = static_Update_StatusReply(&tView.tProgress, tView.szReason);
  return kUpdateCodeOk;
}

// "/Update/Updating/<Id>": GET reports the session, DELETE cancels it.
int32_t static_Update_Session(const char* pszUri, const char* pszMethod, JsonNode** ppReply) {
  UpdateSessionGuard tGuard(0);
  if (!tGuard.Held()) return static_Update_SessionFromView(pszUri, pszMethod, ppReply);
  UpdateInfo* pInfo = &g_tUpdatInfo;
  UpdateProgress* pProg = &pInfo->nUpdateStatus;
  if (!static_Update_IsThisSession(pInfo, pszUri)) return kUpdateCodeRefused;

  if (static_Update_IsMethod(pszMethod, "delete")) {
    int32_t nCode = kUpdateCodeOk;
    if (!(pProg->nState == UPDATE_STATE_DONE && pInfo->nStatus == 0)) {
      pProg->nResult = UPDATE_RESULT_CANCELLED;  // the worker ends a running session at its next step
      nCode = kUpdateCodeNotFinished;
    }
    if (!static_Update_TaskIsWriting(pInfo)) Watchdog_Start();
    return nCode;
  }
  if (!static_Update_IsMethod(pszMethod, "get")) return kUpdateCodeRefused;

  const Update_TaskQuery* pQuery = g_pTaskQuery.load();
  if (pProg->nState == UPDATE_STATE_APPLYING && pInfo->nStatus == 1 && pQuery != nullptr &&
      pQuery->pfnGetProgress != nullptr) {
    UpdateInfo_SetTaskProgress(pInfo, pQuery->pfnGetProgress(pInfo->lUpgradeHandle));
  }
  *ppReply = static_Update_StatusReply(pProg, pInfo->szReason);
  return kUpdateCodeOk;
}

// Chooses the handler by the first matching row. A known resource with
// another method is unknown. Returns the code; *ppReply holds the handler's
// tree, if it built one.
int32_t static_Update_Dispatch(JsonNode* pRequest, const char* pszUri, const char* pszMethod, JsonNode** ppReply) {
  bool bGet = static_Update_IsMethod(pszMethod, "get");
  if (bGet && (Common_StrCaseCmp(pszUri, "/Update") == 0 || Common_StrCaseCmp(pszUri, "/Update/") == 0)) {
    return static_Update_ResourceList(ppReply);
  }
  int32_t nCode = kUpdateCodeRefused;
  if (Update_Device_Dispatch(pRequest, pszUri, pszMethod, ppReply, &nCode)) return nCode;
  if (bGet && Common_StrCaseCmp(pszUri, "/Update/TransMode") == 0) return static_Update_TransMode(ppReply);
  if (bGet && Common_StrCaseCmp(pszUri, kUpdateHistoryUri) == 0) return static_Update_History(ppReply);
  if (static_Update_IsMethod(pszMethod, "post") && Common_StrCaseCmp(pszUri, "/Update/Start") == 0) {
    return static_Update_Start(pRequest, ppReply);
  }
  if (Common_StrNCaseCmp(pszUri, kUpdateSessionPrefix, kUpdateSessionPrefixLen) == 0) {
    return static_Update_Session(pszUri, pszMethod, ppReply);
  }
  return kUpdateCodeRefused;
}

// Prints the request as received, but for its secrets; a request that cannot
// be copied is not printed at all rather than printed with them.
void static_Update_PrintRequest(const JsonNode* pRequest) {
  JsonNode* pCopy = Common_Json_Duplicate(pRequest, 1);
  if (pCopy == nullptr) return;
  for (const char* pszPath : kRequestSecretPaths) {
    // Members are found without regard to case, and a text may hold a name twice.
    while (JsonNode* pSecret = Common_Json_GetItem(pCopy, -1, pszPath)) Common_Json_Delete(pSecret);
  }
  // The same bytes as printf("%s%s%s", prefix, text, suffix), put out by the
  // console writer (common/console_queue.h): a terminal or a pipe that is
  // slow to take them never holds up the request.
  char* pszText = Common_Json_Print(pCopy, nullptr);
  Common_Json_Delete(pCopy);
  if (pszText == nullptr) return;
  const char* apszParts[] = {kRequestPrintPrefix, pszText, kRequestPrintSuffix};
  const size_t anLens[] = {sizeof(kRequestPrintPrefix) - 1, strlen(pszText), sizeof(kRequestPrintSuffix) - 1};
  Common_Console_WriteParts(apszParts, anLens, 3);
  COMMON_FREE(pszText);
}

}  // namespace

const Update_TaskQuery* Update_Resources_SetTaskQuery(const Update_TaskQuery* pQuery) {
  return g_pTaskQuery.exchange(pQuery);
}

const char* Update_Req_GetText(JsonNode* pTree, const char* pszPath) {
  int nType = -1;
  const char* pszText = nullptr;
  if (Common_Json_GetItemValue(pTree, -1, pszPath, &nType, &pszText, nullptr, nullptr) == nullptr) return nullptr;
  return (nType & JSON_TYPE_MASK) == JSON_STRING ? pszText : nullptr;
}

int Update_Req_GetInt(JsonNode* pTree, const char* pszPath, int32_t* pnValue) {
  int nType = -1;
  int nValue = 0;
  if (Common_Json_GetItemValue(pTree, -1, pszPath, &nType, nullptr, &nValue, nullptr) == nullptr) return -1;
  if ((nType & JSON_TYPE_MASK) != JSON_INT) return -1;
  *pnValue = nValue;
  return 0;
}

JsonNode* Update_Reply_New(int32_t nCode, int bBroadcast, int bData) {
  JsonNode* pReply = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  bool bMade = Common_Json_SetAttrValue(pReply, -1, "Header", JSON_OBJECT, 0, nullptr, 0) != nullptr &&
               Common_Json_SetAttrValue(pReply, -1, "Header/Code", JSON_INT, 0, nullptr, nCode) != nullptr;
  if (bMade && bBroadcast) {
    bMade = Common_Json_SetAttrValue(pReply, -1, "Header/SendType", JSON_STRING, 0, "Broadcast", 0) != nullptr;
  }
  if (bMade && bData) bMade = Common_Json_SetAttrValue(pReply, -1, "Data", JSON_OBJECT, 0, nullptr, 0) != nullptr;
  if (!bMade) {
    Common_Json_Delete(pReply);
    return nullptr;
  }
  return pReply;
}

void Update_Reply_AddText(JsonNode* pReply, const char* pszPath, const char* pszText) {
  if (pszText != nullptr) Common_Json_SetAttrValue(pReply, -1, pszPath, JSON_STRING, 0, pszText, 0);
}

void Update_Reply_AddInt(JsonNode* pReply, const char* pszPath, int32_t nValue) {
  Common_Json_SetAttrValue(pReply, -1, pszPath, JSON_INT, 0, nullptr, nValue);
}

int static_Update_CallFunctions(ModuleClient* pClient, JsonNode* pRequest, JsonNode** ppReply, void* pUserData) {
  (void)pClient;
  (void)pUserData;
  if (pRequest == nullptr) return -1;
  const char* pszUri = Update_Req_GetText(pRequest, "/Header/Uri");
  if (pszUri == nullptr) return -1;
  const char* pszMethod = Update_Req_GetText(pRequest, "/Header/Method");

  JsonNode* pReply = nullptr;
  int32_t nCode = static_Update_Dispatch(pRequest, pszUri, pszMethod, &pReply);
  static_Update_PrintRequest(pRequest);

  if (ppReply == nullptr) {
    Common_Json_Delete(pReply);
    return 0;
  }
  *ppReply = pReply != nullptr ? pReply : Update_Reply_New(nCode, 0, 0);
  return 0;
}
