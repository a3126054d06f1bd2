// camtool's TFTP server: read requests of one file only, octet mode, with
// the option extension (block size, transfer size, time-out), many clients
// at once in a few threads. Each transfer has a socket (its TID) of its own.
// Block numbers roll over from 65535 to 0, so files of any size are served.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

constexpr int kTftpDefaultPort = 69;
constexpr int kTftpDefaultBlockSize = 512;
// Block sizes a client may ask for; larger requests get the largest.
constexpr int kTftpMinBlockSize = 8;
constexpr int kTftpMaxBlockSize = 65464;
// Retransmission: the time a DATA (or OACK) waits for its ACK, unless the
// client asks for another with the time-out option, and the resends before
// a transfer is given up. The first packet of a transfer is not resent by
// the server: without its ACK within the time-out the transfer ends (a
// client that lost it asks again, and its repeated request is answered
// with that packet).
constexpr int kTftpDefaultTimeoutMs = 1000;
constexpr int kTftpMinTimeoutSec = 1;
constexpr int kTftpMaxTimeoutSec = 255;
constexpr int kTftpMaxRetries = 5;
// Transfers served at once; a read request beyond this is refused (and the
// cameras' busybox tftp does not retry), so it matches the cameras one
// `camtool update` run takes. Buffers exist only while a transfer runs.
constexpr int kTftpMaxTransfers = 256;
// Transfers one client address may hold at once: a host that sends read
// requests it never acknowledges takes at most half the slots, for one
// time-out. A camera fetches once; loopback tests run a fleet's 100
// clients from one address.
constexpr int kTftpMaxTransfersPerClient = kTftpMaxTransfers / 2;
// How often a running server looks at its stop flag.
constexpr int kTftpStopPollMs = 200;

// The OACK a request's options are answered with fits in this many bytes;
// an option that would not fit is left out.
constexpr int kTftpOackSize = 512;

// What the server does with a datagram sent to its listening port.
enum TftpVerdict {
  kTftpIgnore,  // nothing (too short, or an ERROR packet)
  kTftpRefuse,  // an ERROR packet back: nErrorCode, pszError
  kTftpAccept,  // a read transfer of the file served
};

struct TftpRequest {
  TftpVerdict eVerdict;
  uint16_t nErrorCode;           // kTftpRefuse: the TFTP error code
  const char* pszError;          // and its text, a constant
  int nBlockSize;                // kTftpAccept: the transfer's block size
  int nTimeoutMs;                // and retransmission time-out
  uint8_t aOack[kTftpOackSize];  // the OACK packet, opcode first, when nOackLen > 0
  int nOackLen;                  // 0: no option taken; DATA block 1 answers the request
};

// Reads one datagram of a client (pData, nLen bytes; no byte past them is
// read) as the server answers it: only a read request of pszName (a leading
// "/" allowed) in octet mode is accepted, with the options the server takes
// (blksize, tsize, answered with nFileSize, and timeout). Untrusted input:
// any bytes give one of the three verdicts.
void Camtool_Tftp_ParseRequest(const uint8_t* pData, size_t nLen, const char* pszName, int64_t nFileSize,
                               TftpRequest* pRequest);

struct TftpServer;

struct TftpServerConfig {
  const char* pszFile;     // the file served (opened once, at create)
  const char* pszName;     // the name clients ask for; null: the file's base name
  const char* pszIface;    // bind to this interface (its IPv4 address), or null
  const char* pszAddress;  // bind to this IPv4 address, or null (every address, or the interface's)
  int nPort;               // 0 picks a free port
};

// Opens the file and the listening socket. The server, or null with a
// one-line message for the user in pszError.
TftpServer* Camtool_Tftp_Create(const TftpServerConfig* pConfig, char* pszError, size_t nErrorSize);
// The port the server listens on.
int Camtool_Tftp_Port(const TftpServer* pServer);
// Serves until *pnStop becomes non-zero (noticed within kTftpStopPollMs).
// The calling thread takes the requests and, with kTftpLoops - 1 threads
// started here (and joined before it returns), serves the transfers, each
// waiting on the sockets that are ready (epoll) whatever their number.
// While a thread has one or two clients that answer within microseconds
// (loopback, a fast link) it polls without sleeping between their blocks,
// so it keeps a core busy; with more at once it never spins.
// 0, or -1 when the server cannot wait on its sockets.
int Camtool_Tftp_Run(TftpServer* pServer, volatile sig_atomic_t* pnStop);
// Transfers finished whole, and transfers ended early (errors, time-outs).
void Camtool_Tftp_Counts(const TftpServer* pServer, int64_t* pnDone, int64_t* pnFailed);
// Bytes of the file that the client at IPv4 address nAddr (network order)
// has acknowledged in its latest transfer, or -1 when it has asked for none.
// May be called from another thread while the server runs.
int64_t Camtool_Tftp_PeerProgress(const TftpServer* pServer, uint32_t nAddr);
// Closes every socket and the file and releases the server.
void Camtool_Tftp_Destroy(TftpServer* pServer);
