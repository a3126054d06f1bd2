// The UDP datagram formats that the service's server and any client share,
// and the client calls. A framed datagram carries the module frame ("qarn")
// with a JSON payload; payloads above 1384 bytes travel as a series of
// fragments (wire/fragments.h). HTTP over UDP is one whole HTTP message per
// datagram.
//
// Client calls: the datagram sender that frames and fragments (which the
// server's replies use too), a request/response exchange with one peer, and
// a periodic broadcast whose replies go to a callback.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "common/thread.h"
#include "wire/fragments.h"
#include "wire/frame.h"

struct JsonNode;

// Raw (unframed) client datagrams shorter than this are padded with zeros.
constexpr int kUdpRawMinSize = 64;
// Receive buffers: the largest datagram read whole, plus a terminating zero.
constexpr int kUdpRecvSize = 1600;
// Every wait of the receive and broadcast threads.
constexpr int kUdpWaitMs = 1000;
// Pause after a wait that failed or a receive buffer that could not be had,
// in the receive thread, the broadcast thread and Update_Udp_Require alike:
// a poll that keeps failing then costs a wake-up a second, not a spin.
constexpr unsigned kUdpRetryPauseSec = 1;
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
static_assert(kUdpMaxRequestTotal <= kUdpFragMaxTotal, "a series fits the 16-bit count");
// Series one host (one address, any of its ports) may have assembled at
// once: a quarter of the table, so that a burst of first fragments from one
// host leaves room for three others.
constexpr int kUdpPartsPerHost = 2;
// The service's fragment rule: its server and its client calls alike.
constexpr FragLimits kUdpFragLimits = {kUdpPartsMax, kUdpMaxRequestTotal, kUdpPartIdleSec, kUdpPartsPerHost};

// 1 when the document's "/Header/SendType" is "Broadcast" (any letter case).
int Update_Udp_WantsBroadcast(JsonNode* pTree);
// An HTTP message in one datagram of nLen bytes, as a document (the
// caller's); none unless it is complete and converts.
JsonNode* Update_Udp_HttpDocument(const char* pData, int nLen);
// A completed fragment series as a document (the caller's; none when its
// text does not parse). The payload is released.
JsonNode* Update_Udp_FragDocument(FragMessage* pMsg);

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
// HTTP) are taken until a wait of nTimeoutMs passes without traffic. The
// last accepted reply is stored in *ppReply (the caller's) or deleted when
// ppReply is null. 0 when a reply was accepted, else -1.
int Update_Udp_Require(const char* pszDest, int nPort, JsonNode* pRequest, JsonNode** ppReply, int nTimeoutMs);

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
