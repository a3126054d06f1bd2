// Sockets, socket addresses and the IPv4 state of a local interface.
//
// Texts returned through out-parameters are heap blocks from the tagged
// allocator (tagged with the operation's name), owned by the caller and
// released with COMMON_FREE. An out-parameter whose value is not found is
// left untouched: initialise it to null.
#pragma once

#include <stddef.h>

// Size of an address, netmask or MAC text block (at most 64 characters).
constexpr size_t COMMON_NET_ADDR_SIZE = 65;
// Size of a gateway text block (at most 129 characters).
constexpr size_t COMMON_NET_GATEWAY_SIZE = 130;
// Longest line of "ip route" output read as one line.
constexpr size_t COMMON_NET_ROUTE_LINE_MAX = 511;
// The command whose output names the default gateways.
constexpr const char* COMMON_NET_ROUTE_CMD = "ip route";

// Socket descriptor; -1 on failure ("socket fail! ..." logged).
int Common_Socket_Open(int nFamily, int nType, int nProtocol);
// As Common_File_Close: descriptors below 2 are refused with -1.
int Common_Socket_Close(int nFd);
// 1 when nFd is 2 or more and is open in this process; else 0.
int Common_Socket_IsValid(int nFd);

// Reads the IPv4 state of interface pszIfName (nUnused is ignored):
//   *ppszAddr    dotted address; left untouched when it has none;
//   *ppszNetmask dotted netmask; left untouched when it has no address;
//   *ppszGateway the default gateway: that of the default route through the
//                interface, else that of the last default route; untouched
//                when there is no default route;
//   *ppszMac     "xx:xx:xx:xx:xx:xx", lower case.
// Each out-parameter may be null (not wanted). Returns 0, or -1 when no
// socket can be had or the interface cannot be queried (no such interface);
// values already filled stay filled then.
int Common_GetLocalNetInfo(const char* pszIfName, int nUnused, char** ppszAddr, char** ppszNetmask, char** ppszGateway,
                           char** ppszMac);

// The local (GetLocalIP) or peer (GetRemoteIP) address of socket nFd:
// *ppszAddr its text, *pnPort its port in host order, *pbIpv6 1 for IPv6 and
// 0 for IPv4. Each out-parameter may be null. 0, or -1 for a negative socket,
// a failed query, a socket that is neither IPv4 nor IPv6, or no memory.
int Common_GetLocalIP(int nFd, char** ppszAddr, int* pnPort, int* pbIpv6);
int Common_GetRemoteIP(int nFd, char** ppszAddr, int* pnPort, int* pbIpv6);

// 1 when pszIp is a valid address text of the family (bIpv6 0: IPv4, else
// IPv6); 0 otherwise or for a null text.
int Common_IsValidIp(const char* pszIp, int bIpv6);
