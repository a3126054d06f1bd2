#include "device/module_client.h"

#include <gtest/gtest.h>

#include "message/json_path.h"
#include "module_peer.h"
#include "tests/support/deadline.h"

using modpeer::Header;
using modpeer::NowMs;
using modpeer::ReadRequest;
using modpeer::Reply;
using modpeer::Request;
using modpeer::ScriptedServer;
using modpeer::WriteAll;

namespace {

constexpr int kShortMs = 300;
// The time-out of an exchange that must not end by its time-out: a result
// before it is the exchange's own. Peers that must not end an exchange
// themselves hold their side as long.
const int kGuardMs = (int)testsupport::HangGuardMs();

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
  struct sockaddr_in a = modpeer::LoopbackAddr(0);
  ASSERT_EQ(0, bind(fd, (struct sockaddr*)&a, sizeof(a)));
  socklen_t n = sizeof(a);
  getsockname(fd, (struct sockaddr*)&a, &n);
  close(fd);
  int64_t nStart = NowMs();
  EXPECT_EQ("<failed>", Exchange(ntohs(a.sin_port), "{}", kGuardMs));
  EXPECT_LT(NowMs() - nStart, kGuardMs);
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
    modpeer::ReadAll(fd, &c, 1, kGuardMs);  // until the client gives up
  });
  int64_t nStart = NowMs();
  EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", kShortMs));
  int64_t nTook = NowMs() - nStart;
  EXPECT_GE(nTook, kShortMs - 20);
  EXPECT_LT(nTook, kGuardMs);  // its own time-out, not the peer's close
}

// Each gap is shorter than the time-out, so a slow reply still counts, even
// when the whole exchange takes several time-outs. A loaded machine can hold
// the peer for longer than a time-out between two bytes; a run with such a
// gap proves nothing and is made again.
TEST(ModuleExchange, SlowAndOneByteAtATimeRepliesAreAssembled) {
  constexpr int kTimeoutMs = 250;
  constexpr int kGapMs = 20;
  const std::string sFrame = Reply("{\"Data\":{\"A\":1}}");  // 34 bytes
  int64_t nEnd = NowMs() + kGuardMs;
  for (int nRuns = 1;; nRuns++) {
    int64_t nLongestGap = 0;
    std::string sGot;
    int64_t nTook = 0;
    {
      ScriptedServer tServer([&](int fd) {
        Request tReq;
        ReadRequest(fd, &tReq);
        int64_t nLast = NowMs();
        usleep(5 * kGapMs * 1000);
        for (char c : sFrame) {
          nLongestGap = std::max(nLongestGap, NowMs() - nLast);
          nLast = NowMs();
          if (!WriteAll(fd, &c, 1)) break;
          usleep(kGapMs * 1000);
        }
      });
      int64_t nStart = NowMs();
      sGot = Exchange(tServer.Port(), "{}", kTimeoutMs);
      nTook = NowMs() - nStart;
    }  // the peer's thread has ended: its gaps are known
    // A gap shorter than the time-out by a margin for measuring it.
    if (nLongestGap < kTimeoutMs * 4 / 5 || NowMs() >= nEnd) {
      ASSERT_LT(nLongestGap, kTimeoutMs * 4 / 5) << "each of " << nRuns << " runs had a gap near the time-out";
      EXPECT_EQ("{\"Data\":{\"A\":1}}", sGot);
      EXPECT_GT(nTook, 2 * kTimeoutMs);  // longer than two time-outs in all
      break;
    }
  }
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
    EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", kGuardMs)) << c.pszCase;
    EXPECT_LT(NowMs() - nStart, kGuardMs) << c.pszCase;  // failed at once, not by time-out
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
      modpeer::ReadAll(fd, &c, 1, kGuardMs);  // until the client gives up
    });
    int64_t nStart = NowMs();
    EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", kGuardMs));
    EXPECT_LT(NowMs() - nStart, kGuardMs);  // at the header, not by time-out
  }
  {
    ScriptedServer tServer([](int fd) {
      Request tReq;
      ReadRequest(fd, &tReq);
      WriteAll(fd, Header(INT32_MAX));
    });
    EXPECT_EQ("<failed>", Exchange(tServer.Port(), "{}", kGuardMs));
  }
  {
    std::string sText = "\"" + std::string(kModuleReplyMaxBody - 3, 'y') + "\"";  // with its zero: the bound
    ScriptedServer tServer([&](int fd) {
      Request tReq;
      ReadRequest(fd, &tReq);
      WriteAll(fd, Reply(sText));
    });
    EXPECT_EQ(sText, Exchange(tServer.Port(), "{}", kGuardMs));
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

// --- The JSON exchange, against the module simulator and scripted peers ---

using modpeer::Simulator;

namespace {

JsonNode* NewRequest(const char* pszUri, const char* pszMethod) {
  JsonNode* p = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  Common_Json_SetAttrValue(p, -1, "Header", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(p, -1, "Header/Uri", JSON_STRING, 0, pszUri, 0);
  Common_Json_SetAttrValue(p, -1, "Header/Method", JSON_STRING, 0, pszMethod, 0);
  return p;
}

std::string Text(const JsonNode* p) {
  char* psz = Common_Json_PrintUnformatted(p, nullptr);
  std::string s = psz ? psz : "<none>";
  Common_Mem_Free(psz, __func__, __LINE__);
  return s;
}

// A reply variable that failures must leave alone.
JsonNode* const kUntouched = reinterpret_cast<JsonNode*>(0x1);

}  // namespace

TEST(ModuleRequire, AsksTheSimulatorAndLeavesTheRequestAsItWas) {
  Simulator tSim({"--set", "Version/SerialNumber=SN-REQUIRE-1"});
  ASSERT_TRUE(tSim.Ready());
  JsonNode* pReq = NewRequest("/Core/Version", "Get");
  const std::string sBefore = Text(pReq);
  JsonNode* pReply = nullptr;
  ASSERT_EQ(0, Update_Tcp_Require(kModuleAddress, kModulePort, pReq, &pReply, kModuleTimeoutMs));
  EXPECT_EQ(sBefore, Text(pReq));
  int nCode = -1;
  const char* pszSerial = nullptr;
  Common_Json_GetItemValue(pReply, -1, "/Header/Code", nullptr, nullptr, &nCode, nullptr);
  Common_Json_GetItemValue(pReply, -1, "/Data/SerialNumber", nullptr, &pszSerial, nullptr, nullptr);
  EXPECT_EQ(0, nCode);
  EXPECT_STREQ("SN-REQUIRE-1", pszSerial);
  Common_Json_Delete(pReply);
  // Without a reply variable the reply is parsed and dropped (ASan sees no leak).
  EXPECT_EQ(0, Update_Tcp_Require(kModuleAddress, kModulePort, pReq, nullptr, kModuleTimeoutMs));
  Common_Json_Delete(pReq);
}

// Each misbehaviour of the simulator against what the client must make of it.
// A time-out of 0 stands for the hang guard: the result must then come
// before it, from the reply or the fault. Every result comes before the
// guard, so that one that comes from a time-out came from the client's own.
TEST(ModuleRequire, SimulatorFaultsGiveTheirResult) {
  const std::string sLater = std::to_string(kGuardMs);  // a reply due after the guard
  struct {
    std::vector<std::string> aArgs;
    int nTimeoutMs;
    int nResult;
    int64_t nMinMs;
  } const aCases[] = {
      {{}, 0, 0, 0},
      {{"--silent"}, 300, -1, 280},
      {{"--delay", "150"}, 0, 0, 140},
      {{"--delay", sLater}, 300, -1, 280},
      {{"--drip", "5"}, 0, 0, 400},  // ~90 bytes, each gap far below the time-out
      {{"--garbage"}, 0, -1, 0},
      {{"--bad-json"}, 0, -1, 0},
      {{"--oversize"}, 0, -1, 0},
      {{"--close-early", "request"}, 0, -1, 0},
      {{"--close-early", "header"}, 0, -1, 0},
      {{"--close-early", "body"}, 0, -1, 0},
      {{"--code", "500"}, 0, 0, 0},  // a refusal is still a reply
      {{"--only", "/Core/Version", "--silent"}, 0, 0, 0},
  };
  for (const auto& c : aCases) {
    std::string sCase;
    for (const auto& s : c.aArgs) sCase += s + " ";
    Simulator tSim(c.aArgs);
    ASSERT_TRUE(tSim.Ready()) << sCase;
    JsonNode* pReq = NewRequest("/Onvif/Port", "Get");
    JsonNode* pReply = kUntouched;
    int nTimeoutMs = c.nTimeoutMs > 0 ? c.nTimeoutMs : kGuardMs;
    int64_t nStart = NowMs();
    EXPECT_EQ(c.nResult, Update_Tcp_Require(kModuleAddress, kModulePort, pReq, &pReply, nTimeoutMs)) << sCase;
    int64_t nTook = NowMs() - nStart;
    EXPECT_GE(nTook, c.nMinMs) << sCase;
    EXPECT_LT(nTook, kGuardMs) << sCase;
    if (c.nResult == 0) {
      ASSERT_NE(kUntouched, pReply) << sCase;
      EXPECT_NE(nullptr, Common_Json_GetItem(pReply, -1, "/Header/Code")) << sCase;
      Common_Json_Delete(pReply);
    } else {
      EXPECT_EQ(kUntouched, pReply) << sCase;
    }
    Common_Json_Delete(pReq);
  }
}

TEST(ModuleRequire, UnparsableReplyTextFailsAndWritesNothing) {
  for (const char* pszText : {"", "not json", "{\"Header\":"}) {
    ScriptedServer tServer([&](int fd) {
      Request tReq;
      ReadRequest(fd, &tReq);
      WriteAll(fd, Reply(pszText));
    });
    JsonNode* pReq = NewRequest("/Core/Version", "Get");
    JsonNode* pReply = kUntouched;
    EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", tServer.Port(), pReq, &pReply, 1000)) << pszText;
    EXPECT_EQ(kUntouched, pReply);
    Common_Json_Delete(pReq);
  }
}

TEST(ModuleRequire, NoRequestOrBadArgumentsFail) {
  JsonNode* pReply = kUntouched;
  EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", 10009, nullptr, &pReply, 100));
  JsonNode* pReq = NewRequest("/Core/Version", "Get");
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Update_Tcp_Require(nullptr, 10009, pReq, &pReply, 100));
  EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", 65535, pReq, &pReply, 100));
  EXPECT_EQ("Here\nHere\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(kUntouched, pReply);
  Common_Json_Delete(pReq);
}

// The simulator serves many clients at once, one request per connection:
// each answer is late by kDelayMs, and all of them together are late by far
// less than half of what one after another would be.
TEST(ModuleRequire, SimulatorServesManyConnectionsAtOnce) {
  constexpr int kDelayMs = 1000;
  Simulator tSim({"--delay", std::to_string(kDelayMs)});
  ASSERT_TRUE(tSim.Ready());
  constexpr int kClients = 64;
  std::atomic<int> nOk{0};
  std::vector<std::thread> aThreads;
  int64_t nStart = NowMs();
  for (int i = 0; i < kClients; ++i) {
    aThreads.emplace_back([&] {
      JsonNode* pReq = NewRequest("/Webserver/Port", "Get");
      JsonNode* pReply = nullptr;
      int nPort = -1;
      if (Update_Tcp_Require(kModuleAddress, kModulePort, pReq, &pReply, kGuardMs) == 0) {
        Common_Json_GetItemValue(pReply, -1, "/Data/HttpPort", nullptr, nullptr, &nPort, nullptr);
      }
      if (nPort == 80) ++nOk;
      Common_Json_Delete(pReply);
      Common_Json_Delete(pReq);
    });
  }
  for (auto& t : aThreads) t.join();
  EXPECT_EQ(kClients, nOk.load());
  EXPECT_LT(NowMs() - nStart, kClients / 2 * kDelayMs);
}

// The simulator takes requests of up to 64 KiB of payload and drops longer ones.
TEST(ModuleRequire, SimulatorBoundsTheRequestSize) {
  Simulator tSim;
  ASSERT_TRUE(tSim.Ready());
  for (int nPayload : {64 * 1024, 64 * 1024 + 1}) {
    JsonNode* pReq = NewRequest("/Core/Version", "Get");
    // {"Header":{...},"Pad":"xxx"} with its zero byte makes nPayload bytes.
    std::string sPad;
    std::string sBase = Text(pReq);
    size_t nFixed = sBase.size() + std::string(",\"Pad\":\"\"").size() + 1;
    sPad.assign((size_t)nPayload - nFixed, 'x');
    Common_Json_SetAttrValue(pReq, -1, "Pad", JSON_STRING, 0, sPad.c_str(), 0);
    ASSERT_EQ((size_t)nPayload, Text(pReq).size() + 1);
    JsonNode* pReply = nullptr;
    int nResult = Update_Tcp_Require(kModuleAddress, kModulePort, pReq, &pReply, kGuardMs);
    EXPECT_EQ(nPayload <= 64 * 1024 ? 0 : -1, nResult) << nPayload;
    Common_Json_Delete(pReply);
    Common_Json_Delete(pReq);
  }
}

TEST(ModuleSimulator, CommandLineIsCheckedAndDocumented) {
  std::string sOut;
  EXPECT_EQ(0, modpeer::RunSimulator({"--help"}, &sOut));
  for (const char* pszOption :
       {"--identity", "--print-identity", "--set", "--set-int", "--address", "--port", "--log", "--only", "--code",
        "--silent", "--delay", "--drip", "--garbage", "--bad-json", "--oversize", "--close-early"}) {
    EXPECT_NE(std::string::npos, sOut.find(std::string("  ") + pszOption + " ")) << pszOption;
  }
  // The built-in identity is a document of the identity file's layout.
  EXPECT_EQ(0, modpeer::RunSimulator({"--print-identity"}, &sOut));
  JsonNode* pIdentity = Common_Json_Parse(sOut.c_str(), nullptr, nullptr);
  for (const char* pszSection : {"Version", "Webserver", "Onvif", "Rtsp", "Network/eth0"}) {
    EXPECT_NE(nullptr, Common_Json_GetItem(pIdentity, -1, pszSection)) << pszSection;
  }
  Common_Json_Delete(pIdentity);
  struct {
    std::vector<std::string> aArgs;
    int nStatus;
  } const aBad[] = {
      {{"--bogus"}, 2},
      {{"--delay"}, 2},
      {{"--delay", "-5"}, 2},
      {{"--port", "70000"}, 2},
      {{"--close-early", "later"}, 2},
      {{"--set", "no-equals-sign"}, 2},
      {{"--set", "NoSuchSection/Key=1"}, 1},
      {{"--set-int", "Webserver/HttpPort=eighty"}, 1},
      {{"--identity", "/nonexistent/identity.json"}, 1},
      {{"--address", "localhost"}, 1},
  };
  for (const auto& c : aBad) EXPECT_EQ(c.nStatus, modpeer::RunSimulator(c.aArgs, &sOut)) << c.aArgs[0];
}

TEST(ModuleSimulator, ListensWhereItIsTold) {
  // Another loopback address of the namespace, another port.
  Simulator tSim({"--address", "127.0.0.2", "--port", "10010"}, 10010, "127.0.0.2");
  ASSERT_TRUE(tSim.Ready());
  JsonNode* pReq = NewRequest("/Onvif/Port", "Get");
  EXPECT_EQ(0, Update_Tcp_Require("127.0.0.2", 10010, pReq, nullptr, kGuardMs));
  EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", 10010, pReq, nullptr, 1000));
  EXPECT_EQ(-1, Update_Tcp_Require("127.0.0.1", 10009, pReq, nullptr, 1000));
  Common_Json_Delete(pReq);
}

// Broken clients cost the simulator nothing: each is dropped or refused and
// the next request is served as usual.
TEST(ModuleSimulator, SurvivesBrokenClients) {
  Simulator tSim;
  ASSERT_TRUE(tSim.Ready());
  const std::string aSent[] = {
      "GET / HTTP/1.1\r\n\r\n",
      Header(0),
      Header(-7),
      Header(INT32_MAX),
      Header(40).substr(0, 7),
      Header(40) + "{\"Header\":",
      Reply("not json"),
      Reply("[1,2,3]"),
      Reply("{\"Header\":{\"Uri\":7,\"Method\":[]}}"),
      Reply("{\"Header\":{\"Uri\":\"/Network/Functions/ModifyMac\",\"Method\":\"Put\"},\"Data\":{\"MacInfo\":{}}}"),
      Header(6, 255) + std::string(255, 'e') + "{\"a\":1}",
  };
  for (const std::string& s : aSent) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = modpeer::LoopbackAddr(10009);
    ASSERT_EQ(0, connect(fd, (struct sockaddr*)&a, sizeof(a)));
    WriteAll(fd, s);
    shutdown(fd, SHUT_WR);
    // Whatever comes back, until it closes: dropped, not kept waiting.
    std::string sBack;
    char c;
    while (modpeer::ReadAll(fd, &c, 1)) sBack.push_back(c);
    EXPECT_EQ(0, recv(fd, &c, 1, MSG_DONTWAIT)) << s.substr(0, 20) << ": not closed";
    close(fd);
  }
  JsonNode* pReq = NewRequest("/Core/Version", "Get");
  JsonNode* pReply = nullptr;
  ASSERT_EQ(0, Update_Tcp_Require(kModuleAddress, kModulePort, pReq, &pReply, kGuardMs));
  int nCode = -1;
  Common_Json_GetItemValue(pReply, -1, "/Header/Code", nullptr, nullptr, &nCode, nullptr);
  EXPECT_EQ(0, nCode);
  Common_Json_Delete(pReply);
  Common_Json_Delete(pReq);
}
