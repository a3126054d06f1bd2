// Recursive locks: the one lock type of the program.
#pragma once

struct CommonLock;
typedef CommonLock* Common_LockHandle;

// Creates a recursive lock into *phLock, which must be null. The name is
// copied (may be null). Returns 0, or -1 when phLock is null, *phLock already
// holds a handle (left untouched) or memory runs out.
int Common_Lock_Create(Common_LockHandle* phLock, const char* pszName);

// POSIX result of the mutex call; -1 for a null or foreign handle.
int Common_Lock_Lock(Common_LockHandle hLock);
int Common_Lock_TryLock(Common_LockHandle hLock);
int Common_Lock_Unlock(Common_LockHandle hLock);

// Destroys the lock and clears *phLock. -1 when phLock or *phLock is invalid.
int Common_Lock_Destroy(Common_LockHandle* phLock);

// Holds a lock for the rest of a scope. A null handle is ignored.
class Common_LockGuard {
 public:
  explicit Common_LockGuard(Common_LockHandle hLock) : m_hLock(hLock) { Common_Lock_Lock(m_hLock); }
  ~Common_LockGuard() { Common_Lock_Unlock(m_hLock); }
  Common_LockGuard(const Common_LockGuard&) = delete;
  Common_LockGuard& operator=(const Common_LockGuard&) = delete;

 private:
  Common_LockHandle m_hLock;
};
