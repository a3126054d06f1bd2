// Random datagrams from a handful of senders, as the UDP receive thread
// hands them on: framed requests, fragment series and HTTP over UDP. The
// partial-message table must stay consistent and within its bounds, and
// nothing may be left behind once the service is shut down.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/datagram_records.h"
#include "message/json_path.h"
#include "wire/udp_server.h"

namespace {

constexpr size_t kFuzzSenders = 10;

// Answers every request, so that the reply path (print, destination) runs
// too; with no socket open nothing is sent.
int static_Fuzz_Callback(ModuleClient*, JsonNode* pRequest, JsonNode** ppReply, void*) {
  if (pRequest == nullptr) return -1;
  JsonNode* pReply = Common_Json_Duplicate(pRequest, 1);
  *ppReply = pReply;
  return 0;
}

void static_Fuzz_Check(const UpdateService& tService) {
  const FragTable* pParts = Update_Udp_Parts(&tService);
  if (pParts != nullptr && Update_Frag_Check(pParts) != 0) abort();
}

}  // namespace

// Input: records of a sender byte, a two-byte length and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static UpdateService tService;
  Update_Service_Reset(&tService);
  tService.pfnRequest = static_Fuzz_Callback;
  Fuzz_ForEachDatagram(pData, nSize, [](uint8_t nByte, const char* pDatagram, int nLen) {
    uint32_t nSender = nByte % kFuzzSenders;
    uint32_t nAddr = 0x0100007f;  // 127.0.0.1, network order
    uint16_t nPort = (uint16_t)(40000 + nSender);
    if (nLen > 3 && memcmp(pDatagram, "qarn", 4) != 0) {
      deal_udp_http_data(&tService, kServiceInterfaceLo, nAddr, nPort, pDatagram, nLen);
    } else {
      deal_udp_data(&tService, (int)(nSender % 2) * kServiceInterfaceLo, nAddr, nPort, pDatagram, nLen);
    }
    static_Fuzz_Check(tService);
  });
  if (Update_Udp_Shutdown(&tService) != 0 || Update_Udp_Parts(&tService) != nullptr) abort();
  return 0;
}
