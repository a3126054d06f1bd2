// What camtool's commands share on the command line: the exit statuses,
// the size of a message for the user, and --time.
#pragma once

#include <stddef.h>

#include "tools/camtool/hosts.h"
#include "tools/cli/cli.h"

// Exit status: 0 success, 1 the work failed, 2 a mistake on the command line.
constexpr int kCamtoolExitFailed = 1;
constexpr int kCamtoolExitUsage = kCliExitUsage;
// A one-line message for the user.
constexpr size_t kCamtoolErrorSize = 512;

// --time SECONDS of pCommand into *pnTimeMs. 0, or -1 once the usage error
// is reported (the command then exits with kCamtoolExitUsage).
int Camtool_TimeOption(const CliCommand* pCommand, const char* pszValue, int* pnTimeMs);

// --hosts LIST of pCommand added to *ppHosts, which is allocated on first
// use (the caller releases it with COMMON_FREE). 0, or -1 once the usage
// error is reported (the command then exits with kCamtoolExitUsage).
int Camtool_HostsOption(const CliCommand* pCommand, const char* pszValue, CamHosts** ppHosts);

// SIGINT and SIGTERM call pfnOnStop (which only sets a flag); SIGPIPE is ignored.
void Camtool_CatchStop(void (*pfnOnStop)(int));
