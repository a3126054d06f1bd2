#include "tools/camtool/camtool.h"

#include "tools/camtool/discovery.h"

int Camtool_TimeOption(const CliCommand* pCommand, const char* pszValue, int* pnTimeMs) {
  if (Camtool_ParseTime(pszValue, pnTimeMs) == 0) return 0;
  Cli_Usage(pCommand, "--time takes seconds from 0.1 to 60, e.g. --time 5");
  return -1;
}
