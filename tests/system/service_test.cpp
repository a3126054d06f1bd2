// The real service binary, started as on the camera: its start-up log and
// the pace of its main loop, with nothing answering on the module port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/clock.h"

extern char** environ;

namespace {

constexpr const char* kLogPath = "/tmp/update-service-test.log";
constexpr int64_t kStartupWaitMs = 3000;
constexpr int kMeasuredPasses = 10;
constexpr int64_t kPollMs = 5;

std::string ReadFile(const std::string& sPath) {
  std::ifstream tIn(sPath);
  std::stringstream tText;
  tText << tIn.rdbuf();
  return tText.str();
}

// Voluntary context switches of the main thread: the loop's only blocking
// call is its one-second sleep, so this counts its passes.
long MainThreadSwitches(pid_t nPid) {
  std::istringstream tStatus(ReadFile("/proc/" + std::to_string(nPid) + "/task/" + std::to_string(nPid) + "/status"));
  std::string sLine;
  while (std::getline(tStatus, sLine)) {
    if (sLine.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(sLine.substr(24));
  }
  return -1;
}

// Waits for the next change of the counter; returns it and its time.
long NextPass(pid_t nPid, long nFrom, int64_t* pnAtMs) {
  int64_t nDeadline = Common_GetTickMs() + 5000;
  for (;;) {
    long nNow = MainThreadSwitches(nPid);
    if (nNow != nFrom || Common_GetTickMs() > nDeadline) {
      *pnAtMs = Common_GetTickMs();
      return nNow;
    }
    usleep(kPollMs * 1000);
  }
}

class ServiceBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sBinary = std::string(CAM_BINARY_DIR) + "/bin/update";
    ASSERT_EQ(0, access(sBinary.c_str(), X_OK)) << sBinary;
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_addopen(&tActions, 1, kLogPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&tActions, 1, 2);
    char* apArgv[] = {const_cast<char*>(sBinary.c_str()), nullptr};
    ASSERT_EQ(0, posix_spawn(&m_nPid, sBinary.c_str(), &tActions, nullptr, apArgv, environ));
    posix_spawn_file_actions_destroy(&tActions);
  }
  void TearDown() override {
    if (m_nPid <= 0) return;
    kill(m_nPid, SIGTERM);
    int nStatus = 0;
    waitpid(m_nPid, &nStatus, 0);
    // No handlers: the service ends only when it is killed.
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << nStatus;
  }
  bool Running() {
    int nStatus = 0;
    return waitpid(m_nPid, &nStatus, WNOHANG) == 0;
  }
  std::string WaitForLog(const std::string& sText) {
    int64_t nDeadline = Common_GetTickMs() + kStartupWaitMs;
    std::string sLog;
    while (Common_GetTickMs() < nDeadline) {
      sLog = ReadFile(kLogPath);
      if (sLog.find(sText) != std::string::npos) break;
      usleep(20 * 1000);
    }
    return sLog;
  }
  pid_t m_nPid = -1;
};

TEST_F(ServiceBinaryTest, LogsItsStartUpThroughTheUpdateLogger) {
  std::string sLog = WaitForLog("update service started");
  ASSERT_NE(std::string::npos, sLog.find("update service started: tcp port 10008, udp port 10008\n")) << sLog;
  // Coloured console line of the default logger "Update", on the main thread.
  std::string sPrefix = "[INFO ](000000.";
  size_t nAt = sLog.find(sPrefix);
  ASSERT_NE(std::string::npos, nAt) << sLog;
  EXPECT_EQ(0u, sLog.find("\33[0m"));  // information colour
  std::string sThread = ") - [Update] [update:" + std::to_string(m_nPid) + "] Update_Service_Init/";
  EXPECT_NE(std::string::npos, sLog.find(sThread, nAt)) << sLog;
  EXPECT_EQ(sLog.size() - 4, sLog.rfind("\33[0m"));
  EXPECT_TRUE(Running());
}

// Nothing listens on 127.0.0.1:10009 in the sandbox: the loop keeps its pace.
TEST_F(ServiceBinaryTest, MainLoopTurnsOnceASecond) {
  WaitForLog("update service started");
  ASSERT_TRUE(Running());
  int64_t nStartMs = 0, nEndMs = 0;
  long nFirst = NextPass(m_nPid, MainThreadSwitches(m_nPid), &nStartMs);
  ASSERT_GE(nFirst, 0);
  long nLast = nFirst;
  while (nLast - nFirst < kMeasuredPasses) {
    long nNext = NextPass(m_nPid, nLast, &nEndMs);
    ASSERT_GT(nNext, nLast) << "the main loop stopped turning";
    nLast = nNext;
  }
  double dSeconds = static_cast<double>(nEndMs - nStartMs) / 1000.0;
  double dRate = static_cast<double>(nLast - nFirst) / dSeconds;
  RecordProperty("passes", static_cast<int>(nLast - nFirst));
  RecordProperty("elapsed_ms", static_cast<int>(nEndMs - nStartMs));
  printf("main loop: %ld passes in %.3f s = %.3f passes/s\n", nLast - nFirst, dSeconds, dRate);
  EXPECT_GE(dRate, 0.9);
  EXPECT_LE(dRate, 1.1);
  EXPECT_TRUE(Running());
}

}  // namespace
