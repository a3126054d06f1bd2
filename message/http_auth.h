// "Authorization" header values, Basic and Digest, to and from their fields.
#pragma once

enum HttpAuthMethod {
  HTTP_AUTH_OTHER = 0,  // a scheme other than Basic and Digest
  HTTP_AUTH_BASIC = 1,
  HTTP_AUTH_DIGEST = 2,
};

// The Digest fields besides the user name, in the order they are written.
enum HttpDigestField {
  HTTP_DIGEST_REALM,
  HTTP_DIGEST_NONCE,
  HTTP_DIGEST_URI,
  HTTP_DIGEST_RESPONSE,
  HTTP_DIGEST_OPAQUE,
  HTTP_DIGEST_NC,
  HTTP_DIGEST_CNONCE,
  HTTP_DIGEST_QOP,
  HTTP_DIGEST_FIELD_COUNT,
};

// Every text owned by the record; absent fields are null.
struct HttpAuth {
  int nMethod;  // HttpAuthMethod
  char* pUserName;
  char* pPassword;  // Basic only
  char* apDigest[HTTP_DIGEST_FIELD_COUNT];
};

// Splits a received value into *pAuth (cleared first). "Basic " (any case):
// Base64 text of user name, ":" and password; without a colon it is all user
// name. "Digest " (any case): comma-separated name=value fields; username,
// realm, nonce, uri, response, opaque and cnonce only as quoted values, nc
// and qop quoted or bare; a name counts only where a field starts, the first
// occurrence wins. 0, or -1 for a null argument or exhausted memory.
int Common_Http_AuthParse(const char* pszValue, HttpAuth* pAuth);

// The value for *pAuth: "Basic " and the Base64 text of user name ":"
// password (absent ones empty), or "Digest " and the fields present as
// name="text" joined by ", ", cut to HTTP_DIGEST_VALUE_MAX characters. A new
// text (Common_Mem_Free), or null for another method or exhausted memory.
char* Common_Http_AuthValue(const HttpAuth* pAuth);

// Releases the texts of *pAuth and clears it.
void Common_Http_AuthFree(HttpAuth* pAuth);

// Member of "Header/Auth/Digest" that holds a field ("Realm", "Nonce", ...);
// null outside the enum.
const char* Common_Http_DigestMember(int nField);
