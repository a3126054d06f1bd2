// The device resources through the dispatcher, against the real module
// simulator on 127.0.0.1:10009 and the real command server, whose commands
// act on a veth "eth0" made here inside the sandbox's network namespace.
#include "service/device_resources.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/memory.h"
#include "common/shell.h"
#include "device/device_info.h"
#include "message/json_path.h"
#include "service/journal.h"
#include "service/resources.h"
#include "tests/support/command_server.h"
#include "tests/support/files.h"
#include "tests/unit/device/module_peer.h"

using modpeer::Simulator;

namespace {

constexpr char kMac[] = "02:5a:00:00:00:01";
constexpr char kAddr[] = "192.168.50.10";
constexpr char kGateway[] = "192.168.50.1";
constexpr char kSerial[] = "SIM0000000001";  // the simulator's built-in identity
// Every ifconfig and route the command server runs is logged here, then run.
constexpr char kToolDir[] = "/tmp/net-tools";
constexpr char kToolLog[] = "/tmp/net-tools.log";
constexpr char kSimLog[] = "/tmp/module-sim.log";
constexpr char kServerOut[] = "/tmp/sysinit.out";

std::string Shell(const std::string& sCmd) {
  std::string sOut;
  FILE* pPipe = popen(sCmd.c_str(), "r");
  if (pPipe == nullptr) return sOut;
  char aBuf[512];
  size_t n;
  while ((n = fread(aBuf, 1, sizeof(aBuf), pPipe)) > 0) sOut.append(aBuf, n);
  pclose(pPipe);
  return sOut;
}

std::string Compact(const JsonNode* pTree) {
  char* pszText = Common_Json_PrintUnformatted(pTree, nullptr);
  std::string sText = pszText != nullptr ? pszText : "(none)";
  Common_Mem_Free(pszText, "Compact", __LINE__);
  return sText;
}

// The member names of "Data" in reply order.
std::vector<std::string> DataNames(JsonNode* pReply) {
  std::vector<std::string> aNames;
  for (JsonNode* p = Common_Json_GetChild(Common_Json_GetItem(pReply, -1, "Data")); p; p = Common_Json_GetNext(p)) {
    const char* pszName = nullptr;
    Common_Json_GetAttr(p, 0, &pszName, nullptr, nullptr, nullptr, nullptr);
    aNames.emplace_back(pszName ? pszName : "");
  }
  return aNames;
}

class DeviceResourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mkdir(kToolDir, 0755);
    for (const char* pszTool : {"ifconfig", "route"}) {
      std::string sReal = Shell(std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v ") + pszTool);
      sReal.erase(sReal.find_last_not_of('\n') + 1);
      std::string sWrapper = std::string(kToolDir) + "/" + pszTool;
      std::ofstream(sWrapper) << "#!/bin/sh\necho \"" << pszTool << " $*\" >> " << kToolLog << "\nexec " << sReal
                              << " \"$@\"\n";
      chmod(sWrapper.c_str(), 0755);
    }
  }
  void SetUp() override {
    ASSERT_EQ(0, DeviceInfo_Init());
    // A fresh "eth0" with a known MAC, address and default route.
    Shell("ip link del eth0 2>/dev/null");
    ASSERT_EQ("", Shell(std::string("ip link add eth0 address ") + kMac + " type veth peer name peer0 2>&1"));
    Shell(std::string("ip addr add ") + kAddr + "/24 dev eth0 && ip link set eth0 up && ip link set peer0 up");
    Shell(std::string("ip route add default via ") + kGateway + " dev eth0");
    unlink(kToolLog);
    unlink(kSimLog);
  }
  void TearDown() override {
    DeviceInfo_Reset();
    Shell("ip link del eth0 2>/dev/null");
  }

  // Calls the dispatcher; returns the reply tree (the caller deletes it).
  static JsonNode* Call(const std::string& sRequest) {
    JsonNode* pRequest = Common_Json_Parse(sRequest.c_str(), nullptr, nullptr);
    EXPECT_NE(nullptr, pRequest) << sRequest;
    JsonNode* pReply = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, static_Update_CallFunctions(nullptr, pRequest, &pReply, nullptr));
    testing::internal::GetCapturedStdout();
    Common_Json_Delete(pRequest);
    return pReply;
  }
  static std::string CallCompact(const std::string& sRequest) {
    JsonNode* pReply = Call(sRequest);
    std::string sReply = Compact(pReply);
    Common_Json_Delete(pReply);
    return sReply;
  }
  static std::string Req(const char* pszUri, const char* pszMethod, const std::string& sData,
                         const char* pszPermanent = nullptr) {
    std::string s = std::string("{\"Header\":{\"Uri\":\"") + pszUri + "\",\"Method\":\"" + pszMethod + "\"";
    if (pszPermanent != nullptr) s += std::string(",\"Permanent\":") + pszPermanent;
    return s + "},\"Data\":" + sData + "}";
  }
  static std::string Text(JsonNode* pReply, const char* pszPath) {
    const char* pszText = Update_Req_GetText(pReply, pszPath);
    return pszText != nullptr ? pszText : "<none>";
  }
  static int32_t Int(JsonNode* pReply, const char* pszPath) {
    int32_t nValue = -999;
    Update_Req_GetInt(pReply, pszPath, &nValue);
    return nValue;
  }
  static std::string Eth0Addr() { return Shell("ip -4 -o addr show dev eth0 | awk '{print $4}'"); }
  static std::string DefaultRoute() { return Shell("ip route show default"); }
  static std::string Commands() { return ReadFile(kToolLog); }
  static std::string SimRequests() { return ReadFile(kSimLog); }
};

std::vector<std::string> Names(std::initializer_list<const char*> a) { return {a.begin(), a.end()}; }

TEST_F(DeviceResourcesTest, DiscoveryBeforeTheCoreModuleAnswers) {
  // Nothing listens on the module port: no serial number, ports or identity.
  JsonNode* pReply = Call(R"({"Header":{"Uri":"/Update/Discovery","Method":"GET"}})");
  EXPECT_EQ(0, Int(pReply, "Header/Code"));
  EXPECT_EQ("Broadcast", Text(pReply, "Header/SendType"));
  EXPECT_EQ(Names({"Ipv4", "Netmask", "Gateway", "Mac", "System", "UpdatePort", "TranMask", "DateTime"}),
            DataNames(pReply));
  EXPECT_EQ(kAddr, Text(pReply, "Data/Ipv4"));
  EXPECT_EQ("255.255.255.0", Text(pReply, "Data/Netmask"));
  EXPECT_EQ(kGateway, Text(pReply, "Data/Gateway"));
  EXPECT_EQ(kMac, Text(pReply, "Data/Mac"));
  EXPECT_EQ("linux", Text(pReply, "Data/System"));
  EXPECT_EQ(10008, Int(pReply, "Data/UpdatePort"));
  EXPECT_EQ(3, Int(pReply, "Data/TranMask"));
  EXPECT_TRUE(std::regex_match(Text(pReply, "Data/DateTime"), std::regex("20[0-9]{2}[01][0-9][0-3][0-9][0-9]{6}")))
      << Text(pReply, "Data/DateTime");
  Common_Json_Delete(pReply);

  // Without "eth0" the network values are left out too.
  Shell("ip link del eth0");
  pReply = Call(R"({"Header":{"Uri":"/update/discovery","Method":"get"}})");
  EXPECT_EQ(Names({"System", "UpdatePort", "TranMask", "DateTime"}), DataNames(pReply));
  Common_Json_Delete(pReply);
}

// Once the journal holds a session, discovery ends with how the newest one
// ended; a tool that does not know the member ignores it.
TEST_F(DeviceResourcesTest, DiscoveryTellsHowTheLastUpdateEnded) {
  unlink("/tmp/discovery-journal.json");
  ASSERT_EQ(0, Journal_Open("/tmp/discovery-journal.json"));
  const JournalStart tStart = {77, "0123456789abcdef0123456789abcdef", 10, 128, "", "/root/fw.pkg"};
  ASSERT_EQ(0, Journal_Begin(&tStart));
  JsonNode* pReply = Call(R"({"Header":{"Uri":"/Update/Discovery","Method":"GET"}})");
  EXPECT_EQ("LastUpdate", DataNames(pReply).back());
  EXPECT_NE(std::string::npos,
            Compact(pReply).find(
                R"("LastUpdate":{"Result":"running","Md5sum":"0123456789abcdef0123456789abcdef","Ended":0}})"))
      << Compact(pReply);
  Common_Json_Delete(pReply);
  ASSERT_EQ(0, Journal_End(-1, "the fetch stopped at 0 of 10 bytes"));
  pReply = Call(R"({"Header":{"Uri":"/Update/Discovery","Method":"GET"}})");
  std::smatch m;
  const std::string sReply = Compact(pReply);
  ASSERT_TRUE(std::regex_search(
      sReply, m, std::regex(R"("LastUpdate":\{"Result":"failed","Md5sum":"[0-9a-f]{32}","Ended":(\d+)\}\}\}$)")))
      << sReply;
  EXPECT_GT(std::stoll(m[1].str()), 1600000000LL);
  Common_Json_Delete(pReply);
  Journal_Reset();
}

TEST_F(DeviceResourcesTest, DiscoveryReportsTheIdentityAndTheKnownPorts) {
  // The ONVIF server is absent, and the web server reports HTTPS port 0.
  std::string sIdentity = Shell(std::string(getenv("CAM_BIN_DIR")) + "/module-sim --print-identity");
  JsonNode* pIdentity = Common_Json_Parse(sIdentity.c_str(), nullptr, nullptr);
  ASSERT_NE(nullptr, pIdentity);
  Common_Json_Delete(Common_Json_GetItem(pIdentity, -1, "Onvif"));
  Common_Json_SetAttrValue(pIdentity, -1, "Webserver/HttpsPort", JSON_INT, 0, nullptr, 0);
  std::ofstream("/tmp/identity.json") << Compact(pIdentity);
  Common_Json_Delete(pIdentity);
  Simulator tSim({"--identity", "/tmp/identity.json"});
  ASSERT_TRUE(tSim.Ready());

  JsonNode* pReply = Call(R"({"Header":{"Uri":"/Update/Discovery","Method":"GET"}})");
  EXPECT_EQ(
      Names({"SerialNumber", "Ipv4",        "Netmask",    "Gateway",     "Mac",          "System",        "UpdatePort",
             "TranMask",     "HttpPort",    "HttpsPort",  "RtspEnable",  "RtspPort",     "RtspHttpPort",  "EnableDhcp",
             "DeviceName",   "ProductName", "DeviceType", "DeviceModel", "CustomerSN",   "SoftwareModel", "Country",
             "City",         "Web",         "Tel",        "Copyright",   "Manufacturer", "Brand",         "Customer",
             "SensorModel",  "IsOfDome",    "IsOfIr",     "LensSupport", "LensDrvType",  "szLensType",    "IrisSupport",
             "IrisType",     "Version",     "SvnNumber",  "HardVersion", "BuildDate",    "ProductDate",   "Hardware",
             "UUID",         "AuthMethod",  "DateTime"}),
      DataNames(pReply));
  struct {
    const char* pszPath;
    int32_t nValue;
  } aInts[] = {{"Data/HttpPort", 80},    {"Data/HttpsPort", 0},       {"Data/RtspEnable", 1},
               {"Data/RtspPort", 554},   {"Data/RtspHttpPort", 8554}, {"Data/IsOfIr", 1},
               {"Data/SvnNumber", 4096}, {"Data/LensSupport", 0},     {"Data/EnableDhcp", 1}};
  for (const auto& t : aInts) EXPECT_EQ(t.nValue, Int(pReply, t.pszPath)) << t.pszPath;
  struct {
    const char* pszPath;
    const char* pszValue;
  } aTexts[] = {{"Data/SerialNumber", kSerial},       {"Data/DeviceName", "IPCamera"}, {"Data/szLensType", "Fixed"},
                {"Data/CustomerSN", "CSN0000000001"}, {"Data/AuthMethod", "Digest"},   {"Data/Mac", kMac}};
  for (const auto& t : aTexts) EXPECT_EQ(t.pszValue, Text(pReply, t.pszPath)) << t.pszPath;
  Common_Json_Delete(pReply);
}

TEST_F(DeviceResourcesTest, CustomerSNChangeShowsInTheNextDiscovery) {
  Simulator tSim({"--log", kSimLog});
  ASSERT_TRUE(tSim.Ready());
  Common_Json_Delete(Call(R"({"Header":{"Uri":"/Update/Discovery","Method":"GET"}})"));
  EXPECT_EQ(std::string(R"({"Header":{"Code":0,"SendType":"Broadcast"},"Data":{"CustomerSN":"CSN-NEW",)") +
                R"("SerialNumber":")" + kSerial + "\"}}",
            CallCompact(Req("/Update/SetCustomerSN", "PUT",
                            std::string(R"({"CustomerSN":"CSN-NEW","SerialNumber":")") + kSerial + "\"}")));
  JsonNode* pReply = Call(R"({"Header":{"Uri":"/Update/Discovery","Method":"GET"}})");
  EXPECT_EQ("CSN-NEW", Text(pReply, "Data/CustomerSN"));
  Common_Json_Delete(pReply);
  // One identity load only: the new number came from the change itself.
  std::string sRequests = SimRequests();
  size_t nLoads = 0;
  for (size_t n = sRequests.find("/Core/Version"); n != std::string::npos; n = sRequests.find("/Core/Version", n + 1)) {
    ++nLoads;
  }
  EXPECT_EQ(1u, nLoads) << sRequests;
  EXPECT_NE(std::string::npos, sRequests.find("CSN-NEW"));
}

TEST_F(DeviceResourcesTest, ChangesOnlyForThisDeviceAndAsTheModuleAnswers) {
  std::string sSn = std::string("\"SerialNumber\":\"") + kSerial + "\"";
  struct Case {
    const char* pszWhat;
    std::vector<std::string> aSimArgs;
    const char* pszUri;
    std::string sData;
    int32_t nCode;
    bool bSent;  // the change reached the module
  } aCases[] = {
      {"MAC accepted",
       {},
       "/Update/SetMac",
       R"({"EthName":"eth0","MacAddr":"02:00:00:00:00:99",)" + sSn + "}",
       0,
       true},
      {"MAC, serial in another case",
       {},
       "/Update/SetMac",
       R"({"EthName":"eth0","MacAddr":"02:00:00:00:00:99","SerialNumber":"sim0000000001"})",
       -1,
       false},
      {"MAC, no serial", {}, "/Update/SetMac", R"({"EthName":"eth0","MacAddr":"02:00:00:00:00:99"})", -1, false},
      {"MAC, no address", {}, "/Update/SetMac", R"({"EthName":"eth0",)" + sSn + "}", -1, false},
      {"MAC, no interface", {}, "/Update/SetMac", R"({"MacAddr":"02:00:00:00:00:99",)" + sSn + "}", -1, false},
      {"MAC refused by the module", {}, "/Update/SetMac", R"({"EthName":"eth0","MacAddr":"zz",)" + sSn + "}", -1, true},
      {"customer SN accepted", {}, "/Update/SetCustomerSN", R"({"CustomerSN":"C-1",)" + sSn + "}", 0, true},
      {"customer SN, other device",
       {},
       "/Update/SetCustomerSN",
       R"({"CustomerSN":"C-1","SerialNumber":"SIM2"})",
       -1,
       false},
      {"customer SN refused by the module",
       {"--only", "/Core/CustomerSN", "--code", "500"},
       "/Update/SetCustomerSN",
       R"({"CustomerSN":"C-1",)" + sSn + "}",
       -1,
       true},
  };
  for (const Case& tCase : aCases) {
    DeviceInfo_Reset();
    unlink(kSimLog);
    std::vector<std::string> aArgs = tCase.aSimArgs;
    aArgs.insert(aArgs.end(), {"--log", kSimLog});
    Simulator tSim(aArgs);
    ASSERT_TRUE(tSim.Ready());
    ASSERT_EQ(0, LoadVersion(1));
    JsonNode* pReply = Call(Req(tCase.pszUri, "PUT", tCase.sData));
    EXPECT_EQ(tCase.nCode, Int(pReply, "Header/Code")) << tCase.pszWhat;
    EXPECT_EQ("Broadcast", Text(pReply, "Header/SendType")) << tCase.pszWhat;
    EXPECT_EQ(kSerial, Text(pReply, "Data/SerialNumber")) << tCase.pszWhat;
    std::string sRequests = SimRequests();
    bool bSent = sRequests.find("/Network/Functions/ModifyMac") != std::string::npos ||
                 sRequests.find("/Core/CustomerSN") != std::string::npos;
    EXPECT_EQ(tCase.bSent, bSent) << tCase.pszWhat << "\n" << sRequests;
    // The held number follows an accepted change only.
    Common_LockGuard tGuard(g_hVersionLock);
    if (std::string(tCase.pszUri) == "/Update/SetCustomerSN") {
      EXPECT_STREQ(tCase.nCode == 0 ? "C-1" : "CSN0000000001", g_tDeviceInfo.szCustomerSN) << tCase.pszWhat;
    }
    Common_Json_Delete(pReply);
  }
}

TEST_F(DeviceResourcesTest, ChangesNeedTheDeviceSerialNumber) {
  // No identity loaded: nothing can match, and nothing is asked of the modules.
  Simulator tSim({"--log", kSimLog});
  ASSERT_TRUE(tSim.Ready());
  EXPECT_EQ(R"({"Header":{"Code":-1,"SendType":"Broadcast"},"Data":{}})",
            CallCompact(Req("/Update/SetMac", "PUT", R"({"EthName":"eth0","MacAddr":"02:00:00:00:00:99"})")));
  EXPECT_EQ(R"({"Header":{"Code":-1,"SendType":"Broadcast"},"Data":{"CustomerSN":"C-2"}})",
            CallCompact(Req("/Update/SetCustomerSN", "PUT", R"({"CustomerSN":"C-2","SerialNumber":""})")));
  EXPECT_EQ("", SimRequests());
  // A known resource with another method is unknown.
  EXPECT_EQ(R"({"Header":{"Code":-1}})", CallCompact(Req("/Update/SetMac", "GET", "{}")));
  EXPECT_EQ(R"({"Header":{"Code":-1}})", CallCompact(Req("/Update/Discovery", "PUT", "{}")));
}

TEST_F(DeviceResourcesTest, NetConfigForAnotherDeviceChangesNothing) {
  CommandServer tServer;
  ASSERT_TRUE(tServer.Start(kToolDir, kServerOut));
  Simulator tSim({"--log", kSimLog});
  ASSERT_TRUE(tSim.Ready());
  std::string sBeforeAddr = Eth0Addr(), sBeforeRoute = DefaultRoute();
  for (const char* pszData :
       {R"({"Mac":"02:5a:00:00:00:02","Ipv4":"10.1.1.1","Netmask":"255.0.0.0","Gateway":"10.0.0.1"})",
        R"({"Ipv4":"10.1.1.1","Netmask":"255.0.0.0","Gateway":"10.0.0.1"})",
        R"({"Mac":2,"Ipv4":"10.1.1.1","Netmask":"255.0.0.0"})"}) {
    EXPECT_EQ(R"({"Header":{"Code":-1}})", CallCompact(Req("/Update/NetConfig", "PUT", pszData, "\"1\""))) << pszData;
  }
  EXPECT_EQ(sBeforeAddr, Eth0Addr());
  EXPECT_EQ(sBeforeRoute, DefaultRoute());
  EXPECT_EQ("", Commands());
  EXPECT_EQ("", SimRequests());
}

TEST_F(DeviceResourcesTest, NetConfigTemporaryAddressAndGatewayRules) {
  CommandServer tServer;
  ASSERT_TRUE(tServer.Start(kToolDir, kServerOut));
  struct Case {
    const char* pszWhat;
    const char* pszSetup;  // shell commands run first
    std::string sData;
    std::string sCommands;  // what the command server ran, in order
    const char* pszAddr;    // eth0's address afterwards
    // Its default route afterwards; "" none, null not looked at. A new
    // address takes the routes through the old one with it, so the gateway
    // is read after the address has changed.
    const char* pszRoute;
  } aCases[] = {
      {"address and netmask", "", R"("Ipv4":"192.168.50.20","Netmask":"255.255.255.0")",
       "ifconfig eth0 192.168.50.20 netmask 255.255.255.0\n", "192.168.50.20/24", ""},
      {"only the gateway", "", R"("Gateway":"192.168.50.254")",
       "route del default gw 192.168.50.1\nroute add default gw 192.168.50.254\n", "192.168.50.10/24",
       "default via 192.168.50.254"},
      {"the same gateway runs nothing", "", R"("Gateway":"192.168.50.1")", "", "192.168.50.10/24",
       "default via 192.168.50.1"},
      {"no gateway yet", "ip route del default", R"("Gateway":"192.168.50.254")",
       "route add default gw 192.168.50.254\n", "192.168.50.10/24", "default via 192.168.50.254"},
      {"a default route without a gateway address", "ip route del default; ip route add default dev eth0",
       R"("Gateway":"192.168.50.254")", "route add default gw 192.168.50.254\n", "192.168.50.10/24", nullptr},
      {"invalid address", "", R"("Ipv4":"192.168.50.300","Netmask":"255.255.255.0")", "", "192.168.50.10/24",
       "default via 192.168.50.1"},
      {"no netmask", "", R"("Ipv4":"192.168.50.20")", "", "192.168.50.10/24", "default via 192.168.50.1"},
      {"no shell through the values", "",
       R"J("Ipv4":"1.2.3.4;touch /tmp/pwned","Netmask":"255.0.0.0","Gateway":"$(touch /tmp/pwned)")J", "",
       "192.168.50.10/24", "default via 192.168.50.1"},
      {"not texts", "", R"("Ipv4":3232248340,"Netmask":"255.255.255.0","Gateway":7)", "", "192.168.50.10/24",
       "default via 192.168.50.1"},
      {"all three", "", R"("Ipv4":"192.168.50.30","Netmask":"255.255.255.0","Gateway":"192.168.50.2")",
       "ifconfig eth0 192.168.50.30 netmask 255.255.255.0\nroute add default gw 192.168.50.2\n", "192.168.50.30/24",
       "default via 192.168.50.2"},
  };
  for (const Case& tCase : aCases) {
    SetUp();
    if (tCase.pszSetup[0] != '\0') Shell(tCase.pszSetup);
    // The MAC in upper case matches the interface's lower-case one.
    std::string sData = "{\"Mac\":\"02:5A:00:00:00:01\"," + tCase.sData + "}";
    JsonNode* pReply = Call(Req("/Update/NetConfig", "PUT", sData, "\"0\""));
    EXPECT_EQ(tCase.sCommands, Commands()) << tCase.pszWhat;
    EXPECT_EQ(std::string(tCase.pszAddr) + "\n", Eth0Addr()) << tCase.pszWhat;
    if (tCase.pszRoute != nullptr && tCase.pszRoute[0] == '\0') {
      EXPECT_EQ("", DefaultRoute()) << tCase.pszWhat;
      EXPECT_EQ(Names({"Ipv4", "Netmask", "Mac"}), DataNames(pReply)) << tCase.pszWhat;
    } else if (tCase.pszRoute != nullptr) {
      EXPECT_EQ(0u, DefaultRoute().find(tCase.pszRoute)) << tCase.pszWhat << ": " << DefaultRoute();
      EXPECT_EQ(std::string(tCase.pszRoute).substr(strlen("default via ")), Text(pReply, "Data/Gateway"))
          << tCase.pszWhat;
      EXPECT_EQ(Names({"Ipv4", "Netmask", "Gateway", "Mac"}), DataNames(pReply)) << tCase.pszWhat;
    }
    EXPECT_NE(0, access("/tmp/pwned", F_OK));
    // The reply reports the state read back after the change.
    EXPECT_EQ(0, Int(pReply, "Header/Code")) << tCase.pszWhat;
    EXPECT_EQ("Broadcast", Text(pReply, "Header/SendType"));
    std::string sAddr = tCase.pszAddr;
    EXPECT_EQ(sAddr.substr(0, sAddr.find('/')), Text(pReply, "Data/Ipv4")) << tCase.pszWhat;
    EXPECT_EQ(kMac, Text(pReply, "Data/Mac"));
    Common_Json_Delete(pReply);
  }
}

TEST_F(DeviceResourcesTest, NetConfigPermanentGoesToTheNetworkModuleFirst) {
  CommandServer tServer;
  ASSERT_TRUE(tServer.Start(kToolDir, kServerOut));
  constexpr char kData[] =
      R"({"Mac":"02:5a:00:00:00:01","Ipv4":"192.168.50.40","Netmask":"255.255.255.0","Gateway":"192.168.50.3"})";
  struct Case {
    const char* pszWhat;
    std::vector<std::string> aSimArgs;
    const char* pszPermanent;
    bool bModuleAsked;
    bool bCommands;
  } aCases[] = {
      {"module accepts", {}, "\"1\"", true, false},
      {"module refuses: the commands still apply it",
       {"--only", "/Network/NetAttr/Eth/0", "--code", "500"},
       "\"1\"",
       true,
       true},
      {"module silent", {"--only", "/Network/NetAttr/Eth/0", "--close-early", "request"}, "\"1\"", true, true},
      {"a number is not the text", {}, "1", false, true},
      {"zero", {}, "\"0\"", false, true},
      {"not a number", {}, "\"yes\"", false, true},
  };
  for (const Case& tCase : aCases) {
    SetUp();
    std::vector<std::string> aArgs = tCase.aSimArgs;
    aArgs.insert(aArgs.end(), {"--log", kSimLog});
    Simulator tSim(aArgs);
    ASSERT_TRUE(tSim.Ready());
    ASSERT_EQ(0, LoadVersion(1));
    JsonNode* pReply = Call(Req("/Update/NetConfig", "PUT", kData, tCase.pszPermanent));
    EXPECT_EQ(0, Int(pReply, "Header/Code")) << tCase.pszWhat;
    EXPECT_EQ(kSerial, Text(pReply, "Data/SerialNumber")) << tCase.pszWhat;
    std::string sRequests = SimRequests();
    EXPECT_EQ(tCase.bModuleAsked, sRequests.find("/Network/NetAttr/Eth/0") != std::string::npos)
        << tCase.pszWhat << "\n"
        << sRequests;
    if (tCase.bModuleAsked) {
      EXPECT_NE(std::string::npos, sRequests.find("\"IpAddrV4\":\"192.168.50.40\"")) << sRequests;
      EXPECT_NE(std::string::npos, sRequests.find("\"EnableDhcp\":0")) << sRequests;
    }
    if (tCase.bCommands) {
      EXPECT_EQ("ifconfig eth0 192.168.50.40 netmask 255.255.255.0\nroute add default gw 192.168.50.3\n", Commands())
          << tCase.pszWhat;
      EXPECT_EQ("192.168.50.40/24\n", Eth0Addr());
      EXPECT_EQ("192.168.50.40", Text(pReply, "Data/Ipv4"));
    } else {
      EXPECT_EQ("", Commands()) << tCase.pszWhat;
      EXPECT_EQ("192.168.50.10/24\n", Eth0Addr());  // the module owns it now
    }
    Common_Json_Delete(pReply);
    DeviceInfo_Reset();
  }
}

TEST_F(DeviceResourcesTest, ConcurrentRequestsShareTheIdentity) {
  Simulator tSim;
  ASSERT_TRUE(tSim.Ready());
  constexpr int kThreads = 4;
  std::vector<std::thread> aThreads;
  std::atomic<int> nBad{0};
  testing::internal::CaptureStdout();
  for (int i = 0; i < kThreads; i++) {
    aThreads.emplace_back([&, i] {
      for (int j = 0; j < 5; j++) {
        JsonNode* pRequest = Common_Json_Parse(
            (i % 2 == 0 ? std::string(R"({"Header":{"Uri":"/Update/Discovery","Method":"GET"}})")
                        : Req("/Update/SetCustomerSN", "PUT",
                              "{\"CustomerSN\":\"C" + std::to_string(j) + "\",\"SerialNumber\":\"" + kSerial + "\"}"))
                .c_str(),
            nullptr, nullptr);
        JsonNode* pReply = nullptr;
        static_Update_CallFunctions(nullptr, pRequest, &pReply, nullptr);
        if (Update_Req_GetText(pReply, "Header/SendType") == nullptr) ++nBad;
        Common_Json_Delete(pReply);
        Common_Json_Delete(pRequest);
      }
    });
  }
  for (std::thread& t : aThreads) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, nBad);
}

}  // namespace
