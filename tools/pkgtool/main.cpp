// pkgtool build MANIFEST OUT | list [--json] PKG | verify [--board TYPE] [--trace] [--pubkey NAME.pub] PKG
//       | keygen NAME | sign --key NAME.key [--version N] PKG
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/strings.h"
#include "tools/cli/cli.h"
#include "tools/pkgtool/pkgtool.h"

namespace {

const char kHelp[] =
    "Usage: pkgtool build MANIFEST OUT\n"
    "       pkgtool list [--json] PKG\n"
    "       pkgtool verify [--board TYPE] [--trace] [--pubkey NAME.pub] PKG\n"
    "       pkgtool keygen NAME\n"
    "       pkgtool sign --key NAME.key [--version N] PKG\n"
    "       pkgtool --version\n"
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
    "        --pubkey NAME.pub also requires a valid signature by that key\n"
    "        (as a camera with that key installed does) and prints its key id\n"
    "        and version; without it a signature is listed, not checked.\n"
    "keygen  writes a new Ed25519 key pair: NAME.key, the secret key (mode\n"
    "        0600, never overwritten), and NAME.pub, the public key a camera\n"
    "        trusts once it is in /usr/etc/cfgfiles/update-keys/.\n"
    "sign    signs PKG in place with the secret key: PKG is written again\n"
    "        whole (PKG.partial, then renamed) with its items one after the\n"
    "        other and a signature item last; a signature at its end is\n"
    "        replaced. --version N (0 to 2^64-1) is the firmware version the\n"
    "        signature carries (default: that of the replaced signature, or 0);\n"
    "        a camera refuses a version below the highest it has installed.\n"
    "\n"
    "A refused package gives one line on standard error naming the item, the\n"
    "field, its byte offset, the value and the bound. Exit status: 0 valid or\n"
    "built, 1 refused or build failed, 2 usage error.\n";

static_assert(PKGTOOL_EXIT_USAGE == kCliExitUsage, "one exit status for a usage error");

enum Key { kKeyJson = 1, kKeyBoard, kKeyTrace, kKeyPubKey, kKeyKey, kKeyVersion };
constexpr CliOption kListOptions[] = {{"json", kCliNoValue, kKeyJson}};
constexpr CliOption kVerifyOptions[] = {
    {"board", kCliValue, kKeyBoard}, {"trace", kCliNoValue, kKeyTrace}, {"pubkey", kCliValue, kKeyPubKey}};
constexpr CliOption kSignOptions[] = {{"key", kCliValue, kKeyKey}, {"version", kCliValue, kKeyVersion}};

const CliCommand kPkgtool = {"pkgtool", kHelp, nullptr, 0, true, Cli_UsageAndHelp};
const CliCommand kBuild = {"pkgtool build", kHelp, nullptr, 0, false, Cli_UsageAndHelp};
const CliCommand kList = {"pkgtool list", kHelp, kListOptions, Cli_Count(kListOptions), false, Cli_UsageAndHelp};
const CliCommand kVerify = {"pkgtool verify",          kHelp, kVerifyOptions,
                            Cli_Count(kVerifyOptions), false, Cli_UsageAndHelp};
const CliCommand kKeygen = {"pkgtool keygen", kHelp, nullptr, 0, false, Cli_UsageAndHelp};
const CliCommand kSign = {"pkgtool sign", kHelp, kSignOptions, Cli_Count(kSignOptions), false, Cli_UsageAndHelp};

}  // namespace

int main(int argc, char** argv) {
  char** apszCommand = nullptr;
  int nCommand = 0;
  int nExit = Cli_ReadOperands(&kPkgtool, argc, argv, &apszCommand, &nCommand);
  if (nExit >= 0) return nExit;
  if (nCommand == 0) return Cli_Usage(&kPkgtool, "missing command");
  const char* pszCommand = apszCommand[0];
  if (Common_StrCmp(pszCommand, "help") == 0) {
    fputs(kHelp, stdout);
    return PKGTOOL_EXIT_OK;
  }
  const CliCommand* pCommand = Common_StrCmp(pszCommand, "build") == 0    ? &kBuild
                               : Common_StrCmp(pszCommand, "list") == 0   ? &kList
                               : Common_StrCmp(pszCommand, "verify") == 0 ? &kVerify
                               : Common_StrCmp(pszCommand, "keygen") == 0 ? &kKeygen
                               : Common_StrCmp(pszCommand, "sign") == 0   ? &kSign
                                                                          : nullptr;
  if (pCommand == nullptr) return Cli_Usage(&kPkgtool, "unknown command '%s'", pszCommand);
  int bJson = 0, bTrace = 0, bVersion = 0;
  uint32_t uBoard = 0;
  uint64_t uVersion = 0;
  const char* pszPubKey = nullptr;
  const char* pszKey = nullptr;
  CliScan tScan;
  Cli_Begin(&tScan, pCommand, nCommand, apszCommand);
  for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
    if (nKey == kKeyJson) bJson = 1;
    if (nKey == kKeyTrace) bTrace = 1;
    if (nKey == kKeyBoard && Pkgtool_ParseU32(Cli_Value(&tScan), &uBoard) != 0) {
      fprintf(stderr, "pkgtool: --board '%s' is not a 32-bit number\n", Cli_Value(&tScan));
      return PKGTOOL_EXIT_USAGE;
    }
    if (nKey == kKeyPubKey) pszPubKey = Cli_Value(&tScan);
    if (nKey == kKeyKey) pszKey = Cli_Value(&tScan);
    if (nKey == kKeyVersion) {
      if (Pkgtool_ParseU64(Cli_Value(&tScan), &uVersion) != 0) {
        fprintf(stderr, "pkgtool: --version '%s' is not a number from 0 to 18446744073709551615\n", Cli_Value(&tScan));
        return PKGTOOL_EXIT_USAGE;
      }
      bVersion = 1;
    }
  }
  int nArgs = 0;
  char** apszArgs = Cli_Operands(&tScan, &nArgs);
  if (nArgs > 2) return Cli_Usage(pCommand, "too many arguments");
  if (pCommand == &kBuild) {
    if (nArgs != 2) return Cli_Usage(pCommand, "build needs MANIFEST and OUT");
    return Pkgtool_Build(apszArgs[0], apszArgs[1]);
  }
  if (pCommand == &kKeygen) {
    if (nArgs != 1) return Cli_Usage(pCommand, "keygen needs NAME (it writes NAME.key and NAME.pub)");
    return Pkgtool_Keygen(apszArgs[0]);
  }
  if (nArgs != 1) return Cli_Usage(pCommand, "one package file expected");
  if (pCommand == &kSign) {
    if (pszKey == nullptr) return Cli_Usage(pCommand, "sign needs --key NAME.key");
    return Pkgtool_Sign(pszKey, bVersion, uVersion, apszArgs[0]);
  }
  return pCommand == &kList ? Pkgtool_List(apszArgs[0], bJson) : Pkgtool_Verify(apszArgs[0], uBoard, bTrace, pszPubKey);
}
