// Files, descriptors and streams with argument checks and error logging, the
// process's own name, and the single-instance guard.
//
// Error lines go to the default logger at level 0 ("[ERROR]"), tagged with
// the operation's name and source line. Results are those of the underlying
// call unless a contract says otherwise.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

// Longest path Common_File_MkDirs accepts, in characters.
constexpr size_t COMMON_FILE_PATH_MAX = 259;
// Directory of the single-instance lock files and their name pattern.
constexpr const char* COMMON_INSTANCE_DIR = "/tmp/modules/instances/";
constexpr const char* COMMON_INSTANCE_FILE_FMT = "/tmp/modules/instances/%s.run";

enum Common_FileLockType {
  COMMON_FILE_LOCK_READ = 0,
  COMMON_FILE_LOCK_WRITE = 1,
  COMMON_FILE_LOCK_UNLOCK = 2,
};

// Descriptor from open(); -1 on failure, logged with the path, flags and mode.
int Common_File_Open(const char* pszPath, int nFlags, int nMode);
// Closes nFd. Descriptors below 2 are refused with -1 ("socket fd < 2");
// otherwise the result of close(), logged when it fails.
int Common_File_Close(int nFd);
// Common_File_Close on behalf of the caller pszFunc/nLine, so that the error
// line names the operation the caller offers (the socket close shares it).
int Common_File_CloseFor(int nFd, const char* pszFunc, int nLine);
// 1 when nFd is 2 or more and is open in this process; else 0.
int Common_File_IsValid(int nFd);
ssize_t Common_File_Read(int nFd, void* pBuf, size_t nCount);
ssize_t Common_File_Write(int nFd, const void* pBuf, size_t nCount);
// Every build has 64-bit file offsets (_FILE_OFFSET_BITS=64), so one seek
// idiom serves files past 2 GiB on the 32-bit camera too: off_t with lseek,
// fseeko and ftello.
static_assert(sizeof(off_t) == 8, "files past 2 GiB need 64-bit offsets");
// New position (lseek), -1 on failure.
off_t Common_File_Seek(int nFd, off_t nOffset, int nOrigin);

// Writes all nCount bytes, write after write (a signal's interruption
// retried). The count written: fewer on a failure, with errno set.
size_t Common_File_WriteAll(int nFd, const void* pBuf, size_t nCount);
// fsync of the folder that holds pszPath, so that a rename into it is on
// the device too. 0, or -1 (errno set).
int Common_File_SyncFolderOf(const char* pszPath);

// Stream from fopen(); null when either argument is null ("param error") or
// fopen fails. The caller closes it with Common_File_fClose.
FILE* Common_File_fOpen(const char* pszPath, const char* pszMode);
// -1 for a null stream; else the result of fclose(), logged when it fails.
int Common_File_fClose(FILE* pFile);
// 0 for a null stream (logged) or one whose descriptor is below 2; else as
// Common_File_IsValid on its descriptor.
int Common_File_fIsValid(FILE* pFile);
// Pass-through stream calls. A null stream reads and writes nothing (0),
// seeks and tells -1 and is at its end (1) instead of crashing.
size_t Common_File_fRead(void* pBuf, size_t nSize, size_t nCount, FILE* pFile);
size_t Common_File_fWrite(const void* pBuf, size_t nSize, size_t nCount, FILE* pFile);
int Common_File_fSeek(FILE* pFile, off_t nOffset, int nOrigin);
off_t Common_File_fTell(FILE* pFile);
int Common_File_fEof(FILE* pFile);
// fflush(); a null stream flushes every output stream, as fflush does.
int Common_File_fFlush(FILE* pFile);

// 1 when the path exists, else 0 (also for a null path).
int Common_File_Exist(const char* pszPath);
// Creates every missing directory of pszPath (mode 0755); '/' and '\' both
// separate. 0, or -1 for a null path, one longer than COMMON_FILE_PATH_MAX or
// a directory that cannot be made (reported with perror "mkdir   error").
int Common_File_MkDirs(const char* pszPath);
// Sets (type 0 read, 1 write) or releases (2) a record lock on the range,
// waiting for it. 0 on success; -1 for another type or a failure (logged).
int Common_File_Lock(int nFd, int nType, int nOrigin, off_t nStart, off_t nLen);

// Writes the base name of the running executable into pszBuf (at most
// nSize - 2 characters) and returns pszBuf; null on failure.
char* Common_GetProcName(char* pszBuf, int nSize);

// Single-instance guard: takes a write lock on COMMON_INSTANCE_FILE_FMT for
// the executable's base name and keeps it for the life of the process.
// 1 when another process holds it (a console line says so); 0 otherwise,
// also when the guard cannot be set up at all.
int Common_CheckSingleInstance(void);
