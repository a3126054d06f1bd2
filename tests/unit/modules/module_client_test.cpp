#include "modules/module_client.h"

#include <gtest/gtest.h>

#include "module_peer.h"

using modpeer::Header;
using modpeer::NowMs;
using modpeer::ReadRequest;
using modpeer::Reply;
using modpeer::Request;
using modpeer::ScriptedServer;
using modpeer::WriteAll;

namespace {

constexpr int kShortMs = 300;

// Exchanges sText with the peer on nPort; the reply's text, or "<failed>".
std::string Exchange(int nPort, const std::string& sText, int nTimeoutMs = kShortMs, int* pnExt = nullptr) {
  ModuleReplyText t = {nullptr, 0, 0};
  if (Update_Tcp_Exchange("127.0.0.1", nPort, sText.c_str(), (int)sText.size(), &t, nTimeoutMs) != 0) {
    EXPECT_EQ(nullptr, t.pBuf);
    return "<failed>";
  }
  EXPECT_EQ('\0', t.pBuf[t.nExtLen + t.nBodyLen]);
  if (pnExt) *pnExt = t.nExtLen;
  std::string s(t.pBuf + t.nExtLen);
  Update_Tcp_FreeReply(&t);
  EXPECT_EQ(nullptr, t.pBuf);
  return s;
}

}  // namespace

TEST(ModuleExchange, RequestGoesOutAsHeaderTextAndZeroByte) {
  const std::string sText(40, 'x');
  Request tReq;
  bool bRead = false;
  ScriptedServer tServer([&](int fd) {
    bRead = ReadRequest(fd, &tReq);
    WriteAll(fd, Reply("{\"Header\":{\"Code\":0}}"));
  });
  EXPECT_EQ("{\"Header\":{\"Code\":0}}", Exchange(tServer.Port(), sText));
  ASSERT_TRUE(bRead);
  const uint8_t aWant[kFrameHeaderSize] = {'q', 'a', 'r', 'n', 41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(aWant, tReq.aRaw.data(), kFrameHeaderSize));
  EXPECT_EQ(sText + '\0', tReq.sPayload);
}

TEST(ModuleExchange, BadArgumentsPrintHereAndOpenNothing) {
  struct {
    const char* pszAddress;
    int nPort;
  } const aCases[] = {{nullptr, 10009}, {"127.0.0.1", 65535}, {"127.0.0.1", -1}};
  for (const auto& c : aCases) {
    int fdBefore = dup(0);
    close(fdBefore);
    testing::internal::CaptureStdout();
    ModuleReplyText t = {nullptr, 0, 0};
    EXPECT_EQ(-1, Update_Tcp_Exchange(c.pszAddress, c.nPort, "{}", 2, &t, kShortMs));
    EXPECT_EQ("Here\n", testing::internal::GetCapturedStdout());
    int fdAfter = dup(0);  // no descriptor was left behind
    close(fdAfter);
    EXPECT_EQ(fdBefore, fdAfter);
  }
}

TEST(ModuleExchange, NothingListeningFailsWithinOneTimeout) {
  // A port that was bound for a moment and is free again: nobody listens.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, (struct sockaddr*)&a, sizeof(a)));
  socklen_t n = sizeof(a);
  getsockname(fd, (struct sockaddr*)&a, &n);
  close(fd);
  int64_t nStart = NowMs();
  EXPECT_EQ("<failed>", Exchange(ntohs(a.sin_port), "{}", 2000));
  EXPECT_LT(NowMs() - nStart, 2000);
}

TEST(ModuleExchange, UnparsableAddressFails) {
  ModuleReplyText t = {nullptr, 0, 0};
  EXPECT_EQ(-1, Update_Tcp_Exchange("camera.local", 10009, "{}", 2, &t, kShortMs));
  EXPECT_EQ(-1, Update_Tcp_Exchange("127.0.0.1", 10009, nullptr, 2, &t, kShortMs));
  EXPECT_EQ(nullptr, t.pBuf);
}

TEST(ModuleExchange, SilentPeerFailsAfterOneTimeout) {
  ScriptedServer tServer([](int fd) {
    Request tReq;
    ReadRequest(fd, &tReq);
    char c;
    modpeer::ReadAll(fd, &c, 1, 3000);  // until the client gives up
  });
  int64_t nStart = NowMs();
  EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", kShortMs));
  int64_t nTook = NowMs() - nStart;
  EXPECT_GE(nTook, kShortMs - 20);
  EXPECT_LT(nTook, 3 * kShortMs);
}

// Each gap is shorter than the time-out, so a slow reply still counts, even
// when the whole exchange takes several time-outs.
TEST(ModuleExchange, SlowAndOneByteAtATimeRepliesAreAssembled) {
  const std::string sFrame = Reply("{\"Data\":{\"A\":1}}");
  ScriptedServer tServer([&](int fd) {
    Request tReq;
    ReadRequest(fd, &tReq);
    usleep(150 * 1000);
    for (char c : sFrame) {
      WriteAll(fd, &c, 1);
      usleep(15 * 1000);
    }
  });
  int64_t nStart = NowMs();
  EXPECT_EQ("{\"Data\":{\"A\":1}}", Exchange(tServer.Port(), "{}", 200));
  EXPECT_GT(NowMs() - nStart, 400);  // longer than two time-outs in all
}

TEST(ModuleExchange, ExtensionBytesAreSkipped) {
  ScriptedServer tServer([](int fd) {
    Request tReq;
    ReadRequest(fd, &tReq);
    WriteAll(fd, Header(10, 12) + "EXTENSION!!!" + "{\"A\":123}" + '\0');
  });
  int nExt = -1;
  EXPECT_EQ("{\"A\":123}", Exchange(tServer.Port(), "{}", kShortMs, &nExt));
  EXPECT_EQ(12, nExt);
}

TEST(ModuleExchange, BadHeadersAndEarlyClosesFail) {
  struct {
    const char* pszCase;
    std::string sSent;
  } const aCases[] = {
      {"magic", Header(3, 0, "qarm") + "{}" + '\0'},
      {"HTTP", std::string("HTTP/1.1 200 OK\r\n\r\n{}")},
      {"length 0", Header(0) + "{}" + '\0'},
      {"length -1", Header(-1) + "{}" + '\0'},
      {"closed before anything", std::string()},
      {"closed inside the header", Header(3).substr(0, 9)},
      {"closed inside the body", Header(30) + "{\"Header\":"},
      {"closed inside the extension", Header(3, 8) + "EXT"},
  };
  for (const auto& c : aCases) {
    ScriptedServer tServer([&](int fd) {
      Request tReq;
      ReadRequest(fd, &tReq);
      WriteAll(fd, c.sSent);
    });
    int64_t nStart = NowMs();
    EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", 2000)) << c.pszCase;
    EXPECT_LT(NowMs() - nStart, 1500) << c.pszCase;  // failed at once, not by time-out
  }
}

// The announced length is judged before anything is allocated or read.
TEST(ModuleExchange, ReplyLengthIsBoundedOnBothSides) {
  {
    ScriptedServer tServer([](int fd) {
      Request tReq;
      ReadRequest(fd, &tReq);
      WriteAll(fd, Header(kModuleReplyMaxBody + 1));
      char c;
      modpeer::ReadAll(fd, &c, 1, 3000);
    });
    int64_t nStart = NowMs();
    EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", 2000));
    EXPECT_LT(NowMs() - nStart, 1500);
  }
  {
    ScriptedServer tServer([](int fd) {
      Request tReq;
      ReadRequest(fd, &tReq);
      WriteAll(fd, Header(INT32_MAX));
    });
    EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", 2000));
  }
  {
    std::string sText = "\"" + std::string(kModuleReplyMaxBody - 3, 'y') + "\"";  // with its zero: the bound
    ScriptedServer tServer([&](int fd) {
      Request tReq;
      ReadRequest(fd, &tReq);
      WriteAll(fd, Reply(sText));
    });
    EXPECT_EQ(sText, Exchange(tServer.Port(), "{}", 2000));
  }
}

// A peer that hangs up while a large request is still going out gives an
// error, not a signal that would end the process.
TEST(ModuleExchange, PeerClosingDuringSendFailsWithoutSignal) {
  std::string sBig(8 << 20, 'z');
  ScriptedServer tServer([](int fd) {
    struct linger t = {1, 0};  // reset at once
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &t, sizeof(t));
  });
  EXPECT_EQ("<failed>", Exchange(tServer.Port(), sBig, 2000));
}
