// Reception and sending of HTTP records, through Common_Http_Parse and
// through Common_Http_Recv and Common_Http_Send on real sockets.
#include "message/http.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/memory.h"

namespace {

// Every field a receiver may look at, as one comparable text.
std::string Describe(const HttpMessage& m) {
  // Quotes keep an empty text apart from an absent one: "" prints as two quote marks, a null
  // pointer as the bare word null. Expected strings in the tests rely on that difference and on
  // the exact field order and spacing below.
  auto Text = [](const char* psz) { return psz ? "\"" + std::string(psz) + "\"" : std::string("null"); };
  std::string s = "state=" + std::to_string(m.nState) + " resp=" + std::to_string(m.nIsResponse) +
                  " keep=" + std::to_string(m.nKeepAlive) + " method=" + std::to_string(m.nMethod) + Text(m.pMethod) +
                  " uri=" + Text(m.pUri) + " code=" + std::to_string(m.nCode) + Text(m.pCode) +
                  " describe=" + Text(m.pDescribe) + " ver=" + Text(m.pHttpVer) +
                  " length=" + std::to_string(m.nContentLength) + " headers=" + std::to_string(m.nHeaderNum);
  for (int i = 0; i < m.nHeaderNum; ++i) s += " [" + Text(m.tHeaders[i].pName) + ":" + Text(m.tHeaders[i].pValue) + "]";
  s += " body=";
  if (m.pBody) {
    // The length is passed explicitly, so a zero byte inside the body does not cut the description
    // short.
    s += std::to_string(m.nBodyLen) + ":" + std::string(reinterpret_cast<const char*>(m.pBody), m.nBodyLen);
    // Reads one byte past the body, so a body needs nBodyLen + 1 readable bytes. A missing
    // terminator changes the text and makes the comparison fail, which puts the zero byte under
    // test wherever two descriptions are compared.
    if (m.pBody[m.nBodyLen] != 0) s += "<no zero byte>";
  } else {
    s += "null";
  }
  return s;
}

// Feeds sText as a stream cut into slices of the given sizes, re-offering
// what Common_Http_Parse did not take, until one message is complete.
// Returns the record's description, or "error" for -1; *pnUsed receives the
// bytes the message took.
std::string ParseInSlices(const std::string& sText, const std::vector<size_t>& aSlices, size_t* pnUsed = nullptr) {
  HttpMessage m;
  Common_Http_Init(&m);
  size_t nOffered = 0, nUsed = 0;
  // Stays in place when the text runs out, or the parser stops taking bytes, before a message is
  // complete. An empty sText gives it too, since the loop is not entered.
  std::string sResult = "incomplete";
  for (size_t i = 0; nUsed < sText.size(); ++i) {
    // nOffered is a position in sText, not a slice length. With 10 bytes and slices {4}, the first
    // call sees bytes 0 to 3; if 3 of them are taken, the next call starts at byte 3 and sees the
    // 7 bytes up to the end, because the slices are used up.
    nOffered = i < aSlices.size() ? std::min(sText.size(), nOffered + aSlices[i]) : sText.size();
    // True for a slice of size 0 when nothing is waiting to be offered again; the call is skipped
    // rather than made with no bytes.
    if (nOffered <= nUsed) continue;
    const int nTaken = Common_Http_Parse(sText.data() + nUsed, (int)(nOffered - nUsed), &m);
    if (nTaken < 0) {
      sResult = "error";
      break;
    }
    nUsed += nTaken;
    if (m.nState == HTTP_STATE_COMPLETE) {
      sResult = Describe(m);
      break;
    }
    // Once the slices are used up, further calls would offer the very same bytes, so a call that
    // takes nothing has to end the loop or it would run forever.
    if (i >= aSlices.size() && nTaken == 0) break;
  }
  if (pnUsed) *pnUsed = nUsed;
  Common_Http_Free(&m);
  return sResult;
}

// With no slices the whole remainder is offered on each call. More than one call may still be
// needed, since the parser may take a part and leave the rest to be offered again.
std::string ParseWhole(const std::string& sText, size_t* pnUsed = nullptr) { return ParseInSlices(sText, {}, pnUsed); }

// A connected pair of non-blocking stream sockets.
struct SocketPair {
  // -1 marks a descriptor that is not open. A test that closes one end itself must store -1 here,
  // or the destructor closes the same number a second time.
  int aFd[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, aFd));
    // Without O_NONBLOCK a receive on an empty socket or a send into a full one would hang the
    // test instead of returning.
    for (int fd : aFd) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    for (int fd : aFd)
      if (fd >= 0) close(fd);
  }
  // The text must fit the free socket buffer in one write, as a short count is a failure. The
  // assertion leaves just this function; the calling test runs on.
  void Write(const std::string& s) { ASSERT_EQ((ssize_t)s.size(), write(aFd[1], s.data(), s.size())); }
};

// Writes sText to a socket in slices and calls Common_Http_Recv after each,
// as a server does when the socket becomes readable.
std::string RecvInSlices(const std::string& sText, const std::vector<size_t>& aSlices) {
  SocketPair tPair;
  HttpMessage m;
  Common_Http_Init(&m);
  std::string sResult = "incomplete";
  size_t nWritten = 0;
  // The i == 0 part lets an empty text go through one round of receive calls too.
  for (size_t i = 0; nWritten < sText.size() || i == 0; ++i) {
    // Slices beyond the list ask for the full size and the next line clamps that to what is left.
    // For 100 bytes and slices {30}, the writes are 30 and then 70 bytes.
    const size_t nSlice = i < aSlices.size() ? aSlices[i] : sText.size();
    const size_t nNow = std::min(nSlice, sText.size() - nWritten);
    tPair.Write(sText.substr(nWritten, nNow));
    nWritten += nNow;
    // Each call reads once; a few calls drain what one write delivered.
    for (int nCall = 0; nCall < 8 && m.nState != HTTP_STATE_COMPLETE; ++nCall) {
      // A call that finds the socket empty must return 0, since most rounds make more calls than
      // there is data for. The error path frees the record here because it skips the release at
      // the end.
      if (Common_Http_Recv(tPair.aFd[0], &m) < 0) {
        Common_Http_Free(&m);
        return "error";
      }
    }
    if (m.nState == HTTP_STATE_COMPLETE) {
      sResult = Describe(m);
      break;
    }
  }
  Common_Http_Free(&m);
  return sResult;
}

// HeaderLines(2, "X-") gives "X-0: v0" and "X-1: v1", each ended by CR LF. The blank line that
// closes the header block is left to the caller.
std::string HeaderLines(int nCount, const std::string& sPrefix) {
  std::string s;
  for (int i = 0; i < nCount; ++i) s += sPrefix + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  return s;
}

struct MessageCase {
  const char* pszName;
  std::string sText;
};

std::vector<MessageCase> Messages() {
  return {
      {"request with a JSON body",
       "POST /Update/Start HTTP/1.1\r\nHost: cam\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
       "Connection: keep-alive\r\n\r\n{\"Data\":{\"a\":1}"},
      {"request without a body", "GET /Update HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n"},
      {"lower-case method", "get /Update/TransMode HTTP/1.0\r\n\r\n"},
      {"delete", "DELETE /Update/Updating/1234 HTTP/1.1\r\n\r\n"},
      {"reply", "HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n{\"Header\":{\"Code\":0}}"},
      {"reply without a reason", "HTTP/1.1 204\r\n\r\n"},
      {"request without a version", "PUT /Update/SetMac\r\nContent-Length: 2\r\n\r\n{}"},
      {"body larger than the window", "PUT /x HTTP/1.1\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'b')},
      {"body that fills the window", "PUT /x HTTP/1.1\r\nContent-Length: 983\r\n\r\n" + std::string(983, 'c')},
      {"more header lines than are kept",
       "GET /many HTTP/1.1\r\n" + HeaderLines(66, "X-") + "Content-Length: 3\r\n\r\nabc"},
  };
}

// The description from a single offer is the reference; the other deliveries are compared with it,
// not with literal texts. A message of n bytes is tried byte by byte and with n - 1 different
// cuts, through the parser and through a socket.
TEST(HttpReceive, MessagesParseTheSameAtEveryByteBoundary) {
  for (const MessageCase& c : Messages()) {
    SCOPED_TRACE(c.pszName);
    const std::string sWhole = ParseWhole(c.sText);
    // Describe runs on completed records, so a good result begins with "state=3". "error" and
    // "incomplete" do not contain that text, and find then returns npos instead of 0.
    ASSERT_EQ(0u, sWhole.find("state=3")) << sWhole;
    EXPECT_EQ(sWhole, RecvInSlices(c.sText, {}));
    std::vector<size_t> aBytes(c.sText.size(), 1);
    EXPECT_EQ(sWhole, ParseInSlices(c.sText, aBytes));
    EXPECT_EQ(sWhole, RecvInSlices(c.sText, aBytes));
    for (size_t nCut = 1; nCut < c.sText.size(); ++nCut) {
      // ASSERT ends the test at the first bad cut; a body of 3000 bytes would otherwise report
      // thousands of failures for one cause.
      ASSERT_EQ(sWhole, ParseInSlices(c.sText, {nCut})) << "cut at " << nCut;
      ASSERT_EQ(sWhole, RecvInSlices(c.sText, {nCut})) << "cut at " << nCut;
    }
  }
}

TEST(HttpReceive, FieldsOfRequestAndStatusLines) {
  EXPECT_EQ(
      "state=3 resp=0 keep=1 method=2\"POST\" uri=\"/Update/Start\" code=0null describe=null ver=\"HTTP/1.1\" "
      "length=15 headers=4 [\"Host\":\"cam\"] [\"Content-Type\":\"application/json\"] [\"Content-Length\":\"15\"] "
      "[\"Connection\":\"keep-alive\"] body=15:{\"Data\":{\"a\":1}",
      ParseWhole(Messages()[0].sText));
  // The method is matched without regard to case, but its text is kept as it arrived: "get" is
  // method 0 and pMethod stays in lower case.
  EXPECT_EQ(
      "state=3 resp=0 keep=0 method=0\"get\" uri=\"/Update/TransMode\" code=0null describe=null "
      "ver=\"HTTP/1.0\" length=0 headers=0 body=null",
      ParseWhole("get /Update/TransMode HTTP/1.0\r\n\r\n"));
  // A reply also shows method 0, the number that GET has, so nMethod means something only when
  // nIsResponse is 0. keep=0 shows that HTTP/1.1 without a Connection header is not taken as
  // keep-alive.
  EXPECT_EQ(
      "state=3 resp=1 keep=0 method=0null uri=null code=200\"200\" describe=\"OK\" ver=\"HTTP/1.1\" length=0 "
      "headers=0 body=null",
      ParseWhole("HTTP/1.1 200 OK\r\n\r\n"));
  // The reason text runs to the end of the line, spaces included.
  EXPECT_EQ(
      "state=3 resp=1 keep=0 method=0null uri=null code=404\"404\" describe=\"Not Found Here\" ver=\"HTTP/1.1\" "
      "length=0 headers=0 body=null",
      ParseWhole("HTTP/1.1 404 Not Found Here\r\n\r\n"));
  EXPECT_NE(std::string::npos, ParseWhole("Delete /a?b=c HTTP/1.1\r\n\r\n").find("method=3\"Delete\" uri=\"/a?b=c\""));
  EXPECT_NE(std::string::npos, ParseWhole("PUT /x\r\n\r\n").find("ver=null"));
}

// In "Content-Length:12" the 1 stands in the separator's place and is skipped, so the value is "2"
// and the body is the two bytes "ab".
TEST(HttpReceive, HeaderValuesStartTheSecondByteAfterTheColon) {
  // The byte after the colon is a separator, whatever it is.
  EXPECT_NE(std::string::npos, ParseWhole("PUT /x HTTP/1.1\r\nContent-Length:12\r\n\r\nab").find("length=2 "));
  // "A:" has nothing after the colon and must give an empty value without running into the next
  // line. "B:c" loses its single character, while "C:  d " loses one space and keeps the other
  // two, so values are not trimmed.
  EXPECT_NE(
      std::string::npos,
      ParseWhole("GET /x HTTP/1.1\r\nA:\r\nB:c\r\nC:  d \r\n\r\n").find("[\"A\":\"\"] [\"B\":\"\"] [\"C\":\" d \"]"));
  EXPECT_NE(std::string::npos, ParseWhole("GET /x HTTP/1.1\r\nconnection: Keep-Alive\r\n\r\n").find("keep=1"));
  EXPECT_NE(std::string::npos, ParseWhole("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").find("keep=0"));
  // A negative length means no body.
  EXPECT_NE(std::string::npos, ParseWhole("GET /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n").find("state=3"));
}

TEST(HttpReceive, StatusCodeThatIsNoNumber) {
  // From a socket a code that is no number reads as 0; from a datagram as -1,
  // unless it is a single character or starts with "0".
  struct Case {
    const char* pszLine;
    int nRecvCode;
    int nParseCode;
  } const aCases[] = {
      {"HTTP/1.1 abc Bad\r\n\r\n", 0, -1},
      {"HTTP/1.1 x Bad\r\n\r\n", 0, 0},
      {"HTTP/1.1 000 Zero\r\n\r\n", 0, 0},
      {"HTTP/1.1\r\n\r\n", 0, -1},
      {"HTTP/1.1 99999999999 Big\r\n\r\n", 2147483647, 2147483647},
  };
  // Both entry points get the same line but may store different codes, so the expectations are
  // held in two columns. The last row shows an oversized number clamped to the largest int on both
  // paths instead of wrapping.
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszLine);
    const std::string sRecv = RecvInSlices(c.pszLine, {});
    const std::string sParse = ParseWhole(c.pszLine);
    EXPECT_NE(std::string::npos, sRecv.find(" code=" + std::to_string(c.nRecvCode))) << sRecv;
    EXPECT_NE(std::string::npos, sParse.find(" code=" + std::to_string(c.nParseCode))) << sParse;
  }
}

TEST(HttpReceive, NothingIsDecidedBeforeSevenBytes) {
  HttpMessage m;
  Common_Http_Init(&m);
  const std::string sBad = "BOGUS /x HTTP/1.1\r\n";
  // Each call passes a single byte, so the record has to gather them itself. Six bytes are taken
  // although "BOGUS " can no longer become a known method; the seventh brings the refusal.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(1, Common_Http_Parse(&sBad[i], 1, &m)) << i;
  EXPECT_EQ(HTTP_STATE_START_LINE, m.nState);
  EXPECT_EQ(-1, Common_Http_Parse(&sBad[6], 1, &m));
  Common_Http_Free(&m);
}

TEST(HttpReceive, MalformedMessagesAreRefused) {
  const MessageCase aCases[] = {
      {"line feed alone", "GET /x HTTP/1.1\nHost: a\r\n\r\n"},
      {"carriage return alone", "GET /x HTTP/1.1\rHost: a\r\n\r\n"},
      {"line feed in a header line", "GET /x HTTP/1.1\r\nHost: a\n\r\n"},
      {"unknown method", "PATCH /x HTTP/1.1\r\n\r\n"},
      {"method without its space", "GETX /x HTTP/1.1\r\n\r\n"},
      {"empty target", "GET  HTTP/1.1\r\n\r\n"},
      {"target missing", "DELETE \r\n\r\n"},
      {"header line without a colon", "GET /x HTTP/1.1\r\nHost\r\n\r\n"},
      {"header line without a name", "GET /x HTTP/1.1\r\n: x\r\n\r\n"},
  };
  for (const MessageCase& c : aCases) {
    SCOPED_TRACE(c.pszName);
    // The result must be "error", not "incomplete": a malformed message has to be rejected, not
    // left waiting for more bytes. Byte-wise delivery checks that this holds when the bad spot
    // arrives in a read of its own.
    EXPECT_EQ("error", ParseWhole(c.sText));
    EXPECT_EQ("error", RecvInSlices(c.sText, {}));
    EXPECT_EQ("error", RecvInSlices(c.sText, std::vector<size_t>(c.sText.size(), 1)));
  }
}

// The start line and the header lines share the 1023 usable bytes of the
// window, however the bytes arrive.
TEST(HttpReceive, HeaderBlockBeyondTheWindowIsRefused) {
  const std::string sStart = "GET /x HTTP/1.1\r\n";
  const std::string sEnd = "\r\n";
  // Pads one header value until the block has nTotal bytes. The fixed parts take 17 + 3 + 2 + 2 =
  // 24 bytes, so 1023 needs 999 letters and 1024 needs 1000. nTotal must be at least 24, or the
  // unsigned subtraction wraps.
  auto Block = [&](size_t nTotal) {
    const std::string sFixed = sStart + "X: " + "\r\n" + sEnd;
    return sStart + "X: " + std::string(nTotal - sFixed.size(), 'v') + "\r\n" + sEnd;
  };
  const std::string sFits = Block(HTTP_RECV_WINDOW_USABLE);
  const std::string sOver = Block(HTTP_RECV_WINDOW_USABLE + 1);
  ASSERT_EQ(1023u, sFits.size());
  EXPECT_EQ(0u, ParseWhole(sFits).find("state=3"));
  EXPECT_EQ(0u, RecvInSlices(sFits, {700}).find("state=3"));
  EXPECT_EQ("error", ParseWhole(sOver));
  EXPECT_EQ("error", RecvInSlices(sOver, {}));
  EXPECT_EQ("error", RecvInSlices(sOver, {500, 10, 10}));
  EXPECT_EQ("error", ParseInSlices(sOver, std::vector<size_t>(sOver.size(), 1)));
  // Many short lines as well as one long one.
  const std::string sManyLines = sStart + HeaderLines(80, "Header-Line-") + sEnd;
  ASSERT_GT(sManyLines.size(), 1100u);
  EXPECT_EQ("error", ParseWhole(sManyLines));
  EXPECT_EQ("error", RecvInSlices(sManyLines, std::vector<size_t>(sManyLines.size(), 1)));
  EXPECT_EQ("error", ParseWhole("GET /" + std::string(1100, 'u') + " HTTP/1.1\r\n\r\n"));
}

// Only the window is allocated for a message that announces too much.
TEST(HttpReceive, ContentLengthAboveTheBoundIsRefusedWithoutAllocating) {
  // Starts the memory statistics before the first record is filled; the held-byte check below
  // depends on them.
  Common_Mem_DebugStart(0, 0, nullptr);
  // One above the bound, the largest int, where adding a byte for the terminator would overflow,
  // and a number too large for 64 bits, which must not wrap to a small, acceptable length.
  const std::string aOver[] = {std::to_string(HTTP_MAX_CONTENT_LENGTH + 1), "2147483647", "99999999999999999999"};
  for (const std::string& sLength : aOver) {
    SCOPED_TRACE(sLength);
    const std::string sText = "PUT /x HTTP/1.1\r\nContent-Length: " + sLength + "\r\n\r\nabc";
    HttpMessage m;
    Common_Http_Init(&m);
    EXPECT_EQ(-1, Common_Http_Parse(sText.data(), (int)sText.size(), &m));
    Common_MemTagStat t{};
    Common_Mem_GetTagStat("Common_Http_Parse", &t);
    // A refused record keeps the texts parsed so far, so they count as held. Every text costs its
    // length plus a zero byte: "PUT", "/x" and "HTTP/1.1" make 4 + 3 + 9 = 16 bytes, and kept
    // header pairs add theirs.
    int64_t nTexts = 0;
    for (const char* psz : {m.pMethod, m.pUri, m.pHttpVer}) nTexts += (int64_t)strlen(psz) + 1;
    for (int i = 0; i < m.nHeaderNum; ++i)
      nTexts += (int64_t)(strlen(m.tHeaders[i].pName) + strlen(m.tHeaders[i].pValue) + 2);
    EXPECT_EQ(HTTP_RECV_WINDOW_SIZE + nTexts, t.nBytesHeld);
    EXPECT_EQ(nullptr, m.pBody);
    // Freed before the next length is tried, so that bytes held in this round do not add to the
    // next count.
    Common_Http_Free(&m);
    EXPECT_EQ("error", RecvInSlices(sText, {}));
  }
  Common_Mem_DebugStop();
  const std::string sAtBound = "PUT /x HTTP/1.1\r\nContent-Length: " + std::to_string(HTTP_MAX_CONTENT_LENGTH) +
                               "\r\n\r\n" + std::string(HTTP_MAX_CONTENT_LENGTH, 'z');
  EXPECT_EQ(0u, ParseWhole(sAtBound).find("state=3"));
  // The third write delivers all but the first 5100 bytes at once, so it must fit the socket
  // buffer and be drained by the eight calls RecvInSlices makes per slice. Raising the bound can
  // break this line for that reason alone.
  EXPECT_EQ(0u, RecvInSlices(sAtBound, {100, 5000}).find("state=3"));
}

TEST(HttpReceive, HeaderLinesBeyondTheKeptOnesStillCount) {
  // The 64 H lines fill slots 0 to 63. Content-Length and Connection come after them and find no
  // slot, yet they must still set nContentLength and nKeepAlive; otherwise "body" would be read as
  // the start of another message.
  const std::string sText =
      "PUT /x HTTP/1.1\r\n" + HeaderLines(64, "H") + "Content-Length: 4\r\nConnection: keep-alive\r\n\r\nbody";
  HttpMessage m;
  Common_Http_Init(&m);
  ASSERT_EQ((int)sText.size(), Common_Http_Parse(sText.data(), (int)sText.size(), &m));
  EXPECT_EQ(HTTP_STATE_COMPLETE, m.nState);
  EXPECT_EQ(HTTP_MAX_HEADERS, m.nHeaderNum);
  EXPECT_STREQ("H63", m.tHeaders[63].pName);
  EXPECT_EQ(4, m.nContentLength);
  EXPECT_EQ(1, m.nKeepAlive);
  EXPECT_EQ(std::string("body"), std::string(reinterpret_cast<char*>(m.pBody), m.nBodyLen));
  Common_Http_Free(&m);
}

TEST(HttpReceive, BodyArrivingLaterKeepsTheRecordInBodyState) {
  SocketPair tPair;
  HttpMessage m;
  Common_Http_Init(&m);
  tPair.Write("PUT /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123");
  ASSERT_EQ(0, Common_Http_Recv(tPair.aFd[0], &m));
  EXPECT_EQ(HTTP_STATE_BODY, m.nState);
  EXPECT_EQ(4, m.nBodyLen);
  ASSERT_EQ(0, Common_Http_Recv(tPair.aFd[0], &m));  // nothing to read yet: not an error
  EXPECT_EQ(HTTP_STATE_BODY, m.nState);
  tPair.Write("456789");
  ASSERT_EQ(0, Common_Http_Recv(tPair.aFd[0], &m));
  EXPECT_EQ(HTTP_STATE_COMPLETE, m.nState);
  EXPECT_EQ(0, m.nBodyMalloc);  // small bodies stay in the window
  EXPECT_STREQ("0123456789", reinterpret_cast<char*>(m.pBody));
  close(tPair.aFd[1]);
  // Keeps the SocketPair destructor from closing this number again.
  tPair.aFd[1] = -1;
  EXPECT_EQ(-1, Common_Http_Recv(tPair.aFd[0], &m));  // the peer has closed
  Common_Http_Free(&m);
  // The record is used straight after Common_Http_Free, with no new Common_Http_Init, so freeing
  // has to leave it in a state that can be filled and freed again.
  EXPECT_EQ(-1, Common_Http_Recv(-1, &m));  // a failed read
  Common_Http_Free(&m);
}

// A keep-alive client may send its next request before the reply: each comes
// out as a message of its own, the second without any further read.
TEST(HttpReceive, PipelinedRequestsComeOutOneByOne) {
  // The two first messages end in different ways: one at the blank line, the other after five
  // counted body bytes. Both ends must be found exactly, since the next request follows without a
  // gap.
  const std::string sFirst[] = {"GET /Update HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
                                "PUT /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst"};
  const std::string sSecond = "POST /b HTTP/1.1\r\nContent-Length: 6\r\n\r\nsecond";
  for (const std::string& sOne : sFirst) {
    SCOPED_TRACE(sOne);
    const std::string sBoth = sOne + sSecond;
    size_t nUsed = 0;
    EXPECT_EQ(ParseWhole(sOne), ParseWhole(sBoth, &nUsed));
    EXPECT_EQ(sOne.size(), nUsed);

    SocketPair tPair;
    HttpMessage m;
    Common_Http_Init(&m);
    tPair.Write(sBoth);
    ASSERT_EQ(0, Common_Http_Recv(tPair.aFd[0], &m));
    EXPECT_EQ(ParseWhole(sOne), Describe(m));
    ASSERT_EQ(0, Common_Http_Recv(tPair.aFd[0], &m));
    EXPECT_EQ(ParseWhole(sSecond), Describe(m));
    // And through one record fed by Common_Http_Parse, as a datagram reader would.
    HttpMessage d;
    Common_Http_Init(&d);
    ASSERT_EQ((int)sOne.size(), Common_Http_Parse(sBoth.data(), (int)sBoth.size(), &d));
    EXPECT_EQ(ParseWhole(sOne), Describe(d));
    const int nRest = (int)sSecond.size();
    // Common_Http_Parse stops at the end of a message and leaves the rest with the caller, who
    // must offer it again from the returned count. For the PUT request that is 17 + 19 + 2 + 5 =
    // 43, so the second message is offered from byte 43. The same record goes on without being
    // freed in between.
    ASSERT_EQ(nRest, Common_Http_Parse(sBoth.data() + sOne.size(), nRest, &d));
    EXPECT_EQ(ParseWhole(sSecond), Describe(d));
    Common_Http_Free(&d);
    Common_Http_Free(&m);
  }
}

// A record that stays open for a second message releases the first one's
// texts and body (the sanitizer tree checks that nothing leaks).
TEST(HttpReceive, RecordIsReusedForTheNextMessage) {
  const std::string sBig = "PUT /big HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'q');
  const std::string sSmall = "GET /small HTTP/1.1\r\n\r\n";
  HttpMessage m;
  Common_Http_Init(&m);
  // The order matters: a message with a large body, one without a body, then the large one again.
  // A length, body or header left over from the message before would show up in the description.
  for (const std::string* p : {&sBig, &sSmall, &sBig}) {
    int nUsed = 0;
    while (nUsed < (int)p->size()) {
      const int n = Common_Http_Parse(p->data() + nUsed, (int)p->size() - nUsed, &m);
      // Zero would repeat the same call forever, so no progress counts as a failure here, just as
      // -1 does.
      ASSERT_GT(n, 0);
      nUsed += n;
    }
    EXPECT_EQ(ParseWhole(*p), Describe(m));
  }
  Common_Http_Free(&m);
  EXPECT_EQ(nullptr, m.pRecvBuf);
  // No data is not an error, whether the pointer is null or the length is 0, but a missing record
  // is.
  EXPECT_EQ(0, Common_Http_Parse(nullptr, 5, &m));
  EXPECT_EQ(0, Common_Http_Parse("GET", 0, &m));
  EXPECT_EQ(-1, Common_Http_Parse("GET", 3, nullptr));
}

// A record filled by hand: start line, header pairs and body written out.
HttpMessage MakeReply(int nCode, const char* pszDescribe, const std::string& sBody) {
  HttpMessage m;
  Common_Http_Init(&m);
  m.nIsResponse = 1;
  m.nCode = nCode;
  // The texts come from the Common_Mem functions because the record owns them and Common_Http_Free
  // releases them; a string literal here would be handed to the allocator. The caller has to free
  // the returned record.
  m.pCode = Common_Mem_Strdup(std::to_string(nCode).c_str(), "test", __LINE__);
  m.pDescribe = Common_Mem_Strdup(pszDescribe, "test", __LINE__);
  m.pHttpVer = Common_Mem_Strdup("HTTP/1.1", "test", __LINE__);
  EXPECT_EQ(0, Common_Http_AddHeader(&m, "Content-Type", "text/plain"));
  EXPECT_EQ(0, Common_Http_AddHeader(&m, "Content-Length", std::to_string(sBody.size()).c_str()));
  // One byte more than the body, for the zero byte written behind it.
  m.pBody = static_cast<unsigned char*>(Common_Mem_Malloc((long)sBody.size() + 1, 0, "test", __LINE__));
  memcpy(m.pBody, sBody.data(), sBody.size());
  m.pBody[sBody.size()] = 0;
  m.nBodyLen = (int)sBody.size();
  // Marks the body as an allocation of its own. A received body that lies in the window has 0
  // here, as it must not be released separately.
  m.nBodyMalloc = 1;
  return m;
}

TEST(HttpSend, TextIsTheStartLineHeadersAndBody) {
  HttpMessage m = MakeReply(200, "OK", "hello");
  int nLen = 0;
  // The returned text belongs to the record and is not freed by the caller. Its length comes
  // through nLen, because a body may contain zero bytes.
  const char* psz = Common_Http_Http2String(&m, &nLen);
  ASSERT_NE(nullptr, psz);
  const std::string sText = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(sText, std::string(psz, nLen));
  // The buffer is sized as the body length plus a fixed reserve for the head, not measured from
  // the head. This is why the head needs a limit of its own.
  EXPECT_EQ(5 + HTTP_SEND_HEAD_RESERVE, m.nSendSize);
  EXPECT_EQ(ParseWhole(sText), ParseWhole(std::string(psz, nLen)));
  Common_Http_Free(&m);

  // nIsResponse is left as Common_Http_Init set it, which selects a request line. The headers are
  // printed as added, so Content-Length has to be supplied by the caller.
  HttpMessage r;
  Common_Http_Init(&r);
  r.pMethod = Common_Mem_Strdup("GET", "test", __LINE__);
  r.pUri = Common_Mem_Strdup("/Update", "test", __LINE__);
  ASSERT_EQ(0, Common_Http_AddHeader(&r, "Content-Length", "0"));
  psz = Common_Http_Http2String(&r, &nLen);
  ASSERT_NE(nullptr, psz);
  // An absent version prints as an empty text.
  EXPECT_EQ("GET /Update \r\nContent-Length: 0\r\n\r\n", std::string(psz, nLen));
  Common_Http_Free(&r);
}

// The head may take what a receiving window can hold, not one byte more: the
// send text is never overrun and nothing is sent that a peer codec refuses.
TEST(HttpSend, HeadBeyondTheReserveIsNotBuilt) {
  for (int nExtra : {0, 1, 5000}) {
    SCOPED_TRACE(nExtra);
    HttpMessage m = MakeReply(200, "OK", "x");
    int nLen = 0;
    const char* psz = Common_Http_Http2String(&m, &nLen);
    ASSERT_NE(nullptr, psz);
    // The first text shows how long the head already is: nLen less the one body byte, here 65 - 1
    // = 64. The new line costs 5 bytes besides its value, so the padding brings the head to
    // exactly HTTP_SEND_HEAD_MAX + nExtra.
    const int nPad = HTTP_SEND_HEAD_MAX - (nLen - 1) - (int)strlen("X: \r\n") + nExtra;
    ASSERT_EQ(0, Common_Http_AddHeader(&m, "X", std::string(nPad, 'p').c_str()));
    psz = Common_Http_Http2String(&m, &nLen);
    if (nExtra == 0) {
      ASSERT_NE(nullptr, psz);
      EXPECT_EQ(HTTP_SEND_HEAD_MAX + 1, nLen);
      EXPECT_EQ(0u, ParseWhole(std::string(psz, nLen)).find("state=3"));
    } else {
      EXPECT_EQ(nullptr, psz);
      EXPECT_EQ(0, nLen);
      SocketPair tPair;
      // Common_Http_Send builds the text itself when needed, so the refusal has to reach its
      // caller as -1.
      EXPECT_EQ(-1, Common_Http_Send(tPair.aFd[0], &m));
    }
    Common_Http_Free(&m);
  }
}

TEST(HttpSend, PartialSendsResumeUntilComplete) {
  const std::string sBody(300000, 'y');
  HttpMessage m = MakeReply(200, "OK", sBody);
  SocketPair tPair;
  // A small send buffer makes sure that 300000 bytes cannot leave in one call; with a large one
  // the resuming path might not run at all.
  int nSize = 4096;
  setsockopt(tPair.aFd[0], SOL_SOCKET, SO_SNDBUF, &nSize, sizeof(nSize));
  std::string sReceived;
  int nBlocked = 0;
  // The call limit turns a sender that makes no progress into a failed assertion instead of an
  // endless test.
  for (int nCall = 0; nCall < 100000 && m.nState != HTTP_STATE_COMPLETE; ++nCall) {
    const int nBefore = m.nSendPos;
    ASSERT_EQ(0, Common_Http_Send(tPair.aFd[0], &m));
    // The peer is read only when nSendPos has not moved, so the buffer really fills up first.
    // Reading then makes room, and the next call must continue at nSendPos, without repeating or
    // skipping a byte.
    if (m.nSendPos == nBefore) {
      ++nBlocked;  // the socket buffer was full: nothing sent, no failure
      char aBuf[65536];
      ssize_t n;
      while ((n = read(tPair.aFd[1], aBuf, sizeof(aBuf))) > 0) sReceived.append(aBuf, n);
    }
  }
  ASSERT_EQ(HTTP_STATE_COMPLETE, m.nState);
  EXPECT_GT(nBlocked, 0);
  char aBuf[65536];
  ssize_t n;
  while ((n = read(tPair.aFd[1], aBuf, sizeof(aBuf))) > 0) sReceived.append(aBuf, n);
  EXPECT_EQ(std::string(m.pSendBuf, m.nSendLen), sReceived);
  EXPECT_EQ(0, Common_Http_Send(tPair.aFd[0], &m));  // nothing left
  close(tPair.aFd[1]);
  tPair.aFd[1] = -1;
  // Winding the position back gives the completed record something to send again; with nothing
  // left, the call would return 0 without touching the closed connection.
  m.nSendPos = 0;
  EXPECT_EQ(-1, Common_Http_Send(tPair.aFd[0], &m));  // the peer is gone: EPIPE, no signal
  Common_Http_Free(&m);
}

TEST(HttpSend, AddHeaderStopsAtTheTable) {
  HttpMessage m;
  Common_Http_Init(&m);
  // Equal names are not merged: every call takes a new slot, so the same pair fills the table.
  for (int i = 0; i < HTTP_MAX_HEADERS; ++i) ASSERT_EQ(0, Common_Http_AddHeader(&m, "N", "v"));
  EXPECT_EQ(-1, Common_Http_AddHeader(&m, "N", "v"));
  EXPECT_EQ(-1, Common_Http_AddHeader(nullptr, "N", "v"));
  // The refused calls must leave the count alone, since readers of the record use it as the bound
  // for tHeaders.
  EXPECT_EQ(HTTP_MAX_HEADERS, m.nHeaderNum);
  Common_Http_Free(&m);
}

TEST(HttpStatus, TableTexts) {
  struct Case {
    int nCode;
    const char* pszText;
  } const aCases[] = {
      {100, "Continue"},
      {200, "OK"},
      {207, "Multi-Status"},
      {250, "Low on Storage Space"},
      {302, "Moved Temporarily"},
      {400, "Bad Request"},
      {408, "Request Time-out"},
      {425, "Unassigned"},
      {431, "Request Header Fields Too Large"},
      {456, "Header Field Not Valid for Resource"},
      {462, "Destination unreachable"},
      {505, "Version not supported"},
      {551, "Option not supported"},
      {999, "Unassigned"},
      {0, "Unassigned"},
      {-1, "Unassigned"},
      {299, "Unassigned"},
  };
  // Codes without an entry, among them 0, a negative number and the gap at 299, give the text
  // "Unassigned" rather than a null pointer, so the result can be printed directly.
  for (const Case& c : aCases) EXPECT_STREQ(c.pszText, Common_Http_StatusText(c.nCode)) << c.nCode;
}

}  // namespace
