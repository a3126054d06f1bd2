// syscmd: runs one command line through the command server
// ("/root/bin/sysinit"), the way the service runs its commands, and waits
// for it to end.
//
// Usage: syscmd COMMAND-LINE
// Exit status: 0 the command ran to its end, 2 the server killed it after
// its time limit, 1 no server, table full, line too long or no answer.
#include <stdio.h>

#include "common/shell.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s COMMAND-LINE\n", argv[0]);
    return 1;
  }
  switch (MySys_Cmd(argv[1])) {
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
