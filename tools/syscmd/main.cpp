// syscmd: runs one command line through the command server
// ("/root/bin/sysinit"), the way the service runs its commands, and waits
// for it to end.
#include <stdio.h>

#include "common/shell.h"
#include "tools/cli/cli.h"

namespace {

const char kHelp[] =
    "usage: syscmd COMMAND-LINE\n"
    "Runs COMMAND-LINE (one argument) through the command server, the way the\n"
    "service runs its commands, and waits for it to end.\n"
    "Exit status: 0 the command ran to its end, 2 the server killed it after\n"
    "its time limit, 1 no server, table full, line too long or no answer (and\n"
    "for a usage error).\n";

// 2 is taken by the time limit.
constexpr int kSyscmdExitUsage = 1;

int static_Syscmd_Usage(const CliCommand* pCommand, const char* pszText) {
  Cli_OneLineUsage(pCommand, pszText);
  return kSyscmdExitUsage;
}

const CliCommand kCommand = {"syscmd", kHelp, nullptr, 0, false, static_Syscmd_Usage};

}  // namespace

int main(int argc, char** argv) {
  char** apszArgs = nullptr;
  int nArgs = 0;
  int nExit = Cli_ReadOperands(&kCommand, argc, argv, &apszArgs, &nArgs);
  if (nExit >= 0) return nExit;
  if (nArgs != 1) return Cli_Usage(&kCommand, "give the command line as one argument, quoted");
  switch (MySys_Cmd(apszArgs[0])) {
    case 0:
      return 0;
    case -2:
      fprintf(stderr, "syscmd: the command server killed the command after its time limit\n");
      return 2;
    default:
      fprintf(stderr, "syscmd: the command server did not run the command\n");
      return 1;
  }
}
