// The device's other modules as the simulator plays them: the core module
// (identity, customer serial number), the network module (MAC addresses,
// IPv4 settings), the web, ONVIF and media servers (their ports). Their
// state is one JSON tree in the identity file's layout; changes apply to it.
#pragma once

struct JsonNode;

// The built-in identity, in the identity file's layout.
const char* SimModules_DefaultIdentity(void);

// Parses an identity text into a state tree (an object); none when the text
// is not a JSON object. The caller deletes it with Common_Json_Delete.
JsonNode* SimModules_Load(const char* pszText);

// Sets the member at pszPath of the state ("Version/SerialNumber") to a text,
// or to an integer when bInteger is set (pszValue then holds its digits).
// Every segment but the last must exist. 0, or -1.
int SimModules_Set(JsonNode* pState, const char* pszPath, const char* pszValue, int bInteger);

// The reply document to one request (none when the request did not parse),
// changing the state when the request is an accepted change. A successful
// reply carries "/Header/Code" nOkCode; a refused or unknown request -1.
// The caller deletes the reply.
JsonNode* SimModules_Answer(JsonNode* pState, JsonNode* pRequest, int nOkCode);
