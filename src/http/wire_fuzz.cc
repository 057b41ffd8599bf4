// Fuzz harness of the request reader: one connection's bytes read whole,
// split at points chosen from the input, and byte by byte must give the same
// requests, the same refusal and the same unfinished remainder, whatever the
// reader's rules are. The server calls read() with whatever the socket gave,
// so any difference is a request framed one way on one connection and
// another way on the next.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/wire.h"

namespace nalto::http {
namespace {

using State = RequestReader::State;

// Small bounds, so that the fuzzer meets every limit.
constexpr RequestLimits kLimits{.max_head_bytes = 2048, .max_header_fields = 16, .max_body_bytes = 8192};

// What the reader made of a connection's bytes, in a form that compares.
struct Transcript {
  std::vector<std::string> requests;  // method, target, version, fields, body
  int refused = 0;                    // the error status, 0 when none
  std::string detail;
  bool started = false;  // an unfinished request at the end
  bool in_body = false;

  bool operator==(const Transcript&) const = default;
};

std::string describe(const RawRequest& r) {
  std::string out = r.method + ' ' + r.target + ' ' + r.version + '\n';
  for (const auto& [name, value] : r.headers) out += name + ": " + value + '\n';
  out += std::to_string(r.body.size()) + ':' + r.body;
  out += r.keep_alive() ? " keep-alive" : " close";
  return out;
}

// Reads the pieces in turn as the server does: every complete request is
// taken, a refusal ends the connection.
Transcript read_pieces(const std::vector<std::string_view>& pieces) {
  RequestReader reader(kLimits);
  Transcript out;
  std::string buffer;
  for (std::string_view piece : pieces) {
    buffer.append(piece);
    for (;;) {
      State state = reader.read(buffer);
      if (state == State::kNeedMore) break;
      if (state == State::kFailed) {
        out.refused = reader.error_status();
        out.detail = reader.error_detail();
        return out;
      }
      out.requests.push_back(describe(reader.take()));
    }
  }
  out.started = reader.started();
  out.in_body = reader.in_body();
  return out;
}

void require_same(const Transcript& whole, const Transcript& other, const char* how) {
  if (whole == other) return;
  std::fprintf(stderr, "read %s: %zu requests, refused %d (%s); whole: %zu requests, refused %d (%s)\n", how,
               other.requests.size(), other.refused, other.detail.c_str(), whole.requests.size(), whole.refused,
               whole.detail.c_str());
  for (size_t i = 0; i < whole.requests.size() || i < other.requests.size(); ++i) {
    std::fprintf(stderr, "request %zu whole: %s\n", i, i < whole.requests.size() ? whole.requests[i].c_str() : "-");
    std::fprintf(stderr, "request %zu %s: %s\n", i, how, i < other.requests.size() ? other.requests[i].c_str() : "-");
  }
  std::abort();
}

}  // namespace
}  // namespace nalto::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto::http;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const Transcript whole = read_pieces({bytes});

  // Split points drawn from a generator seeded by the input itself, so that
  // a finding replays.
  std::vector<std::string_view> pieces;
  std::minstd_rand random(static_cast<uint32_t>(std::hash<std::string_view>{}(bytes)));
  for (size_t at = 0; at < size;) {
    size_t n = 1 + random() % (size - at < 64 ? size - at : 64);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  require_same(whole, read_pieces(pieces), "split");

  pieces.clear();
  for (size_t at = 0; at < size; ++at) pieces.push_back(bytes.substr(at, 1));
  require_same(whole, read_pieces(pieces), "byte by byte");
  return 0;
}
