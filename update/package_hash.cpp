#include "update/package_hash.h"

#include <sodium.h>
#include <string.h>

#include <atomic>
#include <new>

#include "common/memory.h"
#include "common/thread.h"
#include "wire/byte_order.h"

static_assert(kPackageHashSize == crypto_generichash_blake2b_BYTES_MAX, "BLAKE2b-512: the largest BLAKE2b digest");
static_assert(sizeof kPackageHashLeafPersonal <= crypto_generichash_blake2b_PERSONALBYTES &&
                  sizeof kPackageHashRootPersonal <= crypto_generichash_blake2b_PERSONALBYTES,
              "a personalization fits its 16 bytes");
static_assert(kPackageHashBlocks > kPackageHashWorkers, "one leaf filled while every worker hashes one");

namespace {

typedef crypto_generichash_blake2b_state State;
constexpr size_t kStateAlign = 64;

// One leaf in flight: filled by the caller, hashed by worker (index mod
// workers), taken back by the caller in leaf order.
struct Block {
  unsigned char* pData;
  size_t nLen;
  uint64_t uIndex;
  unsigned char aDigest[kPackageHashSize];
  Common_SemHandle hDone;  // posted when aDigest is ready
  bool bBusy;              // handed out and not yet taken back
};

}  // namespace

struct PackageHash {
  State* pRoot;  // the root over the leaf digests
  State* pLeaf;  // the current leaf, when the caller's thread hashes
  uint64_t uLength;
  uint64_t uLeaves;  // leaves handed out (or finished inline)
  uint64_t uTaken;   // leaves whose digest is in the root
  size_t nUsed;      // bytes in the current leaf
  bool bHave;        // the current leaf has its block (or state) ready
  bool bThreads;
  Common_ThreadHandle ahWorker[kPackageHashWorkers];
  Common_SemHandle ahWork[kPackageHashWorkers];  // one post per leaf of that worker
  Block aBlocks[kPackageHashBlocks];
  std::atomic<bool> bStop;
  unsigned char aRoom[2 * sizeof(State) + kStateAlign];
};

namespace {

struct Worker {
  PackageHash* pHash;
  int nWorker;
};

void static_Personal(const char* pszText, unsigned char* pOut) {
  memset(pOut, 0, crypto_generichash_blake2b_PERSONALBYTES);
  memcpy(pOut, pszText, strlen(pszText));
}

void static_LeafSalt(uint64_t uIndex, unsigned char* pSalt) {
  memset(pSalt, 0, crypto_generichash_blake2b_SALTBYTES);
  Update_PutLe64(pSalt, uIndex);
}

void static_LeafInit(State* pState, uint64_t uIndex) {
  unsigned char aSalt[crypto_generichash_blake2b_SALTBYTES], aPersonal[crypto_generichash_blake2b_PERSONALBYTES];
  static_LeafSalt(uIndex, aSalt);
  static_Personal(kPackageHashLeafPersonal, aPersonal);
  crypto_generichash_blake2b_init_salt_personal(pState, nullptr, 0, kPackageHashSize, aSalt, aPersonal);
}

void static_Leaf(const unsigned char* pData, size_t nLen, uint64_t uIndex, unsigned char* pDigest) {
  unsigned char aSalt[crypto_generichash_blake2b_SALTBYTES], aPersonal[crypto_generichash_blake2b_PERSONALBYTES];
  static_LeafSalt(uIndex, aSalt);
  static_Personal(kPackageHashLeafPersonal, aPersonal);
  crypto_generichash_blake2b_salt_personal(pDigest, kPackageHashSize, pData, nLen, nullptr, 0, aSalt, aPersonal);
}

int static_Hash_Worker(Common_ThreadHandle /*hThread*/, void* pUser) {
  Worker* pWorker = static_cast<Worker*>(pUser);
  PackageHash* pHash = pWorker->pHash;
  const int w = pWorker->nWorker;
  COMMON_FREE(pWorker);
  for (uint64_t k = static_cast<uint64_t>(w);; k += kPackageHashWorkers) {
    Common_Sem_Wait(pHash->ahWork[w]);
    if (pHash->bStop.load(std::memory_order_acquire)) break;
    Block& tBlock = pHash->aBlocks[k % kPackageHashBlocks];
    static_Leaf(tBlock.pData, tBlock.nLen, tBlock.uIndex, tBlock.aDigest);
    Common_Sem_Post(tBlock.hDone);
  }
  return 0;
}

// Ends the workers (every leaf handed out already taken back) and frees the
// blocks and semaphores; the caller's thread hashes from then on.
void static_Hash_StopThreads(PackageHash* pHash) {
  pHash->bStop.store(true, std::memory_order_release);
  for (int w = 0; w < kPackageHashWorkers; w++) {
    if (pHash->ahWorker[w] == nullptr) continue;
    Common_Sem_Post(pHash->ahWork[w]);
    Common_Thread_Destroy(&pHash->ahWorker[w]);
  }
  for (int w = 0; w < kPackageHashWorkers; w++) Common_Sem_Destroy(&pHash->ahWork[w]);
  for (Block& tBlock : pHash->aBlocks) {
    COMMON_FREE(tBlock.pData);
    tBlock.pData = nullptr;
    Common_Sem_Destroy(&tBlock.hDone);
  }
  pHash->bThreads = false;
}

// The workers, their semaphores and the blocks; false (nothing left
// behind) when any part cannot be had.
bool static_Hash_StartThreads(PackageHash* pHash) {
  pHash->bThreads = true;
  bool bOk = true;
  for (int w = 0; bOk && w < kPackageHashWorkers; w++) bOk = Common_Sem_Create(&pHash->ahWork[w], 0) == 0;
  for (int i = 0; bOk && i < kPackageHashBlocks; i++) {
    Block& tBlock = pHash->aBlocks[i];
    tBlock.pData = static_cast<unsigned char*>(COMMON_MALLOC(kPackageHashLeafSize));
    bOk = tBlock.pData != nullptr && Common_Sem_Create(&tBlock.hDone, 0) == 0;
  }
  for (int w = 0; bOk && w < kPackageHashWorkers; w++) {
    Worker* pWorker = static_cast<Worker*>(COMMON_MALLOC(sizeof(Worker)));
    bOk = pWorker != nullptr;
    if (!bOk) break;
    pWorker->pHash = pHash;
    pWorker->nWorker = w;
    bOk = Common_Thread_Create(&pHash->ahWorker[w], "PackageHash", 0, static_Hash_Worker, pWorker) == 0;
    if (!bOk) COMMON_FREE(pWorker);
  }
  if (!bOk) static_Hash_StopThreads(pHash);
  return bOk;
}

// Takes back the oldest leaf handed out: waits for its digest, adds it to the root.
void static_Hash_TakeBack(PackageHash* pHash, bool bToRoot) {
  Block& tBlock = pHash->aBlocks[pHash->uTaken % kPackageHashBlocks];
  Common_Sem_Wait(tBlock.hDone);
  if (bToRoot) crypto_generichash_blake2b_update(pHash->pRoot, tBlock.aDigest, sizeof tBlock.aDigest);
  tBlock.bBusy = false;
  pHash->uTaken++;
}

// Makes the current leaf ready to fill: its block free again, or its state begun.
void static_Hash_Open(PackageHash* pHash) {
  if (pHash->bThreads) {
    if (pHash->aBlocks[pHash->uLeaves % kPackageHashBlocks].bBusy) static_Hash_TakeBack(pHash, true);
  } else {
    static_LeafInit(pHash->pLeaf, pHash->uLeaves);
  }
  pHash->bHave = true;
  pHash->nUsed = 0;
}

// Ends the current leaf: hands it to its worker, or finishes it here.
void static_Hash_Close(PackageHash* pHash) {
  if (pHash->bThreads) {
    Block& tBlock = pHash->aBlocks[pHash->uLeaves % kPackageHashBlocks];
    tBlock.nLen = pHash->nUsed;
    tBlock.uIndex = pHash->uLeaves;
    tBlock.bBusy = true;
    Common_Sem_Post(pHash->ahWork[pHash->uLeaves % kPackageHashWorkers]);
  } else {
    unsigned char aDigest[kPackageHashSize];
    crypto_generichash_blake2b_final(pHash->pLeaf, aDigest, sizeof aDigest);
    crypto_generichash_blake2b_update(pHash->pRoot, aDigest, sizeof aDigest);
    pHash->uTaken++;
  }
  pHash->uLeaves++;
  pHash->bHave = false;
}

// Every leaf in the root (bToRoot), the workers ended.
void static_Hash_Finish(PackageHash* pHash, bool bToRoot) {
  if (pHash->bHave && pHash->nUsed > 0 && bToRoot) static_Hash_Close(pHash);
  pHash->bHave = false;
  if (!pHash->bThreads) return;
  while (pHash->uTaken < pHash->uLeaves) static_Hash_TakeBack(pHash, bToRoot);
  static_Hash_StopThreads(pHash);
}

void static_Hash_Release(PackageHash* pHash) {
  sodium_memzero(pHash->aRoom, sizeof pHash->aRoom);
  pHash->~PackageHash();
  COMMON_FREE(pHash);
}

}  // namespace

PackageHash* PackageHash_Begin(void) {
  if (sodium_init() < 0) return nullptr;
  void* pMem = COMMON_CALLOC(1, sizeof(PackageHash));
  if (pMem == nullptr) return nullptr;
  PackageHash* pHash = new (pMem) PackageHash();
  uintptr_t uRoom = reinterpret_cast<uintptr_t>(pHash->aRoom);
  uRoom = (uRoom + kStateAlign - 1) & ~static_cast<uintptr_t>(kStateAlign - 1);
  pHash->pRoot = reinterpret_cast<State*>(uRoom);
  pHash->pLeaf = reinterpret_cast<State*>(uRoom + sizeof(State));
  unsigned char aPersonal[crypto_generichash_blake2b_PERSONALBYTES];
  static_Personal(kPackageHashRootPersonal, aPersonal);
  crypto_generichash_blake2b_init_salt_personal(pHash->pRoot, nullptr, 0, kPackageHashSize, nullptr, aPersonal);
  static_Hash_StartThreads(pHash);
  return pHash;
}

void PackageHash_Update(PackageHash* pHash, const unsigned char* pData, size_t nLen) {
  if (pHash == nullptr) return;
  pHash->uLength += nLen;
  while (nLen > 0) {
    if (!pHash->bHave) static_Hash_Open(pHash);
    const size_t nRoom = kPackageHashLeafSize - pHash->nUsed;
    const size_t nTake = nLen < nRoom ? nLen : nRoom;
    if (pHash->bThreads) {
      memcpy(pHash->aBlocks[pHash->uLeaves % kPackageHashBlocks].pData + pHash->nUsed, pData, nTake);
    } else {
      crypto_generichash_blake2b_update(pHash->pLeaf, pData, nTake);
    }
    pHash->nUsed += nTake;
    pData += nTake;
    nLen -= nTake;
    if (pHash->nUsed == kPackageHashLeafSize) static_Hash_Close(pHash);
  }
}

int PackageHash_Final(PackageHash* pHash, unsigned char* pOut) {
  if (pHash == nullptr) return -1;
  static_Hash_Finish(pHash, true);
  unsigned char aLength[8];
  Update_PutLe64(aLength, pHash->uLength);
  crypto_generichash_blake2b_update(pHash->pRoot, aLength, sizeof aLength);
  crypto_generichash_blake2b_final(pHash->pRoot, pOut, kPackageHashSize);
  static_Hash_Release(pHash);
  return 0;
}

void PackageHash_Abort(PackageHash* pHash) {
  if (pHash == nullptr) return;
  static_Hash_Finish(pHash, false);
  static_Hash_Release(pHash);
}

uint64_t PackageHash_Length(const PackageHash* pHash) { return pHash != nullptr ? pHash->uLength : 0; }
