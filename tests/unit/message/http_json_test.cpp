// HTTP records to message trees and back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/memory.h"
#include "message/base64.h"
#include "message/http.h"
#include "message/json_path.h"

namespace {

std::string Compact(const JsonNode* pTree) {
  char* psz = Common_Json_PrintUnformatted(pTree, nullptr);
  std::string s = psz ? psz : "<none>";
  Common_Mem_Free(psz, "test", __LINE__);
  return s;
}

// The tree of a message received whole; "<refused>" when it does not parse.
std::string TreeOf(const std::string& sText) {
  HttpMessage m;
  Common_Http_Init(&m);
  std::string s = "<refused>";
  if (Common_Http_Parse(sText.data(), (int)sText.size(), &m) == (int)sText.size() && m.nState == HTTP_STATE_COMPLETE) {
    JsonNode* pTree = nullptr;
    EXPECT_EQ(0, Common_Http_Http2Json(&m, &pTree));
    s = Compact(pTree);
    Common_Json_Delete(pTree);
  }
  Common_Http_Free(&m);
  return s;
}

JsonNode* Tree(const char* pszJson) {
  JsonNode* p = Common_Json_Parse(pszJson, nullptr, nullptr);
  EXPECT_NE(nullptr, p) << pszJson;
  return p;
}

// The HTTP text written for a tree; "<refused>" when the conversion fails.
std::string TextOf(const char* pszJson, HttpMessage* pOut = nullptr) {
  JsonNode* pTree = Tree(pszJson);
  HttpMessage m;
  Common_Http_Init(&m);
  std::string s = "<refused>";
  if (Common_Http_Json2Http(pTree, &m) == 0) {
    int nLen = 0;
    const char* psz = Common_Http_Http2String(&m, &nLen);
    s = psz ? std::string(psz, nLen) : "<too long>";
  }
  Common_Json_Delete(pTree);
  if (pOut) {
    *pOut = m;  // the caller frees
  } else {
    Common_Http_Free(&m);
  }
  return s;
}

TEST(HttpToTree, RequestHeadersAndJsonBody) {
  EXPECT_EQ(
      "{\"Header\":{\"Method\":\"post\",\"Uri\":\"/Update/Start\",\"HttpVer\":\"HTTP/1.1\",\"Host\":\"cam\","
      "\"Connection\":\"keep-alive\",\"X_Trace-1\":\"\"},\"Data\":{\"Mode\":2,\"Size\":1.500000,\"Path\":\"a/b\"}}",
      TreeOf("post /Update/Start HTTP/1.1\r\nHost: cam\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
             "Connection: keep-alive\r\nX_Trace-1: \r\n\r\n{\"Mode\":2,\"Size\":1.5,\"Path\":\"a/b\"} tail"));
}

TEST(HttpToTree, ReplyStartLine) {
  EXPECT_EQ("{\"Header\":{\"Code\":404,\"Describe\":\"Not Found\",\"HttpVer\":\"HTTP/1.0\"}}",
            TreeOf("HTTP/1.0 404 Not Found\r\n\r\n"));
  EXPECT_EQ("{\"Header\":{\"Code\":204,\"Describe\":\"\",\"HttpVer\":\"HTTP/1.1\"}}", TreeOf("HTTP/1.1 204\r\n\r\n"));
  EXPECT_EQ("{\"Header\":{\"Method\":\"GET\",\"Uri\":\"/x\",\"HttpVer\":\"\"}}", TreeOf("GET /x\r\n\r\n"));
}

TEST(HttpToTree, OriginHeadersGoUnderFrom) {
  EXPECT_EQ(
      "{\"Header\":{\"Method\":\"GET\",\"Uri\":\"/\",\"HttpVer\":\"HTTP/1.1\",\"From\":{\"Email\":\"ops@lan\","
      "\"Uri\":\"http://tool/\",\"ForwarderUri\":\"f\",\"RedirectUri\":\"r\",\"OrginUri\":\"o\"}}}",
      TreeOf("GET / HTTP/1.1\r\nFrom: ops@lan\r\nReferer: http://tool/\r\nforwarder: f\r\nRedirectUri: r\r\n"
             "OrginUri: o\r\n\r\n"));
}

TEST(HttpToTree, HeaderNamesThatAreNoPathSegmentAreSkipped) {
  EXPECT_EQ("{\"Header\":{\"Method\":\"GET\",\"Uri\":\"/\",\"HttpVer\":\"HTTP/1.1\",\"Ok\":\"1\"}}",
            TreeOf("GET / HTTP/1.1\r\nX.Y: 1\r\nA/B: 2\r\nList[0]: 3\r\nSp ace: 4\r\nOk: 1\r\n\r\n"));
}

// Header lines named like the members of the start line would rewrite the
// request the tree describes.
TEST(HttpToTree, HeaderLinesDoNotReplaceTheStartLine) {
  EXPECT_EQ("{\"Header\":{\"Method\":\"GET\",\"Uri\":\"/Update/Discovery\",\"HttpVer\":\"HTTP/1.1\",\"Ok\":\"1\"}}",
            TreeOf("GET /Update/Discovery HTTP/1.1\r\nMethod: Delete\r\nuri: /Update/Updating/5\r\nHttpVer: x\r\n"
                   "Code: 0\r\nDescribe: d\r\nAuth: a\r\nOk: 1\r\n\r\n"));
  EXPECT_EQ("{\"Header\":{\"Code\":200,\"Describe\":\"OK\",\"HttpVer\":\"HTTP/1.1\"}}",
            TreeOf("HTTP/1.1 200 OK\r\nHttpVer: application/json\r\nCODE: 7\r\n\r\n"));
}

TEST(HttpToTree, AuthorizationSchemes) {
  struct Case {
    const char* pszHeader;
    const char* pszAuth;
  } const aCases[] = {
      {"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
       "\"Auth\":{\"Method\":1,\"UserName\":\"Aladdin\",\"Password\":\"open sesame\"}"},
      {"authorization: bASIC YWRtaW4=", "\"Auth\":{\"Method\":1,\"UserName\":\"admin\"}"},
      {"Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", uri=\"/Update\", response=\"abc\", "
       "opaque=\"o\", qop=auth, nc=00000001, cnonce=\"c1\"",
       "\"Auth\":{\"Method\":2,\"UserName\":\"admin\",\"Digest\":{\"Realm\":\"cam\",\"Nonce\":\"n1\",\"Uri\":"
       "\"/Update\",\"Response\":\"abc\",\"Opaque\":\"o\",\"Nc\":\"00000001\",\"Cnonce\":\"c1\",\"Qop\":\"auth\"}}"},
      {"Authorization: Bearer abc", "\"Auth\":{}"},
      // a later header replaces an earlier one
      {"Authorization: Basic YWRtaW4=\r\nAuthorization: Negotiate x", "\"Auth\":{}"},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(std::string("{\"Header\":{\"Method\":\"GET\",\"Uri\":\"/\",\"HttpVer\":\"HTTP/1.1\",") + c.pszAuth + "}}",
              TreeOf(std::string("GET / HTTP/1.1\r\n") + c.pszHeader + "\r\n\r\n"));
  }
}

TEST(HttpToTree, BodyThatIsNoJsonTravelsAsBase64) {
  const std::string sBody("plain \0text\xff", 12);
  const std::string sText = "PUT /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n" + sBody;
  EXPECT_EQ(
      "{\"Header\":{\"Method\":\"PUT\",\"Uri\":\"/x\",\"HttpVer\":\"HTTP/1.1\"},\"Data\":{\"NoJsonData\":"
      "\"cGxhaW4gAHRleHT/\"}}",
      TreeOf(sText));
  // And back: the same bytes, as plain text.
  HttpMessage m;
  const std::string sOut =
      TextOf("{\"Header\":{\"Method\":\"Put\",\"Uri\":\"/x\"},\"Data\":{\"NoJsonData\":\"cGxhaW4gAHRleHT/\"}}", &m);
  EXPECT_EQ("PUT /x HTTP/1.1\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 12\r\n\r\n" + sBody, sOut);
  EXPECT_EQ(1, m.nBodyMalloc);
  Common_Http_Free(&m);
}

TEST(HttpToTree, TreeVariableMustBeEmpty) {
  HttpMessage m;
  Common_Http_Init(&m);
  const std::string sText = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ((int)sText.size(), Common_Http_Parse(sText.data(), (int)sText.size(), &m));
  EXPECT_EQ(-1, Common_Http_Http2Json(&m, nullptr));
  JsonNode* pTree = Tree("{}");
  JsonNode* pKept = pTree;
  EXPECT_EQ(-1, Common_Http_Http2Json(&m, &pTree));
  EXPECT_EQ(pKept, pTree);
  Common_Json_Delete(pTree);
  Common_Http_Free(&m);
}

TEST(TreeToHttp, ReplyCodesMapToStatuses) {
  struct Case {
    int nCode;
    const char* pszStatusLine;
  } const aCases[] = {
      {0, "HTTP/1.1 200 OK"},
      {-6, "HTTP/1.1 400 Bad Request"},
      {-1, "HTTP/1.1 400 Bad Request"},
      {-17, "HTTP/1.1 206 Partial Content"},
      {-2, "HTTP/1.1 500 Internal Server Error"},
      {-3, "HTTP/1.1 408 Request Time-out"},
      {-4, "HTTP/1.1 102 Processing"},
      {-5, "HTTP/1.1 503 Service Unavailable"},
      {-7, "HTTP/1.1 403 Forbidden"},
      {-8, "HTTP/1.1 404 Not Found"},
      {-9, "HTTP/1.1 404 Not Found"},
      {-103, "HTTP/1.1 400 Bad Request"},
      {425, "HTTP/1.1 400 Bad Request"},
      {299, "HTTP/1.1 400 Bad Request"},
      {207, "HTTP/1.1 207 Multi-Status"},
      {551, "HTTP/1.1 551 Option not supported"},
  };
  for (const Case& c : aCases) {
    const std::string sJson = "{\"Header\":{\"Code\":" + std::to_string(c.nCode) + "}}";
    EXPECT_EQ(std::string(c.pszStatusLine) + "\r\nContent-Length: 0\r\n\r\n", TextOf(sJson.c_str())) << c.nCode;
  }
}

TEST(TreeToHttp, ReasonPhraseAndVersion) {
  EXPECT_EQ("HTTP/1.0 200 All fine\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Code\":0,\"Describe\":\"All fine\",\"HttpVer\":\"HTTP/1.0\"}}"));
  EXPECT_EQ("HTTP/1.1 200 Unassigned\r\nContent-Length: 0\r\n\r\n", TextOf("{\"Header\":{\"Code\":0,\"Describe\":5}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Code\":0,\"Describe\":\"a\\r\\nX: y\"}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Data\":{}}"));
  // A receiver tells a status line by its version.
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Code\":0,\"HttpVer\":\"RTSP/1.0\"}}"));
  EXPECT_EQ("GET / RTSP/1.0\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/\",\"HttpVer\":\"RTSP/1.0\"}}"));
}

TEST(TreeToHttp, KeepAliveFollowsTheConnectionMember) {
  struct Case {
    const char* pszJson;
    int nKeepAlive;
  } const aCases[] = {
      {"{\"Header\":{\"Code\":0}}", 0},
      {"{\"Header\":{\"Code\":0,\"Connection\":\"close\"}}", 0},
      {"{\"Header\":{\"Code\":0,\"Connection\":\"keep-alive\"}}", 1},
      {"{\"Header\":{\"Code\":0,\"connection\":\"Upgrade\"}}", 1},
  };
  for (const Case& c : aCases) {
    HttpMessage m;
    TextOf(c.pszJson, &m);
    EXPECT_EQ(c.nKeepAlive, m.nKeepAlive) << c.pszJson;
    Common_Http_Free(&m);
  }
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Code\":0,\"Connection\":\"keep-alive\"}}"));
}

TEST(TreeToHttp, RequestWithHeadersAuthOriginAndBody) {
  EXPECT_EQ(
      "POST /Update/Start HTTP/1.1\r\n"
      "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
      "From: ops@lan\r\nReferer: http://tool/\r\nForwarder: f\r\nOrginUri: o\r\nRedirectUri: r\r\n"
      "SendType: Broadcast\r\nTimeout: 60\r\nRatio: 0.500000\r\n"
      "Content-Type: application/json; charset=UTF-8\r\nContent-Length: 21\r\n\r\n"
      "{\"Mode\":2,\"Path\":\"p\"}",
      TextOf("{\"Header\":{\"Method\":\"post\",\"Uri\":\"/Update/Start\",\"SendType\":\"Broadcast\",\"Timeout\":60,"
             "\"Flag\":true,\"Null\":null,\"List\":[1],\"Obj\":{},\"Ratio\":0.5,\"Content-Length\":99,"
             "\"From\":{\"RedirectUri\":\"r\",\"OrginUri\":\"o\",\"ForwarderUri\":\"f\",\"Uri\":\"http://tool/\","
             "\"Email\":\"ops@lan\"},"
             "\"Auth\":{\"Method\":1,\"UserName\":\"Aladdin\",\"Password\":\"open sesame\"}},"
             "\"Data\":{\"Mode\":2,\"Path\":\"p\"}}"));
  // A Content-Type member keeps the codec's own out and is not copied itself.
  EXPECT_EQ("GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]",
            TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/\",\"Content-Type\":\"x\"},\"Data\":[]}"));
}

TEST(TreeToHttp, AuthorizationValues) {
  EXPECT_EQ("GET / HTTP/1.1\r\nAuthorization: Basic Og==\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/\",\"Auth\":{\"Method\":1}}}"));
  EXPECT_EQ(
      "GET / HTTP/1.1\r\nAuthorization: Digest username=\"admin\", realm=\"cam\", nonce=\"n\", uri=\"/\", "
      "response=\"r\", opaque=\"o\", nc=\"00000001\", cnonce=\"c\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n",
      TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/\",\"Auth\":{\"Method\":2,\"UserName\":\"admin\",\"Digest\":"
             "{\"Qop\":\"auth\",\"Cnonce\":\"c\",\"Nc\":\"00000001\",\"Opaque\":\"o\",\"Response\":\"r\",\"Uri\":\"/\","
             "\"Nonce\":\"n\",\"Realm\":\"cam\"}}}}"));
  EXPECT_EQ("GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/\",\"Auth\":{\"Method\":\"1\"}}}"));
}

TEST(TreeToHttp, MethodsAndRequests) {
  EXPECT_EQ("DELETE /Update/Updating/7 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Method\":\"delete\",\"Uri\":\"/Update/Updating/7\"}}"));
  EXPECT_EQ("PUT /a HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Code\":0,\"Method\":\"PUT\",\"Uri\":\"/a\"}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Method\":\"Patch\",\"Uri\":\"/a\"}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Method\":1,\"Uri\":\"/a\"}}"));
  // Nothing that the receiving side would refuse: a request needs a method
  // and a target of one word.
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Uri\":\"/a\"}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"\"}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/a b\"}}"));
  EXPECT_EQ("<refused>", TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/a\\r\\nX: y\"}}"));
}

// A member whose text holds a line break would smuggle in a header line.
TEST(TreeToHttp, MembersThatCannotBeHeaderLinesAreSkipped) {
  EXPECT_EQ("GET / HTTP/1.1\r\nOk: 1\r\nContent-Length: 0\r\n\r\n",
            TextOf("{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/\",\"Evil\":\"a\\r\\nInjected: 1\",\"Bad:Name\":\"x\","
                   "\"Sp ace\":\"x\",\"\":\"x\",\"Ok\":\"1\",\"From\":{\"Email\":\"a\\nb\"}}}"));
}

// The table has 64 slots: a tree may fill 62, "Content-Type" and
// "Content-Length" always get theirs.
TEST(TreeToHttp, HeaderLinesBeyondTheTableAreDropped) {
  std::string sJson = "{\"Header\":{\"Code\":0";
  for (int i = 0; i < 70; ++i) sJson += ",\"H" + std::to_string(i) + "\":" + std::to_string(i);
  sJson += "},\"Data\":{\"A\":1}}";
  HttpMessage m;
  const std::string sText = TextOf(sJson.c_str(), &m);
  ASSERT_EQ(HTTP_MAX_HEADERS, m.nHeaderNum);
  EXPECT_STREQ("H61", m.tHeaders[HTTP_MAX_TREE_HEADERS - 1].pName);
  EXPECT_STREQ("Content-Type", m.tHeaders[HTTP_MAX_HEADERS - 2].pName);
  EXPECT_STREQ("Content-Length", m.tHeaders[HTTP_MAX_HEADERS - 1].pName);
  EXPECT_STREQ("7", m.tHeaders[HTTP_MAX_HEADERS - 1].pValue);
  EXPECT_EQ(std::string::npos, sText.find("H62"));
  Common_Http_Free(&m);
}

// Tree to HTTP and back through the receiving side gives the tree again,
// with the method in capitals and the version filled in.
TEST(TreeToHttp, RoundTripsThroughTheParser) {
  struct Case {
    const char* pszTree;
    const char* pszBack;
  } const aCases[] = {
      {"{\"Header\":{\"Code\":0,\"Connection\":\"keep-alive\"},\"Data\":{\"Timeout\":60,\"Uri\":\"/Update/Updating/"
       "1\",\"List\":[{\"Uri\":\"/Update\"},true,null,-1.25]}}",
       "{\"Header\":{\"Code\":200,\"Describe\":\"OK\",\"HttpVer\":\"HTTP/1.1\",\"Connection\":\"keep-alive\"},"
       "\"Data\":{\"Timeout\":60,\"Uri\":\"/Update/Updating/1\",\"List\":[{\"Uri\":\"/"
       "Update\"},true,null,-1.250000]}}"},
      {"{\"Header\":{\"Method\":\"post\",\"Uri\":\"/Update/Start\",\"SendType\":\"Broadcast\",\"From\":{\"Email\":"
       "\"e\"},\"Auth\":{\"Method\":1,\"UserName\":\"u\",\"Password\":\"p:w\"}},\"Data\":{\"Path\":\"\\\"q\\\"\"}}",
       "{\"Header\":{\"Method\":\"POST\",\"Uri\":\"/Update/Start\",\"HttpVer\":\"HTTP/1.1\",\"Auth\":{\"Method\":1,"
       "\"UserName\":\"u\",\"Password\":\"p:w\"},\"From\":{\"Email\":\"e\"},\"SendType\":\"Broadcast\"},\"Data\":"
       "{\"Path\":\"\\\"q\\\"\"}}"},
      {"{\"Header\":{\"Code\":-8,\"Describe\":\"No such session\"},\"Data\":{\"NoJsonData\":\"AAEC/w==\"}}",
       "{\"Header\":{\"Code\":404,\"Describe\":\"No such session\",\"HttpVer\":\"HTTP/1.1\"},\"Data\":{\"NoJsonData\":"
       "\"AAEC/w==\"}}"},
      {"{\"Header\":{\"Method\":\"Get\",\"Uri\":\"/Update/Discovery\"},\"Data\":\"text\"}",
       "{\"Header\":{\"Method\":\"GET\",\"Uri\":\"/Update/Discovery\",\"HttpVer\":\"HTTP/1.1\"},\"Data\":\"text\"}"},
  };
  for (const Case& c : aCases) EXPECT_EQ(c.pszBack, TreeOf(TextOf(c.pszTree))) << c.pszTree;
}

TEST(TreeToHttp, MissingArgumentsAndUsedRecords) {
  HttpMessage m;
  Common_Http_Init(&m);
  EXPECT_EQ(-1, Common_Http_Json2Http(nullptr, &m));
  JsonNode* pTree = Tree("{\"Header\":{\"Code\":0}}");
  EXPECT_EQ(-1, Common_Http_Json2Http(pTree, nullptr));
  // A record that holds a message is not filled again.
  ASSERT_EQ(0, Common_Http_Json2Http(pTree, &m));
  EXPECT_EQ(-1, Common_Http_Json2Http(pTree, &m));
  EXPECT_EQ(1, m.nHeaderNum);
  Common_Json_Delete(pTree);
  Common_Http_Free(&m);
}

// Allocation fails at the Nth request, for every N up to the number the
// whole round needs: each step reports its failure or carries on without the
// piece, and nothing is left allocated.
int g_nFailAt = 0, g_nAllocs = 0, g_nLive = 0;
void* FailingAlloc(long nSize, int, const char*, int) {
  if (++g_nAllocs == g_nFailAt) return nullptr;
  ++g_nLive;
  return malloc((size_t)nSize);
}
void CountingFree(void* p, const char*, int) {
  --g_nLive;
  free(p);
}

// Received, to a tree, back to a message and its text; "" when a step fails.
std::string Round(const std::string& sText) {
  std::string sOut;
  HttpMessage m, r;
  Common_Http_Init(&m);
  Common_Http_Init(&r);
  JsonNode* pTree = nullptr;
  if (Common_Http_Parse(sText.data(), (int)sText.size(), &m) == (int)sText.size() &&
      Common_Http_Http2Json(&m, &pTree) == 0 && Common_Http_Json2Http(pTree, &r) == 0) {
    int nLen = 0;
    const char* psz = Common_Http_Http2String(&r, &nLen);
    if (psz) sOut.assign(psz, nLen);
  }
  Common_Json_Delete(pTree);
  Common_Http_Free(&r);
  Common_Http_Free(&m);
  return sOut;
}

TEST(HttpMemory, ExhaustedMemoryAtAnyAllocationLeaksNothing) {
  Common_Log_Default();  // made now, so that no run counts it
  const std::string aTexts[] = {
      "PUT /Update/SetMac HTTP/1.1\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nFrom: ops\r\n"
      "X-Id: 7\r\nContent-Length: 2011\r\n\r\n{\"Data\":\"" +
          std::string(2000, 'm') + "\"}",
      "HTTP/1.1 200 OK\r\nAuthorization: Digest username=\"u\", realm=\"r\", nc=1\r\nReferer: x\r\n"
      "Content-Length: 5\r\n\r\nplain",
  };
  for (const std::string& sText : aTexts) {
    const std::string sWhole = Round(sText);
    ASSERT_FALSE(sWhole.empty());
    for (int nFailAt = 1;; ++nFailAt) {
      g_nAllocs = g_nLive = 0;
      g_nFailAt = nFailAt;
      Common_Mem_SetHooks(FailingAlloc, CountingFree);
      const std::string sOut = Round(sText);
      Common_Mem_SetHooks(nullptr, nullptr);
      ASSERT_EQ(0, g_nLive) << "failing allocation " << nFailAt;
      if (nFailAt > g_nAllocs) {
        EXPECT_EQ(sWhole, sOut);
        EXPECT_GT(nFailAt, 20);
        break;
      }
    }
  }
}

}  // namespace
