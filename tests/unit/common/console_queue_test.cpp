#include "common/console_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Writers on several threads at once, more than the ring holds in all: every
// line comes out whole, each thread's lines in the order it handed them
// over, and Flush returns only once all of it is out.
TEST(ConsoleQueue, KeepsEachWritersOrderAndLosesNothingPastTheRing) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;  // about 4 x 2000 x 40 bytes: several rings' worth
  testing::internal::CaptureStdout();
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string s = "writer " + std::to_string(t) + " line " + std::to_string(i) + " ..........\n";
        Common_Console_Write(s.data(), s.size());
      }
    });
  }
  for (std::thread& t : aThreads) t.join();
  Common_Console_Flush();
  std::string sOut = testing::internal::GetCapturedStdout();
  std::vector<int> aNext(kThreads, 0);
  size_t nPos = 0;
  int nLines = 0;
  while (nPos < sOut.size()) {
    size_t nEnd = sOut.find('\n', nPos);
    ASSERT_NE(std::string::npos, nEnd) << "a line cut short";
    int nWriter = -1, nLine = -1;
    ASSERT_EQ(2, sscanf(sOut.c_str() + nPos, "writer %d line %d ", &nWriter, &nLine)) << sOut.substr(nPos, 60);
    ASSERT_TRUE(nWriter >= 0 && nWriter < kThreads);
    EXPECT_EQ(aNext[nWriter], nLine) << "writer " << nWriter << " out of order";
    aNext[nWriter] = nLine + 1;
    nPos = nEnd + 1;
    nLines++;
  }
  EXPECT_EQ(kThreads * kLines, nLines);
}

// A text longer than the ring is written whole, after what was handed over before it.
TEST(ConsoleQueue, WritesTextLongerThanTheRingAfterWhatWaits) {
  testing::internal::CaptureStdout();
  Common_Console_Write("first\n", 6);
  std::string sLong(kConsoleQueueBytes + 100, 'x');
  Common_Console_Write(sLong.data(), sLong.size());
  Common_Console_Write("last\n", 5);
  Common_Console_Flush();
  EXPECT_EQ("first\n" + sLong + "last\n", testing::internal::GetCapturedStdout());
}

}  // namespace
