#include "common/console_queue.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// nThreads threads each hand over nLines lines "writer T line I ...", calling
// pfnAfter(T, I) after each line when given.
void RunWriters(int nThreads, int nLines, const std::function<void(int, int)>& pfnAfter) {
  std::vector<std::thread> aThreads;
  for (int t = 0; t < nThreads; ++t) {
    aThreads.emplace_back([t, nLines, &pfnAfter] {
      for (int i = 0; i < nLines; ++i) {
        std::string s = "writer " + std::to_string(t) + " line " + std::to_string(i) + " ..........\n";
        Common_Console_Write(s.data(), s.size());
        if (pfnAfter) pfnAfter(t, i);
      }
    });
  }
  for (std::thread& t : aThreads) t.join();
}

// sOut holds every line of RunWriters(nThreads, nLines) whole, each writer's
// in its order, and nothing else.
void ExpectEachWritersLines(const std::string& sOut, int nThreads, int nLines) {
  std::vector<int> aNext(nThreads, 0);
  size_t nPos = 0;
  int nSeen = 0;
  while (nPos < sOut.size()) {
    size_t nEnd = sOut.find('\n', nPos);
    ASSERT_NE(std::string::npos, nEnd) << "a line cut short";
    int nWriter = -1, nLine = -1;
    ASSERT_EQ(2, sscanf(sOut.c_str() + nPos, "writer %d line %d ", &nWriter, &nLine)) << sOut.substr(nPos, 60);
    ASSERT_TRUE(nWriter >= 0 && nWriter < nThreads);
    EXPECT_EQ(aNext[nWriter], nLine) << "writer " << nWriter << " out of order";
    aNext[nWriter] = nLine + 1;
    nPos = nEnd + 1;
    nSeen++;
  }
  EXPECT_EQ(nThreads * nLines, nSeen);
}

// Writers on several threads at once, more than the ring holds in all: every
// line comes out whole, each thread's lines in the order it handed them
// over, and Flush returns only once all of it is out.
TEST(ConsoleQueue, KeepsEachWritersOrderAndLosesNothingPastTheRing) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;  // about 4 x 2000 x 40 bytes: several rings' worth
  testing::internal::CaptureStdout();
  RunWriters(kThreads, kLines, nullptr);
  Common_Console_Flush();
  std::string sOut = testing::internal::GetCapturedStdout();
  ExpectEachWritersLines(sOut, kThreads, kLines);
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

// Standard output on another descriptor for the life of the object: fd 1 is
// pointed at it, and put back (with stdio's buffer flushed first) at the end.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    fflush(stdout);
    m_nSaved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    Common_Console_Flush();
    dup2(m_nSaved, STDOUT_FILENO);
    close(m_nSaved);
  }

 private:
  int m_nSaved = -1;
};

// Every byte from fd until its writers are gone, read in small bites with a
// pause between them: a terminal that is slow to take the text.
std::string ReadSlowly(int fd) {
  std::string sAll;
  char aBuf[4096];
  for (;;) {
    ssize_t n = read(fd, aBuf, sizeof(aBuf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sAll;
    sAll.append(aBuf, (size_t)n);
    usleep(200);
  }
}

// Writers on several threads behind a reader far slower than they are, so the
// ring fills and they wait for room, with one text longer than the ring among
// theirs: every line whole and in its writer's order, the long text whole,
// nothing lost.
TEST(ConsoleQueue, KeepsOrderAndLosesNothingBehindASlowReader) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  int aPipe[2];
  ASSERT_EQ(0, pipe(aPipe));
  std::string sOut;
  std::thread tReader([&] { sOut = ReadSlowly(aPipe[0]); });
  const std::string sLong(kConsoleQueueBytes + 100, 'L');
  {
    StdoutTo tRedirect(aPipe[1]);
    close(aPipe[1]);
    RunWriters(kThreads, kLines, [&sLong](int t, int i) {
      if (t == 0 && i == kLines / 2) Common_Console_Write(sLong.data(), sLong.size());
    });
  }
  tReader.join();
  close(aPipe[0]);
  size_t nLong = sOut.find(sLong);
  ASSERT_NE(std::string::npos, nLong) << "the long text is not there whole";
  sOut.erase(nLong, sLong.size());
  EXPECT_EQ(std::string::npos, sOut.find('L')) << "the long text is cut";
  ExpectEachWritersLines(sOut, kThreads, kLines);
}

// What waits while the writer is held up goes out in one write(2), not one
// per line as stdio on a terminal makes (stdout is line-buffered there, as
// here): a datagram socket as standard output shows each write as one
// message. The writer is held on stdout's lock, which it takes for every write.
TEST(ConsoleQueue, WritesAllThatWaitsWithOneWrite) {
  int aSock[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, aSock));
  // Each message as it comes, so that a writer making many never waits on the socket's queue.
  std::vector<std::string> aMessages;
  std::thread tReader([&] {
    std::vector<char> aBuf(2 * kConsoleQueueBytes);
    for (ssize_t n; (n = recv(aSock[0], aBuf.data(), aBuf.size(), 0)) > 0;)
      aMessages.emplace_back(aBuf.data(), (size_t)n);
  });
  constexpr int kTexts = 1500;  // about 37 KiB of lines: several stdio buffers' worth, within the ring
  std::string sHanded;
  int nMode = isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
  {
    StdoutTo tRedirect(aSock[1]);
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    flockfile(stdout);
    for (int i = 0; i < kTexts; ++i) {
      std::string s = "Update <{\n\t\"n\":\t" + std::to_string(i) + "\n}> \n";
      Common_Console_Write(s.data(), s.size());
      sHanded += s;
    }
    funlockfile(stdout);
    Common_Console_Flush();
    setvbuf(stdout, nullptr, nMode, BUFSIZ);
  }
  close(aSock[1]);
  tReader.join();
  close(aSock[0]);
  std::string sOut;
  for (const std::string& s : aMessages) sOut += s;
  EXPECT_EQ(sHanded, sOut);
  // At most the one taken before the writer reached the lock, and the rest.
  EXPECT_LE(aMessages.size(), 2u) << "written in " << aMessages.size() << " writes";
}

// A printed text keeps its place behind what was handed over before it: it
// waits in the ring while the writer is held up, and is written at once by
// its caller when nothing waits.
TEST(ConsoleQueue, PrintKeepsItsPlaceBehindWhatWaits) {
  int aSock[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, aSock));
  std::vector<char> aBuf(kConsoleQueueBytes);
  {
    StdoutTo tRedirect(aSock[1]);
    flockfile(stdout);
    Common_Console_Write("request\n", 8);
    Common_Console_Print("log line\n", 9);
    funlockfile(stdout);
    Common_Console_Flush();
    std::string sOut;
    for (ssize_t n; (n = recv(aSock[0], aBuf.data(), aBuf.size(), MSG_DONTWAIT)) > 0;)
      sOut.append(aBuf.data(), (size_t)n);
    EXPECT_EQ("request\nlog line\n", sOut);
    // Nothing waits now: out before the call returns, with no flush.
    Common_Console_Print("at once\n", 8);
    ssize_t n = recv(aSock[0], aBuf.data(), aBuf.size(), MSG_DONTWAIT);
    EXPECT_EQ("at once\n", std::string(aBuf.data(), n > 0 ? (size_t)n : 0));
  }
  close(aSock[0]);
  close(aSock[1]);
}

// The parts of one text come out together, in order, whatever other threads
// hand over meanwhile; parts that are none or empty are skipped.
TEST(ConsoleQueue, WritesThePartsOfATextAsOne) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 1000;
  testing::internal::CaptureStdout();
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([t] {
      std::string sMiddle = std::to_string(t);
      const char* apszParts[] = {"Update <", nullptr, sMiddle.c_str(), "", "> \n"};
      const size_t anLens[] = {8, 5, sMiddle.size(), 0, 3};
      for (int i = 0; i < kTexts; ++i) Common_Console_WriteParts(apszParts, anLens, 5);
    });
  }
  for (std::thread& t : aThreads) t.join();
  Common_Console_Flush();
  std::string sOut = testing::internal::GetCapturedStdout();
  std::vector<int> aCount(kThreads, 0);
  size_t nPos = 0;
  while (nPos < sOut.size()) {
    size_t nEnd = sOut.find('\n', nPos);
    ASSERT_NE(std::string::npos, nEnd);
    std::string sLine = sOut.substr(nPos, nEnd + 1 - nPos);
    int nWriter = -1;
    ASSERT_EQ(1, sscanf(sLine.c_str(), "Update <%d> ", &nWriter)) << sLine;
    ASSERT_TRUE(nWriter >= 0 && nWriter < kThreads) << sLine;
    EXPECT_EQ("Update <" + std::to_string(nWriter) + "> \n", sLine);
    aCount[nWriter]++;
    nPos = nEnd + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kTexts, aCount[t]) << "writer " << t;
}

}  // namespace
