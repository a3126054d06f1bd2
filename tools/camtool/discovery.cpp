// Discovery over UDP broadcast: one socket per interface (bound to it, so
// each reply is known by the interface it came in on), the request framed by
// the service's own datagram sender, replies read and reassembled here.
#include "tools/camtool/discovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common/clock.h"
#include "common/memory.h"
#include "common/strings.h"
#include "message/json_path.h"
#include "tools/camtool/shown_text.h"
#include "wire/fragments.h"
#include "wire/frame.h"
#include "wire/udp_client.h"

namespace {

// The largest datagram read whole; framed datagrams are at most 1400 bytes.
constexpr int kDiscoverRecvSize = kUdpRecvSize;

// Every text kept from a reply is made safe to print here, once.
void static_Copy(char* pszOut, size_t nSize, const char* pszIn) { Camtool_CopyShown(pszOut, nSize, pszIn); }

// static_PickIfaces fills in the name and index and sets nSock to -1; static_OpenSocket replaces
// the -1 once its socket is bound. The closing loop in Camtool_ExchangeHosts relies on that: an
// entry whose socket was not opened still holds -1 and is skipped.
struct Iface {
  char szName[kDiscoverIfNameSize];
  int nIndex;
  int nSock;
};

}  // namespace

// --- Reassembly ----------------------------------------------------------------

// Replies are told apart by sender, port and the interface they came in on:
// a camera seen on two interfaces sends two series.
constexpr FragLimits kDiscoverFragLimits = {kDiscoverMaxPartials, kDiscoverMaxReplyTotal, kUdpPartIdleSec,
                                            kDiscoverPartialsPerHost};

// The entries and the table that works on them share one allocation, and
// Camtool_Reassembler_Create gives the table the address of aEntries, so the object is handled by
// pointer and not copied.
struct CamReassembler {
  FragEntry aEntries[kDiscoverMaxPartials];
  FragTable tTable;
};

CamReassembler* Camtool_Reassembler_Create(void) {
  CamReassembler* pReasm = (CamReassembler*)COMMON_CALLOC(1, sizeof(CamReassembler));
  if (pReasm != nullptr) Update_Frag_Init(&pReasm->tTable, pReasm->aEntries, &kDiscoverFragLimits);
  return pReasm;
}

// Accepts null, because Camtool_ExchangeHosts calls it on its one clean-up path whether or not the
// creation worked. The table is cleared first, while the entries it works on still exist; they go
// with the block.
void Camtool_Reassembler_Destroy(CamReassembler* pReasm) {
  if (pReasm == nullptr) return;
  Update_Frag_Clear(&pReasm->tTable);
  COMMON_FREE(pReasm);
}

const FragTable* Camtool_Reassembler_Table(const CamReassembler* pReasm) {
  return pReasm != nullptr ? &pReasm->tTable : nullptr;
}

// A datagram counts only when its header can be read, is valid and is marked as a response, so
// requests heard on the LAN stop here. What is left goes to the fragment table under sender, port
// and interface. static_Drain passes nAddr and nPort in network order, and they reach pfnDone
// unchanged.
void Camtool_Reassembler_Feed(CamReassembler* pReasm, const uint8_t* pData, int nLen, uint32_t nAddr, uint16_t nPort,
                              int nIfIndex, Camtool_ReplyFn pfnDone, void* pUser) {
  FrameHeader tHeader;
  if (pReasm == nullptr || nLen < 0 || !Update_Frame_ReadDatagram(pData, (size_t)nLen, &tHeader)) return;
  if (!Update_Frame_IsValid(&tHeader) || tHeader.bResponse == 0) return;
  int64_t nNow = 0;
  Common_GetTick(&nNow, nullptr);
  FragMessage tMsg;
  switch (Update_Frag_Feed(&pReasm->tTable, {nAddr, nPort, nIfIndex}, tHeader, pData, nLen, nNow, &tMsg)) {
    // The document fits in one datagram. Its body lies in the receive buffer behind the header, so
    // it is copied to get a terminator: a body of 700 bytes takes 701. The copy is freed right
    // after the callback, so pfnDone must copy what it wants to keep.
    case kFragWhole: {
      char* pszText = (char*)COMMON_MALLOC(tHeader.nBodyLen + 1);
      if (pszText == nullptr) return;
      memcpy(pszText, pData + kFrameHeaderSize, (size_t)tHeader.nBodyLen);
      pszText[tHeader.nBodyLen] = '\0';
      pfnDone(pszText, nAddr, nPort, nIfIndex, pUser);
      COMMON_FREE(pszText);
      break;
    }
    // The last missing fragment has arrived. The joined text now belongs to this function and is
    // freed after the callback, so it lives no longer for pfnDone than a whole datagram's text
    // does.
    case kFragComplete:
      pfnDone(tMsg.pText, nAddr, nPort, nIfIndex, pUser);
      COMMON_FREE(tMsg.pText);
      break;
    case kFragNone:
      break;
  }
}

// --- Replies -------------------------------------------------------------------

static const char* static_Text(JsonNode* pTree, const char* pszPath) {
  int nType = -1;
  const char* pszText = nullptr;
  // A missing item and an item that is not a string both give null. The text is neither copied nor
  // freed here; Camtool_ParseDiscoveryReply copies it before it deletes the tree.
  if (Common_Json_GetItemValue(pTree, -1, pszPath, &nType, &pszText, nullptr, nullptr) == nullptr) return nullptr;
  return nType == JSON_STRING ? pszText : nullptr;
}

// The whole text must be a number, so "2.5" gives 2500 and "2s" gives -1. *pnTimeMs is written on
// success alone, so a caller's default survives a bad text.
int Camtool_ParseTime(const char* pszText, int* pnTimeMs) {
  char* pEnd = nullptr;
  double dSec = strtod(pszText, &pEnd);
  // Written as !(dSec >= 0.1) so that a NaN, which strtod can return, fails too. The upper bound
  // is included: 60 gives 60000 and passes, while 61 gives 61000 and does not, and neither does
  // infinity.
  if (pEnd == pszText || *pEnd != '\0' || !(dSec >= 0.1) || dSec * 1000 > kDiscoverMaxMs) return -1;
  *pnTimeMs = (int)(dSec * 1000);
  return 0;
}

int Camtool_ParseDiscoveryReply(const char* pszText, uint32_t nSender, const char* pszIface, CamDevice* pDevice) {
  JsonNode* pTree = Common_Json_Parse(pszText, nullptr, nullptr);
  if (pTree == nullptr) return -1;
  int nType = -1, nCode = -1;
  JsonNode* pCode = Common_Json_GetItemValue(pTree, -1, "/Header/Code", &nType, nullptr, &nCode, nullptr);
  JsonNode* pData = Common_Json_GetItem(pTree, -1, "/Data");
  // The type is tested as well as the value, so a Code sent as a string is refused. Up to here
  // pDevice is untouched, so a refused reply leaves it as it was.
  if (pCode == nullptr || nType != JSON_INT || nCode != 0 || pData == nullptr) {
    Common_Json_Delete(pTree);
    return -1;
  }
  memset(pDevice, 0, sizeof(*pDevice));
  // A reply without an Ipv4 text is listed under the address its datagram came from.
  const char* pszAddr = static_Text(pTree, "/Data/Ipv4");
  char aSender[INET_ADDRSTRLEN];
  struct in_addr tAddr;
  tAddr.s_addr = nSender;
  inet_ntop(AF_INET, &tAddr, aSender, sizeof(aSender));
  static_Copy(pDevice->szAddress, sizeof(pDevice->szAddress), pszAddr != nullptr ? pszAddr : aSender);
  static_Copy(pDevice->szMac, sizeof(pDevice->szMac), static_Text(pTree, "/Data/Mac"));
  static_Copy(pDevice->szSerial, sizeof(pDevice->szSerial), static_Text(pTree, "/Data/SerialNumber"));
  static_Copy(pDevice->szModel, sizeof(pDevice->szModel), static_Text(pTree, "/Data/DeviceModel"));
  static_Copy(pDevice->szVersion, sizeof(pDevice->szVersion), static_Text(pTree, "/Data/Version"));
  static_Copy(pDevice->szCustomerSN, sizeof(pDevice->szCustomerSN), static_Text(pTree, "/Data/CustomerSN"));
  static_Copy(pDevice->szNetmask, sizeof(pDevice->szNetmask), static_Text(pTree, "/Data/Netmask"));
  static_Copy(pDevice->szGateway, sizeof(pDevice->szGateway), static_Text(pTree, "/Data/Gateway"));
  static_Copy(pDevice->szIface, sizeof(pDevice->szIface), pszIface);
  pDevice->nSender = nSender;
  // Set after the memset, because 0 means off: a reply without an integer EnableDhcp has to stay
  // apart from one that reports it off.
  pDevice->nDhcp = -1;
  int nValue = 0;
  nType = -1;
  if (Common_Json_GetItemValue(pTree, -1, "/Data/EnableDhcp", &nType, nullptr, &nValue, nullptr) != nullptr &&
      nType == JSON_INT)
    pDevice->nDhcp = nValue != 0 ? 1 : 0;
  static_Copy(pDevice->szLastResult, sizeof(pDevice->szLastResult), static_Text(pTree, "/Data/LastUpdate/Result"));
  static_Copy(pDevice->szLastMd5, sizeof(pDevice->szLastMd5), static_Text(pTree, "/Data/LastUpdate/Md5sum"));
  int nEnded = 0;
  double dEnded = 0;
  nType = -1;
  if (Common_Json_GetItemValue(pTree, -1, "/Data/LastUpdate/Ended", &nType, nullptr, &nEnded, &dEnded) != nullptr) {
    // The end time may come as an integer or as another number; the masked type tells which of the
    // two outputs to read. Without the item, the 0 from the memset stays.
    pDevice->nLastEnded = (nType & JSON_TYPE_MASK) == JSON_INT ? nEnded : (int64_t)dEnded;
  }
  Common_Json_Delete(pTree);
  return 0;
}

// --- Interfaces and the exchange -------------------------------------------------

namespace {

struct DiscoverCtx {
  CamDeviceList* pList;
  Camtool_EnoughFn pfnEnough;  // none: the whole time
  void* pUser;
  Camtool_SweepMissFn pfnMiss;  // none: misses are not reported
  void* pMissUser;
};

// Camtool_ExchangeHosts passes one user pointer to both callbacks. Here that pointer is the
// DiscoverCtx, and the caller's own pointer for misses is taken out of it.
void static_OnMiss(uint32_t nAddr, const char* pszWhy, void* pUser) {
  DiscoverCtx* pCtx = (DiscoverCtx*)pUser;
  if (pCtx->pfnMiss != nullptr) pCtx->pfnMiss(nAddr, pszWhy, pCtx->pMissUser);
}

// Returns non-zero, which ends the exchange, only when a newly stored device makes pfnEnough say
// so. A text that does not parse, a duplicate and a device beyond the limit return 0, and the
// collection goes on.
int static_OnReply(const char* pszText, uint32_t nAddr, const char* pszIface, void* pUser) {
  DiscoverCtx* pCtx = (DiscoverCtx*)pUser;
  CamDeviceList* pList = pCtx->pList;
  CamDevice tDevice;
  if (Camtool_ParseDiscoveryReply(pszText, nAddr, pszIface, &tDevice) != 0) return 0;
  // Read now, since the flag is up only while static_OnSweepReply is calling. A later duplicate is
  // dropped whole, so bByHost tells how the first stored reply came.
  tDevice.bByHost = Camtool_ReplyIsUnicast();
  for (int i = 0; i < pList->nDevices; i++) {
    CamDevice& tOld = pList->aDevices[i];
    // The same device: same MAC and serial number; without either, the same sender.
    bool bSame = tOld.szMac[0] != '\0' || tOld.szSerial[0] != '\0'
                     ? strcasecmp(tOld.szMac, tDevice.szMac) == 0 && strcmp(tOld.szSerial, tDevice.szSerial) == 0
                     : tOld.nSender == tDevice.nSender && tDevice.szMac[0] == '\0' && tDevice.szSerial[0] == '\0';
    if (bSame) return 0;
  }
  // Tested after the duplicates, so repeated replies of stored devices are not counted as dropped.
  // nDropped counts replies, not devices: one device beyond the limit that answers three
  // broadcasts adds three.
  if (pList->nDevices >= kDiscoverMaxDevices) {
    pList->nDropped++;
    return 0;
  }
  pList->aDevices[pList->nDevices++] = tDevice;
  return pCtx->pfnEnough != nullptr && pCtx->pfnEnough(pList, pCtx->pUser) ? 1 : 0;
}

int static_CompareDevices(const void* pA, const void* pB) {
  const CamDevice* a = (const CamDevice*)pA;
  const CamDevice* b = (const CamDevice*)pB;
  struct in_addr tA, tB;
  bool bA = inet_pton(AF_INET, a->szAddress, &tA) == 1, bB = inet_pton(AF_INET, b->szAddress, &tB) == 1;
  // Compared as numbers in host order, so an address ending in .9 sorts before the same one ending
  // in .10, where the texts would sort the other way. Texts that are no IPv4 address follow those
  // that are.
  if (bA && bB && tA.s_addr != tB.s_addr) return ntohl(tA.s_addr) < ntohl(tB.s_addr) ? -1 : 1;
  if (bA != bB) return bA ? -1 : 1;
  int n = strcmp(a->szAddress, b->szAddress);
  return n != 0 ? n : strcasecmp(a->szMac, b->szMac);
}

// The interfaces to broadcast on; -1 with the user's message.
int static_PickIfaces(const char* pszIface, Iface* aIfaces, int* pnIfaces, char* pszError, size_t nErrorSize) {
  *pnIfaces = 0;
  if (pszIface != nullptr) {
    // Checked before the list is read, so that a name that does not exist gets its own message,
    // apart from an interface that is down or has no address. A name of 16 characters or more
    // would not fit szName with its terminator.
    if (strlen(pszIface) >= kDiscoverIfNameSize || if_nametoindex(pszIface) == 0) {
      snprintf(pszError, nErrorSize,
               "no interface \"%s\" on this machine; list them with \"ip -br addr\" and name one with --iface",
               pszIface);
      return -1;
    }
  }
  struct ifaddrs* pAll = nullptr;
  if (getifaddrs(&pAll) != 0) {
    snprintf(pszError, nErrorSize, "cannot list the network interfaces (%s)", strerror(errno));
    return -1;
  }
  bool bNamedUp = false, bNamedV4 = false;
  // getifaddrs gives an entry per address, so one interface can appear several times. bNamedUp and
  // bNamedV4 therefore gather over the entries of the named interface, and the error at the end is
  // chosen from them.
  for (struct ifaddrs* p = pAll; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    bool bNamed = pszIface != nullptr && strcmp(p->ifa_name, pszIface) == 0;
    if (pszIface != nullptr && !bNamed) continue;
    bool bUp = (p->ifa_flags & IFF_UP) != 0 && (p->ifa_flags & IFF_RUNNING) != 0;
    bool bV4 = p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET;
    if (bNamed) bNamedUp = bNamedUp || bUp, bNamedV4 = bNamedV4 || bV4;
    if (!bUp || !bV4) continue;
    // Without a name: only interfaces that can reach a LAN by broadcast.
    if (!bNamed && ((p->ifa_flags & IFF_LOOPBACK) != 0 || (p->ifa_flags & IFF_BROADCAST) == 0)) continue;
    // An interface with two IPv4 addresses has two entries here. Without this test it would get
    // two sockets and send the request twice on the same LAN.
    bool bKnown = false;
    for (int i = 0; i < *pnIfaces; i++) bKnown = bKnown || strcmp(aIfaces[i].szName, p->ifa_name) == 0;
    if (bKnown || *pnIfaces >= kDiscoverMaxIfaces || strlen(p->ifa_name) >= kDiscoverIfNameSize) continue;
    Iface& t = aIfaces[(*pnIfaces)++];
    static_Copy(t.szName, sizeof(t.szName), p->ifa_name);
    t.nIndex = (int)if_nametoindex(p->ifa_name);
    t.nSock = -1;
  }
  freeifaddrs(pAll);
  if (*pnIfaces > 0) return 0;
  if (pszIface != nullptr && !bNamedUp)
    snprintf(pszError, nErrorSize, "interface \"%s\" is down; bring it up (ip link set %s up) or name another",
             pszIface, pszIface);
  else if (pszIface != nullptr && !bNamedV4)
    snprintf(pszError, nErrorSize,
             "interface \"%s\" has no IPv4 address; give it one on the cameras' LAN "
             "(ip addr add ADDR/PREFIX dev %s) or name another with --iface",
             pszIface, pszIface);
  else
    snprintf(pszError, nErrorSize,
             "no interface is up with an IPv4 address; connect to the cameras' LAN or name one with --iface");
  return -1;
}

// Every camera answers a broadcast at the same moment: the socket must hold
// a whole fleet's replies while they are read. As root the system's ceiling
// (net.core.rmem_max) does not apply; otherwise the user learns, once, how
// far the buffer goes.
void static_RaiseRecvBuffer(int nSock, const char* pszIface) {
  static std::atomic<bool> s_bNoted{false};
  int nWant = kDiscoverRecvBuffer;
  if (setsockopt(nSock, SOL_SOCKET, SO_RCVBUFFORCE, &nWant, sizeof(nWant)) == 0) return;
  // SO_RCVBUF is cut to the system's ceiling without an error, so the size is read back. With a
  // ceiling of 212992 bytes the kernel reports 425984; half of that is 208 KiB, and 212992 / 4096
  // + 1 gives the 53 cameras of the note.
  setsockopt(nSock, SOL_SOCKET, SO_RCVBUF, &nWant, sizeof(nWant));
  int nGot = 0;
  socklen_t nLen = sizeof(nGot);
  // The kernel reports twice what it was asked for (its bookkeeping share).
  if (getsockopt(nSock, SOL_SOCKET, SO_RCVBUF, &nGot, &nLen) != 0 || nGot / 2 >= nWant) return;
  // The flag belongs to the whole process, so a run over several interfaces prints the note for
  // the first one that falls short and stays quiet for the others.
  if (s_bNoted.exchange(true)) return;
  fprintf(stderr,
          "camtool: note: the receive buffer on \"%s\" holds %d KiB, not the %d KiB that replies of %d cameras "
          "take, so replies of about %d cameras at once may be lost; run camtool as root or raise "
          "net.core.rmem_max\n",
          pszIface, nGot / 2 / 1024, nWant / 1024, kDiscoverMaxDevices, nGot / 2 / kDiscoverReplyTruesize + 1);
}

// On success the descriptor is stored in pIface and Camtool_ExchangeHosts closes it; on failure it
// is closed here and nSock stays -1. Binding to the device sends the limited broadcast out of this
// interface and keeps replies from other interfaces off the socket.
int static_OpenSocket(Iface* pIface, char* pszError, size_t nErrorSize) {
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int nOn = 1;
  if (nSock < 0 || setsockopt(nSock, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn)) != 0 ||
      setsockopt(nSock, SOL_SOCKET, SO_BINDTODEVICE, pIface->szName, (socklen_t)strlen(pIface->szName)) != 0) {
    // The message is built before close, which could change errno.
    snprintf(pszError, nErrorSize, "cannot open a broadcast socket on \"%s\" (%s); run camtool as root", pIface->szName,
             strerror(errno));
    if (nSock >= 0) close(nSock);
    return -1;
  }
  struct sockaddr_in tAny;
  memset(&tAny, 0, sizeof(tAny));
  tAny.sin_family = AF_INET;
  tAny.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still 0 from the memset, so the kernel picks a free one, and the replies come back
  // to it.
  if (bind(nSock, (struct sockaddr*)&tAny, sizeof(tAny)) != 0) {
    snprintf(pszError, nErrorSize, "cannot bind a socket on \"%s\" (%s)", pIface->szName, strerror(errno));
    close(nSock);
    return -1;
  }
  static_RaiseRecvBuffer(nSock, pIface->szName);
  pIface->nSock = nSock;
  return 0;
}

}  // namespace

namespace {

// Shared by the broadcast side and the unicast side of one exchange. Either can set bDone; the
// loop, static_Drain and both reply callbacks test it and hand on no further reply.
struct ExchangeCtx {
  const Iface* aIfaces;
  int nIfaces;
  Camtool_ExchangeFn pfnReply;
  void* pUser;
  bool bDone;
  Camtool_SweepMissFn pfnMiss;  // none: misses of the host list are not reported
};

void static_OnExchangeReply(const char* pszText, uint32_t nAddr, uint16_t /*nPort*/, int nIfIndex, void* pUser) {
  ExchangeCtx* pCtx = (ExchangeCtx*)pUser;
  if (pCtx->bDone) return;
  const char* pszIface = "";
  for (int i = 0; i < pCtx->nIfaces; i++)
    if (pCtx->aIfaces[i].nIndex == nIfIndex) pszIface = pCtx->aIfaces[i].szName;
  if (pCtx->pfnReply(pszText, nAddr, pszIface, pCtx->pUser) != 0) pCtx->bDone = true;
}

}  // namespace

namespace {

// The batch of datagrams one recvmmsg call takes.
struct RecvBatch {
  // One byte longer than what is read, for the terminator static_Drain writes behind a datagram.
  uint8_t aBuf[kDiscoverRecvBatch][kDiscoverRecvSize + 1];
  struct sockaddr_in aFrom[kDiscoverRecvBatch];
  struct iovec aIov[kDiscoverRecvBatch];
  struct mmsghdr aMsgs[kDiscoverRecvBatch];
};

// Reads what is queued on the interface's socket, a batch per call, and
// feeds the replies to the reassembler: until the socket is empty, nEnd
// passes (a host that keeps sending must not hold the collection past its
// time) or nMax datagrams have been read.
void static_Drain(const Iface* pIface, RecvBatch* pBatch, CamReassembler* pReasm, ExchangeCtx* pCtx, int64_t nEnd,
                  int nMax) {
  // nMax is tested between batches and nRead grows by a full batch. The last drain of an exchange
  // passes 4 MiB / 4096 = 1024, which makes 32 batches of 32.
  for (int nRead = 0; !pCtx->bDone && nRead < nMax && Common_GetTickMs() < nEnd; nRead += kDiscoverRecvBatch) {
    // recvmmsg writes the name length and the message length back into these headers, so they are
    // built anew before each call.
    for (int k = 0; k < kDiscoverRecvBatch; k++) {
      pBatch->aIov[k] = {pBatch->aBuf[k], (size_t)kDiscoverRecvSize};
      memset(&pBatch->aMsgs[k], 0, sizeof(pBatch->aMsgs[k]));
      pBatch->aMsgs[k].msg_hdr.msg_name = &pBatch->aFrom[k];
      pBatch->aMsgs[k].msg_hdr.msg_namelen = sizeof(pBatch->aFrom[k]);
      pBatch->aMsgs[k].msg_hdr.msg_iov = &pBatch->aIov[k];
      pBatch->aMsgs[k].msg_hdr.msg_iovlen = 1;
    }
    int nGot = recvmmsg(pIface->nSock, pBatch->aMsgs, kDiscoverRecvBatch, MSG_DONTWAIT, nullptr);
    if (nGot <= 0) return;
    for (int k = 0; k < nGot && !pCtx->bDone; k++) {
      const struct sockaddr_in& tFrom = pBatch->aFrom[k];
      // Only the service's port answers; anything else on the LAN is ignored.
      if (pBatch->aMsgs[k].msg_hdr.msg_namelen < sizeof(tFrom) || ntohs(tFrom.sin_port) != kDiscoverServicePort)
        continue;
      int nLen = (int)pBatch->aMsgs[k].msg_len;
      // The vector offers recvmmsg kDiscoverRecvSize bytes, so nLen is at most the index of the
      // spare byte.
      pBatch->aBuf[k][nLen] = 0;
      Camtool_Reassembler_Feed(pReasm, pBatch->aBuf[k], nLen, tFrom.sin_addr.s_addr, tFrom.sin_port, pIface->nIndex,
                               static_OnExchangeReply, pCtx);
    }
    // A batch that is not full means the queue was empty at that moment, which saves a further
    // call that would find nothing.
    if (nGot < kDiscoverRecvBatch) return;
  }
}

// Set while a reply of the host sweep is handed on (one exchange per thread).
thread_local bool t_bUnicast = false;

// The sweep and the broadcast share one pfnReply. The flag is up just around this call, so
// Camtool_ReplyIsUnicast gives true for a sweep reply and false for one from
// static_OnExchangeReply.
int static_OnSweepReply(const char* pszText, uint32_t nAddr, const char* pszIface, void* pUser) {
  ExchangeCtx* pCtx = (ExchangeCtx*)pUser;
  if (pCtx->bDone) return 1;
  t_bUnicast = true;
  int nResult = pCtx->pfnReply(pszText, nAddr, pszIface, pCtx->pUser);
  t_bUnicast = false;
  if (nResult != 0) pCtx->bDone = true;
  return nResult;
}

void static_OnSweepMiss(uint32_t nAddr, const char* pszWhy, void* pUser) {
  ExchangeCtx* pCtx = (ExchangeCtx*)pUser;
  if (pCtx->pfnMiss != nullptr) pCtx->pfnMiss(nAddr, pszWhy, pCtx->pUser);
}

}  // namespace

bool Camtool_ReplyIsUnicast(void) { return t_bUnicast; }

int Camtool_Exchange(const char* pszIface, const char* pszRequest, int nTimeMs, int nBroadcasts,
                     Camtool_ExchangeFn pfnReply, void* pUser, char* pszError, size_t nErrorSize) {
  return Camtool_ExchangeHosts(pszIface, nullptr, pszRequest, nTimeMs, nBroadcasts, pfnReply, nullptr, pUser, pszError,
                               nErrorSize);
}

// Sockets, batch, reassembler and sweep are set up first and tested together, then run in one poll
// loop on the calling thread, and released on one path whether or not the setup worked. The
// callbacks run inside this call.
int Camtool_ExchangeHosts(const char* pszIface, const CamHosts* pHosts, const char* pszRequest, int nTimeMs,
                          int nBroadcasts, Camtool_ExchangeFn pfnReply, Camtool_SweepMissFn pfnMiss, void* pUser,
                          char* pszError, size_t nErrorSize) {
  bool bHosts = pHosts != nullptr && pHosts->nAddrs > 0;
  Iface aIfaces[kDiscoverMaxIfaces];
  int nIfaces = 0;
  if (static_PickIfaces(pszIface, aIfaces, &nIfaces, pszError, nErrorSize) != 0) {
    // A list of addresses is asked even where nothing can broadcast.
    if (!bHosts || pszIface != nullptr) return -1;
    nIfaces = 0;
  }
  int nResult = 0;
  for (int i = 0; i < nIfaces && nResult == 0; i++) nResult = static_OpenSocket(&aIfaces[i], pszError, nErrorSize);
  RecvBatch* pBatch = (RecvBatch*)COMMON_MALLOC(sizeof(RecvBatch));
  CamReassembler* pReasm = Camtool_Reassembler_Create();
  CamSweep* pSweep = bHosts ? Camtool_Sweep_Create(pHosts, pszRequest, nTimeMs) : nullptr;
  if (nResult == 0 && (pBatch == nullptr || pReasm == nullptr || (bHosts && pSweep == nullptr))) {
    snprintf(pszError, nErrorSize, "out of memory");
    nResult = -1;
  }
  if (nResult == 0) {
    // The terminating NUL is sent as part of the body.
    int nLen = (int)strlen(pszRequest) + 1;
    ExchangeCtx tCtx = {aIfaces, nIfaces, pfnReply, pUser, false, pfnMiss};
    // The interface sockets come first; the sweep's sockets follow from index nIfaces on.
    struct pollfd aPoll[kDiscoverMaxIfaces + kHostsMaxParallel];
    int64_t nStart = Common_GetTickMs(), nEnd = nStart + nTimeMs;
    // With a window of 2000 ms three broadcasts go out at 0, 500 and 1000 ms; with 1000 ms the
    // spacing drops to 250, and they go out at 0, 250 and 500.
    int64_t nResendMs = nTimeMs / 4 < kDiscoverResendMs ? nTimeMs / 4 : kDiscoverResendMs;
    int nSent = 0;
    for (int64_t nNow = nStart; !tCtx.bDone; nNow = Common_GetTickMs()) {
      bool bSweeping = pSweep != nullptr && !Camtool_Sweep_Done(pSweep);
      // The window ends the broadcast side alone; an unfinished sweep keeps the loop going.
      if (nNow >= nEnd && !bSweeping) break;
      int64_t nNextSend = nStart + nSent * nResendMs;
      if (nSent < nBroadcasts && nNow >= nNextSend && nNow < nEnd) {
        for (int i = 0; i < nIfaces; i++) {
          int nSeq = 0;
          Update_udp_SendPkt(aIfaces[i].nSock, kUdpBroadcastAddr, kDiscoverServicePort, 0, 0, &nSeq, pszRequest, nLen);
        }
        nSent++;
        // Back to the top without waiting, so that the next wait is computed from the time after
        // the sending.
        continue;
      }
      int nWait = nNow < nEnd ? (int)(nEnd - nNow) : 0;
      if (nSent < nBroadcasts && nNextSend < nEnd && nNextSend - nNow < nWait) nWait = (int)(nNextSend - nNow);
      int nSweepFds = 0;
      if (bSweeping) {
        if (nNow >= nEnd) nWait = kDiscoverMaxMs;
        nSweepFds = Camtool_Sweep_Fds(pSweep, aPoll + nIfaces, &nWait);
      }
      for (int i = 0; i < nIfaces; i++) aPoll[i] = {aIfaces[i].nSock, POLLIN, 0};
      int nReady = poll(aPoll, (nfds_t)(nIfaces + nSweepFds), nWait);
      // This comes before the nReady test, so that the sweep gets its turn after a time-out too
      // and can give up on silent addresses.
      if (bSweeping)
        Camtool_Sweep_Step(pSweep, aPoll + nIfaces, nSweepFds, static_OnSweepReply, static_OnSweepMiss, &tCtx);
      if (nReady <= 0) continue;
      for (int i = 0; i < nIfaces; i++)
        if ((aPoll[i].revents & POLLIN) != 0) static_Drain(&aIfaces[i], pBatch, pReasm, &tCtx, nEnd, INT32_MAX);
    }
    // What arrived within the window but was not read yet still counts: at
    // most what the receive buffer holds, however fast a host sends.
    for (int i = 0; i < nIfaces; i++)
      static_Drain(&aIfaces[i], pBatch, pReasm, &tCtx, INT64_MAX, kDiscoverRecvBuffer / kDiscoverReplyTruesize);
  }
  Camtool_Sweep_Destroy(pSweep);
  Camtool_Reassembler_Destroy(pReasm);
  COMMON_FREE(pBatch);
  for (int i = 0; i < nIfaces; i++)
    if (aIfaces[i].nSock >= 0) close(aIfaces[i].nSock);
  return nResult;
}

int Camtool_DiscoverUntil(const char* pszIface, int nTimeMs, CamDeviceList* pList, Camtool_EnoughFn pfnEnough,
                          void* pUser, char* pszError, size_t nErrorSize) {
  return Camtool_DiscoverHosts(pszIface, nullptr, nTimeMs, pList, pfnEnough, pUser, nullptr, nullptr, pszError,
                               nErrorSize);
}

int Camtool_DiscoverHosts(const char* pszIface, const CamHosts* pHosts, int nTimeMs, CamDeviceList* pList,
                          Camtool_EnoughFn pfnEnough, void* pUser, Camtool_SweepMissFn pfnMiss, void* pMissUser,
                          char* pszError, size_t nErrorSize) {
  pList->nDevices = 0;
  pList->nDropped = 0;
  DiscoverCtx tCtx = {pList, pfnEnough, pUser, pfnMiss, pMissUser};
  if (Camtool_ExchangeHosts(pszIface, pHosts, kDiscoverRequest, nTimeMs, kDiscoverBroadcasts, static_OnReply,
                            static_OnMiss, &tCtx, pszError, nErrorSize) != 0)
    return -1;
  // Sorted after the exchange. While it runs, the list is in order of arrival with the newest
  // device last, which a pfnEnough callback can build on.
  qsort(pList->aDevices, (size_t)pList->nDevices, sizeof(CamDevice), static_CompareDevices);
  return 0;
}

int Camtool_Discover(const char* pszIface, int nTimeMs, CamDeviceList* pList, char* pszError, size_t nErrorSize) {
  return Camtool_DiscoverUntil(pszIface, nTimeMs, pList, nullptr, nullptr, pszError, nErrorSize);
}
