// What camtool's commands share on the command line: the exit statuses,
// the size of a message for the user, --time, the camera named as a word,
// and the privileges some commands need.
#pragma once

#include <stddef.h>

#include "tools/camtool/hosts.h"
#include "tools/cli/cli.h"

// Exit status: 0 success, 1 the work failed, 2 a mistake on the command line.
constexpr int kCamtoolExitFailed = 1;
constexpr int kCamtoolExitUsage = kCliExitUsage;
// A one-line message for the user.
constexpr size_t kCamtoolErrorSize = 512;
// UDP ports below this one need root or cap_net_bind_service.
constexpr int kCamtoolFirstFreePort = 1024;

// --time SECONDS of pCommand into *pnTimeMs. 0, or -1 once the usage error
// is reported (the command then exits with kCamtoolExitUsage).
int Camtool_TimeOption(const CliCommand* pCommand, const char* pszValue, int* pnTimeMs);

// --hosts LIST of pCommand added to *ppHosts, which is allocated on first
// use (the caller releases it with COMMON_FREE). 0, or -1 once the usage
// error is reported (the command then exits with kCamtoolExitUsage).
int Camtool_HostsOption(const CliCommand* pCommand, const char* pszValue, CamHosts** ppHosts);

// SIGINT and SIGTERM call pfnOnStop (which only sets a flag); SIGPIPE is ignored.
void Camtool_CatchStop(void (*pfnOnStop)(int));

// Whether pszText names a camera: a MAC address or an IPv4 address.
bool Camtool_IsDeviceText(const char* pszText);

// What a command may need beyond an ordinary user's rights. The kernel
// decides, so each is tried, never guessed from the user id.
enum CamPrivilege {
  kCamNeedBindToDevice,  // a socket bound to one interface: root or cap_net_raw before Linux 5.7, nothing after
  kCamNeedPacketSocket,  // the ARP probe: root or cap_net_raw
  kCamNeedLowPort,       // a UDP port below kCamtoolFirstFreePort: root or cap_net_bind_service
};

// 0 when this process has ePrivilege (nPort: the port of kCamNeedLowPort);
// else one line on standard error, pszCommand first, saying what needs it
// and how to grant it (root, or setcap on this program once), and -1.
int Camtool_CheckPrivilege(const char* pszCommand, CamPrivilege ePrivilege, int nPort);
