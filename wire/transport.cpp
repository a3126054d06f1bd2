#include "wire/transport.h"

#include <string.h>

int Update_Service_Reset(UpdateService* pService) {
  if (pService == nullptr) return -1;
  // The atomics are plain words: zeroing the whole record starts every field
  // that is not set below at zero or none.
  memset(static_cast<void*>(pService), 0, sizeof(*pService));
  pService->nTcpPort = kUpdateServicePort;
  pService->nUdpPort = kUpdateServicePort;
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    pService->aTcpSock[i] = -1;
    pService->aUdpSock[i] = -1;
  }
  return 0;
}
