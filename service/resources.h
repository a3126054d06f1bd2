// The request dispatcher: the one callback through which the TCP server and
// the UDP service hand every parsed request (a JSON message tree with
// "Header" and "Data") to the service, and the update resources it serves:
// GET "/Update" (the resource list), GET "/Update/TransMode", POST
// "/Update/Start", GET/DELETE "/Update/Updating/<Id>" and GET
// "/Update/History". The device
// resources it also serves are in core/device_resources.h.
//
// Every handler answers at once: a start only fills the session record
// g_tUpdatInfo; the update worker does the work and the client polls the
// session's resource. Paths and methods are compared without regard to case.
#pragma once

#include <stdint.h>

struct JsonNode;
struct ModuleClient;

// "Header/Code" of the replies built here.
constexpr int32_t kUpdateCodeOk = 0;
constexpr int32_t kUpdateCodeRefused = -1;        // unknown resource or method, refused start, other session
constexpr int32_t kUpdateCodeNotFinished = -103;  // cancel of a session that has not ended in success

// Seconds an accepted start tells the client to allow; the service does not
// time the session by it.
constexpr int32_t kUpdateStartTimeoutSec = 60;
// Transfer modes a start accepts, as "/Update/TransMode" reports them:
// TFTP fetch (2), FTP fetch (8) and a file already on the device (128).
constexpr int32_t kUpdateTransModeMask = 2 + 8 + 128;
// Every Uri that begins with these characters is the session resource.
constexpr char kUpdateSessionPrefix[] = "/Update/Updating";
constexpr int kUpdateSessionPrefixLen = sizeof(kUpdateSessionPrefix) - 1;
static_assert(kUpdateSessionPrefixLen == 16, "the session resource is matched on its first 16 characters");
// Entries of the resource list (tools compare it: History is not in it).
constexpr int kUpdateResourceCount = 7;
// The journal of the last sessions (service/journal.h).
constexpr const char* kUpdateHistoryUri = "/Update/History";

// The request callback of both transports. pRequest stays the caller's and
// is not changed; the reply tree is stored in *ppReply and belongs to the
// caller afterwards (with ppReply null the handler still runs and its reply
// is discarded). The request is printed to standard output, without its
// passwords and authorisation secrets. pClient and pUserData are not used.
// Returns -1 when there is no request or no text "/Header/Uri" (nothing is
// stored then); 0 otherwise, also when the reply reports a failure.
int static_Update_CallFunctions(ModuleClient* pClient, JsonNode* pRequest, JsonNode** ppReply, void* pUserData);

// What the session resource asks of the package task a session runs. The
// update engine installs its answers; with none installed no task manager
// exists: progress is reported as the record holds it, and a task is taken
// to be writing flash whenever the session holds a task handle.
struct Update_TaskQuery {
  // Best progress percent of task lUpgradeHandle so far.
  int32_t (*pfnGetProgress)(int32_t lUpgradeHandle);
  // 1 while task lUpgradeHandle may still write flash, 0 once it has stopped.
  int (*pfnIsWriting)(int32_t lUpgradeHandle);
};
// Installs pQuery (null removes it); the table must outlive its use.
// Returns the previous one.
const Update_TaskQuery* Update_Resources_SetTaskQuery(const Update_TaskQuery* pQuery);

// --- For the handlers of the dispatcher ----------------------------------------
// The text at pszPath of pTree, borrowed from it; null when the member is
// missing or is not a JSON string.
const char* Update_Req_GetText(JsonNode* pTree, const char* pszPath);
// Stores the integer at pszPath in *pnValue and returns 0; -1 and *pnValue
// untouched when the member is missing or is not a JSON number without
// fraction.
int Update_Req_GetInt(JsonNode* pTree, const char* pszPath, int32_t* pnValue);
// A new reply {"Header":{"Code":nCode}}, with "Header/SendType" "Broadcast"
// when bBroadcast is set, and an empty "Data" object when bData is set.
// None when memory runs out. The caller owns it.
JsonNode* Update_Reply_New(int32_t nCode, int bBroadcast, int bData);
// Adds the text member pszPath to pReply when pszText is given; an absent
// text adds nothing.
void Update_Reply_AddText(JsonNode* pReply, const char* pszPath, const char* pszText);
void Update_Reply_AddInt(JsonNode* pReply, const char* pszPath, int32_t nValue);
