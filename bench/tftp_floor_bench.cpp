// The fastest lock-step TFTP sender this machine allows, as a bound for
// bench/tftp_bench.sh: one transfer at a time, each ACK answered by one
// send from one buffer in memory (every block carries the same bytes: the
// file's first block), the transfer's socket read in a busy loop without
// ever sleeping. What is left of a fetch's time is the client's and the
// kernel's: no server can be faster than this one by much.
//   tftp_floor_bench FILE ADDRESS PORT
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "tools/camtool/tftp_server.h"
#include "wire/byte_order.h"

namespace {

constexpr int kHeader = 4;
constexpr uint16_t kOpData = 3;
constexpr uint16_t kOpAck = 4;
// A transfer whose client says nothing for this long is dropped.
constexpr int64_t kSilenceMs = 5000;
// Busy reads between two looks at the clock.
constexpr int kPollsPerClockRead = 1024;

uint8_t g_aPacket[kHeader + kTftpMaxBlockSize];
uint8_t g_aRecv[kHeader + kTftpMaxBlockSize];

// Serves one accepted request from a socket of its own until its last ACK.
void static_Serve(const struct sockaddr_in* pLocal, const struct sockaddr_in* pPeer, const TftpRequest* pRequest,
                  int64_t nSize) {
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in tLocal = *pLocal;
  tLocal.sin_port = 0;
  if (nSock < 0 || bind(nSock, (const struct sockaddr*)&tLocal, sizeof(tLocal)) != 0) {
    if (nSock >= 0) close(nSock);
    return;
  }
  const int nBlock = pRequest->nBlockSize;
  const uint64_t nBlocks = (uint64_t)(nSize / nBlock) + 1;  // the last one short, maybe empty
  uint64_t nCurrent = 0;
  if (pRequest->nOackLen > 0) {
    sendto(nSock, pRequest->aOack, (size_t)pRequest->nOackLen, 0, (const struct sockaddr*)pPeer, sizeof(*pPeer));
  } else {
    nCurrent = 1;
    Update_PutBe16(g_aPacket, kOpData);
    Update_PutBe16(g_aPacket + 2, 1);
    int nLen = nSize < nBlock ? (int)nSize : nBlock;
    sendto(nSock, g_aPacket, (size_t)(kHeader + nLen), 0, (const struct sockaddr*)pPeer, sizeof(*pPeer));
  }
  int64_t nHeard = Common_GetTickMs();
  for (int nPolls = 0;; nPolls++) {
    ssize_t nGot = recv(nSock, g_aRecv, sizeof(g_aRecv), MSG_DONTWAIT);
    if (nGot < 0) {
      if (nPolls % kPollsPerClockRead == 0 && Common_GetTickMs() - nHeard > kSilenceMs) break;
      continue;
    }
    nHeard = Common_GetTickMs();
    if (nGot < kHeader || Update_GetBe16(g_aRecv) != kOpAck || Update_GetBe16(g_aRecv + 2) != (nCurrent & 0xffff))
      continue;
    if (nCurrent == nBlocks) break;
    nCurrent++;
    int64_t nLeft = nSize - (int64_t)(nCurrent - 1) * nBlock;
    int nLen = nLeft > nBlock ? nBlock : (int)nLeft;
    Update_PutBe16(g_aPacket, kOpData);
    Update_PutBe16(g_aPacket + 2, (uint16_t)(nCurrent & 0xffff));
    sendto(nSock, g_aPacket, (size_t)(kHeader + nLen), 0, (const struct sockaddr*)pPeer, sizeof(*pPeer));
  }
  close(nSock);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: tftp_floor_bench FILE ADDRESS PORT\n");
    return 2;
  }
  int nFd = open(argv[1], O_RDONLY);
  struct stat tStat;
  if (nFd < 0 || fstat(nFd, &tStat) != 0 || read(nFd, g_aPacket + kHeader, kTftpMaxBlockSize) < 0) {
    fprintf(stderr, "tftp_floor_bench: cannot read %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  close(nFd);
  const char* pszName = strrchr(argv[1], '/') != nullptr ? strrchr(argv[1], '/') + 1 : argv[1];
  struct sockaddr_in tLocal;
  memset(&tLocal, 0, sizeof(tLocal));
  tLocal.sin_family = AF_INET;
  tLocal.sin_port = htons((uint16_t)atoi(argv[3]));
  int nListen = socket(AF_INET, SOCK_DGRAM, 0);
  if (inet_pton(AF_INET, argv[2], &tLocal.sin_addr) != 1 || nListen < 0 ||
      bind(nListen, (const struct sockaddr*)&tLocal, sizeof(tLocal)) != 0) {
    fprintf(stderr, "tftp_floor_bench: cannot listen on %s port %s: %s\n", argv[2], argv[3], strerror(errno));
    return 1;
  }
  for (;;) {
    struct sockaddr_in tPeer;
    socklen_t nPeerLen = sizeof(tPeer);
    ssize_t nGot = recvfrom(nListen, g_aRecv, sizeof(g_aRecv), 0, (struct sockaddr*)&tPeer, &nPeerLen);
    if (nGot < 0) continue;
    TftpRequest tRequest;
    Camtool_Tftp_ParseRequest(g_aRecv, (size_t)nGot, pszName, tStat.st_size, &tRequest);
    if (tRequest.eVerdict == kTftpAccept) {
      static_Serve(&tLocal, &tPeer, &tRequest, tStat.st_size);
    } else if (tRequest.eVerdict == kTftpRefuse) {
      uint8_t aError[kHeader + 128];
      Update_PutBe16(aError, 5);
      Update_PutBe16(aError + 2, tRequest.nErrorCode);
      size_t nText = strnlen(tRequest.pszError, sizeof(aError) - kHeader - 1);
      memcpy(aError + kHeader, tRequest.pszError, nText);
      aError[kHeader + nText] = 0;
      sendto(nListen, aError, kHeader + nText + 1, 0, (const struct sockaddr*)&tPeer, sizeof(tPeer));
    }
  }
}
