// The request server answering every request with one fixed small JSON
// reply, so that bench/tcp_bench.sh measures the server and not the
// resources behind it. Listens on port 10008 of every interface present.
#include "common/clock.h"
#include "message/json_path.h"
#include "service/service.h"
#include "wire/tcp_server.h"

namespace {

constexpr char kReply[] = "{\"Header\":{\"Code\":0},\"Data\":{\"TransModeMask\":138}}";

int static_Bench_Reply(ModuleClient* pClient, JsonNode* pRequest, JsonNode** ppReply, void* pUser) {
  (void)pClient;
  (void)pRequest;
  (void)pUser;
  *ppReply = Common_Json_Parse(kReply, nullptr, nullptr);
  return *ppReply != nullptr ? 0 : -1;
}

}  // namespace

int main() {
  Update_Service_Reset(&g_tUpdateService);
  g_tUpdateService.pfnRequest = static_Bench_Reply;
  if (Update_Tcp_Start(&g_tUpdateService) != 0) return 1;
  for (;;) Common_Sleep(1, 0);
}
