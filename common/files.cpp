#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"

namespace {
constexpr size_t kProcLinkMax = 511;
constexpr size_t kProcNameSize = 128;
constexpr size_t kFdLinkSize = 64;
constexpr mode_t kDirMode = 0755;
// The lock file holds no data; every module of the device may open it.
constexpr mode_t kInstanceFileMode = 0666;

int static_File_LockCmd(int nFd, int nCmd, short nType, int nOrigin, off_t nStart, off_t nLen) {
  struct flock tLock;
  memset(&tLock, 0, sizeof(tLock));
  tLock.l_type = nType;
  tLock.l_whence = static_cast<short>(nOrigin);
  tLock.l_start = nStart;
  tLock.l_len = nLen;
  return fcntl(nFd, nCmd, &tLock);
}
}  // namespace

int Common_File_Open(const char* pszPath, int nFlags, int nMode) {
  int nFd = -1;
  errno = EINVAL;
  if (pszPath != nullptr) nFd = open(pszPath, nFlags, static_cast<mode_t>(nMode));
  if (nFd < 0) {
    COMMON_LOG_ERR("open %s, flags = 0x%x, mode = 0x%x fail! %s\n", pszPath != nullptr ? pszPath : "(null)",
                   static_cast<unsigned>(nFlags), static_cast<unsigned>(nMode), strerror(errno));
  }
  return nFd;
}

int Common_File_CloseFor(int nFd, const char* pszFunc, int nLine) {
  if (nFd < 2) {
    Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, nLine, pszFunc, "[ERROR]", "socket fd < 2\n");
    return -1;
  }
  int nRet = close(nFd);
  if (nRet != 0) {
    Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, nLine, pszFunc, "[ERROR]", "close failed %s\n",
                     strerror(errno));
  }
  return nRet;
}

int Common_File_Close(int nFd) { return Common_File_CloseFor(nFd, __func__, __LINE__); }

int Common_File_IsValid(int nFd) {
  if (nFd < 2) return 0;
  char szLink[kFdLinkSize];
  snprintf(szLink, sizeof(szLink), "/proc/%d/fd/%d", static_cast<int>(getpid()), nFd);
  struct stat tStat;
  // lstat: the entry itself, whatever the descriptor refers to.
  return lstat(szLink, &tStat) == 0 ? 1 : 0;
}

ssize_t Common_File_Read(int nFd, void* pBuf, size_t nCount) { return read(nFd, pBuf, nCount); }

ssize_t Common_File_Write(int nFd, const void* pBuf, size_t nCount) { return write(nFd, pBuf, nCount); }

off_t Common_File_Seek(int nFd, off_t nOffset, int nOrigin) { return lseek(nFd, nOffset, nOrigin); }

size_t Common_File_WriteAll(int nFd, const void* pBuf, size_t nCount) {
  const char* p = static_cast<const char*>(pBuf);
  size_t nDone = 0;
  while (nDone < nCount) {
    const ssize_t n = write(nFd, p + nDone, nCount - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      break;
    }
    nDone += static_cast<size_t>(n);
  }
  return nDone;
}

int Common_File_SyncFolderOf(const char* pszPath) {
  if (pszPath == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char szDir[PATH_MAX];
  snprintf(szDir, sizeof(szDir), "%s", pszPath);
  char* pszSlash = strrchr(szDir, '/');
  if (pszSlash == nullptr) {
    snprintf(szDir, sizeof(szDir), ".");
  } else {
    pszSlash[pszSlash == szDir ? 1 : 0] = '\0';
  }
  const int nFd = open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) return -1;
  const int nRet = fsync(nFd);
  const int nErrno = errno;
  close(nFd);
  errno = nErrno;
  return nRet;
}

FILE* Common_File_fOpen(const char* pszPath, const char* pszMode) {
  if (pszPath == nullptr || pszMode == nullptr) {
    COMMON_LOG_ERR("param error\n");
    return nullptr;
  }
  FILE* pFile = fopen(pszPath, pszMode);
  if (pFile == nullptr) COMMON_LOG_ERR("fopen failed %s\n", strerror(errno));
  return pFile;
}

int Common_File_fClose(FILE* pFile) {
  if (pFile == nullptr) {
    COMMON_LOG_ERR("param error\n");
    return -1;
  }
  int nRet = fclose(pFile);
  if (nRet != 0) COMMON_LOG_ERR("fclose failed %s\n", strerror(errno));
  return nRet;
}

int Common_File_fIsValid(FILE* pFile) {
  if (pFile == nullptr) {
    COMMON_LOG_ERR("param error\n");
    return 0;
  }
  int nFd = fileno(pFile);
  if (nFd < 2) return 0;
  return Common_File_IsValid(nFd);
}

size_t Common_File_fRead(void* pBuf, size_t nSize, size_t nCount, FILE* pFile) {
  return pFile != nullptr ? fread(pBuf, nSize, nCount, pFile) : 0;
}

size_t Common_File_fWrite(const void* pBuf, size_t nSize, size_t nCount, FILE* pFile) {
  return pFile != nullptr ? fwrite(pBuf, nSize, nCount, pFile) : 0;
}

int Common_File_fSeek(FILE* pFile, off_t nOffset, int nOrigin) {
  return pFile != nullptr ? fseeko(pFile, nOffset, nOrigin) : -1;
}

off_t Common_File_fTell(FILE* pFile) { return pFile != nullptr ? ftello(pFile) : -1; }

int Common_File_fEof(FILE* pFile) { return pFile != nullptr ? feof(pFile) : 1; }

int Common_File_fFlush(FILE* pFile) { return fflush(pFile); }

int Common_File_Exist(const char* pszPath) { return pszPath != nullptr && access(pszPath, F_OK) == 0 ? 1 : 0; }

int Common_File_MkDirs(const char* pszPath) {
  if (pszPath == nullptr) return -1;
  size_t nLen = strlen(pszPath);
  if (nLen > COMMON_FILE_PATH_MAX) return -1;
  char szPath[COMMON_FILE_PATH_MAX + 2];  // room for the added '/' and the terminator
  memcpy(szPath, pszPath, nLen);
  if (nLen == 0 || (szPath[nLen - 1] != '/' && szPath[nLen - 1] != '\\')) szPath[nLen++] = '/';
  szPath[nLen] = '\0';
  if (nLen <= 1) return 0;
  for (size_t i = 1; i < nLen; ++i) {
    if (szPath[i] != '/' && szPath[i] != '\\') continue;
    szPath[i] = '\0';
    // EEXIST: another process made it between the test and the mkdir.
    if (access(szPath, F_OK) != 0 && mkdir(szPath, kDirMode) != 0 && errno != EEXIST) {
      perror("mkdir   error");
      return -1;
    }
    szPath[i] = '/';
  }
  return 0;
}

int Common_File_Lock(int nFd, int nType, int nOrigin, off_t nStart, off_t nLen) {
  static constexpr short kTypes[] = {F_RDLCK, F_WRLCK, F_UNLCK};
  if (nType < COMMON_FILE_LOCK_READ || nType > COMMON_FILE_LOCK_UNLOCK) return -1;
  int nRet;
  do {
    nRet = static_File_LockCmd(nFd, F_SETLKW, kTypes[nType], nOrigin, nStart, nLen);
  } while (nRet != 0 && errno == EINTR);
  if (nRet != 0) {
    COMMON_LOG_ERR("lock failed %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

char* Common_GetProcName(char* pszBuf, int nSize) {
  if (pszBuf == nullptr || nSize <= 0) return nullptr;
  char szLink[kProcLinkMax + 1];
  ssize_t nLen = readlink("/proc/self/exe", szLink, kProcLinkMax);
  if (nLen <= 0) return nullptr;
  szLink[nLen] = '\0';
  const char* pszSlash = strrchr(szLink, '/');
  if (pszSlash == nullptr) return nullptr;
  // The bound of nSize - 1 bytes includes the terminator: nSize - 2 characters.
  snprintf(pszBuf, static_cast<size_t>(nSize - 1), "%s", pszSlash + 1);
  return pszBuf;
}

int Common_CheckSingleInstance(void) {
  char szName[kProcNameSize];
  if (Common_GetProcName(szName, sizeof(szName)) == nullptr) return 0;
  if (Common_File_MkDirs(COMMON_INSTANCE_DIR) != 0) return 0;
  char szPath[sizeof(szName) + 64];
  snprintf(szPath, sizeof(szPath), COMMON_INSTANCE_FILE_FMT, szName);
  int nFd = open(szPath, O_RDWR | O_CREAT, kInstanceFileMode);
  if (nFd < 0) return 0;
  if (static_File_LockCmd(nFd, F_SETLK, F_WRLCK, SEEK_SET, 0, 0) == 0) {
    return 0;  // the descriptor stays open: the lock lasts as long as the process
  }
  int nResult = 0;
  if (errno == EACCES || errno == EAGAIN) {
    printf("%s already locked, error: %s\n", szPath, strerror(errno));
    fflush(stdout);
    nResult = 1;
  }
  close(nFd);
  return nResult;
}
