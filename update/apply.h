// Package application: the body of a task's worker thread. DoUpdate walks
// the item table of a validated package once, in table order: raw images go
// to the MTD or eMMC writer (and are read back), a file item is written to
// the path it names whole or not at all, an archive item is stored, its
// scripts run around its extraction over "/" and the archives of "/update/"
// are refreshed, a whole-flash image is handed to "upflash". Any failure
// ends the walk and fails the task. Progress goes into the task manager's
// fields.
//
// Every name that reaches a command line is inserted as one single-quoted
// shell word, so no character of it is interpreted by the shell; a command
// that would not fit its buffer is refused, never cut.
#pragma once

#include <stddef.h>
#include <stdint.h>

class UpdataSvrMgr;

// Fixed paths of the application.
constexpr const char* APPLY_PRE_SCRIPT = "/dev/update_pre";
constexpr const char* APPLY_AFTER_SCRIPT = "/dev/update_after";
constexpr const char* APPLY_FLASH_IMAGE = "/dev/update.flash";
// The exit status of "upflash", written beside its image by the command
// that runs it (the command server reports only that a command ended).
#define APPLY_FLASH_STATUS_TEXT "/dev/update.flash.status"
constexpr const char* APPLY_FLASH_STATUS = APPLY_FLASH_STATUS_TEXT;
// A file item, the work archive and the whole-flash image are written to
// their path with this added, then renamed over it.
constexpr const char* APPLY_TEMP_SUFFIX = ".update-new";
constexpr const char* APPLY_UNTAR_DIR = "/var/untar/";
constexpr const char* APPLY_TMP_ARCHIVE = "/dev/update_tmp.tar.gz";
constexpr const char* APPLY_ORG_ARCHIVE = "/dev/update_org.tar.gz";

// Longest command line, terminator included: that of MySys_Cmd, so every
// command of the application can go either way. Longer ones are refused.
constexpr size_t kApplyCmdMax = 1024;
// A command run with UpdateSvrMgr_RunCmd (tar, a package's script) is
// killed after this long, as the command server does with its commands, so
// that the worker thread always ends and DestroyTask can always return.
constexpr int kApplyCmdMaxSeconds = 600;
// File-mode copy piece, and the buffer of a file item: the leading name part,
// then one piece.
constexpr size_t kApplyCopyPiece = 64 * 1024;
constexpr size_t kApplyNameRoom = 256;
constexpr size_t kApplyFileBufSize = kApplyNameRoom + kApplyCopyPiece;
static_assert(kApplyFileBufSize == 65792, "name part then one 64 KiB piece");

// Applies every item of the task's package, in table order, each told to
// the task's item events. 0 when every item was written or skipped; -1 at
// the first failure, with the reason in pMgr->m_szReason ("item 2 of 3
// (file /usr/etc/a.cfg): writing ... failed after ... bytes: No space left
// on device"): an item header that cannot be read again or whose magic
// changed, a flash write that fails or does not read back, a file or
// archive that cannot be written whole (short write, failed fsync, close or
// rename), an archive step that fails, "upflash" exiting non-zero, a failed
// allocation. Items before it stay applied; a file item that fails leaves
// its old file as it was.
int DoUpdate(UpdataSvrMgr* pMgr);

// Folds the delivered directory pszDelivered and the installed directory
// pszInstalled into the archive pszArchive, through pszWork/pszMember. Each
// step is checked; the installed directory is removed only once the new
// archive is in place, and the old archive is put back when the new one
// cannot be moved there. 0 when there was nothing to do or the archive was
// refreshed, -1 when a step failed (the old archive then stays).
int UpdateSvrMgr_ReplaceTargz(const char* pszDelivered, const char* pszArchive, const char* pszWork,
                              const char* pszMember, const char* pszInstalled);

// Prints "[update] run cmd = <%s>\n" and runs the line with "/bin/sh -c" in
// a process group of its own, waiting for it at most kApplyCmdMaxSeconds
// (then the group is killed). The wait status as system() gives it, or -1
// when the shell could not be started or was killed.
int UpdateSvrMgr_RunCmd(const char* pszCmd);

// Writes pszWord as one single-quoted shell word ('it'\''s'). 0, or -1 when
// it does not fit into nSize with its terminator.
int UpdateSvrMgr_QuoteWord(const char* pszWord, char* pszOut, size_t nSize);

// Builds a command from pszFormat, in which each "%s" takes the next
// argument quoted with UpdateSvrMgr_QuoteWord; nothing else is interpreted.
// 0, or -1 when the result would not fit into nSize: then a console line
// and a log line name the command, and pszOut holds an empty text.
int UpdateSvrMgr_FormatCmd(char* pszOut, size_t nSize, const char* pszFormat, ...);
