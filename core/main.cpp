// The update service: start-up, then the main loop for the life of the process.
#include "core/service.h"
#include "core/tcp_server.h"
#include "modules/udp_service.h"

int main() {
  Update_Service_Init();
  Update_Udp_Start(&g_tUpdateService);
  Update_Tcp_Start(&g_tUpdateService);
  int nPass = 0;
  for (;;) {
    // The re-check pass opens listeners that are missing.
    if (Update_Service_Pass(&nPass) == 1) {
      Update_Udp_Start(&g_tUpdateService);
      Update_Tcp_Start(&g_tUpdateService);
    }
  }
}
