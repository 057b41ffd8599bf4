#include "http/wire.h"

#include <algorithm>
#include <cstdint>

namespace nalto::http {

namespace {

// A chunk-size line longer than this is not one (16 hex digits and a short
// extension fit many times over).
constexpr size_t kMaxChunkLineBytes = 1024;
constexpr size_t kMaxMethodBytes = 32;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// RFC 9110 token characters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The methods of HTTP/1.1 (RFC 9110, 9.3) and PATCH (RFC 5789). Methods are
// case-sensitive; any other token is a method this server does not know.
bool is_known_method(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    if (method == known) return true;
  }
  return false;
}

// A control character other than horizontal tab: never part of a field value
// or a chunk extension.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return is_control(c); });
}

// Where the head at the front of `in` ends, searching from `from`. A line
// ends with CRLF or LF; a CR anywhere else ends nothing and is refused, as is
// a blank CRLF line after a line that ended with a bare LF (readers that
// take only CRLF as a line end would not see the head end there).
struct HeadEnd {
  enum Kind { kNotYet, kFound, kMalformed } kind;
  size_t end = 0;  // kFound: the bytes of the head, blank line included
};

HeadEnd find_head_end(std::string_view in, size_t from) {
  for (size_t i = from; i < in.size(); ++i) {
    if (in[i] == '\r') {
      if (i + 1 == in.size()) break;
      if (in[i + 1] != '\n') return {HeadEnd::kMalformed};
      continue;
    }
    if (in[i] != '\n') continue;
    if (i + 1 == in.size()) break;
    if (in[i + 1] == '\n') return {HeadEnd::kFound, i + 2};
    if (in[i + 1] != '\r') continue;
    if (i + 2 == in.size()) break;
    if (in[i + 2] != '\n') return {HeadEnd::kMalformed};
    if (i == 0 || in[i - 1] != '\r') return {HeadEnd::kMalformed};
    return {HeadEnd::kFound, i + 3};
  }
  return {HeadEnd::kNotYet};
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whether the comma-separated list `value` holds `token` (any case).
bool list_has(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::optional<uint64_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(d);
  }
  return n;
}

}  // namespace

std::optional<std::string_view> RawRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool RawRequest::keep_alive() const {
  auto connection = header("Connection");
  if (connection && list_has(*connection, "close")) return false;
  if (version == "HTTP/1.0") return connection && list_has(*connection, "keep-alive");
  return true;
}

RequestReader::State RequestReader::fail(int status, std::string detail) {
  error_status_ = status;
  error_detail_ = std::move(detail);
  return State::kFailed;
}

RequestReader::State RequestReader::read(std::string& in) {
  if (error_status_ != 0) return State::kFailed;
  if (phase_ == Phase::kHead) {
    // Empty lines before a request line are ignored (some clients send a
    // line break after a body).
    if (scanned_ == 0) {
      size_t skip = 0;
      while (skip < in.size() && (in[skip] == '\r' || in[skip] == '\n')) ++skip;
      in.erase(0, skip);
    }
    HeadEnd head_end = find_head_end(in, scanned_ >= 3 ? scanned_ - 3 : 0);
    if (head_end.kind == HeadEnd::kMalformed) return fail(400, "Malformed line ending");
    if (head_end.kind == HeadEnd::kNotYet) {
      scanned_ = in.size();
      if (in.size() > limits_.max_head_bytes) return fail(431, "Request header fields too large");
      return State::kNeedMore;
    }
    size_t end = head_end.end;
    if (end > limits_.max_head_bytes) return fail(431, "Request header fields too large");
    State state = parse_head(std::string_view(in).substr(0, end));
    in.erase(0, end);
    scanned_ = 0;
    if (state != State::kNeedMore) return state;
  }
  if (phase_ == Phase::kSizedBody) {
    size_t take = std::min(in.size(), body_left_);
    request_.body.append(in, 0, take);
    in.erase(0, take);
    body_left_ -= take;
    return body_left_ == 0 ? State::kDone : State::kNeedMore;
  }
  return read_chunked(in);
}

RequestReader::State RequestReader::parse_head(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = strip_cr(head.substr(0, nl));
    if (line.empty()) break;
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return fail(400, "Malformed request line");

  std::string_view start = lines[0];
  size_t sp1 = start.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(400, "Malformed request line");
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = start.substr(sp2 + 1);
  if (!is_token(method) || method.size() > kMaxMethodBytes || target.empty() ||
      std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return fail(400, "Malformed request line");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    if (version.substr(0, 5) == "HTTP/") return fail(505, "HTTP version not supported");
    return fail(400, "Malformed request line");
  }
  if (!is_known_method(method)) return fail(501, "Method not implemented");
  request_.method = method;
  request_.target = target;
  request_.version = version;

  if (lines.size() - 1 > limits_.max_header_fields) return fail(431, "Too many header fields");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A field continued on the next line (obsolete folding) is refused, as
    // RFC 9112 allows: joining it would let a proxy and this server read
    // different fields.
    if (line.front() == ' ' || line.front() == '\t') return fail(400, "Malformed header field");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return fail(400, "Malformed header field");
    }
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (has_control(value)) return fail(400, "Malformed header field");
    request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  auto expect = request_.header("Expect");
  expects_continue_ = expect && iequals(*expect, "100-continue");

  auto transfer_encoding = request_.header("Transfer-Encoding");
  // A second field would be read as a list by some and as a replacement by
  // others: a request smuggled past whoever reads it the other way.
  if (std::count_if(request_.headers.begin(), request_.headers.end(),
                    [](const auto& field) { return iequals(field.first, "Transfer-Encoding"); }) > 1) {
    return fail(400, "More than one Transfer-Encoding");
  }
  std::optional<uint64_t> length;
  for (const auto& [key, value] : request_.headers) {
    if (!iequals(key, "Content-Length")) continue;
    auto n = parse_decimal(value);
    if (!n || (length && *length != *n)) return fail(400, "Invalid Content-Length");
    length = n;
  }
  if (transfer_encoding) {
    // Both framings at once is how requests are smuggled past a proxy.
    if (length) return fail(400, "Both Content-Length and Transfer-Encoding");
    if (!iequals(trim_ows(*transfer_encoding), "chunked")) return fail(501, "Transfer-Encoding not supported");
    phase_ = Phase::kChunkSize;
    return State::kNeedMore;
  }
  // A request without either has no body (RFC 9112, 6.3).
  if (!length || *length == 0) return State::kDone;
  if (*length > limits_.max_body_bytes) return fail(413, "Request body too large");
  body_left_ = static_cast<size_t>(*length);
  phase_ = Phase::kSizedBody;
  return State::kNeedMore;
}

RequestReader::State RequestReader::read_chunked(std::string& in) {
  size_t pos = 0;  // bytes of `in` consumed
  State state = State::kNeedMore;
  for (;;) {
    std::string_view rest = std::string_view(in).substr(pos);
    if (phase_ == Phase::kChunkSize || phase_ == Phase::kTrailer) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        size_t bound = phase_ == Phase::kChunkSize ? kMaxChunkLineBytes : limits_.max_head_bytes;
        if (rest.size() > bound) state = fail(phase_ == Phase::kChunkSize ? 400 : 431, "Malformed chunked body");
        break;
      }
      std::string_view line = strip_cr(rest.substr(0, nl));
      pos += nl + 1;
      if (has_control(line)) {
        state = fail(400, "Malformed chunked body");
        break;
      }
      if (phase_ == Phase::kTrailer) {
        // Trailer fields are read and dropped; an empty line ends the body.
        if (line.empty()) {
          state = State::kDone;
          break;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
          state = fail(400, "Malformed chunked body");
          break;
        }
        scanned_ += nl + 1;
        if (scanned_ > limits_.max_head_bytes) {
          state = fail(431, "Request header fields too large");
          break;
        }
        continue;
      }
      auto size = parse_hex(trim_ows(line.substr(0, line.find(';'))));
      if (!size) {
        state = fail(400, "Malformed chunked body");
        break;
      }
      if (*size == 0) {
        phase_ = Phase::kTrailer;
        scanned_ = 0;
        continue;
      }
      if (*size > limits_.max_body_bytes - request_.body.size()) {
        state = fail(413, "Request body too large");
        break;
      }
      body_left_ = static_cast<size_t>(*size);
      phase_ = Phase::kChunkData;
      continue;
    }
    // chunk_data: the data, then a line break.
    if (body_left_ > 0) {
      size_t take = std::min(rest.size(), body_left_);
      request_.body.append(rest.substr(0, take));
      pos += take;
      body_left_ -= take;
      if (body_left_ > 0) break;
      rest = rest.substr(take);
    }
    if (rest.empty() || (rest == "\r")) break;
    if (rest.substr(0, 2) == "\r\n") {
      pos += 2;
    } else if (rest.front() == '\n') {
      pos += 1;
    } else {
      state = fail(400, "Malformed chunked body");
      break;
    }
    phase_ = Phase::kChunkSize;
  }
  in.erase(0, pos);
  return state;
}

RawRequest RequestReader::take() {
  RawRequest out = std::move(request_);
  reset();
  return out;
}

void RequestReader::reset() {
  phase_ = Phase::kHead;
  scanned_ = 0;
  body_left_ = 0;
  expects_continue_ = false;
  request_ = RawRequest{};
  error_status_ = 0;
  error_detail_.clear();
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace nalto::http
