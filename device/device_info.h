// The device's identity and its modules' ports, learned from the device's
// other modules, and the three changes the service forwards to them (MAC
// address, customer serial number, IPv4 settings). Each operation is one
// module exchange (Update_Tcp_Require to kModuleAddress:kModulePort within
// kModuleTimeoutMs); g_hVersionLock is held only while a reply is copied in,
// never across an exchange.
#pragma once

#include <stdint.h>

#include "common/lock.h"

// The identity as the core module reports it ("/Core/Version"). Texts are
// heap copies owned by the record (tag "LoadVersion"); null means none and
// stays distinct from an empty text.
struct DeviceInfo {
  char* szDeviceName;
  char* szProductName;
  char* szDeviceType;
  char* szDeviceModel;
  char* szWeb;
  char* szTel;
  char* szCopyright;
  char* szManufacturer;
  char* szBrand;
  char* szCountry;
  char* szCity;
  char* szCustomer;
  char* szSensorModel;
  char* szVersion;
  int32_t nSvnNumber;
  char* szHardVersion;
  char* szBuildDate;
  char* szProductDate;
  char* szSerialNumber;
  char* szHardware;
  char* szUUID;
  char* szAuthMethod;
  int32_t nLensSupport;
  char* szLensDrvType;
  char* szLensType;
  int32_t nIrisSupport;
  char* szIrisType;
  int32_t nIsOfDome;
  int32_t nIsOfIr;
  char* szCustomerSN;
  char* szSoftwareModel;
};

// The modules' ports, and the network module's DHCP switch of "eth0" (1 on,
// 0 off); kPortUnknown until a module has reported one.
struct ModulePorts {
  int32_t nHttpPort;
  int32_t nHttpsPort;
  int32_t nRtspEnable;
  int32_t nRtspPort;
  int32_t nRtspHttpPort;
  int32_t nOnvifPort;
  int32_t nEnableDhcp;
};
constexpr int32_t kPortUnknown = -1;

// A query goes out at most once in this many seconds (unless forced).
constexpr int64_t kQueryIntervalSec = 10;
// Name of g_hVersionLock.
constexpr char kVersionLockName[] = "Update_version_lock";

// Process-wide; every member is read and written under g_hVersionLock.
extern DeviceInfo g_tDeviceInfo;
extern int g_bVersionLoaded;  // 1 while the last accepted identity reply counted as loaded
extern ModulePorts g_tModulePorts;
// Recursive, named kVersionLockName; made by DeviceInfo_Init.
extern Common_LockHandle g_hVersionLock;

// Start-up: DeviceInfo_Reset, then creates g_hVersionLock unless it exists
// (a second start-up in one process keeps it). 0, or -1 when the lock could
// not be made.
int DeviceInfo_Init(void);

// Puts the identity record, the loaded flag, the port cache and the query
// pacing into their start-up state (texts none, numbers 0, ports
// kPortUnknown), releasing any text the record holds. Takes g_hVersionLock
// when it exists.
void DeviceInfo_Reset(void);

// g_bVersionLoaded read under g_hVersionLock, for the main loop.
int DeviceInfo_IsLoaded(void);

// Stores a copy of pszText in *ppszMember when it differs from the held text
// (case-sensitive) or none is held; an equal text stays. A null pszText
// changes nothing. Returns 1 when the member was replaced. Call it with
// g_hVersionLock held; the copy is released by the record's own rules.
int DeviceInfo_ReplaceText(char** ppszMember, const char* pszText);

// Asks the core module for the identity ("/Core/Version") and merges it into
// g_tDeviceInfo: some members follow every reply, others keep their first
// value. A non-zero bForce skips the pacing. Always 0; a failed exchange
// changes nothing.
int LoadVersion(int bForce);
// Refresh the port cache from the web server ("/Webserver/Port"), the ONVIF
// server ("/Onvif/Port") and the media server ("/MediaServer/Rtsp/Attribute");
// a key missing from an accepted reply puts its member back to
// kPortUnknown. Always 0.
int LoadWebPort(void);
int LoadOnvifPort(void);
int LoadRtspAttr(void);
// The same for the network module's settings of "eth0"
// ("/Network/NetAttr/Eth/0"): its "EnableDhcp" into nEnableDhcp. Always 0.
int LoadNetAttr(void);

// Asks the network module to give interface pszEthName the MAC address
// pszMacAddr. 0 when it accepted, -1 otherwise; -1 without sending when
// either is null.
int ModifyMac(const char* pszEthName, const char* pszMacAddr);
// Asks the core module to store a new customer serial number. 0 when it
// accepted, -1 otherwise; -1 without sending when pszCustomerSN is null, so
// that the stored number is never erased by an empty change.
int ModifyCustomerSN(const char* pszCustomerSN);
// Asks the network module for static IPv4 settings on "eth0": DHCP off and
// each given value (a null one is left out). 0 when it accepted (the cache
// then holds DHCP off at once), -1 otherwise.
int ModifyNetAttr(const char* pszIpv4, const char* pszNetmask, const char* pszGateway);
