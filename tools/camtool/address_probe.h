// Is an IPv4 address taken on the LAN? Asked the way hosts ask before they
// take one themselves: ARP probes (sender address 0.0.0.0) broadcast through
// a packet socket on one interface, and any host that answers for the
// address, or probes for it at the same time, holds it. Many addresses are
// probed at once, so a range is checked in one round.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Probes sent per address, the gap between them, and how long answers are
// awaited after the last one. Hosts answer within milliseconds; three probes
// ride out a lost frame.
constexpr int kProbeCount = 3;
constexpr int kProbeIntervalMs = 100;
constexpr int kProbeWaitMs = 400;
// Addresses probed in one round (at most kProbeCount frames each).
constexpr int kProbeMaxBatch = 256;
// MAC text "xx:xx:xx:xx:xx:xx" with its terminator.
constexpr size_t kProbeMacSize = 18;

// One address to probe and what came of it.
struct CamProbe {
  uint32_t nAddr;             // network order
  bool bInUse;                // some host other than the ignored ones answered for it
  char szMac[kProbeMacSize];  // the first such host's MAC, when bInUse
};

// Probes each of aProbes[0..nProbes) (at most kProbeMaxBatch) on interface
// pszIface and fills bInUse and szMac. Answers from a MAC in apszIgnore
// (nIgnore texts, normalised lower case with ':') do not count: those hosts
// are about to give the address up or keep it. Needs the right to open a
// packet socket (root). 0, or -1 with a one-line message for the user in
// pszError (no such interface, no MAC on it, no right to open the socket).
int Camtool_ProbeAddresses(const char* pszIface, CamProbe* aProbes, int nProbes, const char* const* apszIgnore,
                           int nIgnore, char* pszError, size_t nErrorSize);

// 1 when nAddr (network order) is an IPv4 address of this machine, on any
// interface; our own probes never draw an answer from ourselves.
int Camtool_IsLocalAddress(uint32_t nAddr);

// 1 when interface pszIface is up, 0 when it is down, -1 when there is none.
int Camtool_IfaceIsUp(const char* pszIface);
