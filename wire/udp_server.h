// The UDP service: port 10008 on every interface of ServiceInterfaces, one
// receive thread for all five sockets, and each request datagram handed to
// the service's request callback, whose reply goes back to the sender (or to
// 255.255.255.255 at the sender's port when the reply's "/Header/SendType"
// is "Broadcast").
//
// Two datagram formats share the sockets, told apart by the first four
// bytes: framed datagrams (the module frame, "qarn", with a JSON payload;
// payloads above 1384 bytes travel as a series of fragments with a 12-byte
// extension) and HTTP over UDP (one whole HTTP request per datagram).
//
// Client operations on the same formats: a request/response exchange with
// one peer, and a periodic broadcast whose replies go to a callback.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "common/thread.h"
#include "wire/frame.h"
#include "wire/tcp_server.h"
#include "wire/transport.h"

struct JsonNode;

// Datagram sizes. No framed datagram sent exceeds kUdpMaxDatagram; longer
// payloads are split into kUdpFragPart-byte parts.
constexpr int kUdpMaxDatagram = 1400;
constexpr int kUdpMaxUnfragmented = kUdpMaxDatagram - (int)kFrameHeaderSize;  // 1384 payload bytes
constexpr int kUdpFragExtLen = 12;
constexpr int kUdpFragHeaderSize = (int)kFrameHeaderSize + kUdpFragExtLen;  // 28
constexpr int kUdpFragPart = kUdpMaxDatagram - kUdpFragHeaderSize;          // 1372
// Raw (unframed) client datagrams shorter than this are padded with zeros.
constexpr int kUdpRawMinSize = 64;
// Receive buffers: the largest datagram read whole, plus a terminating zero.
constexpr int kUdpRecvSize = 1600;
// Every wait of the receive and broadcast threads.
constexpr int kUdpWaitMs = 1000;
// A partial request silent for longer than this is dropped.
constexpr int64_t kUdpPartIdleSec = 60;
// Datagram sequence numbers run 0..kUdpSeqMax, then start again at 0.
constexpr int kUdpSeqMax = 32767;
constexpr int kUdpMaxPort = 65534;
constexpr const char* kUdpBroadcastAddr = "255.255.255.255";
constexpr const char* kUdpSendTypeBroadcast = "Broadcast";

// Largest total payload of a fragment series that is assembled, requests
// and replies alike. Requests are JSON documents of a few hundred bytes; the
// bound is the TCP server's, so whatever a tool may send over TCP it may send
// over UDP. Eight partial requests hold at most 8 x 64 KiB.
constexpr uint32_t kUdpMaxRequestTotal = 64 * 1024;
static_assert(kUdpMaxRequestTotal == (uint32_t)kTcpMaxFrameBody, "UDP and TCP requests share one size bound");

// The fragment extension, bytes 16 to 27 of a fragment datagram.
constexpr size_t kUdpFragOffMarker = 16;    // 1 byte, 1
constexpr size_t kUdpFragOffReserved = 17;  // 3 bytes, 0
constexpr size_t kUdpFragOffTotal = 20;     // 32-bit total payload length
constexpr size_t kUdpFragOffCount = 24;     // 16-bit fragment count
constexpr size_t kUdpFragOffIndex = 26;     // 16-bit fragment index
constexpr uint8_t kUdpFragMarker = 1;

struct UdpFragExt {
  uint8_t nMarker;       // 1
  uint8_t aReserved[3];  // 0
  uint32_t nTotal;       // total payload bytes, the same in every fragment
  uint16_t nCount;       // fragments in the series
  uint16_t nIndex;       // 0 for the first
};

// A fragmented message being assembled: the ModuleClient's nIfIndex,
// pService, pRecvBuf (nTotal + 1 bytes, the payload), nRecvLen (bytes
// placed), nRecvTotal and tFrameHeader (the first fragment's header) are
// used, and the sender, the first fragment's extension, the monotonic second
// of the last fragment placed and the sequence number and index that the
// next fragment must carry.
struct UdpPartMsg {
  ModuleClient tClient;
  uint32_t nSrcAddr;  // network order
  uint16_t nSrcPort;  // network order
  UdpFragExt tFragExt;
  int64_t nLastActive;
  uint16_t nLastSeq;    // nSeq of the last fragment placed
  uint16_t nNextIndex;  // index the next fragment must have
};

// The record behind a broadcast handle.
struct UdpBroadcast;
// Called on the broadcast thread with each reply document, which the thread
// deletes when the callback returns.
typedef int (*Update_UdpReplyFn)(UdpBroadcast* pBroadcast, const char* pszFrom, int nPort, JsonNode* pReply,
                                 void* pUserData);
struct UdpBroadcast {
  Common_ThreadHandle hThread;
  std::atomic<int32_t> nStop;  // set by Update_Udp_Stop
  char* pszDest;               // dotted text, owned
  int32_t nPort;               // host order
  std::atomic<int32_t> nSock;  // -1 once closed
  Update_UdpReplyFn pfnReply;
  void* pUserData;
  int32_t nRepeat;    // sends; 0 or less: without end
  int32_t nInterval;  // seconds between sends; 0 or less counts as 1
  char* pData;        // owned
  int32_t nDataLen;
};

// Opens the UDP socket of every interface whose aUdpSock entry is -1 (with
// Update_Socket_Create) and, when one was opened and no receive thread runs,
// starts the receive thread "Update_Udp_Start". May be called again at any
// time; it then only fills gaps. 0, or -1 for a port outside 1..65534 or a
// thread that could not be started.
int Update_Udp_Start(UpdateService* pService);

// Ends the receive thread (within about one second), closes every UDP socket
// and releases the partial messages, so that Update_Udp_Start can start
// anew. The service itself never stops; this is for tests and tools. 0, or
// -1 when pService is null or the thread did not end in time.
int Update_Udp_Shutdown(UpdateService* pService);

// Handling of one received datagram of nLen bytes (pData holds nLen + 1
// bytes, the last a zero) from nAddr:nPort (network order) on socket
// nIfIndex: framed (deal_udp_data) or HTTP over UDP (deal_udp_http_data).
// Run on the receive thread; the reply, if any, leaves through the
// receiving socket.
void deal_udp_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData, int nLen);
void deal_udp_http_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData,
                        int nLen);

// Sends nLen bytes to pszDest:nPort from nSock. With pnSeq: framed, as one
// datagram when 16 + nLen <= 1400, else as fragments of 1372 bytes; each
// datagram takes nSeq from *pnSeq, which then advances (wrapping after
// 32767). Without pnSeq: unframed, padded with zeros to 64 bytes when
// shorter. Send results are not looked at. 0, or -1 for a missing or
// invalid destination or data, or when the work buffer cannot be had.
int Update_udp_SendPkt(int nSock, const char* pszDest, int nPort, int bResponse, uint16_t nTransId, int* pnSeq,
                       const void* pData, int nLen);

// One request/response exchange with pszDest:nPort: the request goes out
// framed (or as HTTP with "/Header/HttpOverUdp" non-zero; to the broadcast
// address with "/Header/SendType" "Broadcast"), then replies from that
// address and port (framed with the call's tag, whole or in fragments, or
// HTTP) are taken until a wait of nTimeoutMs passes without traffic. The last accepted reply is stored in *ppReply (the
// caller's) or deleted when ppReply is null. 0 when a reply was accepted, else -1.
int Update_Udp_Require(const char* pszDest, int nPort, JsonNode* pRequest, JsonNode** ppReply, int nTimeoutMs);

// Starts a broadcast: a thread "Update_udp_Broadcast" that sends the data
// made from pRequest (or from nLen bytes of pszText, which stay the
// caller's) to pszDest (255.255.255.255 when null):nPort nRepeat times (0 or
// less: without end) every nInterval seconds, and hands every reply document
// from that port (framed, whole or in fragments assembled per sender, or
// HTTP) to pfnReply. 0 and *phBroadcast, or -1 (nothing started).
int Update_udp_Broadcast(UdpBroadcast** phBroadcast, const char* pszDest, int nPort, JsonNode* pRequest,
                         const char* pszText, int nLen, int nRepeat, int nInterval, Update_UdpReplyFn pfnReply,
                         void* pUserData);
// Sends one more datagram on a running broadcast's socket. Framed data: the
// result of Update_udp_SendPkt; raw data: the byte count sent or -1. 0 when
// there is no broadcast; -1 when no data results.
int Update_udp_BroadcastSend(UdpBroadcast** phBroadcast, JsonNode* pRequest, const char* pszText, int nLen);
// Stops the broadcast thread, releases the record and clears *phBroadcast.
// Always 0.
int Update_Udp_Stop(UdpBroadcast** phBroadcast);
