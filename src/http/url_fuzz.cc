// Fuzz harness of request-target decoding: percent_decode against a small
// model of its rule (a `%` and two hex digits is one byte, anything else is
// kept, `+` is a blank only in queries), decoding undoes encoding, and query
// strings and route parameters give back exactly the pieces that were
// encoded into them, an encoded `/`, `&`, `=` or `?` included.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"

namespace nalto::http {
namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string model_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && s.size() - i >= 3 && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_as_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Every byte but unreserved ones escaped, in either case of hex digit.
std::string encode(std::string_view s, bool lower) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = lower ? kLower : kUpper;
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += {'%', digits[b >> 4], digits[b & 15]};
    }
  }
  return out;
}

}  // namespace
}  // namespace nalto::http

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto::http;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // The input as a target, as sent.
  for (bool plus : {false, true})
    if (percent_decode(raw, plus) != model_decode(raw, plus)) fail("percent_decode differs from the model", raw);
  auto [path, query] = split_target(raw);
  const size_t q = raw.find('?');
  if (path != raw.substr(0, q) || query != (q == std::string_view::npos ? std::string_view() : raw.substr(q + 1)))
    fail("split_target", raw);
  for (const auto& [key, value] : parse_query(query))
    if (key.find('&') != std::string::npos && query.find("%26") == std::string_view::npos) fail("parse_query", raw);
  static const RoutePattern pattern("/api/workflows/{workflow_id}/files/{rest:path}");
  if (auto params = pattern.match(path)) {
    if (params->size() != 2 || params->at(0).second.empty()) fail("route parameters", raw);
  }

  // Pieces taken from the input, encoded and decoded again.
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const bool lower = in.ConsumeBool();
  if (percent_decode(encode(a, lower)) != a) fail("decode(encode(x)) != x", a);

  // "A=B&&B": the pair, an empty piece that is skipped, a key without '='.
  const auto pairs = parse_query(encode(a, lower) + "=" + encode(b, !lower) + "&&" + encode(b, lower));
  if (pairs.size() != (b.empty() ? 1u : 2u)) fail("query pairs", a + "\n" + b);
  if (pairs[0].first != a || pairs[0].second != b) fail("query pair", a + "\n" + b);
  if (!b.empty() && (pairs[1].first != b || !pairs[1].second.empty())) fail("query key without a value", b);

  const auto params = pattern.match("/api/workflows/" + encode(a, lower) + "/files/" + encode(b, !lower));
  if (a.empty()) {
    if (params) fail("an empty parameter matched", b);
  } else if (!params || params->at(0).second != a || params->at(1).second != b) {
    fail("route parameters did not come back", a + "\n" + b);
  }
  return 0;
}
