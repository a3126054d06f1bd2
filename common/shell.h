// Running shell command lines.
//
// MySys_Cmd hands a line to the command server, a separate root process
// ("/root/bin/sysinit", loop SystemInit) that forks and runs it; the two
// sides meet in a System V shared-memory table of 64 slots guarded by one
// System V semaphore. Any local user can read their keys and make objects
// under them while no server runs, so both sides use only a segment and a
// semaphore that root made, owns and keeps owner-only. Common_Exe_Cmd runs "/bin/sh -c"
// directly and returns the first output of a short command; the named-pipe
// form (Common_Exe_Open ...) reads a command's output in pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Key file of the command table: segment key ftok(path, 100), semaphore 101.
constexpr const char* MYSYS_SERVER_PATH = "/root/bin/sysinit";
constexpr int kMySysShmProjId = 100;
constexpr int kMySysSemProjId = 101;
constexpr int kMySysSlotCount = 64;
constexpr int kMySysCmdMax = 1024;   // command field: at most 1023 characters and the NUL
constexpr int kMySysIpcMode = 0600;  // root's commands: nobody else may write or read the table

// Slot states.
enum MySysSlotState : int32_t {
  MYSYS_SLOT_IDLE = 0,
  MYSYS_SLOT_SUBMITTED = 1,
  MYSYS_SLOT_RUNNING = 2,
  MYSYS_SLOT_FINISHED = 3,
};

// One command slot, native byte order.
struct CommandSlot {
  int32_t nFree;      // 1 free, 0 taken by a client
  int32_t nResult;    // 0, or -1 when the shell could not be started
  int32_t nTimedOut;  // 1 when the server killed the command
  int32_t nState;     // MySysSlotState
  char szCommand[kMySysCmdMax];
};

// Who a process is: its pid and its start time (clock ticks after boot, as
// /proc/PID/stat gives it), so that a later process under the same pid is
// told apart from it.
struct MySysProcessStamp {
  int32_t nPid;
  uint32_t uReserved;    // 0
  uint64_t uStartTicks;  // 0 when it could not be read
};

// The shared segment: the 64 slots, then what the slots leave out, each
// after the slots so that their layout stays:
// - one generation word per slot that a client bumps on each submission, so
//   that neither side ever reads, runs or frees a slot that has since been
//   handed to another command;
// - the client that submitted each slot, so that a slot whose client is gone
//   is given back;
// - the server that made the table, so that clients and a new server know
//   whether it still lives.
struct CommandTable {
  CommandSlot aSlots[kMySysSlotCount];
  uint32_t aGeneration[kMySysSlotCount];
  MySysProcessStamp aClient[kMySysSlotCount];
  MySysProcessStamp tServer;
};

// Table access context: attached address, segment and semaphore identifiers.
struct SystemSemCtx {
  CommandTable* pTable;
  int nShmId;
  int nSemId;
};

// Finds the existing table (never creates it), checks that root made and
// owns its segment and semaphore, owner-only, attaches it and takes the
// semaphore (bounded wait). 0, or -1 after logging why.
int SystemSemIn(SystemSemCtx* pCtx);
// Gives the semaphore back.
void SystemSemOut(int nSemId);

// Runs pszCmd (at most 1023 characters) through the command server and waits
// for it: 0 when it ran to its end, -2 when the server killed it after its
// time limit, -1 on error: no server or a table that is not root's (at
// once), table full (at once, logged; slots of clients that are gone are
// given back first), the shell not started, no answer within
// kMySysCmdWaitMaxMs, the server gone or restarted meanwhile.
int MySys_Cmd(const char* pszCmd);
// Longest wait for one command: above the server's own limit (~600 s), so a
// live server always answers first.
constexpr int64_t kMySysCmdWaitMaxMs = 720000;
// The server's limit on one command, as polls of kMySysCmdPollMs.
constexpr int kMySysServerMaxPolls = 60001;
constexpr unsigned kMySysCmdPollMs = 10;

// The server loop, for the program at MYSYS_SERVER_PATH: makes a fresh
// owner-only table (refusing when another live server serves one; removing
// a stale table or one that is not root's) and serves it until
// MySys_ServerStop; then removes the table. Each command runs in a process
// group of its own, which the time limit ends whole. -1 when it cannot start.
int SystemInit(void);
// Ends SystemInit at its next cycle. Async-signal-safe.
void MySys_ServerStop(void);
// Changes the server's limit on one command (polls of kMySysCmdPollMs); 0 or
// less restores kMySysServerMaxPolls. For tests of the time-out path.
void MySys_ServerSetMaxPolls(int nPolls);

// Sleeps uMicroseconds with select.
void MySys_USleep(unsigned uMicroseconds);

// Starts "/bin/sh -c pszCmd" with its standard output on a pipe. Both outs
// are set to -1 first. 0 and the pipe's read end and the shell's pid, or
// -1009 when the pipe or the child cannot be had.
int popen_ex(const char* pszCmd, int* pnReadFd, pid_t* pnPid);
// Runs pszCmd and stores the first output it writes within nTimeoutMs in
// pszBuf (always terminated; a full buffer logs an overflow warning), then
// ends the shell. 0, -1 on time-out or error, -22 for invalid parameters.
int Common_Exe_Cmd(const char* pszCmd, int nTimeoutMs, char* pszBuf, size_t nBufSize);

// Named-pipe form.
struct Common_ExeRecord;
// Starts the command with its output on a FIFO; null on failure. The caller
// ends it with Common_Exe_Close.
Common_ExeRecord* Common_Exe_Open(const char* pszCmd);
// Reads up to nSize - 1 bytes within nTimeoutMs and terminates them. The
// count, 0 on time-out or for an invalid record, -1 on error.
int Common_Exe_Pread(Common_ExeRecord* pRecord, char* pszBuf, int nSize, int nTimeoutMs);
// One line (newline kept) or what fits; null when nothing came in time.
char* Common_Exe_ReadLine(char* pszBuf, int nSize, int nTimeoutMs, Common_ExeRecord* pRecord);
// Kills and reaps the child, removes the FIFO, releases the record.
void Common_Exe_Close(Common_ExeRecord* pRecord);
// Open, one read, close.
int Common_Exe_Read(const char* pszCmd, int nTimeoutMs, char* pszBuf, int nSize);
