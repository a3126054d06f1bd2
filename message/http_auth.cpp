#include "message/http_auth.h"

#include <string.h>
#include <strings.h>

#include "common/log.h"
#include "common/memory.h"
#include "message/base64.h"
#include "message/http.h"

namespace {

constexpr char kBasic[] = "Basic ";
constexpr char kDigest[] = "Digest ";
constexpr char kUserName[] = "username";

struct DigestFieldName {
  const char* pszWire;
  const char* pszMember;
  bool bQuotedOnly;
};
constexpr DigestFieldName kDigestFields[HTTP_DIGEST_FIELD_COUNT] = {
    {"realm", "Realm", true},   {"nonce", "Nonce", true}, {"uri", "Uri", true},       {"response", "Response", true},
    {"opaque", "Opaque", true}, {"nc", "Nc", false},      {"cnonce", "Cnonce", true}, {"qop", "Qop", false},
};

bool static_Auth_Blank(char c) { return c == ' ' || c == '\t'; }

int static_Auth_Basic(const char* pszEncoded, HttpAuth* pAuth) {
  int nLen = 0;
  unsigned char* pText = Common_Base64_Decode(pszEncoded, (int)strlen(pszEncoded), &nLen);
  if (!pText) return -1;
  const char* pszText = reinterpret_cast<const char*>(pText);
  const char* pColon = static_cast<const char*>(memchr(pszText, ':', nLen));
  int nResult = 0;
  if (pColon) {
    pAuth->pUserName = COMMON_STRNDUP(pszText, pColon - pszText);
    pAuth->pPassword = COMMON_STRNDUP(pColon + 1, nLen - (pColon + 1 - pszText));
    if (!pAuth->pUserName || !pAuth->pPassword) nResult = -1;
  } else if (!(pAuth->pUserName = COMMON_STRNDUP(pszText, nLen))) {
    nResult = -1;
  }
  COMMON_FREE(pText);
  return nResult;
}

// The fields are read in turn, so a name is matched only where a field
// begins: "nonce" is never found inside "cnonce" or inside a quoted value.
int static_Auth_Digest(const char* p, HttpAuth* pAuth) {
  bool abSeen[HTTP_DIGEST_FIELD_COUNT + 1] = {};  // last slot: username
  while (*p) {
    while (*p == ',' || static_Auth_Blank(*p)) ++p;
    if (!*p) break;
    const char* pName = p;
    while (*p && *p != '=' && *p != ',') ++p;
    const size_t nNameLen = p - pName;
    if (*p != '=') continue;  // a bare word: nothing to take
    ++p;
    const bool bQuoted = *p == '"';
    const char* pValue = bQuoted ? p + 1 : p;
    const char* pValueEnd = nullptr;
    if (bQuoted) {
      pValueEnd = strchr(pValue, '"');
      p = pValueEnd ? pValueEnd + 1 : pValue + strlen(pValue);
    } else {
      pValueEnd = strchr(pValue, ',');
      if (!pValueEnd) pValueEnd = pValue + strlen(pValue);
      p = pValueEnd;
    }
    while (*p && *p != ',') ++p;  // anything after a closing quote, up to the next field

    int nField = -1;
    if (nNameLen == strlen(kUserName) && strncmp(pName, kUserName, nNameLen) == 0) nField = HTTP_DIGEST_FIELD_COUNT;
    for (int i = 0; i < HTTP_DIGEST_FIELD_COUNT && nField < 0; ++i) {
      if (nNameLen == strlen(kDigestFields[i].pszWire) && strncmp(pName, kDigestFields[i].pszWire, nNameLen) == 0)
        nField = i;
    }
    if (nField < 0 || abSeen[nField]) continue;
    abSeen[nField] = true;
    const bool bQuotedOnly = nField == HTTP_DIGEST_FIELD_COUNT || kDigestFields[nField].bQuotedOnly;
    if (!pValueEnd || (bQuotedOnly && !bQuoted)) continue;  // unterminated or unquoted: nothing
    char* pszCopy = COMMON_STRNDUP(pValue, pValueEnd - pValue);
    if (!pszCopy) return -1;
    if (nField == HTTP_DIGEST_FIELD_COUNT) {
      pAuth->pUserName = pszCopy;
    } else {
      pAuth->apDigest[nField] = pszCopy;
    }
  }
  return 0;
}

// Appends to a text of at most HTTP_DIGEST_VALUE_MAX characters, cutting.
void static_Auth_Put(char* pszOut, size_t* pnLen, const char* psz) {
  const size_t nRoom = HTTP_DIGEST_VALUE_MAX - *pnLen;
  size_t nLen = strlen(psz);
  if (nLen > nRoom) nLen = nRoom;
  memcpy(pszOut + *pnLen, psz, nLen);
  *pnLen += nLen;
  pszOut[*pnLen] = '\0';
}

void static_Auth_PutField(char* pszOut, size_t* pnLen, bool* pbFirst, const char* pszName, const char* pszValue) {
  if (!pszValue) return;
  if (!*pbFirst) static_Auth_Put(pszOut, pnLen, ", ");
  *pbFirst = false;
  static_Auth_Put(pszOut, pnLen, pszName);
  static_Auth_Put(pszOut, pnLen, "=\"");
  static_Auth_Put(pszOut, pnLen, pszValue);
  static_Auth_Put(pszOut, pnLen, "\"");
}

}  // namespace

int Common_Http_AuthParse(const char* pszValue, HttpAuth* pAuth) {
  if (!pAuth) return -1;
  memset(pAuth, 0, sizeof(*pAuth));
  if (!pszValue) return -1;
  int nResult = 0;
  if (strncasecmp(pszValue, kBasic, strlen(kBasic)) == 0) {
    pAuth->nMethod = HTTP_AUTH_BASIC;
    nResult = static_Auth_Basic(pszValue + strlen(kBasic), pAuth);
  } else if (strncasecmp(pszValue, kDigest, strlen(kDigest)) == 0) {
    pAuth->nMethod = HTTP_AUTH_DIGEST;
    nResult = static_Auth_Digest(pszValue + strlen(kDigest), pAuth);
  }
  if (nResult < 0) COMMON_LOG_ERR("out of memory for the Authorization fields\n");
  return nResult;
}

char* Common_Http_AuthValue(const HttpAuth* pAuth) {
  if (!pAuth) return nullptr;
  if (pAuth->nMethod == HTTP_AUTH_BASIC) {
    const char* pszUser = pAuth->pUserName ? pAuth->pUserName : "";
    const char* pszPassword = pAuth->pPassword ? pAuth->pPassword : "";
    const size_t nUser = strlen(pszUser);
    const size_t nPlain = nUser + 1 + strlen(pszPassword);
    char* pszPlain = static_cast<char*>(COMMON_MALLOC(nPlain + 1));
    if (!pszPlain) return nullptr;
    memcpy(pszPlain, pszUser, nUser);
    pszPlain[nUser] = ':';
    strcpy(pszPlain + nUser + 1, pszPassword);
    int nEncoded = 0;
    char* pszEncoded = Common_Base64_Encode(reinterpret_cast<unsigned char*>(pszPlain), (int)nPlain, &nEncoded);
    // The plain text holds the password: wipe it before it goes back to the heap.
    memset(pszPlain, 0, nPlain);
    COMMON_FREE(pszPlain);
    if (!pszEncoded) return nullptr;
    char* pszValue = static_cast<char*>(COMMON_MALLOC(strlen(kBasic) + nEncoded + 1));
    if (pszValue) {
      strcpy(pszValue, kBasic);
      strcat(pszValue, pszEncoded);
    }
    COMMON_FREE(pszEncoded);
    return pszValue;
  }
  if (pAuth->nMethod == HTTP_AUTH_DIGEST) {
    char* pszValue = static_cast<char*>(COMMON_MALLOC(HTTP_DIGEST_VALUE_MAX + 1));
    if (!pszValue) return nullptr;
    size_t nLen = 0;
    bool bFirst = true;
    pszValue[0] = '\0';
    static_Auth_Put(pszValue, &nLen, kDigest);
    static_Auth_PutField(pszValue, &nLen, &bFirst, kUserName, pAuth->pUserName);
    for (int i = 0; i < HTTP_DIGEST_FIELD_COUNT; ++i) {
      static_Auth_PutField(pszValue, &nLen, &bFirst, kDigestFields[i].pszWire, pAuth->apDigest[i]);
    }
    return pszValue;
  }
  return nullptr;
}

void Common_Http_AuthFree(HttpAuth* pAuth) {
  if (!pAuth) return;
  COMMON_FREE(pAuth->pUserName);
  COMMON_FREE(pAuth->pPassword);
  for (char* psz : pAuth->apDigest) COMMON_FREE(psz);
  memset(pAuth, 0, sizeof(*pAuth));
}

const char* Common_Http_DigestMember(int nField) {
  if (nField < 0 || nField >= HTTP_DIGEST_FIELD_COUNT) return nullptr;
  return kDigestFields[nField].pszMember;
}
