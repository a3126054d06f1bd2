// HTTP records to message trees ({"Header":{...},"Data":...}) and back.
#include <stdio.h>
#include <string.h>

#include "common/log.h"
#include "common/memory.h"
#include "common/strings.h"
#include "message/base64.h"
#include "message/http.h"
#include "message/http_auth.h"
#include "message/json_path.h"

namespace {

constexpr char kJsonContentType[] = "application/json; charset=UTF-8";
constexpr char kTextContentType[] = "text/plain; charset=UTF-8";
constexpr char kDefaultVersion[] = "HTTP/1.1";
constexpr char kStatusPrefix[] = "HTTP/";
constexpr char kUnassigned[] = "Unassigned";
// "%f" of the largest double takes 316 characters.
constexpr int kNumberTextMax = 400;

// Headers that become members of "Header/From", both ways.
struct FromHeader {
  const char* pszHeader;
  const char* pszMember;
};
// In the order they are written.
constexpr FromHeader kFromHeaders[] = {
    {"From", "Email"},
    {"Referer", "Uri"},
    {"Forwarder", "ForwarderUri"},
    {"OrginUri", "OrginUri"},
    {"RedirectUri", "RedirectUri"},
};

// Members of "Header" that the start line, the Authorization and From
// headers or the body stand for: never written as header lines of their own,
// and never taken from header lines of those names.
constexpr const char* kOwnMembers[] = {"Uri",    "HttpVer", "Describe",       "Code",
                                       "Method", "Auth",    "Content-Length", "From"};

// Reply codes of the service and the statuses they are sent with.
struct CodeStatus {
  int nCode;
  int nStatus;
};
constexpr CodeStatus kCodeStatus[] = {
    {0, 200},  {-17, 206}, {-1, 400}, {-6, 400}, {-2, 500}, {-3, 408},
    {-4, 102}, {-5, 503},  {-7, 403}, {-8, 404}, {-9, 404},
};

constexpr const char* kMethodNames[] = {"GET", "PUT", "POST", "DELETE"};
constexpr const char* kMethodMembers[] = {"Get", "Put", "Post", "Delete"};

int static_Http_MapCode(int nCode) {
  for (const CodeStatus& t : kCodeStatus) {
    if (t.nCode == nCode) return t.nStatus;
  }
  return strcmp(Common_Http_StatusText(nCode), kUnassigned) != 0 ? nCode : 400;
}

bool static_Http_IsOwnMember(const char* pszName) {
  for (const char* pszOwn : kOwnMembers) {
    if (Common_StrCaseCmp(pszName, pszOwn) == 0) return true;
  }
  return false;
}

// A header name that is also a single path segment: letters, digits, "-", "_".
bool static_Http_IsSegment(const char* psz) {
  if (!psz || !*psz) return false;
  for (; *psz; ++psz) {
    const char c = *psz;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

bool static_Http_HasLineBreak(const char* psz) { return psz && strpbrk(psz, "\r\n"); }

// A header name others can parse back: no separator, space or control byte.
bool static_Http_IsToken(const char* psz) {
  if (!psz || !*psz) return false;
  for (; *psz; ++psz) {
    const unsigned char c = (unsigned char)*psz;
    if (c <= ' ' || c == ':' || c == 127) return false;
  }
  return true;
}

// A request target is one word: not empty, no space or control byte.
bool static_Http_IsTarget(const char* psz) {
  if (!psz || !*psz) return false;
  for (; *psz; ++psz) {
    if ((unsigned char)*psz <= ' ' || *psz == 127) return false;
  }
  return true;
}

bool static_Http_SetText(JsonNode* pNode, const char* pszPath, const char* pszText) {
  return Common_Json_SetAttrValue(pNode, -1, pszPath, JSON_STRING, 0, pszText ? pszText : "", 0) != nullptr;
}

void static_Http_AuthToTree(JsonNode* pHeader, const char* pszValue) {
  JsonNode* pAuth = Common_Json_SetAttrValue(pHeader, -1, "Auth", JSON_OBJECT, 0, nullptr, 0);
  HttpAuth tAuth{};
  if (!pAuth || Common_Http_AuthParse(pszValue, &tAuth) < 0) {
    Common_Http_AuthFree(&tAuth);
    return;
  }
  if (tAuth.nMethod != HTTP_AUTH_OTHER) {
    Common_Json_SetAttrValue(pAuth, -1, "Method", JSON_INT, 0, nullptr, tAuth.nMethod);
    if (tAuth.pUserName) static_Http_SetText(pAuth, "UserName", tAuth.pUserName);
    if (tAuth.pPassword) static_Http_SetText(pAuth, "Password", tAuth.pPassword);
  }
  if (tAuth.nMethod == HTTP_AUTH_DIGEST) {
    JsonNode* pDigest = Common_Json_SetAttrValue(pAuth, -1, "Digest", JSON_OBJECT, 0, nullptr, 0);
    for (int i = 0; pDigest && i < HTTP_DIGEST_FIELD_COUNT; ++i) {
      if (tAuth.apDigest[i]) static_Http_SetText(pDigest, Common_Http_DigestMember(i), tAuth.apDigest[i]);
    }
  }
  // The fields hold the password: wipe them before they go back to the heap.
  if (tAuth.pPassword) memset(tAuth.pPassword, 0, strlen(tAuth.pPassword));
  Common_Http_AuthFree(&tAuth);
}

void static_Http_HeaderToTree(JsonNode* pHeader, const HttpHeader& tPair) {
  const char* pszName = tPair.pName;
  if (!pszName || !tPair.pValue) return;
  if (Common_StrCaseCmp(pszName, "Content-Length") == 0 || Common_StrCaseCmp(pszName, "Content-Type") == 0) return;
  if (Common_StrCaseCmp(pszName, "Authorization") == 0) {
    static_Http_AuthToTree(pHeader, tPair.pValue);
    return;
  }
  for (const FromHeader& t : kFromHeaders) {
    if (Common_StrCaseCmp(pszName, t.pszHeader) != 0) continue;
    JsonNode* pFrom = Common_Json_GetItem(pHeader, -1, "From");
    if (!pFrom) pFrom = Common_Json_SetAttrValue(pHeader, -1, "From", JSON_OBJECT, 0, nullptr, 0);
    if (pFrom) static_Http_SetText(pFrom, t.pszMember, tPair.pValue);
    return;
  }
  // A header line never stands in for what the start line, the
  // Authorization or the origin headers put into the tree.
  if (static_Http_IsOwnMember(pszName)) return;
  if (static_Http_IsSegment(pszName)) static_Http_SetText(pHeader, pszName, tPair.pValue);
}

void static_Http_BodyToTree(JsonNode* pRoot, const HttpMessage* pMsg) {
  if (!pMsg->pBody || pMsg->nBodyLen <= 0) return;
  JsonNode* pData = Common_Json_Parse(reinterpret_cast<const char*>(pMsg->pBody), nullptr, nullptr);
  if (pData) {
    if (Common_Json_AddItem(pRoot, -1, "Data", pData) < 0) Common_Json_Delete(pData);
    return;
  }
  char* pszText = Common_Base64_Encode(pMsg->pBody, pMsg->nBodyLen, nullptr);
  if (pszText && Common_Json_SetAttrValue(pRoot, -1, "Data", JSON_OBJECT, 0, nullptr, 0)) {
    static_Http_SetText(pRoot, "Data/NoJsonData", pszText);
  }
  COMMON_FREE(pszText);
}

}  // namespace

int Common_Http_Http2Json(HttpMessage* pMsg, JsonNode** ppTree) {
  if (!pMsg || !ppTree || *ppTree) return -1;
  JsonNode* pRoot = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  JsonNode* pHeader = pRoot ? Common_Json_SetAttrValue(pRoot, -1, "Header", JSON_OBJECT, 0, nullptr, 0) : nullptr;
  if (!pHeader) {
    COMMON_LOG_ERR("out of memory for a message tree\n");
    Common_Json_Delete(pRoot);
    return -1;
  }
  if (pMsg->nIsResponse) {
    Common_Json_SetAttrValue(pHeader, -1, "Code", JSON_INT, 0, nullptr, pMsg->nCode);
    static_Http_SetText(pHeader, "Describe", pMsg->pDescribe);
  } else {
    static_Http_SetText(pHeader, "Method", pMsg->pMethod);
    static_Http_SetText(pHeader, "Uri", pMsg->pUri);
  }
  static_Http_SetText(pHeader, "HttpVer", pMsg->pHttpVer);
  for (int i = 0; i < pMsg->nHeaderNum; ++i) static_Http_HeaderToTree(pHeader, pMsg->tHeaders[i]);
  static_Http_BodyToTree(pRoot, pMsg);
  *ppTree = pRoot;
  return 0;
}

namespace {

// Header lines taken from a tree, bounded so that the codec's own
// "Content-Type" and "Content-Length" always find their slots.
struct TreeHeaders {
  HttpMessage* pMsg;
  int nDropped;
};

void static_Http_TreeHeader(TreeHeaders& t, const char* pszName, const char* pszValue) {
  if (!static_Http_IsToken(pszName) || !pszValue || static_Http_HasLineBreak(pszValue)) {
    // A line break would end the line early and start a header of the text's choosing.
    COMMON_LOG_WARN("header member %s cannot be written as a header line\n", pszName ? pszName : "");
    return;
  }
  if (t.pMsg->nHeaderNum >= HTTP_MAX_TREE_HEADERS) {
    ++t.nDropped;
    return;
  }
  Common_Http_AddHeader(t.pMsg, pszName, pszValue);
}

char* static_Http_TreeText(JsonNode* pTree, const char* pszPath, bool* pbPresent) {
  const char* pszText = nullptr;
  *pbPresent = Common_Json_GetItemValue(pTree, -1, pszPath, nullptr, &pszText, nullptr, nullptr) != nullptr;
  return pszText ? COMMON_STRDUP(pszText) : nullptr;
}

void static_Http_AuthToHeader(JsonNode* pTree, TreeHeaders& t) {
  int nType = -1, nMethod = 0;
  if (!Common_Json_GetItem(pTree, -1, "/Header/Auth") ||
      !Common_Json_GetItemValue(pTree, -1, "/Header/Auth/Method", &nType, nullptr, &nMethod, nullptr) ||
      nType != JSON_INT) {
    return;
  }
  HttpAuth tAuth{};  // borrows the tree's texts
  tAuth.nMethod = nMethod;
  Common_Json_GetItemValue(pTree, -1, "/Header/Auth/UserName", nullptr, (const char**)&tAuth.pUserName, nullptr,
                           nullptr);
  if (nMethod == HTTP_AUTH_BASIC) {
    Common_Json_GetItemValue(pTree, -1, "/Header/Auth/Password", nullptr, (const char**)&tAuth.pPassword, nullptr,
                             nullptr);
  } else if (nMethod == HTTP_AUTH_DIGEST) {
    for (int i = 0; i < HTTP_DIGEST_FIELD_COUNT; ++i) {
      char szPath[64];
      snprintf(szPath, sizeof(szPath), "/Header/Auth/Digest/%s", Common_Http_DigestMember(i));
      Common_Json_GetItemValue(pTree, -1, szPath, nullptr, (const char**)&tAuth.apDigest[i], nullptr, nullptr);
    }
  } else {
    return;
  }
  char* pszValue = Common_Http_AuthValue(&tAuth);
  if (pszValue) static_Http_TreeHeader(t, "Authorization", pszValue);
  COMMON_FREE(pszValue);
}

void static_Http_FromToHeaders(JsonNode* pTree, TreeHeaders& t) {
  JsonNode* pFrom = Common_Json_GetItem(pTree, -1, "/Header/From");
  if (!pFrom) return;
  for (const FromHeader& f : kFromHeaders) {
    const char* pszText = nullptr;
    if (Common_Json_GetItemValue(pFrom, -1, f.pszMember, nullptr, &pszText, nullptr, nullptr) && pszText)
      static_Http_TreeHeader(t, f.pszHeader, pszText);
  }
}

// The other members of "Header" become header lines. Returns whether a
// Content-Type member asks for the body's type to be left out.
bool static_Http_MembersToHeaders(JsonNode* pHeader, TreeHeaders& t) {
  bool bOwnType = false;
  for (JsonNode* p = Common_Json_GetChild(pHeader); p; p = Common_Json_GetNext(p)) {
    const char *pszName = nullptr, *pszText = nullptr;
    int nType = -1, nValue = 0;
    double dValue = 0;
    Common_Json_GetAttr(p, 0, &pszName, &nType, &pszText, &nValue, &dValue);
    if (!pszName) continue;
    if (static_Http_IsOwnMember(pszName)) continue;
    if (Common_StrCaseCmp(pszName, "Content-Type") == 0) {
      bOwnType = true;
      continue;
    }
    if (nType == JSON_STRING && Common_StrCaseCmp(pszName, "Connection") == 0) {
      t.pMsg->nKeepAlive = Common_StrCaseCmp(pszText, "Close") != 0;
    }
    char szNumber[kNumberTextMax];
    if (nType == JSON_STRING && pszText) {
      static_Http_TreeHeader(t, pszName, pszText);
    } else if (nType == JSON_INT) {
      snprintf(szNumber, sizeof(szNumber), "%d", nValue);
      static_Http_TreeHeader(t, pszName, szNumber);
    } else if (nType == JSON_DOUBLE) {
      snprintf(szNumber, sizeof(szNumber), "%f", dValue);
      static_Http_TreeHeader(t, pszName, szNumber);
    }
  }
  return bOwnType;
}

// The body from "/Data": the Base64 text of "NoJsonData", else the compact
// text of the value. Returns its content type, or null when there is no
// body; *pbFailed on exhausted memory.
const char* static_Http_DataToBody(JsonNode* pTree, HttpMessage* pMsg, bool* pbFailed) {
  JsonNode* pData = Common_Json_GetItem(pTree, -1, "/Data");
  if (!pData) return nullptr;
  const char* pszEncoded = nullptr;
  int nType = -1;
  const char* pszType = kJsonContentType;
  int nLen = 0;
  if (Common_Json_GetItemValue(pTree, -1, "/Data/NoJsonData", &nType, &pszEncoded, nullptr, nullptr) && pszEncoded) {
    pMsg->pBody = Common_Base64_Decode(pszEncoded, (int)strlen(pszEncoded), &nLen);
    pszType = kTextContentType;
  } else {
    pMsg->pBody = reinterpret_cast<unsigned char*>(Common_Json_PrintUnformatted(pData, &nLen));
  }
  if (!pMsg->pBody) {
    COMMON_LOG_ERR("no body text for the message\n");
    *pbFailed = true;
    return nullptr;
  }
  pMsg->nBodyMalloc = 1;
  pMsg->nBodyLen = nLen;
  return pszType;
}

}  // namespace

int Common_Http_Json2Http(JsonNode* pTree, HttpMessage* pMsg) {
  if (!pTree || !pMsg) return -1;
  // Filling a record that holds a message would lose its texts.
  if (pMsg->nHeaderNum || pMsg->pMethod || pMsg->pUri || pMsg->pCode || pMsg->pDescribe || pMsg->pHttpVer ||
      pMsg->pBody || pMsg->pSendBuf) {
    COMMON_LOG_ERR("the record already holds a message\n");
    return -1;
  }
  JsonNode* pHeader = Common_Json_GetItem(pTree, -1, "/Header");
  if (!pHeader) return -1;
  int nCode = 0;
  if (Common_Json_GetItemValue(pTree, -1, "/Header/Code", nullptr, nullptr, &nCode, nullptr)) {
    pMsg->nIsResponse = 1;
    pMsg->nCode = static_Http_MapCode(nCode);
    char szCode[16];
    snprintf(szCode, sizeof(szCode), "%d", pMsg->nCode);
    pMsg->pCode = COMMON_STRDUP(szCode);
    bool bPresent = false;
    pMsg->pDescribe = static_Http_TreeText(pTree, "/Header/Describe", &bPresent);
    if (!pMsg->pDescribe) pMsg->pDescribe = COMMON_STRDUP(bPresent ? kUnassigned : Common_Http_StatusText(pMsg->nCode));
  }
  bool bUri = false;
  char* pszUri = static_Http_TreeText(pTree, "/Header/Uri", &bUri);
  if (bUri) {
    pMsg->pUri = pszUri;
    pMsg->nIsResponse = 0;
  }
  const char* pszMethod = nullptr;
  if (Common_Json_GetItemValue(pTree, -1, "/Header/Method", nullptr, &pszMethod, nullptr, nullptr)) {
    pMsg->nIsResponse = 0;
    int nMethod = -1;
    for (int i = 0; i < 4 && nMethod < 0; ++i) {
      if (Common_StrCaseCmp(pszMethod, kMethodMembers[i]) == 0) nMethod = i;
    }
    if (nMethod < 0) {
      COMMON_LOG_WARN("no HTTP method for %s\n", pszMethod ? pszMethod : "a member without text");
      return -1;
    }
    pMsg->nMethod = nMethod;
    pMsg->pMethod = COMMON_STRDUP(kMethodNames[nMethod]);
  }
  bool bVersion = false;
  pMsg->pHttpVer = static_Http_TreeText(pTree, "/Header/HttpVer", &bVersion);
  // A start line that a peer could not read back is not written at all.
  if (!pMsg->nIsResponse && (!pMsg->pMethod || !static_Http_IsTarget(pMsg->pUri))) {
    COMMON_LOG_WARN("a request needs a method and a one-word target\n");
    return -1;
  }
  if (static_Http_HasLineBreak(pMsg->pDescribe) || static_Http_HasLineBreak(pMsg->pHttpVer)) {
    COMMON_LOG_WARN("line break in the start line\n");
    return -1;
  }
  if (pMsg->nIsResponse && pMsg->pHttpVer && strncmp(pMsg->pHttpVer, kStatusPrefix, strlen(kStatusPrefix)) != 0) {
    COMMON_LOG_WARN("a status line starts with %s\n", kStatusPrefix);
    return -1;
  }

  TreeHeaders t{pMsg, 0};
  static_Http_AuthToHeader(pTree, t);
  static_Http_FromToHeaders(pTree, t);
  const bool bOwnType = static_Http_MembersToHeaders(pHeader, t);
  if (t.nDropped > 0) COMMON_LOG_WARN("%d header lines beyond %d dropped\n", t.nDropped, HTTP_MAX_TREE_HEADERS);
  bool bFailed = false;
  const char* pszType = static_Http_DataToBody(pTree, pMsg, &bFailed);
  if (bFailed) return -1;
  if (pszType && !bOwnType) Common_Http_AddHeader(pMsg, "Content-Type", pszType);
  if (!pMsg->pHttpVer) pMsg->pHttpVer = COMMON_STRDUP(kDefaultVersion);
  char szLength[16];
  snprintf(szLength, sizeof(szLength), "%d", pMsg->nBodyLen);
  if (Common_Http_AddHeader(pMsg, "Content-Length", szLength) < 0 || !pMsg->pHttpVer) return -1;
  return 0;
}
