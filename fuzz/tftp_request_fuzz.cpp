// Datagrams from the LAN as camtool's TFTP server reads them on its
// listening port. Whatever the bytes: one verdict; a refusal with its error
// code and text; an accepted read with settings within the server's bounds
// and an OACK that is a well-formed list of the options it takes, within
// its size, with values the server allows. A request may name an option
// twice: each accepted occurrence is answered and the last one counts, so
// the transfer runs with the last value the OACK names, unless the OACK
// filled up before a later occurrence (which then counts unanswered).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tools/camtool/tftp_server.h"

namespace {

constexpr char kFuzzServed[] = "fw.pkg";
// Past 32 bits, so that the tsize answer is at its longest.
constexpr int64_t kFuzzFileSize = 3000000000LL;
constexpr uint16_t kErrNotFound = 1, kErrAccess = 2, kErrIllegal = 4;
// The longest entry blksize or timeout adds: "blksize", NUL, 5 digits, NUL.
constexpr int kFuzzLongestEntry = 14;

// The OACK's option list: name and value pairs, each NUL-terminated.
void static_Fuzz_CheckOack(const TftpRequest& t) {
  if (t.nOackLen < 2 || t.nOackLen > kTftpOackSize || t.aOack[0] != 0 || t.aOack[1] != 6) abort();
  const char* p = (const char*)t.aOack + 2;
  const char* pEnd = (const char*)t.aOack + t.nOackLen;
  if (p == pEnd || pEnd[-1] != '\0') abort();
  long nLastBlockSize = -1, nLastTimeout = -1;
  while (p < pEnd) {
    const char* pszName = p;
    p += strlen(p) + 1;
    if (p >= pEnd) abort();
    const char* pszValue = p;
    p += strlen(p) + 1;
    char* pszEnd = nullptr;
    long nValue = strtol(pszValue, &pszEnd, 10);
    if (pszValue[0] < '0' || pszValue[0] > '9' || *pszEnd != '\0') abort();
    if (strcmp(pszName, "blksize") == 0) {
      if (nValue < kTftpMinBlockSize || nValue > kTftpMaxBlockSize) abort();
      nLastBlockSize = nValue;
    } else if (strcmp(pszName, "timeout") == 0) {
      if (nValue < kTftpMinTimeoutSec || nValue > kTftpMaxTimeoutSec) abort();
      nLastTimeout = nValue;
    } else if (strcmp(pszName, "tsize") != 0 || nValue != kFuzzFileSize) {
      abort();
    }
  }
  if (t.nOackLen + kFuzzLongestEntry > kTftpOackSize) return;  // full: a later occurrence may count unanswered
  if (nLastBlockSize >= 0 && nLastBlockSize != t.nBlockSize) abort();
  if (nLastTimeout >= 0 && nLastTimeout * 1000 != t.nTimeoutMs) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  TftpRequest t;
  Camtool_Tftp_ParseRequest(pData, nSize, kFuzzServed, kFuzzFileSize, &t);
  switch (t.eVerdict) {
    case kTftpIgnore:
      break;
    case kTftpRefuse:
      if (t.pszError == nullptr || t.pszError[0] == '\0') abort();
      if (t.nErrorCode != kErrNotFound && t.nErrorCode != kErrAccess && t.nErrorCode != kErrIllegal) abort();
      break;
    case kTftpAccept:
      if (nSize < 2 || pData[0] != 0 || pData[1] != 1) abort();
      if (t.nBlockSize < kTftpMinBlockSize || t.nBlockSize > kTftpMaxBlockSize) abort();
      if (t.nTimeoutMs < kTftpMinTimeoutSec * 1000 || t.nTimeoutMs > kTftpMaxTimeoutSec * 1000) abort();
      if (t.nTimeoutMs % 1000 != 0) abort();
      if (t.nOackLen != 0) {
        static_Fuzz_CheckOack(t);
      } else if (t.nBlockSize != kTftpDefaultBlockSize || t.nTimeoutMs != kTftpDefaultTimeoutMs) {
        abort();  // no option taken: the defaults
      }
      break;
    default:
      abort();
  }
  return 0;
}
