// Where a reply of the central system ends: one row per way an HTTP reply
// can be framed or broken.
#include <gtest/gtest.h>

#include <string>

#include "soap.h"

namespace {

// Feeds the reply framing with byte strings as they would stand in a receive buffer, together with
// a flag saying whether the peer has closed, and checks the verdict: whole, more to come, or
// broken. The framing is asked afresh for each row and given the entire buffer, so no row depends
// on another. A second test covers replies that would go on without end.
struct frame_case {
  const char *name;
  std::string bytes;
  bool eof;
  int expected;
};

// The framing rows depend on this length: Content-Length is 11, one chunk is b in hexadecimal, and
// the split chunks are 5 and 6.
const std::string kBody = "<Envelope/>";  // 11 bytes

TEST(SoapFraming, Table) {
  const std::string cl = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n";
  const frame_case cases[] = {
      {"content-length whole", cl + kBody, false, SOAP_FRAME_COMPLETE},
      {"content-length split", cl + kBody.substr(0, 5), false, SOAP_FRAME_MORE},
      {"header split", "HTTP/1.1 200 OK\r\nContent-Le", false, SOAP_FRAME_MORE},
      {"lower-case header", "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\n" + kBody, false, SOAP_FRAME_COMPLETE},
      {"mixed-case header", "HTTP/1.1 200 OK\r\nContent-length:11\r\n\r\n" + kBody.substr(0, 3), false,
       SOAP_FRAME_MORE},
      {"cut short by close", cl + kBody.substr(0, 5), true, SOAP_FRAME_ERROR},
      {"chunked whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<Enve\r\n6;x=1\r\nlope/>\r\n0\r\n\r\n",
       false, SOAP_FRAME_COMPLETE},
      {"chunked trailer", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\nb\r\n<Envelope/>\r\n0\r\nX: y\r\n\r\n",
       false, SOAP_FRAME_COMPLETE},
      {"chunked missing last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n<Envelope/>\r\n", false,
       SOAP_FRAME_MORE},
      {"chunked bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, SOAP_FRAME_ERROR},
      {"chunked closed early", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n<Env", true,
       SOAP_FRAME_ERROR},
      {"close-delimited open", "HTTP/1.0 200 OK\r\n\r\n" + kBody, false, SOAP_FRAME_MORE},
      {"close-delimited closed", "HTTP/1.0 200 OK\r\n\r\n" + kBody, true, SOAP_FRAME_COMPLETE},
      {"continue then reply", "HTTP/1.1 100 Continue\r\n\r\n" + cl + kBody, false, SOAP_FRAME_COMPLETE},
      {"not http", "SSH-2.0-x\r\n\r\n", false, SOAP_FRAME_ERROR},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", false, SOAP_FRAME_ERROR},
      {"length over limit", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", false, SOAP_FRAME_ERROR},
      {"nothing then close", "", true, SOAP_FRAME_ERROR},
  };
  for (const auto &c : cases) EXPECT_EQ(soap_reply_framing(c.bytes, c.eof), c.expected) << c.name;
}

TEST(SoapFraming, OversizeAndEndlessHeader) {
  // The body alone is exactly kSoapReplyMax bytes and the 19 bytes of header put the whole over
  // it. Under the limit, this close-delimited reply would still be waiting for the close.
  std::string big = "HTTP/1.0 200 OK\r\n\r\n" + std::string(kSoapReplyMax, 'x');
  EXPECT_EQ(soap_reply_framing(big, false), SOAP_FRAME_ERROR);
  // No blank line ends this header, so without a limit the verdict would stay at more to come.
  std::string header = "HTTP/1.1 200 OK\r\n" + std::string(100000, 'h');
  EXPECT_EQ(soap_reply_framing(header, false), SOAP_FRAME_ERROR);
}

}  // namespace
