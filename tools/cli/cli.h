// The tools' one option parser: each command's options are one table, read
// with getopt_long, so "--name VALUE" and "--name=VALUE" both work and
// options and operands may come in any order. Every command also takes
// --help (or -h), which prints its help text on standard output, and
// --version, which prints the build's version line (common/version.h).
// Names are taken whole: an abbreviation is an unknown option, so that an
// option added later never changes what an older command line means.
//
//   CliScan tScan;
//   Cli_Begin(&tScan, &kCommand, argc, argv);
//   for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
//     if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
//     if (nKey == kKeyName) pszName = Cli_Value(&tScan);
//   }
//   int nOperands = 0;
//   char** apszOperands = Cli_Operands(&tScan, &nOperands);
#pragma once

#include <getopt.h>
#include <stddef.h>
#include <stdio.h>

// The exit status of a mistake on the command line (syscmd, whose 2 is
// taken, gives 1).
constexpr int kCliExitUsage = 2;
// Options in one command's table (--help and --version come on top).
constexpr int kCliMaxOptions = 32;
// Longest usage error text, the program's name and hint aside.
constexpr int kCliMessageSize = 512;

enum CliArgument { kCliNoValue, kCliValue };

// One option: "--" + pszName, alone or with a value.
struct CliOption {
  const char* pszName;
  CliArgument eArgument;
  int nKey;  // what Cli_Next returns for it, above 0
};

struct CliCommand {
  // The command as its messages name it, such as "camtool discover"; the
  // first word names the program in the version line.
  const char* pszName;
  // What --help prints; null: Cli_Next returns kCliHelp and the caller answers.
  const char* pszHelp;
  const CliOption* pOptions;
  int nOptions;
  // The first operand ends the options: it names a subcommand (or a command
  // to run), which reads the arguments after it itself.
  bool bStopAtOperand;
  // Reports a usage error in the program's own form and returns the exit
  // status. Null: one line on standard error, NAME: TEXT; see "NAME --help",
  // and kCliExitUsage.
  int (*pfnUsage)(const CliCommand* pCommand, const char* pszText);
};

// What Cli_Next returns besides an option's key.
constexpr int kCliEnd = 0;    // the options are read; the operands are in Cli_Operands
constexpr int kCliExit = -1;  // --help or --version answered, or a usage error reported: exit with Cli_ExitStatus
constexpr int kCliHelp = -2;  // --help, for a command without a help text of its own

// One reading of a command line. getopt's state is process-wide: one scan
// at a time.
struct CliScan {
  const CliCommand* pCommand;
  int argc;
  char** argv;
  struct option aLong[kCliMaxOptions + 3];  // the table, --help, --version, the end mark
  char szShort[8];
  const CliOption* pOption;  // the one returned last
  const char* pszValue;
  bool bEnded;  // kCliEnd, kCliExit or kCliHelp returned
  int nEnd;     // which
  int nExit;
  int nFirstOperand;
  int nOperands;
};

// The count of a table, checked against kCliMaxOptions when it compiles.
template <size_t N>
constexpr int Cli_Count(const CliOption (&)[N]) {
  static_assert(N <= kCliMaxOptions, "more options than kCliMaxOptions");
  return static_cast<int>(N);
}

// Starts reading argv[1] to argv[argc - 1]; argv[0] is the command's name.
// The caller's argv is reordered: the operands move to its front.
void Cli_Begin(CliScan* pScan, const CliCommand* pCommand, int argc, char** argv);
// The key of the next option, kCliEnd, kCliExit or kCliHelp. Once it has
// returned one of these three, it returns the same again.
int Cli_Next(CliScan* pScan);
// The value of the option Cli_Next returned last (null for one without).
const char* Cli_Value(const CliScan* pScan);
// The name of the option Cli_Next returned last, without "--".
const char* Cli_Name(const CliScan* pScan);
// After kCliExit: 0 for --help and --version, the usage error's status otherwise.
int Cli_ExitStatus(const CliScan* pScan);
// After kCliEnd: the operands, in the order given, and their count. With
// bStopAtOperand, the first is the subcommand and the rest its arguments,
// options or not; after kCliHelp, the arguments after --help.
char** Cli_Operands(const CliScan* pScan, int* pnOperands);

// For a command with no options of its own (a subcommand or operands
// only): reads --help, --version or a mistake, and gives the exit status
// then (0 or more); else -1, with the operands in *papszOperands and
// *pnOperands.
int Cli_ReadOperands(const CliCommand* pCommand, int argc, char** argv, char*** papszOperands, int* pnOperands);

// After kCliEnd, for a command that takes no operands: 0 when there is
// none, else the usage error's exit status (the first one named).
int Cli_NoOperands(const CliScan* pScan);

// The usage error's one-line form, NAME: TEXT; see "NAME --help", on
// standard error. kCliExitUsage.
int Cli_OneLineUsage(const CliCommand* pCommand, const char* pszText);

// The form of programs whose help is a short usage: PROGRAM: TEXT on one
// line, then the help text, on standard error. kCliExitUsage.
int Cli_UsageAndHelp(const CliCommand* pCommand, const char* pszText);

// "Did you mean": words this many edits apart (a letter added, dropped or
// changed, or two neighbours swapped; case does not count) are near; a word of at most
// kCliNearShortWord letters only one edit apart.
constexpr int kCliNearMaxEdits = 2;
constexpr int kCliNearShortWord = 4;

// The word of apszWords nearest to pszWord: near as above, or one that
// pszWord is the start of. The first of the nearest; null when none is near.
const char* Cli_Nearest(const char* pszWord, const char* const* apszWords, int nWords);

// Reports pszWord as an unknown command (or algorithm, ...: pszWhat) of
// pCommand, naming the nearest of apszWords when one is near. The usage
// error's exit status.
int Cli_UnknownWord(const CliCommand* pCommand, const char* pszWhat, const char* pszWord, const char* const* apszWords,
                    int nWords);

// Whether text written to pFile may carry colours: it is a terminal that
// understands them, and NO_COLOR (https://no-color.org) is unset or empty.
bool Cli_Colour(FILE* pFile);

// Reports a usage error of pCommand (printf format, one line without its
// newline) through its pfnUsage, and returns the exit status.
int Cli_Usage(const CliCommand* pCommand, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
