// Child programs for tests (the service, the module simulator, the command
// server, TFTP and FTP servers): started with posix_spawn, their output to
// a file or descriptor, optionally in a process group of their own; waited
// for until they listen; stopped and reaped.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/clock.h"

extern char** environ;

namespace testsupport {

struct SpawnOptions {
  const char* pszOut = nullptr;  // standard output into this file (created); null: inherited
  bool bAppend = false;          // add to pszOut instead of emptying it
  mode_t nMode = 0644;           // of pszOut when it is created
  bool bErrToo = true;           // standard error where standard output goes (pszOut or fdOut)
  int fdOut = -1;                // standard output onto this descriptor instead
  bool bOwnGroup = false;        // a process group of its own: kill(-pid) reaches its children too
  char* const* apEnv = nullptr;  // the environment; null: this process's
};

// Starts aArgs[0] (a path) with the arguments aArgs; its pid, or -1 when it
// could not be started.
inline pid_t Spawn(const std::vector<std::string>& aArgs, const SpawnOptions& tOptions = SpawnOptions()) {
  std::vector<char*> apArgv;
  for (const std::string& s : aArgs) apArgv.push_back(const_cast<char*>(s.c_str()));
  apArgv.push_back(nullptr);
  posix_spawn_file_actions_t tActions;
  posix_spawn_file_actions_init(&tActions);
  if (tOptions.pszOut != nullptr)
    posix_spawn_file_actions_addopen(&tActions, 1, tOptions.pszOut,
                                     O_WRONLY | O_CREAT | (tOptions.bAppend ? O_APPEND : O_TRUNC), tOptions.nMode);
  else if (tOptions.fdOut >= 0)
    posix_spawn_file_actions_adddup2(&tActions, tOptions.fdOut, 1);
  if (tOptions.bErrToo && (tOptions.pszOut != nullptr || tOptions.fdOut >= 0))
    posix_spawn_file_actions_adddup2(&tActions, 1, 2);
  posix_spawnattr_t tAttr;
  posix_spawnattr_init(&tAttr);
  if (tOptions.bOwnGroup) {
    posix_spawnattr_setflags(&tAttr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&tAttr, 0);
  }
  pid_t nPid = -1;
  char* const* apEnv = tOptions.apEnv != nullptr ? tOptions.apEnv : environ;
  if (posix_spawn(&nPid, apArgv[0], &tActions, &tAttr, apArgv.data(), apEnv) != 0) nPid = -1;
  posix_spawn_file_actions_destroy(&tActions);
  posix_spawnattr_destroy(&tAttr);
  return nPid;
}

// Starts aArgs[0] with its standard output and error into the file pszLog.
inline pid_t SpawnLogged(const std::vector<std::string>& aArgs, const char* pszLog) {
  SpawnOptions tOptions;
  tOptions.pszOut = pszLog;
  return Spawn(aArgs, tOptions);
}

// Sends nSignal to nPid (a positive pid) and reaps it; its wait status, or
// -1 for no process.
inline int Stop(pid_t nPid, int nSignal = SIGTERM) {
  if (nPid <= 0) return -1;
  kill(nPid, nSignal);
  int nStatus = 0;
  while (waitpid(nPid, &nStatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return nStatus;
}

// Waits up to nWaitMs until pszAddr:nPort (TCP) takes a connection, trying
// every 10 ms. 1 once it does; 0 when the time runs out; -1 when process
// nPid (when positive) ended first, which is then reaped.
inline int WaitUntilListening(pid_t nPid, const char* pszAddr, int nPort, int64_t nWaitMs) {
  struct sockaddr_in tAddr;
  memset(&tAddr, 0, sizeof(tAddr));
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons((uint16_t)nPort);
  inet_pton(AF_INET, pszAddr, &tAddr.sin_addr);
  int64_t nDeadline = Common_GetTickMs() + nWaitMs;
  for (;;) {
    int nStatus = 0;
    if (nPid > 0 && waitpid(nPid, &nStatus, WNOHANG) == nPid) return -1;
    int nSock = socket(AF_INET, SOCK_STREAM, 0);
    bool bListening = connect(nSock, (struct sockaddr*)&tAddr, sizeof(tAddr)) == 0;
    close(nSock);
    if (bListening) return 1;
    if (Common_GetTickMs() >= nDeadline) return 0;
    usleep(10 * 1000);
  }
}

}  // namespace testsupport
