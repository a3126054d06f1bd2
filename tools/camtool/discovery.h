// The discovery client of camtool: one framed GET "/Update/Discovery"
// broadcast to 255.255.255.255:10008 on each IPv4 interface, then every
// reply collected for a set time, put together from its fragments (several
// devices' fragments may interleave), and one entry kept per device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tools/camtool/hosts.h"

// The port the cameras' update service listens on.
constexpr int kDiscoverServicePort = 10008;
// Collection time: default and the longest allowed, in milliseconds.
constexpr int kDiscoverDefaultMs = 2000;
constexpr int kDiscoverMaxMs = 60000;
// Interfaces broadcast on at once, and devices kept from one run.
constexpr int kDiscoverMaxIfaces = 32;
constexpr int kDiscoverMaxDevices = 1024;
// Replies being put together at once (one per sender and interface), and
// the largest reply assembled; a discovery reply is a few KiB.
constexpr int kDiscoverMaxPartials = 64;
// Of those, one host's at most (a camera seen on two interfaces sends two).
constexpr int kDiscoverPartialsPerHost = 2;
constexpr uint32_t kDiscoverMaxReplyTotal = 64 * 1024;
// Broadcasts of one discovery: the first at once, each further one
// kDiscoverResendMs later (at most a quarter of the window apart, so the
// last has time to be answered); replies to all of them are merged, so a
// datagram lost on the way does not lose a camera.
constexpr int kDiscoverBroadcasts = 3;
constexpr int kDiscoverResendMs = 500;
// The socket's receive buffer: every camera of the largest fleet answers
// each broadcast at once, and a reply of about 1 KiB takes up to 4 KiB of
// buffer in the kernel. Without the privilege to raise it this far, camtool
// says so once and goes on with what it got.
constexpr int kDiscoverReplyTruesize = 4096;
constexpr int kDiscoverRecvBuffer = kDiscoverMaxDevices * kDiscoverReplyTruesize;
// Datagrams taken from the socket by one system call.
constexpr int kDiscoverRecvBatch = 32;
// Text fields kept per device (longer values are cut).
constexpr size_t kDiscoverFieldSize = 64;
constexpr size_t kDiscoverIfNameSize = 16;  // IFNAMSIZ

// One device as its reply describes it. Absent texts are empty.
struct CamDevice {
  char szAddress[kDiscoverFieldSize];     // "/Data/Ipv4", else the sender's address
  char szMac[kDiscoverFieldSize];         // "/Data/Mac"
  char szSerial[kDiscoverFieldSize];      // "/Data/SerialNumber"
  char szModel[kDiscoverFieldSize];       // "/Data/DeviceModel"
  char szVersion[kDiscoverFieldSize];     // "/Data/Version"
  char szCustomerSN[kDiscoverFieldSize];  // "/Data/CustomerSN"
  char szNetmask[kDiscoverFieldSize];     // "/Data/Netmask"
  char szGateway[kDiscoverFieldSize];     // "/Data/Gateway"
  char szIface[kDiscoverIfNameSize];      // interface the reply came in on
  uint32_t nSender;                       // sender's address, network order
  int nDhcp;                              // "/Data/EnableDhcp": 1 on, 0 off, -1 not reported
  // "/Data/LastUpdate": how the camera's last update ended ("ok", "failed",
  // "cancelled", "interrupted", "running"); empty when it reports none.
  char szLastResult[16];
  char szLastMd5[kDiscoverFieldSize];
  int64_t nLastEnded;  // seconds since the epoch; 0 while it runs
  bool bByHost;        // answered a unicast request of a host list, not a broadcast
};

struct CamDeviceList {
  CamDevice aDevices[kDiscoverMaxDevices];
  int nDevices;
  int nDropped;  // replies beyond kDiscoverMaxDevices
};

// Broadcasts on pszIface (or, when null, on every interface that is up, has
// an IPv4 address and can broadcast) and collects replies for nTimeMs.
// Devices are sorted by address; a device seen twice (same MAC and serial,
// e.g. on two interfaces) is kept once, with the first interface it was
// seen on. 0, or -1 with a one-line message for the user in pszError.
int Camtool_Discover(const char* pszIface, int nTimeMs, CamDeviceList* pList, char* pszError, size_t nErrorSize);
// The same, ended before nTimeMs once pfnEnough (called after each new
// device) says that the list holds every device the caller looks for: a
// command that names its cameras goes on as soon as they have answered.
typedef bool (*Camtool_EnoughFn)(const CamDeviceList* pList, void* pUser);
int Camtool_DiscoverUntil(const char* pszIface, int nTimeMs, CamDeviceList* pList, Camtool_EnoughFn pfnEnough,
                          void* pUser, char* pszError, size_t nErrorSize);

// The same with a host list: besides the broadcast (on pszIface, or on
// every interface that can broadcast; none is no error when pHosts names
// addresses), each address of pHosts (may be null) is asked by unicast, each
// within nTimeMs, and an address that gives no answer is handed to pfnMiss
// (may be null) with the reason.
int Camtool_DiscoverHosts(const char* pszIface, const CamHosts* pHosts, int nTimeMs, CamDeviceList* pList,
                          Camtool_EnoughFn pfnEnough, void* pUser, Camtool_SweepMissFn pfnMiss, void* pMissUser,
                          char* pszError, size_t nErrorSize);

// A --time text (seconds, 0.1 up to kDiscoverMaxMs) into milliseconds: 0, or
// -1 when it is no such number.
int Camtool_ParseTime(const char* pszText, int* pnTimeMs);

// The request every discovery sends.
constexpr const char* kDiscoverRequest = "{\"Header\":{\"Uri\":\"/Update/Discovery\",\"Method\":\"Get\"}}";

// One broadcast exchange: pszRequest (JSON text) goes out framed to
// 255.255.255.255:10008 on the interfaces chosen as for Camtool_Discover,
// nBroadcasts times in the window (more than once only for a request that
// may be answered more than once, such as the discovery's);
// each reply document that comes back within nTimeMs, whole or put together
// from its fragments, is handed to pfnReply as text with its sender (network
// order) and interface. A non-zero result of pfnReply ends the exchange
// early. 0, or -1 with a one-line message for the user in pszError.
typedef int (*Camtool_ExchangeFn)(const char* pszText, uint32_t nAddr, const char* pszIface, void* pUser);
int Camtool_Exchange(const char* pszIface, const char* pszRequest, int nTimeMs, int nBroadcasts,
                     Camtool_ExchangeFn pfnReply, void* pUser, char* pszError, size_t nErrorSize);
// The same, and pszRequest also framed by unicast to each address of pHosts
// (may be null), as Camtool_DiscoverHosts does; the replies of both go to
// pfnReply, misses to pfnMiss (may be null). The exchange lasts until
// nTimeMs has passed and every address has answered or missed, or pfnReply
// ends it. Without an interface to broadcast on, a list of addresses alone
// is asked (unless pszIface names one).
int Camtool_ExchangeHosts(const char* pszIface, const CamHosts* pHosts, const char* pszRequest, int nTimeMs,
                          int nBroadcasts, Camtool_ExchangeFn pfnReply, Camtool_SweepMissFn pfnMiss, void* pUser,
                          char* pszError, size_t nErrorSize);
// True while the reply being handed to a Camtool_ExchangeFn came by unicast
// (read it inside the callback).
bool Camtool_ReplyIsUnicast(void);

// Reassembly of framed replies (the service's fragment rule, with the bounds
// above, per sender, port and interface), exposed for tests and fuzzing: feed
// each datagram with its sender and interface index; a complete reply
// document's text (JSON, terminated) is handed to pfnDone with the same
// sender and interface. Datagrams that are not replies are ignored.
typedef void (*Camtool_ReplyFn)(const char* pszText, uint32_t nAddr, uint16_t nPort, int nIfIndex, void* pUser);
struct CamReassembler;
struct FragTable;
CamReassembler* Camtool_Reassembler_Create(void);
void Camtool_Reassembler_Destroy(CamReassembler* pReasm);
void Camtool_Reassembler_Feed(CamReassembler* pReasm, const uint8_t* pData, int nLen, uint32_t nAddr, uint16_t nPort,
                              int nIfIndex, Camtool_ReplyFn pfnDone, void* pUser);
// The replies being put together (borrowed from pReasm).
const FragTable* Camtool_Reassembler_Table(const CamReassembler* pReasm);

// Fills pDevice from a reply document's text; 0, or -1 when the text is not
// a successful discovery reply (not JSON, "/Header/Code" not 0, no "/Data").
int Camtool_ParseDiscoveryReply(const char* pszText, uint32_t nSender, const char* pszIface, CamDevice* pDevice);
