// The page server's doors: which requests the token and the Origin let in.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "tools/camtool/ui_http.h"

namespace {

// 48 lower-case hex digits, the same form that TokensAreLongRandomHex requires of a new token.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
// The port is also part of the cookie's name and of the accepted Host and Origin, so the literals
// with 8108 below must change with it.
constexpr int kPort = 8108;

// An empty argument stands for a header or query the request did not carry. The path is the same
// in each request, so no verdict here depends on it.
UiRequestHead Head(const char* pszMethod, const char* pszQuery, const char* pszCookie, const char* pszHeader,
                   const char* pszHost, const char* pszOrigin) {
  UiRequestHead t = {};
  snprintf(t.szMethod, sizeof(t.szMethod), "%s", pszMethod);
  snprintf(t.szPath, sizeof(t.szPath), "/api/state");
  snprintf(t.szQuery, sizeof(t.szQuery), "%s", pszQuery);
  snprintf(t.szCookie, sizeof(t.szCookie), "%s", pszCookie);
  snprintf(t.szTokenHeader, sizeof(t.szTokenHeader), "%s", pszHeader);
  snprintf(t.szHost, sizeof(t.szHost), "%s", pszHost);
  snprintf(t.szOrigin, sizeof(t.szOrigin), "%s", pszOrigin);
  return t;
}

TEST(CamtoolUiHttp, TokenAndOriginDecideEveryRequest) {
  // Browsers do not keep cookies apart by port, so the name carries it. A cookie named for 8109
  // counts as no token at all, even with the right value.
  const std::string sCookie = std::string("camtool_token_8108=") + kToken;
  const std::string sOther = std::string("camtool_token_8109=") + kToken;
  // The token is the second parameter, so the check has to look past the start of the query.
  const std::string sQuery = std::string("x=1&token=") + kToken;
  const char* pszHost = "127.0.0.1:8108";
  const char* pszOwn = "http://127.0.0.1:8108";
  struct Case {
    const char* pszWhat;
    UiRequestHead tHead;
    UiVerdict eWant;
    // A token that is missing and one that is wrong give different verdicts. The GET rows pass
    // without an Origin, while POST needs one that matches. A Host and Origin that merely agree
    // with each other are not enough: "rebind.example:8108" is refused although both name it. A
    // good Origin does not replace the token, as the last row shows.
    bool bInQuery;
  } const aCases[] = {
      {"nothing", Head("GET", "", "", "", pszHost, ""), kUiNoToken, false},
      {"the cookie", Head("GET", "", sCookie.c_str(), "", pszHost, ""), kUiAllowed, false},
      {"among other cookies", Head("GET", "", ("a=b; " + sCookie + "; c=d").c_str(), "", pszHost, ""), kUiAllowed,
       false},
      {"another port's cookie", Head("GET", "", sOther.c_str(), "", pszHost, ""), kUiNoToken, false},
      {"the header", Head("GET", "", "", kToken, pszHost, ""), kUiAllowed, false},
      {"the query", Head("GET", sQuery.c_str(), "", "", pszHost, ""), kUiAllowed, true},
      {"a wrong token", Head("GET", "token=0123456789abcdef0123456789abcdef0123456789abcdee", "", "", pszHost, ""),
       kUiWrongToken, false},
      {"a prefix of it", Head("GET", "token=0123456789abcdef", "", "", pszHost, ""), kUiWrongToken, false},
      {"a wrong cookie", Head("GET", "", "camtool_token_8108=x", "", pszHost, ""), kUiWrongToken, false},
      {"POST from the page", Head("POST", "", sCookie.c_str(), "", pszHost, pszOwn), kUiAllowed, false},
      {"POST from localhost", Head("POST", "", sCookie.c_str(), "", "localhost:8108", "http://localhost:8108"),
       kUiAllowed, false},
      {"POST without Origin", Head("POST", "", sCookie.c_str(), "", pszHost, ""), kUiForeignOrigin, false},
      {"POST from elsewhere", Head("POST", "", sCookie.c_str(), "", pszHost, "http://evil.example"), kUiForeignOrigin,
       false},
      {"POST from another port", Head("POST", "", sCookie.c_str(), "", pszHost, "http://127.0.0.1:8109"),
       kUiForeignOrigin, false},
      {"POST over https", Head("POST", "", sCookie.c_str(), "", pszHost, "https://127.0.0.1:8108"), kUiForeignOrigin,
       false},
      {"POST to a name another site can point here",
       Head("POST", "", sCookie.c_str(), "", "rebind.example:8108", "http://rebind.example:8108"), kUiForeignOrigin,
       false},
      {"POST to another port", Head("POST", "", sCookie.c_str(), "", "127.0.0.1:9000", "http://127.0.0.1:9000"),
       kUiForeignOrigin, false},
      {"DELETE from elsewhere", Head("DELETE", "", sCookie.c_str(), "", pszHost, "http://evil.example"),
       kUiForeignOrigin, false},
      {"POST from the page without a token", Head("POST", "", "", "", pszHost, pszOwn), kUiNoToken, false},
  };
  for (const Case& c : aCases) {
    // The flag starts as the opposite of what is expected, so a check that allows the request
    // without setting it fails the test.
    bool bInQuery = !c.bInQuery;
    EXPECT_EQ(c.eWant, Camtool_UiCheck(&c.tHead, kToken, kPort, &bInQuery)) << c.pszWhat;
    // For a refused request the flag is not compared, so its value then is no part of the
    // contract.
    if (c.eWant == kUiAllowed) {
      EXPECT_EQ(c.bInQuery, bInQuery) << c.pszWhat;
    }
  }
}

TEST(CamtoolUiHttp, ListenTakesAddressAndPort) {
  struct Case {
    const char* pszText;
    const char* pszAddr;  // null: refused
    int nPort;
  } const aCases[] = {
      {"127.0.0.1:9000", "127.0.0.1", 9000},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"9001", "127.0.0.1", 9001},
      {"10.77.0.250", "10.77.0.250", 8108},
      {"host:80", nullptr, 0},
      {"127.0.0.1:70000", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:x", nullptr, 0},
  };
  for (const Case& c : aCases) {
    char szAddr[64] = "", szError[256] = "";
    // No accepted row expects -1, so even the row with port 0 shows that the port was written.
    int nPort = -1;
    int nResult = Camtool_UiParseListen(c.pszText, szAddr, sizeof(szAddr), &nPort, szError, sizeof(szError));
    if (c.pszAddr == nullptr) {
      EXPECT_EQ(-1, nResult) << c.pszText;
      // 14 is the length of "--listen takes"; only this start of the message is fixed.
      EXPECT_EQ(0u, strncmp(szError, "--listen takes", 14)) << szError;
    } else {
      EXPECT_EQ(0, nResult) << c.pszText;
      EXPECT_STREQ(c.pszAddr, szAddr) << c.pszText;
      EXPECT_EQ(c.nPort, nPort) << c.pszText;
    }
  }
}

TEST(CamtoolUiHttp, TokensAreLongRandomHex) {
  std::set<std::string> aSeen;
  for (int i = 0; i < 100; i++) {
    // kUiTokenSize has to cover the 48 digits and the terminating null.
    char szToken[kUiTokenSize];
    ASSERT_EQ(0, Camtool_UiNewToken(szToken));
    EXPECT_EQ(48u, strlen(szToken));
    // strspn stops at the first character outside the set, so it equals the length only when the
    // whole token is lower-case hex.
    EXPECT_EQ(strlen(szToken), strspn(szToken, "0123456789abcdef"));
    aSeen.insert(szToken);
  }
  // The set drops duplicates, so any token given twice would make it smaller than 100.
  EXPECT_EQ(100u, aSeen.size());
}

}  // namespace
