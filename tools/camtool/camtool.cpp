#include "tools/camtool/camtool.h"

#include <signal.h>
#include <string.h>

#include "common/memory.h"
#include "tools/camtool/discovery.h"

int Camtool_TimeOption(const CliCommand* pCommand, const char* pszValue, int* pnTimeMs) {
  if (Camtool_ParseTime(pszValue, pnTimeMs) == 0) return 0;
  Cli_Usage(pCommand, "--time takes seconds from 0.1 to 60, e.g. --time 5");
  return -1;
}

int Camtool_HostsOption(const CliCommand* pCommand, const char* pszValue, CamHosts** ppHosts) {
  if (*ppHosts == nullptr) *ppHosts = (CamHosts*)COMMON_CALLOC(1, sizeof(CamHosts));
  char szError[kCamtoolErrorSize];
  if (*ppHosts == nullptr) {
    Cli_Usage(pCommand, "out of memory");
    return -1;
  }
  if (Camtool_ParseHosts(pszValue, *ppHosts, szError, sizeof(szError)) == 0) return 0;
  Cli_Usage(pCommand, "%s", szError);
  return -1;
}

void Camtool_CatchStop(void (*pfnOnStop)(int)) {
  struct sigaction tAction;
  memset(&tAction, 0, sizeof(tAction));
  tAction.sa_handler = pfnOnStop;
  sigaction(SIGINT, &tAction, nullptr);
  sigaction(SIGTERM, &tAction, nullptr);
  signal(SIGPIPE, SIG_IGN);
}
