// The real command server of MySys_Cmd ("/root/bin/sysinit", installed by
// the sandbox; under a cross build a script that starts the emulator),
// started for one test with the test's stand-ins first on its PATH, so that
// the commands it runs ("upflash", "ifconfig", ...) find them.
#pragma once

#include <string>

#include "common/clock.h"
#include "common/shell.h"
#include "tests/support/deadline.h"
#include "tests/support/process.h"

class CommandServer {
 public:
  // Serving once a command goes through; its standard output into pszOut
  // (owner-only) when given.
  bool Start(const char* pszStubDir, const char* pszOut = nullptr) {
    std::string sPath = std::string("PATH=") + pszStubDir + ":/usr/sbin:/usr/bin:/sbin:/bin";
    char* apEnv[] = {&sPath[0], nullptr};
    testsupport::SpawnOptions tOptions;
    tOptions.pszOut = pszOut;
    tOptions.nMode = 0600;
    tOptions.bErrToo = false;
    tOptions.apEnv = apEnv;
    m_nPid = testsupport::Spawn({"/root/bin/sysinit"}, tOptions);
    if (m_nPid <= 0) return false;
    return testsupport::WaitFor([] { return MySys_Cmd("true") == 0; });
  }
  ~CommandServer() { testsupport::Stop(m_nPid); }

 private:
  pid_t m_nPid = -1;
};
