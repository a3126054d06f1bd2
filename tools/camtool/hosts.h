// Cameras that broadcasts do not reach (behind a router): a list of
// addresses asked one by one, by TCP to port 10008, which the service
// answers on the connection itself. The list comes from the command line
// (addresses, ranges, CIDR blocks, files; the CSV that "camtool discover
// --csv" or "camtool update --report" writes works too), and the sweep asks
// at most kHostsMaxParallel addresses at once, from one poll loop.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

// Addresses one list holds (a /20 and then some).
constexpr int kHostsMax = 4096;
// Addresses asked at the same time.
constexpr int kHostsMaxParallel = 64;
// Longest line read from a list file.
constexpr size_t kHostsLineSize = 4096;
// Longest reply taken from one address (a discovery reply is a few KiB).
constexpr uint32_t kHostsMaxReply = 64 * 1024;

// Addresses in network order, each once, in the order first given.
struct CamHosts {
  uint32_t aAddrs[kHostsMax];
  int nAddrs;
};

// Adds what pszList names to *pHosts: items separated by commas or blanks,
// each an IPv4 address (10.78.0.5), a range (10.78.0.5-10.78.0.20 or
// 10.78.0.5-20), a CIDR block (10.78.0.0/24: its hosts, without the network
// and broadcast addresses unless the prefix is 31 or 32), or the name of a
// file whose lines hold such items ('#' starts a comment). A file whose first
// line is a CSV header with a column "address" gives that column of each row.
// 0, or -1 with a one-line message for the user (what was not understood, or
// more than kHostsMax addresses).
int Camtool_ParseHosts(const char* pszList, CamHosts* pHosts, char* pszError, size_t nErrorSize);

// Adds one address (network order) unless it is there already; -1 when full.
int Camtool_AddHost(CamHosts* pHosts, uint32_t nAddr);

// A reply document's text from nAddr (network order), on the local
// interface pszIface that the connection went out of.
typedef int (*Camtool_SweepReplyFn)(const char* pszText, uint32_t nAddr, const char* pszIface, void* pUser);
// An address that gave no answer, and why (one short phrase).
typedef void (*Camtool_SweepMissFn)(uint32_t nAddr, const char* pszWhy, void* pUser);

// One sweep: pszRequest (JSON text) framed to each address in turn, each
// address given nTimeMs from its connection to its reply.
struct CamSweep;
CamSweep* Camtool_Sweep_Create(const CamHosts* pHosts, const char* pszRequest, int nTimeMs);
void Camtool_Sweep_Destroy(CamSweep* pSweep);
// Starts connections up to kHostsMaxParallel and fills aFds (room for
// kHostsMaxParallel) with what to wait for; the count. *pnWaitMs is lowered
// to the next deadline of an exchange in flight.
int Camtool_Sweep_Fds(CamSweep* pSweep, struct pollfd* aFds, int* pnWaitMs);
// After poll() on those fds (revents filled): moves each exchange on, ends
// those past their time, hands each reply to pfnReply (a non-zero result
// ends the whole sweep) and each miss to pfnMiss (may be null).
void Camtool_Sweep_Step(CamSweep* pSweep, const struct pollfd* aFds, int nFds, Camtool_SweepReplyFn pfnReply,
                        Camtool_SweepMissFn pfnMiss, void* pUser);
// True once every address has been asked and answered or missed, or a reply
// ended the sweep.
bool Camtool_Sweep_Done(const CamSweep* pSweep);

// The address as dotted text into pszOut (at least 16 bytes).
void Camtool_HostText(uint32_t nAddr, char* pszOut);
