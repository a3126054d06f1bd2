// The UDP service: port 10008 on every interface of ServiceInterfaces, one
// receive thread for all five sockets, and each request datagram handed to
// the service's request callback, whose reply goes back to the sender (or to
// 255.255.255.255 at the sender's port when the reply's "/Header/SendType"
// is "Broadcast").
//
// Two datagram formats share the sockets, told apart by the first four
// bytes: framed datagrams (the module frame, "qarn", with a JSON payload;
// payloads above 1384 bytes travel as a series of fragments with a 12-byte
// extension) and HTTP over UDP (one whole HTTP request per datagram). The
// formats and the client calls are in wire/udp_client.h.
#pragma once

#include <stdint.h>

#include "wire/fragments.h"
#include "wire/transport.h"
#include "wire/udp_client.h"

// Each host (sender address) has a budget of the receive thread's time:
// kUdpHostBurstMs at once, kUdpHostMsPerSec more each second after; each
// answer costs the time it took, at least kUdpAnswerMinChargeMs (a
// discovery asks the modules for their ports and costs milliseconds). A
// request that comes while its host's budget is spent is dropped before its
// JSON is parsed (an HTTP request once it is read as one), so that a burst
// from one host (each discovery answered by a broadcast to the whole
// segment) can neither hold the receive thread nor flood the other hosts.
// The budgets of the kUdpBudgetHosts hosts heard from last are kept; a host
// not among them starts with a full budget.
constexpr int kUdpHostBurstMs = 2000;
constexpr int kUdpHostMsPerSec = 500;
constexpr int kUdpAnswerMinChargeMs = 1;
constexpr int kUdpBudgetHosts = 64;
// The receive thread reads every datagram there is (up to kUdpDrainMax a
// socket and round) into a queue before it answers one, and answers the
// queue fairly: the host answered longest ago first, each host's requests
// in their order. The queue holds kUdpPendingMax requests, kUdpPendingPerHost
// of one host; what does not fit is dropped as it is read, so that a burst
// of one host never fills the socket's queue, where the kernel would drop
// what the others send.
constexpr int kUdpPendingMax = 32;
constexpr int kUdpPendingPerHost = 4;
constexpr int kUdpDrainMax = 512;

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
// nIfIndex: framed (deal_udp_data) or HTTP over UDP (deal_udp_http_data),
// taken into the queue and answered with what waits there before it
// returns. The receive thread's own loop. Not to be called while the
// receive thread runs; the reply, if any, leaves through the receiving
// socket.
void deal_udp_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData, int nLen);
void deal_udp_http_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData,
                        int nLen);
