// The TCP request server: listeners on port 10008 of every interface of
// ServiceInterfaces, one accept thread, and one thread per connection that
// reads one request, hands its tree to the service's request callback and
// sends the reply back. A connection speaks either HTTP/1.1 with a JSON body
// or the module frame ("qarn" header, extension bytes, JSON text and a zero
// byte), told apart by its first four bytes. Every connection carries one
// request and is closed after its reply.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/thread.h"
#include "message/http.h"
#include "wire/frame.h"
#include "wire/socket.h"
#include "wire/transport.h"

// Waits: the accept thread wakes at least once a second; a connection polls
// its socket every 10 ms while receiving and every 100 ms while a reply is
// pending.
constexpr int kTcpAcceptWaitMs = 1000;
constexpr int kTcpRecvWaitMs = 10;
constexpr int kTcpSendWaitMs = 100;

// Largest framed payload (nBodyLen) accepted. Requests are JSON documents of
// a few hundred bytes; a header announcing more closes the connection
// before anything is allocated for it.
constexpr int32_t kTcpMaxFrameBody = 64 * 1024;
// Largest HTTP body accepted: the codec refuses a larger Content-Length
// before allocating. With the head bounded by the codec's 1023-byte window,
// an HTTP request is at most 1023 + 64 KiB bytes.
constexpr int32_t kTcpMaxHttpBody = HTTP_MAX_CONTENT_LENGTH;
static_assert(kTcpMaxHttpBody == 64 * 1024, "HTTP and framed requests share one size bound");

// Connections served at once, one thread each. A camera is maintained by a
// handful of tools; 64 leaves room for a fleet tool's bursts. A connection
// over it makes room by closing the connection that has waited longest
// without a complete request (when it has been silent for at least
// kTcpEvictMinIdleMs), or is itself closed at once; both are logged.
constexpr int kTcpMaxConnections = 64;
constexpr int64_t kTcpEvictMinIdleMs = 100;
// Each connection is served by one thread of its own from accept to close.
// A thread whose connection has ended waits for the next one instead of
// ending, so a burst of connections does not pay for a thread's creation
// each: at most kTcpIdleThreads wait so, each for at most kTcpThreadIdleMs.
constexpr int kTcpIdleThreads = 16;
constexpr int kTcpThreadIdleMs = 2000;
// How long the accept thread waits for an evicted connection's slot.
constexpr int64_t kTcpEvictWaitMs = 200;
// A connection must deliver its whole request within this time of being
// accepted; silent or trickling, it is closed then. Tools send at once, and
// even a 64 KiB body needs well under a second on a LAN.
constexpr int64_t kTcpIdleTimeoutMs = 10000;
// A reply that the peer has not taken within this time is dropped with the
// connection.
constexpr int64_t kTcpSendTimeoutMs = 10000;
// Pause after an accept that failed for want of descriptors or memory, so
// that a listener that stays readable does not spin.
constexpr int kTcpAcceptRetryMs = 100;
// How long Update_Tcp_Stop waits for the server's threads to end.
constexpr int64_t kTcpStopWaitMs = 5000;

// The reply sent for a framed request answered without a reply tree.
constexpr char kTcpEmptyReply[] = "{\"Header\":{\"Code\":0}}";

// Opens every listener of pService whose aTcpSock entry is -1, after closing
// those whose interface has gone away since (even if it came back under the
// same name, its listener would never see traffic again), and
// starts the accept thread "Update_Tcp_Start" when it is not running and a
// listener is open. May be called again at any time; it then only fills
// gaps. 0, or -1 for a port outside 1..65534 or when the accept thread
// cannot be started.
int Update_Tcp_Start(UpdateService* pService);

// Ends the server: sets nStop, closes every open connection, waits (up to
// kTcpStopWaitMs) for the accept thread and the connection threads to end,
// then closes the listeners and clears hTcpThread and nStop, so that
// Update_Tcp_Start can start it anew. The service itself never stops; this
// is for tests and tools. 0, or -1 when pService is null or a thread did not
// end in time.
int Update_Tcp_Stop(UpdateService* pService);

// Number of connections being served now.
int Update_Tcp_ConnectionCount(void);
