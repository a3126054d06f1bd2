#include "update/apply.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/console_texts.h"
#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/shell.h"
#include "common/strings.h"
#include "update/emmc_writer.h"
#include "update/mtd_writer.h"
#include "update/package.h"
#include "update/signature_keys.h"
#include "update/task_manager.h"

extern char** environ;

namespace {

constexpr unsigned kRunCmdPollUs = 10000;  // how often a running command is looked at
constexpr int kEmmcLastNumberedIndex = 3;  // numbered eMMC writes above this index fail
constexpr int kEmmcSkippedIndex = 1;       // eMMC partition 2 (factory) is never written

void static_TraceErr(const char* pszFunc, int nLine) { printf("[ERR.%s.%d]", pszFunc, nLine); }

int static_RunQuoted(const char* pszFormat, const char* pszArg) {
  char szCmd[kApplyCmdMax];
  if (UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), pszFormat, pszArg) != 0) return -1;
  return UpdateSvrMgr_RunCmd(szCmd);
}

int static_Exists(const char* pszPath) { return access(pszPath, F_OK) == 0 ? 1 : 0; }

// A command's wait status as people read it: its exit status, or -signal.
int static_ExitOf(int nStatus) {
  if (nStatus < 0) return nStatus;
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  return WIFSIGNALED(nStatus) ? -WTERMSIG(nStatus) : nStatus;
}

// Index of a numbered raw-image item; -2 for the other types.
int static_NumberedIndex(const PackageItemHeader* pItem) {
  switch (pItem->UpdataType) {
    case PKG_ITEM_PART0:
      return 0;
    case PKG_ITEM_PART2:
      return 2;
    case PKG_ITEM_PART3:
      return 3;
    case PKG_ITEM_PART4:
      return 4;
    case PKG_ITEM_NUMBERED_PART:
      return (int)pItem->uPartition - 1;
    default:
      return -2;
  }
}

// The item being applied: its header, its leading name, where its content
// is, and why it failed.
struct ItemCtx {
  UpdataSvrMgr* pMgr;
  int nIndex;
  int nCount;
  PackageItemHeader tItem;
  // The leading name part as the package holds it (its digest covers it),
  // with a NUL behind it; uNameLen bytes.
  unsigned char aName[kPackageMaxLeadingName + 1];
  uint32_t uNameLen;
  FILE* pFile;                 // file mode: the stream, positioned at the content
  const unsigned char* pData;  // memory mode: the content
  uint32_t uLen;               // bytes of content (the data behind the name)
  unsigned char* pBuf;         // file mode: one copy piece (kApplyCopyPiece), when the item copies
  char szWhy[kUpdataReasonSize];
};

void static_Why(ItemCtx* c, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void static_Why(ItemCtx* c, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  vsnprintf(c->szWhy, sizeof(c->szWhy), pszFormat, ap);
  va_end(ap);
}

// What the item is, for its events and its reason: "file /usr/etc/a.cfg",
// "partition kernel", "partition 3", "archive", "whole flash".
void static_Describe(const ItemCtx* c, char* pszOut, size_t nSize) {
  const uint32_t uType = c->tItem.UpdataType;
  const char* pszName = (const char*)c->aName;
  if (uType == PKG_ITEM_FILE) {
    Common_StrFormat(pszOut, nSize, "file %s", pszName);
  } else if (uType == PKG_ITEM_NAMED_PART) {
    Common_StrFormat(pszOut, nSize, "partition %s", pszName);
  } else if (static_NumberedIndex(&c->tItem) != -2) {
    snprintf(pszOut, nSize, "partition %d", static_NumberedIndex(&c->tItem));
  } else if (uType == PKG_ITEM_ARCHIVE || uType == PKG_ITEM_WHOLE_FLASH) {
    snprintf(pszOut, nSize, "%s", Package_ItemTypeName(uType));
  } else {
    snprintf(pszOut, nSize, "type %u, skipped", uType);
  }
}

// The read-back check of a raw item: against the item's own digest (which
// covers a named item's name before its image), unless it has none.
void static_FlashCheck(const ItemCtx* c, FlashCheck* pCheck) {
  memset(pCheck, 0, sizeof(*pCheck));
  if (c->tItem.uNoDigest != 0) return;
  pCheck->pDigest = c->tItem.aMd5;
  pCheck->pPrefix = c->aName;
  pCheck->uPrefixLen = c->uNameLen;
}

// A raw write's end: a failure shows with the line mark of its kind (1251
// numbered, 1323 named partitions) and the writer's fault as the reason.
int static_FlashResult(ItemCtx* c, int nRet, const FlashCheck* pCheck, int nMark) {
  if (nRet == 0) return 0;
  static_TraceErr("DoUpdate", nMark);
  printf("Write mtd err : UpdataType = %d\n", (int)c->tItem.UpdataType);
  static_Why(c, "%s", pCheck->szFault[0] != '\0' ? pCheck->szFault : "the flash write failed");
  return -1;
}

int static_WriteNumbered(ItemCtx* c) {
  const PackageItemHeader* pItem = &c->tItem;
  c->pMgr->m_bFileItem = 0;
  int nIndex = static_NumberedIndex(pItem);
  const int bEmmc = Kelu_IsEmmcFlash();
  if (pItem->UpdataType == PKG_ITEM_NUMBERED_PART) {
    if (nIndex == -1 || (bEmmc && nIndex == kEmmcSkippedIndex) || nIndex == Flash_GetMtdIndex(FLASH_FACTORY_NAME)) {
      printf("package partition %u skipped\n", pItem->uPartition);
      return 0;
    }
  }
  if (bEmmc && nIndex > kEmmcLastNumberedIndex) nIndex = -1;
  if (Flash_IsNand() == 1) return 0;
  FlashCheck tCheck;
  static_FlashCheck(c, &tCheck);
  int nRet;
  if (bEmmc) {
    nRet = c->pFile != nullptr ? Kelu_update_Flash_WriteFileEmmc(nIndex, c->pFile, (int)c->uLen, 0, &tCheck)
                               : Kelu_update_Flash_WriteEmmc(nIndex, c->pData, (int)c->uLen, 0, &tCheck);
  } else {
    nRet = c->pFile != nullptr ? Kelu_update_Flash_WriteFileMtd(nIndex, c->pFile, c->uLen, 0, 0, &tCheck)
                               : Kelu_update_Flash_WriteMtd(nIndex, c->pData, c->uLen, 0, 0, &tCheck);
  }
  return static_FlashResult(c, nRet, &tCheck, 1251);
}

int static_WriteNamed(ItemCtx* c) {
  const PackageItemHeader* pItem = &c->tItem;
  c->pMgr->m_bFileItem = 0;
  if (c->uNameLen == 0) return 0;
  const char* pszName = (const char*)c->aName;
  const int bEmmc = Kelu_IsEmmcFlash();
  if (Common_StrCaseCmp(pszName, FLASH_FACTORY_NAME) == 0) return 0;
  if (bEmmc && Common_StrCaseCmp(pszName, "uboot") != 0 && Common_StrCaseCmp(pszName, "kernel") != 0) return 0;
  if (Flash_IsNand() == 1) return 0;
  if (!bEmmc) {
    // The name must not reach the factory partition under another name.
    const int nIndex = Flash_GetMtdIndex(pszName);
    if (nIndex >= 0 && nIndex == Flash_GetMtdIndex(FLASH_FACTORY_NAME)) {
      printf("partition %s is the factory partition (mtd%d), skipped\n", pszName, nIndex);
      return 0;
    }
  }
  FlashCheck tCheck;
  static_FlashCheck(c, &tCheck);
  int nRet;
  if (bEmmc) {
    nRet = c->pFile != nullptr ? Flash_WriteFileEmmc(pszName, c->pFile, (int)c->uLen, 0, &tCheck)
                               : Flash_WriteEmmc(pszName, c->pData, (int)c->uLen, 0, &tCheck);
  } else if (c->pFile != nullptr) {
    nRet = Flash_WriteFileMtd(pszName, c->pFile, c->uLen, 0, 0, &tCheck);
    printf("#Flash_WriteFileMtd (%s -> %d)\n", pszName, (int)pItem->uDataLen);
  } else {
    nRet = Flash_WriteMtd(pszName, c->pData, c->uLen, 0, 0, &tCheck);
    printf("#Flash_WriteMtd (%s-> %d)\n", pszName, (int)pItem->uDataLen);
  }
  return static_FlashResult(c, nRet, &tCheck, 1323);
}

// Copies the item's content onto nFd: from memory at once, or from the
// package stream in pieces. The bytes written (fewer on a failure, errno set).
uint64_t static_CopyContent(ItemCtx* c, int nFd) {
  if (c->pFile == nullptr) return Common_File_WriteAll(nFd, c->pData, c->uLen);
  uint64_t uDone = 0;
  while (uDone < c->uLen) {
    const size_t nPiece = (size_t)(c->uLen - uDone < kApplyCopyPiece ? c->uLen - uDone : kApplyCopyPiece);
    const size_t nRead = fread(c->pBuf, 1, nPiece, c->pFile);
    if (nRead != nPiece) {
      printf("read faild %d - > %d /%d/%d\n", (int)nPiece, (int)nRead, (int)c->uLen, (int)uDone);
      errno = EIO;
      break;
    }
    const uint64_t uWritten = Common_File_WriteAll(nFd, c->pBuf, nPiece);
    if (uWritten != nPiece) {
      printf("write faild %d - > %d  /%d/%d\n", (int)nPiece, (int)nPiece, (int)c->uLen, (int)uDone);
      uDone += uWritten;
      break;
    }
    uDone += nPiece;
  }
  return uDone;
}

// The copy is complete, or says how it fell short.
int static_CopyComplete(ItemCtx* c, int nFd, const char* pszWritten) {
  errno = 0;
  const uint64_t uWritten = static_CopyContent(c, nFd);
  if (uWritten >= c->uLen) return 0;
  const int nErrno = errno != 0 ? errno : ENOSPC;
  static_TraceErr("DoUpdate", 967);
  printf("Channel logo /tar write failed : %d, %d\n", (int)uWritten, (int)c->uLen);
  static_Why(c, "writing %s failed after %llu of %u bytes: %s", pszWritten, (unsigned long long)uWritten, c->uLen,
             strerror(nErrno));
  return -1;
}

// A target that is not a regular file (a device, a pipe) has no old
// content to keep: it is written in place, as it always was.
int static_PutInPlace(ItemCtx* c, const char* pszTarget) {
  const int nFd = open(pszTarget, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (nFd < 0) {
    static_TraceErr("DoUpdate", 1020);
    printf("open file failed [%s]\n", pszTarget);
    static_Why(c, "cannot open %s: %s", pszTarget, strerror(errno));
    return -1;
  }
  int nRet = static_CopyComplete(c, nFd, pszTarget);
  // A device or a pipe may take no fsync; what it took is all there is.
  if (nRet == 0 && fsync(nFd) != 0 && errno != EINVAL && errno != EROFS) {
    static_Why(c, "fsync of %s failed: %s", pszTarget, strerror(errno));
    nRet = -1;
  }
  if (close(nFd) != 0 && nRet == 0) {
    static_Why(c, "closing %s failed: %s", pszTarget, strerror(errno));
    nRet = -1;
  }
  return nRet;
}

// Puts the item's content at pszTarget whole or not at all: into a
// temporary file beside it (the old file's mode and owner), fsync'd, then
// renamed over it and the folder fsync'd. On a failure the temporary is
// removed and the old file stays as it was. A symbolic link is followed,
// so the file it names is replaced, not the link. 0 or -1 (c->szWhy).
int static_PutWhole(ItemCtx* c, const char* pszTarget) {
  char szFinal[PATH_MAX];
  struct stat tOld;
  bool bOld = lstat(pszTarget, &tOld) == 0;
  if (bOld && S_ISLNK(tOld.st_mode) && realpath(pszTarget, szFinal) != nullptr) {
    bOld = stat(szFinal, &tOld) == 0;
  } else {
    snprintf(szFinal, sizeof(szFinal), "%s", pszTarget);
    if (bOld && S_ISLNK(tOld.st_mode)) bOld = false;  // a dangling link: written through, as before
  }
  if (bOld && !S_ISREG(tOld.st_mode)) return static_PutInPlace(c, szFinal);
  char szTemp[PATH_MAX];
  if ((size_t)snprintf(szTemp, sizeof(szTemp), "%s%s", szFinal, APPLY_TEMP_SUFFIX) >= sizeof(szTemp)) {
    static_Why(c, "the path %s is too long for its temporary file", szFinal);
    return -1;
  }
  // What a cut left of an earlier try goes first.
  if (unlink(szTemp) != 0 && errno != ENOENT) {
    static_Why(c, "cannot remove the old temporary %s: %s", szTemp, strerror(errno));
    return -1;
  }
  const int nFd = open(szTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (nFd < 0) {
    const int nErrno = errno;
    static_TraceErr("DoUpdate", 1020);
    printf("open file failed [%s]\n", pszTarget);
    static_Why(c, "cannot create %s: %s", szTemp, strerror(nErrno));
    return -1;
  }
  int nRet = 0;
  if (bOld && (fchmod(nFd, tOld.st_mode & 07777) != 0 || fchown(nFd, tOld.st_uid, tOld.st_gid) != 0)) {
    static_Why(c, "cannot give %s the mode and owner of %s: %s", szTemp, szFinal, strerror(errno));
    nRet = -1;
  }
  if (nRet == 0) nRet = static_CopyComplete(c, nFd, szTemp);
  if (nRet == 0 && fsync(nFd) != 0) {
    static_Why(c, "fsync of %s failed: %s", szTemp, strerror(errno));
    nRet = -1;
  }
  if (close(nFd) != 0 && nRet == 0) {
    static_Why(c, "closing %s failed: %s", szTemp, strerror(errno));
    nRet = -1;
  }
  if (nRet == 0 && rename(szTemp, szFinal) != 0) {
    static_Why(c, "cannot rename %s over %s: %s", szTemp, szFinal, strerror(errno));
    nRet = -1;
  }
  if (nRet != 0) {
    unlink(szTemp);
    return -1;
  }
  if (Common_File_SyncFolderOf(szFinal) != 0) {
    static_Why(c, "fsync of the folder of %s failed: %s", szFinal, strerror(errno));
    return -1;
  }
  return 0;
}

// The copy piece of a file-mode item that copies its content.
int static_CopyBuffer(ItemCtx* c) {
  if (c->pFile == nullptr || c->pBuf != nullptr) return 0;
  c->pBuf = (unsigned char*)COMMON_MALLOC(kApplyCopyPiece);
  if (c->pBuf != nullptr) return 0;
  static_Why(c, "no memory for a copy buffer of %u bytes", (unsigned)kApplyCopyPiece);
  return -1;
}

// A refresh of an "/update/" archive failed when it had something to do:
// files were delivered for it (and, for "ko", the archive exists to take them).
bool static_RefreshFailed(const char* pszDelivered, const char* pszArchive, const char* pszMember,
                          const char* pszInstalled) {
  if (UpdateSvrMgr_ReplaceTargz(pszDelivered, pszArchive, APPLY_UNTAR_DIR, pszMember, pszInstalled) == 0) return false;
  if (!static_Exists(pszDelivered)) return false;
  return Common_StrCmp(pszMember, "ko") != 0 || static_Exists(pszArchive);
}

// Archive steps: the whole archive read through first (a file that is not
// a complete tar.gz stops here, before any of its scripts runs), the
// scripts, the archive over "/", then the three archives of "/update/".
// Member names come before nothing else on the tar line, so both busybox
// and GNU tar take "-C" for them. A script's own status is its author's:
// only the archive's steps are judged. 0 or -1 (c->szWhy).
int static_ApplyArchive(ItemCtx* c, const char* pszTar) {
  UpdataSvrMgr* pMgr = c->pMgr;
  pMgr->m_uItemPercent = 50;
  pMgr->m_uItemStage = UPDATA_STAGE_WRITING;
  int nStatus = static_RunQuoted("tar -tzf %s >/dev/null", pszTar);
  if (nStatus != 0) {
    static_Why(c, "the archive is not a readable tar.gz (tar -t status %d)", static_ExitOf(nStatus));
    return -1;
  }
  UpdateSvrMgr_RunCmd(
      "rm /update/update_after /update/update_pre /dev/update_after /dev/update_pre;mkdir -p /dev/deal_update_tmp;");
  // A script the archive does not carry is no failure: these four are not judged.
  static_RunQuoted("tar -xvzf %s -C / dev/update_pre", pszTar);
  static_RunQuoted("tar -xvzf %s -C / dev/update_after", pszTar);
  static_RunQuoted(
      "tar -xvzf %s -C /dev/deal_update_tmp/ update/update_pre;mv /dev/deal_update_tmp/update/update_pre /dev/",
      pszTar);
  static_RunQuoted(
      "tar -xvzf %s -C /dev/deal_update_tmp/ update/update_after;mv /dev/deal_update_tmp/update/update_after /dev/",
      pszTar);
  UpdateSvrMgr_RunCmd("chmod 777 /dev/update_pre;/dev/update_pre;rm -rf /dev/update_pre");
  nStatus = static_RunQuoted("tar -xvzf %s -C /", pszTar);
  if (nStatus != 0) {
    static_Why(c, "extracting the archive over / failed (tar status %d)", static_ExitOf(nStatus));
    return -1;
  }
  pMgr->m_uItemStage = UPDATA_STAGE_APPLYING;
  pMgr->m_uItemPercent = 0;
  static_RunQuoted("rm -fr %s", pszTar);
  struct Refresh {
    const char *pszDelivered, *pszArchive, *pszMember, *pszInstalled;
  };
  constexpr Refresh kRefreshes[] = {
      {"/dev/update_bin/", "/update/bin.tar.gz", "bin", "/update/bin/"},
      {"/dev/update_lib/", "/update/lib.tar.gz", "lib", "/update/lib/"},
      {"/dev/update_ko/", "/update/ko.tar.gz", "ko", "/update/ko/"},
  };
  for (const Refresh& r : kRefreshes) {
    if (static_RefreshFailed(r.pszDelivered, r.pszArchive, r.pszMember, r.pszInstalled)) {
      static_Why(c, "refreshing %s with %s failed", r.pszArchive, r.pszDelivered);
      return -1;
    }
  }
  UpdateSvrMgr_RunCmd("chmod 777 /dev/update_after;/dev/update_after;rm /dev/update_after /dev/update_pre");
  return 0;
}

// Types 8 and 9: the content to its path (type 8) or to the work archive
// (type 9), whole or not at all; an archive is then applied.
int static_WriteFileItem(ItemCtx* c) {
  UpdataSvrMgr* pMgr = c->pMgr;
  const uint32_t uType = c->tItem.UpdataType;
  pMgr->m_bFileItem = 1;
  pMgr->m_uItemStage = UPDATA_STAGE_STARTED;
  pMgr->m_uItemPercent = 0;
  int nRet = 0;
  do {
    if (c->tItem.uNameLen > c->tItem.uDataLen) break;  // refused by the package check; skipped as it always was
    // A path is only taken with its terminator inside the name part.
    if (uType == PKG_ITEM_FILE && memchr(c->aName, '\0', c->uNameLen) == nullptr) {
      printf("package file path without terminator\n");
      static_Why(c, "the file path has no terminator");
      nRet = -1;
      break;
    }
    if (static_CopyBuffer(c) != 0) {
      pMgr->m_uItemStage = UPDATA_STAGE_WRITING;
      pMgr->m_uItemPercent = 0;
      nRet = -1;
      break;
    }
    const char* pszTarget = uType == PKG_ITEM_FILE ? (const char*)c->aName : pMgr->m_szTarPath;
    pMgr->m_uItemStage = UPDATA_STAGE_WRITING;
    pMgr->m_uItemPercent = 0;
    nRet = static_PutWhole(c, pszTarget);
    if (nRet == 0 && uType == PKG_ITEM_ARCHIVE) nRet = static_ApplyArchive(c, pszTarget);
    if (nRet != 0 && uType == PKG_ITEM_ARCHIVE) {
      pMgr->m_uItemStage = UPDATA_STAGE_APPLYING;
      pMgr->m_uItemPercent = 0;
      static_RunQuoted("rm -fr %s", pszTarget);
    }
  } while (0);
  UpdateSvrMgr_RunCmd("sync");
  printf("%d ---- %d \n", (int)uType, 9);
  pMgr->m_uItemStage = UPDATA_STAGE_FINISHED;
  return nRet;
}

// The exit status that the whole-flash command left in APPLY_FLASH_STATUS;
// -1 when it left none.
int static_FlashExitStatus(void) {
  FILE* pFile = fopen(APPLY_FLASH_STATUS, "re");
  int nStatus = -1;
  if (pFile != nullptr) {
    if (fscanf(pFile, "%d", &nStatus) != 1) nStatus = -1;
    fclose(pFile);
  }
  unlink(APPLY_FLASH_STATUS);
  return nStatus;
}

// Type 22: the image goes to "/dev/update.flash" (whole or not at all) and
// "upflash" takes it from there; its exit status is kept beside the image.
int static_WriteWholeFlash(ItemCtx* c) {
  UpdataSvrMgr* pMgr = c->pMgr;
  pMgr->m_bFileItem = 1;
  pMgr->m_uItemStage = UPDATA_STAGE_STARTED;
  pMgr->m_uItemPercent = 0;
  int nRet = static_CopyBuffer(c) == 0 ? static_PutWhole(c, APPLY_FLASH_IMAGE) : -1;
  pMgr->m_uItemStage = UPDATA_STAGE_APPLYING;
  pMgr->m_uItemPercent = 0;
  if (nRet != 0) {
    MySys_Cmd("rm /dev/update.flash;");
  } else if (Flash_IsNand() != 1) {
    unlink(APPLY_FLASH_STATUS);
    const int nCmd = MySys_Cmd("upflash /dev/update.flash;echo $? >" APPLY_FLASH_STATUS_TEXT ";rm /dev/update.flash;");
    const int nExit = static_FlashExitStatus();
    if (nCmd != 0) {
      static_Why(c, "upflash could not be run to its end (command server: %d)", nCmd);
      nRet = -1;
    } else if (nExit != 0) {
      static_Why(c, "upflash exited with status %d", nExit);
      nRet = -1;
    }
  }
  pMgr->m_uItemStage = UPDATA_STAGE_FINISHED;
  return nRet;
}

// The leading name part of an item that has one (types 8, 9 and 20),
// into c->aName; the stream is then at the content. 0 or -1.
int static_ReadName(ItemCtx* c) {
  c->uNameLen = 0;
  memset(c->aName, 0, sizeof(c->aName));
  const PackageItemHeader& t = c->tItem;
  if (!Package_ItemHasName(t.UpdataType) || t.uNameLen == 0 || t.uNameLen > t.uDataLen) return 0;
  if (t.uNameLen > kPackageMaxLeadingName) {
    static_Why(c, "its leading name of %u bytes is above %u", t.uNameLen, kPackageMaxLeadingName);
    return -1;
  }
  if (c->pFile != nullptr) {
    if (fread(c->aName, 1, t.uNameLen, c->pFile) != t.uNameLen) {
      static_Why(c, "its leading name cannot be read from the package");
      return -1;
    }
  } else {
    memcpy(c->aName, c->pData, t.uNameLen);
    c->pData += t.uNameLen;
  }
  c->uNameLen = t.uNameLen;
  c->uLen -= t.uNameLen;
  return 0;
}

int static_ApplyItem(ItemCtx* c) {
  switch (c->tItem.UpdataType) {
    case PKG_ITEM_PART0:
    case PKG_ITEM_PART3:
    case PKG_ITEM_PART4:
    case PKG_ITEM_PART2:
    case PKG_ITEM_NUMBERED_PART:
      return static_WriteNumbered(c);
    case PKG_ITEM_NAMED_PART:
      return static_WriteNamed(c);
    case PKG_ITEM_FILE:
    case PKG_ITEM_ARCHIVE:
      return static_WriteFileItem(c);
    case PKG_ITEM_WHOLE_FLASH:
      return static_WriteWholeFlash(c);
    case 3:
    case 6:
    case 7:
      c->pMgr->m_bFileItem = 0;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

int UpdateSvrMgr_QuoteWord(const char* pszWord, char* pszOut, size_t nSize) {
  if (pszWord == nullptr || pszOut == nullptr || nSize == 0) return -1;
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 >= nSize) return false;
    pszOut[n++] = c;
    return true;
  };
  bool bOk = put('\'');
  for (const char* p = pszWord; bOk && *p != '\0'; p++) {
    if (*p == '\'') {
      bOk = put('\'') && put('\\') && put('\'') && put('\'');
    } else {
      bOk = put(*p);
    }
  }
  bOk = bOk && put('\'');
  pszOut[bOk ? n : 0] = '\0';
  return bOk ? 0 : -1;
}

int UpdateSvrMgr_FormatCmd(char* pszOut, size_t nSize, const char* pszFormat, ...) {
  if (pszOut == nullptr || nSize == 0 || pszFormat == nullptr) return -1;
  va_list ap;
  va_start(ap, pszFormat);
  size_t n = 0;
  bool bOk = true;
  for (const char* p = pszFormat; bOk && *p != '\0'; p++) {
    if (p[0] == '%' && p[1] == 's') {
      p++;
      const char* pszArg = va_arg(ap, const char*);
      bOk = UpdateSvrMgr_QuoteWord(pszArg, pszOut + n, nSize - n) == 0;
      if (bOk) n += strlen(pszOut + n);
    } else if (n + 1 < nSize) {
      pszOut[n++] = *p;
    } else {
      bOk = false;
    }
  }
  va_end(ap);
  if (!bOk) {
    pszOut[0] = '\0';
    static_TraceErr("UpdateSvrMgr_FormatCmd", __LINE__);
    printf("command longer than %u characters, not run: %s\n", (unsigned)(nSize - 1), pszFormat);
    COMMON_LOG_ERR("command longer than %u characters refused, not run: %s\n", (unsigned)(nSize - 1), pszFormat);
    return -1;
  }
  pszOut[n] = '\0';
  return 0;
}

int UpdateSvrMgr_RunCmd(const char* pszCmd) {
  if (pszCmd == nullptr) return -1;
  printf("[update] run cmd = <%s>\n", pszCmd);
  fflush(stdout);
  posix_spawnattr_t tAttr;
  posix_spawnattr_init(&tAttr);
  posix_spawnattr_setflags(&tAttr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&tAttr, 0);  // its own group: a time-out kills the script's children too
  char szSh[] = "sh";
  char szC[] = "-c";
  char* apArgv[] = {szSh, szC, const_cast<char*>(pszCmd), nullptr};
  pid_t nPid = -1;
  int nErr = posix_spawn(&nPid, "/bin/sh", nullptr, &tAttr, apArgv, environ);
  posix_spawnattr_destroy(&tAttr);
  if (nErr != 0) {
    printf("[update] cmd not started: %s\n", strerror(nErr));
    return -1;
  }
  const int64_t nDeadline = Common_GetTickMs() + (int64_t)kApplyCmdMaxSeconds * 1000;
  int nStatus = 0;
  for (;;) {
    pid_t nDone = waitpid(nPid, &nStatus, WNOHANG);
    if (nDone == nPid) return nStatus;
    if (nDone < 0 && errno != EINTR) return -1;
    if (Common_GetTickMs() > nDeadline) {
      kill(-nPid, SIGKILL);
      while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
      }
      printf("[update] cmd killed after %d s: <%s>\n", kApplyCmdMaxSeconds, pszCmd);
      COMMON_LOG_ERR("command killed after %d s: %s\n", kApplyCmdMaxSeconds, pszCmd);
      return -1;
    }
    Common_Sleep(0, kRunCmdPollUs);
  }
}

int UpdateSvrMgr_ReplaceTargz(const char* pszDelivered, const char* pszArchive, const char* pszWork,
                              const char* pszMember, const char* pszInstalled) {
  char szCmd[kApplyCmdMax];
  if (Common_StrCmp(pszMember, "ko") == 0) {
    if (!static_Exists(pszArchive) || !static_Exists(pszDelivered)) return -1;
    if (UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "tar xf %s -C %s/", pszArchive, pszWork) != 0 ||
        UpdateSvrMgr_RunCmd(szCmd) != 0) {
      return -1;
    }
  }
  if (!static_Exists(pszDelivered)) return 0;
  if (!static_Exists(pszArchive)) {
    if (!static_Exists(pszInstalled)) return 0;
    // "/." copies the content, dot files included, and is no error for an empty folder.
    if (UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "cp -a %s/. %s/", pszDelivered, pszInstalled) != 0) return -1;
    return UpdateSvrMgr_RunCmd(szCmd) == 0 ? 0 : -1;
  }
  int nRet = 0;
  if (static_Exists(pszWork) || static_Exists(pszInstalled)) {
    nRet = -1;
    char szStaged[kApplyCmdMax];
    snprintf(szStaged, sizeof(szStaged), "%s/%s", pszWork, pszMember);
    do {
      // Without the unpacked archive the new one would lose the old content.
      if (access(szStaged, F_OK) != 0) {
        printf("[update] %s missing, %s not refreshed\n", szStaged, pszArchive);
        break;
      }
      if (UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "cp -a %s/. %s/", pszDelivered, szStaged) != 0 ||
          UpdateSvrMgr_RunCmd(szCmd) != 0) {
        break;
      }
      if (static_Exists(pszInstalled) &&
          (UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "cp -a %s/. %s/", pszInstalled, szStaged) != 0 ||
           UpdateSvrMgr_RunCmd(szCmd) != 0)) {
        break;
      }
      UpdateSvrMgr_RunCmd("rm -f /dev/update_tmp.tar.gz /dev/update_org.tar.gz");
      if (UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "tar czf /dev/update_tmp.tar.gz -C %s/ %s", pszWork,
                                 pszMember) != 0 ||
          UpdateSvrMgr_RunCmd(szCmd) != 0) {
        break;
      }
      if (static_RunQuoted("mv %s /dev/update_org.tar.gz", pszArchive) != 0) break;
      if (static_RunQuoted("mv /dev/update_tmp.tar.gz %s", pszArchive) != 0) {
        // The old archive goes back; if even that fails it stays where it is.
        static_RunQuoted("rm -f %s", pszArchive);
        if (static_RunQuoted("mv /dev/update_org.tar.gz %s", pszArchive) != 0) {
          printf("[%s.%d]mv update failed\n", "UpdateSvrMgr_ReplaceTargz", kConsoleMarkReplaceTargz);
          // Out of the way of the next refresh, which clears the work names.
          char szKept[kApplyCmdMax];
          snprintf(szKept, sizeof(szKept), "/dev/update_org_%s.tar.gz", pszMember);
          char szMove[kApplyCmdMax];
          if (UpdateSvrMgr_FormatCmd(szMove, sizeof(szMove), "mv /dev/update_org.tar.gz %s", szKept) == 0) {
            UpdateSvrMgr_RunCmd(szMove);
          }
          COMMON_LOG_ERR("archive %s not restored, previous one kept as %s\n", pszArchive, szKept);
          UpdateSvrMgr_RunCmd("rm -f /dev/update_tmp.tar.gz");
          return -1;
        }
        break;
      }
      // Only now that the new archive holds its content may the folder go.
      static_RunQuoted("rm -rf %s", pszInstalled);
      nRet = 0;
    } while (0);
  }
  UpdateSvrMgr_RunCmd("rm -f /dev/update_tmp.tar.gz /dev/update_org.tar.gz");
  return nRet;
}

int DoUpdate(UpdataSvrMgr* pMgr) {
  const uint32_t uCount = pMgr->m_uPackageOffsetsNum;
  const UpdataItemEvents* pEvents = pMgr->m_pEvents;
  printf("[%s.%d] m_uPackageOffsetsNum = %d\n", "DoUpdate", kConsoleMarkItemCount, (int)uCount);
  ItemCtx* c = (ItemCtx*)COMMON_CALLOC(1, sizeof(ItemCtx));
  if (c == nullptr) {
    snprintf(pMgr->m_szReason, sizeof(pMgr->m_szReason), "no memory to apply the package");
    return -1;
  }
  int nResult = 0;
  for (uint32_t i = 0; i < uCount && nResult == 0; i++) {
    const uint32_t uOffset = pMgr->m_pPackageOffsets[i];
    unsigned char aHeader[kPackageItemHeaderSize];
    unsigned char* pBuf = c->pBuf;
    memset(c, 0, sizeof(*c));
    c->pBuf = pBuf;
    c->pMgr = pMgr;
    c->nIndex = (int)i;
    c->nCount = (int)uCount;
    if (pMgr->m_bFileMode) {
      size_t nRead = 0;
      if (fseeko(pMgr->m_pFile, (off_t)uOffset, SEEK_SET) == 0) {
        nRead = fread(aHeader, 1, sizeof(aHeader), pMgr->m_pFile);
      }
      if (nRead != sizeof(aHeader)) {
        printf("[%d/%d]Read file failed lRet = %d %d\n", (int)i, (int)uCount, (int)nRead, (int)sizeof(aHeader));
        snprintf(pMgr->m_szReason, sizeof(pMgr->m_szReason), "item %u of %u: its header cannot be read again", i + 1,
                 uCount);
        nResult = -1;
        break;
      }
      c->pFile = pMgr->m_pFile;
    } else {
      memcpy(aHeader, pMgr->m_pPackage + uOffset, sizeof(aHeader));
      c->pData = pMgr->m_pPackage + uOffset + kPackageItemHeaderSize;
    }
    Package_ReadItemHeader(aHeader, &c->tItem);
    if (c->tItem.uMagicNumber != kPackageItemMagic) {
      static_TraceErr("DoUpdate", 811);
      printf("uMagicNumber = %x\n", c->tItem.uMagicNumber);
      snprintf(pMgr->m_szReason, sizeof(pMgr->m_szReason), "item %u of %u: its header changed since the check", i + 1,
               uCount);
      nResult = -1;
      break;
    }
    c->uLen = c->tItem.uDataLen;
    // The new item shows as not started until its own stage or the writer
    // says otherwise: the previous item's stage must not count for it.
    pMgr->m_bFileItem = 1;
    pMgr->m_uItemStage = UPDATA_STAGE_STARTED;
    pMgr->m_uItemPercent = 0;
    pMgr->m_uCurItemLen.store(c->tItem.uDataLen, std::memory_order_release);
    printf("package [%d] type = %d\n", (int)i, (int)c->tItem.UpdataType);
    int nRet = static_ReadName(c);
    char szItem[kUpdataReasonSize];
    static_Describe(c, szItem, sizeof(szItem));
    if (pEvents != nullptr && pEvents->pfnItemStart != nullptr) {
      pEvents->pfnItemStart(pEvents->pUser, (int)i, (int)uCount, szItem);
    }
    if (nRet == 0) nRet = static_ApplyItem(c);
    if (nRet != 0) {
      char szReason[kUpdataReasonSize];
      Common_StrFormat(szReason, sizeof(szReason), "item %u of %u (%s): %s", i + 1, uCount, szItem,
                       c->szWhy[0] != '\0' ? c->szWhy : "failed");
      printf("[ERR.%s.%d]%s\n", "DoUpdate", __LINE__, szReason);
      memcpy(pMgr->m_szReason, szReason, sizeof(szReason));
      if (pEvents != nullptr && pEvents->pfnItemEnd != nullptr) {
        pEvents->pfnItemEnd(pEvents->pUser, (int)i, (int)uCount, -1, szReason);
      }
      nResult = -1;
      break;
    }
    // Out of the current share before it is counted done, so no reader adds it twice.
    pMgr->m_uCurItemLen.store(0, std::memory_order_relaxed);
    pMgr->m_uDoneLen.fetch_add(c->tItem.uDataLen, std::memory_order_release);
    if (pEvents != nullptr && pEvents->pfnItemEnd != nullptr) {
      pEvents->pfnItemEnd(pEvents->pUser, (int)i, (int)uCount, 0, "");
    }
  }
  COMMON_FREE(c->pBuf);
  COMMON_FREE(c);
  if (nResult != 0) return -1;
  char szClear[kApplyCmdMax];
  if (pMgr->m_bClearConfig && Signature_ClearConfigCommand(szClear, sizeof(szClear)) == 0) MySys_Cmd(szClear);
  return 0;
}
