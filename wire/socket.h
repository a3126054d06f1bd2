// The transports' sockets: a listener bound to one interface of
// ServiceInterfaces, non-blocking mode, IPv4 addresses as text, and the
// renewal of a transport's listeners (one per interface) when interfaces
// come and go.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>

#include <atomic>

#include "wire/transport.h"

constexpr int kTcpListenBacklog = 20;
// Interface names are zero-padded to 16 characters in an option of 32 bytes.
constexpr int kSocketIfNameLen = 16;
constexpr int kSocketIfOptionLen = 32;
// An IPv4 address as text: "255.255.255.255" and its zero.
constexpr int kSocketAddrTextSize = 16;

// Socket for interface nIfIndex of ServiceInterfaces (bTcp 1: a listening
// TCP socket with backlog 20; 0: a UDP socket with broadcast sending on),
// bound to that interface and to the wildcard address at nPort, with
// address reuse, non-blocking. -1 for an index above 4, an interface that
// does not exist, or any failed step (the socket is closed then).
int Update_Socket_Create(int nIfIndex, int bTcp, int nPort);

// Switches nSock to non-blocking mode. 0, or -1 when its flags cannot be
// read or set.
int Update_Socket_SetNonBlocking(int nSock);

// nAddr (network order) as "%d.%d.%d.%d" in aText.
void Update_Socket_AddrText(uint32_t nAddr, char aText[kSocketAddrTextSize]);
// *pAddr for dotted pszAddr and nPort (host order). False when pszAddr is
// none or no IPv4 address; *pAddr then holds the port and no address.
bool Update_Socket_Addr(const char* pszAddr, int nPort, struct sockaddr_in* pAddr);

// The listeners of one transport: one entry per interface of
// ServiceInterfaces, and the system's index of the interface each was
// opened on. An interface that went away and came back has a new index; the
// old socket, bound to the old one, would never see its traffic again.
struct UpdateListeners {
  const char* pszKind;          // what the log lines call them: "tcp listener", "udp socket"
  int bTcp;                     // as for Update_Socket_Create
  std::atomic<int32_t>* aSock;  // kServiceInterfaceCount entries, the service record's; -1: not open
  unsigned* aIfIndex;           // kServiceInterfaceCount entries, the transport's
};

// Finds the open entries whose interface has gone away since they were
// opened. Each is handed to pfnRetire (with its index, its socket and
// pUser), which closes it when the transport's thread may be using it; with
// pfnRetire none, it is closed here and its entry set to -1. The number
// found.
typedef void (*Update_RetireFn)(int nIndex, int nSock, void* pUser);
int Update_Listeners_Retire(const UpdateListeners* pSet, Update_RetireFn pfnRetire, void* pUser);
// Opens every entry that is -1 (Update_Socket_Create at nPort) and notes its
// interface's index. The number opened.
int Update_Listeners_Open(const UpdateListeners* pSet, int nPort);

// The open entries of aSock (kServiceInterfaceCount of them) as a poll set
// for nEvents: aPoll[k] watches the socket of interface aIndex[k]. The
// number of entries filled.
int Update_Listeners_PollSet(const std::atomic<int32_t>* aSock, short nEvents,
                             struct pollfd aPoll[kServiceInterfaceCount], int aIndex[kServiceInterfaceCount]);
