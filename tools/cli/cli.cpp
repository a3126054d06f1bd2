/*
 * Scans a command line with getopt_long for a command described by a table, and words the usage
 * errors. Cli_Begin comes first; Cli_Next is then called until it gives an end code, after which
 * Cli_Operands or Cli_ExitStatus has the rest. The position lives in getopt's globals, so two
 * scans must not be interleaved. --help and --version are added to the command's own options and
 * handled inside Cli_Next. Complaints pass through Cli_Usage to the command's own printer or the
 * one-line default, and unknown names get a suggestion by edit distance.
 */
#include "tools/cli/cli.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/version.h"

namespace {

// getopt_long's values: the table's options from kValTable on, by index.
constexpr int kValOperand = 1;  // a non-option, in the '-' ordering
// The letter itself, so that -h and --help arrive as the same value.
constexpr int kValHelp = 'h';
// Values from here on lie above any character, so a long option cannot be mistaken for a letter or
// for getopt's '?' and ':'.
constexpr int kValVersion = 0x100;
constexpr int kValTable = 0x101;

// Records the end code, so that further calls of Cli_Next repeat it without touching getopt again.
int static_End(CliScan* pScan, int nEnd) {
  pScan->bEnded = true;
  pScan->nEnd = nEnd;
  return nEnd;
}

// Takes the status Cli_Usage returns, so a caller can complain and end the scan in one expression.
int static_Exit(CliScan* pScan, int nExit) {
  pScan->nExit = nExit;
  return static_End(pScan, kCliExit);
}

// Whether pszArg is "--" and the whole of pszName, alone or with "=VALUE".
bool static_IsWhole(const char* pszArg, const char* pszName) {
  // The comparisons run left to right: the character after the name is read only once the name is
  // known to be there. For "verbose", "--verbose=1" passes and "--verb" does not.
  size_t nName = strlen(pszName);
  return strncmp(pszArg, "--", 2) == 0 && strncmp(pszArg + 2, pszName, nName) == 0 &&
         (pszArg[2 + nName] == '\0' || pszArg[2 + nName] == '=');
}

// The long option of getopt_long's value nVal, or null.
const struct option* static_Long(const CliScan* pScan, int nVal) {
  for (const struct option* p = pScan->aLong; p->name != nullptr; p++)
    if (p->val == nVal) return p;
  return nullptr;
}

// Edits from pszA to pszB (optimal string alignment: insertions, deletions,
// changes and swaps of neighbours; case aside), or more than nMax once past it.
int static_Edits(const char* pszA, const char* pszB, int nMax) {
  constexpr int kLongest = 64;
  int nA = (int)strlen(pszA), nB = (int)strlen(pszB);
  // A difference in length needs at least that many edits, so such pairs are settled without the
  // table. The limit on length keeps the rows within aRows.
  if (nA > kLongest || nB > kLongest || abs(nA - nB) > nMax) return nMax + 1;
  int aRows[3][kLongest + 1];  // row i in aRows[i % 3]: this one, the last and the one before
  for (int j = 0; j <= nB; j++) aRows[0][j] = j;
  for (int i = 1; i <= nA; i++) {
    int* pRow = aRows[i % 3];
    // Adding 2 modulo 3 is one row back and adding 1 is two back: for i = 4 the rows are 1, 0 and
    // 2.
    const int* pLast = aRows[(i + 2) % 3];
    const int* pBefore = aRows[(i + 1) % 3];
    pRow[0] = i;
    for (int j = 1; j <= nB; j++) {
      // Starts with keeping or changing the letter; the next two lines try leaving out a letter of
      // pszA and inserting one of pszB.
      int n = pLast[j - 1] + (tolower((unsigned char)pszA[i - 1]) == tolower((unsigned char)pszB[j - 1]) ? 0 : 1);
      if (pLast[j] + 1 < n) n = pLast[j] + 1;
      if (pRow[j - 1] + 1 < n) n = pRow[j - 1] + 1;
      // A swap of neighbours counts as one edit, so "tset" is 1 away from "test" and not 2. It
      // builds on the row before last, which is why three rows are kept.
      if (i > 1 && j > 1 && tolower((unsigned char)pszA[i - 1]) == tolower((unsigned char)pszB[j - 2]) &&
          tolower((unsigned char)pszA[i - 2]) == tolower((unsigned char)pszB[j - 1]) && pBefore[j - 2] + 1 < n)
        n = pBefore[j - 2] + 1;
      pRow[j] = n;
    }
  }
  return aRows[nA % 3][nB];
}

int static_Unknown(CliScan* pScan, const char* pszArg) {
  // Letters can be bundled behind one dash, so the culprit comes from optopt and not from the
  // argument's text.
  if (pszArg[0] == '-' && pszArg[1] != '-')
    return static_Exit(pScan, Cli_Usage(pScan->pCommand, "unknown option \"-%c\"", optopt));
  // The message leaves out a value after "=": for "--verbos=3" nName is 8, and the name looked up
  // is the 6 letters "verbos".
  int nName = (int)strcspn(pszArg, "=");
  char szName[kCliMessageSize / 4];
  snprintf(szName, sizeof(szName), "%.*s", nName - 2, pszArg + 2);
  const char* apszNames[kCliMaxOptions + 2];
  int nNames = 0;
  for (const struct option* p = pScan->aLong; p->name != nullptr; p++) apszNames[nNames++] = p->name;
  const char* pszNear = szName[0] != '\0' ? Cli_Nearest(szName, apszNames, nNames) : nullptr;
  if (pszNear != nullptr)
    return static_Exit(
        pScan, Cli_Usage(pScan->pCommand, "unknown option \"%.*s\" (did you mean \"--%s\"?)", nName, pszArg, pszNear));
  return static_Exit(pScan, Cli_Usage(pScan->pCommand, "unknown option \"%.*s\"", nName, pszArg));
}

// Prints the version under the first word of the command's name: "camtool update" reports as
// "camtool".
int static_Version(CliScan* pScan) {
  const char* pszName = pScan->pCommand->pszName;
  char szLine[kVersionLineSize];
  char szProgram[kVersionLineSize];
  snprintf(szProgram, sizeof(szProgram), "%.*s", (int)strcspn(pszName, " "), pszName);
  Common_VersionLine(szProgram, szLine, sizeof(szLine));
  printf("%s\n", szLine);
  return static_Exit(pScan, 0);
}

}  // namespace

void Cli_Begin(CliScan* pScan, const CliCommand* pCommand, int argc, char** argv) {
  memset(pScan, 0, sizeof(*pScan));
  pScan->pCommand = pCommand;
  pScan->argc = argc;
  pScan->argv = argv;
  pScan->nFirstOperand = 1;
  // The fixed table has no room for more. The scan is ended at once, so the first Cli_Next gives
  // kCliExit with status 1.
  if (pCommand->nOptions > kCliMaxOptions) {
    fprintf(stderr, "%s: %d options, at most %d: make kCliMaxOptions larger\n", pCommand->pszName, pCommand->nOptions,
            kCliMaxOptions);
    static_Exit(pScan, 1);
    return;
  }
  int n = 0;
  for (; n < pCommand->nOptions; n++) {
    const CliOption& t = pCommand->pOptions[n];
    // The value encodes the option's index, which Cli_Next turns back into the table entry and its
    // key.
    pScan->aLong[n] = {t.pszName, t.eArgument == kCliValue ? required_argument : no_argument, nullptr, kValTable + n};
  }
  pScan->aLong[n++] = {"help", no_argument, nullptr, kValHelp};
  pScan->aLong[n++] = {"version", no_argument, nullptr, kValVersion};
  pScan->aLong[n] = {nullptr, 0, nullptr, 0};
  // '+': stop at the first operand; '-': operands in order, whatever the
  // environment says (POSIXLY_CORRECT); ':': a missing value is told apart.
  snprintf(pScan->szShort, sizeof(pScan->szShort), "%s:h", pCommand->bStopAtOperand ? "+" : "-");
  optind = 0;  // a new scan: getopt starts afresh
  opterr = 0;  // its messages are ours
}

// Gives the key of the next option, with its value and name set, or an end code. It moves operands
// about inside argv, so the caller's array changes.
int Cli_Next(CliScan* pScan) {
  if (pScan->bEnded) return pScan->nEnd;
  char** argv = pScan->argv;
  for (;;) {
    int nIndex = optind == 0 ? 1 : optind;  // the argument getopt reads now
    pScan->pszValue = nullptr;
    pScan->pOption = nullptr;
    int nVal = getopt_long(pScan->argc, argv, pScan->szShort, pScan->aLong, nullptr);
    const char* pszArg = nIndex < pScan->argc ? argv[nIndex] : "";
    if (nVal == kValOperand) {
      // Operands gather at the front, in order; getopt reads no slot twice.
      argv[pScan->nFirstOperand + pScan->nOperands++] = optarg;
      // With "x --all y", x stays in slot 1 and y moves from slot 3 to slot 2, over the option
      // already read.
      continue;
    }
    if (nVal == -1) {
      // At the first operand (with '+') or after "--": the rest are operands.
      if (pScan->pCommand->bStopAtOperand) {
        // Scanning stopped at the first operand, so none were gathered and the rest of argv is
        // already one run.
        pScan->nFirstOperand = optind;
        pScan->nOperands = pScan->argc - optind;
      } else {
        // Joins what follows "--" to the operands gathered before it. The target slot is not past
        // the source, so copying forwards loses nothing.
        for (int i = optind; i < pScan->argc; i++) argv[pScan->nFirstOperand + pScan->nOperands++] = argv[i];
      }
      return static_End(pScan, kCliEnd);
    }
    // getopt_long takes an unambiguous abbreviation; here only whole names count.
    int nOptVal = nVal == ':' || nVal == '?' ? optopt : nVal;
    // A plain -h has no long name to compare, so it gets null and skips the whole-name test below.
    const struct option* pLong = nOptVal == kValHelp && pszArg[1] != '-' ? nullptr : static_Long(pScan, nOptVal);
    if (pLong != nullptr && !static_IsWhole(pszArg, pLong->name)) return static_Unknown(pScan, pszArg);
    // pLong is set here: the one short option, h, takes no value, so a missing value belongs to a
    // long option.
    if (nVal == ':') return static_Exit(pScan, Cli_Usage(pScan->pCommand, "option --%s needs a value", pLong->name));
    if (nVal == '?') {
      // A known option reported with '?' was given "=VALUE" although it takes none.
      if (pLong != nullptr)
        return static_Exit(pScan, Cli_Usage(pScan->pCommand, "option --%s takes no value", pLong->name));
      return static_Unknown(pScan, pszArg);
    }
    if (nVal == kValVersion) return static_Version(pScan);
    if (nVal == kValHelp) {
      // Without a help text of its own, the command gets kCliHelp and the arguments after the
      // option as operands, to answer itself.
      if (pScan->pCommand->pszHelp == nullptr) {
        pScan->nFirstOperand = optind;
        pScan->nOperands = pScan->argc - optind;
        return static_End(pScan, kCliHelp);
      }
      fputs(pScan->pCommand->pszHelp, stdout);
      return static_Exit(pScan, 0);
    }
    pScan->pszValue = optarg;
    pScan->pOption = &pScan->pCommand->pOptions[nVal - kValTable];
    return pScan->pOption->nKey;
  }
}

// Holds until the next Cli_Next, which clears it.
const char* Cli_Value(const CliScan* pScan) { return pScan->pszValue; }

const char* Cli_Name(const CliScan* pScan) { return pScan->pOption != nullptr ? pScan->pOption->pszName : ""; }

// Has a meaning after kCliExit; before that it is 0.
int Cli_ExitStatus(const CliScan* pScan) { return pScan->nExit; }

// Points into argv itself; nothing is copied or to be freed.
char** Cli_Operands(const CliScan* pScan, int* pnOperands) {
  *pnOperands = pScan->nOperands;
  return pScan->argv + pScan->nFirstOperand;
}

// Returns -1 to go on, or the status to exit with. Cli_Next is called just once, so this suits
// commands without options of their own: one would end the read before all operands are gathered.
int Cli_ReadOperands(const CliCommand* pCommand, int argc, char** argv, char*** papszOperands, int* pnOperands) {
  CliScan tScan;
  Cli_Begin(&tScan, pCommand, argc, argv);
  if (Cli_Next(&tScan) == kCliExit) return Cli_ExitStatus(&tScan);
  *papszOperands = Cli_Operands(&tScan, pnOperands);
  return -1;
}

// Gives 0 when there are none; otherwise it names the first and returns the usage status.
int Cli_NoOperands(const CliScan* pScan) {
  if (pScan->nOperands == 0) return 0;
  return Cli_Usage(pScan->pCommand, "unexpected argument \"%s\"", pScan->argv[pScan->nFirstOperand]);
}

int Cli_OneLineUsage(const CliCommand* pCommand, const char* pszText) {
  fprintf(stderr, "%s: %s; see \"%s --help\"\n", pCommand->pszName, pszText, pCommand->pszName);
  return kCliExitUsage;
}

// Has the signature of pfnUsage, for commands that print their whole help after the complaint.
int Cli_UsageAndHelp(const CliCommand* pCommand, const char* pszText) {
  const char* pszName = pCommand->pszName;
  fprintf(stderr, "%.*s: %s\n%s", (int)strcspn(pszName, " "), pszName, pszText,
          pCommand->pszHelp != nullptr ? pCommand->pszHelp : "");
  return kCliExitUsage;
}

// Formats first, cutting at kCliMessageSize, and hands the result on as plain text, so a "%" in a
// user's argument is not read as a format.
int Cli_Usage(const CliCommand* pCommand, const char* pszFormat, ...) {
  char szText[kCliMessageSize];
  va_list tArgs;
  va_start(tArgs, pszFormat);
  vsnprintf(szText, sizeof(szText), pszFormat, tArgs);
  va_end(tArgs);
  return (pCommand->pfnUsage != nullptr ? pCommand->pfnUsage : Cli_OneLineUsage)(pCommand, szText);
}

const char* Cli_Nearest(const char* pszWord, const char* const* apszWords, int nWords) {
  const size_t nWord = strlen(pszWord);
  // Short words are allowed a single edit, since two would turn them into almost anything.
  const int nMax = nWord <= (size_t)kCliNearShortWord ? 1 : kCliNearMaxEdits;
  const char* pszBest = nullptr;
  int nBest = nMax + 1;
  for (int i = 0; i < nWords; i++) {
    // A start of the word is as near as a word gets, short of the word itself.
    int nEdits =
        nWord > 0 && strncmp(apszWords[i], pszWord, nWord) == 0 ? 1 : static_Edits(pszWord, apszWords[i], nMax);
    // nBest starts one past the limit, so words too far off do not count and null is returned if
    // none is near. On a tie the earlier word stays.
    if (nEdits < nBest) {
      nBest = nEdits;
      pszBest = apszWords[i];
    }
  }
  return pszBest;
}

int Cli_UnknownWord(const CliCommand* pCommand, const char* pszWhat, const char* pszWord, const char* const* apszWords,
                    int nWords) {
  const char* pszNear = Cli_Nearest(pszWord, apszWords, nWords);
  if (pszNear != nullptr)
    return Cli_Usage(pCommand, "unknown %s \"%s\" (did you mean \"%s\"?)", pszWhat, pszWord, pszNear);
  return Cli_Usage(pCommand, "unknown %s \"%s\"", pszWhat, pszWord);
}

// A NO_COLOR that is set but empty does not count. The terminal test is for pFile itself, so
// output sent to a file stays free of colour codes even when another stream is a terminal.
bool Cli_Colour(FILE* pFile) {
  const char* pszNoColour = getenv("NO_COLOR");
  const char* pszTerm = getenv("TERM");
  if (pszNoColour != nullptr && pszNoColour[0] != '\0') return false;
  if (pszTerm == nullptr || strcmp(pszTerm, "dumb") == 0) return false;
  return isatty(fileno(pFile)) == 1;
}
