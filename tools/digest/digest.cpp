// digest ALGORITHM FILE...: prints each file's digest like md5sum does, the
// lower-case hexadecimal text, two spaces and the file name ("-" is standard
// input). A name with a backslash, newline or carriage return is escaped and
// its line starts with a backslash, as md5sum does, so every line stays one file.
#include "message/digest.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/strings.h"
#include "tools/cli/cli.h"

namespace {

struct Algorithm {
  const char* pszName;
  int (*pfnFile)(const char* pszPath, unsigned char* pRaw, char* pszHex);
};

constexpr Algorithm kAlgorithms[] = {
    {"md5", Common_Md5_File},
    {"sha1", Common_Sha1_File},
    {"sha256", Common_Sha256_File},
};

// Exit statuses: 1 when a file could not be digested, 2 for a usage error.
constexpr int DIGEST_EXIT_FILE_FAILED = 1;
constexpr int DIGEST_EXIT_USAGE = 2;

// Writes pszName with '\\', '\n' and '\r' escaped.
void static_Digest_PrintName(const char* pszName) {
  for (const char* p = pszName; *p != '\0'; p++) {
    if (*p == '\\') {
      fputs("\\\\", stdout);
    } else if (*p == '\n') {
      fputs("\\n", stdout);
    } else if (*p == '\r') {
      fputs("\\r", stdout);
    } else {
      putchar(*p);
    }
  }
}

const char kHelp[] =
    "Usage: digest md5|sha1|sha256 FILE...\n"
    "       digest --version\n"
    "Prints the digest of each FILE (\"-\" for standard input) as lower-case\n"
    "hexadecimal, two spaces and the file name, as md5sum, sha1sum and sha256sum do.\n"
    "Exits 1 when a file cannot be read (the other files are still printed), 2 for\n"
    "a usage error.\n";

static_assert(DIGEST_EXIT_USAGE == kCliExitUsage, "one exit status for a usage error");
const CliCommand kDigest = {"digest", kHelp, nullptr, 0, false, Cli_UsageAndHelp};

}  // namespace

int main(int argc, char** argv) {
  char** apszArgs = nullptr;
  int nArgs = 0;
  int nExit = Cli_ReadOperands(&kDigest, argc, argv, &apszArgs, &nArgs);
  if (nExit >= 0) return nExit;
  if (nArgs < 2) return Cli_Usage(&kDigest, nArgs == 0 ? "missing algorithm and file" : "missing file");
  const Algorithm* pAlgo = nullptr;
  for (const Algorithm& tAlgo : kAlgorithms) {
    if (Common_StrCmp(apszArgs[0], tAlgo.pszName) == 0) pAlgo = &tAlgo;
  }
  if (pAlgo == nullptr) {
    const char* apszNames[] = {kAlgorithms[0].pszName, kAlgorithms[1].pszName, kAlgorithms[2].pszName};
    const char* pszNear = Cli_Nearest(apszArgs[0], apszNames, 3);
    if (pszNear != nullptr) {
      fprintf(stderr, "digest: unknown algorithm '%s' (did you mean '%s'?)\n", apszArgs[0], pszNear);
    } else {
      fprintf(stderr, "digest: unknown algorithm '%s' (md5, sha1 or sha256)\n", apszArgs[0]);
    }
    return DIGEST_EXIT_USAGE;
  }
  int nStatus = 0;
  for (int i = 1; i < nArgs; i++) {
    const char* pszName = apszArgs[i];
    char szHex[COMMON_SHA256_HEX_SIZE];
    const char* pszPath = Common_StrCmp(pszName, "-") == 0 ? "/dev/stdin" : pszName;
    if (pAlgo->pfnFile(pszPath, nullptr, szHex) != 0) {
      fprintf(stderr, "digest: %s: %s\n", pszName, strerror(errno));
      nStatus = DIGEST_EXIT_FILE_FAILED;
      continue;
    }
    bool bEscaped = strpbrk(pszName, "\\\n\r") != nullptr;
    printf("%s%s  ", bEscaped ? "\\" : "", szHex);
    static_Digest_PrintName(pszName);
    putchar('\n');
  }
  if (fflush(stdout) != 0) {
    fprintf(stderr, "digest: write error: %s\n", strerror(errno));
    return DIGEST_EXIT_FILE_FAILED;
  }
  return nStatus;
}
