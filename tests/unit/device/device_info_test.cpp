#include "device/device_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/clock.h"
#include "device/module_client.h"
#include "message/json_path.h"
#include "module_peer.h"

using modpeer::ScriptedModule;
using modpeer::Simulator;

namespace {

// The monotonic clock as the tests set it; every other clock is the real one.
std::atomic<int64_t> g_nFakeSec{1000};
const Common_ClockOs* g_pRealOs = nullptr;
int FakeClockGettime(clockid_t nClock, struct timespec* pTs) {
  if (nClock != CLOCK_MONOTONIC) return g_pRealOs->pfnClockGettime(nClock, pTs);
  pTs->tv_sec = (time_t)g_nFakeSec.load();
  pTs->tv_nsec = 0;
  return 0;
}
Common_ClockOs g_tFakeOs;

class DeviceInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, DeviceInfo_Init());
    g_pRealOs = Common_Clock_SetOs(nullptr);
    g_tFakeOs = *g_pRealOs;
    g_tFakeOs.pfnClockGettime = FakeClockGettime;
    Common_Clock_SetOs(&g_tFakeOs);
    g_nFakeSec = 1000;
  }
  void TearDown() override {
    Common_Clock_SetOs(nullptr);
    DeviceInfo_Reset();  // releases the texts, so the leak checker stays quiet
  }
};

std::string Ok(const std::string& sData) { return "{\"Header\":{\"Code\":0},\"Data\":" + sData + "}"; }

// A module that answers every request with the next text of the list (the
// last one again when the list is used up).
std::function<std::string(const std::string&)> Replies(std::vector<std::string> aReplies) {
  auto pNext = std::make_shared<size_t>(0);
  return [aReplies, pNext](const std::string&) {
    size_t i = *pNext < aReplies.size() ? (*pNext)++ : aReplies.size() - 1;
    return aReplies[i];
  };
}

std::string Str(const char* psz) { return psz ? psz : "<none>"; }

}  // namespace

TEST_F(DeviceInfoTest, InitStartsEverythingEmptyAndKeepsTheLock) {
  EXPECT_NE(nullptr, g_hVersionLock);
  Common_LockHandle hBefore = g_hVersionLock;
  g_tDeviceInfo.nSvnNumber = 7;
  g_tModulePorts.nOnvifPort = 8899;
  g_bVersionLoaded = 1;
  EXPECT_EQ(0, DeviceInfo_Init());
  EXPECT_EQ(hBefore, g_hVersionLock);
  EXPECT_EQ(0, g_tDeviceInfo.nSvnNumber);
  EXPECT_EQ(nullptr, g_tDeviceInfo.szDeviceName);
  EXPECT_EQ(0, g_bVersionLoaded);
  const int32_t* pPorts = &g_tModulePorts.nHttpPort;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(kPortUnknown, pPorts[i]) << i;
}

// The whole identity of the simulator, key by key, with one value overridden.
TEST_F(DeviceInfoTest, LoadVersionStoresEveryMemberFromTheCoreModule) {
  Simulator tSim({"--set", "Version/SerialNumber=SN-0042", "--set-int", "Version/IsOfDome=1"});
  ASSERT_TRUE(tSim.Ready());
  EXPECT_EQ(0, LoadVersion(1));
  Common_LockGuard tGuard(g_hVersionLock);
  const DeviceInfo& t = g_tDeviceInfo;
  EXPECT_EQ(1, g_bVersionLoaded);
  EXPECT_EQ("SN-0042", Str(t.szSerialNumber));
  EXPECT_EQ(1, t.nIsOfDome);
  EXPECT_EQ(1, t.nIsOfIr);
  EXPECT_EQ(4096, t.nSvnNumber);
  EXPECT_EQ("IPCamera", Str(t.szDeviceName));
  EXPECT_EQ("CSN0000000001", Str(t.szCustomerSN));
  EXPECT_EQ("NC-SW", Str(t.szSoftwareModel));
  EXPECT_EQ("HW1.0", Str(t.szHardVersion));
  const char* const aTexts[] = {t.szDeviceName,   t.szProductName, t.szDeviceType,   t.szDeviceModel, t.szWeb,
                                t.szTel,          t.szCopyright,   t.szManufacturer, t.szBrand,       t.szCountry,
                                t.szCity,         t.szCustomer,    t.szSensorModel,  t.szVersion,     t.szHardVersion,
                                t.szBuildDate,    t.szProductDate, t.szSerialNumber, t.szHardware,    t.szUUID,
                                t.szAuthMethod,   t.szLensDrvType, t.szLensType,     t.szIrisType,    t.szCustomerSN,
                                t.szSoftwareModel};
  for (const char* psz : aTexts) EXPECT_NE(nullptr, psz);
}

// The rule a customer serial number change uses to update the record at once.
TEST_F(DeviceInfoTest, ReplaceTextKeepsAnEqualTextInPlace) {
  Common_LockGuard tGuard(g_hVersionLock);
  char*& pszHeld = g_tDeviceInfo.szCustomerSN;
  EXPECT_EQ(0, DeviceInfo_ReplaceText(&pszHeld, nullptr));
  EXPECT_EQ(nullptr, pszHeld);
  EXPECT_EQ(1, DeviceInfo_ReplaceText(&pszHeld, ""));
  EXPECT_EQ("", Str(pszHeld));
  EXPECT_EQ(1, DeviceInfo_ReplaceText(&pszHeld, "C1"));
  const char* pszBefore = pszHeld;
  EXPECT_EQ(0, DeviceInfo_ReplaceText(&pszHeld, "C1"));
  EXPECT_EQ(pszBefore, pszHeld);
  EXPECT_EQ(1, DeviceInfo_ReplaceText(&pszHeld, "c1"));  // case counts
  EXPECT_EQ("c1", Str(pszHeld));
  EXPECT_EQ(0, DeviceInfo_ReplaceText(&pszHeld, nullptr));
  EXPECT_EQ("c1", Str(pszHeld));
}

TEST_F(DeviceInfoTest, QueriesGoOutAtMostOnceInTenSecondsUnlessForced) {
  ScriptedModule tModule(Replies({Ok("{\"DeviceName\":\"A\",\"HttpPort\":80,\"OnvifPort\":1,\"Rtsp\":{}}")}));
  EXPECT_EQ(0, LoadVersion(0));
  EXPECT_EQ(1u, tModule.Count());
  g_nFakeSec = 1005;
  EXPECT_EQ(0, LoadVersion(0));
  EXPECT_EQ(1u, tModule.Count());
  EXPECT_EQ(0, LoadVersion(1));  // forced: goes out, and counts as the last attempt
  EXPECT_EQ(2u, tModule.Count());
  g_nFakeSec = 1014;
  LoadVersion(0);
  EXPECT_EQ(2u, tModule.Count());
  g_nFakeSec = 1015;
  LoadVersion(0);
  EXPECT_EQ(3u, tModule.Count());

  // Each port query keeps its own pacing.
  for (int (*pfn)(void) : {LoadWebPort, LoadOnvifPort, LoadRtspAttr}) {
    size_t n = tModule.Count();
    g_nFakeSec = 2000;
    EXPECT_EQ(0, pfn());
    g_nFakeSec = 2009;
    EXPECT_EQ(0, pfn());
    EXPECT_EQ(n + 1, tModule.Count());
    g_nFakeSec = 2010;
    pfn();
    EXPECT_EQ(n + 2, tModule.Count());
  }
}

// The attempt is recorded before the exchange: a module that was away is not
// asked again sooner.
TEST_F(DeviceInfoTest, FailedQueryIsNotRepeatedSooner) {
  EXPECT_EQ(0, LoadVersion(0));  // nobody listens
  EXPECT_EQ(0, DeviceInfo_IsLoaded());
  ScriptedModule tModule(Replies({Ok("{\"DeviceName\":\"A\"}")}));
  g_nFakeSec = 1009;
  LoadVersion(0);
  EXPECT_EQ(0u, tModule.Count());
  EXPECT_EQ(nullptr, g_tDeviceInfo.szDeviceName);
  LoadVersion(1);
  EXPECT_EQ("A", Str(g_tDeviceInfo.szDeviceName));
  EXPECT_EQ(1, DeviceInfo_IsLoaded());
}

TEST_F(DeviceInfoTest, OnlyCodeZeroOrTwoHundredWithDataIsTaken) {
  struct {
    const char* pszReply;
    bool bTaken;
  } const aCases[] = {
      {"{\"Header\":{\"Code\":0},\"Data\":{\"DeviceName\":\"N\"}}", true},
      {"{\"Header\":{\"Code\":200},\"Data\":{\"DeviceName\":\"N\"}}", true},
      {"{\"Header\":{\"Code\":500},\"Data\":{\"DeviceName\":\"N\"}}", false},
      {"{\"Header\":{\"Code\":-1},\"Data\":{\"DeviceName\":\"N\"}}", false},
      {"{\"Header\":{},\"Data\":{\"DeviceName\":\"N\"}}", false},
      {"{\"Data\":{\"DeviceName\":\"N\"}}", false},
      {"{\"Header\":{\"Code\":0}}", false},
      // A code that is not an integer is no success, whatever its value.
      {"{\"Header\":{\"Code\":\"0\"},\"Data\":{\"DeviceName\":\"N\"}}", false},
      {"{\"Header\":{\"Code\":0.0},\"Data\":{\"DeviceName\":\"N\"}}", false},
      {"{\"Header\":{\"Code\":false},\"Data\":{\"DeviceName\":\"N\"}}", false},
      {"{\"Header\":{\"Code\":null},\"Data\":{\"DeviceName\":\"N\"}}", false},
  };
  for (const auto& c : aCases) {
    DeviceInfo_Reset();
    g_tModulePorts.nOnvifPort = 1234;
    ScriptedModule tModule(Replies({c.pszReply}));
    LoadVersion(1);
    g_nFakeSec += 100;
    LoadOnvifPort();
    EXPECT_EQ(2u, tModule.Count());
    EXPECT_EQ(c.bTaken ? "N" : "<none>", Str(g_tDeviceInfo.szDeviceName)) << c.pszReply;
    EXPECT_EQ(c.bTaken ? 1 : 0, g_bVersionLoaded) << c.pszReply;
    EXPECT_EQ(c.bTaken ? kPortUnknown : 1234, g_tModulePorts.nOnvifPort) << c.pszReply;
  }
}

TEST_F(DeviceInfoTest, RejectedReplyLeavesTheLoadedFlagAsItWas) {
  ScriptedModule tModule(
      Replies({Ok("{\"DeviceName\":\"A\"}"), "{\"Header\":{\"Code\":500},\"Data\":{\"SoftwareModel\":\"S\"}}"}));
  LoadVersion(1);
  EXPECT_EQ(1, g_bVersionLoaded);
  LoadVersion(1);
  EXPECT_EQ(1, g_bVersionLoaded);
  EXPECT_EQ(nullptr, g_tDeviceInfo.szSoftwareModel);
}

TEST_F(DeviceInfoTest, ReplacedMembersFollowRepliesAndFirstValuesStay) {
  ScriptedModule tModule(Replies({
      Ok("{\"DeviceName\":\"A\",\"ProductName\":\"X\",\"HardVersion\":\"H1\",\"IsOfDome\":1,\"SvnNumber\":7,"
         "\"SerialNumber\":\"S1\",\"CustomerSN\":\"C1\"}"),
      Ok("{\"DeviceName\":\"B\",\"ProductName\":\"Y\",\"HardVersion\":\"H2\",\"SerialNumber\":\"S1\","
         "\"CustomerSN\":\"\"}"),
      // Wrong kinds: a number for a text, a text for an integer.
      Ok("{\"DeviceName\":5,\"SerialNumber\":null,\"SvnNumber\":\"9\",\"IsOfIr\":3}"),
  }));
  LoadVersion(1);
  EXPECT_EQ("A", Str(g_tDeviceInfo.szDeviceName));
  EXPECT_EQ("X", Str(g_tDeviceInfo.szProductName));
  EXPECT_EQ(1, g_tDeviceInfo.nIsOfDome);
  EXPECT_EQ(7, g_tDeviceInfo.nSvnNumber);
  const char* pszSerialBefore = g_tDeviceInfo.szSerialNumber;

  LoadVersion(1);
  EXPECT_EQ("B", Str(g_tDeviceInfo.szDeviceName));
  EXPECT_EQ("X", Str(g_tDeviceInfo.szProductName));
  EXPECT_EQ("H1", Str(g_tDeviceInfo.szHardVersion));
  EXPECT_EQ(0, g_tDeviceInfo.nIsOfDome);  // missing: back to 0
  EXPECT_EQ(0, g_tDeviceInfo.nSvnNumber);
  EXPECT_EQ(pszSerialBefore, g_tDeviceInfo.szSerialNumber);  // an equal text stays in place
  EXPECT_EQ("", Str(g_tDeviceInfo.szCustomerSN));            // empty is a text, not none
  EXPECT_EQ(1, g_bVersionLoaded);

  LoadVersion(1);
  EXPECT_EQ("B", Str(g_tDeviceInfo.szDeviceName));
  EXPECT_EQ("S1", Str(g_tDeviceInfo.szSerialNumber));
  EXPECT_EQ(0, g_tDeviceInfo.nSvnNumber);
  EXPECT_EQ(3, g_tDeviceInfo.nIsOfIr);
  EXPECT_EQ(0, g_bVersionLoaded);  // nothing that counts was present or stored
}

TEST_F(DeviceInfoTest, LoadedFlagNeedsAMemberThatCounts) {
  struct {
    const char* pszData;
    int bLoaded;
  } const aCases[] = {
      {"{\"SoftwareModel\":\"S\",\"CustomerSN\":\"C\"}", 0},
      {"{\"LensType\":\"Fixed\",\"IsOfIr\":1,\"SvnNumber\":3}", 0},
      {"{\"SerialNumber\":\"SN\"}", 1},
      {"{\"UUID\":\"U\"}", 1},
      {"{\"ProductDate\":\"20260101\"}", 1},
      {"{}", 0},
  };
  for (const auto& c : aCases) {
    DeviceInfo_Reset();
    ScriptedModule tModule(Replies({Ok(c.pszData)}));
    LoadVersion(1);
    EXPECT_EQ(c.bLoaded, g_bVersionLoaded) << c.pszData;
  }
  // Once the first values are held, only DeviceName and SerialNumber count.
  DeviceInfo_Reset();
  ScriptedModule tModule(Replies({Ok("{\"UUID\":\"U\"}"), Ok("{\"UUID\":\"U\"}"), Ok("{\"DeviceName\":\"D\"}")}));
  LoadVersion(1);
  EXPECT_EQ(1, g_bVersionLoaded);
  LoadVersion(1);
  EXPECT_EQ(0, g_bVersionLoaded);
  LoadVersion(1);
  EXPECT_EQ(1, g_bVersionLoaded);
}

// The DHCP switch comes from the network module, and a static change turns
// it off in the cache at once (the next query is up to 10 s away).
TEST_F(DeviceInfoTest, DhcpSwitchFollowsTheNetworkModuleAndAStaticChange) {
  Simulator tSim({"--set-int", "Network/eth0/EnableDhcp=1"});
  ASSERT_TRUE(tSim.Ready());
  EXPECT_EQ(kPortUnknown, g_tModulePorts.nEnableDhcp);
  EXPECT_EQ(0, LoadNetAttr());
  EXPECT_EQ(1, g_tModulePorts.nEnableDhcp);
  EXPECT_EQ(0, ModifyNetAttr("10.9.8.7", "255.255.0.0", nullptr));
  EXPECT_EQ(0, g_tModulePorts.nEnableDhcp);
  g_nFakeSec += 100;
  EXPECT_EQ(0, LoadNetAttr());
  EXPECT_EQ(0, g_tModulePorts.nEnableDhcp);
}

TEST_F(DeviceInfoTest, PortCacheFollowsEveryAcceptedReply) {
  {
    Simulator tSim;
    ASSERT_TRUE(tSim.Ready());
    LoadRtspAttr();
    LoadWebPort();
    LoadOnvifPort();
    EXPECT_EQ(80, g_tModulePorts.nHttpPort);
    EXPECT_EQ(443, g_tModulePorts.nHttpsPort);
    EXPECT_EQ(1, g_tModulePorts.nRtspEnable);
    EXPECT_EQ(554, g_tModulePorts.nRtspPort);
    EXPECT_EQ(8554, g_tModulePorts.nRtspHttpPort);
    EXPECT_EQ(8899, g_tModulePorts.nOnvifPort);
  }
  // A reply without a key puts its member back; 0 is a port like any other.
  ScriptedModule tModule(Replies({Ok("{}"), Ok("{\"HttpPort\":0}"), Ok("{\"Rtsp\":{\"RtspPort\":10554}}")}));
  g_nFakeSec += 100;
  LoadOnvifPort();
  LoadWebPort();
  LoadRtspAttr();
  EXPECT_EQ(kPortUnknown, g_tModulePorts.nOnvifPort);
  EXPECT_EQ(0, g_tModulePorts.nHttpPort);
  EXPECT_EQ(kPortUnknown, g_tModulePorts.nHttpsPort);
  EXPECT_EQ(kPortUnknown, g_tModulePorts.nRtspEnable);
  EXPECT_EQ(10554, g_tModulePorts.nRtspPort);
  EXPECT_EQ(kPortUnknown, g_tModulePorts.nRtspHttpPort);
  std::vector<std::string> aReq = tModule.Requests();
  ASSERT_EQ(3u, aReq.size());
  EXPECT_EQ("{\"Header\":{\"Uri\":\"/Onvif/Port\",\"Method\":\"Get\"}}", aReq[0]);
  EXPECT_EQ("{\"Header\":{\"Uri\":\"/Webserver/Port\",\"Method\":\"Get\"}}", aReq[1]);
  EXPECT_EQ("{\"Header\":{\"Uri\":\"/MediaServer/Rtsp/Attribute\",\"Method\":\"Get\"}}", aReq[2]);
}

// Each change as the module receives it, byte for byte.
TEST_F(DeviceInfoTest, ChangeRequestsAsTheModuleSeesThem) {
  struct {
    std::function<int()> fnCall;
    const char* pszSent;  // none: nothing may go out
    int nResult;
  } const aCases[] = {
      {[] { return ModifyMac("eth0", "02:11:22:33:44:55"); },
       "{\"Header\":{\"Uri\":\"/Network/Functions/ModifyMac\",\"Method\":\"Put\"},"
       "\"Data\":{\"MacInfo\":[{\"EthName\":\"eth0\",\"MacAddr\":\"02:11:22:33:44:55\"}]}}",
       0},
      {[] { return ModifyMac("eth0", nullptr); }, nullptr, -1},
      {[] { return ModifyMac(nullptr, "02:11:22:33:44:55"); }, nullptr, -1},
      {[] { return ModifyCustomerSN("CSN-9"); },
       "{\"Header\":{\"Uri\":\"/Core/CustomerSN\",\"Method\":\"Put\"},\"Data\":{\"CustomerSN\":\"CSN-9\"}}", 0},
      {[] { return ModifyCustomerSN(nullptr); }, nullptr, -1},
      {[] { return ModifyNetAttr("10.1.2.3", nullptr, nullptr); },
       "{\"Header\":{\"Uri\":\"/Network/NetAttr/Eth/0\",\"Method\":\"Put\"},"
       "\"Data\":{\"EthName\":\"eth0\",\"EnableDhcp\":0,\"IpAddrV4\":\"10.1.2.3\"}}",
       0},
      {[] { return ModifyNetAttr("10.1.2.3", "255.0.0.0", "10.0.0.1"); },
       "{\"Header\":{\"Uri\":\"/Network/NetAttr/Eth/0\",\"Method\":\"Put\"},\"Data\":{\"EthName\":\"eth0\","
       "\"EnableDhcp\":0,\"IpAddrV4\":\"10.1.2.3\",\"IpMaskV4\":\"255.0.0.0\",\"GatewayV4\":\"10.0.0.1\"}}",
       0},
      {[] { return ModifyNetAttr(nullptr, nullptr, "10.0.0.1"); },
       "{\"Header\":{\"Uri\":\"/Network/NetAttr/Eth/0\",\"Method\":\"Put\"},"
       "\"Data\":{\"EthName\":\"eth0\",\"EnableDhcp\":0,\"GatewayV4\":\"10.0.0.1\"}}",
       0},
  };
  for (const auto& c : aCases) {
    ScriptedModule tModule(Replies({"{\"Header\":{\"Code\":200}}"}));
    EXPECT_EQ(c.nResult, c.fnCall());
    std::vector<std::string> aReq = tModule.Requests();
    if (c.pszSent == nullptr) {
      EXPECT_TRUE(aReq.empty());
    } else {
      ASSERT_EQ(1u, aReq.size());
      EXPECT_EQ(c.pszSent, aReq[0]);
    }
  }
}

TEST_F(DeviceInfoTest, RefusedOrUnansweredChangesFail) {
  const char* const aReplies[] = {"{\"Header\":{\"Code\":-1}}", "{\"Header\":{\"Code\":500}}", "{\"Data\":{}}",
                                  ""};  // closed without a reply
  for (const char* pszReply : aReplies) {
    ScriptedModule tModule(Replies({pszReply}));
    EXPECT_EQ(-1, ModifyMac("eth0", "02:11:22:33:44:55")) << pszReply;
    EXPECT_EQ(-1, ModifyCustomerSN("C")) << pszReply;
    EXPECT_EQ(-1, ModifyNetAttr("10.1.2.3", "255.0.0.0", nullptr)) << pszReply;
    EXPECT_EQ(3u, tModule.Count());
  }
  // Nobody listening at all.
  EXPECT_EQ(-1, ModifyCustomerSN("C"));
}

// End to end with the simulator: each accepted change shows in its state.
TEST_F(DeviceInfoTest, SimulatorAppliesTheChanges) {
  const std::string sLog = "/tmp/module-requests.log";
  Simulator tSim({"--log", sLog});
  ASSERT_TRUE(tSim.Ready());
  EXPECT_EQ(0, ModifyMac("eth0", "02:aa:bb:cc:dd:ee"));
  EXPECT_EQ(-1, ModifyMac("eth9", "02:aa:bb:cc:dd:ee"));  // no such interface
  EXPECT_EQ(-1, ModifyMac("eth0", "not-a-mac"));
  EXPECT_EQ(0, ModifyNetAttr("10.9.8.7", "255.255.0.0", nullptr));
  EXPECT_EQ(-1, ModifyNetAttr("10.9.8.300", nullptr, nullptr));
  // Refused without a word to the module, so the stored number survives.
  EXPECT_EQ(-1, ModifyCustomerSN(nullptr));
  LoadVersion(1);
  EXPECT_EQ("CSN0000000001", Str(g_tDeviceInfo.szCustomerSN));
  EXPECT_EQ(0, ModifyCustomerSN("CSN-NEW"));
  LoadVersion(1);
  EXPECT_EQ("CSN-NEW", Str(g_tDeviceInfo.szCustomerSN));

  JsonNode* pReq = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  Common_Json_SetAttrValue(pReq, -1, "Header", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pReq, -1, "Header/Uri", JSON_STRING, 0, "/Network/NetAttr/Eth/0", 0);
  Common_Json_SetAttrValue(pReq, -1, "Header/Method", JSON_STRING, 0, "Get", 0);
  JsonNode* pReply = nullptr;
  ASSERT_EQ(0, Update_Tcp_Require(kModuleAddress, kModulePort, pReq, &pReply, kModuleTimeoutMs));
  const char *pszMac = nullptr, *pszIp = nullptr, *pszMask = nullptr, *pszGw = nullptr;
  int nDhcp = -1;
  Common_Json_GetItemValue(pReply, -1, "Data/MacAddr", nullptr, &pszMac, nullptr, nullptr);
  Common_Json_GetItemValue(pReply, -1, "Data/IpAddrV4", nullptr, &pszIp, nullptr, nullptr);
  Common_Json_GetItemValue(pReply, -1, "Data/IpMaskV4", nullptr, &pszMask, nullptr, nullptr);
  Common_Json_GetItemValue(pReply, -1, "Data/GatewayV4", nullptr, &pszGw, nullptr, nullptr);
  Common_Json_GetItemValue(pReply, -1, "Data/EnableDhcp", nullptr, nullptr, &nDhcp, nullptr);
  EXPECT_EQ("02:aa:bb:cc:dd:ee", Str(pszMac));
  EXPECT_EQ("10.9.8.7", Str(pszIp));
  EXPECT_EQ("255.255.0.0", Str(pszMask));
  EXPECT_EQ("192.168.1.1", Str(pszGw));  // not given, kept
  EXPECT_EQ(0, nDhcp);
  Common_Json_Delete(pReply);
  Common_Json_Delete(pReq);

  // The simulator's log holds each request as received, one per line.
  std::ifstream tLog(sLog);
  std::vector<std::string> aLines;
  for (std::string s; std::getline(tLog, s);) aLines.push_back(s);
  ASSERT_EQ(9u, aLines.size());
  EXPECT_EQ("{\"Header\":{\"Uri\":\"/Core/CustomerSN\",\"Method\":\"Put\"},\"Data\":{\"CustomerSN\":\"CSN-NEW\"}}",
            aLines[6]);
}

// Queries from several threads while readers hold the lock: the exchange is
// made outside it, the copy inside (the thread sanitizer watches).
TEST_F(DeviceInfoTest, ConcurrentLoadsAndReaders) {
  Simulator tSim;
  ASSERT_TRUE(tSim.Ready());
  std::vector<std::thread> aThreads;
  for (int i = 0; i < 4; ++i) {
    aThreads.emplace_back([] {
      for (int k = 0; k < 5; ++k) LoadVersion(1);
    });
    aThreads.emplace_back([] {
      for (int k = 0; k < 200; ++k) {
        Common_LockGuard tGuard(g_hVersionLock);
        std::string sSerial = Str(g_tDeviceInfo.szSerialNumber);  // as a discovery reply would copy it
        EXPECT_TRUE(sSerial == "<none>" || sSerial == "SIM0000000001") << sSerial;
      }
    });
  }
  aThreads.emplace_back([] {
    for (int k = 0; k < 5; ++k) LoadWebPort(), LoadOnvifPort(), LoadRtspAttr();
  });
  for (auto& t : aThreads) t.join();
  EXPECT_EQ(1, g_bVersionLoaded);
  EXPECT_EQ("SIM0000000001", Str(g_tDeviceInfo.szSerialNumber));
  EXPECT_EQ(80, g_tModulePorts.nHttpPort);
}

// An identity file of one's own; a section left out is a module that is not there.
TEST_F(DeviceInfoTest, SimulatorIdentityFileAndAbsentModules) {
  const char* pszPath = "/tmp/identity.json";
  std::ofstream(pszPath) << "{\"Version\":{\"DeviceName\":\"Lobby\",\"SerialNumber\":\"SN-FILE\",\"SvnNumber\":12},"
                            "\"Onvif\":{\"OnvifPort\":8080}}";
  Simulator tSim({"--identity", pszPath});
  ASSERT_TRUE(tSim.Ready());
  LoadVersion(1);
  LoadWebPort();
  LoadOnvifPort();
  LoadRtspAttr();
  EXPECT_EQ("Lobby", Str(g_tDeviceInfo.szDeviceName));
  EXPECT_EQ("SN-FILE", Str(g_tDeviceInfo.szSerialNumber));
  EXPECT_EQ(nullptr, g_tDeviceInfo.szProductName);
  EXPECT_EQ(12, g_tDeviceInfo.nSvnNumber);
  EXPECT_EQ(8080, g_tModulePorts.nOnvifPort);
  EXPECT_EQ(kPortUnknown, g_tModulePorts.nHttpPort);
  EXPECT_EQ(kPortUnknown, g_tModulePorts.nRtspPort);
  EXPECT_EQ(-1, ModifyMac("eth0", "02:00:00:00:00:09"));  // no network module
}
