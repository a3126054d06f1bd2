/*
 * Converts JSON text to JsonNode trees and back, by recursive descent both ways. parse_value picks
 * a reader by the first characters; a reader returns the position after its value, or none on
 * failure. Children are linked to their parent before their values are read, so
 * Common_cJSON_ParseWithOpts can discard a half-built tree through its root. Printing works from
 * the leaves up: print_value renders a node into a block of its own, and print_array and
 * print_object measure, join and release the blocks of their children. A depth counter bounds the
 * recursion in both directions.
 */
#include "message/json_text.h"

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

// The longest "%d" result, -2147483648, takes 11 characters and the terminator.
constexpr int kJsonIntBufSize = 21;
constexpr int kJsonDoubleBufSize = 64;
constexpr double kJsonIntegralMax = 1e60;  // "%.0f" up to here fits kJsonDoubleBufSize
// Doubles that are not whole print with "%f" between these two bounds, inclusive, and with "%e"
// outside. "%f" has six decimals, so smaller values would come out as 0.000000.
constexpr double kJsonFixedMin = 1.0e-6;
constexpr double kJsonFixedMax = 1.0e9;
constexpr int kJsonHexDigits = 4;

// --- Parsing -------------------------------------------------------------------

const char* static_Json_Skip(const char* p) {
  while (*p != '\0' && static_cast<unsigned char>(*p) <= 32) p++;
  return p;
}

bool static_Json_IsDigit(char c) { return c >= '0' && c <= '9'; }

int static_Json_HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits of a \u escape. Only hexadecimal digits are taken (at most
// four), so the closing quote and the end of the text always stay unread;
// fewer than four give 0.
unsigned static_Json_ReadHex4(const char** pp) {
  const char* p = *pp;
  unsigned uValue = 0;
  int nDigits = 0;
  for (; nDigits < kJsonHexDigits; nDigits++, p++) {
    int h = static_Json_HexValue(*p);
    if (h < 0) break;
    uValue = (uValue << 4) | static_cast<unsigned>(h);
  }
  *pp = p;
  return nDigits == kJsonHexDigits ? uValue : 0;
}

// Called once with no buffer to learn the size and once to write, in step with the two passes of
// static_Json_ScanString. 0xE9 takes two bytes, 0xC3 0xA9.
size_t static_Json_PutUtf8(unsigned uc, char* pOut) {
  static const unsigned char kFirstMark[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  size_t nLen = uc < 0x80 ? 1 : uc < 0x800 ? 2 : uc < 0x10000 ? 3 : 4;
  if (pOut == nullptr) return nLen;
  // Fills from the last byte backwards, six bits at a time, each with the continuation bits 10 on
  // top. What remains of uc fits beside the length mark in the first byte: for 0xE9 the last byte
  // is 0xA9, and the remaining 3 joins 0xC0 to 0xC3.
  for (size_t i = nLen - 1; i > 0; i--) {
    pOut[i] = static_cast<char>((uc | 0x80) & 0xBF);
    uc >>= 6;
  }
  pOut[0] = static_cast<char>(uc | kFirstMark[nLen]);
  return nLen;
}

// Decodes the body of a string that starts at p (after the opening quote)
// into pOut, or only counts the bytes when pOut is none. Counting and
// decoding are this one scan, so the buffer always fits. Returns the closing
// quote or the end of the text.
const char* static_Json_ScanString(const char* p, char* pOut, size_t* pnLen) {
  size_t n = 0;
  while (*p != '\0' && *p != '"') {
    if (*p != '\\') {
      if (pOut != nullptr) pOut[n] = *p;
      n++;
      p++;
      continue;
    }
    // Looking one character ahead stays within the text, since *p is a backslash here and p[1] is
    // at worst the terminator.
    char c = p[1];
    if (c == '\0') {  // a backslash at the very end ends the string
      p++;
      break;
    }
    p += 2;
    char cOut = c;
    switch (c) {
      case 'b':
        cOut = '\b';
        break;
      case 'f':
        cOut = '\f';
        break;
      case 'n':
        cOut = '\n';
        break;
      case 'r':
        cOut = '\r';
        break;
      case 't':
        cOut = '\t';
        break;
      case 'u': {
        unsigned uc = static_Json_ReadHex4(&p);
        // Nothing is written for code 0, which would end the C string early, for a malformed
        // escape, which also reads as 0, or for a low surrogate without its partner.
        if (uc == 0 || (uc >= 0xDC00 && uc <= 0xDFFF)) continue;
        if (uc >= 0xD800 && uc <= 0xDBFF) {
          if (p[0] != '\\' || p[1] != 'u') continue;
          p += 2;
          unsigned uLow = static_Json_ReadHex4(&p);
          // When the second escape is not a low surrogate both are dropped, as both have been
          // consumed.
          if (uLow < 0xDC00 || uLow > 0xDFFF) continue;
          // Each half supplies ten bits: D83D gives 0x3D and DE00 gives 0x200, which combine to
          // 0xF600 and, with 0x10000 added, to 0x1F600.
          uc = 0x10000 + (((uc & 0x3FF) << 10) | (uLow & 0x3FF));
        }
        n += static_Json_PutUtf8(uc, pOut != nullptr ? pOut + n : nullptr);
        continue;
      }
      // Any other escaped character stands for itself, which covers the quote, the backslash and
      // the slash.
      default:
        break;
    }
    if (pOut != nullptr) pOut[n] = cOut;
    n++;
  }
  *pnLen = n;
  return p;
}

// Leaves the decoded text in value even when the string is a member name; parse_object moves it
// from there.
const char* parse_string(JsonNode* pItem, const char* p, const char** ppszError) {
  if (*p != '"') {
    if (ppszError != nullptr) *ppszError = p;
    return nullptr;
  }
  size_t nLen = 0;
  // The first pass only measures, so the block is allocated once at its exact size.
  static_Json_ScanString(p + 1, nullptr, &nLen);
  char* pszOut = static_cast<char*>(Common_Mem_Malloc(static_cast<long>(nLen + 1), 0, __func__, __LINE__));
  // ppszError is left alone here, which lets the caller tell a lack of memory from a syntax error.
  if (pszOut == nullptr) return nullptr;
  const char* pEnd = static_Json_ScanString(p + 1, pszOut, &nLen);
  pszOut[nLen] = '\0';
  // An unclosed string is accepted and ends at the terminator, which must not be stepped over
  // because the callers go on reading from the returned position.
  if (*pEnd == '"') pEnd++;
  pItem->value = pszOut;
  pItem->type = JSON_STRING;
  return pEnd;
}

// Numbers never fail. The exponent saturates at kJsonExponentMax and the
// mantissa stays finite, so the value is finite, infinite or zero, never NaN.
const char* parse_number(JsonNode* pItem, const char* p) {
  double dSign = 1.0, dMantissa = 0.0;
  int nScale = 0, nExponent = 0, nExpSign = 1;
  if (*p == '-') {
    dSign = -1.0;
    p++;
  }
  // One leading zero is passed over, so "012" reads as 12.
  if (*p == '0') p++;
  if (*p >= '1' && *p <= '9') {
    for (; static_Json_IsDigit(*p); p++) {
      // Past the mantissa limit digits no longer change the mantissa, but each still counts as a
      // power of ten, so the magnitude of a long integer is kept.
      if (dMantissa < kJsonMantissaMax)
        dMantissa = dMantissa * 10.0 + (*p - '0');
      else if (nScale < kJsonExponentMax)
        nScale++;
    }
  }
  bool bFraction = false;
  if (*p == '.') {
    // A point without a digit behind it is left unread. Inside an array or object it then fails as
    // an unexpected character.
    if (!static_Json_IsDigit(p[1])) {
      pItem->valueDouble = dSign * dMantissa;
      pItem->type = JSON_DOUBLE;
      return p;
    }
    bFraction = true;
    for (p++; static_Json_IsDigit(*p); p++) {
      // Each fraction digit joins the mantissa and lowers the scale by one: "12.5" becomes 125
      // with scale -1. Digits past the limit are dropped entirely, since they would only add
      // precision.
      if (dMantissa < kJsonMantissaMax && nScale > -kJsonExponentMax) {
        dMantissa = dMantissa * 10.0 + (*p - '0');
        nScale--;
      }
    }
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    if (*p == '+') {
      p++;
    } else if (*p == '-') {
      nExpSign = -1;
      p++;
    }
    for (; static_Json_IsDigit(*p); p++) {
      nExponent = nExponent * 10 + (*p - '0');
      // Capping after each digit keeps a long run of exponent digits from overflowing the int.
      if (nExponent > kJsonExponentMax) nExponent = kJsonExponentMax;
    }
  }
  double dValue = dSign * 0.0;
  // A zero mantissa skips the multiplication, because zero times an infinite power would be NaN.
  // "-12.5e1" gives -1 * 125 * 10^(-1+1), that is -125.
  if (dMantissa != 0.0) dValue = dSign * dMantissa * pow(10.0, nScale + nExpSign * nExponent);
  // Only a fraction makes a double: "1e2" becomes an integer node of 100, "1.0e2" a double node.
  if (bFraction) {
    pItem->valueDouble = dValue;
    pItem->type = JSON_DOUBLE;
  } else {
    // Values outside int are clamped first, as converting them directly would be undefined:
    // 3000000000 is stored as 2147483647.
    if (dValue >= static_cast<double>(INT_MAX))
      pItem->valueInt = INT_MAX;
    else if (dValue <= static_cast<double>(INT_MIN))
      pItem->valueInt = INT_MIN;
    else
      pItem->valueInt = static_cast<int>(dValue);
    pItem->type = JSON_INT;
  }
  return p;
}

// Declared ahead because arrays and objects call back into it. nDepth is the number of containers
// around the value, 0 for the root.
const char* parse_value(JsonNode* pItem, const char* p, int nDepth, const char** ppszError);

const char* parse_array(JsonNode* pItem, const char* p, int nDepth, const char** ppszError) {
  pItem->type = JSON_ARRAY;
  p = static_Json_Skip(p + 1);
  // An empty array returns before the table is made, which keeps capacity 0 and no table together.
  if (*p == ']') return p + 1;
  pItem->pArrays = static_cast<JsonNode**>(Common_Mem_Calloc(kJsonArrayStep, sizeof(JsonNode*), __func__, __LINE__));
  if (pItem->pArrays == nullptr) return nullptr;
  pItem->arrayCapacity = kJsonArrayStep;
  for (;;) {
    // The call reports nothing, so the comparison below is what detects that no slot could be
    // added. The 17th item is the first to need a larger table.
    Common_cJSON_ArrayCheckAndRealloc(pItem, __func__, __LINE__);
    if (pItem->arraySize >= pItem->arrayCapacity) return nullptr;
    JsonNode* pChild = Common_cJSON_New_Item_ex(__func__, __LINE__);
    if (pChild == nullptr) return nullptr;
    // Stored before its value is read: a failure anywhere below leaves every
    // node in the tree, which the caller deletes as a whole.
    pChild->parent = pItem;
    pItem->pArrays[pItem->arraySize++] = pChild;
    // After a comma a value must follow, so "[1,]" fails with the error at the closing bracket.
    p = parse_value(pChild, static_Json_Skip(p), nDepth + 1, ppszError);
    if (p == nullptr) return nullptr;
    p = static_Json_Skip(p);
    if (*p != ',') break;
    p++;
  }
  if (*p == ']') return p + 1;
  if (ppszError != nullptr) *ppszError = p;
  return nullptr;
}

const char* parse_object(JsonNode* pItem, const char* p, int nDepth, const char** ppszError) {
  pItem->type = JSON_OBJECT;
  p = static_Json_Skip(p + 1);
  if (*p == '}') return p + 1;
  for (;;) {
    JsonNode* pChild = Common_cJSON_New_Item_ex(__func__, __LINE__);
    if (pChild == nullptr) return nullptr;
    // Members are appended without a look-up, so duplicate names are all kept in text order and
    // Common_cJSON_GetObjectItem finds the first.
    pChild->prev = pItem->lastChild;
    if (pItem->lastChild != nullptr)
      pItem->lastChild->next = pChild;
    else
      pItem->child = pChild;
    pItem->lastChild = pChild;
    pItem->childCount++;
    pChild->parent = pItem;
    // A name has to be quoted, so a trailing comma as in {"a":1,} fails at the brace.
    p = parse_string(pChild, static_Json_Skip(p), ppszError);
    if (p == nullptr) return nullptr;
    // The text must move from value to name before the member's own value is read, because a
    // string value would overwrite the pointer and lose the name. The string type left by
    // parse_string is replaced by parse_value.
    pChild->name = pChild->value;
    pChild->value = nullptr;
    p = static_Json_Skip(p);
    if (*p != ':') {
      if (ppszError != nullptr) *ppszError = p;
      return nullptr;
    }
    p = parse_value(pChild, static_Json_Skip(p + 1), nDepth + 1, ppszError);
    if (p == nullptr) return nullptr;
    p = static_Json_Skip(p);
    if (*p != ',') break;
    p++;
  }
  if (*p == '}') return p + 1;
  if (ppszError != nullptr) *ppszError = p;
  return nullptr;
}

const char* parse_value(JsonNode* pItem, const char* p, int nDepth, const char** ppszError) {
  // Only the prefix is compared, so "nullx" is read as null and the x is left to the caller.
  // strncmp stops at the terminator, so short text is not overrun.
  if (strncmp(p, "null", 4) == 0) {
    pItem->type = JSON_NULL;
    return p + 4;
  }
  if (strncmp(p, "false", 5) == 0) {
    pItem->type = JSON_FALSE;
    return p + 5;
  }
  if (strncmp(p, "true", 4) == 0) {
    pItem->type = JSON_TRUE;
    pItem->valueInt = 1;
    return p + 4;
  }
  if (*p == '"') return parse_string(pItem, p, ppszError);
  if (*p == '-' || static_Json_IsDigit(*p)) return parse_number(pItem, p);
  // Refusing a container at the limit bounds the stack used by nested input. Scalars at that depth
  // are still read, and the error points at the refused bracket.
  if ((*p == '[' || *p == '{') && nDepth < kJsonNestingMax) {
    return *p == '[' ? parse_array(pItem, p, nDepth, ppszError) : parse_object(pItem, p, nDepth, ppszError);
  }
  if (ppszError != nullptr) *ppszError = p;
  return nullptr;
}

// --- Printing ------------------------------------------------------------------

// One printed part: a block of the tagged allocator and its length.
struct JsonPart {
  char* p;
  size_t n;
};

bool static_Json_Dup(const char* pszText, const char* pszTag, JsonPart* pOut) {
  pOut->n = strlen(pszText);
  pOut->p = Common_Mem_Strdup(pszText, pszTag, __LINE__);
  return pOut->p != nullptr;
}

// Releases the first nCount blocks and then the table itself. After a failure callers pass the
// number of finished parts, since the failed one holds no block.
void static_Json_FreeParts(JsonPart* pParts, size_t nCount, const char* pszTag) {
  for (size_t i = 0; i < nCount; i++) Common_Mem_Free(pParts[i].p, pszTag, __LINE__);
  Common_Mem_Free(pParts, pszTag, __LINE__);
}

char* static_Json_PutTabs(char* p, int nTabs) {
  for (int i = 0; i < nTabs; i++) *p++ = '\t';
  return p;
}

char* static_Json_PutPart(char* p, const JsonPart& tPart) {
  memcpy(p, tPart.p, tPart.n);
  return p + tPart.n;
}

bool print_number(const JsonNode* pItem, JsonPart* pOut) {
  int nType = pItem->type & JSON_TYPE_MASK;
  int nSize = nType == JSON_INT ? kJsonIntBufSize : kJsonDoubleBufSize;
  char* psz = static_cast<char*>(Common_Mem_Malloc(nSize, 0, __func__, __LINE__));
  if (psz == nullptr) return false;
  double d = pItem->valueDouble;
  int n;
  // The order of the cases matters: infinities and NaN are caught before the floor test, and whole
  // values before the size test. 5.0 prints as 5, 0.5 as 0.500000, 2500000000.5 as 2.500000e+09,
  // and the whole 2500000000.0 in full digits.
  if (nType == JSON_INT)
    n = snprintf(psz, static_cast<size_t>(nSize), "%d", pItem->valueInt);
  else if (!isfinite(d))  // "inf" and "nan" are not JSON; no reader could take them back
    n = snprintf(psz, static_cast<size_t>(nSize), "null");
  else if (fabs(d - floor(d)) <= DBL_EPSILON && fabs(d) < kJsonIntegralMax)
    n = snprintf(psz, static_cast<size_t>(nSize), "%.0f", d);
  else if (fabs(d) < kJsonFixedMin || fabs(d) > kJsonFixedMax)
    n = snprintf(psz, static_cast<size_t>(nSize), "%e", d);
  else
    n = snprintf(psz, static_cast<size_t>(nSize), "%f", d);
  pOut->p = psz;
  pOut->n = static_cast<size_t>(n);
  return true;
}

bool print_string_ptr(const char* pszText, JsonPart* pOut) {
  if (pszText == nullptr) return static_Json_Dup("", __func__, pOut);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(pszText);
  // Starts at 2 for the quotes. The costs counted in this loop must match what the second loop
  // writes, because the block is sized from them: 2 for a short escape, 6 for another control
  // character, otherwise 1.
  size_t nLen = 2;
  for (const unsigned char* q = s; *q != '\0'; q++) {
    if (*q == '"' || *q == '\\' || *q == '\b' || *q == '\f' || *q == '\n' || *q == '\r' || *q == '\t')
      nLen += 2;
    else if (*q < 32)
      nLen += 6;
    else
      nLen += 1;
  }
  char* psz = static_cast<char*>(Common_Mem_Malloc(static_cast<long>(nLen + 1), 0, __func__, __LINE__));
  if (psz == nullptr) return false;
  char* o = psz;
  *o++ = '"';
  for (const unsigned char* q = s; *q != '\0'; q++) {
    char cShort = 0;
    switch (*q) {
      case '"':
        cShort = '"';
        break;
      case '\\':
        cShort = '\\';
        break;
      case '\b':
        cShort = 'b';
        break;
      case '\f':
        cShort = 'f';
        break;
      case '\n':
        cShort = 'n';
        break;
      case '\r':
        cShort = 'r';
        break;
      case '\t':
        cShort = 't';
        break;
      default:
        break;
    }
    if (cShort != 0) {
      *o++ = '\\';
      *o++ = cShort;
    } else if (*q < 32) {
      snprintf(o, 7, "\\u%04x", *q);
      o += 6;
    } else {
      *o++ = static_cast<char>(*q);
    }
  }
  *o++ = '"';
  *o = '\0';
  pOut->p = psz;
  pOut->n = nLen;
  return true;
}

// On success pOut holds a block the receiver must release; on failure there is nothing to release.
bool print_value(const JsonNode* pItem, int nDepth, bool bFormat, JsonPart* pOut);

// Items stay on one line even in formatted output, separated by a comma and a space; line breaks
// come only from objects inside.
bool print_array(const JsonNode* pItem, int nDepth, bool bFormat, JsonPart* pOut) {
  size_t nCount = pItem->pArrays != nullptr && pItem->arraySize > 0 ? static_cast<size_t>(pItem->arraySize) : 0;
  if (nCount == 0) return static_Json_Dup("[]", __func__, pOut);
  JsonPart* pParts =
      static_cast<JsonPart*>(Common_Mem_Calloc(static_cast<long>(nCount), sizeof(JsonPart), __func__, __LINE__));
  if (pParts == nullptr) return false;
  size_t nSep = bFormat ? 2 : 1;
  // Brackets plus separators; the items are added as they are rendered. Formatted [1, 2, 3] has 2
  // + 2 * 2 = 6 here and 3 digits, 9 in all.
  size_t nTotal = 2 + (nCount - 1) * nSep;
  for (size_t i = 0; i < nCount; i++) {
    if (!print_value(pItem->pArrays[i], nDepth + 1, bFormat, &pParts[i])) {
      static_Json_FreeParts(pParts, i, __func__);
      return false;
    }
    nTotal += pParts[i].n;
  }
  char* psz = static_cast<char*>(Common_Mem_Malloc(static_cast<long>(nTotal + 1), 0, __func__, __LINE__));
  if (psz == nullptr) {
    static_Json_FreeParts(pParts, nCount, __func__);
    return false;
  }
  char* o = psz;
  *o++ = '[';
  for (size_t i = 0; i < nCount; i++) {
    if (i > 0) {
      *o++ = ',';
      if (bFormat) *o++ = ' ';
    }
    o = static_Json_PutPart(o, pParts[i]);
  }
  *o++ = ']';
  *o = '\0';
  static_Json_FreeParts(pParts, nCount, __func__);
  pOut->p = psz;
  pOut->n = nTotal;
  return true;
}

bool print_object(const JsonNode* pItem, int nDepth, bool bFormat, JsonPart* pOut) {
  size_t nCount = 0;
  // Counts no further than the shorter of the member list and childCount, so the later walks over
  // nCount members cannot run off the list.
  for (const JsonNode* p = pItem->child;
       p != nullptr && nCount < static_cast<size_t>(pItem->childCount > 0 ? pItem->childCount : 0); p = p->next)
    nCount++;
  if (nCount == 0) {
    // A formatted empty object still spans two lines, and its closing brace gets one tab less than
    // the depth: none at depth 0 and 1, two at depth 3.
    int nTabs = bFormat && nDepth > 1 ? nDepth - 1 : 0;
    size_t nLen = 2 + (bFormat ? 1 : 0) + static_cast<size_t>(nTabs);
    char* psz = static_cast<char*>(Common_Mem_Malloc(static_cast<long>(nLen + 1), 0, __func__, __LINE__));
    if (psz == nullptr) return false;
    char* o = psz;
    *o++ = '{';
    if (bFormat) *o++ = '\n';
    o = static_Json_PutTabs(o, nTabs);
    *o++ = '}';
    *o = '\0';
    pOut->p = psz;
    pOut->n = nLen;
    return true;
  }
  // Two parts per member: its name and its value.
  JsonPart* pParts =
      static_cast<JsonPart*>(Common_Mem_Calloc(static_cast<long>(nCount * 2), sizeof(JsonPart), __func__, __LINE__));
  if (pParts == nullptr) return false;
  // Every character written in the loop further down has to be counted here. The formatted object
  // with a single member a of 1 takes 3 for braces and first newline, 3 for the quoted name, 1 for
  // the colon, 1 for the value and 3 here: 11 in all.
  size_t nMemberExtra = bFormat ? static_cast<size_t>(nDepth + 1) + 1 + 1 : 0;  // tabs, "\t", "\n"
  size_t nTotal = 2 + (bFormat ? 1 + static_cast<size_t>(nDepth) : 0) + (nCount - 1);
  const JsonNode* pMember = pItem->child;
  for (size_t i = 0; i < nCount; i++, pMember = pMember->next) {
    if (!print_string_ptr(pMember->name, &pParts[2 * i])) {
      // Parts alternate name, value, so at member i exactly 2 * i are finished; when the value
      // fails, its name has to be released as well.
      static_Json_FreeParts(pParts, 2 * i, __func__);
      return false;
    }
    if (!print_value(pMember, nDepth + 1, bFormat, &pParts[2 * i + 1])) {
      static_Json_FreeParts(pParts, 2 * i + 1, __func__);
      return false;
    }
    nTotal += pParts[2 * i].n + 1 + pParts[2 * i + 1].n + nMemberExtra;
  }
  char* psz = static_cast<char*>(Common_Mem_Malloc(static_cast<long>(nTotal + 1), 0, __func__, __LINE__));
  if (psz == nullptr) {
    static_Json_FreeParts(pParts, 2 * nCount, __func__);
    return false;
  }
  char* o = psz;
  *o++ = '{';
  if (bFormat) *o++ = '\n';
  for (size_t i = 0; i < nCount; i++) {
    if (bFormat) o = static_Json_PutTabs(o, nDepth + 1);
    o = static_Json_PutPart(o, pParts[2 * i]);
    *o++ = ':';
    if (bFormat) *o++ = '\t';
    o = static_Json_PutPart(o, pParts[2 * i + 1]);
    // Members are separated by commas only, so the last one gets none, matching the nCount - 1 in
    // the size.
    if (i + 1 < nCount) *o++ = ',';
    if (bFormat) *o++ = '\n';
  }
  if (bFormat) o = static_Json_PutTabs(o, nDepth);
  *o++ = '}';
  *o = '\0';
  static_Json_FreeParts(pParts, 2 * nCount, __func__);
  pOut->p = psz;
  pOut->n = static_cast<size_t>(o - psz);
  return true;
}

bool print_value(const JsonNode* pItem, int nDepth, bool bFormat, JsonPart* pOut) {
  switch (pItem->type & JSON_TYPE_MASK) {
    case JSON_FALSE:
      return static_Json_Dup("false", __func__, pOut);
    case JSON_TRUE:
      return static_Json_Dup("true", __func__, pOut);
    case JSON_NULL:
      return static_Json_Dup("null", __func__, pOut);
    case JSON_INT:
    case JSON_DOUBLE:
      return print_number(pItem, pOut);
    case JSON_STRING:
      return print_string_ptr(pItem->value, pOut);
    case JSON_ARRAY:
      // The same nesting limit as in parsing, so a tree that was read can also be printed. A
      // deeper tree fails as a whole instead of being cut short.
      return nDepth < kJsonNestingMax && print_array(pItem, nDepth, bFormat, pOut);
    case JSON_OBJECT:
      return nDepth < kJsonNestingMax && print_object(pItem, nDepth, bFormat, pOut);
    default:
      return false;
  }
}

// The block made for the root goes to the caller unchanged. The length is set to 0 first, so it is
// defined on failure too.
char* static_Json_PrintRoot(const JsonNode* pNode, bool bFormat, int* pnLen) {
  if (pnLen != nullptr) *pnLen = 0;
  if (pNode == nullptr) return nullptr;
  JsonPart tPart = {nullptr, 0};
  if (!print_value(pNode, 0, bFormat, &tPart)) return nullptr;
  if (pnLen != nullptr) *pnLen = static_cast<int>(tPart.n);
  return tPart.p;
}

}  // namespace

JsonNode* Common_cJSON_ParseWithOpts(const char* pszText, const char** ppszEnd, const char** ppszError,
                                     int bRequireEnd) {
  // Cleared first and set only on syntax errors: no result with this still absent means no text
  // was given or memory ran out.
  if (ppszError != nullptr) *ppszError = nullptr;
  if (pszText == nullptr) return nullptr;
  JsonNode* pRoot = Common_cJSON_New_Item_ex("Common_cJSON_malloc", __LINE__);
  if (pRoot == nullptr) return nullptr;
  const char* p = parse_value(pRoot, static_Json_Skip(pszText), 0, ppszError);
  if (p != nullptr && bRequireEnd) {
    // With bRequireEnd only white space may follow the value, and the reported end is then the
    // terminator. Without it the end lies directly behind the value.
    p = static_Json_Skip(p);
    if (*p != '\0') {
      if (ppszError != nullptr) *ppszError = p;
      p = nullptr;
    }
  }
  if (p == nullptr) {
    // Deleting the root takes along whatever was read before the failure, since the readers
    // release no nodes themselves.
    Common_cJSON_Delete_ex(pRoot, __func__, __LINE__);
    return nullptr;
  }
  if (ppszEnd != nullptr) *ppszEnd = p;
  return pRoot;
}

JsonNode* Common_cJSON_Parse(const char* pszText, const char** ppszEnd, const char** ppszError) {
  return Common_cJSON_ParseWithOpts(pszText, ppszEnd, ppszError, 0);
}

void Common_cJSON_TextPosition(const char* pszText, const char* pszAt, int* pnLine, int* pnColumn) {
  int nLine = 1, nColumn = 1;
  for (const char* p = pszText; p != nullptr && p < pszAt && *p != '\0'; p++) {
    if (*p == '\n') {
      nLine++;
      nColumn = 1;
    } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
      nColumn++;  // continuation bytes belong to the character before
    }
  }
  *pnLine = nLine;
  *pnColumn = nColumn;
}

char* Common_cJSON_Print(const JsonNode* pNode, int* pnLen) { return static_Json_PrintRoot(pNode, true, pnLen); }

char* Common_cJSON_PrintUnformatted(const JsonNode* pNode, int* pnLen) {
  return static_Json_PrintRoot(pNode, false, pnLen);
}

// Works in place, as the write position cannot overtake the read position. It removes white space
// and both comment styles outside strings without checking the syntax.
void Common_cJSON_Minify(char* pszText) {
  if (pszText == nullptr) return;
  char* o = pszText;
  const char* p = pszText;
  while (*p != '\0') {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      p++;
    } else if (p[0] == '/' && p[1] == '/') {
      while (*p != '\0' && *p != '\n') p++;
    } else if (p[0] == '/' && p[1] == '*') {
      p += 2;
      while (*p != '\0' && !(p[0] == '*' && p[1] == '/')) p++;
      if (*p != '\0') p += 2;
    } else if (*p == '"') {
      *o++ = *p++;
      while (*p != '\0' && *p != '"') {
        // The backslash is copied together with the character behind it, so an escaped quote does
        // not end the string.
        if (*p == '\\' && p[1] != '\0') *o++ = *p++;
        *o++ = *p++;
      }
      if (*p != '\0') *o++ = *p++;
    } else {
      *o++ = *p++;
    }
  }
  *o = '\0';
}
