#include "message/http_auth.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/memory.h"
#include "message/http.h"

namespace {

std::string Text(const char* psz) { return psz ? psz : "<none>"; }

std::string Fields(const HttpAuth& t) {
  std::string s =
      "method=" + std::to_string(t.nMethod) + " user=" + Text(t.pUserName) + " password=" + Text(t.pPassword);
  for (int i = 0; i < HTTP_DIGEST_FIELD_COUNT; ++i) {
    if (t.apDigest[i]) s += std::string(" ") + Common_Http_DigestMember(i) + "=" + t.apDigest[i];
  }
  return s;
}

std::string Parse(const char* pszValue) {
  HttpAuth t;
  EXPECT_EQ(0, Common_Http_AuthParse(pszValue, &t));
  const std::string s = Fields(t);
  Common_Http_AuthFree(&t);
  return s;
}

TEST(HttpAuth, BasicValueSplitsAtTheFirstColon) {
  // RFC 7617, section 2: "Aladdin" with the password "open sesame".
  EXPECT_EQ("method=1 user=Aladdin password=open sesame", Parse("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
  EXPECT_EQ("method=1 user=Aladdin password=open sesame", Parse("basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
  EXPECT_EQ("method=1 user=user password=pa:ss", Parse("Basic dXNlcjpwYTpzcw=="));  // user:pa:ss
  EXPECT_EQ("method=1 user=admin password=<none>", Parse("Basic YWRtaW4="));        // admin
  EXPECT_EQ("method=1 user= password=", Parse("Basic Og=="));                       // ":"
  // Padding alone decodes to a zero byte, not to a negative length.
  EXPECT_EQ("method=1 user= password=<none>", Parse("Basic ===="));
  EXPECT_EQ("method=1 user= password=<none>", Parse("Basic "));
}

TEST(HttpAuth, DigestFieldsAsCurlWritesThem) {
  EXPECT_EQ(
      "method=2 user=admin password=<none> Realm=cam Nonce=abc Uri=/Update Response=0123 Opaque=op Nc=00000001 "
      "Cnonce=xyz Qop=auth",
      Parse("Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"/Update\", cnonce=\"xyz\", "
            "nc=00000001, qop=auth, response=\"0123\", opaque=\"op\""));
  EXPECT_EQ("method=2 user=u password=<none> Nc=00000002 Qop=auth-int",
            Parse("DIGEST username=\"u\",nc=\"00000002\",qop=\"auth-int\""));
}

TEST(HttpAuth, DigestNamesCountOnlyWhereAFieldStarts) {
  // Found by searching the whole value, "nonce=" would also match inside
  // "cnonce=", and a quoted value could pose as another field.
  EXPECT_EQ("method=2 user=<none> password=<none> Nonce=N Cnonce=C", Parse("Digest cnonce=\"C\", nonce=\"N\""));
  EXPECT_EQ("method=2 user=a, realm= password=<none> Realm=R",
            Parse("Digest username=\"a, realm=\"evil\", realm=\"R\""));
  EXPECT_EQ("method=2 user=x realm=y password=<none> Realm=R", Parse("Digest username=\"x realm=y\", realm=\"R\""));
}

TEST(HttpAuth, DigestFieldRules) {
  struct Case {
    const char* pszValue;
    const char* pszFields;
  } const aCases[] = {
      // quoted-only fields written bare are not taken
      {"Digest realm=R, nonce=\"n\"", "method=2 user=<none> password=<none> Nonce=n"},
      // an unterminated quote gives nothing
      {"Digest username=\"abc", "method=2 user=<none> password=<none>"},
      // the first occurrence wins
      {"Digest nonce=\"1\", nonce=\"2\"", "method=2 user=<none> password=<none> Nonce=1"},
      // bare nc and qop run to the next comma or the end
      {"Digest qop=auth,nc=1 ", "method=2 user=<none> password=<none> Nc=1  Qop=auth"},
      // words without "=" and unknown fields are passed over
      {"Digest algorithm=MD5, stale, foo=\"bar\", realm=\"r\"", "method=2 user=<none> password=<none> Realm=r"},
      {"Digest ", "method=2 user=<none> password=<none>"},
      {"Bearer token", "method=0 user=<none> password=<none>"},
      {"Digestusername=\"a\"", "method=0 user=<none> password=<none>"},
      {"", "method=0 user=<none> password=<none>"},
  };
  for (const Case& c : aCases) EXPECT_EQ(c.pszFields, Parse(c.pszValue)) << c.pszValue;
}

std::string Value(const HttpAuth& t) {
  char* psz = Common_Http_AuthValue(&t);
  std::string s = Text(psz);
  Common_Mem_Free(psz, "test", __LINE__);
  return s;
}

TEST(HttpAuth, ValuesAreWrittenBackInFieldOrder) {
  HttpAuth t{};
  t.nMethod = HTTP_AUTH_BASIC;
  t.pUserName = const_cast<char*>("Aladdin");
  t.pPassword = const_cast<char*>("open sesame");
  EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", Value(t));
  t.pPassword = nullptr;
  EXPECT_EQ("Basic QWxhZGRpbjo=", Value(t));  // "Aladdin:"
  t.pUserName = nullptr;
  EXPECT_EQ("Basic Og==", Value(t));

  t.nMethod = HTTP_AUTH_DIGEST;
  t.pUserName = const_cast<char*>("admin");
  t.apDigest[HTTP_DIGEST_QOP] = const_cast<char*>("auth");
  t.apDigest[HTTP_DIGEST_REALM] = const_cast<char*>("cam");
  t.apDigest[HTTP_DIGEST_NC] = const_cast<char*>("00000001");
  t.apDigest[HTTP_DIGEST_NONCE] = const_cast<char*>("abc");
  const std::string sValue = Value(t);
  EXPECT_EQ("Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", nc=\"00000001\", qop=\"auth\"", sValue);
  EXPECT_EQ("method=2 user=admin password=<none> Realm=cam Nonce=abc Nc=00000001 Qop=auth", Parse(sValue.c_str()));

  const std::string sLong(2000, 'r');
  t.apDigest[HTTP_DIGEST_REALM] = const_cast<char*>(sLong.c_str());
  const std::string sCut = Value(t);
  EXPECT_EQ((size_t)HTTP_DIGEST_VALUE_MAX, sCut.size());
  EXPECT_EQ(0u, sCut.find("Digest username=\"admin\", realm=\"rrrr"));

  t.nMethod = HTTP_AUTH_OTHER;
  EXPECT_EQ("<none>", Value(t));
  EXPECT_EQ(nullptr, Common_Http_AuthValue(nullptr));
  EXPECT_EQ(nullptr, Common_Http_DigestMember(HTTP_DIGEST_FIELD_COUNT));
  EXPECT_EQ(-1, Common_Http_AuthParse("Basic x", nullptr));
}

}  // namespace
