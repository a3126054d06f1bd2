// Replies from the LAN as camtool's discovery reads them: datagrams from
// the service's port, from a handful of senders on two interfaces, fed to
// its reassembler, and every reply it completes parsed as a discovery reply.
// Whatever the bytes: the table of partial replies stays consistent and
// within its bounds, every reply handed on is a terminated text of at most
// the largest reply, and nothing is left behind once the reassembler goes.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "fuzz/datagram_records.h"
#include "tools/camtool/discovery.h"
#include "wire/fragments.h"

namespace {

constexpr uint32_t kFuzzSenders = 6;
constexpr int kFuzzIfIndexes[] = {2, 3};  // as if_nametoindex gives them

void static_Fuzz_Reply(const char* pszText, uint32_t nAddr, uint16_t nPort, int nIfIndex, void* pUser) {
  (void)pUser;
  if (pszText == nullptr || strnlen(pszText, kDiscoverMaxReplyTotal + 1) > kDiscoverMaxReplyTotal) abort();
  if (nPort != htons(kDiscoverServicePort) || (nIfIndex != kFuzzIfIndexes[0] && nIfIndex != kFuzzIfIndexes[1])) {
    abort();
  }
  // As camtool takes it: each field of the device cut to its size.
  CamDevice tDevice;
  if (Camtool_ParseDiscoveryReply(pszText, nAddr, "eth0", &tDevice) != 0) return;
  for (const char* psz : {tDevice.szAddress, tDevice.szMac, tDevice.szSerial, tDevice.szModel, tDevice.szVersion,
                          tDevice.szCustomerSN, tDevice.szNetmask, tDevice.szGateway}) {
    if (strnlen(psz, kDiscoverFieldSize) >= kDiscoverFieldSize) abort();
  }
}

}  // namespace

// Input: records of a sender byte, a two-byte length and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  CamReassembler* pReasm = Camtool_Reassembler_Create();
  if (pReasm == nullptr) return 0;
  Fuzz_ForEachDatagram(pData, nSize, [pReasm](uint8_t nByte, const char* pDatagram, int nLen) {
    uint32_t nSender = nByte % kFuzzSenders;
    uint32_t nAddr = htonl(0x0a4d000b + nSender / 2);  // 10.77.0.11 and on
    int nIfIndex = kFuzzIfIndexes[nSender % 2];
    Camtool_Reassembler_Feed(pReasm, reinterpret_cast<const uint8_t*>(pDatagram), nLen, nAddr,
                             htons(kDiscoverServicePort), nIfIndex, static_Fuzz_Reply, nullptr);
    const FragTable* pTable = Camtool_Reassembler_Table(pReasm);
    if (Update_Frag_Check(pTable) != 0 || Update_Frag_InUse(pTable) > kDiscoverMaxPartials) abort();
  });
  Camtool_Reassembler_Destroy(pReasm);
  return 0;
}
