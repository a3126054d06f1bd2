// The path interface: splitting, reading, adding and replacing at paths,
// the element index argument, and the walking helpers.
#include "message/json_path.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/unit/message/json_test_helpers.h"

namespace {

// A reply root with a header, as the dispatcher builds one.
class JsonPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents must exist before a path can be set below them, so Header is made here for tests
    // that write Header/Code. The index -1 means that no array item is picked.
    pRoot = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
    ASSERT_NE(nullptr, pRoot);
    ASSERT_NE(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Header", JSON_OBJECT, 0, nullptr, 0));
  }
  // Deleting the root releases what a test hung below it. This also runs when SetUp failed an
  // assertion; pRoot is then possibly null, which the delete accepts.
  void TearDown() override { Common_Json_Delete(pRoot); }
  JsonNode* pRoot = nullptr;
};

// One call splits off the first segment and hands back the text behind it. In "//Header\\.Code//"
// (two backslashes in source, one in the text) the leading slashes are skipped, Header is the
// name, the backslash and the dot count as one gap, and "Code//" is the rest, its trailing
// separators untouched. Bad text right behind the separator fails the call too: "Header/ Code" and
// "a/[1]" give -1 although their first segments are well formed.
TEST(JsonPathSplit, SegmentsTable) {
  struct {
    const char* pszPath;
    int nResult;
    const char* pszName;  // none: no segment
    int nIndex;
    const char* pszRest;  // none: no rest
  } aRows[] = {
      {"/Data/FtpServer", 0, "Data", -1, "FtpServer"},
      {"Header/", 0, "Header", -1, nullptr},
      {"//Header\\.Code//", 0, "Header", -1, "Code//"},
      {"Content-Type", 0, "Content-Type", -1, nullptr},
      {"a_b[12]/c", 0, "a_b", 12, "c"},
      {"List[0]", 0, "List", 0, nullptr},
      {"", 0, nullptr, -1, nullptr},
      {"/./", 0, nullptr, -1, nullptr},
      {"Header Code", -1, nullptr, -1, nullptr},
      {"Header:Code", -1, nullptr, -1, nullptr},
      {"Header/ Code", -1, nullptr, -1, nullptr},
      {"[1]", -1, nullptr, -1, nullptr},
      {"a/[1]", -1, nullptr, -1, nullptr},
      {"a[]", -1, nullptr, -1, nullptr},
      {"a[x]", -1, nullptr, -1, nullptr},
      {"a[1[2]]", -1, nullptr, -1, nullptr},
      {"a[1/2]", -1, nullptr, -1, nullptr},
      {"a[1", -1, nullptr, -1, nullptr},
      {"a]", -1, nullptr, -1, nullptr},
      {"a[1]b", -1, nullptr, -1, nullptr},
      {"a[1][2]", -1, nullptr, -1, nullptr},
      {"a[99999999999]", -1, nullptr, -1, nullptr},
  };
  for (const auto& r : aRows) {
    // No row expects 5 or "unset", so a successful row passes only if the call really wrote the
    // index and the rest, even when it had to write -1 or null.
    int nIndex = 5;
    char* pszName = nullptr;
    const char* pszRest = "unset";
    EXPECT_EQ(r.nResult, Common_UriOneParse(r.pszPath, &nIndex, &pszName, &pszRest)) << r.pszPath;
    // A failed parse must leave no name behind, or the loop would leak it here. The index and the
    // rest are not checked in that case.
    if (r.nResult != 0) {
      EXPECT_EQ(nullptr, pszName) << r.pszPath;
      continue;
    }
    // EXPECT_STREQ treats two null pointers as equal but null and "" as different, so the rows ""
    // and "/./" demand a null name, not an empty one.
    EXPECT_STREQ(r.pszName, pszName) << r.pszPath;
    EXPECT_EQ(r.nIndex, nIndex) << r.pszPath;
    EXPECT_STREQ(r.pszRest, pszRest) << r.pszPath;
    // The name belongs to the caller and goes back through the library's own free; the rest is not
    // released.
    Common_Mem_Free(pszName, "test", __LINE__);
  }
  // A null path is an error, unlike the empty path, which parses to no segment with result 0. Null
  // output pointers are accepted on a valid path.
  EXPECT_EQ(-1, Common_UriOneParse(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, Common_UriOneParse("a/b", nullptr, nullptr, nullptr));
}

TEST_F(JsonPath, SeparatorsAndCaseNameTheSameMember) {
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Header/Code", JSON_INT, 0, nullptr, 500));
  // The node's address serves as the identity: other spellings must find this very node, not one
  // with an equal value.
  JsonNode* pCode = Common_Json_GetItem(pRoot, -1, "Header/Code");
  ASSERT_NE(nullptr, pCode);
  for (const char* pszPath : {"/Header/Code", "header.code", "//Header/Code/", "\\HEADER\\code"})
    EXPECT_EQ(pCode, Common_Json_GetItem(pRoot, -1, pszPath)) << pszPath;
  // These miss for different reasons: a space and a colon are invalid in a path, Code is an
  // integer and has no members, and Nope does not exist.
  for (const char* pszPath : {"Header/Co de", "Header:Code", "Header/Code/Missing", "Nope"})
    EXPECT_EQ(nullptr, Common_Json_GetItem(pRoot, -1, pszPath)) << pszPath;
  // A path without segments names the start node itself. A null path with index -1 finds nothing;
  // with a valid index it would pick an array item.
  EXPECT_EQ(pRoot, Common_Json_GetItem(pRoot, -1, ""));
  EXPECT_EQ(nullptr, Common_Json_GetItem(pRoot, -1, nullptr));
  EXPECT_EQ(nullptr, Common_Json_GetItem(nullptr, -1, "Header"));
}

TEST_F(JsonPath, InvalidOrMissingPathsAddNothing) {
  // The printed tree is the yardstick for the refused calls below: a half-made member would show
  // up in the second print.
  std::string sBefore = Compact(pRoot);
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Header/Co de", JSON_INT, 0, nullptr, 1));
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Header:Code", JSON_INT, 0, nullptr, 1));
  // Data does not exist, and a set creates just the last segment, not the parents leading to it.
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Data/Uri", JSON_STRING, 0, "x", 0));
  // An item index needs an array to apply to. Header is an object, so index 0 is refused for a
  // path that works with -1.
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, 0, "Header/Code", JSON_INT, 0, nullptr, 1));
  // A string needs a text; null is refused here as it is in Common_Json_New. The next call fails
  // on its type, 8, although its text is fine.
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Header/Uri", JSON_STRING, 0, nullptr, 0));
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Header/Uri", 8, 0, "x", 0));
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(nullptr, -1, "Header", JSON_OBJECT, 0, nullptr, 0));
  EXPECT_EQ(sBefore, Compact(pRoot));
  // A refused add does not take ownership. The node has to come back unlinked, so that the caller
  // can delete it without touching pRoot.
  JsonNode* pNode = Common_Json_New("Kept", JSON_INT, nullptr, 3, 0);
  EXPECT_EQ(-1, Common_Json_AddItem(pRoot, -1, "Missing/Code", pNode));
  EXPECT_EQ(nullptr, pNode->parent);  // still the caller's
  Common_Json_Delete(pNode);
}

TEST_F(JsonPath, SettingTwiceReplacesInPlace) {
  // Code is put between two other members so that the print shows its position. If the second set
  // removed and appended it, Code would come after Describe.
  Common_Json_SetAttrValue(pRoot, -1, "Header/Uri", JSON_STRING, 0, "/Update", 0);
  Common_Json_SetAttrValue(pRoot, -1, "Header/Code", JSON_INT, 0, nullptr, 200);
  Common_Json_SetAttrValue(pRoot, -1, "Header/Describe", JSON_STRING, 0, "OK", 0);
  Common_Json_SetAttrValue(pRoot, -1, "Header/Code", JSON_INT, 0, nullptr, 500);
  EXPECT_EQ("{\"Header\":{\"Uri\":\"/Update\",\"Code\":500,\"Describe\":\"OK\"}}", Compact(pRoot));
  // Setting the header object again replaces it with an empty one.
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Header", JSON_OBJECT, 0, nullptr, 0));
  EXPECT_EQ("{\"Header\":{}}", Compact(pRoot));
}

TEST_F(JsonPath, ValuesReadBackByType) {
  // The last argument, 7, is bait: a double, a string and a true node must drop it, so the integer
  // reads back as 0 for all three. The double's value goes in the argument before the text.
  Common_Json_SetAttrValue(pRoot, -1, "Header/Code", JSON_DOUBLE, 200.0, nullptr, 7);
  Common_Json_SetAttrValue(pRoot, -1, "Header/Uri", JSON_STRING, 0, "/Update/Start", 7);
  Common_Json_SetAttrValue(pRoot, -1, "Header/Ok", JSON_TRUE, 0, nullptr, 7);
  int nType = -1, nValue = -1;
  const char* pszText = "preset";
  double dValue = -1;
  ASSERT_NE(nullptr, Common_Json_GetItemValue(pRoot, -1, "Header/Code", &nType, &pszText, &nValue, &dValue));
  EXPECT_EQ(JSON_DOUBLE, nType);
  EXPECT_EQ(0, nValue);
  EXPECT_EQ(200.0, dValue);
  // A found node without text overwrites the caller's pointer with null, so "preset" must be gone
  // here. When the path is not found, the pointer keeps its old value instead.
  EXPECT_EQ(nullptr, pszText);
  // An output the caller does not want may be null; it is skipped.
  Common_Json_GetItemValue(pRoot, -1, "Header/Uri", &nType, &pszText, &nValue, nullptr);
  EXPECT_EQ(JSON_STRING, nType);
  EXPECT_STREQ("/Update/Start", pszText);
  EXPECT_EQ(0, nValue);
  Common_Json_GetItemValue(pRoot, -1, "Header/Ok", &nType, nullptr, &nValue, nullptr);
  EXPECT_EQ(JSON_TRUE, nType);
  EXPECT_EQ(0, nValue);  // created, not parsed
  // Not found: the caller's variables stay as they were.
  nType = 42;
  pszText = "preset";
  EXPECT_EQ(nullptr, Common_Json_GetItemValue(pRoot, -1, "Header/None", &nType, &pszText, &nValue, &dValue));
  EXPECT_EQ(42, nType);
  EXPECT_STREQ("preset", pszText);
}

TEST(JsonPathArray, IndexFillsItemsOfAnArrayOfObjects) {
  JsonNode* pList = Common_Json_New(nullptr, JSON_ARRAY, nullptr, 0, 0);
  // The array is empty, so index 0 first creates an object as item 0 and puts EthName in it. The
  // second set finds that object and adds MacAddr beside it instead of replacing the item.
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pList, 0, "EthName", JSON_STRING, 0, "eth0", 0));
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pList, 0, "MacAddr", JSON_STRING, 0, "00:11", 0));
  EXPECT_EQ("[{\"EthName\":\"eth0\",\"MacAddr\":\"00:11\"}]", Compact(pList));
  JsonNode* pUris = Common_Json_New(nullptr, JSON_ARRAY, nullptr, 0, 0);
  // Index 2 in an empty array needs three items. The gap at 0 and 1 is filled with equal objects,
  // so the one set shows up three times in the print.
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pUris, 2, "Uri", JSON_STRING, 0, "/Update", 0));
  EXPECT_EQ("[{\"Uri\":\"/Update\"},{\"Uri\":\"/Update\"},{\"Uri\":\"/Update\"}]", Compact(pUris));
  // Without an index there is no telling which item should get the member, so a named set on an
  // array fails.
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pUris, -1, "Uri", JSON_STRING, 0, "x", 0));
  // Reading: the index picks the item in which the last name is looked up,
  // or with no path the array's item itself.
  EXPECT_STREQ("/Update", Common_Json_GetItem(pUris, 1, "Uri")->value);
  EXPECT_EQ(pUris->pArrays[1], Common_Json_GetItem(pUris, 1, nullptr));
  // The array has items 0 to 2. Reading past the end gives null and does not pad as a set does.
  EXPECT_EQ(nullptr, Common_Json_GetItem(pUris, 3, nullptr));
  EXPECT_EQ(nullptr, Common_Json_GetItem(pUris, -1, "Uri"));
  Common_Json_Delete(pList);
  Common_Json_Delete(pUris);
}

TEST(JsonPathArray, IndexOnANamedArrayAndOnTheTree) {
  JsonNode* pRoot = Common_Json_Parse("{\"Data\":{\"List\":[1,2,3]}}", nullptr, nullptr);
  ASSERT_NE(nullptr, pRoot);
  // The last name leads to an array, so the index picks one of its items: item 1 of [1,2,3] holds
  // 2.
  EXPECT_EQ(2, Common_Json_GetItem(pRoot, 1, "Data/List")->valueInt);
  EXPECT_EQ(nullptr, Common_Json_GetItem(pRoot, 1, "Data"));  // not an array
  JsonNode* pNine = Common_Json_New(nullptr, JSON_INT, nullptr, 9, 0);
  EXPECT_EQ(-1, Common_Json_AddItem(pRoot, 1, "Data/List[0]", pNine));  // item 0 is no array
  // The refused node is still the test's own and has to be deleted here.
  Common_Json_Delete(pNine);
  // With a null path the start node itself is the array. It has three items, so index 4 leaves a
  // gap at 3, which is filled with a copy: 5 appears twice.
  ASSERT_NE(nullptr,
            Common_Json_SetAttrValue(Common_Json_GetItem(pRoot, -1, "Data/List"), 4, nullptr, JSON_INT, 0, nullptr, 5));
  EXPECT_EQ("{\"Data\":{\"List\":[1,2,3,5,5]}}", Compact(pRoot));
  Common_Json_Delete(pRoot);
}

// The index suffix selects an item of the array that the segment names.
TEST(JsonPathArray, IndexSuffixSelectsAnItemOfTheNamedMember) {
  JsonNode* pRoot = Common_Json_Parse(
      "{\"Data\":{\"MacInfo\":[{\"MacAddr\":\"a\"},{\"MacAddr\":\"b\",\"Ids\":[7,8]}]}}", nullptr, nullptr);
  ASSERT_NE(nullptr, pRoot);
  EXPECT_STREQ("b", Common_Json_GetItem(pRoot, -1, "Data/MacInfo[1]/MacAddr")->value);
  EXPECT_STREQ("a", Common_Json_GetItem(pRoot, -1, "/Data/MacInfo[0].MacAddr")->value);
  // Suffixes may follow one another down the path: MacInfo[1] is the object with Ids, and Ids[1]
  // is the second of 7 and 8. The next line reaches the same item with the index argument in place
  // of the last suffix.
  EXPECT_EQ(8, Common_Json_GetItem(pRoot, -1, "Data/MacInfo[1]/Ids[1]")->valueInt);
  EXPECT_EQ(8, Common_Json_GetItem(pRoot, 1, "Data/MacInfo[1]/Ids")->valueInt);
  EXPECT_EQ(nullptr, Common_Json_GetItem(pRoot, -1, "Data/MacInfo[2]/MacAddr"));
  EXPECT_EQ(nullptr, Common_Json_GetItem(pRoot, -1, "Data[0]"));  // Data is no array
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Data/MacInfo[0]/EthName", JSON_STRING, 0, "eth0", 0));
  EXPECT_STREQ("eth0", Common_Json_GetItem(pRoot, -1, "Data/MacInfo[0]/EthName")->value);
  // A suffix selects an existing item and does not pad. MacInfo has two items, so [5] fails,
  // whereas an index argument past the end would extend an array.
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, -1, "Data/MacInfo[5]/EthName", JSON_STRING, 0, "x", 0));
  // With the index, the last segment names the array whose item is set;
  // the index argument on a plain last name of an object is refused.
  EXPECT_EQ(nullptr, Common_Json_SetAttrValue(pRoot, 2, "Data/MacInfo[1]/Ids", JSON_INT, 0, nullptr, 9));
  // The index applies to MacInfo, the array in front of the last name, so Port lands in item 1.
  // Reading it back with the suffix [1] proves which item was meant.
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pRoot, 1, "Data/MacInfo/Port", JSON_INT, 0, nullptr, 80));
  EXPECT_EQ(80, Common_Json_GetItem(pRoot, -1, "Data/MacInfo[1]/Port")->valueInt);
  Common_Json_Delete(pRoot);
  JsonNode* pGrid = Common_Json_Parse("{\"Rows\":[[1],[2]]}", nullptr, nullptr);
  // Rows[0] is the inner array [1] with one item. Index 1 equals its size, so 9 is appended there
  // and the second row stays as it is.
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pGrid, 1, "Rows[0]", JSON_INT, 0, nullptr, 9));
  EXPECT_EQ("{\"Rows\":[[1,9],[2]]}", Compact(pGrid));
  Common_Json_Delete(pGrid);
}

TEST(JsonPathTree, NewDeleteAndRename) {
  EXPECT_EQ(nullptr, Common_Json_New(nullptr, 8, nullptr, 0, 0));
  EXPECT_EQ(nullptr, Common_Json_New(nullptr, -1, nullptr, 0, 0));
  // This layer refuses a string without text, while the engine's Common_cJSON_CreateString accepts
  // null and makes a node without a value.
  EXPECT_EQ(nullptr, Common_Json_New(nullptr, JSON_STRING, nullptr, 0, 0));
  JsonNode* pRoot = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  // An integer node keeps the 4 and drops the text and the 9.5, which belong to other types.
  JsonNode* pNamed = Common_Json_New("Code", JSON_INT, "ignored", 4, 9.5);
  EXPECT_EQ(0.0, pNamed->valueDouble);
  ASSERT_EQ(0, Common_Json_AddItem(pRoot, -1, nullptr, pNamed));  // under its own name
  EXPECT_EQ("{\"Code\":4}", Compact(pRoot));
  EXPECT_EQ(0, Common_Json_SetAttrName(pRoot, "Code", "Status"));
  // The member is called Status by now, so the old name no longer finds it and the rename fails.
  EXPECT_EQ(-1, Common_Json_SetAttrName(pRoot, "Code", "Again"));
  EXPECT_EQ(-1, Common_Json_SetAttrName(pRoot, nullptr, nullptr));
  // A null path renames the start node itself. A root's own name does not appear in the print, as
  // the text below shows.
  EXPECT_EQ(0, Common_Json_SetAttrName(pRoot, nullptr, "Root"));
  EXPECT_STREQ("Root", pRoot->name);
  EXPECT_EQ("{\"Status\":4}", Compact(pRoot));
  Common_Json_Delete(Common_Json_GetItem(pRoot, -1, "Status"));  // unlinked first
  // The deleted member has left the root's list, so the later delete of the root does not reach it
  // a second time.
  EXPECT_EQ(0, Common_Json_GetObjectSize(pRoot));
  EXPECT_EQ("{}", Compact(pRoot));
  Common_Json_Delete(pRoot);
  Common_Json_Delete(nullptr);
}

TEST(JsonPathTree, WalkingAndSizes) {
  JsonNode* pRoot = Common_Json_Parse("{\"a\":1,\"b\":[true,2.5],\"c\":\"x\"}", nullptr, nullptr);
  JsonNode* pA = Common_Json_GetChild(pRoot);
  JsonNode* pB = Common_Json_GetNext(pA);
  EXPECT_EQ(pA, Common_Json_GetPrev(pB));
  EXPECT_EQ(pRoot, Common_Json_GetParent(pB));
  // c is both the sibling after b and the end of the list, so the links and the tail pointer have
  // to agree.
  EXPECT_EQ(Common_Json_GetNext(pB), Common_Json_GetLastChild(pRoot));
  EXPECT_EQ(nullptr, Common_Json_GetNext(Common_Json_GetLastChild(pRoot)));
  const char* pszName = nullptr;
  const char* pszText = "preset";
  int nType = -1, nValue = -1;
  double dValue = -1;
  // This reads a node directly, without a path. As with a found path, a node without text sets the
  // text pointer to null.
  ASSERT_EQ(0, Common_Json_GetAttr(pA, 0, &pszName, &nType, &pszText, &nValue, &dValue));
  EXPECT_STREQ("a", pszName);
  EXPECT_EQ(JSON_INT, nType);
  EXPECT_EQ(nullptr, pszText);
  EXPECT_EQ(1, nValue);
  EXPECT_EQ(-1, Common_Json_GetAttr(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
  // GetSize counts the children of either container kind. The two typed counters below give 0 for
  // the other kind: the object has array size 0, the array object size 0.
  EXPECT_EQ(3, Common_Json_GetSize(pRoot));
  EXPECT_EQ(2, Common_Json_GetSize(pB));
  EXPECT_EQ(2, Common_Json_GetArraySize(pB));
  EXPECT_EQ(0, Common_Json_GetArraySize(pRoot));
  EXPECT_EQ(3, Common_Json_GetObjectSize(pRoot));
  EXPECT_EQ(0, Common_Json_GetObjectSize(pB));
  EXPECT_EQ(0, Common_Json_GetSize(nullptr));
  ASSERT_EQ(0, Common_Json_SetExtData(pB, "zz", 2));
  int nLen = 0;
  EXPECT_NE(nullptr, Common_Json_GetExtData(pB, &nLen));
  EXPECT_EQ(2, nLen);
  // The 1 asks for a deep copy. Comparing the prints covers names and values but not the extra
  // data, which is not printed.
  JsonNode* pCopy = Common_Json_Duplicate(pRoot, 1);
  EXPECT_EQ(Compact(pRoot), Compact(pCopy));
  Common_Json_Delete(pCopy);
  Common_Json_Delete(pRoot);
}

// The print callback receives no context pointer, so its text is gathered in this global. It has
// to be cleared before each captured print, since CapturePrint only appends.
std::string g_sPrinted;
// Stands in for printf as the callback. The attribute lets the compiler check the arguments
// against the format.
__attribute__((format(printf, 1, 2))) int CapturePrint(const char* pszFormat, ...) {
  // One call can add at most 255 characters: vsnprintf cuts off the rest but still returns the
  // full length.
  char szBuf[256];
  va_list ap;
  va_start(ap, pszFormat);
  int n = vsnprintf(szBuf, sizeof(szBuf), pszFormat, ap);
  va_end(ap);
  g_sPrinted += szBuf;
  return n;
}

TEST(JsonPathTree, StandardPrintWrapsTheFormattedText) {
  JsonNode* pRoot = Common_Json_Parse("{\"a\":1}", nullptr, nullptr);
  g_sPrinted.clear();
  // The pieces may arrive in one call or in several; because the capture appends them, the test
  // fixes just the joined text.
  Common_Json_StandardPrint(pRoot, "Update <", "> \n", CapturePrint);
  EXPECT_EQ("Update <{\n\t\"a\":\t1\n}> \n", g_sPrinted);
  g_sPrinted.clear();
  Common_Json_StandardPrint(pRoot, nullptr, nullptr, CapturePrint);
  EXPECT_EQ("{\n\t\"a\":\t1\n}", g_sPrinted);
  g_sPrinted.clear();
  // Without a tree nothing is printed, not even the texts that would surround it.
  Common_Json_StandardPrint(nullptr, "x", "y", CapturePrint);
  EXPECT_EQ("", g_sPrinted);
  // A null callback falls back to standard output, so this case is captured there and not in
  // g_sPrinted.
  testing::internal::CaptureStdout();
  Common_Json_StandardPrint(pRoot, "<", ">", nullptr);
  EXPECT_EQ("<{\n\t\"a\":\t1\n}>", testing::internal::GetCapturedStdout());
  Common_Json_Delete(pRoot);
}

TEST(JsonPathTree, ParseAndPrintWrappers) {
  const char* pszText = "{\"Header\":{\"Code\":0}} ignored";
  const char* pszEnd = nullptr;
  JsonNode* pRoot = Common_Json_Parse(pszText, &pszEnd, nullptr);
  ASSERT_NE(nullptr, pRoot);
  // The end pointer stands directly behind the closing brace, so the space before "ignored" is
  // still part of the remaining text.
  EXPECT_STREQ(" ignored", pszEnd);
  int nLen = 0;
  // The caller owns the printed text and frees it below. The length leaves out the terminating
  // zero, as the comparison with strlen shows.
  char* psz = Common_Json_Print(pRoot, &nLen);
  EXPECT_STREQ("{\n\t\"Header\":\t{\n\t\t\"Code\":\t0\n\t}\n}", psz);
  EXPECT_EQ(static_cast<int>(strlen(psz)), nLen);
  Common_Mem_Free(psz, "test", __LINE__);
  Common_Json_Delete(pRoot);
}

// With accounting on, blocks of Common_Json_New are tagged with its caller
// (or its own name when the loader cannot name the caller), and all released.
TEST(JsonPathTree, AccountingTagsAndReleasesEverything) {
  // Accounting has to be on before the first node is made, or the blocks to be counted would
  // escape it.
  ASSERT_EQ(0, Common_Mem_DebugStart(0, 0, nullptr));
  testing::internal::CaptureStdout();
  JsonNode* pRoot = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  Common_Json_SetAttrValue(pRoot, -1, "Header", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pRoot, -1, "Header/Uri", JSON_STRING, 0, "/Update", 0);
  // The _ex form takes the tag and line from its caller instead of finding them itself, so the
  // count under this tag is known exactly: one live block.
  Common_Json_SetAttrValue_ex(pRoot, -1, "Header/Code", JSON_INT, 0, nullptr, 0, "MyHandler", 7);
  Common_MemTagStat tStat = {};
  Common_Mem_GetTagStat("MyHandler", &tStat);
  EXPECT_EQ(1, tStat.nLiveBlocks);
  Common_Json_Delete(pRoot);
  std::string sOut = testing::internal::GetCapturedStdout();
  // Every line the loader fallback prints has the documented form.
  for (size_t nPos = 0; nPos < sOut.size();) {
    // If the last line has no newline, nEnd is npos: substr then takes the remainder and the step
    // below moves nPos to the end, which stops the loop.
    size_t nEnd = sOut.find('\n', nPos);
    std::string sLine = sOut.substr(nPos, nEnd - nPos);
    EXPECT_EQ(0u, sLine.find('[')) << sLine;
    EXPECT_NE(std::string::npos, sLine.find("] errno = <")) << sLine;
    nPos = nEnd == std::string::npos ? sOut.size() : nEnd + 1;
  }
  Common_Mem_GetTagStat("MyHandler", &tStat);
  EXPECT_EQ(0, tStat.nLiveBlocks);
  // No live block under the tag shows the release; no exceptions shows that accounting found
  // nothing to object to along the way.
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
  Common_Mem_DebugStop();
}

// Out of memory anywhere in a set leaves the tree as it was.
TEST(JsonPathArray, SetAttrValueOutOfMemoryChangesNothing) {
  int nFailed = JsonTestEveryFailure([] {
    // The array is built before the failures are armed and printed after they are disarmed, so
    // that they strike the set alone.
    JsonNode* pList = Common_Json_New(nullptr, JSON_ARRAY, nullptr, 0, 0);
    JsonTestArm(true);
    JsonNode* pSet = Common_Json_SetAttrValue(pList, 3, "Uri", JSON_STRING, 0, "/Update", 0);
    JsonTestArm(false);
    // The set must report null exactly when an allocation failed. A success after a failure would
    // mean that a lost block went unnoticed.
    EXPECT_EQ(JsonTestFailed(), pSet == nullptr);
    // There are two permitted outcomes: index 3 in an empty array gives four equal items, or the
    // array is still empty. A partly padded array would match neither.
    EXPECT_EQ(pSet ? "[{\"Uri\":\"/Update\"},{\"Uri\":\"/Update\"},{\"Uri\":\"/Update\"},{\"Uri\":\"/Update\"}]" : "[]",
              Compact(pList));
    Common_Json_Delete(pList);
  });
  // This guards the test itself: without it, a run in which no failure was injected would pass
  // too.
  EXPECT_GT(nFailed, 5);
}

}  // namespace

// Whole numbers and texts read back as the journal and the tools read
// them: an integer, a double beyond 32 bits, a fraction, and the wrong types.
TEST(JsonPathReaders, WholeNumbersAndTexts) {
  JsonNode* pTree = Common_Json_Parse(R"({"A":{"N":42,"Half":2.5,"T":"text","Z":null}})", nullptr, nullptr);
  ASSERT_NE(nullptr, pTree);
  // A number beyond 32 bits is a double node (the text reader keeps
  // integers to 32 bits).
  ASSERT_NE(nullptr, Common_Json_SetAttrValue(pTree, -1, "A/Big", JSON_DOUBLE, 4102444800.0, nullptr, 0));
  struct Row {
    const char* pszPath;
    // 64 bits are needed because 4102444800 is above 2147483647, the largest 32-bit value.
    int64_t nWhole;
    const char* pszText;
  } aRows[] = {
      {"A/N", 42, nullptr}, {"A/Big", 4102444800LL, nullptr}, {"A/Half", 2, nullptr}, {"A/T", -7, "text"},
      {"A/Z", -7, nullptr}, {"A/Missing", -7, nullptr},
  };
  for (const Row& r : aRows) {
    // The -7 is the caller's fallback and comes back for a string, a null and a missing path. A
    // fraction is cut off rather than refused: 2.5 reads as 2.
    EXPECT_EQ(r.nWhole, Common_Json_GetWhole(pTree, r.pszPath, -7)) << r.pszPath;
    // A text comes back for a string node alone; numbers, null and a missing path give a null
    // pointer, not a converted value.
    const char* pszText = Common_Json_GetString(pTree, r.pszPath);
    EXPECT_STREQ(r.pszText, pszText) << r.pszPath;
  }
  Common_Json_Delete(pTree);
}
