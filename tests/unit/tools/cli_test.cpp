/*
 * Runs command lines through the option scanner and compares what comes out: options, operands,
 * exit status and both output streams. Most tests go through Read, which builds an argv, drives
 * Cli_Begin and Cli_Next to the end and flattens the result into a Reading of plain strings that
 * tables can compare. The scan's way of ending decides what may be asked of it afterwards: an exit
 * status after kCliExit, operands otherwise. The rest call the helpers for usage errors, nearest
 * words and colours directly. Output is captured for the whole process, so each capture must be
 * collected before the next one starts.
 */
#include "tools/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/version.h"

namespace {

// Keys start at 1 because Cli_Next returns a key as a positive number and uses zero and below for
// the ways a scan ends.
enum Key { kKeyIface = 1, kKeyJson, kKeyTime };

// The rows stand in the order of Key: Read looks up key k at index k - 1, so kKeyJson, 2, must be
// the second row.
constexpr CliOption kOptions[] = {
    {"iface", kCliValue, kKeyIface},
    {"json", kCliNoValue, kKeyJson},
    {"time", kCliValue, kKeyTime},
};
constexpr int kOptionCount = sizeof(kOptions) / sizeof(kOptions[0]);

const char kHelp[] = "NAME\n    tool sub - a command for the tests\n";

// What one command line gave: the options as "key=value" (or "key"), the
// operands, and how it ended.
struct Reading {
  std::vector<std::string> aOptions;
  std::vector<std::string> aOperands;
  int nLast = 0;  // kCliEnd, kCliExit or kCliHelp
  // Stays -1 unless the scan ended with kCliExit.
  int nExit = -1;
  std::string sOut;
  std::string sErr;
};

// Runs one scan to its end. The arguments are taken by value because the scanner gets writable
// pointers into them, and the caller still prints its own copy in failure messages.
Reading Read(const CliCommand& tCommand, std::vector<std::string> aArgs) {
  // Stands in the place of argv[0]. It must go in before the pointers are taken, since an insert
  // moves the strings.
  aArgs.insert(aArgs.begin(), "sub");
  std::vector<char*> aArgv;
  for (std::string& s : aArgs) aArgv.push_back(&s[0]);
  // The argv ends with a null pointer as main's does, but the count passed below is that of aArgs
  // and leaves it out.
  aArgv.push_back(nullptr);
  Reading t;
  // Capturing starts before Cli_Begin so that nothing printed at any stage of the scan is missed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  CliScan tScan;
  Cli_Begin(&tScan, &tCommand, (int)aArgs.size(), aArgv.data());
  for (;;) {
    t.nLast = Cli_Next(&tScan);
    if (t.nLast <= 0) break;
    const char* pszValue = Cli_Value(&tScan);
    EXPECT_EQ(kOptions[t.nLast - 1].pszName, std::string(Cli_Name(&tScan)));
    // A null value and an empty one stay distinct: "--json" becomes "2", while "--iface=" becomes
    // "1=".
    t.aOptions.push_back(std::to_string(t.nLast) + (pszValue != nullptr ? "=" + std::string(pszValue) : ""));
  }
  if (t.nLast == kCliExit) t.nExit = Cli_ExitStatus(&tScan);
  // kCliHelp gets here as well as kCliEnd: the words after --help are operands for the caller to
  // use.
  if (t.nLast != kCliExit) {
    int nOperands = 0;
    char** apszOperands = Cli_Operands(&tScan, &nOperands);
    for (int i = 0; i < nOperands; i++) t.aOperands.push_back(apszOperands[i]);
  }
  EXPECT_EQ(t.nLast, Cli_Next(&tScan)) << "a scan that has ended stays ended";
  t.sOut = testing::internal::GetCapturedStdout();
  t.sErr = testing::internal::GetCapturedStderr();
  return t;
}

// The false lets options follow operands; true would end the scan at the first operand. The null
// leaves usage errors to the standard one-line form on standard error.
const CliCommand kCommand = {"tool sub", kHelp, kOptions, kOptionCount, false, nullptr};

// Builds the same text as Read does for an option: Opt(kKeyIface, "eth1") is "1=eth1" and
// Opt(kKeyJson) is "2".
std::string Opt(int nKey, const char* pszValue = nullptr) {
  return std::to_string(nKey) + (pszValue != nullptr ? "=" + std::string(pszValue) : "");
}

// Only the first equals sign splits, so "--iface=a=b" has the value "a=b". Options and operands
// may be mixed, each keeping its own order, and a repeated option is reported each time.
TEST(CliTest, ReadsValuesSeparateOrAfterEqualsAndOperandsInOrder) {
  struct Case {
    std::vector<std::string> aArgs;
    std::vector<std::string> aOptions;
    std::vector<std::string> aOperands;
  } aCases[] = {
      {{"--iface", "eth1"}, {Opt(kKeyIface, "eth1")}, {}},
      {{"--iface=eth1"}, {Opt(kKeyIface, "eth1")}, {}},
      {{"--iface="}, {Opt(kKeyIface, "")}, {}},
      {{"--iface=a=b"}, {Opt(kKeyIface, "a=b")}, {}},
      // A value may start with a dash: it is the option's all the same.
      {{"--time", "-1"}, {Opt(kKeyTime, "-1")}, {}},
      {{"a", "--json", "b", "--time", "5", "c"}, {Opt(kKeyJson), Opt(kKeyTime, "5")}, {"a", "b", "c"}},
      {{"--json", "--json"}, {Opt(kKeyJson), Opt(kKeyJson)}, {}},
      // "-" is an operand (standard input, for some tools); "--" ends the options.
      {{"-", "--json"}, {Opt(kKeyJson)}, {"-"}},
      {{"x", "--", "--iface", "-h"}, {}, {"x", "--iface", "-h"}},
      {{}, {}, {}},
  };
  for (const Case& c : aCases) {
    std::string sLine = testing::PrintToString(c.aArgs);
    Reading t = Read(kCommand, c.aArgs);
    EXPECT_EQ(kCliEnd, t.nLast) << sLine;
    EXPECT_EQ(c.aOptions, t.aOptions) << sLine;
    EXPECT_EQ(c.aOperands, t.aOperands) << sLine;
    EXPECT_EQ("", t.sErr) << sLine;
  }
}

// The message names the option without its value, so "--fast=1" reads like "--fast". A suggestion
// is added only where a known option is near, and the built-in --version counts as one.
TEST(CliTest, RefusesWithOneLineNamingTheOptionAndTheHelp) {
  struct Case {
    std::vector<std::string> aArgs;
    const char* pszErr;
  } aCases[] = {
      {{"--fast"}, "tool sub: unknown option \"--fast\"; see \"tool sub --help\"\n"},
      {{"--fast=1"}, "tool sub: unknown option \"--fast\"; see \"tool sub --help\"\n"},
      // Abbreviations are refused, even where only one option would fit; the
      // option meant is named.
      {{"--if", "eth1"}, "tool sub: unknown option \"--if\" (did you mean \"--iface\"?); see \"tool sub --help\"\n"},
      {{"--jso"}, "tool sub: unknown option \"--jso\" (did you mean \"--json\"?); see \"tool sub --help\"\n"},
      {{"--ifaces=x"}, "tool sub: unknown option \"--ifaces\" (did you mean \"--iface\"?); see \"tool sub --help\"\n"},
      {{"--tiem=2"}, "tool sub: unknown option \"--tiem\" (did you mean \"--time\"?); see \"tool sub --help\"\n"},
      {{"--verison"},
       "tool sub: unknown option \"--verison\" (did you mean \"--version\"?); see \"tool sub --help\"\n"},
      {{"-x"}, "tool sub: unknown option \"-x\"; see \"tool sub --help\"\n"},
      {{"--iface"}, "tool sub: option --iface needs a value; see \"tool sub --help\"\n"},
      {{"--json=yes"}, "tool sub: option --json takes no value; see \"tool sub --help\"\n"},
      {{"--help=x"}, "tool sub: option --help takes no value; see \"tool sub --help\"\n"},
      // The first mistake is the one reported; nothing after it is read.
      {{"--json", "--bad", "--help"}, "tool sub: unknown option \"--bad\"; see \"tool sub --help\"\n"},
  };
  for (const Case& c : aCases) {
    std::string sLine = testing::PrintToString(c.aArgs);
    Reading t = Read(kCommand, c.aArgs);
    EXPECT_EQ(kCliExit, t.nLast) << sLine;
    EXPECT_EQ(kCliExitUsage, t.nExit) << sLine;
    EXPECT_EQ(c.pszErr, t.sErr) << sLine;
    EXPECT_EQ("", t.sOut) << sLine;
  }
}

// The first of --help and --version decides and ends the scan, so "--bad" after --help is not
// reported. An operand before it does not get in the way.
TEST(CliTest, AnswersHelpAndVersionOnStandardOutput) {
  char szVersion[kVersionLineSize];
  Common_VersionLine("tool", szVersion, sizeof(szVersion));
  struct Case {
    std::vector<std::string> aArgs;
    std::string sOut;
  } aCases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"x", "--iface", "eth1", "--help", "--bad"}, kHelp},
      {{"--version"}, std::string(szVersion) + "\n"},
      {{"--json", "--version", "--help"}, std::string(szVersion) + "\n"},
  };
  for (const Case& c : aCases) {
    std::string sLine = testing::PrintToString(c.aArgs);
    Reading t = Read(kCommand, c.aArgs);
    EXPECT_EQ(kCliExit, t.nLast) << sLine;
    EXPECT_EQ(0, t.nExit) << sLine;
    EXPECT_EQ(c.sOut, t.sOut) << sLine;
    EXPECT_EQ("", t.sErr) << sLine;
  }
  // The table compares the version line with itself, so its content is checked here: the program's
  // name, the version and the commit.
  EXPECT_EQ(0, strncmp(szVersion, "tool ", 5)) << szVersion;
  EXPECT_NE(nullptr, strstr(szVersion, Common_Version())) << szVersion;
  EXPECT_NE(nullptr, strstr(szVersion, Common_Commit())) << szVersion;
}

TEST(CliTest, StopsAtTheSubcommandWhenAsked) {
  // The true stops the scan at the first operand, and the null help text hands --help back to the
  // caller.
  const CliCommand tTop = {"tool", nullptr, kOptions, kOptionCount, true, nullptr};
  Reading t = Read(tTop, {"--json", "run", "--iface", "x", "--bogus"});
  EXPECT_EQ(kCliEnd, t.nLast);
  EXPECT_EQ(std::vector<std::string>{Opt(kKeyJson)}, t.aOptions);
  // What follows "run" belongs to the subcommand, so "--bogus" passes through here without an
  // error.
  EXPECT_EQ((std::vector<std::string>{"run", "--iface", "x", "--bogus"}), t.aOperands);

  // Without a help text of its own, --help is the caller's, with what follows it.
  t = Read(tTop, {"--help", "run", "--json"});
  EXPECT_EQ(kCliHelp, t.nLast);
  EXPECT_EQ((std::vector<std::string>{"run", "--json"}), t.aOperands);
  // With kCliHelp nothing has been printed yet; that is left to the caller.
  EXPECT_EQ("", t.sOut);

  t = Read(tTop, {"--bogus", "run"});
  EXPECT_EQ(kCliExit, t.nLast);
  EXPECT_EQ("tool: unknown option \"--bogus\"; see \"tool --help\"\n", t.sErr);
}

// A global because the callback is a plain function pointer, which a lambda can only become if it
// captures nothing.
std::string g_sUsage;

TEST(CliTest, ReportsUsageErrorsInTheProgramsOwnForm) {
  auto pfnUsage = [](const CliCommand* pCommand, const char* pszText) {
    g_sUsage = std::string(pCommand->pszName) + " | " + pszText;
    return 7;
  };
  const CliCommand tOwn = {"tool sub", kHelp, kOptions, kOptionCount, false, pfnUsage};
  Reading t = Read(tOwn, {"--time"});
  // The callback's result becomes the scan's exit status, and Cli_Usage returns it as well.
  EXPECT_EQ(7, t.nExit);
  EXPECT_EQ("tool sub | option --time needs a value", g_sUsage);
  // The callback replaces the standard line; it is not printed in addition.
  EXPECT_EQ("", t.sErr);

  EXPECT_EQ(7, Cli_Usage(&tOwn, "at most %d cameras in one run", 256));
  EXPECT_EQ("tool sub | at most 256 cameras in one run", g_sUsage);
  // A text longer than the message bound is cut, never overrun.
  std::string sLong(3 * kCliMessageSize, 'x');
  Cli_Usage(&tOwn, "%s", sLong.c_str());
  // The bound includes the terminating null, which leaves kCliMessageSize - 1 characters. The
  // command's name does not count, as the callback adds it afterwards.
  EXPECT_EQ(std::string("tool sub | ") + std::string(kCliMessageSize - 1, 'x'), g_sUsage);
}

TEST(CliTest, GivesTheUsageThenTheHelpForProgramsWithAShortOne) {
  const CliCommand tShort = {"tool sub", kHelp, kOptions, kOptionCount, false, Cli_UsageAndHelp};
  Reading t = Read(tShort, {"--bogus"});
  EXPECT_EQ(kCliExitUsage, t.nExit);
  // This form uses only the first word of "tool sub" and drops the pointer to --help, since the
  // help itself follows.
  EXPECT_EQ(std::string("tool: unknown option \"--bogus\"\n") + kHelp, t.sErr);
}

TEST(CliTest, ReadsTheOperandsOfACommandWithoutOptions) {
  // A null table with a count of 0 is valid; --help and --version still work without one.
  const CliCommand tPlain = {"tool", kHelp, nullptr, 0, true, nullptr};
  // Named strings rather than literals, because argv has to point to writable characters.
  std::string aArgs[] = {"tool", "run", "--iface", "x"};
  char* aArgv[] = {&aArgs[0][0], &aArgs[1][0], &aArgs[2][0], &aArgs[3][0], nullptr};
  char** apszOperands = nullptr;
  int nOperands = 0;
  // -1 means that the operands are ready and the program should go on. Any other result is the
  // status to exit with, such as the 0 after --version below.
  EXPECT_EQ(-1, Cli_ReadOperands(&tPlain, 4, aArgv, &apszOperands, &nOperands));
  ASSERT_EQ(3, nOperands);
  EXPECT_STREQ("run", apszOperands[0]);
  EXPECT_STREQ("x", apszOperands[2]);

  std::string aVersion[] = {"tool", "--version"};
  char* aVersionArgv[] = {&aVersion[0][0], &aVersion[1][0], nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, Cli_ReadOperands(&tPlain, 2, aVersionArgv, &apszOperands, &nOperands));
  // Position 0 means that the output begins with the program's name.
  EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("tool "));
}

// "Did you mean": a start of a word, or a word few edits away; short words
// only one edit; nothing when no word is near.
TEST(CliTest, NamesTheNearestWordTable) {
  const char* const aWords[] = {"discover", "serve", "update", "setsn", "setmac", "netconfig", "help"};
  struct {
    const char* pszTyped;
    const char* pszNear;  // null: none
  } aRows[] = {
      {"updat", "update"},          // a letter dropped
      {"upadte", "update"},         // two neighbours swapped
      {"updates", "update"},        // a letter added
      {"discovr", "discover"},      // dropped inside
      {"dicsover", "discover"},     // swapped inside
      {"netconf", "netconfig"},     // the start of it
      {"setmc", "setmac"},          //
      {"setsm", "setsn"},           // changed: setsn is one edit, setmac two
      {"hlep", "help"},             // a short word, one swap
      {"hepp", "help"},             // one change
      {"hxxp", nullptr},            // a short word two edits away is not near
      {"serv", "serve"},            //
      {"flash", nullptr},           //
      {"", nullptr},                //
      {"updatefirmware", nullptr},  // more than two edits
  };
  for (const auto& r : aRows) {
    // 7 is the number of entries in aWords and must follow any change to that list.
    const char* pszNear = Cli_Nearest(r.pszTyped, aWords, 7);
    // EXPECT_STREQ treats two null pointers as equal, so the rows without a near word need no case
    // of their own.
    EXPECT_STREQ(r.pszNear, pszNear) << r.pszTyped;
  }
}

TEST(CliTest, ReportsAnUnknownWordWithTheNearestOne) {
  const CliCommand tTool = {"tool", kHelp, nullptr, 0, true, nullptr};
  const char* const aWords[] = {"md5", "sha1", "sha256"};
  testing::internal::CaptureStderr();
  // "md4" is one edit from "md5", while "crc32" is near none of the words. Both calls print their
  // line and return the usage status.
  EXPECT_EQ(kCliExitUsage, Cli_UnknownWord(&tTool, "algorithm", "md4", aWords, 3));
  EXPECT_EQ(kCliExitUsage, Cli_UnknownWord(&tTool, "algorithm", "crc32", aWords, 3));
  EXPECT_EQ(
      "tool: unknown algorithm \"md4\" (did you mean \"md5\"?); see \"tool --help\"\n"
      "tool: unknown algorithm \"crc32\"; see \"tool --help\"\n",
      testing::internal::GetCapturedStderr());
}

// Colours only on a terminal, and not when NO_COLOR is set (to anything
// but the empty text) or the terminal is "dumb".
TEST(CliTest, ColoursOnlyATerminalWithoutNoColor) {
  // A pseudo-terminal gives the test a real terminal even when it runs without one. O_NOCTTY keeps
  // it from becoming the process's controlling terminal, and the other side can only be opened
  // after grantpt and unlockpt.
  int nMaster = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(nMaster, 0);
  ASSERT_EQ(0, grantpt(nMaster));
  ASSERT_EQ(0, unlockpt(nMaster));
  FILE* pTerminal = fopen(ptsname(nMaster), "w");
  ASSERT_NE(nullptr, pTerminal);
  int aPipe[2];
  ASSERT_EQ(0, pipe(aPipe));
  FILE* pPipe = fdopen(aPipe[1], "w");
  struct {
    const char* pszNoColor;  // null: unset
    const char* pszTerm;
    bool bTerminal, bPipe;
  } aRows[] = {
      {nullptr, "xterm-256color", true, false},
      {"", "xterm", true, false},  // empty counts as unset
      {"1", "xterm", false, false},
      {nullptr, "dumb", false, false},
      {nullptr, nullptr, false, false},
  };
  for (const auto& r : aRows) {
    // The environment belongs to the whole process, so each row sets or removes both variables and
    // inherits nothing from the row before.
    if (r.pszNoColor != nullptr)
      setenv("NO_COLOR", r.pszNoColor, 1);
    else
      unsetenv("NO_COLOR");
    if (r.pszTerm != nullptr)
      setenv("TERM", r.pszTerm, 1);
    else
      unsetenv("TERM");
    EXPECT_EQ(r.bTerminal, Cli_Colour(pTerminal))
        << (r.pszNoColor ? r.pszNoColor : "-") << " " << (r.pszTerm ? r.pszTerm : "-");
    EXPECT_EQ(r.bPipe, Cli_Colour(pPipe));
  }
  unsetenv("NO_COLOR");
  fclose(pTerminal);
  // This also closes aPipe[1], which the stream took over; only the read end is left to close by
  // hand.
  fclose(pPipe);
  close(aPipe[0]);
  close(nMaster);
}

TEST(CliTest, RefusesATableLargerThanItsBound) {
  // One entry more than the bound. That the entries are all alike does not matter, as the size
  // alone is refused.
  std::vector<CliOption> aMany(kCliMaxOptions + 1, CliOption{"x", kCliNoValue, 1});
  const CliCommand tBig = {"tool big", kHelp, aMany.data(), (int)aMany.size(), false, nullptr};
  // "x" is a plain operand, so the refusal can only come from the table.
  Reading t = Read(tBig, {"x"});
  EXPECT_EQ(kCliExit, t.nLast);
  EXPECT_EQ(1, t.nExit);
  EXPECT_NE(std::string::npos, t.sErr.find("at most 32")) << t.sErr;
}

}  // namespace
