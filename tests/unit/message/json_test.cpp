// The JSON engine: tables, member lists, replace/detach/duplicate, deletion
// and the allocation tags.
#include "message/json.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/unit/message/json_test_helpers.h"

namespace {

// Walks a member list both ways and checks every link against the counts.
void ExpectConsistentMembers(const JsonNode* pObject) {
  // Counted by walking the list, so that childCount is compared with what is really linked.
  int n = 0;
  const JsonNode* pPrev = nullptr;
  for (const JsonNode* p = pObject->child; p != nullptr; p = p->next, n++) {
    // The first member has to have a null prev, since pPrev starts as null; later ones must point
    // back to the node just visited.
    EXPECT_EQ(pPrev, p->prev);
    EXPECT_EQ(pObject, p->parent);
    pPrev = p;
  }
  // After the walk pPrev is the last node visited, or null for an empty object, whose lastChild
  // must then be null too.
  EXPECT_EQ(pPrev, pObject->lastChild);
  EXPECT_EQ(n, pObject->childCount);
}

TEST(JsonEngine, ArrayTableGrowsBySixteen) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  ASSERT_NE(nullptr, pArray);
  // An empty array owns no table; the first added item brings one with 16 slots.
  EXPECT_EQ(nullptr, pArray->pArrays);
  EXPECT_EQ(0, pArray->arrayCapacity);
  ASSERT_EQ(0, Common_cJSON_AddItemToArray(pArray, Common_cJSON_CreateNumber(0)));
  EXPECT_EQ(16, pArray->arrayCapacity);
  // Items 1 to 15 fill the first table. The item with value 16 is the seventeenth, so it forces
  // the growth to 32 slots.
  for (int i = 1; i < 17; i++) ASSERT_EQ(0, Common_cJSON_AddItemToArray(pArray, Common_cJSON_CreateNumber(i)));
  EXPECT_EQ(17, Common_cJSON_GetArraySize(pArray));
  EXPECT_EQ(32, pArray->arrayCapacity);
  // The values equal their indexes, so reading 16 at index 16 shows that the item that caused the
  // growth landed in its place.
  EXPECT_EQ(16, Common_cJSON_GetArrayItem(pArray, 16)->valueInt);
  EXPECT_EQ(pArray, Common_cJSON_GetArrayItem(pArray, 3)->parent);
  // The bound is the number of items, not the capacity: index 17 lies inside the 32 slots but
  // holds no item.
  EXPECT_EQ(nullptr, Common_cJSON_GetArrayItem(pArray, 17));
  EXPECT_EQ(nullptr, Common_cJSON_GetArrayItem(pArray, -1));
  EXPECT_EQ(-1, Common_cJSON_AddItemToArray(pArray, nullptr));
  Common_cJSON_Delete(pArray);
}

TEST(JsonEngine, CreatedValuesHoldOnlyTheirOwnField) {
  JsonNode* pTrue = Common_cJSON_CreateTrue();
  EXPECT_EQ(JSON_TRUE, pTrue->type);
  // Whether a node is true or false is told by its type; the integer field stays 0 even for true.
  EXPECT_EQ(0, pTrue->valueInt);
  JsonNode* pInt = Common_cJSON_CreateNumber(-7);
  EXPECT_EQ(-7, pInt->valueInt);
  EXPECT_EQ(0.0, pInt->valueDouble);
  JsonNode* pDouble = Common_cJSON_CreateDouble(2.5);
  // The double is not mirrored into the integer field, so this is 0 and not a truncated 2.
  EXPECT_EQ(0, pDouble->valueInt);
  // A string node may exist without a text, so code that reads value has to expect null even when
  // the type is JSON_STRING.
  JsonNode* pNoText = Common_cJSON_CreateString(nullptr);
  EXPECT_EQ(JSON_STRING, pNoText->type);
  EXPECT_EQ(nullptr, pNoText->value);
  for (JsonNode* p : {pTrue, pInt, pDouble, pNoText}) Common_cJSON_Delete(p);
  // Any nonzero argument means true; 5 is used to show that it need not be 1.
  JsonNode* pBoolTrue = Common_cJSON_CreateBool(5);
  EXPECT_EQ(JSON_TRUE, pBoolTrue->type);
  JsonNode* pFalse = Common_cJSON_CreateBool(0);
  EXPECT_EQ(JSON_FALSE, pFalse->type);
  Common_cJSON_Delete(pBoolTrue);
  Common_cJSON_Delete(pFalse);
}

TEST(JsonEngine, TypedArraysHaveExactTables) {
  const int an[] = {1, -2, 3};
  const float af[] = {0.5f, 1.5f};
  const double ad[] = {2.25};
  const char* const asz[] = {"a", "b\"c"};
  JsonNode* pInts = Common_cJSON_CreateIntArray(an, 3);
  // The number of items is known beforehand, so the table gets 3 slots instead of the 16 that
  // adding to an empty array would give.
  EXPECT_EQ(3, pInts->arrayCapacity);
  EXPECT_EQ("[1,-2,3]", Compact(pInts));
  JsonNode* pFloats = Common_cJSON_CreateFloatArray(af, 2);
  // Floats are kept as doubles. The values 0.5 and 1.5 are exact in binary, so the widening cannot
  // disturb the printed digits.
  EXPECT_EQ(JSON_DOUBLE, pFloats->pArrays[0]->type);
  EXPECT_EQ("[0.500000,1.500000]", Compact(pFloats));
  JsonNode* pDoubles = Common_cJSON_CreateDoubleArray(ad, 1);
  EXPECT_EQ("[2.250000]", Compact(pDoubles));
  JsonNode* pStrings = Common_cJSON_CreateStringArray(asz, 2);
  EXPECT_EQ("[\"a\",\"b\\\"c\"]", Compact(pStrings));
  // No items, a null source or a negative count yields null, not an empty array, so a caller has
  // to test the result before using it.
  EXPECT_EQ(nullptr, Common_cJSON_CreateIntArray(an, 0));
  EXPECT_EQ(nullptr, Common_cJSON_CreateIntArray(nullptr, 3));
  EXPECT_EQ(nullptr, Common_cJSON_CreateStringArray(asz, -1));
  for (JsonNode* p : {pInts, pFloats, pDoubles, pStrings}) Common_cJSON_Delete(p);
}

TEST(JsonEngine, AddingAnEqualNameReplacesInPlace) {
  JsonNode* pObject = Common_cJSON_CreateObject();
  Common_cJSON_AddItemToObject(pObject, "first", Common_cJSON_CreateNumber(1));
  Common_cJSON_AddItemToObject(pObject, "a", Common_cJSON_CreateNumber(2));
  Common_cJSON_AddItemToObject(pObject, "last", Common_cJSON_CreateNumber(3));
  // "A" matches "a" because names compare without case. The new item takes over the middle
  // position and brings its own spelling, and the count stays at 3.
  ASSERT_EQ(0, Common_cJSON_AddItemToObject(pObject, "A", Common_cJSON_CreateString("x")));
  EXPECT_EQ(3, pObject->childCount);
  EXPECT_EQ("{\"first\":1,\"A\":\"x\",\"last\":3}", Compact(pObject));
  ExpectConsistentMembers(pObject);
  // Replacing the first and the last member moves child and lastChild.
  Common_cJSON_AddItemToObject(pObject, "FIRST", Common_cJSON_CreateNull());
  Common_cJSON_AddItemToObject(pObject, "Last", Common_cJSON_CreateFalse());
  EXPECT_EQ("{\"FIRST\":null,\"A\":\"x\",\"Last\":false}", Compact(pObject));
  ExpectConsistentMembers(pObject);
  Common_cJSON_Delete(pObject);
}

TEST(JsonEngine, AddingToAnArrayIgnoresTheName) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  JsonNode* pItem = Common_cJSON_CreateNumber(4);
  // For an array this is a plain append: the array takes ownership and the item stays unnamed.
  ASSERT_EQ(0, Common_cJSON_AddItemToObject(pArray, "ignored", pItem));
  EXPECT_EQ(nullptr, pItem->name);
  EXPECT_EQ("[4]", Compact(pArray));
  Common_cJSON_Delete(pArray);
}

TEST(JsonEngine, NamesCompareWithoutCaseAndAbsentOnlyEqualsAbsent) {
  EXPECT_EQ(0, Common_cJSON_NameCmp("Content-Type", "content-TYPE"));
  EXPECT_NE(0, Common_cJSON_NameCmp("Code", "Codes"));
  EXPECT_EQ(0, Common_cJSON_NameCmp(nullptr, nullptr));
  // An absent name differs from an empty one, whichever side it is on; only two absent names are
  // equal.
  EXPECT_NE(0, Common_cJSON_NameCmp(nullptr, ""));
  EXPECT_NE(0, Common_cJSON_NameCmp("", nullptr));
}

TEST(JsonEngine, DeletingAMemberUnlinksItFirst) {
  JsonNode* pObject = Common_cJSON_CreateObject();
  Common_cJSON_AddItemToObject(pObject, "a", Common_cJSON_CreateNumber(1));
  Common_cJSON_AddItemToObject(pObject, "b", Common_cJSON_CreateNumber(2));
  Common_cJSON_AddItemToObject(pObject, "c", Common_cJSON_CreateNumber(3));
  // First the tail goes, then the head, so both lastChild and child have to be moved. At the end b
  // stands alone and must be both.
  Common_cJSON_Delete(Common_cJSON_GetObjectItem(pObject, "c"));
  EXPECT_EQ(2, pObject->childCount);
  EXPECT_EQ("b", std::string(pObject->lastChild->name));
  Common_cJSON_Delete(Common_cJSON_GetObjectItem(pObject, "a"));
  EXPECT_EQ("{\"b\":2}", Compact(pObject));
  ExpectConsistentMembers(pObject);
  Common_cJSON_Delete(pObject);
}

// An array item deleted on its own leaves the table instead of leaving its
// slot pointing at released memory.
TEST(JsonEngine, DeletingAnArrayItemDirectlyTakesItOutOfTheTable) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  for (int i = 0; i < 3; i++) Common_cJSON_AddItemToArray(pArray, Common_cJSON_CreateNumber(i));
  // The engine reports inconsistent links on standard output, so an empty capture shows that the
  // delete found none.
  testing::internal::CaptureStdout();
  Common_cJSON_Delete(Common_cJSON_GetArrayItem(pArray, 1));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // The item behind the gap moved down: 2 is now at index 1, and indexes kept from before the
  // delete no longer fit.
  EXPECT_EQ("[0,2]", Compact(pArray));
  Common_cJSON_Delete(pArray);
}

TEST(JsonEngine, SetItemInArrayPadsWithCopies) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  JsonNode* pItem = Common_cJSON_CreateObject();
  Common_cJSON_AddItemToObject(pItem, "Uri", Common_cJSON_CreateString("/x"));
  // The array is empty, so slots 0 and 1 are filled with copies and slot 2 gets pItem itself. From
  // here on the array owns pItem.
  ASSERT_EQ(0, Common_cJSON_SetItemInArray(pArray, 2, pItem));
  EXPECT_EQ(3, pArray->arraySize);
  EXPECT_EQ(pItem, pArray->pArrays[2]);
  EXPECT_NE(pItem, pArray->pArrays[0]);
  EXPECT_EQ("[{\"Uri\":\"/x\"},{\"Uri\":\"/x\"},{\"Uri\":\"/x\"}]", Compact(pArray));
  // Below the size it replaces, at the size it appends.
  ASSERT_EQ(0, Common_cJSON_SetItemInArray(pArray, 0, Common_cJSON_CreateNumber(7)));
  ASSERT_EQ(0, Common_cJSON_SetItemInArray(pArray, 3, Common_cJSON_CreateNumber(8)));
  EXPECT_EQ("[7,{\"Uri\":\"/x\"},{\"Uri\":\"/x\"},8]", Compact(pArray));
  // A negative index is refused before anything changes. pItem already sits in slot 2, so it must
  // not be deleted separately afterwards.
  EXPECT_EQ(-1, Common_cJSON_SetItemInArray(pArray, -1, pItem));
  Common_cJSON_Delete(pArray);
}

TEST(JsonEngine, ReplaceItemInArrayDeletesTheOldItem) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  Common_cJSON_AddItemToArray(pArray, Common_cJSON_CreateString("old"));
  JsonNode* pNew = Common_cJSON_CreateNumber(5);
  ASSERT_EQ(0, Common_cJSON_ReplaceItemInArray(pArray, 0, pNew));
  // The new item has to be tied to the array as an added one would be, since deleting an item on
  // its own relies on its parent.
  EXPECT_EQ(pArray, pNew->parent);
  EXPECT_EQ("[5]", Compact(pArray));
  JsonNode* pStray = Common_cJSON_CreateNumber(6);
  EXPECT_EQ(-1, Common_cJSON_ReplaceItemInArray(pArray, 1, pStray));  // stays with the caller
  Common_cJSON_Delete(pStray);
  Common_cJSON_Delete(pArray);
}

// The replaced member leaves with cleared links; deleting it must not unlink
// it again from the list that now holds the new item.
TEST(JsonEngine, ReplaceItemInObjectKeepsTheListIntact) {
  // The first, middle and last member are replaced in turn, because each position touches
  // different links: child, two neighbours, or lastChild.
  for (const char* pszName : {"a", "b", "c"}) {
    JsonNode* pObject = Common_cJSON_CreateObject();
    Common_cJSON_AddItemToObject(pObject, "a", Common_cJSON_CreateNumber(1));
    Common_cJSON_AddItemToObject(pObject, "b", Common_cJSON_CreateNumber(2));
    Common_cJSON_AddItemToObject(pObject, "c", Common_cJSON_CreateNumber(3));
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, Common_cJSON_ReplaceItemInObject(pObject, pszName, Common_cJSON_CreateNull()));
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << pszName;
    EXPECT_EQ(3, pObject->childCount);
    ExpectConsistentMembers(pObject);
    std::string sExpected = "{\"a\":1,\"b\":2,\"c\":3}";
    // The values 1, 2 and 3 follow the names, so the name gives the digit to swap: for "b", 'b' -
    // 'a' + 1 is 2, and the expected text becomes {"a":1,"b":null,"c":3}.
    sExpected.replace(sExpected.find(std::to_string(pszName[0] - 'a' + 1)), 1, "null");
    EXPECT_EQ(sExpected, Compact(pObject));
    Common_cJSON_Delete(pObject);
  }
  JsonNode* pObject = Common_cJSON_CreateObject();
  JsonNode* pItem = Common_cJSON_CreateNumber(1);
  // Replacing does not add: with no such member the call fails and the item is still the test's to
  // delete.
  EXPECT_EQ(-1, Common_cJSON_ReplaceItemInObject(pObject, "missing", pItem));
  Common_cJSON_Delete(pItem);
  Common_cJSON_Delete(pObject);
}

TEST(JsonEngine, DetachFromArrayReleasesTheLastTable) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  Common_cJSON_AddItemToArray(pArray, Common_cJSON_CreateNumber(1));
  Common_cJSON_AddItemToArray(pArray, Common_cJSON_CreateNumber(2));
  JsonNode* pFirst = Common_cJSON_DetachItemFromArray(pArray, 0);
  ASSERT_NE(nullptr, pFirst);
  // With its parent cleared, the detached item can be deleted later without reaching into the
  // array it came from. Until then it belongs to the caller.
  EXPECT_EQ(nullptr, pFirst->parent);
  EXPECT_EQ("[2]", Compact(pArray));
  // Taking out the last item also gives up the table, so capacity goes from 16 to 0 and the array
  // looks as it did when created.
  Common_cJSON_DeleteItemFromArray(pArray, 0);
  EXPECT_EQ(0, pArray->arraySize);
  EXPECT_EQ(0, pArray->arrayCapacity);
  EXPECT_EQ(nullptr, pArray->pArrays);
  EXPECT_EQ(nullptr, Common_cJSON_DetachItemFromArray(pArray, 0));
  Common_cJSON_Delete(pFirst);
  Common_cJSON_Delete(pArray);
}

TEST(JsonEngine, DetachFromObjectKeepsTheName) {
  JsonNode* pObject = Common_cJSON_CreateObject();
  Common_cJSON_AddItemToObject(pObject, "Header", Common_cJSON_CreateObject());
  Common_cJSON_AddItemToObject(pObject, "Data", Common_cJSON_CreateNumber(1));
  // The lookup ignores case, but the node keeps the spelling it was added with.
  JsonNode* pHeader = Common_cJSON_DetachItemFromObject(pObject, "header");
  ASSERT_NE(nullptr, pHeader);
  EXPECT_STREQ("Header", pHeader->name);
  EXPECT_EQ(nullptr, pHeader->parent);
  // A next pointer left standing would still lead to Data, which stays with the object.
  EXPECT_EQ(nullptr, pHeader->next);
  ExpectConsistentMembers(pObject);
  EXPECT_EQ(nullptr, Common_cJSON_DetachItemFromObject(pObject, "Header"));
  Common_cJSON_DeleteItemFromObject(pObject, "Data");
  EXPECT_EQ(0, pObject->childCount);
  EXPECT_EQ(nullptr, pObject->lastChild);
  Common_cJSON_Delete(pHeader);
  Common_cJSON_Delete(pObject);
}

TEST(JsonEngine, DuplicateCopiesDeeplyAndDropsTheReferenceMark) {
  const char* pszText = "{\"a\":[1,{\"b\":\"x\"},[]],\"c\":{},\"d\":2.5}";
  JsonNode* pTree = Common_cJSON_Parse(pszText, nullptr, nullptr);
  ASSERT_NE(nullptr, pTree);
  // The first child is the array "a". Its extra data is 3 bytes without a terminator, which is why
  // memcmp compares it below.
  Common_cJSON_SetItemExtData(pTree->child, "ext", 3);
  JsonNode* pCopy = Common_cJSON_Duplicate(pTree, 1);
  EXPECT_EQ(Compact(pTree), Compact(pCopy));
  // The copy gets a table of the same capacity, not one cut to the number of items.
  EXPECT_EQ(pTree->child->arrayCapacity, pCopy->child->arrayCapacity);
  int nLen = 0;
  EXPECT_EQ(0, memcmp("ext", Common_cJSON_GetItemExtData(pCopy->child, &nLen), 3));
  EXPECT_EQ(3, nLen);
  // A shallow copy of an object is an empty object: its members are left out, not shared.
  JsonNode* pShallow = Common_cJSON_Duplicate(pTree, 0);
  EXPECT_EQ("{}", Compact(pShallow));

  JsonNode* pHolder = Common_cJSON_CreateObject();
  // The holder gets a node of its own that shares the contents of "a"; the original array stays in
  // pTree.
  ASSERT_EQ(0, Common_cJSON_AddItemReferenceToObject(pHolder, "ref", pTree->child));
  JsonNode* pRef = pHolder->child;
  // The mark is a bit added to the type, so the type of a reference does not equal JSON_ARRAY
  // until the bit is masked out.
  EXPECT_NE(0, pRef->type & JSON_REFERENCE);
  EXPECT_EQ("{\"ref\":[1,{\"b\":\"x\"},[]]}", Compact(pHolder));
  // Copying a reference yields an ordinary array with contents of its own, so pPlain must be
  // deleted like any other tree.
  JsonNode* pPlain = Common_cJSON_Duplicate(pRef, 1);
  EXPECT_EQ(JSON_ARRAY, pPlain->type);
  // Deleting the reference leaves the shared contents to their owner.
  Common_cJSON_Delete(pHolder);
  EXPECT_EQ(Compact(pCopy), Compact(pTree));
  for (JsonNode* p : {pTree, pCopy, pShallow, pPlain}) Common_cJSON_Delete(p);
}

TEST(JsonEngine, ReferenceInArray) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  JsonNode* pString = Common_cJSON_CreateString("shared");
  // The same string can appear twice because each call adds a separate reference node; one node
  // could not sit in two slots with a single owner.
  ASSERT_EQ(0, Common_cJSON_AddItemReferenceToArray(pArray, pString));
  ASSERT_EQ(0, Common_cJSON_AddItemReferenceToArray(pArray, pString));
  EXPECT_EQ("[\"shared\",\"shared\"]", Compact(pArray));
  // This releases the two reference nodes. The text stays with pString, which is still valid and
  // is deleted last.
  Common_cJSON_Delete(pArray);
  EXPECT_STREQ("shared", pString->value);
  Common_cJSON_Delete(pString);
}

TEST(JsonEngine, ExtDataIsCopiedReplacedAndDetached) {
  JsonNode* pNode = Common_cJSON_CreateNull();
  EXPECT_EQ(-1, Common_cJSON_SetItemExtData(nullptr, "x", 1));
  ASSERT_EQ(0, Common_cJSON_SetItemExtData(pNode, "abcd", 4));
  // The second set replaces the first and may be shorter: the length falls from 4 to 2, with
  // nothing left of "abcd".
  ASSERT_EQ(0, Common_cJSON_SetItemExtData(pNode, "xy", 2));
  int nLen = 0;
  EXPECT_EQ(0, memcmp("xy", Common_cJSON_GetItemExtData(pNode, &nLen), 2));
  EXPECT_EQ(2, nLen);
  // Length 0 removes the data even though the pointer is not null; the next read gives null and
  // sets the length to 0.
  ASSERT_EQ(0, Common_cJSON_SetItemExtData(pNode, "z", 0));
  EXPECT_EQ(nullptr, Common_cJSON_GetItemExtData(pNode, &nLen));
  EXPECT_EQ(0, nLen);
  Common_cJSON_Delete(pNode);
}

TEST(JsonEngine, InconsistentTableIsReportedAndLeftAlone) {
  JsonNode* pArray = Common_cJSON_CreateArray();
  pArray->arrayCapacity = 4;  // but no table
  testing::internal::CaptureStdout();
  // The tag and line are passed as for a normal free, but with a capacity and no table there is
  // nothing to release. The call reports this and leaves the capacity at 4.
  Common_cJSON_ArrayFree_pArrays(pArray, "test", 1);
  EXPECT_EQ("!!!!!!!!!!!!!!!!!!!*******************************************\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(4, pArray->arrayCapacity);
  // The contradiction is undone by hand, so that the delete meets a proper empty array.
  pArray->arrayCapacity = 0;
  Common_cJSON_Delete(pArray);
}

TEST(JsonEngine, InconsistentMemberLinksAreReportedAndDeletionGoesOn) {
  JsonNode* pObject = Common_cJSON_CreateObject();
  Common_cJSON_AddItemToObject(pObject, "a", Common_cJSON_CreateNumber(1));
  Common_cJSON_AddItemToObject(pObject, "b", Common_cJSON_CreateNumber(2));
  JsonNode* pB = pObject->lastChild;
  // The neighbour's link has to be cut first, while b->prev still leads to it.
  pB->prev->next = nullptr;  // b loses both neighbours but stays last
  pB->prev = nullptr;
  testing::internal::CaptureStdout();
  Common_cJSON_Delete(pB);
  std::string sOut = testing::internal::GetCapturedStdout();
  // A fixed part of the report is searched for, not the whole line, because the text in front of
  // it is left open here.
  EXPECT_NE(std::string::npos, sOut.find("] json node error !****")) << sOut;
  // The count drops despite the broken links, and the object can still be deleted with the member
  // that is left.
  EXPECT_EQ(1, pObject->childCount);
  Common_cJSON_Delete(pObject);
}

// Every block is counted under the operation that made it, and released.
TEST(JsonEngine, AllocationsCarryTheOperationsTag) {
  ASSERT_EQ(0, Common_Mem_DebugStart(0, 0, nullptr));
  JsonNode* pTree = Common_cJSON_Parse("{\"a\":[\"x\"],\"b\":{}}", nullptr, nullptr);
  JsonNode* pObject = Common_cJSON_CreateObject();
  Common_cJSON_AddItemToObject(pObject, "s", Common_cJSON_CreateString("text"));
  // The first four rows belong to the parsed tree: four nodes, one array table and three texts
  // make 8 blocks, as 1 + 2 + 2 + 3. The other three belong to the built object: its node, then
  // the string's node and text, then the copied member name.
  struct {
    const char* pszTag;
    int64_t nLive;
  } aRows[] = {
      {"Common_cJSON_malloc", 1},
      {"parse_object", 2},
      {"parse_array", 2},
      {"parse_string", 3},  // two names and one value
      {"Common_cJSON_CreateObject", 1},
      {"Common_cJSON_CreateString", 2},
      {"Common_cJSON_AddItemToObject", 1},
  };
  for (const auto& r : aRows) {
    Common_MemTagStat tStat = {};
    Common_Mem_GetTagStat(r.pszTag, &tStat);
    EXPECT_EQ(r.nLive, tStat.nLiveBlocks) << r.pszTag;
  }
  Common_cJSON_Delete(pTree);
  Common_cJSON_Delete(pObject);
  Common_MemTagStat tStat = {};
  Common_Mem_GetTagStat("parse_string", &tStat);
  EXPECT_EQ(0, tStat.nLiveBlocks);
  // A zero count here covers both trees, while the live blocks are looked up again for
  // parse_string alone.
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
  Common_Mem_DebugStop();
}

// Padding that runs out of memory takes its copies out again: the array is
// as before and the item stays with the caller.
TEST(JsonEngine, SetItemInArrayOutOfMemoryLeavesTheArrayAsItWas) {
  int nFailed = JsonTestEveryFailure([] {
    JsonNode* pArray = Common_cJSON_CreateArray();
    Common_cJSON_AddItemToArray(pArray, Common_cJSON_CreateNumber(1));
    // The item has members and a nested array, so one copy takes several allocations and a failure
    // can strike in the middle of it.
    JsonNode* pItem = Common_cJSON_Parse("{\"Uri\":\"/x\",\"L\":[1,2]}", nullptr, nullptr);
    JsonTestArm(true);
    int nResult = Common_cJSON_SetItemInArray(pArray, 20, pItem);  // 19 copies, one table growth
    JsonTestArm(false);
    EXPECT_EQ(JsonTestFailed() ? -1 : 0, nResult);
    if (nResult == 0) {
      // Slot 0 was taken, copies fill slots 1 to 19 and the item goes to 20, which makes 21. Slot
      // 7 is sampled as one of the copies.
      EXPECT_EQ(21, pArray->arraySize);
      EXPECT_EQ(pItem, pArray->pArrays[20]);
      EXPECT_EQ(Compact(pItem), Compact(pArray->pArrays[7]));
    } else {
      EXPECT_EQ("[1]", Compact(pArray));
      // The item must not be tied to the array after a failure, because it is deleted separately
      // just below.
      EXPECT_EQ(nullptr, pItem->parent);
      Common_cJSON_Delete(pItem);
    }
    Common_cJSON_Delete(pArray);
  });
  // Each of the 19 copies needs at least one allocation and the table growth one more, so fewer
  // failures would mean that some were not tried.
  EXPECT_GT(nFailed, 19);
}

TEST(JsonEngine, AddItemToObjectOutOfMemoryKeepsTheItemAsItWas) {
  int nFailed = JsonTestEveryFailure([] {
    JsonNode* pObject = Common_cJSON_CreateObject();
    Common_cJSON_AddItemToObject(pObject, "Code", Common_cJSON_CreateNumber(1));
    JsonNode* pItem = Common_cJSON_CreateNumber(2);
    JsonTestArm(true);
    // "code" matches the existing "Code", so a success replaces it and prints the new spelling.
    int nResult = Common_cJSON_AddItemToObject(pObject, "code", pItem);
    JsonTestArm(false);
    if (nResult == 0) {
      EXPECT_EQ("{\"code\":2}", Compact(pObject));
    } else {
      // The name has to be copied before the old member is given up; otherwise a failure would
      // lose Code without a successor.
      EXPECT_EQ("{\"Code\":1}", Compact(pObject));
      EXPECT_EQ(nullptr, pItem->name);
      Common_cJSON_Delete(pItem);
    }
    Common_cJSON_Delete(pObject);
  });
  // The nodes exist before arming, so the copy of the name is the one allocation left that can
  // fail.
  EXPECT_EQ(1, nFailed);
}

}  // namespace
