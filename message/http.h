// The HTTP codec: one record per HTTP message, filled incrementally from a
// socket or from received bytes, converted to and from the JSON message tree
// ({"Header":{...},"Data":...}), and written back as HTTP text.
#pragma once

#include <stdint.h>

struct JsonNode;

// Receive window: the start line and every header line of a message must fit
// in it together; one byte is kept for a terminating zero.
constexpr int HTTP_RECV_WINDOW_SIZE = 1024;
constexpr int HTTP_RECV_WINDOW_USABLE = HTTP_RECV_WINDOW_SIZE - 1;
// Header pairs kept per message; further received lines are parsed, not kept.
constexpr int HTTP_MAX_HEADERS = 64;
// Of these, a tree may yield this many lines: the last two slots are kept for
// the codec's own "Content-Type" and "Content-Length". Further lines are
// dropped with a warning.
constexpr int HTTP_MAX_TREE_HEADERS = HTTP_MAX_HEADERS - 2;
// Largest body accepted. Requests and replies are small JSON documents; a
// message announcing more is refused before anything is allocated for it.
constexpr int HTTP_MAX_CONTENT_LENGTH = 64 * 1024;
// Bytes reserved in the send text for the start line and the header lines.
constexpr int HTTP_SEND_HEAD_RESERVE = 1024;
// Longest head (start line, header lines, empty line) that is sent: what a
// receiving window can take, so that nothing is sent that this codec refuses.
constexpr int HTTP_SEND_HEAD_MAX = HTTP_RECV_WINDOW_USABLE;
static_assert(HTTP_SEND_HEAD_MAX < HTTP_SEND_HEAD_RESERVE, "the head and its zero byte fit the reserve");
// Longest "Authorization" value written for Digest; the rest is cut.
constexpr int HTTP_DIGEST_VALUE_MAX = 1024;

enum HttpState : int32_t {
  HTTP_STATE_START_LINE = 0,
  HTTP_STATE_HEADERS = 1,
  HTTP_STATE_BODY = 2,
  HTTP_STATE_COMPLETE = 3,
};

enum HttpMethod : int32_t {
  HTTP_METHOD_GET = 0,
  HTTP_METHOD_PUT = 1,
  HTTP_METHOD_POST = 2,
  HTTP_METHOD_DELETE = 3,
};

struct HttpHeader {
  char* pName;
  char* pValue;
};

struct HttpMessage {
  int32_t nState;       // HttpState
  int32_t nKeepAlive;   // "Connection: keep-alive" received / Connection member not "Close"
  int32_t nIsResponse;  // the start line is a status line
  int32_t nMethod;      // HttpMethod
  char* pMethod;        // method as received
  char* pUri;           // request target
  int32_t nCode;        // status code
  char* pCode;          // status code as received
  char* pDescribe;      // reason phrase
  char* pHttpVer;       // protocol version
  HttpHeader tHeaders[HTTP_MAX_HEADERS];
  int32_t nHeaderNum;
  unsigned char* pBody;  // in the receive window or a block of its own; a zero byte follows
  int32_t nBodyLen;
  char* pRecvBuf;  // receive window, HTTP_RECV_WINDOW_SIZE bytes
  int32_t nRecvSize;
  int32_t nRecvLen;
  int32_t nRecvPos;
  int32_t nBodyMalloc;  // pBody is a block of its own
  int32_t nContentLength;
  char* pSendBuf;
  int32_t nSendSize;
  int32_t nSendLen;
  int32_t nSendPos;
};

// Zero-fills the record. 0 (-1 for a null record).
int Common_Http_Init(HttpMessage* pMsg);

// One read from the socket, then as much parsing as the bytes allow. A
// complete record (nState 3) starts the next message first; bytes already
// held beyond the previous message are parsed before anything is read.
// 0: no error, look at nState and call again when the socket is readable.
// -1: peer closed, read failed, or the message is malformed or too large.
int Common_Http_Recv(int nSock, HttpMessage* pMsg);

// The same reception from bytes in memory. Returns how many of the bytes
// were taken (0 for absent bytes or a count of 0 or less), or -1 for a
// malformed or too large message. Bytes beyond the end of the message are
// never taken: the caller offers them again, for the next message.
int Common_Http_Parse(const char* pBytes, int nCount, HttpMessage* pMsg);

// Converts a complete received message to a new tree in *ppTree, which must
// hold null. 0, or -1 for a null variable or one that holds a tree already.
int Common_Http_Http2Json(HttpMessage* pMsg, JsonNode** ppTree);

// Fills a freshly initialised record from a request or reply tree. 0, or -1
// for a missing tree, record or "/Header", or an unknown method; what was
// filled stays in the record until Common_Http_Free.
int Common_Http_Json2Http(JsonNode* pTree, HttpMessage* pMsg);

// Writes the record as HTTP text, owned by the record (an old text is
// replaced). Null when memory runs out or the head would exceed
// HTTP_SEND_HEAD_MAX. *pnLen, when given, receives the text length (0 for null).
char* Common_Http_Http2String(HttpMessage* pMsg, int* pnLen);

// Builds the text on first use, then one send of what is left; nState is 3
// once everything has been sent. 0, also when the socket would block (nothing
// sent; call again when it is writable); -1 when the text cannot be built or
// the send fails.
int Common_Http_Send(int nSock, HttpMessage* pMsg);

// Appends a header pair with copies of the name and the value. 0, or -1 for
// a missing argument, a full table or exhausted memory.
int Common_Http_AddHeader(HttpMessage* pMsg, const char* pszName, const char* pszValue);

// Releases everything the record holds and zero-fills it. 0.
int Common_Http_Free(HttpMessage* pMsg);

// Reason phrase of a status code; "Unassigned" for a code not in the table.
const char* Common_Http_StatusText(int nCode);
