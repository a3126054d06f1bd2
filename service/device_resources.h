// The device resources of the dispatcher: GET "/Update/Discovery" (who the
// device is, how to reach it, which ports its modules use), PUT
// "/Update/NetConfig" (IPv4 settings of "eth0"), PUT "/Update/SetMac" and PUT
// "/Update/SetCustomerSN". They may arrive as broadcasts that every device on
// the segment receives: the MAC address or serial number in the request picks
// the one device that acts, and the replies carry "Header/SendType"
// "Broadcast". They read the identity under g_hVersionLock, never hold it
// during a module exchange or a command, and do not touch the session.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct JsonNode;

// The interface that discovery reports and NetConfig changes.
constexpr char kDeviceNetIf[] = "eth0";
// "Data/TranMask" of a discovery reply: the device answers over TCP and UDP.
constexpr int32_t kDiscoveryTranMask = 3;
constexpr char kDiscoverySystem[] = "linux";
// "Data/DateTime": "%04d%02d%02d%02d%02d%02d", at most 62 characters.
constexpr size_t kDiscoveryDateSize = 63;
// Buffer of one address or route command.
constexpr size_t kNetConfigCmdSize = 1024;

// Serves the request when pszUri and pszMethod name one of the four device
// resources (ignoring case): stores the handler's reply tree, if it built
// one, in *ppReply and its "Header/Code" in *pnCode, and returns 1. Returns
// 0, touching nothing, for any other request.
int Update_Device_Dispatch(JsonNode* pRequest, const char* pszUri, const char* pszMethod, JsonNode** ppReply,
                           int32_t* pnCode);
