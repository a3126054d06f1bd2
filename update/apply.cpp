#include "update/apply.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/console_texts.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/shell.h"
#include "common/strings.h"
#include "update/emmc_writer.h"
#include "update/mtd_writer.h"
#include "update/package.h"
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

// Where one item's data is: the stream positioned at it, or memory.
struct ItemSource {
  FILE* pFile;
  const unsigned char* pData;
};

int static_WriteNumbered(UpdataSvrMgr* pMgr, const PackageItemHeader* pItem, const ItemSource& tSrc) {
  pMgr->m_bFileItem = 0;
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
  int nRet;
  if (bEmmc) {
    nRet = tSrc.pFile != nullptr ? Kelu_update_Flash_WriteFileEmmc(nIndex, tSrc.pFile, (int)pItem->uDataLen, 0)
                                 : Kelu_update_Flash_WriteEmmc(nIndex, tSrc.pData, (int)pItem->uDataLen, 0);
  } else {
    nRet = tSrc.pFile != nullptr ? Kelu_update_Flash_WriteFileMtd(nIndex, tSrc.pFile, pItem->uDataLen, 0, 0)
                                 : Kelu_update_Flash_WriteMtd(nIndex, tSrc.pData, pItem->uDataLen, 0, 0);
  }
  if (nRet != 0) {
    static_TraceErr("DoUpdate", 1251);
    printf("Write mtd err : UpdataType = %d\n", (int)pItem->UpdataType);
    return -1;
  }
  return 0;
}

int static_WriteNamed(UpdataSvrMgr* pMgr, const PackageItemHeader* pItem, const ItemSource& tSrc) {
  pMgr->m_bFileItem = 0;
  const uint32_t uNameLen = pItem->uNameLen;
  if (uNameLen == 0) return 0;
  if (uNameLen > pItem->uDataLen) {
    printf("package partition name length %u above data length %u, skipped\n", uNameLen, pItem->uDataLen);
    return 0;
  }
  char* pszName = (char*)COMMON_CALLOC(uNameLen + 1, 1);
  if (pszName == nullptr) return 0;
  int nRet = 0;
  if (tSrc.pFile != nullptr) {
    if (fread(pszName, 1, uNameLen, tSrc.pFile) != uNameLen) nRet = -1;
  } else {
    memcpy(pszName, tSrc.pData, uNameLen);
  }
  const uint32_t uLen = pItem->uDataLen - uNameLen;
  const unsigned char* pContent = tSrc.pData != nullptr ? tSrc.pData + uNameLen : nullptr;
  const int bEmmc = nRet == 0 ? Kelu_IsEmmcFlash() : 0;
  int bWrite = nRet == 0;
  if (bWrite && Common_StrCaseCmp(pszName, FLASH_FACTORY_NAME) == 0) bWrite = 0;
  if (bWrite && bEmmc && Common_StrCaseCmp(pszName, "uboot") != 0 && Common_StrCaseCmp(pszName, "kernel") != 0) {
    bWrite = 0;
  }
  if (bWrite && Flash_IsNand() == 1) bWrite = 0;
  if (bWrite && !bEmmc) {
    // The name must not reach the factory partition under another name.
    const int nIndex = Flash_GetMtdIndex(pszName);
    if (nIndex >= 0 && nIndex == Flash_GetMtdIndex(FLASH_FACTORY_NAME)) {
      printf("partition %s is the factory partition (mtd%d), skipped\n", pszName, nIndex);
      bWrite = 0;
    }
  }
  if (bWrite) {
    if (bEmmc) {
      nRet = tSrc.pFile != nullptr ? Flash_WriteFileEmmc(pszName, tSrc.pFile, (int)uLen, 0)
                                   : Flash_WriteEmmc(pszName, pContent, (int)uLen, 0);
    } else if (tSrc.pFile != nullptr) {
      nRet = Flash_WriteFileMtd(pszName, tSrc.pFile, uLen, 0, 0);
      printf("#Flash_WriteFileMtd (%s -> %d)\n", pszName, (int)pItem->uDataLen);
    } else {
      nRet = Flash_WriteMtd(pszName, pContent, uLen, 0, 0);
      printf("#Flash_WriteMtd (%s-> %d)\n", pszName, (int)pItem->uDataLen);
    }
  }
  COMMON_FREE(pszName);
  if (nRet != 0) {
    static_TraceErr("DoUpdate", 1323);
    printf("Write mtd err : UpdataType = %d\n", (int)pItem->UpdataType);
    return -1;
  }
  return 0;
}

// Copies uLen bytes of the package stream into pOut through pBuf (one piece
// of kApplyCopyPiece). Returns the bytes written.
uint64_t static_CopyStream(FILE* pIn, FILE* pOut, unsigned char* pBuf, uint32_t uLen) {
  uint64_t uDone = 0;
  while (uDone < uLen) {
    const size_t nPiece = (size_t)(uLen - uDone < kApplyCopyPiece ? uLen - uDone : kApplyCopyPiece);
    const size_t nRead = fread(pBuf, 1, nPiece, pIn);
    if (nRead != nPiece) {
      printf("read faild %d - > %d /%d/%d\n", (int)nPiece, (int)nRead, (int)uLen, (int)uDone);
      break;
    }
    const size_t nWritten = fwrite(pBuf, 1, nPiece, pOut);
    if (nWritten != nPiece) {
      printf("write faild %d - > %d  /%d/%d\n", (int)nPiece, (int)nPiece, (int)uLen, (int)uDone);
      break;
    }
    uDone += nPiece;
  }
  return uDone;
}

// Closes a written file; bytes still buffered that cannot be written count as lost.
uint64_t static_CloseWritten(FILE* pOut, uint64_t uWritten) {
  if (fclose(pOut) != 0) {
    printf("close failed : %s\n", strerror(errno));
    return 0;
  }
  return uWritten;
}

// Archive steps: the scripts, then the whole archive over "/", then the
// three archives of "/update/". Member names come before nothing else on the
// tar line, so both busybox and GNU tar take "-C" for them.
void static_ApplyArchive(UpdataSvrMgr* pMgr, const char* pszTar) {
  pMgr->m_uItemPercent = 50;
  pMgr->m_uItemStage = UPDATA_STAGE_WRITING;
  UpdateSvrMgr_RunCmd(
      "rm /update/update_after /update/update_pre /dev/update_after /dev/update_pre;mkdir -p /dev/deal_update_tmp;");
  static_RunQuoted("tar -xvzf %s -C / dev/update_pre", pszTar);
  static_RunQuoted("tar -xvzf %s -C / dev/update_after", pszTar);
  static_RunQuoted(
      "tar -xvzf %s -C /dev/deal_update_tmp/ update/update_pre;mv /dev/deal_update_tmp/update/update_pre /dev/",
      pszTar);
  static_RunQuoted(
      "tar -xvzf %s -C /dev/deal_update_tmp/ update/update_after;mv /dev/deal_update_tmp/update/update_after /dev/",
      pszTar);
  UpdateSvrMgr_RunCmd("chmod 777 /dev/update_pre;/dev/update_pre;rm -rf /dev/update_pre");
  static_RunQuoted("tar -xvzf %s -C /", pszTar);
  pMgr->m_uItemStage = UPDATA_STAGE_APPLYING;
  pMgr->m_uItemPercent = 0;
  static_RunQuoted("rm -fr %s", pszTar);
  UpdateSvrMgr_ReplaceTargz("/dev/update_bin/", "/update/bin.tar.gz", APPLY_UNTAR_DIR, "bin", "/update/bin/");
  UpdateSvrMgr_ReplaceTargz("/dev/update_lib/", "/update/lib.tar.gz", APPLY_UNTAR_DIR, "lib", "/update/lib/");
  UpdateSvrMgr_ReplaceTargz("/dev/update_ko/", "/update/ko.tar.gz", APPLY_UNTAR_DIR, "ko", "/update/ko/");
  UpdateSvrMgr_RunCmd("chmod 777 /dev/update_after;/dev/update_after;rm /dev/update_after /dev/update_pre");
}

// Types 8 and 9. Never fails the update: problems are only printed.
void static_WriteFileItem(UpdataSvrMgr* pMgr, const PackageItemHeader* pItem, const ItemSource& tSrc) {
  const uint32_t uType = pItem->UpdataType;
  const uint32_t uNameLen = pItem->uNameLen;
  pMgr->m_bFileItem = 1;
  pMgr->m_uItemStage = UPDATA_STAGE_STARTED;
  pMgr->m_uItemPercent = 0;
  unsigned char* pBuf = nullptr;
  do {
    if (uNameLen > pItem->uDataLen) break;
    if (uNameLen > kApplyNameRoom) {
      printf("package file name part of %u bytes above %u, skipped\n", uNameLen, (unsigned)kApplyNameRoom);
      break;
    }
    const char* pszName = nullptr;
    if (tSrc.pFile != nullptr) {
      pBuf = (unsigned char*)COMMON_MALLOC(kApplyFileBufSize);
      if (pBuf == nullptr || fread(pBuf, 1, uNameLen, tSrc.pFile) != uNameLen) {
        pMgr->m_uItemStage = UPDATA_STAGE_WRITING;
        pMgr->m_uItemPercent = 0;
        break;
      }
      pszName = (const char*)pBuf;
    } else {
      pszName = (const char*)tSrc.pData;
    }
    // A path is only taken with its terminator inside the name part.
    if (uType == PKG_ITEM_FILE && memchr(pszName, '\0', uNameLen) == nullptr) {
      printf("package file path without terminator, skipped\n");
      break;
    }
    const char* pszTarget = uType == PKG_ITEM_FILE ? pszName : pMgr->m_szTarPath;
    const uint32_t uLen = pItem->uDataLen - uNameLen;
    pMgr->m_uItemStage = UPDATA_STAGE_WRITING;
    pMgr->m_uItemPercent = 0;
    FILE* pOut = fopen(pszTarget, "wb+e");  // "e": the scripts run later do not inherit it
    if (pOut == nullptr) {
      static_TraceErr("DoUpdate", 1020);
      printf("open file failed [%s]\n", pszTarget);
      break;
    }
    uint64_t uWritten = 0;
    if (tSrc.pFile != nullptr) {
      uWritten = static_CopyStream(tSrc.pFile, pOut, pBuf + kApplyNameRoom, uLen);
    } else {
      uWritten = fwrite(tSrc.pData + uNameLen, 1, uLen, pOut);
    }
    uWritten = static_CloseWritten(pOut, uWritten);
    if (uWritten < uLen) {
      static_TraceErr("DoUpdate", 967);
      printf("Channel logo /tar write failed : %d, %d\n", (int)uWritten, (int)uLen);
      if (uType == PKG_ITEM_ARCHIVE) {
        pMgr->m_uItemStage = UPDATA_STAGE_APPLYING;
        pMgr->m_uItemPercent = 0;
        static_RunQuoted("rm -fr %s", pszTarget);
      }
      break;
    }
    if (uType == PKG_ITEM_ARCHIVE) static_ApplyArchive(pMgr, pszTarget);
  } while (0);
  UpdateSvrMgr_RunCmd("sync");
  printf("%d ---- %d \n", (int)uType, 9);
  pMgr->m_uItemStage = UPDATA_STAGE_FINISHED;
  COMMON_FREE(pBuf);
}

// Type 22: the image goes to "/dev/update.flash" and "upflash" takes it from there.
void static_WriteWholeFlash(UpdataSvrMgr* pMgr, const PackageItemHeader* pItem, const ItemSource& tSrc) {
  FILE* pOut = fopen(APPLY_FLASH_IMAGE, "wb+e");
  pMgr->m_bFileItem = 1;
  pMgr->m_uItemStage = UPDATA_STAGE_STARTED;
  pMgr->m_uItemPercent = 0;
  if (pOut == nullptr) {
    pMgr->m_uItemStage = UPDATA_STAGE_FINISHED;
    return;
  }
  uint64_t uWritten = 0;
  if (tSrc.pFile != nullptr) {
    unsigned char* pBuf = (unsigned char*)COMMON_MALLOC(kApplyCopyPiece);
    if (pBuf != nullptr) uWritten = static_CopyStream(tSrc.pFile, pOut, pBuf, pItem->uDataLen);
    COMMON_FREE(pBuf);
  } else {
    uWritten = fwrite(tSrc.pData, 1, pItem->uDataLen, pOut);
  }
  uWritten = static_CloseWritten(pOut, uWritten);
  pMgr->m_uItemStage = UPDATA_STAGE_APPLYING;
  pMgr->m_uItemPercent = 0;
  if (uWritten < pItem->uDataLen) {
    MySys_Cmd("rm /dev/update.flash;");
  } else if (Flash_IsNand() != 1) {
    MySys_Cmd("upflash /dev/update.flash;rm /dev/update.flash;");
  }
  pMgr->m_uItemStage = UPDATA_STAGE_FINISHED;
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
  printf("[%s.%d] m_uPackageOffsetsNum = %d\n", "DoUpdate", kConsoleMarkItemCount, (int)uCount);
  for (uint32_t i = 0; i < uCount; i++) {
    const uint32_t uOffset = pMgr->m_pPackageOffsets[i];
    unsigned char aHeader[kPackageItemHeaderSize];
    ItemSource tSrc = {nullptr, nullptr};
    if (pMgr->m_bFileMode) {
      size_t nRead = 0;
      if (fseeko(pMgr->m_pFile, (off_t)uOffset, SEEK_SET) == 0) {
        nRead = fread(aHeader, 1, sizeof(aHeader), pMgr->m_pFile);
      }
      if (nRead != sizeof(aHeader)) {
        printf("[%d/%d]Read file failed lRet = %d %d\n", (int)i, (int)uCount, (int)nRead, (int)sizeof(aHeader));
        return -1;
      }
      tSrc.pFile = pMgr->m_pFile;
    } else {
      memcpy(aHeader, pMgr->m_pPackage + uOffset, sizeof(aHeader));
      tSrc.pData = pMgr->m_pPackage + uOffset + kPackageItemHeaderSize;
    }
    PackageItemHeader tItem;
    Package_ReadItemHeader(aHeader, &tItem);
    if (tItem.uMagicNumber != kPackageItemMagic) {
      static_TraceErr("DoUpdate", 811);
      printf("uMagicNumber = %x\n", tItem.uMagicNumber);
      return -1;
    }
    // The new item shows as not started until its own stage or the writer
    // says otherwise: the previous item's stage must not count for it.
    pMgr->m_bFileItem = 1;
    pMgr->m_uItemStage = UPDATA_STAGE_STARTED;
    pMgr->m_uItemPercent = 0;
    pMgr->m_uCurItemLen.store(tItem.uDataLen, std::memory_order_release);
    printf("package [%d] type = %d\n", (int)i, (int)tItem.UpdataType);
    int nRet = 0;
    switch (tItem.UpdataType) {
      case PKG_ITEM_PART0:
      case PKG_ITEM_PART3:
      case PKG_ITEM_PART4:
      case PKG_ITEM_PART2:
      case PKG_ITEM_NUMBERED_PART:
        nRet = static_WriteNumbered(pMgr, &tItem, tSrc);
        break;
      case PKG_ITEM_NAMED_PART:
        nRet = static_WriteNamed(pMgr, &tItem, tSrc);
        break;
      case PKG_ITEM_FILE:
      case PKG_ITEM_ARCHIVE:
        static_WriteFileItem(pMgr, &tItem, tSrc);
        break;
      case PKG_ITEM_WHOLE_FLASH:
        static_WriteWholeFlash(pMgr, &tItem, tSrc);
        break;
      case 3:
      case 6:
      case 7:
        pMgr->m_bFileItem = 0;
        break;
      default:
        break;
    }
    if (nRet != 0) return -1;
    // Out of the current share before it is counted done, so no reader adds it twice.
    pMgr->m_uCurItemLen.store(0, std::memory_order_relaxed);
    pMgr->m_uDoneLen.fetch_add(tItem.uDataLen, std::memory_order_release);
  }
  if (pMgr->m_bClearConfig) MySys_Cmd("rm -rf /usr/etc/cfgfiles/*");
  return 0;
}
