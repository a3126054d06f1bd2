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
#include "wire/fragments.h"
#include "wire/frame.h"
#include "wire/socket.h"
#include "wire/tcp_server.h"
#include "wire/transport.h"

struct JsonNode;

// Raw (unframed) client datagrams shorter than this are padded with zeros.
constexpr int kUdpRawMinSize = 64;
// Receive buffers: the largest datagram read whole, plus a terminating zero.
constexpr int kUdpRecvSize = 1600;
// Every wait of the receive and broadcast threads.
constexpr int kUdpWaitMs = 1000;
constexpr int kUdpMaxPort = 65534;
constexpr const char* kUdpBroadcastAddr = "255.255.255.255";
constexpr const char* kUdpSendTypeBroadcast = "Broadcast";

// Fragmented requests (and, in the client calls, replies) assembled at once.
constexpr int kUdpPartsMax = 8;
// A partial message silent for longer than this is dropped.
constexpr int64_t kUdpPartIdleSec = 60;
// Largest total payload of a fragment series that is assembled, requests
// and replies alike. Requests are JSON documents of a few hundred bytes; the
// bound is the TCP server's, so whatever a tool may send over TCP it may send
// over UDP. Eight partial requests hold at most 8 x 64 KiB.
constexpr uint32_t kUdpMaxRequestTotal = 64 * 1024;
static_assert(kUdpMaxRequestTotal == (uint32_t)kTcpMaxFrameBody, "UDP and TCP requests share one size bound");
static_assert(kUdpMaxRequestTotal <= kUdpFragMaxTotal, "a series fits the 16-bit count");
// The service's fragment rule: its server and its client calls alike.
constexpr FragLimits kUdpFragLimits = {kUdpPartsMax, kUdpMaxRequestTotal, kUdpPartIdleSec};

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
// and releases the server's own record with its partial messages, so that
// Update_Udp_Start can start anew. The service itself never stops; this is
// for tests and tools. 0, or -1 when pService is null or the thread did not
// end in time.
int Update_Udp_Shutdown(UpdateService* pService);

// The server's partial messages (borrowed; none before the server's record
// exists), and how many are held now (0 without a record).
const FragTable* Update_Udp_Parts(const UpdateService* pService);
int Update_Udp_PartsInUse(const UpdateService* pService);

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
