// pkgtool build MANIFEST OUT | list [--json] PKG | verify [--board TYPE] [--trace] PKG
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/strings.h"
#include "tools/pkgtool/pkgtool.h"

namespace {

void static_Pkgtool_Usage(FILE* pOut) {
  fprintf(pOut,
          "Usage: pkgtool build MANIFEST OUT\n"
          "       pkgtool list [--json] PKG\n"
          "       pkgtool verify [--board TYPE] [--trace] PKG\n"
          "\n"
          "build   writes the update package OUT from the JSON manifest MANIFEST\n"
          "        (see the README for its keys; relative file names are taken from\n"
          "        the manifest's folder).\n"
          "list    prints the package header and every item (offset, type, length,\n"
          "        target); the structure is checked, the digests are not.\n"
          "verify  runs the service's whole validation, every item's MD5 included,\n"
          "        then prints one line per item. --board TYPE also requires the\n"
          "        device board type TYPE (e.g. 0x3516) in the package's table;\n"
          "        --trace prints the service's own console messages as well.\n"
          "\n"
          "A refused package gives one line on standard error naming the item, the\n"
          "field, its byte offset, the value and the bound. Exit status: 0 valid or\n"
          "built, 1 refused or build failed, 2 usage error.\n");
}

int static_Pkgtool_UsageError(const char* pszWhat) {
  fprintf(stderr, "pkgtool: %s\n", pszWhat);
  static_Pkgtool_Usage(stderr);
  return PKGTOOL_EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return static_Pkgtool_UsageError("missing command");
  const char* pszCommand = argv[1];
  if (Common_StrCmp(pszCommand, "--help") == 0 || Common_StrCmp(pszCommand, "-h") == 0 ||
      Common_StrCmp(pszCommand, "help") == 0) {
    static_Pkgtool_Usage(stdout);
    return PKGTOOL_EXIT_OK;
  }
  int bJson = 0, bTrace = 0;
  uint32_t uBoard = 0;
  const char* aArgs[2] = {nullptr, nullptr};
  int nArgs = 0;
  for (int i = 2; i < argc; i++) {
    if (Common_StrCmp(argv[i], "--help") == 0 || Common_StrCmp(argv[i], "-h") == 0) {
      static_Pkgtool_Usage(stdout);
      return PKGTOOL_EXIT_OK;
    } else if (Common_StrCmp(argv[i], "--json") == 0 && Common_StrCmp(pszCommand, "list") == 0) {
      bJson = 1;
    } else if (Common_StrCmp(argv[i], "--trace") == 0 && Common_StrCmp(pszCommand, "verify") == 0) {
      bTrace = 1;
    } else if (Common_StrCmp(argv[i], "--board") == 0 && Common_StrCmp(pszCommand, "verify") == 0) {
      if (i + 1 >= argc) return static_Pkgtool_UsageError("--board needs a board type");
      if (Pkgtool_ParseU32(argv[++i], &uBoard) != 0) {
        fprintf(stderr, "pkgtool: --board '%s' is not a 32-bit number\n", argv[i]);
        return PKGTOOL_EXIT_USAGE;
      }
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      fprintf(stderr, "pkgtool: unknown option '%s' for %s\n", argv[i], pszCommand);
      return PKGTOOL_EXIT_USAGE;
    } else if (nArgs < 2) {
      aArgs[nArgs++] = argv[i];
    } else {
      return static_Pkgtool_UsageError("too many arguments");
    }
  }
  if (Common_StrCmp(pszCommand, "build") == 0) {
    if (nArgs != 2) return static_Pkgtool_UsageError("build needs MANIFEST and OUT");
    return Pkgtool_Build(aArgs[0], aArgs[1]);
  }
  if (Common_StrCmp(pszCommand, "list") == 0 || Common_StrCmp(pszCommand, "verify") == 0) {
    if (nArgs != 1) return static_Pkgtool_UsageError("one package file expected");
    return pszCommand[0] == 'l' ? Pkgtool_List(aArgs[0], bJson) : Pkgtool_Verify(aArgs[0], uBoard, bTrace);
  }
  fprintf(stderr, "pkgtool: unknown command '%s'\n", pszCommand);
  static_Pkgtool_Usage(stderr);
  return PKGTOOL_EXIT_USAGE;
}
