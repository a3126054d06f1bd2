// Batch addressing, as installers do it on a new site: the listed cameras
// get consecutive IPv4 addresses from a first one on, in the order listed,
// skipping every address that is taken on the LAN (by a camera that is not
// in the list, by any host that answers an ARP probe, by this machine, or
// reserved for the gateway), never the network or broadcast address and
// never past the subnet. The plan is complete before anything is changed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "tools/camtool/discovery.h"

// Cameras addressed in one run.
constexpr int kBatchMaxDevices = 256;
// Longest network prefix that still leaves room for hosts beside the
// network and broadcast addresses.
constexpr int kBatchMaxPrefix = 30;
// Addresses probed beyond those still needed in each round, so that a few
// taken ones do not cost another round.
constexpr int kBatchProbeSpare = 8;

// Checks the address texts of a network change, each one that is given:
// pszAddr (named pszAddrOption in messages) a host address (not 0.0.0.0,
// loopback, multicast or reserved); pszNetmask a contiguous netmask with a
// prefix of 1 to kBatchMaxPrefix; pszGateway a host address, and, with
// address and netmask, inside their subnet and not the address itself. When
// bHostInSubnet and both address and netmask are given, the address must not
// be the subnet's network or broadcast address. 0, or -1 with a one-line
// message saying what to give instead.
int Camtool_CheckNetArgs(const char* pszAddrOption, const char* pszAddr, const char* pszNetmask, const char* pszGateway,
                         bool bHostInSubnet, char* pszError, size_t nErrorSize);

// One batch: what the command line gave.
struct CamBatch {
  const char* pszIface;            // broadcast and probe on this interface only, or null
  int nTimeMs;                     // how long each exchange waits for the cameras
  const char* pszFrom;             // the first address to give
  const char* pszNetmask;          // null: that of this machine's interface in pszFrom's subnet
  const char* pszGateway;          // null: each camera keeps its gateway
  bool bPermanent;                 // through the network module, kept over a restart
  bool bDryRun;                    // show the plan, change nothing
  const char* const* apszDevices;  // each a MAC or a camera's current address
  int nDevices;                    // 1 to kBatchMaxDevices
};

// A plan: each listed camera, in the order listed, and the address it gets.
struct CamBatchPlanned {
  CamDevice tDevice;  // as the discovery found it
  char szNew[16];     // the new address
};
struct CamBatchPlan {
  CamBatchPlanned aRows[kBatchMaxDevices];
  int nRows;
  char szNetmask[16];  // the netmask every camera gets
};

// Discovers the cameras, finds each listed one and plans their addresses
// (notes on each skipped address go to pNotes), changing nothing. 0 and the
// plan, or -1 with a one-line message (a camera not found or named twice,
// no room in the subnet, ...).
int Camtool_BatchPlan(const CamBatch* pBatch, CamBatchPlan* pPlan, FILE* pNotes, char* pszError, size_t nErrorSize);
// Gives camera nRow of the plan its new address by the network-settings
// exchange and reads it back. 0, or -1 with the reason in pszError.
int Camtool_BatchApplyOne(const CamBatch* pBatch, const CamBatchPlan* pPlan, int nRow, char* pszError,
                          size_t nErrorSize);

// Discovers the cameras, finds each listed one, plans the addresses (notes
// on each skipped address go to pNotes), then changes each camera in turn
// with the network-settings exchange and reads it back, printing one table
// row per camera to pOut (MAC, serial number, old and new address, result).
// 0 when every camera reports its new address; 1 when some failed (their
// rows say why); -1 with a one-line message in pszError when nothing was
// changed (a camera not found or named twice, no room in the subnet, ...).
int Camtool_BatchAddress(const CamBatch* pBatch, FILE* pOut, FILE* pNotes, char* pszError, size_t nErrorSize);
