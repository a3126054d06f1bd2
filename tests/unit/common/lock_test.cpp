#include "common/lock.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Lock, CreateIntoHeldVariableFailsAndKeepsHandle) {
  Common_LockHandle hLock = nullptr;
  ASSERT_EQ(0, Common_Lock_Create(&hLock, "first"));
  Common_LockHandle hKept = hLock;
  EXPECT_EQ(-1, Common_Lock_Create(&hLock, "second"));
  EXPECT_EQ(hKept, hLock);
  EXPECT_EQ(-1, Common_Lock_Create(nullptr, "x"));
  EXPECT_EQ(0, Common_Lock_Destroy(&hLock));
  EXPECT_EQ(nullptr, hLock);
}

TEST(Lock, NullOrForeignHandleIsRefused) {
  EXPECT_EQ(-1, Common_Lock_Lock(nullptr));
  EXPECT_EQ(-1, Common_Lock_Unlock(nullptr));
  EXPECT_EQ(-1, Common_Lock_TryLock(nullptr));
  long aForeign[16] = {0};
  EXPECT_EQ(-1, Common_Lock_Lock(reinterpret_cast<Common_LockHandle>(aForeign)));
  Common_LockHandle hNone = nullptr;
  EXPECT_EQ(-1, Common_Lock_Destroy(&hNone));
}

TEST(Lock, IsRecursiveAndExcludesOtherThreads) {
  Common_LockHandle hLock = nullptr;
  ASSERT_EQ(0, Common_Lock_Create(&hLock, nullptr));
  ASSERT_EQ(0, Common_Lock_Lock(hLock));
  ASSERT_EQ(0, Common_Lock_Lock(hLock));  // the holder may take it again
  int nOther = -1;
  std::thread([&] { nOther = Common_Lock_TryLock(hLock); }).join();
  EXPECT_NE(0, nOther);
  EXPECT_EQ(0, Common_Lock_Unlock(hLock));
  EXPECT_EQ(0, Common_Lock_Unlock(hLock));
  std::thread([&] {
    nOther = Common_Lock_TryLock(hLock);
    if (nOther == 0) Common_Lock_Unlock(hLock);
  }).join();
  EXPECT_EQ(0, nOther);
  Common_Lock_Destroy(&hLock);
}
