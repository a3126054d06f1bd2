/*
 * Reads the trusted keys, the downgrade switch and the signed version record from disk and reduces
 * them to the settings a signature check needs. Signature_LoadSettings scans the key folder first,
 * then the record, and derives the version floor from both. Doubt counts against the package: a
 * refused key file still counts in nFiles, and an unreadable record raises the floor to its
 * maximum. The record is written through a temporary file and a rename, so a reader finds the old
 * text or the new, not a part.
 */
#include "update/signature_keys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"

namespace {

// a + b + c spells s, for the paths kept as whole texts and as parts.
constexpr bool static_Spells(const char* a, const char* b, const char* c, const char* s) {
  // Each part uses up its share of s. A shorter s fails at its terminator, so nothing is read past
  // it; a longer one fails the last test.
  while (*a != '\0') {
    if (*a++ != *s++) return false;
  }
  while (*b != '\0') {
    if (*b++ != *s++) return false;
  }
  while (*c != '\0') {
    if (*c++ != *s++) return false;
  }
  return *s == '\0';
}
static_assert(static_Spells(kSignatureConfigDir, kSignatureKeyDirName, "/", kSignatureKeyDir), "the key folder");
static_assert(static_Spells(kSignatureConfigDir, kSignatureVersionName, "", kSignatureVersionFile), "the record");

// Written by no one but root (or the service's own user, which tests run as).
bool static_IsRootOnly(const struct stat& tStat) {
  // The owner matters because an owner can change the mode at will. Mode 0644 passes, 0664 fails
  // on the group's write bit; being readable by others is fine.
  const bool bOwner = tStat.st_uid == 0 || tStat.st_uid == geteuid();
  return bOwner && (tStat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool static_IsKeyName(const char* pszName) {
  const size_t nName = strlen(pszName), nSuffix = strlen(kSignatureKeySuffix);
  // As the shell's *.pub: no hidden files, and something before the suffix.
  return pszName[0] != '.' && nName > nSuffix && strcmp(pszName + nName - nSuffix, kSignatureKeySuffix) == 0;
}

// Reads a small file opened as nFd into pszText (nSize bytes room, NUL added). The length, or -1 when larger.
ssize_t static_ReadSmall(int nFd, char* pszText, size_t nSize) {
  size_t nGot = 0;
  for (;;) {
    const ssize_t n = read(nFd, pszText + nGot, nSize - 1 - nGot);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    nGot += static_cast<size_t>(n);
    // Full, so one more byte is asked for to tell an exact fit from a longer file: with 257 bytes
    // of room, 256 characters pass and 257 are refused.
    if (nGot == nSize - 1) {
      char c;
      if (read(nFd, &c, 1) != 0) return -1;
      break;
    }
  }
  pszText[nGot] = '\0';
  return static_cast<ssize_t>(nGot);
}

// One key file of the folder; 0 with the key, or -1 (logged).
int static_LoadKey(int nDir, const char* pszDir, const char* pszName, SignatureKey* pKey) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO from hanging the open. Opening
  // relative to nDir stays in the folder whose owner was checked, even if its path is renamed
  // meanwhile.
  const int nFd = openat(nDir, pszName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) {
    COMMON_LOG_ERR("update key %s%s refused: %s\n", pszDir, pszName, strerror(errno));
    return -1;
  }
  struct stat tStat;
  int nRet = -1;
  char szText[kSignatureKeyFileMax + 1];
  // Checked on the open descriptor, so the file judged is the file read.
  if (fstat(nFd, &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
    COMMON_LOG_ERR("update key %s%s refused: not a regular file\n", pszDir, pszName);
  } else if (!static_IsRootOnly(tStat)) {
    COMMON_LOG_ERR("update key %s%s refused: writable by others (mode %03o, owner %u); keys are root's alone\n", pszDir,
                   pszName, static_cast<unsigned>(tStat.st_mode & 07777), static_cast<unsigned>(tStat.st_uid));
  } else {
    const ssize_t nLen = static_ReadSmall(nFd, szText, sizeof szText);
    if (nLen < 0 || Signature_ParsePublicKey(szText, static_cast<size_t>(nLen), pKey) != 0) {
      COMMON_LOG_ERR("update key %s%s refused: not an Ed25519 public key file (\"%s\" and 64 hex digits)\n", pszDir,
                     pszName, kSignaturePublicTag);
    } else {
      nRet = 0;
    }
  }
  close(nFd);
  return nRet;
}

// The allow-downgrade switch: present, a regular file, root's alone.
int static_AllowDowngrade(int nDir, const char* pszDir, bool bFolderTrusted) {
  struct stat tStat;
  // Only the file's presence counts; its content isn't read. A symbolic link is not followed and
  // so fails S_ISREG.
  if (fstatat(nDir, kSignatureAllowDowngrade, &tStat, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (bFolderTrusted && S_ISREG(tStat.st_mode) && static_IsRootOnly(tStat)) return 1;
  COMMON_LOG_ERR("%s%s ignored: not a regular file of root's alone (mode %03o, owner %u)\n", pszDir,
                 kSignatureAllowDowngrade, static_cast<unsigned>(tStat.st_mode & 07777),
                 static_cast<unsigned>(tStat.st_uid));
  return 0;
}

void static_LoadKeys(const char* pszDir, SignatureSettings* pSettings, int* pnRet) {
  SignatureKeyring& tKeys = pSettings->tKeys;
  const int nDir = open(pszDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nDir < 0) {
    if (errno == ENOENT) return;  // no folder: no key
    COMMON_LOG_ERR("update key folder %s unreadable (%s): every package is refused\n", pszDir, strerror(errno));
    // Makes the unreadable folder count as having keys while nKeys stays 0; with nFiles 0 it would
    // look like a camera without keys.
    tKeys.nFiles = 1;
    *pnRet = -1;
    return;
  }
  struct stat tStat;
  const bool bTrusted = fstat(nDir, &tStat) == 0 && static_IsRootOnly(tStat);
  DIR* pDir = fdopendir(nDir);
  if (pDir == nullptr) {
    close(nDir);
    tKeys.nFiles = 1;
    *pnRet = -1;
    return;
  }
  for (struct dirent* pEntry; (pEntry = readdir(pDir)) != nullptr;) {
    if (!static_IsKeyName(pEntry->d_name)) continue;
    tKeys.nFiles++;
    if (!bTrusted) continue;
    if (tKeys.nKeys == kSignatureMaxKeys) {
      COMMON_LOG_ERR("update key %s%s ignored: more than %d keys\n", pszDir, pEntry->d_name, kSignatureMaxKeys);
      continue;
    }
    if (static_LoadKey(dirfd(pDir), pszDir, pEntry->d_name, &tKeys.aKeys[tKeys.nKeys]) == 0) tKeys.nKeys++;
  }
  if (!bTrusted && tKeys.nFiles > 0) {
    COMMON_LOG_ERR(
        "update key folder %s refused: writable by others (mode %03o, owner %u); its %d key(s) are not used\n", pszDir,
        static_cast<unsigned>(tStat.st_mode & 07777), static_cast<unsigned>(tStat.st_uid), tKeys.nFiles);
  }
  if (tKeys.nFiles > 0) pSettings->bAllowDowngrade = static_AllowDowngrade(dirfd(pDir), pszDir, bTrusted);
  closedir(pDir);
}

}  // namespace

// The switch outranks the record. With 12 on record the floor is 12: version 11 is refused, 12
// installs again; with the switch the floor is 0. The return value tells only of the key folder;
// trouble with the record shows in nVersionState.
int Signature_LoadSettings(const char* pszKeyDir, const char* pszVersionFile, SignatureSettings* pSettings) {
  memset(pSettings, 0, sizeof *pSettings);
  int nRet = 0;
  static_LoadKeys(pszKeyDir, pSettings, &nRet);
  pSettings->nVersionState = Signature_ReadVersionFile(pszVersionFile, &pSettings->uVersion);
  if (pSettings->bAllowDowngrade) {
    pSettings->uFloor = 0;
  } else if (pSettings->nVersionState == SIG_VERSION_UNREADABLE) {
    // Unknown is not low: nothing signed installs until root decides.
    if (pSettings->tKeys.nFiles > 0) {
      COMMON_LOG_ERR("signed version record %s unreadable: signed packages are refused until %s%s exists\n",
                     pszVersionFile, pszKeyDir, kSignatureAllowDowngrade);
    }
    pSettings->uFloor = UINT64_MAX;
  } else {
    pSettings->uFloor = pSettings->uVersion;
  }
  return nRet;
}

// For a path the caller names: unlike static_LoadKey it follows symbolic links and ignores owner
// and mode, and it reports through pszError, which is written only on failure.
int Signature_LoadPublicKeyFile(const char* pszPath, SignatureKey* pKey, char* pszError, size_t nErrorSize) {
  const int nFd = open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) {
    snprintf(pszError, nErrorSize, "cannot read it (%s)", strerror(errno));
    return -1;
  }
  char szText[kSignatureKeyFileMax + 1];
  struct stat tStat;
  ssize_t nLen = -1;
  if (fstat(nFd, &tStat) == 0 && S_ISREG(tStat.st_mode)) nLen = static_ReadSmall(nFd, szText, sizeof szText);
  close(nFd);
  if (nLen < 0 || Signature_ParsePublicKey(szText, static_cast<size_t>(nLen), pKey) != 0) {
    snprintf(pszError, nErrorSize, "not a public key file of pkgtool keygen (\"%s\" and 64 hex digits)",
             kSignaturePublicTag);
    return -1;
  }
  return 0;
}

int Signature_ReadVersionFile(const char* pszPath, uint64_t* puVersion) {
  *puVersion = 0;
  const int nFd = open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Only a missing file means no record; another failure must not pass for one, as
  // Signature_LoadSettings would then set the floor to 0.
  if (nFd < 0) return errno == ENOENT ? SIG_VERSION_NONE : SIG_VERSION_UNREADABLE;
  char szText[kSignatureVersionFileMax + 1];
  const ssize_t nLen = static_ReadSmall(nFd, szText, sizeof szText);
  close(nFd);
  // strtoull would take leading blanks and signs, turning "-1" into the highest version. An empty
  // file is unreadable too, not version 0.
  if (nLen <= 0 || szText[0] < '0' || szText[0] > '9') return SIG_VERSION_UNREADABLE;
  char* pszEnd = nullptr;
  // Overflow shows only in errno: strtoull then returns the largest value, which is also a valid
  // one.
  errno = 0;
  const unsigned long long uValue = strtoull(szText, &pszEnd, 10);
  if (errno != 0 || (*pszEnd != '\n' && *pszEnd != '\0') || (*pszEnd == '\n' && pszEnd[1] != '\0')) {
    return SIG_VERSION_UNREADABLE;
  }
  *puVersion = uValue;
  return SIG_VERSION_READ;
}

// Calls for one path must not overlap, as the temporary name is fixed. It lies beside pszPath
// because rename can't cross file systems.
int Signature_WriteVersionFile(const char* pszPath, uint64_t uVersion) {
  char szTemp[PATH_MAX];
  if (snprintf(szTemp, sizeof szTemp, "%s.tmp", pszPath) >= static_cast<int>(sizeof szTemp)) return -1;
  char szText[kSignatureVersionFileMax];
  const int nText = snprintf(szText, sizeof szText, "%llu\n", static_cast<unsigned long long>(uVersion));
  const int nFd = open(szTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nFd < 0) return -1;
  // fsync comes before the rename, or a power cut could leave the new name on an empty file. A
  // short write counts as failure.
  bool bOk = write(nFd, szText, static_cast<size_t>(nText)) == nText && fsync(nFd) == 0;
  bOk = close(nFd) == 0 && bOk;
  bOk = bOk && rename(szTemp, pszPath) == 0;
  if (!bOk) {
    unlink(szTemp);
    return -1;
  }
  // The rename reaches the flash only with its folder.
  char szDir[PATH_MAX];
  snprintf(szDir, sizeof szDir, "%s", pszPath);
  char* pszSlash = strrchr(szDir, '/');
  // "/a/b" becomes "/a"; for "/b" the slash itself is kept, giving "/".
  if (pszSlash != nullptr) *(pszSlash == szDir ? pszSlash + 1 : pszSlash) = '\0';
  const int nDir = open(pszSlash != nullptr ? szDir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on -1 no longer means the old record is in place: the rename has happened, only its
  // durability is in doubt.
  if (nDir < 0) return -1;
  const int nSync = fsync(nDir);
  close(nDir);
  return nSync == 0 ? 0 : -1;
}

// The loop runs only if cd succeeds, so nothing is deleted in another folder. "./$f" keeps a name
// starting with '-' from being read as an option, and * passes over hidden entries.
int Signature_ClearConfigCommand(char* pszOut, size_t nSize) {
  const int n =
      snprintf(pszOut, nSize, "cd %s && for f in *; do case \"$f\" in %s|%s) ;; *) rm -rf \"./$f\" ;; esac; done",
               kSignatureConfigDir, kSignatureKeyDirName, kSignatureVersionName);
  return n > 0 && static_cast<size_t>(n) < nSize ? 0 : -1;
}
