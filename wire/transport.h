// The record the TCP server and the UDP service share (one per process, in
// the service: g_tUpdateService), the connection record both hand to the
// request callback, and the interfaces every listener is bound to.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/thread.h"
#include "message/http.h"
#include "wire/frame.h"

struct JsonNode;
struct ModuleClient;  // one request connection, handed to the callback
struct UdpServer;     // the UDP server's own state (wire/udp_server.cpp)

constexpr int32_t kUpdateServicePort = 10008;  // TCP and UDP
constexpr int kServiceInterfaceCount = 5;      // listeners: eth0, eth1, wlan0, ppp0, lo

// The request callback of both transports: given the connection's record,
// the request tree (the caller's) and where to store the reply tree (the
// caller's afterwards). Returns 0 when it has answered.
typedef int (*Update_RequestFn)(ModuleClient* pClient, JsonNode* pRequest, JsonNode** ppReply, void* pUserData);

// Socket entries and nStop are read by listener threads while the main
// thread writes them, without a lock: each is one atomic word.
struct UpdateService {
  int32_t nTcpPort;
  std::atomic<int32_t> aTcpSock[kServiceInterfaceCount];  // -1: listener not open
  Common_ThreadHandle hTcpThread;                         // accept thread, none until started
  int32_t nUdpPort;
  std::atomic<int32_t> aUdpSock[kServiceInterfaceCount];  // -1: socket not open
  int32_t nBroadcastOn;                                   // broadcast sending switched on once
  Common_ThreadHandle hUdpThread;                         // receive thread, none until started
  std::atomic<int32_t> nStop;                             // non-zero: the accept thread returns
  Update_RequestFn pfnRequest;
  void* pUserData;
  UdpServer* pUdpServer;  // made by the UDP server when first needed, released by Update_Udp_Shutdown
};

// The interfaces that listeners are bound to; the position is the interface
// index used by the TCP server and the UDP service.
constexpr const char* ServiceInterfaces[kServiceInterfaceCount] = {"eth0", "eth1", "wlan0", "ppp0", "lo"};
constexpr int kServiceInterfaceLo = 4;

// One accepted connection, owned by its thread, which releases it at its
// end. The UDP service builds the same record with nTcp 0.
struct ModuleClient {
  std::atomic<int32_t> nExit;  // the connection thread ends when set
  int32_t nIfIndex;            // index into ServiceInterfaces of the listener
  int32_t nSock;               // -1 once closed
  int32_t nTcp;                // 1 for TCP
  char* pRecvBuf;              // extension bytes and JSON text of a framed request
  int32_t nRecvLen;            // bytes of the framed body received so far
  int32_t nRecvTotal;          // nExtLen + nBodyLen
  char* pSendBuf;              // reply text still to be sent, or none
  int32_t nSendLen;            // bytes of pSendBuf already sent
  int32_t nSendTotal;          // reply text length plus its zero byte
  FrameHeader tFrameHeader;    // the request's header, reused for the reply
  int32_t nHeadLen;            // header bytes received; then header bytes sent
  UpdateService* pService;
  int32_t nHttpMode;      // 1: the connection speaks HTTP
  int32_t nProtoChecked;  // 1: the first four bytes have been looked at
  HttpMessage tHttpRecv;  // the HTTP codec's receive state
  Common_ThreadHandle hThread;
  // The server's own bookkeeping.
  uint8_t aHeadBytes[kFrameHeaderSize];  // tFrameHeader as received, or as sent
  int64_t nAcceptMs;                     // monotonic time of acceptance
  std::atomic<int64_t> nLastRecvMs;      // monotonic time of the last bytes received
  std::atomic<int32_t> nAnswering;       // the request is complete and being answered
};

// Zeroes *pService, then sets both ports to 10008 and every socket entry to
// -1. -1 when pService is null. A UDP server's record it held is forgotten,
// not released: Update_Udp_Shutdown first.
int Update_Service_Reset(UpdateService* pService);
