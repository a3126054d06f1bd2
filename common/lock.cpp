#include "common/lock.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include "common/memory.h"

struct CommonLock {
  CommonLock* pSelf;
  char* pszName;
  pthread_mutex_t tMutex;
};

static bool static_Lock_Valid(Common_LockHandle hLock) { return hLock != nullptr && hLock->pSelf == hLock; }

int Common_Lock_Create(Common_LockHandle* phLock, const char* pszName) {
  if (phLock == nullptr || *phLock != nullptr) return -1;
  // Plain heap: the memory accounting creates its own lock through here.
  CommonLock* pLock = static_cast<CommonLock*>(calloc(1, sizeof(CommonLock)));
  if (pLock == nullptr) return -1;
  if (pszName != nullptr) {
    char szTag[96];
    snprintf(szTag, sizeof(szTag), "%s_%s", "Common_Lock_Create", pszName);
    pLock->pszName = Common_Mem_Strdup(pszName, szTag, __LINE__);
    if (pLock->pszName == nullptr) {
      free(pLock);
      return -1;
    }
  }
  pthread_mutexattr_t tAttr;
  pthread_mutexattr_init(&tAttr);
  pthread_mutexattr_settype(&tAttr, PTHREAD_MUTEX_RECURSIVE);
  int nRet = pthread_mutex_init(&pLock->tMutex, &tAttr);
  pthread_mutexattr_destroy(&tAttr);
  if (nRet != 0) {
    Common_Mem_Free(pLock->pszName, "Common_Lock_Create", __LINE__);
    free(pLock);
    return -1;
  }
  pLock->pSelf = pLock;
  *phLock = pLock;
  return 0;
}

int Common_Lock_Lock(Common_LockHandle hLock) {
  if (!static_Lock_Valid(hLock)) return -1;
  return pthread_mutex_lock(&hLock->tMutex);
}

int Common_Lock_TryLock(Common_LockHandle hLock) {
  if (!static_Lock_Valid(hLock)) return -1;
  return pthread_mutex_trylock(&hLock->tMutex);
}

int Common_Lock_Unlock(Common_LockHandle hLock) {
  if (!static_Lock_Valid(hLock)) return -1;
  return pthread_mutex_unlock(&hLock->tMutex);
}

int Common_Lock_Destroy(Common_LockHandle* phLock) {
  if (phLock == nullptr || !static_Lock_Valid(*phLock)) return -1;
  CommonLock* pLock = *phLock;
  *phLock = nullptr;
  pthread_mutex_destroy(&pLock->tMutex);
  pLock->pSelf = nullptr;
  Common_Mem_Free(pLock->pszName, "Common_Lock_Destroy", __LINE__);
  free(pLock);
  return 0;
}
