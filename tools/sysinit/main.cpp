// The command server: serves the command table of MySys_Cmd until SIGTERM
// or SIGINT, then removes the table so that clients fail at once.
//
// Usage: sysinit [--command-limit-ms N]
//   --command-limit-ms  kill a command after N ms instead of ~600 s (tests)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/shell.h"

static void static_Sysinit_Stop(int) { MySys_ServerStop(); }

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--command-limit-ms") == 0 && i + 1 < argc) {
      long nMs = strtol(argv[++i], nullptr, 10);
      MySys_ServerSetMaxPolls(static_cast<int>(nMs / static_cast<long>(kMySysCmdPollMs)));
    } else {
      fprintf(stderr, "usage: %s [--command-limit-ms N]\n", argv[0]);
      return 2;
    }
  }
  struct sigaction tAction;
  memset(&tAction, 0, sizeof(tAction));
  tAction.sa_handler = static_Sysinit_Stop;
  sigemptyset(&tAction.sa_mask);
  sigaction(SIGTERM, &tAction, nullptr);
  sigaction(SIGINT, &tAction, nullptr);
  return SystemInit() == 0 ? 0 : 1;
}
