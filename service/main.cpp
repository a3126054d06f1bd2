// The update service: start-up, then the main loop for the life of the process.
#include <stdio.h>
#include <string.h>

#include "common/version.h"
#include "service/service.h"

int main(int argc, char** argv) {
  // The one argument read: the service itself takes none and no configuration.
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    char szLine[kVersionLineSize];
    Common_VersionLine(kUpdateProgramName, szLine, sizeof(szLine));
    printf("%s\n", szLine);
    return 0;
  }
  Update_Service_Init();
  Update_Service_Listen(&g_tUpdateService);
  int nPass = 0;
  for (;;) Update_Service_Pass(&g_tUpdateService, &nPass);
}
