// The real command server of MySys_Cmd ("/root/bin/sysinit", installed by
// the sandbox), started for one test with the test stand-ins first on its
// PATH, so that the commands it runs ("upflash", ...) find them.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "common/clock.h"
#include "common/shell.h"

class CommandServer {
 public:
  bool Start(const char* pszStubDir) {
    std::string sPath = std::string("PATH=") + pszStubDir + ":/usr/sbin:/usr/bin:/sbin:/bin";
    char* apEnv[] = {&sPath[0], nullptr};
    char szServer[] = "/root/bin/sysinit";
    char* apArgv[] = {szServer, nullptr};
    if (posix_spawn(&m_nPid, szServer, nullptr, nullptr, apArgv, apEnv) != 0) return false;
    for (int i = 0; i < 200; i++) {
      if (MySys_Cmd("true") == 0) return true;
      Common_Sleep(0, 20000);
    }
    return false;
  }
  ~CommandServer() {
    if (m_nPid <= 0) return;
    kill(m_nPid, SIGTERM);
    int nStatus = 0;
    waitpid(m_nPid, &nStatus, 0);
  }

 private:
  pid_t m_nPid = -1;
};
