// The codec against a real peer: curl on loopback (the sandbox's own network
// namespace) sends requests that the codec receives, and takes the replies
// that the codec writes from trees.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/memory.h"
#include "message/http.h"
#include "message/json_path.h"
#include "tests/support/deadline.h"

extern char** environ;

namespace {

// Every wait for curl (its connection, its request, its reading the reply).
const int kWaitMs = (int)testsupport::HangGuardMs();

// A listener on an ephemeral loopback port.
class CurlPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    m_nListen = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(m_nListen, 0);
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(m_nListen, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)));
    ASSERT_EQ(0, listen(m_nListen, 4));
    socklen_t nLen = sizeof(tAddr);
    ASSERT_EQ(0, getsockname(m_nListen, reinterpret_cast<sockaddr*>(&tAddr), &nLen));
    m_sBase = "http://127.0.0.1:" + std::to_string(ntohs(tAddr.sin_port));
  }
  void TearDown() override {
    if (m_nListen >= 0) close(m_nListen);
  }

  // Starts curl with the arguments; its standard output goes to a pipe.
  void StartCurl(std::vector<std::string> aArgs) {
    const std::string sMaxTime = std::to_string(kWaitMs / 1000);
    aArgs.insert(aArgs.begin(), {"curl", "--silent", "--show-error", "--max-time", sMaxTime, "--noproxy", "*"});
    std::vector<char*> aArgv;
    for (std::string& s : aArgs) aArgv.push_back(&s[0]);
    aArgv.push_back(nullptr);
    int aPipe[2];
    ASSERT_EQ(0, pipe(aPipe));
    posix_spawn_file_actions_t tActions;
    posix_spawn_file_actions_init(&tActions);
    posix_spawn_file_actions_adddup2(&tActions, aPipe[1], 1);
    posix_spawn_file_actions_addclose(&tActions, aPipe[0]);
    ASSERT_EQ(0, posix_spawnp(&m_nCurl, "curl", &tActions, nullptr, aArgv.data(), environ));
    posix_spawn_file_actions_destroy(&tActions);
    close(aPipe[1]);
    m_nCurlOut = aPipe[0];
  }

  // Waits for curl to end; returns its exit status and output.
  int FinishCurl(std::string* psOut) {
    char aBuf[4096];
    ssize_t n;
    while ((n = read(m_nCurlOut, aBuf, sizeof(aBuf))) > 0) psOut->append(aBuf, n);
    close(m_nCurlOut);
    int nStatus = -1;
    waitpid(m_nCurl, &nStatus, 0);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }

  // Accepts one connection and receives one request as the server does:
  // Common_Http_Recv whenever the socket is readable, until complete.
  int ReceiveRequest(HttpMessage* pMsg) {
    pollfd tPoll{m_nListen, POLLIN, 0};
    if (poll(&tPoll, 1, kWaitMs) != 1) return -1;
    const int nSock = accept(m_nListen, nullptr, nullptr);
    if (nSock < 0) return -1;
    fcntl(nSock, F_SETFL, fcntl(nSock, F_GETFL) | O_NONBLOCK);
    Common_Http_Init(pMsg);
    const int64_t nEnd = Common_GetTickMs() + kWaitMs;
    while (pMsg->nState != HTTP_STATE_COMPLETE && Common_GetTickMs() < nEnd) {
      pollfd tData{nSock, POLLIN, 0};
      if (poll(&tData, 1, 100) == 1 && Common_Http_Recv(nSock, pMsg) < 0) break;
    }
    if (pMsg->nState != HTTP_STATE_COMPLETE) {
      close(nSock);
      return -1;
    }
    return nSock;
  }

  // Sends the reply written from a tree, as the server does.
  void Reply(int nSock, const char* pszTree) {
    JsonNode* pTree = Common_Json_Parse(pszTree, nullptr, nullptr);
    ASSERT_NE(nullptr, pTree);
    HttpMessage tReply;
    Common_Http_Init(&tReply);
    ASSERT_EQ(0, Common_Http_Json2Http(pTree, &tReply));
    const int64_t nEnd = Common_GetTickMs() + kWaitMs;
    while (tReply.nState != HTTP_STATE_COMPLETE && Common_GetTickMs() < nEnd) {
      ASSERT_EQ(0, Common_Http_Send(nSock, &tReply));
      if (tReply.nState != HTTP_STATE_COMPLETE) {
        pollfd tOut{nSock, POLLOUT, 0};
        poll(&tOut, 1, 100);
      }
    }
    EXPECT_EQ(HTTP_STATE_COMPLETE, tReply.nState);
    Common_Http_Free(&tReply);
    Common_Json_Delete(pTree);
    close(nSock);
  }

  static std::string Text(JsonNode* pTree, const char* pszPath) {
    const char* psz = nullptr;
    Common_Json_GetItemValue(pTree, -1, pszPath, nullptr, &psz, nullptr, nullptr);
    return psz ? psz : "<none>";
  }
  static int Integer(JsonNode* pTree, const char* pszPath) {
    int n = -12345;
    Common_Json_GetItemValue(pTree, -1, pszPath, nullptr, nullptr, &n, nullptr);
    return n;
  }

  int m_nListen = -1;
  std::string m_sBase;
  pid_t m_nCurl = -1;
  int m_nCurlOut = -1;
};

TEST_F(CurlPeer, PostWithBasicAuthorizationAndJsonReply) {
  StartCurl({"--user", "admin:se:cret", "--header", "Content-Type: application/json", "--data",
             "{\"TransMode\":2,\"FilePath\":\"fw.bin\"}", "--write-out", "\n%{http_code}", m_sBase + "/Update/Start"});
  HttpMessage tRequest;
  const int nSock = ReceiveRequest(&tRequest);
  ASSERT_GE(nSock, 0);
  JsonNode* pTree = nullptr;
  ASSERT_EQ(0, Common_Http_Http2Json(&tRequest, &pTree));
  EXPECT_EQ("POST", Text(pTree, "Header/Method"));
  EXPECT_EQ("/Update/Start", Text(pTree, "Header/Uri"));
  EXPECT_EQ("HTTP/1.1", Text(pTree, "Header/HttpVer"));
  EXPECT_EQ(1, Integer(pTree, "Header/Auth/Method"));
  EXPECT_EQ("admin", Text(pTree, "Header/Auth/UserName"));
  EXPECT_EQ("se:cret", Text(pTree, "Header/Auth/Password"));
  EXPECT_EQ(2, Integer(pTree, "Data/TransMode"));
  EXPECT_EQ("fw.bin", Text(pTree, "Data/FilePath"));
  EXPECT_EQ(nullptr, Common_Json_GetItem(pTree, -1, "Header/Content-Length"));
  Common_Json_Delete(pTree);
  Common_Http_Free(&tRequest);
  Reply(nSock, "{\"Header\":{\"Code\":0},\"Data\":{\"Timeout\":60,\"Uri\":\"/Update/Updating/1\"}}");
  std::string sOut;
  EXPECT_EQ(0, FinishCurl(&sOut));
  EXPECT_EQ("{\"Timeout\":60,\"Uri\":\"/Update/Updating/1\"}\n200", sOut);
}

TEST_F(CurlPeer, ErrorCodesAndPlainBodiesReachCurl) {
  StartCurl({"--write-out", "\n%{http_code} %{content_type}", m_sBase + "/Update/Updating/9"});
  HttpMessage tRequest;
  const int nSock = ReceiveRequest(&tRequest);
  ASSERT_GE(nSock, 0);
  EXPECT_STREQ("GET", tRequest.pMethod);
  EXPECT_STREQ("/Update/Updating/9", tRequest.pUri);
  Common_Http_Free(&tRequest);
  // "aGVsbG8=" is "hello".
  Reply(nSock, "{\"Header\":{\"Code\":-8},\"Data\":{\"NoJsonData\":\"aGVsbG8=\"}}");
  std::string sOut;
  EXPECT_EQ(0, FinishCurl(&sOut));
  EXPECT_EQ("hello\n404 text/plain; charset=UTF-8", sOut);
}

// curl answers the challenge with the Digest fields, which land in the tree.
TEST_F(CurlPeer, DigestAuthorizationFromCurl) {
  StartCurl({"--digest", "--user", "admin:pw", "--write-out", "\n%{http_code}", m_sBase + "/Update"});
  HttpMessage tRequest;
  int nSock = ReceiveRequest(&tRequest);
  ASSERT_GE(nSock, 0);
  Common_Http_Free(&tRequest);
  Reply(nSock,
        "{\"Header\":{\"Code\":401,\"Connection\":\"close\",\"WWW-Authenticate\":\"Digest realm=\\\"cam\\\", "
        "nonce=\\\"5d41402abc4b2a76\\\", opaque=\\\"op1\\\", qop=\\\"auth\\\"\"}}");
  nSock = ReceiveRequest(&tRequest);
  ASSERT_GE(nSock, 0);
  JsonNode* pTree = nullptr;
  ASSERT_EQ(0, Common_Http_Http2Json(&tRequest, &pTree));
  EXPECT_EQ(2, Integer(pTree, "Header/Auth/Method"));
  EXPECT_EQ("admin", Text(pTree, "Header/Auth/UserName"));
  EXPECT_EQ("cam", Text(pTree, "Header/Auth/Digest/Realm"));
  EXPECT_EQ("5d41402abc4b2a76", Text(pTree, "Header/Auth/Digest/Nonce"));
  EXPECT_EQ("/Update", Text(pTree, "Header/Auth/Digest/Uri"));
  EXPECT_EQ("op1", Text(pTree, "Header/Auth/Digest/Opaque"));
  EXPECT_EQ("auth", Text(pTree, "Header/Auth/Digest/Qop"));
  EXPECT_EQ("00000001", Text(pTree, "Header/Auth/Digest/Nc"));
  EXPECT_NE("<none>", Text(pTree, "Header/Auth/Digest/Cnonce"));
  EXPECT_NE(Text(pTree, "Header/Auth/Digest/Cnonce"), Text(pTree, "Header/Auth/Digest/Nonce"));
  EXPECT_EQ(32u, Text(pTree, "Header/Auth/Digest/Response").size());
  Common_Json_Delete(pTree);
  Common_Http_Free(&tRequest);
  Reply(nSock, "{\"Header\":{\"Code\":0}}");
  std::string sOut;
  EXPECT_EQ(0, FinishCurl(&sOut));
  EXPECT_EQ("\n200", sOut);
}

}  // namespace
