// The signature item: its byte layout and parse errors, key files, the
// package hash, and the check the package validation runs, on packages
// signed here by a signer of the test's own (the container's field writers
// and libsodium, not pkgtool), in both forms (buffer and file), which must
// agree. Then the camera's settings: key folder, allow-downgrade and the
// version record, with the permissions that make a file count.
#include "update/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unit/update/package_builder.h"
#include "update/package_hash.h"
#include "update/signature_keys.h"

namespace {

// Each pair of hex digits gives one byte, so "9d61" becomes {0x9d, 0x61}. The loop needs both
// characters of a pair, so an odd last digit is dropped and an empty string gives an empty vector.
// A pair such as "zz" makes std::stoi throw, which fails the test.
std::vector<uint8_t> Unhex(const char* pszHex) {
  std::vector<uint8_t> a;
  for (size_t i = 0; pszHex[i] != '\0' && pszHex[i + 1] != '\0'; i += 2) {
    a.push_back((uint8_t)std::stoi(std::string(pszHex + i, 2), nullptr, 16));
  }
  return a;
}

// ---- Layout ----------------------------------------------------------------

TEST(SignatureLayout, FieldsAreLittleEndianAtTheirOffsets) {
  SignatureData tData = {};
  tData.uMagic = kSignatureMagic;
  tData.uFormat = kSignatureFormat;
  // Key id bytes run from 0xa0 to 0xa7 and signature bytes from 0 to 63, so the first and last
  // byte of each field can be told apart. With 4 bytes of magic, 4 of format, 8 of key id and 8 of
  // version, the signature fills offsets 24 to 87.
  for (uint32_t i = 0; i < kSignatureKeyIdSize; i++) tData.aKeyId[i] = (unsigned char)(0xa0 + i);
  // All eight bytes differ, so any other byte order than little-endian shows up in the check of
  // offsets 16 to 23.
  tData.uVersion = 0x0102030405060708ull;
  for (uint32_t i = 0; i < kSignatureSigSize; i++) tData.aSignature[i] = (unsigned char)i;
  unsigned char aBytes[kSignatureDataSize];
  Signature_WriteData(&tData, aBytes);
  EXPECT_EQ(0, memcmp(aBytes, "FPSG", 4));
  EXPECT_EQ(std::vector<uint8_t>({1, 0, 0, 0}), std::vector<uint8_t>(aBytes + 4, aBytes + 8));
  EXPECT_EQ(0xa0, aBytes[8]);
  EXPECT_EQ(0xa7, aBytes[15]);
  EXPECT_EQ(std::vector<uint8_t>({8, 7, 6, 5, 4, 3, 2, 1}), std::vector<uint8_t>(aBytes + 16, aBytes + 24));
  EXPECT_EQ(0, aBytes[24]);
  EXPECT_EQ(63, aBytes[87]);
  // The reader must undo the writer. Without this, both could use different offsets and only the
  // writer's would be tested.
  SignatureData tBack;
  ASSERT_EQ(SIG_PARSE_OK, Signature_ReadData(aBytes, sizeof aBytes, &tBack));
  EXPECT_EQ(tData.uVersion, tBack.uVersion);
  EXPECT_EQ(0, memcmp(tData.aSignature, tBack.aSignature, kSignatureSigSize));
}

TEST(SignatureLayout, ItemHeaderHasNoDigestAndFixedLength) {
  PackageItemHeader tItem;
  Signature_ItemHeader(&tItem);
  EXPECT_EQ(kPackageItemMagic, tItem.uMagicNumber);
  // The type and length are literal numbers here, so changing the constants in the header fails
  // this test instead of silently changing the format. The 88 is 4 + 4 + 8 + 8 + 64, the sum of
  // the data fields.
  EXPECT_EQ(100u, tItem.UpdataType);
  EXPECT_EQ(88u, tItem.uDataLen);
  EXPECT_EQ(1u, tItem.uNoDigest);
  EXPECT_EQ(0u, tItem.uNameLen);
  EXPECT_STREQ("signature", Package_ItemTypeName(kPackageItemSignature));
}

TEST(SignatureLayout, ParseErrorsTable) {
  // The bytes after the 1 are zero, which makes the format a little-endian 1 and leaves key id,
  // version and signature all zero. The parser still returns SIG_PARSE_OK for it: it judges the
  // form only, not whether the signature holds.
  unsigned char aGood[kSignatureDataSize] = {'F', 'P', 'S', 'G', 1};
  struct Case {
    const char* pszName;
    size_t nLen;
    int nByte;  // byte changed, -1 none
    unsigned char uValue;
    int nExpected;
  } aCases[] = {
      {"well formed", 88, -1, 0, SIG_PARSE_OK},        {"empty", 0, -1, 0, SIG_PARSE_LENGTH},
      {"one byte short", 87, -1, 0, SIG_PARSE_LENGTH}, {"one byte long", 89, -1, 0, SIG_PARSE_LENGTH},
      {"magic", 88, 0, 'f', SIG_PARSE_MAGIC},          {"format 0", 88, 4, 0, SIG_PARSE_FORMAT},
      {"format 2", 88, 4, 2, SIG_PARSE_FORMAT},        {"format high byte", 88, 7, 1, SIG_PARSE_FORMAT},
  };
  for (const Case& t : aCases) {
    // One byte larger than the data, so that the case with length 89 stays inside the array.
    unsigned char aBytes[kSignatureDataSize + 1] = {};
    memcpy(aBytes, aGood, sizeof aGood);
    // Changing byte 7 to 1 turns the format into 0x01000001, which is refused only if all four
    // bytes are compared and not just the lowest.
    if (t.nByte >= 0) aBytes[t.nByte] = t.uValue;
    SignatureData tData;
    EXPECT_EQ(t.nExpected, Signature_ReadData(aBytes, t.nLen, &tData)) << t.pszName;
  }
}

// ---- Keys ------------------------------------------------------------------

// RFC 8032, section 7.1, TEST 1: the public key of a published secret key.
TEST(SignatureKeys, PublicKeyOfRfc8032Test1) {
  const std::vector<uint8_t> aSeed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::vector<uint8_t> aPublic = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  SignatureKey tKey;
  // Ed25519 derives the public key from the 32-byte seed alone, so a fixed seed must give exactly
  // the public key above.
  ASSERT_EQ(0, Signature_KeyFromSeed(aSeed.data(), &tKey));
  EXPECT_EQ(aPublic, std::vector<uint8_t>(tKey.aPublic, tKey.aPublic + 32));
  // The key id: the first 8 bytes of BLAKE2b-256 of the public key.
  unsigned char aDigest[32];
  crypto_generichash(aDigest, sizeof aDigest, aPublic.data(), aPublic.size(), nullptr, 0);
  EXPECT_EQ(0, memcmp(aDigest, tKey.aKeyId, kSignatureKeyIdSize));
}

// The accepted form is "ed25519", exactly one space, 64 hex digits in either case, then nothing
// but optional white space. 63 or 65 digits, a second space, a comment line or an upper-case
// keyword all give -1.
TEST(SignatureKeys, KeyFileTextTable) {
  const std::string sHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  struct Case {
    std::string sText;
    int nExpected;
  } aCases[] = {
      {"ed25519 " + sHex + "\n", 0},
      {"ed25519 " + sHex, 0},
      {"ed25519 " + sHex + " \r\n\n", 0},
      {"ed25519 D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A\n", 0},
      {"ed25519 " + sHex.substr(0, 63) + "\n", -1},
      {"ed25519 " + sHex + "0\n", -1},
      {"ed25519 " + sHex + "\n# comment\n", -1},
      {"ed25519  " + sHex + "\n", -1},
      {"ed25519-secret " + sHex + "\n", -1},
      {"ED25519 " + sHex + "\n", -1},
      {"ed25519 " + sHex.substr(0, 62) + "zz\n", -1},
      {"", -1},
  };
  for (const Case& t : aCases) {
    SignatureKey tKey;
    EXPECT_EQ(t.nExpected, Signature_ParsePublicKey(t.sText.data(), t.sText.size(), &tKey)) << t.sText;
  }
  // What Signature_Format* writes, the parsers read.
  unsigned char aSeed[kSignatureSeedSize], aBack[kSignatureSeedSize];
  SignatureKey tKey, tRead;
  // The pair is new on each run, so the round trip below is tried with changing bytes instead of
  // one fixed key.
  ASSERT_EQ(0, Signature_NewKeyPair(aSeed, &tKey));
  char szText[kSignatureKeyFileMax];
  Signature_FormatPublicKey(tKey.aPublic, szText, sizeof szText);
  ASSERT_EQ(0, Signature_ParsePublicKey(szText, strlen(szText), &tRead));
  EXPECT_EQ(0, memcmp(tKey.aKeyId, tRead.aKeyId, kSignatureKeyIdSize));
  Signature_FormatSecretKey(aSeed, szText, sizeof szText);
  ASSERT_EQ(0, Signature_ParseSecretKey(szText, strlen(szText), aBack));
  EXPECT_EQ(0, memcmp(aSeed, aBack, sizeof aSeed));
  // szText still holds the secret key text from the formatting above. Its "ed25519-secret" keyword
  // must keep the public key parser from taking the seed for a public key.
  EXPECT_NE(0, Signature_ParsePublicKey(szText, strlen(szText), &tRead)) << "a secret key is no public key";
}

// ---- Package hash ------------------------------------------------------------

// The tree computed here from its definition, one libsodium call per node.
std::vector<uint8_t> TreeHash(const std::vector<uint8_t>& aBytes) {
  // BLAKE2b takes a personalisation of exactly 16 bytes, so the shorter string is padded with
  // zeros.
  unsigned char aPersonal[16] = {};
  memcpy(aPersonal, kPackageHashLeafPersonal, strlen(kPackageHashLeafPersonal));
  std::vector<uint8_t> aLeaves;
  // Empty input runs this loop zero times, and the root is then the hash of the 8 length bytes
  // alone. The last leaf may be shorter than kPackageHashLeafSize and is not padded.
  for (size_t uAt = 0, i = 0; uAt < aBytes.size(); uAt += kPackageHashLeafSize, i++) {
    unsigned char aSalt[16] = {};
    // The salt is the leaf's index, little-endian in the first 8 of 16 bytes: leaf 1 has 01
    // followed by 15 zeros. Two leaves with equal contents therefore hash differently, and
    // swapping them changes the root.
    for (int b = 0; b < 8; b++) aSalt[b] = (unsigned char)((uint64_t)i >> (8 * b));
    unsigned char aLeaf[64];
    crypto_generichash_blake2b_salt_personal(aLeaf, 64, aBytes.data() + uAt,
                                             std::min(kPackageHashLeafSize, aBytes.size() - uAt), nullptr, 0, aSalt,
                                             aPersonal);
    aLeaves.insert(aLeaves.end(), aLeaf, aLeaf + 64);
  }
  // The total length follows the leaf hashes. For 9 * L + 7 bytes there are ten leaves, so the
  // root covers 10 * 64 + 8 = 648 bytes.
  for (int b = 0; b < 8; b++) aLeaves.push_back((uint8_t)((uint64_t)aBytes.size() >> (8 * b)));
  // Cleared first, so that no tail of the leaf string is left behind if the root string is
  // shorter.
  memset(aPersonal, 0, sizeof aPersonal);
  memcpy(aPersonal, kPackageHashRootPersonal, strlen(kPackageHashRootPersonal));
  std::vector<uint8_t> aRoot(64);
  crypto_generichash_blake2b_salt_personal(aRoot.data(), 64, aLeaves.data(), aLeaves.size(), nullptr, 0, nullptr,
                                           aPersonal);
  return aRoot;
}

TEST(PackageHash, EqualsTheTreeWhateverThePieces) {
  const size_t L = kPackageHashLeafSize;
  // The lengths lie on both sides of a leaf boundary, where an off-by-one would give a leaf too
  // many or too few. The last one needs nine full leaves and a short tenth.
  for (size_t nLen : {size_t(0), size_t(1), L - 1, L, L + 1, 9 * L + 7}) {
    const std::vector<uint8_t> aBytes = TestPattern(nLen, (uint8_t)nLen);
    // The pieces are smaller than a leaf, equal to one, and larger than three, so leaf boundaries
    // fall inside a piece, at its end, and several times within one call.
    for (size_t nPiece : {size_t(1000), size_t(10240), L, size_t(3 * L + 5)}) {
      if (nPiece == 1000 && nLen > 2 * L) continue;  // enough small pieces already
      PackageHash* pHash = PackageHash_Begin();
      ASSERT_NE(nullptr, pHash);
      for (size_t u = 0; u < nLen; u += nPiece)
        PackageHash_Update(pHash, aBytes.data() + u, std::min(nPiece, nLen - u));
      // The length is asked for while the hash is still open, before PackageHash_Final ends it.
      EXPECT_EQ(nLen, PackageHash_Length(pHash));
      std::vector<uint8_t> aOut(kPackageHashSize);
      ASSERT_EQ(0, PackageHash_Final(pHash, aOut.data()));
      EXPECT_EQ(TreeHash(aBytes), aOut) << nLen << " bytes in pieces of " << nPiece;
    }
  }
}

TEST(PackageHash, AbortMidwayReleasesEverything) {
  // Five full leaves and 3 loose bytes are fed in, so the abort comes with both complete and
  // partial leaves behind it.
  const std::vector<uint8_t> aBytes = TestPattern(5 * kPackageHashLeafSize + 3, 9);
  PackageHash* pHash = PackageHash_Begin();
  ASSERT_NE(nullptr, pHash);
  PackageHash_Update(pHash, aBytes.data(), aBytes.size());
  PackageHash_Abort(pHash);
  // Null is allowed in both calls: abort does nothing, and final reports -1 without needing an
  // output buffer.
  PackageHash_Abort(nullptr);
  EXPECT_EQ(-1, PackageHash_Final(nullptr, nullptr));
}

// ---- The check -----------------------------------------------------------------

struct Signer {
  unsigned char aSeed[kSignatureSeedSize];
  SignatureKey tKey;
  // Every Signer gets a new random key pair, so two of them in one test stand for two different
  // keys.
  Signer() { Signature_NewKeyPair(aSeed, &tKey); }
};

// Signs the package's bytes again as they are now (its signature item last).
void Resign(std::vector<uint8_t>* pBytes, const Signer& tSigner, uint64_t uVersion) {
  // All bytes but the last kSignatureDataSize are signed, including the signature item's own
  // header. The caller must therefore finish every header change first, and the signature data
  // must be the last thing in the buffer.
  const size_t nSigned = pBytes->size() - kSignatureDataSize;
  std::vector<uint8_t> aHash(kPackageHashSize);
  PackageHash* pHash = PackageHash_Begin();
  PackageHash_Update(pHash, pBytes->data(), nSigned);
  PackageHash_Final(pHash, aHash.data());
  SignatureData tData;
  // The version is signed together with the hash, so it can't be altered afterwards although it
  // lies in the part that is not hashed.
  Signature_Sign(tSigner.aSeed, uVersion, aHash.data(), &tData);
  // Overwrites the old signature data in place. The size and the item offsets stay as they were.
  Signature_WriteData(&tData, pBytes->data() + nSigned);
}

// The package with a signature item appended last (laid out by the test's
// package builder), signed by tSigner with uVersion.
std::vector<uint8_t> Signed(TestPackage tPackage, const Signer& tSigner, uint64_t uVersion) {
  // Zeros of the final length hold the place, so the offsets the builder computes remain right
  // once the real signature is written.
  tPackage.Add(TestRaw(kPackageItemSignature, std::vector<uint8_t>(kSignatureDataSize, 0)));
  std::vector<uint8_t> aBytes = tPackage.Bytes();
  // The builder digests every item: the signature item carries none.
  const uint32_t uTable = Package_GetU32(aBytes.data() + kPkgOffItemTable);
  const uint32_t uItems = Package_GetU32(aBytes.data() + kPkgOffItemCount);
  // The last entry of the offset table is the item just added. If the package already had a
  // signature item, that earlier one is left untouched and keeps its digest.
  const uint32_t uSigItem = Package_GetU32(aBytes.data() + uTable + 4 * (uItems - 1));
  // These two header changes must come before Resign, because the header is part of what is
  // signed.
  Package_PutU32(aBytes.data() + uSigItem + kItemOffNoDigest, 1);
  memset(aBytes.data() + uSigItem + kItemOffMd5, 0, kItemMd5Size);
  Resign(&aBytes, tSigner, uVersion);
  return aBytes;
}

// Moves every item from table index nFrom on by nBytes, inserted before it.
void InsertBefore(std::vector<uint8_t>* pBytes, uint32_t uFrom, size_t nBytes) {
  // This pointer is valid only until the insert below, which may reallocate the vector. That is
  // why the table is corrected first and uAt is read before its entry changes.
  uint8_t* p = pBytes->data();
  const uint32_t uTable = Package_GetU32(p + kPkgOffItemTable), uItems = Package_GetU32(p + kPkgOffItemCount);
  const uint32_t uAt = Package_GetU32(p + uTable + 4 * uFrom);
  for (uint32_t i = uFrom; i < uItems; i++) {
    // With uFrom 1 and 4 bytes, the offsets of items 1, 2 and 3 grow by 4 while item 0 keeps its
    // own. The header and tables lie before the items and don't move.
    Package_PutU32(p + uTable + 4 * i, Package_GetU32(p + uTable + 4 * i) + (uint32_t)nBytes);
  }
  pBytes->insert(pBytes->begin() + uAt, nBytes, 0xee);
}

// The MD5 of item nItem made right again after a change of its data.
void FixDigest(std::vector<uint8_t>* pBytes, uint32_t uItem) {
  uint8_t* p = pBytes->data();
  const uint32_t uOff = Package_GetU32(p + Package_GetU32(p + kPkgOffItemTable) + 4 * uItem);
  // The digest covers all uDataLen bytes after the item header, a leading name included. With it
  // right again, a changed item gets past the digest check and must be caught by the signature.
  Common_Md5_Data(p + uOff + kPackageItemHeaderSize, (int)Package_GetU32(p + uOff + kItemOffDataLen),
                  p + uOff + kItemOffMd5, nullptr);
}

// The header gives the place of the offset table, and the table entry gives the item's offset from
// the start of the package. The index is not checked against the item count.
uint32_t ItemOffset(const std::vector<uint8_t>& aBytes, uint32_t uItem) {
  return Package_GetU32(aBytes.data() + Package_GetU32(aBytes.data() + kPkgOffItemTable) + 4 * uItem);
}

// The fixture's package has three items, so Signed puts the signature at index 3. The keyring
// trusts m_tA only; m_tB is a valid signer whose key is unknown. googletest builds a new fixture
// for each test, so a test may change the keyring freely.
class SignatureCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_tPackage.Add(TestNamed(PKG_ITEM_FILE, "/tmp/sigtest/app", TestPattern(30000, 1)))
        .Add(TestRaw(PKG_ITEM_PART0, TestPattern(12345, 2)))
        .Add(TestNamed(PKG_ITEM_FILE, "/tmp/sigtest/version", TestBytes("7\n")));
    // nFiles counts the key files found and nKeys those accepted. They are separate because a
    // refused file still counts as a file.
    m_tRing.nFiles = m_tRing.nKeys = 1;
    m_tRing.aKeys[0] = m_tA.tKey;
  }

  // The verdict of both forms (they must agree; the fault is
  // PKG_ERR_SIGNATURE for every refusal but a digest's), -2 when the package
  // fails elsewhere.
  int Check(const std::vector<uint8_t>& aBytes, uint64_t uFloor = 0, std::string* psDetail = nullptr) {
    int anVerdict[2];
    std::string asDetail[2];
    for (int bFile = 0; bFile < 2; bFile++) {
      // A zeroed structure for each form, so no verdict, detail or hash from the buffer run can
      // leak into the file run.
      SignatureCheck* pSig = (SignatureCheck*)calloc(1, sizeof(SignatureCheck));
      pSig->pKeys = &m_tRing;
      pSig->uVersionFloor = uFloor;
      PackageCheck tCheck = {"CreateTaskFile", nullptr, 0, 0, pSig};
      PackageFault tFault = {};
      int nRet;
      if (bFile) {
        FILE* pFile = fopen(m_sPath.c_str(), "wb");
        fwrite(aBytes.data(), 1, aBytes.size(), pFile);
        fclose(pFile);
        nRet = Package_CheckFileAndWalk(m_sPath.c_str(), &tCheck, &m_tInfo, &tFault, nullptr, nullptr);
      } else {
        nRet = Package_CheckBufferAndWalk(aBytes.data(), aBytes.size(), &tCheck, &m_tInfo, &tFault, nullptr, nullptr);
      }
      // For a signature fault, nOther carries the verdict. A wrong item MD5 is a different error
      // and ends up as -2, so a test can tell which of the two checks refused the package.
      anVerdict[bFile] = nRet == 0 ? SIG_VERDICT_OK : tFault.eError == PKG_ERR_SIGNATURE ? tFault.nOther : -2;
      if (nRet == 0) {
        EXPECT_EQ(SIG_VERDICT_OK, pSig->eVerdict);
      }
      // Copied into a string before pSig is freed, with a null detail read as empty.
      asDetail[bFile] = pSig->pszDetail != nullptr ? pSig->pszDetail : "";
      // The hash must be gone on success and on every refusal, since freeing pSig would lose the
      // last pointer to it.
      EXPECT_EQ(nullptr, pSig->pHash);
      free(pSig);
    }
    EXPECT_EQ(anVerdict[0], anVerdict[1]) << "buffer and file forms differ";
    EXPECT_EQ(asDetail[0], asDetail[1]);
    if (psDetail != nullptr) *psDetail = asDetail[1];
    return anVerdict[1];
  }

  TestPackage m_tPackage;
  Signer m_tA, m_tB;
  SignatureKeyring m_tRing = {};
  PackageInfo m_tInfo;
  std::string m_sPath = "/tmp/signature_test.pkg";
};

TEST_F(SignatureCheckTest, VerdictsTable) {
  const std::vector<uint8_t> aGood = Signed(m_tPackage, m_tA, 7);
  // Items 0 to 2 come from SetUp, so the signature item is number 3. Both offsets hold for each
  // copy of aGood until bytes are inserted into it.
  const uint32_t uSig = ItemOffset(aGood, 3);
  const uint32_t uSigData = uSig + kPackageItemHeaderSize;
  struct Case {
    const char* pszName;
    std::vector<uint8_t> aBytes;
    int nExpected;
    const char* pszDetail;
  };
  std::vector<Case> aCases;
  aCases.push_back({"signed by A", aGood, SIG_VERDICT_OK, "matches"});
  aCases.push_back({"unsigned", m_tPackage.Bytes(), SIG_VERDICT_UNSIGNED, "no signature item"});
  aCases.push_back({"signed by B", Signed(m_tPackage, m_tB, 7), SIG_VERDICT_UNKNOWN_KEY, "not trusted"});
  {
    std::vector<uint8_t> a = aGood;
    a[ItemOffset(a, 1) + kPackageItemHeaderSize + 100] ^= 1;
    // Without this the item digest would fail first and Check would return -2, never reaching the
    // signature.
    FixDigest(&a, 1);
    aCases.push_back({"item data changed, MD5 right", a, SIG_VERDICT_BAD, "does not match"});
  }
  {
    std::vector<uint8_t> a = aGood;
    a[kPkgOffWord8] ^= 1;  // a word no camera reads
    aCases.push_back({"uninterpreted header word", a, SIG_VERDICT_BAD, "does not match"});
  }
  {
    std::vector<uint8_t> a = aGood;
    a[kPackageHeaderSize] ^= 1;  // the board type
    aCases.push_back({"board type", a, SIG_VERDICT_BAD, "does not match"});
  }
  {
    std::vector<uint8_t> a = aGood;
    a[uSig + kItemOffWord52] ^= 1;  // the signature item's own header is signed too
    aCases.push_back({"signature item header", a, SIG_VERDICT_BAD, "does not match"});
  }
  {
    std::vector<uint8_t> a = aGood;
    // The lowest version byte goes from 7 to 6. The case runs with floor 0, so the refusal can
    // only come from the signature and not from the version's age.
    a[uSigData + kSigOffVersion] ^= 1;
    aCases.push_back({"version changed", a, SIG_VERDICT_BAD, "does not match"});
  }
  {
    std::vector<uint8_t> a = aGood;
    a[uSigData + kSigOffSignature + 5] ^= 1;
    aCases.push_back({"signature byte", a, SIG_VERDICT_BAD, "does not match"});
  }
  {
    std::vector<uint8_t> a = aGood;
    // The key is looked up by the id in the item. B's id is not in the keyring, so the verdict is
    // an unknown key although A made the signature.
    memcpy(a.data() + uSigData + kSigOffKeyId, m_tB.tKey.aKeyId, kSignatureKeyIdSize);
    aCases.push_back({"key id of another key", a, SIG_VERDICT_UNKNOWN_KEY, "not trusted"});
  }
  {
    std::vector<uint8_t> a = aGood;
    a[uSigData + kSigOffMagic] = 'X';
    aCases.push_back({"signature magic", a, SIG_VERDICT_BAD, "FPSG"});
  }
  {
    std::vector<uint8_t> a = aGood;
    a[uSigData + kSigOffFormat] = 2;
    aCases.push_back({"signature format", a, SIG_VERDICT_BAD, "format"});
  }
  {
    std::vector<uint8_t> a = aGood;
    Package_PutU32(a.data() + uSig + kItemOffNoDigest, 0);
    Common_Md5_Data(a.data() + uSigData, kSignatureDataSize, a.data() + uSig + kItemOffMd5, nullptr);
    Resign(&a, m_tA, 7);
    // Resign has just written new signature data, so the MD5 is computed again to get past the
    // digest check. This changes the signed header after signing, but the expected detail names
    // the MD5, so that rule must be reported and not the mismatch.
    Common_Md5_Data(a.data() + uSigData, kSignatureDataSize, a.data() + uSig + kItemOffMd5, nullptr);
    aCases.push_back({"signature item with an MD5", a, SIG_VERDICT_BAD, "carries an MD5"});
  }
  {
    std::vector<uint8_t> a = aGood;
    a.push_back(0);
    aCases.push_back({"a byte after the signature", a, SIG_VERDICT_BAD, "follow"});
  }
  {
    std::vector<uint8_t> a = aGood;
    InsertBefore(&a, 1, 4);
    // Signed again with the gap in place, so the signature itself is right and only the layout can
    // be the reason for the refusal.
    Resign(&a, m_tA, 7);
    aCases.push_back({"4 bytes between items 0 and 1", a, SIG_VERDICT_BAD, "between the items"});
  }
  {
    std::vector<uint8_t> a = aGood;
    // Pushes the first item out by a whole read buffer. The next case inserts only 4 bytes at the
    // same place and is accepted.
    InsertBefore(&a, 0, kPackageReadBufSize);
    Resign(&a, m_tA, 7);
    aCases.push_back({"first item beyond the first read", a, SIG_VERDICT_BAD, "between the items"});
  }
  {
    std::vector<uint8_t> a = aGood;
    InsertBefore(&a, 0, 4);  // before the first item, within the first read: signed like the rest
    Resign(&a, m_tA, 7);
    aCases.push_back({"bytes before the first item, signed", a, SIG_VERDICT_OK, "matches"});
  }
  {
    TestPackage t = m_tPackage;
    // Signed adds another signature item behind this one, giving five items with signatures at 3
    // and 4. Only the last is filled in; this one stays zero with a correct MD5.
    t.Add(TestRaw(kPackageItemSignature, std::vector<uint8_t>(kSignatureDataSize, 0)));
    aCases.push_back({"signature item doubled", Signed(t, m_tA, 7), SIG_VERDICT_BAD, "more than one"});
  }
  for (const Case& t : aCases) {
    std::string sDetail;
    EXPECT_EQ(t.nExpected, Check(t.aBytes, 0, &sDetail)) << t.pszName << ": " << sDetail;
    // Many cases share SIG_VERDICT_BAD, so the detail is what proves that the package was refused
    // for the intended reason. A fragment of the text is enough.
    EXPECT_NE(std::string::npos, sDetail.find(t.pszDetail)) << t.pszName << ": " << sDetail;
  }
}

TEST_F(SignatureCheckTest, SignatureMustBeTheLastItem) {
  // The signature item first, the rest after it: signed as laid out, and still refused.
  TestPackage t;
  // The data stays all zeros here, without even the magic, yet the exact detail expected below is
  // about the position. The order of items is thus reported ahead of any fault in the signature
  // data.
  t.Add(TestRaw(kPackageItemSignature, std::vector<uint8_t>(kSignatureDataSize, 0)));
  for (const TestItem& tItem : m_tPackage.aItems) t.Add(tItem);
  std::string sDetail;
  EXPECT_EQ(SIG_VERDICT_BAD, Check(t.Bytes(), 0, &sDetail));
  EXPECT_EQ("the signature item is not the last item", sDetail);
}

TEST_F(SignatureCheckTest, VersionFloor) {
  const std::vector<uint8_t> a = Signed(m_tPackage, m_tA, 7);
  EXPECT_EQ(SIG_VERDICT_OK, Check(a, 6));
  // The floor is inclusive: version 7 passes at floor 7, so the same package can be installed
  // again, and is older only from floor 8 on.
  EXPECT_EQ(SIG_VERDICT_OK, Check(a, 7));
  EXPECT_EQ(SIG_VERDICT_OLDER, Check(a, 8));
  EXPECT_EQ(SIG_VERDICT_OLDER, Check(a, UINT64_MAX));
  // The version is only trusted once the signature is.
  EXPECT_EQ(SIG_VERDICT_UNKNOWN_KEY, Check(Signed(m_tPackage, m_tB, 1), 8));
}

TEST_F(SignatureCheckTest, KeyFilesButNoUsableKeyRefusesEverything) {
  // aKeys[0] still holds A's key, so this also shows that the count decides which entries are
  // used. With nFiles still 1, having no usable key refuses packages instead of switching the
  // check off.
  m_tRing.nKeys = 0;  // a key file was there, and refused
  EXPECT_EQ(SIG_VERDICT_UNSIGNED, Check(m_tPackage.Bytes()));
  EXPECT_EQ(SIG_VERDICT_UNKNOWN_KEY, Check(Signed(m_tPackage, m_tA, 7)));
}

TEST_F(SignatureCheckTest, ItemDigestsAreCheckedFirst) {
  std::vector<uint8_t> a = Signed(m_tPackage, m_tA, 7);
  // The name of 16 characters and its NUL take bytes 0 to 16, so byte 20 lies in the content. The
  // MD5 is left wrong on purpose, and -2 shows that this is reported and not the signature
  // mismatch it also causes.
  a[ItemOffset(a, 0) + kPackageItemHeaderSize + 20] ^= 1;
  EXPECT_EQ(-2, Check(a));
}

TEST_F(SignatureCheckTest, WithoutKeysASignedPackageIsAnItemOfUnknownType) {
  const std::vector<uint8_t> a = Signed(m_tPackage, m_tA, 7);
  // A null signature check turns the signature rules off. The package then passes on its layout
  // and digests, and its fourth item is listed like the others.
  PackageCheck tCheck = {"CreateTask", nullptr, 0, 0, nullptr};
  PackageFault tFault = {};
  ASSERT_EQ(0, Package_CheckBufferAndWalk(a.data(), a.size(), &tCheck, &m_tInfo, &tFault, nullptr, nullptr));
  EXPECT_EQ(4u, m_tInfo.tHeader.uItemCount);
  EXPECT_EQ(kPackageItemSignature, m_tInfo.aItems[3].UpdataType);
}

// ---- The camera's settings --------------------------------------------------

class SignatureSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes what an interrupted run may have left. The explicit mode makes the folder
    // independent of the umask, because a folder others can write to makes its keys count as
    // refused.
    Sh("rm -rf " + m_sRoot + " && mkdir -p " + m_sDir + " && chmod 755 " + m_sDir);
    Signature_NewKeyPair(m_aSeed, &m_tKey);
    Signature_FormatPublicKey(m_tKey.aPublic, m_szKey, sizeof m_szKey);
  }
  void TearDown() override { Sh("rm -rf " + m_sRoot); }
  // ASSERT_EQ returns only from this function, so a failed command marks the test as failed but
  // the calling test goes on.
  static void Sh(const std::string& s) { ASSERT_EQ(0, system(s.c_str())) << s; }
  void Write(const std::string& sName, const std::string& sText, mode_t nMode = 0644) {
    const std::string sPath = m_sDir + "/" + sName;
    FILE* p = fopen(sPath.c_str(), "w");
    ASSERT_NE(nullptr, p);
    fputs(sText.c_str(), p);
    fclose(p);
    // fopen creates the file under the umask, so the mode is set explicitly afterwards.
    chmod(sPath.c_str(), nMode);
  }
  SignatureSettings Load() {
    SignatureSettings t;
    Signature_LoadSettings((m_sDir + "/").c_str(), m_sRecord.c_str(), &t);
    return t;
  }
  std::string m_sRoot = "/tmp/sigsettings";
  // This and the next member are built from m_sRoot, which must stay declared before them because
  // members are initialised in order of declaration.
  std::string m_sDir = m_sRoot + "/update-keys";
  std::string m_sRecord = m_sRoot + "/update-signed-version";
  unsigned char m_aSeed[kSignatureSeedSize];
  SignatureKey m_tKey;
  char m_szKey[kSignatureKeyFileMax];
};

TEST_F(SignatureSettingsTest, KeyFilesTable) {
  struct Case {
    const char* pszName;
    const char* pszSetup;  // shell, in the key folder
    // A file counts when its name ends in ".pub" and doesn't start with a dot, whatever it is,
    // even a folder or link. It yields a key only if its type, owner, mode and text are all
    // accepted. Of seventeen good files, sixteen keys are kept.
    int nFiles, nKeys;
  } aCases[] = {
      {"no folder", "rm -rf ../update-keys", 0, 0},
      {"empty folder", "true", 0, 0},
      {"one key", "cp ../k a.pub", 1, 1},
      {"writable by its group", "cp ../k a.pub && chmod 664 a.pub", 1, 0},
      {"writable by all", "cp ../k a.pub && chmod 666 a.pub", 1, 0},
      {"owned by another user", "cp ../k a.pub && chown 4321 a.pub", 1, 0},
      {"folder writable by all", "cp ../k a.pub && chmod 777 .", 1, 0},
      {"a symbolic link", "cp ../k ../real && ln -s ../real a.pub", 1, 0},
      {"a folder named .pub", "mkdir d.pub", 1, 0},
      {"not a key", "echo hello >a.pub", 1, 0},
      {"a secret key", "printf 'ed25519-secret %064d\\n' 0 >a.pub", 1, 0},
      {"other names", "cp ../k a.pub.bak && cp ../k .h.pub && cp ../k pub && cp ../k a.key", 0, 0},
      {"two keys, one refused", "cp ../k a.pub && cp ../k b.pub && chmod 666 b.pub", 2, 1},
      {"seventeen keys", "for i in $(seq 1 17); do cp ../k k$i.pub; done", 17, 16},
  };
  // The key text lies beside the key folder, where the setups reach it as ../k and the removal
  // before each case doesn't touch it.
  FILE* p = fopen((m_sRoot + "/k").c_str(), "w");
  fputs(m_szKey, p);
  fclose(p);
  for (const Case& t : aCases) {
    // The folder is rebuilt for each case, so modes and files don't carry over. The case that
    // changes the owner needs the rights to run chown, or Sh fails.
    Sh("rm -rf " + m_sDir + " && mkdir -p " + m_sDir + " && chmod 755 " + m_sDir + " && cd " + m_sDir + " && " +
       t.pszSetup);
    const SignatureSettings tSet = Load();
    EXPECT_EQ(t.nFiles, tSet.tKeys.nFiles) << t.pszName;
    EXPECT_EQ(t.nKeys, tSet.tKeys.nKeys) << t.pszName;
    if (tSet.tKeys.nKeys > 0) {
      EXPECT_EQ(0, memcmp(m_tKey.aKeyId, tSet.tKeys.aKeys[0].aKeyId, 8)) << t.pszName;
    }
  }
}

TEST_F(SignatureSettingsTest, AllowDowngradeAndTheVersionFloor) {
  Write("a.pub", m_szKey);
  struct Case {
    const char* pszName;
    const char* pszSetup;  // shell, in the settings folder
    int bAllow;
    int nState;
    // No record gives floor 0, and an unreadable one gives UINT64_MAX, which refuses every lower
    // version instead of forgetting the limit. A valid allow-downgrade file sets the floor to 0 in
    // both situations but leaves the state as read. 18446744073709551616 is 2^64, one more than
    // fits.
    uint64_t uFloor;
  } aCases[] = {
      {"nothing recorded", "true", 0, SIG_VERSION_NONE, 0},
      {"a record", "echo 42 >update-signed-version", 0, SIG_VERSION_READ, 42},
      {"a record without its newline", "printf 43 >update-signed-version", 0, SIG_VERSION_READ, 43},
      {"the largest version", "echo 18446744073709551615 >update-signed-version", 0, SIG_VERSION_READ, UINT64_MAX},
      {"beyond 64 bits", "echo 18446744073709551616 >update-signed-version", 0, SIG_VERSION_UNREADABLE, UINT64_MAX},
      {"not a number", "echo seven >update-signed-version", 0, SIG_VERSION_UNREADABLE, UINT64_MAX},
      {"two lines", "printf '4\\n5\\n' >update-signed-version", 0, SIG_VERSION_UNREADABLE, UINT64_MAX},
      {"empty", ": >update-signed-version", 0, SIG_VERSION_UNREADABLE, UINT64_MAX},
      {"a record, allowed", "echo 42 >update-signed-version && touch update-keys/allow-downgrade", 1, SIG_VERSION_READ,
       0},
      {"unreadable, allowed", "echo x >update-signed-version && touch update-keys/allow-downgrade", 1,
       SIG_VERSION_UNREADABLE, 0},
      {"switch writable by all",
       "echo 42 >update-signed-version && touch update-keys/allow-downgrade && chmod 666 update-keys/allow-downgrade",
       0, SIG_VERSION_READ, 42},
      {"switch is a folder", "echo 42 >update-signed-version && mkdir update-keys/allow-downgrade", 0, SIG_VERSION_READ,
       42},
  };
  for (const Case& t : aCases) {
    // Record and switch are removed before each setup, so a case sees only what it creates. The
    // key file a.pub stays for all of them.
    Sh("cd " + m_sRoot + " && rm -rf update-signed-version update-keys/allow-downgrade && " + t.pszSetup);
    const SignatureSettings tSet = Load();
    EXPECT_EQ(t.bAllow, tSet.bAllowDowngrade) << t.pszName;
    EXPECT_EQ(t.nState, tSet.nVersionState) << t.pszName;
    EXPECT_EQ(t.uFloor, tSet.uFloor) << t.pszName;
  }
}

TEST_F(SignatureSettingsTest, VersionRecordIsReplacedWhole) {
  ASSERT_EQ(0, Signature_WriteVersionFile(m_sRecord.c_str(), 5));
  uint64_t u = 0;
  EXPECT_EQ(SIG_VERSION_READ, Signature_ReadVersionFile(m_sRecord.c_str(), &u));
  EXPECT_EQ(5u, u);
  // Writes over an existing record of another length: one digit is replaced by twenty, and nothing
  // of the old text may remain.
  ASSERT_EQ(0, Signature_WriteVersionFile(m_sRecord.c_str(), UINT64_MAX));
  EXPECT_EQ(SIG_VERSION_READ, Signature_ReadVersionFile(m_sRecord.c_str(), &u));
  EXPECT_EQ(UINT64_MAX, u);
  EXPECT_NE(0, access((m_sRecord + ".tmp").c_str(), F_OK)) << "the temporary file is gone";
  // A folder that is not there takes no record, and none appears.
  const std::string sMissing = m_sRoot + "/none/update-signed-version";
  // The writer doesn't create the missing folder. The read after it gives SIG_VERSION_NONE, the
  // state for no record, and not the unreadable state that would raise the floor.
  EXPECT_EQ(-1, Signature_WriteVersionFile(sMissing.c_str(), 9));
  EXPECT_EQ(SIG_VERSION_NONE, Signature_ReadVersionFile(sMissing.c_str(), &u));
}

TEST_F(SignatureSettingsTest, PublicKeyFileForTheTools) {
  Write("a.pub", m_szKey);
  SignatureKey tKey;
  char szError[256];
  ASSERT_EQ(0, Signature_LoadPublicKeyFile((m_sDir + "/a.pub").c_str(), &tKey, szError, sizeof szError));
  EXPECT_EQ(0, memcmp(m_tKey.aPublic, tKey.aPublic, 32));
  // A missing file and a malformed one both return -1, so the text in szError is what tells them
  // apart.
  EXPECT_EQ(-1, Signature_LoadPublicKeyFile((m_sDir + "/none.pub").c_str(), &tKey, szError, sizeof szError));
  EXPECT_NE(nullptr, strstr(szError, "cannot read it"));
  Write("bad.pub", "ed25519 1234\n");
  EXPECT_EQ(-1, Signature_LoadPublicKeyFile((m_sDir + "/bad.pub").c_str(), &tKey, szError, sizeof szError));
  EXPECT_NE(nullptr, strstr(szError, "not a public key file"));
}

}  // namespace
