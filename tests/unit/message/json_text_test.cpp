// JSON text: the lenient parser, the formatted and compact printers, the
// nesting bound on a small thread stack, and clean failure of malformed text.
#include "message/json_text.h"

#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/unit/message/json_test_helpers.h"

namespace {

// Parses, prints compactly and deletes: "<none>" when the parse fails.
std::string Reprint(const char* pszText) {
  JsonNode* pTree = Common_cJSON_Parse(pszText, nullptr, nullptr);
  std::string s = pTree != nullptr ? Compact(pTree) : "<none>";
  Common_cJSON_Delete(pTree);
  return s;
}

// Where this parser deliberately differs from strict JSON, each row one case.
TEST(JsonText, LenientReadingTable) {
  struct {
    const char* pszText;
    const char* pszCompact;  // what it reads as, printed compactly
    int nType;               // type code of the root
  } aRows[] = {
      {"1.0", "1", JSON_DOUBLE},  // a fraction makes a double, printed without one
      {"1e3", "1000", JSON_INT},  // no fraction: an integer
      {"1e-1", "0", JSON_INT},    // truncated toward zero
      {"1.5e2", "150", JSON_DOUBLE},
      {"0123", "123", JSON_INT},               // a leading zero is skipped
      {"-", "0", JSON_INT},                    // a sign alone is 0
      {"00", "0", JSON_INT},                   // the second zero is left unread
      {"2147483648", "2147483647", JSON_INT},  // clamped to 32 bits
      {"-2147483649", "-2147483648", JSON_INT},
      {"99999999999999999999", "2147483647", JSON_INT},
      {"-7.9", "-7.900000", JSON_DOUBLE},
      {"1.", "1", JSON_DOUBLE},  // the point ends the number
      {"0.5", "0.500000", JSON_DOUBLE},
      {"1e-7", "0", JSON_INT},
      {"1.0e-7", "1.000000e-07", JSON_DOUBLE},
      {"1.0e60", "1.000000e+60", JSON_DOUBLE},
      {"1.5e9", "1500000000", JSON_DOUBLE},
      {"1.25e9", "1250000000", JSON_DOUBLE},
      {"1000000000.5", "1.000000e+09", JSON_DOUBLE},
      {"truex", "true", JSON_TRUE},  // text after the value is ignored
      {"nullnull", "null", JSON_NULL},
      {"{\"a\":1} trailing", "{\"a\":1}", JSON_OBJECT},
      {"{\"a\":1,\"A\":2}", "{\"a\":1,\"A\":2}", JSON_OBJECT},  // equal names all kept
      {"\"unterminated", "\"unterminated\"", JSON_STRING},      // the end of text ends a string
      {"\"\\q\\/\\\"\"", "\"q/\\\"\"", JSON_STRING},            // unknown escapes give the byte
      {"\x01\x1f[ 1 ,\x7f"
       "2]",
       "<none>", -1},                                     // 127 is no whitespace
      {"\x01\x1f[ 1 ,\x02\x20 2]", "[1,2]", JSON_ARRAY},  // 1..32 are whitespace
  };
  for (const auto& r : aRows) {
    JsonNode* pTree = Common_cJSON_Parse(r.pszText, nullptr, nullptr);
    EXPECT_EQ(r.pszCompact, pTree != nullptr ? Compact(pTree) : "<none>") << r.pszText;
    if (pTree != nullptr) {
      EXPECT_EQ(r.nType, pTree->type) << r.pszText;
    }
    Common_cJSON_Delete(pTree);
  }
}

TEST(JsonText, LiteralsAndDuplicateLookUp) {
  JsonNode* pTrue = Common_cJSON_Parse("true", nullptr, nullptr);
  EXPECT_EQ(1, pTrue->valueInt);  // created true nodes hold 0
  Common_cJSON_Delete(pTrue);
  JsonNode* pTree = Common_cJSON_Parse("{\"a\":1,\"A\":2}", nullptr, nullptr);
  EXPECT_EQ(2, pTree->childCount);
  EXPECT_EQ(1, Common_cJSON_GetObjectItem(pTree, "A")->valueInt);
  EXPECT_EQ(1, Common_cJSON_GetObjectItem(pTree, "a")->valueInt);
  Common_cJSON_Delete(pTree);
  JsonNode* pEmpty = Common_cJSON_Parse(" [ ] ", nullptr, nullptr);
  EXPECT_EQ(JSON_ARRAY, pEmpty->type);
  EXPECT_EQ(nullptr, pEmpty->pArrays);
  EXPECT_EQ(0, pEmpty->arraySize);
  Common_cJSON_Delete(pEmpty);
}

TEST(JsonText, EndAndRequireEnd) {
  const char* pszText = "{\"a\":1}  x";
  const char* pszEnd = nullptr;
  const char* pszError = pszText;
  JsonNode* pTree = Common_cJSON_Parse(pszText, &pszEnd, &pszError);
  ASSERT_NE(nullptr, pTree);
  EXPECT_EQ(pszText + 7, pszEnd);
  EXPECT_EQ(nullptr, pszError);  // cleared first
  Common_cJSON_Delete(pTree);
  EXPECT_EQ(nullptr, Common_cJSON_ParseWithOpts(pszText, &pszEnd, &pszError, 1));
  EXPECT_EQ(pszText + 9, pszError);
  pTree = Common_cJSON_ParseWithOpts("[1] \n", &pszEnd, nullptr, 1);
  ASSERT_NE(nullptr, pTree);
  EXPECT_EQ('\0', *pszEnd);  // after the trailing whitespace
  Common_cJSON_Delete(pTree);
}

// Strings: escapes, \u with surrogate pairs, and escapes cut short by the
// closing quote or the end of the text.
TEST(JsonText, StringDecodingTable) {
  struct {
    const char* pszText;
    const char* pszBytes;  // the decoded value
  } aRows[] = {
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\u0041\\u07ff\\uffff\"", "A\xDF\xBF\xEF\xBF\xBF"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},  // U+1F600
      {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\"a\\ude00b\"", "ab"},                     // lone low surrogate: nothing
      {"\"a\\ud83db\"", "ab"},                     // high without a \u after it
      {"\"a\\ud83d\\u0041b\"", "ab"},              // high and a non-low: nothing for either
      {"\"a\\u0000b\"", "ab"},                     // 0 writes nothing
      {"\"a\\u00zzb\"", "azzb"},                   // only hex digits are taken
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"raw\x01\x7f\xff\"", "raw\x01\x7f\xff"},  // raw bytes copied as they are
      // The quote after a short \u ends the string: nothing is swallowed.
      {"\"\\u12\"", ""},
      {"\"x\\u1\"", "x"},
      {"\"\\ud83d\\ude0\"", ""},
      {"\"end\\u12", "end"},  // end of text inside \u
      {"\"end\\", "end"},     // backslash at the very end
      {"\"end\\ud83d\\", "end"},
  };
  for (const auto& r : aRows) {
    JsonNode* pTree = Common_cJSON_Parse(r.pszText, nullptr, nullptr);
    ASSERT_NE(nullptr, pTree) << r.pszText;
    EXPECT_EQ(JSON_STRING, pTree->type);
    EXPECT_STREQ(r.pszBytes, pTree->value) << r.pszText;
    Common_cJSON_Delete(pTree);
  }
}

// A short \u before the closing quote used to take the quote and the bytes
// after it; the array around it must still end where the text says.
TEST(JsonText, ShortUnicodeEscapeKeepsTheClosingQuote) {
  const char* pszText = "[\"\\u12\",\"next\",\"\\u\"]";
  JsonNode* pTree = Common_cJSON_Parse(pszText, nullptr, nullptr);
  ASSERT_NE(nullptr, pTree);
  EXPECT_EQ("[\"\",\"next\",\"\"]", Compact(pTree));
  Common_cJSON_Delete(pTree);
  // The counted size and the decoded size are the same scan: a buffer of
  // exactly the decoded length (ASan sees any write past it).
  std::string sLong = "\"";
  for (int i = 0; i < 200; i++) sLong += "\\u12\\ud83d\\ude00\\u00e9";
  sLong += "\\u1";
  std::string sCopy = sLong + "\"tail";
  EXPECT_NE("<none>", Reprint(sCopy.c_str()));
}

// The exponent saturates and a zero mantissa gives 0: never NaN, never a
// conversion of NaN or infinity to an integer.
TEST(JsonText, NumberEdgesTable) {
  struct {
    const char* pszText;
    const char* pszCompact;
  } aRows[] = {
      {"0e400", "0"},
      {"0.0e400", "0"},
      {"-0e99999999999999999999", "0"},
      {"1e400", "2147483647"},
      {"-1e400", "-2147483648"},
      {"1e99999999999999999999", "2147483647"},
      {"1e-99999999999999999999", "0"},
      {"1.5e400", "null"},  // an infinite double: no JSON number can carry it
      {"-1.5e400", "null"},
      {"1.5e-400", "0"},
      {"1e+2", "100"},
      {"1e", "1"},  // the "e" is consumed without digits
      {"1e-", "1"},
  };
  for (const auto& r : aRows) EXPECT_EQ(r.pszCompact, Reprint(r.pszText)) << r.pszText;
  // A mantissa of many digits stays finite, so a large negative exponent
  // still gives a number.
  std::string sDigits = "1" + std::string(400, '0') + "e-400";
  EXPECT_EQ("1", Reprint(sDigits.c_str()));
  std::string sFraction = "0." + std::string(399, '0') + "1e400";
  EXPECT_EQ("1", Reprint(sFraction.c_str()));
  JsonNode* pTree = Common_cJSON_Parse("1.5e400", nullptr, nullptr);
  EXPECT_TRUE(isinf(pTree->valueDouble));
  Common_cJSON_Delete(pTree);
}

// Every malformed text fails with the error position at the byte that
// stopped the parse; the offsets count from the start of the text.
TEST(JsonText, MalformedTextErrorPositionTable) {
  struct {
    const char* pszText;
    long nOffset;
  } aRows[] = {
      {"", 0},
      {"   ", 3},
      {"x", 0},
      {"tru", 0},
      {"[1,", 3},
      {"[1 2]", 3},
      {"[1,]", 3},
      {"[1.]", 2},  // the point is left unread
      {"{", 1},
      {"{\"a\"", 4},
      {"{\"a\":", 5},
      {"{\"a\":1", 6},
      {"{\"a\":1,}", 7},
      {"{a:1}", 1},  // a name must be a string
      {"{\"a\" 1}", 5},
      {"{\"a\":1 \"b\":2}", 7},
      {"[\"abc", 5},  // the unterminated string ends at the end of text
      {"[{\"a\":[}]", 7},
      {"]", 0},
  };
  for (const auto& r : aRows) {
    const char* pszError = nullptr;
    EXPECT_EQ(nullptr, Common_cJSON_Parse(r.pszText, nullptr, &pszError)) << r.pszText;
    ASSERT_NE(nullptr, pszError) << r.pszText;
    EXPECT_EQ(r.nOffset, pszError - r.pszText) << r.pszText;
  }
}

// The line and column of a parse error, as a message to a person gives it:
// lines after each newline, columns in characters.
TEST(JsonText, ErrorLineAndColumnTable) {
  struct {
    const char* pszText;
    int nLine, nColumn;
  } aRows[] = {
      {"", 1, 1},
      {"[1 2]", 1, 4},
      {"{\n  \"a\": 1,\n}", 3, 1},           // the brace where a name belongs
      {"{\n\t\"a\": [1,\n\t\t2 3]}", 3, 5},  // a tab is one column
      {"[\"\xc3\xa9\xc3\xa9\", x]", 1, 8},   // two 2-byte characters count two
      {"{\"a\":\r\n}", 2, 1},                // CRLF: the line after the LF
      {"[\n\n", 3, 1},                       // the text ends early: past its last line
  };
  for (const auto& r : aRows) {
    const char* pszError = nullptr;
    EXPECT_EQ(nullptr, Common_cJSON_Parse(r.pszText, nullptr, &pszError)) << r.pszText;
    ASSERT_NE(nullptr, pszError) << r.pszText;
    int nLine = 0, nColumn = 0;
    Common_cJSON_TextPosition(r.pszText, pszError, &nLine, &nColumn);
    EXPECT_EQ(r.nLine, nLine) << r.pszText;
    EXPECT_EQ(r.nColumn, nColumn) << r.pszText;
  }
}

// Nesting of kJsonNestingMax levels is accepted; one more fails at the
// bracket that goes too deep.
std::string Nested(int nLevels, bool bObjects) {
  std::string s;
  for (int i = 0; i < nLevels; i++) s += bObjects ? (i % 2 ? "{\"k\":" : "[") : "[";
  s += "1";
  for (int i = nLevels - 1; i >= 0; i--) s += bObjects ? (i % 2 ? "}" : "]") : "]";
  return s;
}

struct DeepRun {
  bool bDeepestParsed = false;
  bool bDeepestPrinted = false;
  bool bReparsed = false;
  long nTooDeepError = -1;
  long nHugeError = -1;
  bool bBuiltTooDeepRefused = false;
};

// Parses and prints the deepest accepted document, a too-deep one and a
// 1 MiB run of brackets, all on the thread stack given.
void* DeepWork(void* pArg) {
  DeepRun* pRun = static_cast<DeepRun*>(pArg);
  std::string sDeepest = Nested(kJsonNestingMax, true);
  JsonNode* pTree = Common_cJSON_Parse(sDeepest.c_str(), nullptr, nullptr);
  pRun->bDeepestParsed = pTree != nullptr;
  char* pszFormatted = Common_cJSON_Print(pTree, nullptr);
  char* pszCompact = Common_cJSON_PrintUnformatted(pTree, nullptr);
  pRun->bDeepestPrinted = pszFormatted != nullptr && pszCompact != nullptr && sDeepest == pszCompact;
  JsonNode* pAgain = Common_cJSON_Parse(pszFormatted, nullptr, nullptr);
  pRun->bReparsed = pAgain != nullptr;
  Common_cJSON_Delete(pAgain);
  Common_Mem_Free(pszFormatted, "test", __LINE__);
  Common_Mem_Free(pszCompact, "test", __LINE__);

  // One level more than the bound, built through the engine: refused by the printer.
  JsonNode* pOuter = Common_cJSON_CreateArray();
  Common_cJSON_AddItemToArray(pOuter, pTree);
  pRun->bBuiltTooDeepRefused =
      Common_cJSON_PrintUnformatted(pOuter, nullptr) == nullptr && Common_cJSON_Print(pOuter, nullptr) == nullptr;
  Common_cJSON_Delete(pOuter);

  std::string sTooDeep = Nested(kJsonNestingMax + 1, true);
  const char* pszError = nullptr;
  if (Common_cJSON_Parse(sTooDeep.c_str(), nullptr, &pszError) == nullptr && pszError != nullptr)
    pRun->nTooDeepError = pszError - sTooDeep.c_str();
  std::string sHuge(1 << 20, '[');
  if (Common_cJSON_Parse(sHuge.c_str(), nullptr, &pszError) == nullptr && pszError != nullptr)
    pRun->nHugeError = pszError - sHuge.c_str();
  return nullptr;
}

// The smallest stack a thread of the service may run on.
constexpr size_t kSmallestThreadStack = 64 * 1024;

TEST(JsonText, DeepestDocumentOnASmallThreadStack) {
  pthread_attr_t tAttr;
  ASSERT_EQ(0, pthread_attr_init(&tAttr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&tAttr, kSmallestThreadStack));
  DeepRun tRun;
  pthread_t tThread;
  ASSERT_EQ(0, pthread_create(&tThread, &tAttr, DeepWork, &tRun));
  pthread_join(tThread, nullptr);
  pthread_attr_destroy(&tAttr);
  EXPECT_TRUE(tRun.bDeepestParsed);
  EXPECT_TRUE(tRun.bDeepestPrinted);
  EXPECT_TRUE(tRun.bReparsed);
  EXPECT_TRUE(tRun.bBuiltTooDeepRefused);
  // The too-deep text fails at its last opening bracket; the pairs before it
  // are "[" and "{\"k\":" alternately.
  std::string sTooDeep = Nested(kJsonNestingMax + 1, true);
  EXPECT_EQ(static_cast<long>(sTooDeep.rfind('[')), tRun.nTooDeepError);
  EXPECT_EQ(kJsonNestingMax, tRun.nHugeError);
}

TEST(JsonText, FormattedPrintLayout) {
  JsonNode* pTree = Common_cJSON_Parse("{\"Header\":{\"Code\":200},\"Data\":[1,2]}", nullptr, nullptr);
  EXPECT_EQ("{\n\t\"Header\":\t{\n\t\t\"Code\":\t200\n\t},\n\t\"Data\":\t[1, 2]\n}", Formatted(pTree));
  EXPECT_EQ("{\"Header\":{\"Code\":200},\"Data\":[1,2]}", Compact(pTree));
  int nLen = 0;
  char* psz = Common_cJSON_Print(pTree, &nLen);
  EXPECT_EQ(static_cast<int>(strlen(psz)), nLen);
  Common_Mem_Free(psz, "test", __LINE__);
  Common_cJSON_Delete(pTree);

  // Empty objects: a newline, then depth - 1 tabs (none at depth 0 or 1).
  pTree = Common_cJSON_Parse("{\"a\":{},\"b\":{\"c\":{}},\"d\":[{}, []]}", nullptr, nullptr);
  EXPECT_EQ("{\n\t\"a\":\t{\n},\n\t\"b\":\t{\n\t\t\"c\":\t{\n\t}\n\t},\n\t\"d\":\t[{\n\t}, []]\n}", Formatted(pTree));
  Common_cJSON_Delete(pTree);
  JsonNode* pEmpty = Common_cJSON_CreateObject();
  EXPECT_EQ("{\n}", Formatted(pEmpty));
  EXPECT_EQ("{}", Compact(pEmpty));
  Common_cJSON_Delete(pEmpty);
}

TEST(JsonText, StringPrintingTable) {
  struct {
    const char* pszValue;
    const char* pszPrinted;
  } aRows[] = {
      {"\x01", "\"\\u0001\""},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"a/b", "\"a/b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"", "\"\""},
  };
  for (const auto& r : aRows) {
    JsonNode* pNode = Common_cJSON_CreateString(r.pszValue);
    EXPECT_EQ(r.pszPrinted, Compact(pNode));
    Common_cJSON_Delete(pNode);
  }
  JsonNode* pNoText = Common_cJSON_CreateString(nullptr);
  EXPECT_EQ("", Compact(pNoText));  // an absent text prints as nothing
  Common_cJSON_Delete(pNoText);
}

TEST(JsonText, DoublePrintingTable) {
  struct {
    double d;
    const char* pszPrinted;
  } aRows[] = {
      {3.0, "3"},
      {0.5, "0.500000"},
      {1e-7, "1.000000e-07"},
      {1e60, "1.000000e+60"},
      {-2.0, "-2"},
      {1e9 - 0.5, "999999999.500000"},
      {1e9 + 1.5, "1.000000e+09"},
      {123.456, "123.456000"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& r : aRows) {
    JsonNode* pNode = Common_cJSON_CreateDouble(r.d);
    EXPECT_EQ(r.pszPrinted, Compact(pNode)) << r.d;
    Common_cJSON_Delete(pNode);
  }
}

TEST(JsonText, UnknownTypeFailsThePrint) {
  JsonNode* pTree = Common_cJSON_Parse("{\"a\":[1,2]}", nullptr, nullptr);
  pTree->child->pArrays[1]->type = 9;
  EXPECT_EQ(nullptr, Common_cJSON_PrintUnformatted(pTree, nullptr));
  EXPECT_EQ(nullptr, Common_cJSON_Print(pTree, nullptr));
  pTree->child->pArrays[1]->type = JSON_INT;
  EXPECT_EQ(nullptr, Common_cJSON_Print(nullptr, nullptr));
  Common_cJSON_Delete(pTree);
}

TEST(JsonText, MinifyKeepsStringsAndDropsComments) {
  char szText[] = "{ \"a b\" : \"x\\\" /*y*/\" , // line\n \"c\":\t[1, /* block */ 2] }";
  Common_cJSON_Minify(szText);
  EXPECT_STREQ("{\"a b\":\"x\\\" /*y*/\",\"c\":[1,2]}", szText);
  char szOpen[] = "[1 /* open";
  Common_cJSON_Minify(szOpen);
  EXPECT_STREQ("[1", szOpen);
  char szString[] = " \"ab\\";
  Common_cJSON_Minify(szString);
  EXPECT_STREQ("\"ab\\", szString);
}

// Memory runs out at every allocation in turn: each parse and print fails
// cleanly, releases what it built and leaves the error position clear.
TEST(JsonText, ExhaustedMemoryAtEveryAllocation) {
  const char* pszText =
      "{\"Header\":{\"Uri\":\"/Update\",\"Code\":0},\"Data\":[1,2.5,\"\\u00e9\",[],{},null,"
      "true,false,[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]]}";
  int nFailed = JsonTestEveryFailure([&] {
    const char* pszError = pszText;
    JsonTestArm(true);
    JsonNode* pTree = Common_cJSON_Parse(pszText, nullptr, &pszError);
    char* pszFormatted = Common_cJSON_Print(pTree, nullptr);
    char* pszCompact = Common_cJSON_PrintUnformatted(pTree, nullptr);
    JsonTestArm(false);
    if (pTree == nullptr) {
      EXPECT_EQ(nullptr, pszError);
    }
    EXPECT_EQ(JsonTestFailed(), pszFormatted == nullptr || pszCompact == nullptr);
    if (!JsonTestFailed()) {
      EXPECT_EQ(Compact(pTree), pszCompact);
    }
    Common_Mem_Free(pszFormatted, "test", __LINE__);
    Common_Mem_Free(pszCompact, "test", __LINE__);
    Common_cJSON_Delete(pTree);
  });
  EXPECT_GT(nFailed, 40);
}

}  // namespace
