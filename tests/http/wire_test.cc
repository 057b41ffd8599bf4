// Reading requests off the wire: framing, limits and refusals.
#include "http/wire.h"

#include <gtest/gtest.h>

namespace nalto::http {
namespace {

using State = RequestReader::State;
using namespace std::string_literals;

// What one reading attempt left behind. The status stays 0 unless the reader refused, and the
// request is filled in only for kDone.
struct Outcome {
  State state;
  int status = 0;
  RawRequest request;
  std::string left;  // bytes still in the buffer
};

// Gives the reader all bytes in a single call. The parameter is a copy because read() removes what
// it consumes from the buffer, and whatever remains there becomes left.
Outcome read_all(std::string bytes, RequestLimits limits = {}) {
  RequestReader reader(limits);
  State state = reader.read(bytes);
  Outcome out{state, reader.error_status(), {}, {}};
  if (state == State::kDone) out.request = reader.take();
  out.left = bytes;
  return out;
}

// Feeds `bytes` one at a time, as a slow client sends them, until the
// reader is done or refuses.
Outcome read_bytewise(const std::string& bytes, RequestLimits limits) {
  // One reader and one buffer last for the whole loop, so the reader has to carry its progress
  // from call to call.
  RequestReader reader(limits);
  std::string buffer;
  State state = State::kNeedMore;
  // Stops at the first state other than kNeedMore, so a reader that has finished or refused is not
  // called again and the remaining bytes are never fed.
  for (size_t i = 0; i < bytes.size() && state == State::kNeedMore; ++i) {
    buffer.push_back(bytes[i]);
    state = reader.read(buffer);
  }
  Outcome out{state, reader.error_status(), {}, {}};
  if (state == State::kDone) out.request = reader.take();
  out.left = buffer;
  return out;
}

// Runs each input through the reader twice, whole and byte by byte, and expects the same state,
// status and body. A refusal must therefore not depend on how the bytes happened to be split on
// arrival.
TEST(RequestReader, FramesRequestsAndRefusesWhatItCannotRead) {
  // Low limits keep the inputs short. Five fields exceed 4, and a Content-Length of 17 exceeds 16
  // before any body arrives. In the chunked case 8 bytes are read and the next size line announces
  // 9, so the total of 17 is refused without waiting for that chunk's data.
  RequestLimits small{.max_head_bytes = 256, .max_header_fields = 4, .max_body_bytes = 16};
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    int status;
    std::string body;
  };
  // The status is 0 wherever the state is not kFailed. Inputs with a NUL inside carry the s
  // suffix, because a std::string made from a plain literal would stop at the NUL and the case
  // would test a shorter request. Several refused inputs end early on purpose: the reader has to
  // refuse them from what is already there, and kNeedMore would fail the case.
  const std::vector<Case> cases = {
      {"plain GET", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", State::kDone, 0, ""},
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", State::kDone, 0, ""},
      {"POST without length has no body", "POST /a HTTP/1.1\r\nHost: x\r\n\r\n", State::kDone, 0, ""},
      {"sized body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", State::kDone, 0, "hello"},
      {"sized body still arriving", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", State::kNeedMore, 0, ""},
      {"chunked with extension and trailer",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
       State::kDone, 0, "hello!"},
      {"head not finished", "GET /a HTTP/1.1\r\nHost: x\r\n", State::kNeedMore, 0, ""},
      {"head over its limit", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n", State::kFailed, 431, ""},
      {"too many fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n\r\n", State::kFailed, 431, ""},
      {"sized body over the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", State::kFailed, 413, ""},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n", State::kFailed, 413, ""},
      {"both framings", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", State::kFailed,
       400, ""},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", State::kFailed, 400,
       ""},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::kFailed, 400, ""},
      {"other transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", State::kFailed, 501, ""},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::kFailed, 400, ""},
      {"folded field", "GET / HTTP/1.1\r\nA: 1\r\n  2\r\n\r\n", State::kFailed, 400, ""},
      {"space before colon", "GET / HTTP/1.1\r\nA : 1\r\n\r\n", State::kFailed, 400, ""},
      {"HTTP/2 text", "GET / HTTP/2.0\r\n\r\n", State::kFailed, 505, ""},
      {"not HTTP", "hello there\r\n\r\n", State::kFailed, 400, ""},
      // Transfer codings: one field, naming chunked alone.
      {"two transfer-coding fields", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       State::kFailed, 400, ""},
      {"transfer-coding field twice the same",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", State::kFailed,
       400, ""},
      // Line ends: CRLF or LF, never a lone CR, and the blank line ends the
      // head in the way its last line ended.
      {"blank CRLF line after an LF line", "GET / HTTP/1.1\r\nHost: x\n\r\n", State::kFailed, 400, ""},
      {"CR line ends", "GET / HTTP/1.1\rHost: x\r\r", State::kFailed, 400, ""},
      {"lone CR inside a field", "GET / HTTP/1.1\r\nA: 1\rB: 2\r\n", State::kFailed, 400, ""},
      {"lone CR in the request line", "GET /a\rb HTTP/1.1\r\n", State::kFailed, 400, ""},
      {"CR at the end of what arrived so far", "GET / HTTP/1.1\r", State::kNeedMore, 0, ""},
      {"LF then CR so far", "GET / HTTP/1.1\r\nHost: x\r\n\r", State::kNeedMore, 0, ""},
      {"LF line ends then LF blank line", "GET / HTTP/1.1\r\nHost: x\n\n", State::kDone, 0, ""},
      // Methods: the standard ones are known, any other token is not
      // implemented, anything else is not a request.
      {"PATCH", "PATCH / HTTP/1.1\r\n\r\n", State::kDone, 0, ""},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", State::kDone, 0, ""},
      {"unknown method", "BREW / HTTP/1.1\r\n\r\n", State::kFailed, 501, ""},
      {"method in lower case", "get / HTTP/1.1\r\n\r\n", State::kFailed, 501, ""},
      {"method that is no token", "G(T / HTTP/1.1\r\n\r\n", State::kFailed, 400, ""},
      // Control characters in chunk extensions and trailers.
      {"NUL in a chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=\0y\r\nhello\r\n0\r\n\r\n"s,
       State::kFailed, 400, ""},
      {"CR in a chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=\ry\r\nhello\r\n0\r\n\r\n", State::kFailed, 400, ""},
      {"escape in a chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=\x1by\r\nhello\r\n0\r\n\r\n", State::kFailed, 400,
       ""},
      {"tab in a chunk extension", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\t;x=y\r\nhello\r\n0\r\n\r\n",
       State::kDone, 0, "hello"},
      {"NUL in a trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\0b\r\n\r\n"s,
       State::kFailed, 400, ""},
      {"CR in a trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: a\rb\r\n\r\n", State::kFailed,
       400, ""},
      {"trailer that is no field", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n",
       State::kFailed, 400, ""},
      {"lone CR after the chunk data",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\rX", State::kFailed, 400, ""},
  };
  for (const auto& c : cases) {
    Outcome out = read_all(c.bytes, small);
    EXPECT_EQ(out.state, c.state) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name;
    // Only a finished request has a body to compare, as the helpers call take() for kDone alone.
    if (c.state == State::kDone) {
      EXPECT_EQ(out.request.body, c.body) << c.name;
    }
    // The same bytes arriving one at a time end the same way.
    Outcome bytewise = read_bytewise(c.bytes, small);
    // Here the reader sees every prefix of the input, so this also shows that no prefix is refused
    // or finished too soon. A CR that is last in the buffer, for example, must wait for the next
    // byte before it can be judged.
    EXPECT_EQ(bytewise.state, c.state) << c.name << " (byte by byte)";
    EXPECT_EQ(bytewise.status, c.status) << c.name << " (byte by byte)";
    if (c.state == State::kDone) {
      EXPECT_EQ(bytewise.request.body, c.body) << c.name << " (byte by byte)";
    }
  }
}

// Three requests arrive in one buffer. Each read() consumes exactly one and leaves the rest:
// Content-Length 2 takes "hi", and the next request starts at the G right after it.
TEST(RequestReader, PipelinedRequestsStayInTheBufferInOrder) {
  std::string bytes =
      "GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /three HTTP/1.1\r\n\r\n";
  RequestReader reader;
  std::vector<std::string> seen;
  // take() comes between two reads and hands over the finished request. Once the buffer is empty,
  // read() no longer reports kDone, which ends the loop.
  while (reader.read(bytes) == State::kDone) {
    RawRequest req = reader.take();
    seen.push_back(req.method + " " + req.target + " " + req.body);
  }
  // The entries for the two GET requests end in a space because their bodies are empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /one ", "POST /two hi", "GET /three "}));
  EXPECT_TRUE(bytes.empty());
}

// Follows one chunked request through every intermediate state, where the table above compares
// only the end. The two chunks, of 3 and 2 bytes, join to "abcde".
TEST(RequestReader, ByteByByteGivesTheSameRequest) {
  const std::string whole =
      "PUT /w/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  RequestReader reader;
  std::string buffer;
  State state = State::kNeedMore;
  bool awaited_continue = false;
  for (char c : whole) {
    // The request must not be done before its last byte, the line feed that closes the empty
    // trailer section.
    ASSERT_EQ(state, State::kNeedMore);
    buffer.push_back(c);
    state = reader.read(buffer);
    // Sampled after every byte and kept once true, so the test still sees the wait for
    // 100-continue if later body bytes end it.
    awaited_continue |= reader.awaits_continue();
  }
  ASSERT_EQ(state, State::kDone);
  RawRequest req = reader.take();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/w/x?y=1");
  EXPECT_EQ(req.body, "abcde");
  // The field was sent as Host, so this lookup also shows that names are compared without regard
  // to case.
  EXPECT_EQ(req.header("host"), "127.0.0.1");
  EXPECT_TRUE(awaited_continue);
}

// Without the field, HTTP/1.1 keeps the connection and HTTP/1.0 closes it. The field's value is
// read as a list without regard to case, and close wins when keep-alive stands beside it.
TEST(RawRequest, KeepAliveFollowsVersionAndConnectionField) {
  struct Case {
    const char* version;
    const char* connection;
    bool keep;
  };
  for (const auto& c : {Case{"HTTP/1.1", nullptr, true}, Case{"HTTP/1.1", "Close", false},
                        Case{"HTTP/1.1", "keep-alive, close", false}, Case{"HTTP/1.0", nullptr, false},
                        Case{"HTTP/1.0", "Keep-Alive", true}}) {
    RawRequest req;
    req.version = c.version;
    // A null pointer stands for a request without the field, which is not the same as a field with
    // an empty value.
    if (c.connection) req.headers.emplace_back("Connection", c.connection);
    // The dash replaces a null pointer in the message, since a null C string must not be streamed.
    EXPECT_EQ(req.keep_alive(), c.keep) << c.version << " " << (c.connection ? c.connection : "-");
  }
}

}  // namespace
}  // namespace nalto::http
