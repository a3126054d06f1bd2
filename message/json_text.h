// JSON text to node trees and back. The parser is lenient in the ways the
// service relies on: text after the first value is ignored by
// Common_cJSON_Parse, numbers without a fraction become 32-bit integers
// (clamped), numbers with one doubles, and members with equal names are all
// kept. The printer writes a formatted form (tabs and newlines) and a compact
// one; the caller releases printed texts with Common_Mem_Free.
#pragma once

#include "message/json.h"

// Deepest nesting of arrays and objects that the parser accepts and the
// printer writes. Both recurse once per level; messages of the service nest
// four or five levels, and 64 levels take a few KiB of stack at most (the
// tests parse and print this depth on a 64 KiB thread stack).
constexpr int kJsonNestingMax = 64;
// Exponent digits accumulate up to this magnitude and stay there: any larger
// exponent already gives 0 or an infinite double.
constexpr int kJsonExponentMax = 100000;
// Mantissa digits beyond this magnitude raise the scale instead, so that the
// mantissa stays finite however many digits a number has.
constexpr double kJsonMantissaMax = 1e300;

// Parses the first value of pszText. *ppszEnd (when given) receives the byte
// after it; *ppszError (when given) is cleared first and, on a syntax error,
// points at the byte that stopped the parse (left clear when memory ran
// out). With bRequireEnd, anything but whitespace after the value fails with
// the error at its first byte. Returns a new root the caller deletes with
// Common_cJSON_Delete, or none.
JsonNode* Common_cJSON_ParseWithOpts(const char* pszText, const char** ppszEnd, const char** ppszError,
                                     int bRequireEnd);
// The same without bRequireEnd: text after the first value is ignored.
JsonNode* Common_cJSON_Parse(const char* pszText, const char** ppszEnd, const char** ppszError);

// Line and column, both counted from 1, of pszAt inside pszText (a parse
// error's position, for a message to whoever wrote the text). A column
// counts characters: a UTF-8 sequence is one. pszAt lies within pszText or
// at its terminator; reading stops at either.
void Common_cJSON_TextPosition(const char* pszText, const char* pszAt, int* pnLine, int* pnColumn);

// Formatted and compact text of a tree, newly allocated, with the length in
// *pnLen when given. None when memory runs out, a node has an unknown type
// code, or the tree nests deeper than kJsonNestingMax.
char* Common_cJSON_Print(const JsonNode* pNode, int* pnLen);
char* Common_cJSON_PrintUnformatted(const JsonNode* pNode, int* pnLen);

// Removes, in place, whitespace outside strings and /* */ and // comments.
void Common_cJSON_Minify(char* pszText);
