// The command server: serves the command table of MySys_Cmd until SIGTERM
// or SIGINT, then removes the table so that clients fail at once.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/shell.h"
#include "tools/cli/cli.h"

namespace {

const char kHelp[] =
    "usage: sysinit [--command-limit-ms N]\n"
    "  --command-limit-ms  kill a command after N ms instead of ~600 s (tests)\n";

enum Key { kKeyCommandLimit = 1 };
constexpr CliOption kOptions[] = {{"command-limit-ms", kCliValue, kKeyCommandLimit}};
const CliCommand kCommand = {"sysinit", kHelp, kOptions, Cli_Count(kOptions), false, nullptr};

void static_Sysinit_Stop(int) { MySys_ServerStop(); }

}  // namespace

int main(int argc, char** argv) {
  CliScan tScan;
  Cli_Begin(&tScan, &kCommand, argc, argv);
  for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
    long nMs = strtol(Cli_Value(&tScan), nullptr, 10);
    MySys_ServerSetMaxPolls(static_cast<int>(nMs / static_cast<long>(kMySysCmdPollMs)));
  }
  if (int nExit = Cli_NoOperands(&tScan)) return nExit;
  struct sigaction tAction;
  memset(&tAction, 0, sizeof(tAction));
  tAction.sa_handler = static_Sysinit_Stop;
  sigemptyset(&tAction.sa_mask);
  sigaction(SIGTERM, &tAction, nullptr);
  sigaction(SIGINT, &tAction, nullptr);
  return SystemInit() == 0 ? 0 : 1;
}
