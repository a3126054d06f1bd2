// camtool ui: the state the page shows (cameras, the job running or last
// run, the batch plan, the package chosen), the refresher thread, one job
// thread at a time, and the page's API over the HTTP server of ui_http.cpp.
// Every action calls the function its command calls.
#include "tools/camtool/ui.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/memory.h"
#include "common/thread.h"
#include "message/json_path.h"
#include "tools/camtool/batch_address.h"
#include "tools/camtool/camtool.h"
#include "tools/camtool/device_config.h"
#include "tools/camtool/device_view.h"
#include "tools/camtool/discovery.h"
#include "tools/camtool/fleet_update.h"
#include "tools/camtool/hosts.h"
#include "tools/camtool/ui_assets.h"
#include "tools/camtool/ui_http.h"
#include "tools/camtool/update_report.h"

namespace {

// Reads the command line, then serves a page until a signal sets the stop flag. Request handlers
// copy what a job needs into one UiApp under its lock, start the job's thread and answer at once;
// the thread writes its results back under the same lock. A change raises a version number and
// wakes the event streams, which then send the whole state as JSON again. A refresher thread
// merges discovery results into that state. A plan must succeed before it can be applied, and a
// package must pass its check before an update starts.
const char kHelpUi[] =
    "NAME\n"
    "    camtool ui - a web page on this machine for finding, addressing and\n"
    "    updating cameras\n"
    "\n"
    "SYNOPSIS\n"
    "    camtool ui [--listen ADDR:PORT] [--iface NAME] [--hosts LIST]\n"
    "\n"
    "DESCRIPTION\n"
    "    Serves one page, built into camtool (nothing is fetched from the\n"
    "    internet), and prints its address with a random access token as the\n"
    "    first line of its output; open that address in a browser on this\n"
    "    machine. The page lists the cameras that discovery finds, refreshed\n"
    "    every 2 s, marks one that appears (new) or goes away (gone), sorts and\n"
    "    filters them, and runs on the cameras selected there what the commands\n"
    "    do, through the same code:\n"
    "\n"
    "      Addresses   plan consecutive addresses from a first one (as\n"
    "                  netconfig --from), show the plan, then apply it\n"
    "      Serial      set each one's customer serial number (as setsn)\n"
    "      MAC         set each one's MAC address (as setmac)\n"
    "      Update      check a package chosen in the browser (as update does)\n"
    "                  before anything is sent, update the cameras with one\n"
    "                  progress bar each, cancel, and show the result table\n"
    "      Export      the camera list, or the result table, as CSV or JSON\n"
    "\n"
    "    One action runs at a time. Ctrl-C stops the server (an update running\n"
    "    is cancelled first, as Ctrl-C does in camtool update).\n"
    "\n"
    "SECURITY\n"
    "    The server listens on 127.0.0.1 unless --listen names another address.\n"
    "    Every request needs the access token (the page keeps it in a cookie\n"
    "    after the first visit), and every request that changes something must\n"
    "    come from the page itself (its Origin); others get 403. On any other\n"
    "    address than loopback, anyone who can reach that address and holds the\n"
    "    token can change and update cameras: camtool says so when it starts.\n"
    "    The token is printed once and logged nowhere.\n"
    "\n"
    "OPTIONS\n"
    "    --listen ADDR:PORT  where to listen (default 127.0.0.1:8108; PORT 0\n"
    "                        picks a free one)\n"
    "    --iface NAME        broadcast only on interface NAME\n"
    "    --hosts LIST        also ask these addresses by unicast, for cameras\n"
    "                        behind a router (see camtool discover --help)\n"
    "    --help              this text\n"
    "\n"
    "PRIVILEGES\n"
    "    The list: none on Linux 5.7 and later; before, the socket bound to each\n"
    "    interface needs root or cap_net_raw. The address plan probes each new\n"
    "    address by ARP through a packet socket: root or cap_net_raw (sudo setcap\n"
    "    cap_net_raw+ep camtool); without it the plan fails, saying so.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 after Ctrl-C or SIGTERM, 1 when the server cannot start, 2 for a\n"
    "    mistake on the command line.\n"
    "\n"
    "EXAMPLES\n"
    "    camtool ui\n"
    "    camtool ui --hosts 10.78.0.0/24 --listen 127.0.0.1:9000\n";

// Camtool_UiMain tells the options apart by these keys, so a new option needs a key here, a row in
// kUiOptions and a branch there.
enum Key { kKeyListen = 1, kKeyIface, kKeyHosts };
constexpr CliOption kUiOptions[] = {
    {"listen", kCliValue, kKeyListen},
    {"iface", kCliValue, kKeyIface},
    {"hosts", kCliValue, kKeyHosts},
};

}  // namespace

const CliCommand kCamtoolUi = {"camtool ui", kHelpUi, kUiOptions, Cli_Count(kUiOptions), false, nullptr};

namespace {

// The sizes include the ending NUL, and longer text is cut when it is copied in: a kUiText field
// keeps 63 characters, a kUiReason field 299.
constexpr size_t kUiText = 64;
constexpr size_t kUiReason = 300;
constexpr size_t kUiHostsText = 512;

// One row of the camera list. static_Merge adds rows and nothing removes them, so a camera that
// left keeps its place and its last known values.
struct UiDevice {
  CamDevice t;
  int nMissed;  // refreshes in a row it did not answer
  bool bGone;
  int64_t nNewUntilMs;  // marked new until then
};

enum UiJobKind { kJobNone, kJobPlan, kJobApply, kJobSetSn, kJobSetMac, kJobUpdate };
// Indexed by UiJobKind, so both lists must keep the same order: kJobSetMac is 4 and gives
// "setmac".
const char* const kJobNames[] = {"none", "plan", "apply", "setsn", "setmac", "update"};

// One row of an action on several cameras (the plan, its application, a
// serial number or MAC change).
struct UiJobRow {
  char szMac[kUiText];
  char szSerial[kUiText];
  // What old and new mean depends on the job: addresses for a plan, customer serial numbers for
  // setsn, MAC addresses for setmac.
  char szOld[kUiText];
  char szNew[kUiText];
  // static_RunRows also writes "cancelled" here, for rows whose turn did not come.
  char szResult[16];  // planned, waiting, running, ok, note, failed
  char szReason[kUiReason];
};

// hLock guards what the page shows. The job's inputs (aMacs, aValues, apszDevices, nMacs, bForce,
// tBatch) are filled by request handlers under the lock while no job runs, and the job thread then
// reads them without it; so nothing may write them while bRunning is true. The structure starts
// zeroed, which stands for no cameras, no job, no plan and no package.
struct UiApp {
  Common_LockHandle hLock;
  Common_CondHandle hCond;
  // Each event stream compares this with the version it sent last, so a change made while it was
  // sending is still noticed.
  uint64_t nVersion;
  volatile sig_atomic_t* pnStop;
  const char* pszIface;
  // Borrowed from Camtool_UiMain, which frees it after static_Serve has returned.
  CamHosts* pHosts;
  char szHostsText[kUiHostsText];
  // The cameras.
  UiDevice* aDevices;
  // Rows in use; the array has room for kDiscoverMaxDevices and does not grow.
  int nDevices;
  // Counts the refreshes that succeeded; a failed one leaves it as it is.
  int nRefreshes;
  char szRefreshError[kCamtoolErrorSize];
  char aMisses[kUiMaxMisses][128];  // those of the last refresh that ended (the first kUiMaxMisses)
  int nMisses;
  int nMissCount;                      // all of them
  char aNewMisses[kUiMaxMisses][128];  // the refresh running: the refresher thread's alone
  int nNewMisses;
  int nNewMissCount;
  Common_ThreadHandle hRefresh;
  // The refresher's pause between scans. Waking it brings the next scan forward, which the refresh
  // action, the end of a job and the shutdown make use of.
  Common_InterSleepHandle hSleep;
  // The job.
  UiJobKind eJob;
  bool bRunning;
  UiJobRow* aRows;
  int nRows;
  CamUpdateRow* aUpdateRows;
  int nUpdateRows;
  char* pszNotes;  // the job's notes, owned
  char szError[kCamtoolErrorSize];
  int nExit;
  volatile sig_atomic_t nCancel;
  Common_ThreadHandle hJob;
  // What the job works on.
  char aMacs[kBatchMaxDevices][18];
  // Goes index for index with aMacs: the new serial number or MAC of that camera, or empty for a
  // plan or an update.
  char aValues[kBatchMaxDevices][kUiText];
  // Pointers into aMacs, the form in which the batch plan and the update take their cameras. They
  // point into UiApp because the job outlives the request that named the cameras.
  const char* apszDevices[kBatchMaxDevices];
  int nMacs;
  bool bForce;
  // The batch plan.
  CamBatch tBatch;
  char szFrom[kUiText], szNetmask[kUiText], szGateway[kUiText];
  CamBatchPlan* pPlan;
  // Raised with each plan made. The page sends it back to apply, so a tab still showing plan 3
  // cannot apply plan 4.
  int nPlanId;
  bool bPlanValid;  // made, not applied yet
  char* pszPlanNotes;
  // The package.
  char szPkgDir[64];
  char szPkgPath[512];
  char szPkgName[128];
  // True for a stored package that passed its check. It is cleared before a new upload begins, so
  // an update cannot start on a half-written file.
  bool bPkg;
  CamPackageSummary tPkg;
  char szPkgError[kCamtoolErrorSize + 256];
  // Name and MD5 as they were when the last update started, so a package chosen later does not
  // relabel the results already there.
  char szResultsPackage[128];
  char szResultsMd5[33];
};

// The caller holds the lock. A stream checks the version and begins to wait under that same lock,
// so the broadcast cannot fall between the two and be missed.
void static_Changed(UiApp* pApp) {
  pApp->nVersion++;
  Common_Cond_Broadcast(pApp->hCond);
}

// ---- State as JSON ------------------------------------------------------------

void static_Set(JsonNode* pNode, int nIndex, const char* pszKey, const char* pszText) {
  // Null text becomes an empty string, so the key is there for the page either way. An index of -1
  // means pNode itself; 0 or more means that item of an array.
  Common_Json_SetAttrValue(pNode, nIndex, pszKey, JSON_STRING, 0, pszText != nullptr ? pszText : "", 0);
}
void static_SetInt(JsonNode* pNode, int nIndex, const char* pszKey, int nValue) {
  Common_Json_SetAttrValue(pNode, nIndex, pszKey, JSON_INT, 0, nullptr, nValue);
}
void static_SetBool(JsonNode* pNode, int nIndex, const char* pszKey, bool bValue) {
  Common_Json_SetAttrValue(pNode, nIndex, pszKey, bValue ? JSON_TRUE : JSON_FALSE, 0, nullptr, 0);
}

// The whole state, held under the lock; owned text (COMMON_FREE), or null.
char* static_StateJson(UiApp* pApp) {
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pTree == nullptr) return nullptr;
  // Read once, so that all rows are marked against the same moment.
  int64_t nNow = Common_GetTickMs();
  // Sent as a double because the integer setter takes an int; a double holds whole numbers exactly
  // up to 2^53.
  Common_Json_SetAttrValue(pTree, -1, "version", JSON_DOUBLE, (double)pApp->nVersion, nullptr, 0);
  static_Set(pTree, -1, "iface", pApp->pszIface != nullptr ? pApp->pszIface : "");
  static_Set(pTree, -1, "hosts", pApp->szHostsText);
  static_SetInt(pTree, -1, "refreshes", pApp->nRefreshes);
  static_Set(pTree, -1, "refreshError", pApp->szRefreshError);
  static_SetInt(pTree, -1, "hostMissCount", pApp->nMissCount);
  JsonNode* pMisses = Common_Json_SetAttrValue(pTree, -1, "hostMisses", JSON_ARRAY, 0, nullptr, 0);
  for (int i = 0; i < pApp->nMisses; i++) {
    JsonNode* pItem = Common_Json_New(nullptr, JSON_STRING, pApp->aMisses[i], 0, 0);
    // An array takes an item at its index (the end here), not without one.
    if (pItem != nullptr && Common_Json_AddItem(pMisses, i, nullptr, pItem) != 0) Common_Json_Delete(pItem);
  }
  JsonNode* pDevices = Common_Json_SetAttrValue(pTree, -1, "devices", JSON_ARRAY, 0, nullptr, 0);
  char szLast[200];
  for (int i = 0; i < pApp->nDevices; i++) {
    const UiDevice& d = pApp->aDevices[i];
    const CamDevice& t = d.t;
    Camtool_LastUpdateText(&t, false, szLast, sizeof(szLast));
    // In the mark, gone wins over new. The new mark lapses by itself once nNow reaches
    // nNewUntilMs, and a value of 0 there means the camera is not marked new at all.
    const char* aFields[][2] = {{"address", t.szAddress},
                                {"mac", t.szMac},
                                {"serial", t.szSerial},
                                {"model", t.szModel},
                                {"version", t.szVersion},
                                {"iface", t.szIface},
                                {"netmask", t.szNetmask},
                                {"gateway", t.szGateway},
                                {"dhcp", Camtool_DhcpText(&t)},
                                {"customerSn", t.szCustomerSN},
                                {"lastUpdate", szLast},
                                {"lastResult", t.szLastResult},
                                {"lastMd5", t.szLastMd5},
                                {"via", t.bByHost ? "unicast" : "broadcast"},
                                {"mark", d.bGone                ? "gone"
                                         : nNow < d.nNewUntilMs ? "new"
                                                                : ""}};
    for (auto& a : aFields) static_Set(pDevices, i, a[0], a[1]);
    Common_Json_SetAttrValue(pDevices, i, "lastEnded", JSON_DOUBLE, (double)t.nLastEnded, nullptr, 0);
  }
  JsonNode* pJob = Common_Json_SetAttrValue(pTree, -1, "job", JSON_OBJECT, 0, nullptr, 0);
  static_Set(pJob, -1, "kind", kJobNames[pApp->eJob]);
  static_SetBool(pJob, -1, "running", pApp->bRunning);
  // nCancel is reset by the next start, not by the end of the job, so this can still be true while
  // running is false.
  static_SetBool(pJob, -1, "cancelling", pApp->nCancel != 0);
  static_SetInt(pJob, -1, "exit", pApp->nExit);
  static_Set(pJob, -1, "error", pApp->szError);
  static_Set(pJob, -1, "notes", pApp->pszNotes != nullptr ? pApp->pszNotes : "");
  JsonNode* pRows = Common_Json_SetAttrValue(pJob, -1, "rows", JSON_ARRAY, 0, nullptr, 0);
  for (int i = 0; i < pApp->nRows; i++) {
    const UiJobRow& r = pApp->aRows[i];
    const char* aFields[][2] = {{"mac", r.szMac}, {"serial", r.szSerial}, {"old", r.szOld},
                                {"new", r.szNew}, {"result", r.szResult}, {"reason", r.szReason}};
    for (auto& a : aFields) static_Set(pRows, i, a[0], a[1]);
  }
  JsonNode* pUpdate = Common_Json_SetAttrValue(pJob, -1, "update", JSON_ARRAY, 0, nullptr, 0);
  for (int i = 0; i < pApp->nUpdateRows; i++) {
    const CamUpdateRow& r = pApp->aUpdateRows[i];
    const char* aFields[][2] = {{"device", r.szDevice}, {"mac", r.szMac},       {"address", r.szAddress},
                                {"serial", r.szSerial}, {"result", r.szResult}, {"stage", r.szStage},
                                {"reason", r.szReason}};
    for (auto& a : aFields) static_Set(pUpdate, i, a[0], a[1]);
    static_SetInt(pUpdate, i, "percent", r.nPercent);
    char szTime[24] = "";
    // A time of 12340 ms becomes "12.3s"; a negative one leaves the text empty.
    if (r.nTimeMs >= 0) snprintf(szTime, sizeof(szTime), "%.1fs", (double)r.nTimeMs / 1000.0);
    static_Set(pUpdate, i, "time", szTime);
    static_SetBool(pUpdate, i, "final", r.bFinal);
  }
  // The key is absent until a plan has been made, and again after a failed one, since
  // static_RunPlan drops the former plan in either case.
  if (pApp->pPlan != nullptr) {
    JsonNode* pPlan = Common_Json_SetAttrValue(pTree, -1, "plan", JSON_OBJECT, 0, nullptr, 0);
    static_SetInt(pPlan, -1, "id", pApp->nPlanId);
    static_SetBool(pPlan, -1, "valid", pApp->bPlanValid);
    static_Set(pPlan, -1, "from", pApp->szFrom);
    // Taken from the plan and not from szNetmask, which is empty when the request gave no netmask.
    static_Set(pPlan, -1, "netmask", pApp->pPlan->szNetmask);
    static_Set(pPlan, -1, "gateway", pApp->szGateway);
    static_SetBool(pPlan, -1, "permanent", pApp->tBatch.bPermanent);
    static_Set(pPlan, -1, "notes", pApp->pszPlanNotes != nullptr ? pApp->pszPlanNotes : "");
  }
  JsonNode* pPkg = Common_Json_SetAttrValue(pTree, -1, "package", JSON_OBJECT, 0, nullptr, 0);
  static_SetBool(pPkg, -1, "ok", pApp->bPkg);
  static_Set(pPkg, -1, "name", pApp->szPkgName);
  static_Set(pPkg, -1, "error", pApp->szPkgError);
  if (pApp->bPkg) {
    Common_Json_SetAttrValue(pPkg, -1, "size", JSON_DOUBLE, (double)pApp->tPkg.nSize, nullptr, 0);
    static_Set(pPkg, -1, "md5", pApp->tPkg.szMd5);
    static_SetInt(pPkg, -1, "items", pApp->tPkg.nItems);
    static_Set(pPkg, -1, "boards", pApp->tPkg.szBoards);
  }
  // Printed without formatting the state stays on one line, which static_Events needs: a line
  // break within it would end the data field of the event.
  char* pszText = Common_Json_PrintUnformatted(pTree, nullptr);
  Common_Json_Delete(pTree);
  return pszText;
}

// ---- The camera list ------------------------------------------------------------

void static_OnRefreshMiss(uint32_t nAddr, const char* pszWhy, void* pUser) {
  UiApp* pApp = (UiApp*)pUser;
  char szAddr[INET_ADDRSTRLEN];
  Camtool_HostText(nAddr, szAddr);
  // The count goes on after the texts have reached kUiMaxMisses, so the page can say how many
  // there were in all. No lock is taken here; static_Refresher moves these fields into the shared
  // ones later.
  pApp->nNewMissCount++;
  if (pApp->nNewMisses < kUiMaxMisses)
    snprintf(pApp->aNewMisses[pApp->nNewMisses++], sizeof(pApp->aNewMisses[0]), "%s: %s", szAddr, pszWhy);
}

bool static_SameDevice(const CamDevice& a, const CamDevice& b) {
  // MAC and serial number together name a camera, the MAC without regard to case. An address
  // change therefore keeps the row, while a changed MAC gives a new row and lets the old one turn
  // gone.
  return strcasecmp(a.szMac, b.szMac) == 0 && strcmp(a.szSerial, b.szSerial) == 0;
}

// A discovery's list into the state: answers refresh a camera's row, a new
// one is marked new (after the first refresh), one missing several times in
// a row is marked gone.
void static_Merge(UiApp* pApp, const CamDeviceList* pList) {
  int64_t nNow = Common_GetTickMs();
  // Read before the count rises at the end. A failed scan does not get here, so the first one that
  // succeeds, however late, sets the list against which cameras count as new.
  bool bFirst = pApp->nRefreshes == 0;
  // The first pass updates the rows already known; the second, below, adds the cameras that have
  // none.
  for (int i = 0; i < pApp->nDevices; i++) {
    UiDevice& d = pApp->aDevices[i];
    bool bSeen = false;
    for (int k = 0; k < pList->nDevices && !bSeen; k++) {
      if (!static_SameDevice(d.t, pList->aDevices[k])) continue;
      bSeen = true;
      d.t = pList->aDevices[k];
    }
    if (bSeen) {
      // A camera that comes back after it was marked gone counts as new again; one that missed
      // fewer scans than that returns without a mark.
      if (d.bGone) d.nNewUntilMs = nNow + kUiNewMarkMs;
      d.bGone = false;
      // An answer resets the count, so the misses must be in a row: missed, missed, seen, missed
      // counts 1, 2, 0, 1.
      d.nMissed = 0;
    } else if (++d.nMissed >= kUiGoneAfterMisses) {
      d.bGone = true;
    }
  }
  for (int k = 0; k < pList->nDevices; k++) {
    bool bKnown = false;
    for (int i = 0; i < pApp->nDevices && !bKnown; i++)
      bKnown = static_SameDevice(pApp->aDevices[i].t, pList->aDevices[k]);
    // Once the array is full, further cameras are left out. Rows marked gone still take up their
    // places.
    if (bKnown || pApp->nDevices >= kDiscoverMaxDevices) continue;
    UiDevice& d = pApp->aDevices[pApp->nDevices++];
    memset(&d, 0, sizeof(d));
    d.t = pList->aDevices[k];
    // On the first refresh everything is unknown, so marking it all as new would tell nothing.
    d.nNewUntilMs = bFirst ? 0 : nNow + kUiNewMarkMs;
  }
  pApp->nRefreshes++;
}

int static_Refresher(Common_ThreadHandle, void* pUser) {
  UiApp* pApp = (UiApp*)pUser;
  // One list serves all the scans. Without memory for it the loop is not entered and the thread
  // ends.
  CamDeviceList* pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
  while (pList != nullptr && *pApp->pnStop == 0) {
    char szError[kCamtoolErrorSize] = "";
    pApp->nNewMisses = 0;
    pApp->nNewMissCount = 0;
    // The scan runs without the lock, so requests and jobs go on meanwhile; the results enter the
    // state in one step afterwards.
    int nResult = Camtool_DiscoverHosts(pApp->pszIface, pApp->pHosts, kUiDiscoverMs, pList, nullptr, nullptr,
                                        static_OnRefreshMiss, pApp, szError, sizeof(szError));
    {
      Common_LockGuard tGuard(pApp->hLock);
      // A success clears the last error. A failed scan leaves the camera list alone and counts no
      // misses, so a network fault on this machine does not turn the cameras gone.
      snprintf(pApp->szRefreshError, sizeof(pApp->szRefreshError), "%s", nResult == 0 ? "" : szError);
      if (nResult == 0) static_Merge(pApp, pList);
      // The page shows whole refreshes' misses, so the list does not flicker.
      memcpy(pApp->aMisses, pApp->aNewMisses, sizeof(pApp->aMisses));
      pApp->nMisses = pApp->nNewMisses;
      pApp->nMissCount = pApp->nNewMissCount;
      static_Changed(pApp);
    }
    Common_InterSleep_Sleep(pApp->hSleep, 0, kUiRefreshMs);
  }
  COMMON_FREE(pList);
  return 0;
}

// ---- Jobs -------------------------------------------------------------------------

// Notes of a job: its lines, kept for the page.
struct Notes {
  // The buffer belongs to the memory stream, which may move it as it grows; pointer and length can
  // be relied on after fclose, not while writing goes on.
  char* pszText;
  size_t nLen;
  FILE* pFile;
};

void static_NotesOpen(Notes* pNotes) {
  memset(pNotes, 0, sizeof(*pNotes));
  // If this fails pFile stays null, which static_NotesFile and static_NotesClose both allow for.
  pNotes->pFile = open_memstream(&pNotes->pszText, &pNotes->nLen);
}

// The notes as an owned text (COMMON_FREE).
char* static_NotesClose(Notes* pNotes) {
  if (pNotes->pFile == nullptr) return nullptr;
  // Closing comes first because it writes out what is buffered and brings pszText and nLen up to
  // date.
  fclose(pNotes->pFile);
  char* pszCopy = COMMON_STRDUP(pNotes->pszText != nullptr ? pNotes->pszText : "");
  // The stream's buffer comes from the C library's own malloc, hence free here; the copy is the
  // one that COMMON_FREE releases later.
  free(pNotes->pszText);
  return pszCopy;
}

// Without a stream the notes go to the terminal instead of the page, and the job still runs.
FILE* static_NotesFile(Notes* pNotes) { return pNotes->pFile != nullptr ? pNotes->pFile : stderr; }

// The last step of a job; it takes over pszNotes, which may be null. Once bRunning is false
// another request may start a job, and static_StartJob then destroys this thread's handle while it
// holds the lock. So a job must neither take the lock nor touch its inputs after this call.
void static_JobEnd(UiApp* pApp, int nExit, char* pszNotes) {
  Common_LockGuard tGuard(pApp->hLock);
  COMMON_FREE(pApp->pszNotes);
  pApp->pszNotes = pszNotes;
  pApp->nExit = nExit;
  pApp->bRunning = false;
  static_Changed(pApp);
  // What changed on the cameras shows at once.
  Common_InterSleep_Wake(pApp->hSleep);
}

void static_Row(UiApp* pApp, int i, const char* pszResult, const char* pszReason) {
  Common_LockGuard tGuard(pApp->hLock);
  snprintf(pApp->aRows[i].szResult, sizeof(pApp->aRows[i].szResult), "%s", pszResult);
  snprintf(pApp->aRows[i].szReason, sizeof(pApp->aRows[i].szReason), "%s", pszReason);
  static_Changed(pApp);
}

// Plans into a local structure without the lock, then swaps the result in under it. The former
// plan is dropped even when the new one fails, so after a failure there is nothing to apply.
void static_RunPlan(UiApp* pApp) {
  Notes tNotes;
  static_NotesOpen(&tNotes);
  char szError[kCamtoolErrorSize] = "";
  CamBatchPlan* pPlan = (CamBatchPlan*)COMMON_CALLOC(1, sizeof(CamBatchPlan));
  int nResult = pPlan != nullptr
                    ? Camtool_BatchPlan(&pApp->tBatch, pPlan, static_NotesFile(&tNotes), szError, sizeof(szError))
                    : -1;
  if (pPlan == nullptr) snprintf(szError, sizeof(szError), "out of memory");
  char* pszNotes = static_NotesClose(&tNotes);
  {
    Common_LockGuard tGuard(pApp->hLock);
    COMMON_FREE(pApp->pPlan);
    COMMON_FREE(pApp->pszPlanNotes);
    pApp->pPlan = nullptr;
    pApp->pszPlanNotes = nullptr;
    pApp->bPlanValid = false;
    if (nResult == 0) {
      pApp->pPlan = pPlan;
      // The plan now belongs to pApp; the null leaves the free after this block nothing to
      // release.
      pPlan = nullptr;
      // A copy, because pszNotes itself goes to static_JobEnd and is replaced by the next job,
      // while these notes stay with the plan.
      pApp->pszPlanNotes = COMMON_STRDUP(pszNotes != nullptr ? pszNotes : "");
      pApp->nPlanId++;
      pApp->bPlanValid = true;
      // This relies on the plan having no more rows than the request named cameras, which
      // static_Macs limits to kBatchMaxDevices, the size of aRows.
      pApp->nRows = pApp->pPlan->nRows;
      for (int i = 0; i < pApp->nRows; i++) {
        UiJobRow& r = pApp->aRows[i];
        const CamBatchPlanned& t = pApp->pPlan->aRows[i];
        memset(&r, 0, sizeof(r));
        snprintf(r.szMac, sizeof(r.szMac), "%s", t.tDevice.szMac);
        snprintf(r.szSerial, sizeof(r.szSerial), "%s", t.tDevice.szSerial);
        snprintf(r.szOld, sizeof(r.szOld), "%s", t.tDevice.szAddress);
        snprintf(r.szNew, sizeof(r.szNew), "%s", t.szNew);
        snprintf(r.szResult, sizeof(r.szResult), "planned");
      }
    } else {
      snprintf(pApp->szError, sizeof(pApp->szError), "%s", szError);
    }
  }
  COMMON_FREE(pPlan);
  static_JobEnd(pApp, nResult == 0 ? 0 : kCamtoolExitFailed, pszNotes);
}

// One camera of a row job: 0 done, 1 done with a note, -1 failed (the
// reason in pszError).
typedef int (*UiRowFn)(UiApp* pApp, int nRow, char* pszError, size_t nErrorSize);

// A job of rows, one camera after the other; a cancel stops before the next.
void static_RunRows(UiApp* pApp, UiRowFn pfnRow) {
  // One failed or cancelled row makes the whole job fail; rows that succeed later do not set this
  // back.
  int nExit = 0;
  for (int i = 0; i < pApp->nRows; i++) {
    // Looked at between cameras, so a change already begun is carried through. The loop then goes
    // on to mark the remaining rows, and none is left waiting.
    if (pApp->nCancel != 0) {
      static_Row(pApp, i, "cancelled", "not changed (cancelled before its turn)");
      nExit = kCamtoolExitFailed;
      continue;
    }
    static_Row(pApp, i, "running", "");
    char szError[kCamtoolErrorSize] = "";
    // Runs without the lock, as talking to a camera takes time and the page must go on getting its
    // state.
    int nResult = pfnRow(pApp, i, szError, sizeof(szError));
    if (nResult < 0) nExit = kCamtoolExitFailed;
    // The results 0, 1 and -1 become ok, note and failed. The text of a note also comes through
    // szError, and a note leaves the exit status at 0.
    static_Row(pApp, i, nResult == 0 ? "ok" : nResult > 0 ? "note" : "failed", szError);
  }
  static_JobEnd(pApp, nExit, nullptr);
}

// The new address comes from the stored plan; the texts in aRows are there for display.
int static_ApplyRow(UiApp* pApp, int nRow, char* pszError, size_t nErrorSize) {
  return Camtool_BatchApplyOne(&pApp->tBatch, pApp->pPlan, nRow, pszError, nErrorSize) == 0 ? 0 : -1;
}

// setsn and setmac of one row.
int static_ChangeRow(UiApp* pApp, int nRow, char* pszError, size_t nErrorSize) {
  CamChange tChange;
  memset(&tChange, 0, sizeof(tChange));
  tChange.pszIface = pApp->pszIface;
  tChange.pHosts = pApp->pHosts;
  tChange.nTimeMs = kDiscoverDefaultMs;
  tChange.pszMac = pApp->aMacs[nRow];
  CamDevice tAfter;
  memset(&tAfter, 0, sizeof(tAfter));
  // eJob can be read without the lock here, because it is set when a job starts and none starts
  // while this one runs.
  if (pApp->eJob == kJobSetMac) {
    tChange.pszNewMac = pApp->aValues[nRow];
    // Passed on unchanged, so that a positive result reaches the page as a note; the serial number
    // change below is reduced to done or failed.
    return Camtool_SetMac(&tChange, &tAfter, pszError, nErrorSize);
  }
  tChange.pszCustomerSN = pApp->aValues[nRow];
  return Camtool_SetCustomerSN(&tChange, &tAfter, pszError, nErrorSize) == 0 ? 0 : -1;
}

// Called by the update as it goes. The table is copied whole each time, so the page and the export
// can still read it when the update has ended, and it is cut at the size of aUpdateRows.
void static_OnUpdateProgress(const CamUpdateRow* aRows, int nRows, bool, void* pUser) {
  UiApp* pApp = (UiApp*)pUser;
  Common_LockGuard tGuard(pApp->hLock);
  for (int i = 0; i < nRows && i < kUpdateMaxDevices; i++) pApp->aUpdateRows[i] = aRows[i];
  pApp->nUpdateRows = nRows < kUpdateMaxDevices ? nRows : kUpdateMaxDevices;
  static_Changed(pApp);
}

void static_RunUpdate(UiApp* pApp) {
  Notes tNotes;
  static_NotesOpen(&tNotes);
  CamUpdateJob tJob;
  memset(&tJob, 0, sizeof(tJob));
  // static_PostPackage turns a new package away while an update runs, so this path and its file
  // stay as they are until the end.
  tJob.pszPackage = pApp->szPkgPath;
  tJob.pszIface = pApp->pszIface;
  tJob.pHosts = pApp->pHosts;
  tJob.nDiscoverMs = kDiscoverDefaultMs;
  tJob.bForce = pApp->bForce;
  tJob.apszDevices = pApp->apszDevices;
  tJob.nDevices = pApp->nMacs;
  // The address of the counter and not its value, since static_PostCancel raises it while the
  // update is running.
  tJob.pnCancel = &pApp->nCancel;
  tJob.pszCancelBy = "Cancel on the page";
  tJob.pfnProgress = static_OnUpdateProgress;
  tJob.pUser = pApp;
  tJob.pNotes = static_NotesFile(&tNotes);
  int nExit = Camtool_UpdateRun(&tJob);
  static_JobEnd(pApp, nExit, static_NotesClose(&tNotes));
}

// Runs the job that eJob names, once. Each job function ends with static_JobEnd; a new kind must
// do so too, or bRunning stays true and later actions are answered 409.
int static_JobThread(Common_ThreadHandle, void* pUser) {
  UiApp* pApp = (UiApp*)pUser;
  switch (pApp->eJob) {
    case kJobPlan:
      static_RunPlan(pApp);
      break;
    case kJobApply:
      static_RunRows(pApp, static_ApplyRow);
      break;
    case kJobSetSn:
    case kJobSetMac:
      static_RunRows(pApp, static_ChangeRow);
      break;
    case kJobUpdate:
      static_RunUpdate(pApp);
      break;
    case kJobNone:
      break;
  }
  return 0;
}

// ---- The API ----------------------------------------------------------------------

void static_Json(UiConnection* pConn, int nStatus, const char* pszText) {
  Camtool_UiRespond(pConn, nStatus, "application/json", nullptr, pszText, strlen(pszText));
}

// Builds the text with the JSON writer, so that quotes in a message are escaped. If memory runs
// out, the status still goes out, with an empty object.
void static_Error(UiConnection* pConn, int nStatus, const char* pszText) {
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  static_Set(pTree, -1, "error", pszText);
  char* psz = Common_Json_PrintUnformatted(pTree, nullptr);
  Common_Json_Delete(pTree);
  static_Json(pConn, nStatus, psz != nullptr ? psz : "{}");
  COMMON_FREE(psz);
}

void static_State(UiApp* pApp, UiConnection* pConn) {
  char* psz;
  {
    // The text is made under the lock and sent after its release, so a slow browser does not hold
    // up the jobs or other requests.
    Common_LockGuard tGuard(pApp->hLock);
    psz = static_StateJson(pApp);
  }
  if (psz == nullptr) return static_Error(pConn, 503, "out of memory");
  static_Json(pConn, 200, psz);
  COMMON_FREE(psz);
}

// Server-sent events: the state each time it changes.
void static_Events(UiApp* pApp, UiConnection* pConn) {
  static const char kHead[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // The size without the ending NUL. The head gives no content length, so the stream lasts until
  // the connection closes.
  if (Camtool_UiSend(pConn, kHead, sizeof(kHead) - 1) != 0) return;
  uint64_t nSent = 0;
  // Makes the first state go out at once, even when nVersion is still 0 and so equals nSent.
  bool bFirst = true;
  while (*pConn->pnStop == 0) {
    char* pszState = nullptr;
    {
      Common_LockGuard tGuard(pApp->hLock);
      // The wait lets go of the lock, and ends at a change or after kUiEventPingMs. Several
      // changes during a slow send lead to one event with the latest state, not to one event each.
      if (!bFirst && pApp->nVersion == nSent) Common_Cond_TimedWait(pApp->hCond, pApp->hLock, kUiEventPingMs);
      if (bFirst || pApp->nVersion != nSent) {
        nSent = pApp->nVersion;
        pszState = static_StateJson(pApp);
      }
    }
    bFirst = false;
    int nResult;
    if (pszState != nullptr) {
      size_t nLen = strlen(pszState);
      // An event is a name line, a data line and a blank line. The length 19 is 13 for the name
      // line with its line end, plus 6 for the data prefix with its space.
      nResult = Camtool_UiSend(pConn, "event: state\ndata: ", 19);
      if (nResult == 0) nResult = Camtool_UiSend(pConn, pszState, nLen);
      if (nResult == 0) nResult = Camtool_UiSend(pConn, "\n\n", 2);
      COMMON_FREE(pszState);
    } else {
      // A line that starts with a colon is a comment, which browsers ignore. Sending it shows
      // whether the connection still stands, as a failed send ends the loop.
      nResult = Camtool_UiSend(pConn, ": ping\n\n", 8);
    }
    if (nResult != 0) break;
  }
}

// The request body as a JSON object, or null (answered 400).
JsonNode* static_Body(UiConnection* pConn) {
  JsonNode* pTree = pConn->nBody > 0 ? Common_Json_Parse((const char*)pConn->pBody, nullptr, nullptr) : nullptr;
  // An empty body, text that is not JSON and JSON of another type, such as an array, all end here.
  // The mask takes the type out of a field that can hold flags besides.
  if (pTree == nullptr || (pTree->type & JSON_TYPE_MASK) != JSON_OBJECT) {
    Common_Json_Delete(pTree);
    static_Error(pConn, 400, "the request needs a JSON object");
    return nullptr;
  }
  return pTree;
}

// Null for a missing key and also for a value of another type, so a number is treated as not
// given. The text lives in the tree and must be copied before the tree is deleted.
const char* static_Text(JsonNode* pTree, const char* pszPath) {
  int nType = -1;
  const char* psz = nullptr;
  Common_Json_GetItemValue(pTree, -1, pszPath, &nType, &psz, nullptr, nullptr);
  return nType == JSON_STRING ? psz : nullptr;
}

// A missing key counts as false, and so does the string "true"; the value must be the JSON
// literal.
bool static_Flag(JsonNode* pTree, const char* pszPath) {
  int nType = -1;
  Common_Json_GetItemValue(pTree, -1, pszPath, &nType, nullptr, nullptr, nullptr);
  return nType == JSON_TRUE;
}

// Starts eJob on the job thread unless one runs: 0, or -1 (answered 409).
// The caller holds the lock and has filled what the job works on.
int static_StartJob(UiApp* pApp, UiConnection* pConn, UiJobKind eJob) {
  // The callers have passed static_Busy under the same hold of the lock, so no job is running at
  // this point.
  pApp->eJob = eJob;
  pApp->bRunning = true;
  pApp->nCancel = 0;
  pApp->szError[0] = '\0';
  pApp->nExit = 0;
  COMMON_FREE(pApp->pszNotes);
  pApp->pszNotes = nullptr;
  if (pApp->hJob != nullptr) Common_Thread_Destroy(&pApp->hJob);  // the last one has ended
  if (Common_Thread_Create(&pApp->hJob, "camtool_ui_job", 0, static_JobThread, pApp) != 0) {
    // Taken back because no thread will call static_JobEnd; left true, it would block all further
    // actions.
    pApp->bRunning = false;
    static_Error(pConn, 503, "cannot start a thread for the job");
    return -1;
  }
  static_Changed(pApp);
  static_Json(pConn, 200, "{}");
  return 0;
}

// The caller must keep the lock from here until static_StartJob, or two requests could both find
// nothing running.
bool static_Busy(UiApp* pApp, UiConnection* pConn) {
  if (!pApp->bRunning) return false;
  static_Error(pConn, 409, "another action is running; wait for it to end (or cancel it)");
  return true;
}

// The "devices" list (MACs) of a request into aMacs; -1 when answered 400.
int static_Macs(UiApp* pApp, UiConnection* pConn, JsonNode* pTree, const char* pszList, const char* pszValue) {
  JsonNode* pList = Common_Json_GetItem(pTree, -1, pszList);
  int nCount = Common_Json_GetArraySize(pList);
  // The upper limit also protects aMacs, aValues and apszDevices, which have kBatchMaxDevices
  // entries.
  if (pList == nullptr || nCount < 1 || nCount > kBatchMaxDevices) {
    char szText[128];
    snprintf(szText, sizeof(szText), "select 1 to %d cameras", kBatchMaxDevices);
    static_Error(pConn, 400, szText);
    return -1;
  }
  for (int i = 0; i < nCount; i++) {
    JsonNode* pItem = Common_cJSON_GetArrayItem(pList, i);
    const char* pszMac = nullptr;
    // The list has two shapes: with pszValue its items are objects holding a MAC and a value,
    // without it they are plain MAC strings.
    if (pszValue != nullptr) {
      pszMac = static_Text(pItem, "mac");
    } else {
      int nType = -1;
      Common_Json_GetItemValue(pList, i, nullptr, &nType, &pszMac, nullptr, nullptr);
      if (nType != JSON_STRING) pszMac = nullptr;
    }
    if (pszMac == nullptr || Camtool_ParseMac(pszMac, pApp->aMacs[i]) != 0) {
      static_Error(pConn, 400, "a selected camera has no MAC address camtool can name it by");
      return -1;
    }
    // Compared as Camtool_ParseMac wrote them, not as the page sent them. A camera listed twice
    // would be worked on twice in one job.
    for (int k = 0; k < i; k++) {
      if (strcmp(pApp->aMacs[k], pApp->aMacs[i]) == 0) {
        static_Error(pConn, 400, "a camera is listed twice");
        return -1;
      }
    }
    pApp->aValues[i][0] = '\0';
    if (pszValue != nullptr) {
      const char* psz = static_Text(pItem, pszValue);
      // A missing value becomes empty text and is left to the caller's own checks.
      snprintf(pApp->aValues[i], sizeof(pApp->aValues[i]), "%s", psz != nullptr ? psz : "");
    }
    pApp->apszDevices[i] = pApp->aMacs[i];
  }
  pApp->nMacs = nCount;
  return 0;
}

// The serial number and old address of a listed camera, from the list.
void static_RowsFromMacs(UiApp* pApp) {
  // The rows keep the order of the request, because static_ChangeRow uses the row number as its
  // index into aMacs and aValues.
  pApp->nRows = pApp->nMacs;
  for (int i = 0; i < pApp->nMacs; i++) {
    UiJobRow& r = pApp->aRows[i];
    memset(&r, 0, sizeof(r));
    snprintf(r.szMac, sizeof(r.szMac), "%s", pApp->aMacs[i]);
    snprintf(r.szNew, sizeof(r.szNew), "%s", pApp->aValues[i]);
    snprintf(r.szResult, sizeof(r.szResult), "waiting");
    // Looked up by MAC alone, so if two rows of the list share one, the later row wins. A camera
    // not in the list keeps an empty serial number and old value.
    for (int k = 0; k < pApp->nDevices; k++) {
      const CamDevice& t = pApp->aDevices[k].t;
      if (strcasecmp(t.szMac, pApp->aMacs[i]) != 0) continue;
      snprintf(r.szSerial, sizeof(r.szSerial), "%s", t.szSerial);
      // The old value is the customer serial number, as setsn needs it; static_PostChanges puts
      // the MAC there for setmac.
      snprintf(r.szOld, sizeof(r.szOld), "%s", t.szCustomerSN);
    }
  }
}

void static_PostPlan(UiApp* pApp, UiConnection* pConn) {
  JsonNode* pTree = static_Body(pConn);
  if (pTree == nullptr) return;
  Common_LockGuard tGuard(pApp->hLock);
  const char* pszFrom = static_Text(pTree, "from");
  const char* pszMask = static_Text(pTree, "netmask");
  const char* pszGateway = static_Text(pTree, "gateway");
  // A field left empty on the page counts as not given, just like a missing key.
  if (pszMask != nullptr && *pszMask == '\0') pszMask = nullptr;
  if (pszGateway != nullptr && *pszGateway == '\0') pszGateway = nullptr;
  char szError[kCamtoolErrorSize];
  // The busy check must come first, because static_Macs writes into the inputs that a running job
  // reads.
  if (!static_Busy(pApp, pConn) && static_Macs(pApp, pConn, pTree, "devices", nullptr) == 0) {
    if (pszFrom == nullptr ||
        Camtool_CheckNetArgs("first address", pszFrom, pszMask, pszGateway, false, szError, sizeof(szError)) != 0) {
      static_Error(pConn, 400, pszFrom == nullptr ? "give the first address" : szError);
    } else {
      // Copied because the job runs on after the request's JSON tree is gone; tBatch points at
      // these copies.
      snprintf(pApp->szFrom, sizeof(pApp->szFrom), "%s", pszFrom);
      snprintf(pApp->szNetmask, sizeof(pApp->szNetmask), "%s", pszMask != nullptr ? pszMask : "");
      snprintf(pApp->szGateway, sizeof(pApp->szGateway), "%s", pszGateway != nullptr ? pszGateway : "");
      CamBatch& t = pApp->tBatch;
      memset(&t, 0, sizeof(t));
      t.pszIface = pApp->pszIface;
      t.nTimeMs = kDiscoverDefaultMs;
      t.pszFrom = pApp->szFrom;
      // Null, not an empty string, tells the plan that no netmask was given; the gateway follows
      // the same rule.
      t.pszNetmask = pszMask != nullptr ? pApp->szNetmask : nullptr;
      t.pszGateway = pszGateway != nullptr ? pApp->szGateway : nullptr;
      t.bPermanent = static_Flag(pTree, "permanent");
      t.apszDevices = pApp->apszDevices;
      t.nDevices = pApp->nMacs;
      // Takes the last job's rows off the page; static_RunPlan fills in new ones when the plan
      // succeeds.
      pApp->nRows = 0;
      static_StartJob(pApp, pConn, kJobPlan);
    }
  }
  Common_Json_Delete(pTree);
}

void static_PostApply(UiApp* pApp, UiConnection* pConn) {
  JsonNode* pTree = static_Body(pConn);
  if (pTree == nullptr) return;
  int nType = -1, nId = -1;
  Common_Json_GetItemValue(pTree, -1, "plan", &nType, nullptr, &nId, nullptr);
  Common_Json_Delete(pTree);
  Common_LockGuard tGuard(pApp->hLock);
  if (static_Busy(pApp, pConn)) return;
  // With plan 4 made since, a request for plan 3 is refused. A missing or non-integer id is
  // refused too, as nType is then not JSON_INT.
  if (pApp->pPlan == nullptr || !pApp->bPlanValid || nType != JSON_INT || nId != pApp->nPlanId)
    return static_Error(pConn, 409, "that plan is no longer the one shown; make the plan again");
  pApp->bPlanValid = false;  // a plan is applied once
  for (int i = 0; i < pApp->nRows; i++) snprintf(pApp->aRows[i].szResult, sizeof(pApp->aRows[i].szResult), "waiting");
  static_StartJob(pApp, pConn, kJobApply);
}

void static_PostChanges(UiApp* pApp, UiConnection* pConn, bool bMac) {
  JsonNode* pTree = static_Body(pConn);
  if (pTree == nullptr) return;
  Common_LockGuard tGuard(pApp->hLock);
  if (!static_Busy(pApp, pConn) && static_Macs(pApp, pConn, pTree, "rows", "value") == 0) {
    char szError[kCamtoolErrorSize] = "";
    char szRow[kCamtoolErrorSize + 64] = "";
    // All values are checked before the job starts, so one bad entry means that no camera is
    // changed. A text in szError both stops the loop and marks the request as refused.
    for (int i = 0; i < pApp->nMacs && szError[0] == '\0'; i++) {
      char szMac[18];
      // The value is replaced by the form that Camtool_CheckNewMac writes, so the table and the
      // job use the same text.
      if (bMac && Camtool_CheckNewMac(pApp->aValues[i], szMac, szError, sizeof(szError)) == 0)
        snprintf(pApp->aValues[i], sizeof(pApp->aValues[i]), "%s", szMac);
      if (!bMac && Camtool_CheckCustomerSN(pApp->aValues[i]) != 0)
        snprintf(szError, sizeof(szError), "a customer serial number takes 1 to %zu printable ASCII characters",
                 kConfigMaxCustomerSN);
      if (szError[0] != '\0') snprintf(szRow, sizeof(szRow), "camera %s: %s", pApp->aMacs[i], szError);
    }
    if (szError[0] != '\0') {
      static_Error(pConn, 400, szRow);
    } else {
      static_RowsFromMacs(pApp);
      if (bMac)
        for (int i = 0; i < pApp->nRows; i++) snprintf(pApp->aRows[i].szOld, kUiText, "%s", pApp->aMacs[i]);
      static_StartJob(pApp, pConn, bMac ? kJobSetMac : kJobSetSn);
    }
  }
  Common_Json_Delete(pTree);
}

void static_PostUpdate(UiApp* pApp, UiConnection* pConn) {
  JsonNode* pTree = static_Body(pConn);
  if (pTree == nullptr) return;
  Common_LockGuard tGuard(pApp->hLock);
  if (!static_Busy(pApp, pConn) && static_Macs(pApp, pConn, pTree, "devices", nullptr) == 0) {
    if (!pApp->bPkg) {
      static_Error(pConn, 400, "choose a valid package first");
    } else {
      pApp->bForce = static_Flag(pTree, "force");
      // Clears the former results, so they are not shown under the new update before its first
      // progress call.
      pApp->nUpdateRows = 0;
      snprintf(pApp->szResultsPackage, sizeof(pApp->szResultsPackage), "%s", pApp->szPkgName);
      snprintf(pApp->szResultsMd5, sizeof(pApp->szResultsMd5), "%s", pApp->tPkg.szMd5);
      static_StartJob(pApp, pConn, kJobUpdate);
    }
  }
  Common_Json_Delete(pTree);
}

void static_PostCancel(UiApp* pApp, UiConnection* pConn) {
  Common_LockGuard tGuard(pApp->hLock);
  if (!pApp->bRunning) return static_Error(pConn, 409, "nothing is running");
  // A second cancel of an update leaves its cameras at once, as a second Ctrl-C does.
  pApp->nCancel = pApp->nCancel + 1;
  static_Changed(pApp);
  static_Json(pConn, 200, "{}");
}

struct Upload {
  FILE* pFile;
  int64_t nBytes;
};

int static_OnUploadChunk(const uint8_t* pData, size_t nLen, void* pUser) {
  Upload* pUpload = (Upload*)pUser;
  // Counted before the write, so the error text tells how much arrived even when storing it
  // failed.
  pUpload->nBytes += (int64_t)nLen;
  return fwrite(pData, 1, nLen, pUpload->pFile) == nLen ? 0 : -1;
}

// The package from the browser: streamed into a private folder under its
// own (cleaned) name, which is what the cameras fetch, then checked.
void static_PostPackage(UiApp* pApp, UiConnection* pConn) {
  const UiRequestHead& h = pConn->tHead;
  // Checked against the announced length before anything on disk is touched, so the package
  // already there survives a refused request.
  if (h.nContentLength < 1 || h.nContentLength > kUiMaxPackageBytes)
    return static_Error(pConn, 413, "a package is 1 byte to 2 GiB");
  char szName[128];
  const char* pszBase = strrchr(h.szFileName, '/');
  pszBase = pszBase != nullptr ? pszBase + 1 : h.szFileName;
  size_t nName = 0;
  for (const char* p = pszBase; *p != '\0' && nName + 1 < sizeof(szName); p++) {
    // The folder part is cut off and characters outside this set become underscores: "dir/My
    // pkg(1).bin" is stored as "My_pkg_1_.bin". At most 127 characters are kept.
    bool bPlain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
                  *p == '-' || *p == '_';
    szName[nName++] = bPlain ? *p : '_';
  }
  szName[nName] = '\0';
  // An empty name, or one with a leading dot such as "..", cannot serve as a file name here and
  // gets a fixed one.
  if (nName == 0 || szName[0] == '.') snprintf(szName, sizeof(szName), "package.pkg");
  {
    Common_LockGuard tGuard(pApp->hLock);
    // Other jobs may go on during an upload, as they do not read the package; an update does.
    if (pApp->bRunning && pApp->eJob == kJobUpdate)
      return static_Error(pConn, 409, "an update is running; choose the next package when it has ended");
    pApp->bPkg = false;
    pApp->szPkgError[0] = '\0';
    // The former package goes first, which keeps the folder to one file; static_Serve counts on
    // that when it removes the folder.
    if (pApp->szPkgPath[0] != '\0') unlink(pApp->szPkgPath);
    snprintf(pApp->szPkgPath, sizeof(pApp->szPkgPath), "%s/%s", pApp->szPkgDir, szName);
    snprintf(pApp->szPkgName, sizeof(pApp->szPkgName), "%s", szName);
    static_Changed(pApp);
  }
  char szPath[512];
  // The path is built again in a local buffer because the transfer and the check run without the
  // lock.
  snprintf(szPath, sizeof(szPath), "%s/%s", pApp->szPkgDir, szName);
  Upload tUpload = {fopen(szPath, "wb"), 0};
  bool bRead = tUpload.pFile != nullptr && Camtool_UiReadBody(pConn, static_OnUploadChunk, &tUpload) == 0;
  // Buffered data may be written no earlier than at the close, so a full disk can show up here
  // after all chunks seemed stored.
  if (tUpload.pFile != nullptr && fclose(tUpload.pFile) != 0) bRead = false;
  CamPackageSummary tSummary;
  char szError[kCamtoolErrorSize + 256] = "";
  int nResult = -1;
  if (!bRead)
    snprintf(szError, sizeof(szError), "the package did not arrive whole (%lld of %lld bytes)",
             (long long)tUpload.nBytes, (long long)h.nContentLength);
  else
    nResult = Camtool_UpdateCheckPackage(szPath, &tSummary, szError, sizeof(szError));
  Common_LockGuard tGuard(pApp->hLock);
  pApp->bPkg = nResult == 0;
  // Taken over after a successful check; otherwise tSummary may not have been filled.
  if (nResult == 0) pApp->tPkg = tSummary;
  snprintf(pApp->szPkgError, sizeof(pApp->szPkgError), "%s", szError);
  static_Changed(pApp);
  // The whole state is the answer even with status 400, so the page finds the reason in the
  // package's error.
  char* psz = static_StateJson(pApp);
  static_Json(pConn, nResult == 0 ? 200 : 400, psz != nullptr ? psz : "{}");
  COMMON_FREE(psz);
}

// GET /api/export?what=cameras|results&format=csv|json: a file to save.
void static_Export(UiApp* pApp, UiConnection* pConn) {
  char szWhat[32] = "", szFormat[16] = "";
  const char* pszQuery = pConn->tHead.szQuery;
  // The pattern takes lower-case letters and so stops at the next "&". A missing parameter leaves
  // its text empty, which the check below refuses.
  const char* p = strstr(pszQuery, "what=");
  if (p != nullptr) sscanf(p + 5, "%31[a-z]", szWhat);
  p = strstr(pszQuery, "format=");
  if (p != nullptr) sscanf(p + 7, "%15[a-z]", szFormat);
  bool bCsv = strcmp(szFormat, "csv") == 0;
  bool bResults = strcmp(szWhat, "results") == 0;
  if ((!bCsv && strcmp(szFormat, "json") != 0) || (!bResults && strcmp(szWhat, "cameras") != 0))
    return static_Error(pConn, 400, "export what=cameras or what=results, format=csv or format=json");
  char* pszText = nullptr;
  size_t nLen = 0;
  FILE* pOut = open_memstream(&pszText, &nLen);
  if (pOut == nullptr) return static_Error(pConn, 503, "out of memory");
  {
    // The file is built in memory under the lock and sent after its release, so the rows in it
    // belong to one moment.
    Common_LockGuard tGuard(pApp->hLock);
    if (bResults) {
      Camtool_WriteReportTo(pOut, bCsv ? 'c' : 'j', pApp->aUpdateRows, pApp->nUpdateRows, pApp->szResultsPackage,
                            pApp->szResultsMd5);
    } else {
      // The cameras that answer now, in the list's order, as discover --wide lists them.
      CamDeviceList* pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
      for (int i = 0; pList != nullptr && i < pApp->nDevices; i++)
        if (!pApp->aDevices[i].bGone) pList->aDevices[pList->nDevices++] = pApp->aDevices[i].t;
      if (pList != nullptr && bCsv) {
        Camtool_WriteDeviceCsv(pOut, pList, true);
      } else if (pList != nullptr) {
        // The array is put together by hand: a comma goes before each object but the first, so
        // none follows the last, and an empty list still gives valid JSON.
        fputs("[\n", pOut);
        for (int i = 0; i < pList->nDevices; i++) {
          if (i > 0) fputs(",\n", pOut);
          // One object per line, as discover --json prints them, without its line end.
          char* pszLine = nullptr;
          size_t nLine = 0;
          FILE* pLine = open_memstream(&pszLine, &nLine);
          if (pLine != nullptr) {
            Camtool_PrintDeviceJson(pLine, &pList->aDevices[i], true);
            fclose(pLine);
            if (nLine > 0 && pszLine[nLine - 1] == '\n') pszLine[nLine - 1] = '\0';
            fputs(pszLine, pOut);
          }
          free(pszLine);
        }
        fputs("\n]\n", pOut);
      }
      COMMON_FREE(pList);
    }
  }
  // pszText and nLen are final once the stream is closed, so this must come before the answer.
  fclose(pOut);
  char szExtra[200];
  // Carries its own line end, because it goes among the header lines of the answer.
  snprintf(szExtra, sizeof(szExtra), "Content-Disposition: attachment; filename=\"%s.%s\"\r\n",
           bResults ? "update-results" : "cameras", bCsv ? "csv" : "json");
  Camtool_UiRespond(pConn, 200, bCsv ? "text/csv; charset=utf-8" : "application/json", szExtra, pszText, nLen);
  free(pszText);
}

void static_Handle(UiConnection* pConn, void* pUser) {
  UiApp* pApp = (UiApp*)pUser;
  const char* pszPath = pConn->tHead.szPath;
  // HEAD takes the same path as GET.
  bool bGet = strcmp(pConn->tHead.szMethod, "GET") == 0 || strcmp(pConn->tHead.szMethod, "HEAD") == 0;
  bool bPost = strcmp(pConn->tHead.szMethod, "POST") == 0;
  if (bGet) {
    const char* pszAsset = strcmp(pszPath, "/") == 0 ? "/index.html" : pszPath;
    // The built-in files are tried before the API paths; "/" stands for the index page.
    for (int i = 0; i < kUiAssetCount; i++) {
      if (strcmp(kUiAssets[i].pszPath, pszAsset) != 0) continue;
      Camtool_UiRespond(pConn, 200, kUiAssets[i].pszType, nullptr, kUiAssets[i].pData, kUiAssets[i].nSize);
      return;
    }
    if (strcmp(pszPath, "/api/state") == 0) return static_State(pApp, pConn);
    if (strcmp(pszPath, "/api/events") == 0) return static_Events(pApp, pConn);
    if (strcmp(pszPath, "/api/export") == 0) return static_Export(pApp, pConn);
  }
  // The actions are found under POST alone, so a GET of /api/cancel falls through to the 404.
  if (bPost) {
    if (strcmp(pszPath, "/api/refresh") == 0) {
      // Answers without waiting for the scan; its result reaches the page through the event
      // stream.
      Common_InterSleep_Wake(pApp->hSleep);
      return static_Json(pConn, 200, "{}");
    }
    if (strcmp(pszPath, "/api/plan") == 0) return static_PostPlan(pApp, pConn);
    if (strcmp(pszPath, "/api/apply") == 0) return static_PostApply(pApp, pConn);
    if (strcmp(pszPath, "/api/setsn") == 0) return static_PostChanges(pApp, pConn, false);
    if (strcmp(pszPath, "/api/setmac") == 0) return static_PostChanges(pApp, pConn, true);
    if (strcmp(pszPath, "/api/package") == 0) return static_PostPackage(pApp, pConn);
    if (strcmp(pszPath, "/api/update") == 0) return static_PostUpdate(pApp, pConn);
    if (strcmp(pszPath, "/api/cancel") == 0) return static_PostCancel(pApp, pConn);
  }
  static_Error(pConn, 404, "no such page or action");
}

volatile sig_atomic_t g_nUiStop = 0;
// Does no more than set a flag, since little else is allowed in a signal handler; the loops look
// at the flag themselves.
void static_OnUiSignal(int) { g_nUiStop = 1; }

int static_Serve(UiApp* pApp, const char* pszAddr, int nPort) {
  char szToken[kUiTokenSize];
  char szError[kCamtoolErrorSize];
  if (Camtool_UiNewToken(szToken) != 0) {
    fprintf(stderr, "camtool ui: the system gives no random bytes for the access token (%s)\n", strerror(errno));
    return kCamtoolExitFailed;
  }
  // Comes before the folder and the threads, so an address that cannot be used fails with nothing
  // to undo.
  UiServer* pServer = Camtool_UiServer_Create(pszAddr, nPort, szToken, static_Handle, pApp, szError, sizeof(szError));
  if (pServer == nullptr) {
    fprintf(stderr, "camtool ui: %s\n", szError);
    return kCamtoolExitFailed;
  }
  // mkdtemp replaces the six X in place, so the name must stand in a writable buffer.
  snprintf(pApp->szPkgDir, sizeof(pApp->szPkgDir), "/tmp/camtool-ui.XXXXXX");
  if (mkdtemp(pApp->szPkgDir) == nullptr) {
    fprintf(stderr, "camtool ui: cannot make a folder for packages in /tmp (%s)\n", strerror(errno));
    Camtool_UiServer_Destroy(pServer);
    return kCamtoolExitFailed;
  }
  Camtool_CatchStop(static_OnUiSignal);
  // Must be set before the refresher starts, as its loop reads through this pointer.
  pApp->pnStop = &g_nUiStop;
  // The first line of the output: where the page is, with its token.
  printf("http://%s:%d/?token=%s\n", pszAddr, Camtool_UiServer_Port(pServer), szToken);
  // Output to a pipe is held back in a buffer; without the flush, a program reading the address
  // would wait for it.
  fflush(stdout);
  // szToken is not read again, so the compiler could drop a plain clearing loop; the volatile
  // pointer makes it keep the writes.
  volatile char* pToken = szToken;
  for (size_t i = 0; i < sizeof(szToken); i++) pToken[i] = 0;
  if (strncmp(pszAddr, "127.", 4) != 0)
    fprintf(stderr,
            "camtool ui: warning: listening on %s, not on this machine's loopback: anyone who can reach %s:%d and "
            "holds the token can change and update cameras\n",
            pszAddr, pszAddr, Camtool_UiServer_Port(pServer));
  fprintf(stderr, "camtool ui: open the address above in a browser on this machine; Ctrl-C to stop\n");
  Common_Thread_Create(&pApp->hRefresh, "camtool_ui_scan", 0, static_Refresher, pApp);
  Camtool_UiServer_Run(pServer, &g_nUiStop);
  {
    Common_LockGuard tGuard(pApp->hLock);
    if (pApp->bRunning) pApp->nCancel = 1;
    // Wakes the event streams, so they look at their stop flag now and not after the rest of
    // kUiEventPingMs.
    Common_Cond_Broadcast(pApp->hCond);
  }
  // The lock has been released by now, and must be: the job needs it to mark its rows and to end.
  if (pApp->hJob != nullptr) Common_Thread_Destroy(&pApp->hJob);
  // Cuts the pause short, so that the refresher sees the stop flag without sleeping to the end of
  // it.
  Common_InterSleep_Wake(pApp->hSleep);
  if (pApp->hRefresh != nullptr) Common_Thread_Destroy(&pApp->hRefresh);
  Camtool_UiServer_Destroy(pServer);
  // Done after the job thread is gone, since an update works from this file.
  if (pApp->szPkgPath[0] != '\0') unlink(pApp->szPkgPath);
  // Only the one package the page wrote was in the folder.
  rmdir(pApp->szPkgDir);
  fprintf(stderr, "camtool ui: stopped\n");
  return 0;
}

}  // namespace

int Camtool_UiMain(int argc, char** argv) {
  char szAddr[64] = "127.0.0.1";
  int nPort = kUiDefaultPort;
  const char* pszIface = nullptr;
  CamHosts* pHosts = nullptr;
  char szHostsText[kUiHostsText] = "";
  // Negative means go on. A status of 0 or more, from --help or from an error, skips the steps
  // that follow and becomes the exit status.
  int nExit = -1;
  char szError[kCamtoolErrorSize];
  CliScan tScan;
  Cli_Begin(&tScan, &kCamtoolUi, argc, argv);
  for (int nKey; nExit < 0 && (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    const char* pszValue = Cli_Value(&tScan);
    if (nKey == kCliExit) nExit = Cli_ExitStatus(&tScan);
    if (nKey == kKeyIface) pszIface = pszValue;
    if (nKey == kKeyListen &&
        Camtool_UiParseListen(pszValue, szAddr, sizeof(szAddr), &nPort, szError, sizeof(szError)) != 0)
      nExit = Cli_Usage(&kCamtoolUi, "%s", szError);
    if (nKey == kKeyHosts) {
      if (Camtool_HostsOption(&kCamtoolUi, pszValue, &pHosts) != 0) nExit = kCamtoolExitUsage;
      size_t nUsed = strlen(szHostsText);
      // --hosts may be given more than once, and "a" then "b" is shown as "a, b". Text beyond the
      // buffer is cut: nUsed is at most 511, so there is room for the NUL.
      snprintf(szHostsText + nUsed, sizeof(szHostsText) - nUsed, "%s%s", nUsed > 0 ? ", " : "", pszValue);
    }
  }
  if (nExit < 0 && Cli_NoOperands(&tScan) != 0) nExit = kCamtoolExitUsage;
  if (nExit < 0 && Camtool_CheckPrivilege(kCamtoolUi.pszName, kCamNeedBindToDevice, 0) != 0) nExit = kCamtoolExitFailed;
  UiApp* pApp = nExit < 0 ? (UiApp*)COMMON_CALLOC(1, sizeof(UiApp)) : nullptr;
  if (nExit < 0 && pApp != nullptr) {
    pApp->aDevices = (UiDevice*)COMMON_CALLOC(kDiscoverMaxDevices, sizeof(UiDevice));
    pApp->aRows = (UiJobRow*)COMMON_CALLOC(kBatchMaxDevices, sizeof(UiJobRow));
    pApp->aUpdateRows = (CamUpdateRow*)COMMON_CALLOC(kUpdateMaxDevices, sizeof(CamUpdateRow));
  }
  // The order matters: pApp is tested before its members are used, and the lock and the rest are
  // created once the arrays are there.
  if (nExit < 0 && (pApp == nullptr || pApp->aDevices == nullptr || pApp->aRows == nullptr ||
                    pApp->aUpdateRows == nullptr || Common_Lock_Create(&pApp->hLock, "camtool_ui") != 0 ||
                    Common_Cond_Create(&pApp->hCond) != 0 || Common_InterSleep_Create(&pApp->hSleep) != 0)) {
    fprintf(stderr, "camtool ui: out of memory\n");
    nExit = kCamtoolExitFailed;
  }
  if (nExit < 0) {
    pApp->pszIface = pszIface;
    pApp->pHosts = pHosts;
    snprintf(pApp->szHostsText, sizeof(pApp->szHostsText), "%s", szHostsText);
    nExit = static_Serve(pApp, szAddr, nPort);
  }
  // Also reached after a failed start, when some of the members are still null. After a normal
  // run, static_Serve has already destroyed the threads that used them.
  if (pApp != nullptr) {
    Common_InterSleep_Destroy(&pApp->hSleep);
    Common_Cond_Destroy(&pApp->hCond);
    Common_Lock_Destroy(&pApp->hLock);
    COMMON_FREE(pApp->pszNotes);
    COMMON_FREE(pApp->pszPlanNotes);
    COMMON_FREE(pApp->pPlan);
    COMMON_FREE(pApp->aDevices);
    COMMON_FREE(pApp->aRows);
    COMMON_FREE(pApp->aUpdateRows);
    COMMON_FREE(pApp);
  }
  // Freed outside the block above because --hosts may have filled it even when pApp was not
  // allocated.
  COMMON_FREE(pHosts);
  return nExit;
}
