// digest ALGORITHM FILE...: prints each file's digest like md5sum does, the
// lower-case hexadecimal text, two spaces and the file name ("-" is standard
// input). A name with a backslash, newline or carriage return is escaped and
// its line starts with a backslash, as md5sum does, so every line stays one file.
#include "message/digest.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/strings.h"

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

void static_Digest_Usage(FILE* pOut) {
  fprintf(pOut,
          "Usage: digest md5|sha1|sha256 FILE...\n"
          "Prints the digest of each FILE (\"-\" for standard input) as lower-case\n"
          "hexadecimal, two spaces and the file name, as md5sum, sha1sum and sha256sum do.\n"
          "Exits 1 when a file cannot be read (the other files are still printed), 2 for\n"
          "a usage error.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (Common_StrCmp(argv[1], "--help") == 0 || Common_StrCmp(argv[1], "-h") == 0)) {
    static_Digest_Usage(stdout);
    return 0;
  }
  if (argc < 3) {
    fprintf(stderr, "digest: %s\n", argc < 2 ? "missing algorithm and file" : "missing file");
    static_Digest_Usage(stderr);
    return DIGEST_EXIT_USAGE;
  }
  const Algorithm* pAlgo = nullptr;
  for (const Algorithm& tAlgo : kAlgorithms) {
    if (Common_StrCmp(argv[1], tAlgo.pszName) == 0) pAlgo = &tAlgo;
  }
  if (pAlgo == nullptr) {
    fprintf(stderr, "digest: unknown algorithm '%s' (md5, sha1 or sha256)\n", argv[1]);
    return DIGEST_EXIT_USAGE;
  }
  int nStatus = 0;
  for (int i = 2; i < argc; i++) {
    char szHex[COMMON_SHA256_HEX_SIZE];
    const char* pszPath = Common_StrCmp(argv[i], "-") == 0 ? "/dev/stdin" : argv[i];
    if (pAlgo->pfnFile(pszPath, nullptr, szHex) != 0) {
      fprintf(stderr, "digest: %s: %s\n", argv[i], strerror(errno));
      nStatus = DIGEST_EXIT_FILE_FAILED;
      continue;
    }
    bool bEscaped = strpbrk(argv[i], "\\\n\r") != nullptr;
    printf("%s%s  ", bEscaped ? "\\" : "", szHex);
    static_Digest_PrintName(argv[i]);
    putchar('\n');
  }
  if (fflush(stdout) != 0) {
    fprintf(stderr, "digest: write error: %s\n", strerror(errno));
    return DIGEST_EXIT_FILE_FAILED;
  }
  return nStatus;
}
