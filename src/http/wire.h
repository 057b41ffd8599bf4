// HTTP/1.1 on the wire: reading requests from a connection's bytes and
// writing the head of a response.
//
// The reader is incremental: the server appends what the socket gave to the
// connection's buffer and calls read() again; bytes of the next request
// (pipelined) stay in the buffer. Every part of a request is bounded: the
// head (request line and header fields) by size and field count, the body,
// sized or chunked, by the payload limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nalto::http {

struct RawRequest {
  std::string method;   // "GET"
  std::string target;   // path and query, as sent
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;     // de-chunked
  std::string remote_addr;
  int remote_port = 0;

  // The first value of a header field, by name in any case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Whether the connection stays open after the answer (HTTP/1.1 unless
  // "Connection: close"; HTTP/1.0 only with "Connection: keep-alive").
  bool keep_alive() const;
};

struct RequestLimits {
  size_t max_head_bytes = 64 * 1024;
  size_t max_header_fields = 100;
  size_t max_body_bytes = 32 * 1024 * 1024;
};

class RequestReader {
 public:
  enum class State {
    kNeedMore,  // the buffer holds part of a request (or nothing)
    kDone,      // request() is complete; its bytes left the buffer
    kFailed,    // the bytes are not an acceptable request: answer error_status()
  };

  explicit RequestReader(RequestLimits limits = {}) : limits_(limits) {}

  // Takes what it can from the front of `in`. After done or failed, call
  // take() / reset() before reading the next request.
  State read(std::string& in);

  // The request read; the reader is ready for the next one.
  RawRequest take();
  void reset();

  // True while some part of a request has arrived.
  bool started() const { return phase_ != Phase::kHead || scanned_ > 0; }
  // The head has been read; the body has not (all) arrived.
  bool in_body() const { return phase_ != Phase::kHead; }
  // The head asked for "Expect: 100-continue" and the body has not arrived.
  bool awaits_continue() const { return phase_ != Phase::kHead && expects_continue_; }

  int error_status() const { return error_status_; }
  const std::string& error_detail() const { return error_detail_; }

 private:
  enum class Phase { kHead, kSizedBody, kChunkSize, kChunkData, kTrailer };

  State fail(int status, std::string detail);
  State parse_head(std::string_view head);
  State read_chunked(std::string& in);

  RequestLimits limits_;
  Phase phase_ = Phase::kHead;
  size_t scanned_ = 0;  // head bytes already searched for its end
  size_t body_left_ = 0;
  bool expects_continue_ = false;
  RawRequest request_;
  int error_status_ = 0;
  std::string error_detail_;
};

// The reason phrase of a status code ("Not Found"); "Unknown" for others.
const char* reason_phrase(int status);

}  // namespace nalto::http
