// The client for the device's other modules: one TCP connection per request,
// one framed JSON request out, one framed JSON reply back. Every socket wait
// is a select bounded by the caller's time-out, applied anew to each wait.
#pragma once

#include <stdint.h>

struct JsonNode;

// Where the device's modules answer, and how long the service waits.
constexpr char kModuleAddress[] = "127.0.0.1";
constexpr int kModulePort = 10009;
constexpr int kModuleTimeoutMs = 3000;

// Highest port a request may name.
constexpr int kModuleMaxPort = 65534;
// Largest reply payload (nBodyLen) the client takes; a longer announced reply
// is refused before anything is allocated. Identity replies are a few KiB.
constexpr int32_t kModuleReplyMaxBody = 256 * 1024;

// Keep-alive settings of every module connection.
constexpr int kModuleKeepIdleSec = 60;
constexpr int kModuleKeepIntvlSec = 15;
constexpr int kModuleKeepCnt = 4;

// One framed reply as received: nExtLen extension bytes, then the nBodyLen
// payload bytes, then one zero byte added by the client.
struct ModuleReplyText {
  char* pBuf;  // nExtLen + nBodyLen + 1 bytes; released by Update_Tcp_FreeReply
  int nExtLen;
  int nBodyLen;
};

// Sends nTextLen bytes of pszText and one zero byte in a request frame to
// pszAddress:nPort and receives one reply frame into *pReply (the caller
// releases it with Update_Tcp_FreeReply). Returns 0 when a whole reply frame
// arrived, -1 otherwise with *pReply untouched. Prints "Here" and opens no
// socket for an absent address or a port outside 0..kModuleMaxPort.
int Update_Tcp_Exchange(const char* pszAddress, int nPort, const char* pszText, int nTextLen, ModuleReplyText* pReply,
                        int nTimeoutMs);
// Releases the buffer of a reply and clears the record. Nothing for null.
void Update_Tcp_FreeReply(ModuleReplyText* pReply);

// Prints pRequest compactly, exchanges it as above and parses the reply
// text. Returns 0 when a reply frame arrived and its text parsed; the reply
// document is then stored in *ppReply and belongs to the caller (delete it
// with Common_Json_Delete), or is deleted at once when ppReply is null. On
// -1 *ppReply is not written. pRequest stays the caller's and is unchanged.
int Update_Tcp_Require(const char* pszAddress, int nPort, JsonNode* pRequest, JsonNode** ppReply, int nTimeoutMs);
