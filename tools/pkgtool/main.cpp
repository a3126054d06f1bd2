// pkgtool build MANIFEST OUT | list [--json] PKG | verify [--board TYPE] [--trace] [--pubkey NAME.pub] PKG
// | keygen NAME | sign --key NAME.key [--version N] PKG
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/strings.h"
#include "tools/cli/cli.h"
#include "tools/pkgtool/pkgtool.h"

namespace {

// Turns the command line into one call of a Pkgtool_ function and returns its exit status. It is
// read twice: first with kPkgtool, which yields the command word and what follows it, then from
// that word on with the command's own option table. The loop in main gathers option values into
// local variables, and the operand count is checked per command before the call. Mistakes found on
// the way end with the usage status, before any package is touched.
const char kHelp[] =
    "Usage: pkgtool build MANIFEST OUT\n"
    "       pkgtool list [--json] PKG\n"
    "       pkgtool verify [--board TYPE] [--trace] [--pubkey NAME.pub] PKG\n"
    "       pkgtool keygen NAME\n"
    "       pkgtool sign --key NAME.key [--version N] PKG\n"
    "       pkgtool help | --help | --version\n"
    "Build, list, verify and sign the firmware update packages that the cameras take.\n"
    "\n"
    "Commands:\n"
    "  build   writes the update package OUT from the JSON manifest MANIFEST (its\n"
    "          keys: docs/pkgtool.md; relative file names are taken from the\n"
    "          manifest's folder). It warns, and still builds, when the camera\n"
    "          would refuse the package or an item would do nothing there.\n"
    "  list    prints the package header and one line per item: offset, type,\n"
    "          length and MD5 as the container holds them (over the leading name\n"
    "          and the data: what the camera checks), then the length and MD5 of\n"
    "          the content alone (what md5sum of the item's source file prints)\n"
    "          and the target (for the signature item: its key id and version).\n"
    "          The structure is checked, the digests are not.\n"
    "  verify  runs the camera's whole validation, every item's MD5 included,\n"
    "          then prints one line per item. --board TYPE also requires the\n"
    "          device board type TYPE (e.g. 0x3516) in the package's table;\n"
    "          --trace prints the service's own console messages as well.\n"
    "          --pubkey NAME.pub also requires a valid signature by that key\n"
    "          (as a camera with that key installed does) and prints its key id\n"
    "          and version; without it a signature is listed, not checked.\n"
    "  keygen  writes a new Ed25519 key pair: NAME.key, the secret key (mode\n"
    "          0600, never overwritten), and NAME.pub, the public key a camera\n"
    "          trusts once it is in /usr/etc/cfgfiles/update-keys/.\n"
    "  sign    signs PKG in place with the secret key: PKG is written again\n"
    "          whole (PKG.partial, then renamed) with its items one after the\n"
    "          other and a signature item last; a signature at its end is\n"
    "          replaced. --version N (0 to 2^64-1) is the firmware version the\n"
    "          signature carries (default: that of the replaced signature, or 0);\n"
    "          a camera refuses a version below the highest it has installed.\n"
    "          Signed packages: docs/signing.md.\n"
    "\n"
    "Item types (\"Type\" in the manifest) and what the camera does with each:\n"
    "  1, 2, 4, 5  a raw image, written to flash partition 0, 3, 4 and 2 (/dev/mtdN,\n"
    "              or /dev/mmcblk0p(N+1) on eMMC, where a partition above 3 fails\n"
    "              the update)\n"
    "  8           a file, written to the absolute path \"Target\"\n"
    "  9           a tar.gz archive, unpacked over / between the update_pre and\n"
    "              update_after scripts it carries\n"
    "  20          a raw image, written to the partition named \"Target\" (never\n"
    "              \"factory\"; on eMMC only \"uboot\" and \"kernel\")\n"
    "  21          a raw image, written to flash partition \"Partition\" minus 1\n"
    "              (never the factory partition; on eMMC not \"Partition\" 2, and\n"
    "              above 4 it fails the update)\n"
    "  22          a whole-flash image, handed to the camera's upflash program\n"
    "  100         the signature (pkgtool sign adds it; a camera with update keys\n"
    "              checks it, others skip it)\n"
    "  others      skipped: the camera does nothing with them\n"
    "  A NAND camera skips raw images (1, 2, 4, 5, 20, 21) and keeps a whole-flash\n"
    "  image in /dev/update.flash without running upflash.\n"
    "\n"
    "Exit status:\n"
    "  0 valid or built, 1 refused or the build failed, 2 a mistake on the\n"
    "  command line. A refused package gives one line on standard error naming\n"
    "  the item, the field, its byte offset, the value and the bound.\n"
    "\n"
    "Example:\n"
    "  pkgtool build fw-2.1.json fw-2.1.pkg && pkgtool verify --board 0x1a2b fw-2.1.pkg\n";

// Usage errors leave main both through the Cli_ functions and through PKGTOOL_EXIT_USAGE directly;
// this stops the build if the two numbers ever differ.
static_assert(PKGTOOL_EXIT_USAGE == kCliExitUsage, "one exit status for a usage error");

// Cli_Next hands these back for the options it meets, next to kCliEnd and kCliExit, so no value
// here may equal one of those two. One enum serves all commands, which lets main use a single
// loop.
enum Key { kKeyJson = 1, kKeyBoard, kKeyTrace, kKeyPubKey, kKeyKey, kKeyVersion };
constexpr CliOption kListOptions[] = {{"json", kCliNoValue, kKeyJson}};
// Each entry gives the name without dashes, whether a value follows, and the key returned for it.
// A new option needs a key above, an entry here, a branch in main's loop and a line in kHelp.
constexpr CliOption kVerifyOptions[] = {
    {"board", kCliValue, kKeyBoard}, {"trace", kCliNoValue, kKeyTrace}, {"pubkey", kCliValue, kKeyPubKey}};
constexpr CliOption kSignOptions[] = {{"key", kCliValue, kKeyKey}, {"version", kCliValue, kKeyVersion}};

// Used for the first pass only. It has no options of its own, and what stands behind the command
// word has to come through unread for the second pass.
const CliCommand kPkgtool = {"pkgtool", kHelp, nullptr, 0, true, nullptr};
const CliCommand kBuild = {"pkgtool build", kHelp, nullptr, 0, false, nullptr};
// main compares the addresses of these objects to tell the commands apart, so each command needs
// its own object even where the contents are alike.
const CliCommand kList = {"pkgtool list", kHelp, kListOptions, Cli_Count(kListOptions), false, nullptr};
const CliCommand kVerify = {"pkgtool verify", kHelp, kVerifyOptions, Cli_Count(kVerifyOptions), false, nullptr};
const CliCommand kKeygen = {"pkgtool keygen", kHelp, nullptr, 0, false, nullptr};
const CliCommand kSign = {"pkgtool sign", kHelp, kSignOptions, Cli_Count(kSignOptions), false, nullptr};

}  // namespace

int main(int argc, char** argv) {
  char** apszCommand = nullptr;
  int nCommand = 0;
  // A status of 0 or more means the run is already over and is returned as it is; a negative one
  // means there are operands to go on with.
  int nExit = Cli_ReadOperands(&kPkgtool, argc, argv, &apszCommand, &nCommand);
  if (nExit >= 0) return nExit;
  if (nCommand == 0) return Cli_Usage(&kPkgtool, "missing command");
  const char* pszCommand = apszCommand[0];
  // Used both to check the word after "help" and to answer an unknown command. A new command must
  // be added here and in the chain that sets pCommand.
  static const char* const kWords[] = {"build", "list", "verify", "keygen", "sign", "help"};
  constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  // Handled apart because help has no CliCommand to scan with.
  if (Common_StrCmp(pszCommand, "help") == 0) {
    // One text serves every command; "help NOSUCH" is still a mistake.
    bool bKnown = nCommand == 1;
    // Runs only for exactly two words. "help" alone is known from the start, "help build" matches
    // kWords[0], and "help nosuch" stays unknown.
    for (int i = 0; nCommand == 2 && i < kWordCount; i++)
      bKnown = bKnown || Common_StrCmp(apszCommand[1], kWords[i]) == 0;
    // Must come before the bKnown test: once more than two words are ruled out, an unknown word
    // means nCommand is 2 and apszCommand[1] exists.
    if (nCommand > 2) return Cli_Usage(&kPkgtool, "help takes one command, such as \"pkgtool help build\"");
    if (!bKnown) return Cli_UnknownWord(&kPkgtool, "command", apszCommand[1], kWords, kWordCount);
    fputs(kHelp, stdout);
    return PKGTOOL_EXIT_OK;
  }
  const CliCommand* pCommand = Common_StrCmp(pszCommand, "build") == 0    ? &kBuild
                               : Common_StrCmp(pszCommand, "list") == 0   ? &kList
                               : Common_StrCmp(pszCommand, "verify") == 0 ? &kVerify
                               : Common_StrCmp(pszCommand, "keygen") == 0 ? &kKeygen
                               : Common_StrCmp(pszCommand, "sign") == 0   ? &kSign
                                                                          : nullptr;
  if (pCommand == nullptr) return Cli_UnknownWord(&kPkgtool, "command", pszCommand, kWords, kWordCount);
  // bVersion records that --version was given, since uVersion 0 is a valid choice: "--version 0"
  // signs with 0, while no option lets Pkgtool_Sign take over the old signature's version.
  int bJson = 0, bTrace = 0, bVersion = 0;
  // 0 also stands for no --board at all, so "--board 0" asks for nothing more than leaving the
  // option out.
  uint32_t uBoard = 0;
  uint64_t uVersion = 0;
  const char* pszPubKey = nullptr;
  const char* pszKey = nullptr;
  CliScan tScan;
  // The scan starts at the command word, which takes the place that the program name has in argv.
  Cli_Begin(&tScan, pCommand, nCommand, apszCommand);
  // Only keys from the chosen command's table can turn up, so variables of other commands keep
  // their defaults. An option given twice leaves the later value.
  for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    // The scan has ended the run by itself; its status is passed on and nothing else is done.
    if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
    if (nKey == kKeyJson) bJson = 1;
    if (nKey == kKeyTrace) bTrace = 1;
    // The text is parsed at once, so a bad number ends with the usage status before the operands
    // are even counted.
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
  // No command takes more than two operands; the exact number is checked below for each command.
  if (nArgs > 2) return Cli_Usage(pCommand, "too many arguments");
  if (pCommand == &kBuild) {
    if (nArgs != 2) return Cli_Usage(pCommand, "build needs MANIFEST and OUT");
    return Pkgtool_Build(apszArgs[0], apszArgs[1]);
  }
  if (pCommand == &kKeygen) {
    if (nArgs != 1) return Cli_Usage(pCommand, "keygen needs NAME (it writes NAME.key and NAME.pub)");
    return Pkgtool_Keygen(apszArgs[0]);
  }
  // From here on only list, verify and sign are left, and each takes exactly one package.
  if (nArgs != 1) return Cli_Usage(pCommand, "one package file expected");
  if (pCommand == &kSign) {
    // The option table can't mark --key as required, so its absence is caught here, before
    // Pkgtool_Sign would open it.
    if (pszKey == nullptr) return Cli_Usage(pCommand, "sign needs --key NAME.key");
    return Pkgtool_Sign(pszKey, bVersion, uVersion, apszArgs[0]);
  }
  // Every other command has returned by now, so whatever is not list is verify. Without --pubkey a
  // null pszPubKey is passed on.
  return pCommand == &kList ? Pkgtool_List(apszArgs[0], bJson) : Pkgtool_Verify(apszArgs[0], uBoard, bTrace, pszPubKey);
}
