// Batch addressing: one discovery finds every camera, the plan walks the
// subnet from the first address and probes the candidates in rounds, then
// each camera gets its address by the same broadcast exchange as a single
// netconfig. Addresses are handled in host order here.
#include "tools/camtool/batch_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>

#include "common/memory.h"
#include "tools/camtool/address_probe.h"
#include "tools/camtool/device_config.h"
#include "tools/camtool/discovery.h"

namespace {

constexpr size_t kAddrText = INET_ADDRSTRLEN;

// The result is in host order, so callers can mask, compare and count it up as a plain number.
// When it returns false, *pnAddr is left as it was.
bool static_ParseAddr(const char* pszText, uint32_t* pnAddr) {
  struct in_addr t;
  if (pszText == nullptr || inet_pton(AF_INET, pszText, &t) != 1) return false;
  *pnAddr = ntohl(t.s_addr);
  return true;
}

void static_AddrText(uint32_t nAddr, char* pszOut) {
  struct in_addr t;
  t.s_addr = htonl(nAddr);
  inet_ntop(AF_INET, &t, pszOut, kAddrText);
}

// Neither "this network" (0/8), loopback (127/8) nor multicast or reserved (224 and up).
bool static_IsHostAddr(uint32_t nAddr) {
  uint32_t nFirst = nAddr >> 24;
  return nFirst != 0 && nFirst != 127 && nFirst < 224;
}

// The prefix length of a contiguous netmask, or -1.
int static_Prefix(uint32_t nMask) {
  uint32_t nHost = ~nMask;
  if ((nHost & (nHost + 1)) != 0) return -1;
  int nPrefix = 0;
  // Each shift drops one leading one, so the number of shifts is the prefix, 24 for 255.255.255.0.
  // This counts correctly only because masks with gaps have been turned away above.
  for (uint32_t n = nMask; n != 0; n <<= 1) nPrefix++;
  return nPrefix;
}

}  // namespace

// Each text is checked by itself first, then the relations between them. A null text means "not
// given" and skips the checks that need it. pszError is written only on the way to -1.
int Camtool_CheckNetArgs(const char* pszAddrOption, const char* pszAddr, const char* pszNetmask, const char* pszGateway,
                         bool bHostInSubnet, char* pszError, size_t nErrorSize) {
  uint32_t nAddr = 0, nMask = 0, nGateway = 0;
  // Pairs each text with the option name its messages use, so one loop checks both. Afterwards the
  // text pointer tells which of the two values is being stored.
  const char* aHosts[][2] = {{pszAddrOption, pszAddr}, {"--gateway", pszGateway}};
  for (auto& a : aHosts) {
    if (a[1] == nullptr) continue;
    uint32_t n = 0;
    if (!static_ParseAddr(a[1], &n)) {
      snprintf(pszError, nErrorSize, "%s takes an IPv4 address such as 192.168.1.64, not \"%s\"", a[0], a[1]);
      return -1;
    }
    if (!static_IsHostAddr(n)) {
      snprintf(pszError, nErrorSize,
               "%s %s is no address a camera can have (zero, loopback or multicast); give one such as 192.168.1.64",
               a[0], a[1]);
      return -1;
    }
    (a[1] == pszAddr ? nAddr : nGateway) = n;
  }
  if (pszNetmask != nullptr) {
    int nPrefix = static_ParseAddr(pszNetmask, &nMask) ? static_Prefix(nMask) : -1;
    if (nPrefix < 1) {
      snprintf(pszError, nErrorSize, "--netmask takes a netmask such as 255.255.255.0 (ones, then zeros), not \"%s\"",
               pszNetmask);
      return -1;
    }
    // A /30 has four addresses, two of them for hosts. A /31 has only two, which count here as the
    // network and broadcast addresses.
    if (nPrefix > kBatchMaxPrefix) {
      snprintf(pszError, nErrorSize,
               "--netmask %s leaves no room for hosts; give one of /%d or wider (255.255.255.252)", pszNetmask,
               kBatchMaxPrefix);
      return -1;
    }
  }
  // What follows compares address, gateway and subnet, which takes both an address and a mask.
  if (pszAddr == nullptr || pszNetmask == nullptr) return 0;
  char aNet[kAddrText];
  static_AddrText(nAddr & nMask, aNet);
  int nPrefix = static_Prefix(nMask);
  if (bHostInSubnet && ((nAddr & ~nMask) == 0 || (nAddr & ~nMask) == ~nMask)) {
    snprintf(pszError, nErrorSize, "%s %s is the %s address of %s/%d; give a host address in between", pszAddrOption,
             pszAddr, (nAddr & ~nMask) == 0 ? "network" : "broadcast", aNet, nPrefix);
    return -1;
  }
  if (pszGateway == nullptr) return 0;
  if ((nGateway & nMask) != (nAddr & nMask)) {
    snprintf(pszError, nErrorSize, "--gateway %s is outside %s/%d; give the router of that subnet", pszGateway, aNet,
             nPrefix);
    return -1;
  }
  // Tested only for an address that one camera will really take. In a batch, static_Reserved steps
  // over the gateway instead.
  if (bHostInSubnet && nGateway == nAddr) {
    snprintf(pszError, nErrorSize, "--gateway %s is the camera's own address; give the router's", pszGateway);
    return -1;
  }
  return 0;
}

namespace {

// One listed camera and its plan.
struct Planned {
  CamDevice tDevice;
  // Host order, filled in by static_Plan; Camtool_BatchPlan turns it into text.
  uint32_t nNew;
};

// What the planning steps hand on to each other. static_Resolve fills the devices in aPlanned,
// static_PickSubnet may fall back on the first of them and sets the mask and interface, and
// static_Plan uses all of it. Camtool_BatchPlan allocates and frees both arrays.
struct BatchState {
  const CamBatch* pBatch;
  CamDeviceList* pList;
  Planned* aPlanned;
  uint32_t nMask;
  char szProbeIface[kDiscoverIfNameSize];
  char szNetmask[kAddrText];
};

// Each DEVICE to one discovered camera, each named once; -1 with the
// message otherwise.
int static_Resolve(BatchState* pState, char* pszError, size_t nErrorSize) {
  const CamBatch* pBatch = pState->pBatch;
  for (int i = 0; i < pBatch->nDevices; i++) {
    int nFound = -1;
    if (Camtool_FindDevice(pState->pList, pBatch->apszDevices[i], pBatch->nTimeMs, &nFound, pszError, nErrorSize) != 0)
      return -1;
    const CamDevice& tFound = pState->pList->aDevices[nFound];
    // Compares the MACs of the cameras found, not the texts given, because one camera can be
    // listed once by its MAC and again by its address.
    for (int j = 0; j < i; j++) {
      if (strcasecmp(pState->aPlanned[j].tDevice.szMac, tFound.szMac) == 0) {
        snprintf(pszError, nErrorSize, "camera %s is listed twice (\"%s\" and \"%s\"); name each camera once",
                 tFound.szMac, pBatch->apszDevices[j], pBatch->apszDevices[i]);
        return -1;
      }
    }
    pState->aPlanned[i].tDevice = tFound;
  }
  return 0;
}

// The netmask, and the interface to probe on: the options, else this
// machine's interface in the first address's subnet, else the interface the
// first camera answered on.
int static_PickSubnet(BatchState* pState, uint32_t nFrom, char* pszError, size_t nErrorSize) {
  const CamBatch* pBatch = pState->pBatch;
  char aLocalIface[kDiscoverIfNameSize] = "";
  uint32_t nLocalMask = 0;
  struct ifaddrs* pAll = nullptr;
  if (getifaddrs(&pAll) == 0) {
    for (struct ifaddrs* p = pAll; p != nullptr; p = p->ifa_next) {
      // getifaddrs also lists interfaces without an address, whose ifa_addr is null, and entries
      // of other address families.
      if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
      if (pBatch->pszIface != nullptr && strcmp(p->ifa_name, pBatch->pszIface) != 0) continue;
      uint32_t nAddr = ntohl(((struct sockaddr_in*)p->ifa_addr)->sin_addr.s_addr);
      uint32_t nMask = ntohl(((struct sockaddr_in*)p->ifa_netmask)->sin_addr.s_addr);
      if (static_Prefix(nMask) < 1 || (nAddr & nMask) != (nFrom & nMask)) continue;
      nLocalMask = nMask;
      snprintf(aLocalIface, sizeof(aLocalIface), "%s", p->ifa_name);
      break;
    }
    freeifaddrs(pAll);
  }
  // A given netmask decides even when a local interface matched; that interface can still serve
  // for probing. Without one, a local mask longer than kBatchMaxPrefix, such as /32, is no use
  // either and ends in the error.
  if (pBatch->pszNetmask != nullptr) {
    static_ParseAddr(pBatch->pszNetmask, &pState->nMask);
  } else if (nLocalMask != 0 && static_Prefix(nLocalMask) <= kBatchMaxPrefix) {
    pState->nMask = nLocalMask;
  } else {
    snprintf(pszError, nErrorSize,
             "no interface of this machine is in the subnet of %s; give the cameras' netmask with --netmask",
             pBatch->pszFrom);
    return -1;
  }
  static_AddrText(pState->nMask, pState->szNetmask);
  // The first camera's interface is reached only when --netmask was given and no local interface
  // matched, since without a netmask that case has already returned.
  const char* pszProbe = pBatch->pszIface != nullptr ? pBatch->pszIface
                         : aLocalIface[0] != '\0'    ? aLocalIface
                                                     : pState->aPlanned[0].tDevice.szIface;
  snprintf(pState->szProbeIface, sizeof(pState->szProbeIface), "%s", pszProbe);
  return 0;
}

// Why nAddr cannot be given without a probe, or null: this machine's, the
// gateway's, or that of a camera not in the list.
const char* static_Reserved(const BatchState* pState, uint32_t nAddr, uint32_t nGateway, char* pszWhy, size_t nSize) {
  // Must be asked here, as a probe draws no answer from this machine for its own address. The
  // reason returned is either a constant text or pszWhy itself, which the caller tells apart by
  // pointer.
  if (Camtool_IsLocalAddress(htonl(nAddr))) return "it is this machine's own";
  if (nGateway != 0 && nAddr == nGateway) return "it is the gateway's";
  char aAddr[kAddrText];
  static_AddrText(nAddr, aAddr);
  for (int k = 0; k < pState->pList->nDevices; k++) {
    const CamDevice& t = pState->pList->aDevices[k];
    if (strcmp(t.szAddress, aAddr) != 0) continue;
    bool bListed = false;
    for (int i = 0; i < pState->pBatch->nDevices; i++)
      bListed = bListed || strcasecmp(pState->aPlanned[i].tDevice.szMac, t.szMac) == 0;
    // A listed camera does not reserve the address it has now, because this plan gives it a new
    // one. The batch may therefore hand out addresses its own cameras currently hold.
    if (bListed) continue;
    snprintf(pszWhy, nSize, "camera %s (%s) has it", t.szMac, t.szSerial[0] != '\0' ? t.szSerial : "no serial");
    return pszWhy;
  }
  return nullptr;
}

// One address of a probing round: reserved (with the reason), or probed.
struct Candidate {
  uint32_t nAddr;
  char szWhy[128];  // empty: probed as aProbes[nProbe]
  // Index into aProbes, or -1 when reserved. Reserved candidates take no probe, so the two indexes
  // drift apart: if the second of three candidates is reserved, the third is aProbes[1].
  int nProbe;
};

// Fills every aPlanned[].nNew; -1 with the message when the subnet runs out.
int static_Plan(BatchState* pState, uint32_t nFrom, FILE* pNotes, char* pszError, size_t nErrorSize) {
  const CamBatch* pBatch = pState->pBatch;
  uint32_t nMask = pState->nMask;
  uint32_t nNetwork = nFrom & nMask, nBroadcast = nNetwork | ~nMask;
  uint32_t nGateway = 0;
  if (pBatch->pszGateway != nullptr) static_ParseAddr(pBatch->pszGateway, &nGateway);
  const char* apszIgnore[kBatchMaxDevices];
  // The listed cameras' own answers must not mark an address as taken. The pointers lead into
  // aPlanned, which has to stay in place while probing.
  for (int i = 0; i < pBatch->nDevices; i++) apszIgnore[i] = pState->aPlanned[i].tDevice.szMac;
  CamProbe aProbes[kProbeMaxBatch];
  Candidate aWindow[kProbeMaxBatch];
  int nAssigned = 0;
  // A first address equal to the network address moves up by one. It cannot be lower, since
  // masking only clears bits.
  uint32_t nFirst = nFrom > nNetwork ? nFrom : nNetwork + 1;
  uint32_t nNext = nFirst;
  char aAddr[kAddrText];
  while (nAssigned < pBatch->nDevices && nNext < nBroadcast) {
    // With 10 cameras the first round looks at 18 candidates; if 2 cameras are still without an
    // address, the next looks at 10. The cap keeps aWindow and aProbes within bounds: 256 cameras
    // would ask for 264.
    int nWant = pBatch->nDevices - nAssigned + kBatchProbeSpare;
    if (nWant > kProbeMaxBatch) nWant = kProbeMaxBatch;
    int nCandidates = 0, nProbes = 0;
    for (; nNext < nBroadcast && nCandidates < nWant; nNext++) {
      Candidate& t = aWindow[nCandidates++];
      t.nAddr = nNext;
      t.nProbe = -1;
      const char* pszWhy = static_Reserved(pState, nNext, nGateway, t.szWhy, sizeof(t.szWhy));
      if (pszWhy != nullptr) {
        // Constant reasons are copied in. A reason already written to szWhy is left alone, because
        // snprintf must not copy a buffer onto itself.
        if (pszWhy != t.szWhy) snprintf(t.szWhy, sizeof(t.szWhy), "%s", pszWhy);
        continue;
      }
      t.szWhy[0] = '\0';
      t.nProbe = nProbes;
      aProbes[nProbes++].nAddr = htonl(nNext);
    }
    // A round whose candidates are all reserved sends no probes. If probing fails, the whole plan
    // fails rather than treating unprobed addresses as free.
    if (nProbes > 0 && Camtool_ProbeAddresses(pState->szProbeIface, aProbes, nProbes, apszIgnore, pBatch->nDevices,
                                              pszError, nErrorSize) != 0)
      return -1;
    // Goes in address order, so cameras get rising addresses in the order listed. It stops with
    // the last camera, so spare candidates beyond that are neither used nor noted.
    for (int i = 0; i < nCandidates && nAssigned < pBatch->nDevices; i++) {
      const Candidate& t = aWindow[i];
      static_AddrText(t.nAddr, aAddr);
      if (t.nProbe < 0)
        fprintf(pNotes, "camtool netconfig: skipping %s: %s\n", aAddr, t.szWhy);
      else if (aProbes[t.nProbe].bInUse)
        fprintf(pNotes, "camtool netconfig: skipping %s: the host with MAC %s answers for it\n", aAddr,
                aProbes[t.nProbe].szMac);
      else
        pState->aPlanned[nAssigned++].nNew = t.nAddr;
    }
  }
  if (nAssigned == pBatch->nDevices) return 0;
  char aFirst[kAddrText], aLast[kAddrText], aNet[kAddrText];
  static_AddrText(nFirst, aFirst);
  static_AddrText(nBroadcast - 1, aLast);
  static_AddrText(nNetwork, aNet);
  if (nFirst >= nBroadcast)
    snprintf(pszError, nErrorSize, "%s is the broadcast address of %s/%d; start lower with --from", pBatch->pszFrom,
             aNet, static_Prefix(nMask));
  else
    snprintf(pszError, nErrorSize,
             "not enough free addresses for %d camera(s): %d of the %u from %s to %s, the end of %s/%d; start lower "
             "with --from or give a wider --netmask",
             pBatch->nDevices, nAssigned, nBroadcast - nFirst, aFirst, aLast, aNet, static_Prefix(nMask));
  return -1;
}

// The plan, with its notes on skipped addresses passed on only when it
// succeeds: a failed plan is the one line that says why.
int static_PlanQuietly(BatchState* pState, uint32_t nFrom, FILE* pNotes, char* pszError, size_t nErrorSize) {
  // Without a temporary file the notes go straight to pNotes, and then appear even if the plan
  // fails.
  FILE* pHeld = tmpfile();
  int nResult = static_Plan(pState, nFrom, pHeld != nullptr ? pHeld : pNotes, pszError, nErrorSize);
  if (pHeld == nullptr) return nResult;
  if (nResult == 0) {
    // Goes back to the start, which is also required between writing to a stream and reading from
    // it.
    rewind(pHeld);
    // A longer line arrives in pieces, but comes out whole because fputs adds no line break.
    char aLine[256];
    while (fgets(aLine, sizeof(aLine), pHeld) != nullptr) fputs(aLine, pNotes);
  }
  fclose(pHeld);
  return nResult;
}

}  // namespace

int Camtool_BatchPlan(const CamBatch* pBatch, CamBatchPlan* pPlan, FILE* pNotes, char* pszError, size_t nErrorSize) {
  uint32_t nFrom = 0;
  // Set before any check, so a failed call leaves a plan without rows.
  pPlan->nRows = 0;
  if (pBatch->nDevices < 1 || pBatch->nDevices > kBatchMaxDevices || !static_ParseAddr(pBatch->pszFrom, &nFrom)) {
    snprintf(pszError, nErrorSize, "give 1 to %d cameras and a first address", kBatchMaxDevices);
    return -1;
  }
  BatchState tState;
  memset(&tState, 0, sizeof(tState));
  tState.pBatch = pBatch;
  tState.pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
  tState.aPlanned = (Planned*)COMMON_CALLOC((size_t)pBatch->nDevices, sizeof(Planned));
  // Stays -1 unless every step below succeeds. The && chain stops at the first failure, so
  // pszError keeps that step's message, and each step can rely on what the earlier ones filled in.
  int nResult = -1;
  if (tState.pList == nullptr || tState.aPlanned == nullptr)
    snprintf(pszError, nErrorSize, "out of memory");
  else if (Camtool_Discover(pBatch->pszIface, pBatch->nTimeMs, tState.pList, pszError, nErrorSize) == 0 &&
           static_Resolve(&tState, pszError, nErrorSize) == 0 &&
           static_PickSubnet(&tState, nFrom, pszError, nErrorSize) == 0 &&
           static_PlanQuietly(&tState, nFrom, pNotes, pszError, nErrorSize) == 0)
    nResult = 0;
  if (nResult == 0) {
    for (int i = 0; i < pBatch->nDevices; i++) {
      pPlan->aRows[i].tDevice = tState.aPlanned[i].tDevice;
      static_AddrText(tState.aPlanned[i].nNew, pPlan->aRows[i].szNew);
    }
    pPlan->nRows = pBatch->nDevices;
    snprintf(pPlan->szNetmask, sizeof(pPlan->szNetmask), "%s", tState.szNetmask);
  }
  COMMON_FREE(tState.aPlanned);
  COMMON_FREE(tState.pList);
  return nResult;
}

// nRow must be within 0 to nRows - 1 of a plan that succeeded; it is not checked here.
int Camtool_BatchApplyOne(const CamBatch* pBatch, const CamBatchPlan* pPlan, int nRow, char* pszError,
                          size_t nErrorSize) {
  const CamBatchPlanned& t = pPlan->aRows[nRow];
  CamChange tChange;
  memset(&tChange, 0, sizeof(tChange));
  tChange.pszIface = pBatch->pszIface;
  tChange.nTimeMs = pBatch->nTimeMs;
  // Names the camera by its MAC, since its address is what this exchange replaces.
  tChange.pszMac = t.tDevice.szMac;
  tChange.pszIpv4 = t.szNew;
  tChange.pszNetmask = pPlan->szNetmask;
  tChange.pszGateway = pBatch->pszGateway;
  tChange.bPermanent = pBatch->bPermanent;
  tChange.bForce = true;  // the plan has probed every new address already
  CamDevice tAfter;
  memset(&tAfter, 0, sizeof(tAfter));
  // tAfter is dropped here; only success or the reason for failure goes back.
  return Camtool_NetConfig(&tChange, &tAfter, pszError, nErrorSize);
}

int Camtool_BatchAddress(const CamBatch* pBatch, FILE* pOut, FILE* pNotes, char* pszError, size_t nErrorSize) {
  CamBatchPlan* pPlan = (CamBatchPlan*)COMMON_CALLOC(1, sizeof(CamBatchPlan));
  if (pPlan == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  // On -1 no table is printed and no camera has been changed. A dry run goes on to print every row
  // as "planned" and returns 0.
  int nResult = Camtool_BatchPlan(pBatch, pPlan, pNotes, pszError, nErrorSize);
  if (nResult == 0) {
    fprintf(pOut, "%-17s  %-16s  %-15s  %-15s  %s\n", "MAC", "SERIAL", "OLD ADDRESS", "NEW ADDRESS", "RESULT");
    for (int i = 0; i < pPlan->nRows; i++) {
      const CamBatchPlanned& t = pPlan->aRows[i];
      char aError[512] = "";
      const char* pszResult = "planned";
      if (!pBatch->bDryRun) {
        pszResult = "ok";
        // A failure is recorded in its row and the remaining cameras still get their turn. nResult
        // is never set back to 0, so one failed row is enough for a return of 1.
        if (Camtool_BatchApplyOne(pBatch, pPlan, i, aError, sizeof(aError)) != 0) {
          pszResult = aError;
          nResult = 1;
        }
      }
      // Comparing pointers, not texts, tells whether the result is an error message that needs the
      // "failed: " prefix.
      fprintf(pOut, "%-17s  %-16s  %-15s  %-15s  %s%s\n", t.tDevice.szMac,
              t.tDevice.szSerial[0] != '\0' ? t.tDevice.szSerial : "-", t.tDevice.szAddress, t.szNew,
              pszResult == aError ? "failed: " : "", pszResult);
    }
  }
  COMMON_FREE(pPlan);
  return nResult;
}
