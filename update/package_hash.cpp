#include "update/package_hash.h"

#include <sodium.h>
#include <string.h>

#include <atomic>
#include <new>

#include "common/memory.h"
#include "common/thread.h"

static_assert(kPackageHashSize == crypto_generichash_BYTES_MAX, "BLAKE2b-512: the largest BLAKE2b digest");
static_assert(kPackageHashBlocks >= 2, "one block filled while another is hashed");

// A bounded queue of blocks between the caller (producer) and the helper
// (consumer): hFree counts the blocks the caller may fill, hFull those the
// helper may hash, in ring order. A block of length 0 ends the helper.
struct PackageHash {
  crypto_generichash_state* pState;  // inside this record, 64-byte aligned
  uint64_t uLength;
  bool bThread;
  Common_ThreadHandle hThread;
  Common_SemHandle hFree;
  Common_SemHandle hFull;
  unsigned char* apBlock[kPackageHashBlocks];
  size_t anLen[kPackageHashBlocks];
  int nFill;     // the caller's block
  bool bHave;    // the caller holds block nFill (it took it from hFree)
  size_t nUsed;  // bytes in it
  int nTake;     // the helper's next block
  std::atomic<bool> bAbort;
  unsigned char aRoom[sizeof(crypto_generichash_state) + 64];
};

namespace {

constexpr size_t kStateAlign = 64;

int static_Hash_Thread(Common_ThreadHandle /*hThread*/, void* pUser) {
  PackageHash* pHash = static_cast<PackageHash*>(pUser);
  for (;;) {
    Common_Sem_Wait(pHash->hFull);
    const int i = pHash->nTake;
    const size_t nLen = pHash->anLen[i];
    if (nLen == 0) break;
    if (!pHash->bAbort.load(std::memory_order_relaxed)) {
      crypto_generichash_update(pHash->pState, pHash->apBlock[i], nLen);
    }
    pHash->nTake = (i + 1) % kPackageHashBlocks;
    Common_Sem_Post(pHash->hFree);
  }
  return 0;
}

void static_Hash_Release(PackageHash* pHash) {
  for (unsigned char* pBlock : pHash->apBlock) COMMON_FREE(pBlock);
  Common_Sem_Destroy(&pHash->hFree);
  Common_Sem_Destroy(&pHash->hFull);
  sodium_memzero(pHash->aRoom, sizeof pHash->aRoom);
  pHash->~PackageHash();
  COMMON_FREE(pHash);
}

// Sets up the helper and its blocks; false (nothing left behind) when any
// part cannot be had, and the caller's thread then hashes.
bool static_Hash_StartThread(PackageHash* pHash) {
  bool bOk = Common_Sem_Create(&pHash->hFree, kPackageHashBlocks) == 0 && Common_Sem_Create(&pHash->hFull, 0) == 0;
  for (int i = 0; bOk && i < kPackageHashBlocks; i++) {
    pHash->apBlock[i] = static_cast<unsigned char*>(COMMON_MALLOC(kPackageHashBlockSize));
    bOk = pHash->apBlock[i] != nullptr;
  }
  bOk = bOk && Common_Thread_Create(&pHash->hThread, "PackageHash", 0, static_Hash_Thread, pHash) == 0;
  if (bOk) return true;
  for (unsigned char*& pBlock : pHash->apBlock) {
    COMMON_FREE(pBlock);
    pBlock = nullptr;
  }
  Common_Sem_Destroy(&pHash->hFree);
  Common_Sem_Destroy(&pHash->hFull);
  return false;
}

// Hands the caller's block to the helper (nLen 0: the end mark).
void static_Hash_Hand(PackageHash* pHash, size_t nLen) {
  pHash->anLen[pHash->nFill] = nLen;
  Common_Sem_Post(pHash->hFull);
  pHash->nFill = (pHash->nFill + 1) % kPackageHashBlocks;
  pHash->bHave = false;
  pHash->nUsed = 0;
}

// Ends the helper after every full block, and the partial one, are hashed.
void static_Hash_Stop(PackageHash* pHash) {
  if (!pHash->bThread) return;
  if (pHash->bHave && pHash->nUsed > 0) static_Hash_Hand(pHash, pHash->nUsed);
  if (!pHash->bHave) Common_Sem_Wait(pHash->hFree);
  static_Hash_Hand(pHash, 0);
  Common_Thread_Destroy(&pHash->hThread);
  pHash->bThread = false;
}

}  // namespace

PackageHash* PackageHash_Begin(void) {
  if (sodium_init() < 0) return nullptr;
  void* pMem = COMMON_CALLOC(1, sizeof(PackageHash));
  if (pMem == nullptr) return nullptr;
  PackageHash* pHash = new (pMem) PackageHash();
  uintptr_t uRoom = reinterpret_cast<uintptr_t>(pHash->aRoom);
  uRoom = (uRoom + kStateAlign - 1) & ~static_cast<uintptr_t>(kStateAlign - 1);
  pHash->pState = reinterpret_cast<crypto_generichash_state*>(uRoom);
  crypto_generichash_init(pHash->pState, nullptr, 0, kPackageHashSize);
  pHash->bThread = static_Hash_StartThread(pHash);
  return pHash;
}

void PackageHash_Update(PackageHash* pHash, const unsigned char* pData, size_t nLen) {
  if (pHash == nullptr || nLen == 0) return;
  pHash->uLength += nLen;
  if (!pHash->bThread) {
    crypto_generichash_update(pHash->pState, pData, nLen);
    return;
  }
  while (nLen > 0) {
    if (!pHash->bHave) {
      Common_Sem_Wait(pHash->hFree);
      pHash->bHave = true;
      pHash->nUsed = 0;
    }
    const size_t nRoom = kPackageHashBlockSize - pHash->nUsed;
    const size_t nTake = nLen < nRoom ? nLen : nRoom;
    memcpy(pHash->apBlock[pHash->nFill] + pHash->nUsed, pData, nTake);
    pHash->nUsed += nTake;
    pData += nTake;
    nLen -= nTake;
    if (pHash->nUsed == kPackageHashBlockSize) static_Hash_Hand(pHash, kPackageHashBlockSize);
  }
}

int PackageHash_Final(PackageHash* pHash, unsigned char* pOut) {
  if (pHash == nullptr) return -1;
  static_Hash_Stop(pHash);
  crypto_generichash_final(pHash->pState, pOut, kPackageHashSize);
  static_Hash_Release(pHash);
  return 0;
}

void PackageHash_Abort(PackageHash* pHash) {
  if (pHash == nullptr) return;
  pHash->bAbort = true;
  static_Hash_Stop(pHash);
  static_Hash_Release(pHash);
}

uint64_t PackageHash_Length(const PackageHash* pHash) { return pHash != nullptr ? pHash->uLength : 0; }
