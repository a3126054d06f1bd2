// Changes to one camera named by its MAC address, all by UDP broadcast (the
// camera may sit in another subnet): its customer serial number, a MAC
// address, its IPv4 settings. Each change is followed by a discovery that
// reads the new state back.
#pragma once

#include <stddef.h>

#include "tools/camtool/discovery.h"

// Longest customer serial number sent (printable ASCII).
constexpr size_t kConfigMaxCustomerSN = 63;
// The camera interface a MAC change applies to unless another is named.
constexpr const char* kConfigDefaultEth = "eth0";

// "aa:bb:cc:dd:ee:ff" (':' or '-' between, any letter case) into lower case
// with ':' in pszOut (at least 18 bytes). 0, or -1 when it is no MAC address.
int Camtool_ParseMac(const char* pszText, char* pszOut);

// A customer serial number the camera takes: 1 to kConfigMaxCustomerSN
// printable ASCII characters. 0, or -1.
int Camtool_CheckCustomerSN(const char* pszText);
// A new MAC for a camera: a MAC address (normalised into pszOut, 18 bytes)
// that is not a group (multicast) address. 0, or -1 with what to give
// instead in pszError.
int Camtool_CheckNewMac(const char* pszText, char* pszOut, char* pszError, size_t nErrorSize);

// The camera that pszDevice names in pList: by MAC (any letter case, ':' or
// '-'), or by its current address when exactly one camera has it. Its index
// in *pnIndex; -1 with a one-line message (none or several answer, or it
// reports no MAC) otherwise. nTimeMs is the discovery's, for the message.
int Camtool_FindDevice(const CamDeviceList* pList, const char* pszDevice, int nTimeMs, int* pnIndex, char* pszError,
                       size_t nErrorSize);
// pszDevice as a MAC into pszMac (18 bytes): a MAC is taken as it is; an
// address is looked up by a discovery on pszIface (and at the addresses of
// pHosts, which may be null). 0, or -1 with the message.
int Camtool_ResolveDevice(const char* pszIface, const CamHosts* pHosts, int nTimeMs, const char* pszDevice,
                          char* pszMac, char* pszError, size_t nErrorSize);

// The parameters of one change; only those of its kind are read.
struct CamChange {
  const char* pszIface;    // broadcast on this interface only, or null
  const CamHosts* pHosts;  // setsn, setmac: also asked by unicast at these addresses, or null
  int nTimeMs;             // how long each exchange waits for the camera
  const char* pszMac;      // the camera, normalised by Camtool_ParseMac
  const char* pszCustomerSN;
  const char* pszEth;     // setmac: the camera's interface
  const char* pszNewMac;  // setmac: normalised
  const char* pszIpv4;    // netconfig: each may be null (not changed)
  const char* pszNetmask;
  const char* pszGateway;
  bool bPermanent;  // netconfig: through the network module, kept over a restart
  bool bForce;      // netconfig: set the address even when another host answers for it
};

// Each runs the change and reads the camera back into *pAfter. 0 when the
// camera accepted it and reports the new state; -1 with a one-line message
// in pszError otherwise (no such camera, refused, or a state that differs;
// *pAfter then holds what was read, when anything was). Camtool_SetMac
// gives 1, with a note in pszError, when the camera accepted the address
// but still answers with the old one (it applies it when its network
// restarts). Camtool_NetConfig first finds the camera and, unless bForce,
// refuses a new address that this machine or another host on the camera's
// LAN (asked by ARP probe) already has.
int Camtool_SetCustomerSN(const CamChange* pChange, CamDevice* pAfter, char* pszError, size_t nErrorSize);
int Camtool_SetMac(const CamChange* pChange, CamDevice* pAfter, char* pszError, size_t nErrorSize);
int Camtool_NetConfig(const CamChange* pChange, CamDevice* pAfter, char* pszError, size_t nErrorSize);
