// The update service: start-up, then the main loop for the life of the process.
#include "service/service.h"

int main() {
  Update_Service_Init();
  Update_Service_Listen(&g_tUpdateService);
  int nPass = 0;
  for (;;) Update_Service_Pass(&g_tUpdateService, &nPass);
}
