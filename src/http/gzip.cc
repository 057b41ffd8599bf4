/*
 * Decides from a request's Accept-Encoding whether gzip is welcome and swaps a response's body for
 * its compressed form. compress_if_accepted() runs the cheap checks first, then accepts_gzip(),
 * then gzip_compress(); whichever step declines, the body stays as it was. Each compression has
 * its own zlib stream, so calls share no state.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <cstdlib>
#include <strings.h>

namespace nalto::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The length test comes first because views carry no terminating null and strncasecmp is given
// only one length.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The q-value of one element's parameters ("q=0.5"); 1 when none is given,
// 0 when it cannot be read (a client that writes nonsense gets no gzip).
double q_value(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    // Advancing before the parameter is examined lets `continue` skip foreign parameters without
    // looping forever.
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
    const std::string value(trim(param.substr(eq + 1)));
    char* end = nullptr;
    const double q = std::strtod(value.c_str(), &end);
    // The whole text must be a number: "0.5" gives 0.5, while "0.5x" and an empty value give 0.
    if (value.empty() || end != value.c_str() + value.size()) return 0;
    return q;
  }
  return 1;
}

}  // namespace

// An explicit gzip entry outranks "*" wherever it stands: "gzip;q=0, *" is refused, "br, *;q=0.5"
// is accepted. A repeated coding overwrites the earlier value, and an empty header accepts
// nothing.
bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<double> gzip;
  std::optional<double> any;
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string_view coding = trim(element.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : q_value(element.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      gzip = q;
    } else if (coding == "*") {
      any = q;
    }
  }
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

std::optional<std::string> gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  // deflateBound depends on the parameters set by deflateInit2, so it must follow it. With that
  // much room, a single deflate call with Z_FINISH can complete the stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  // Runs before the status check so that the failure path frees zlib's state as well.
  deflateEnd(&zs);
  if (status != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

void compress_if_accepted(const std::optional<std::string>& accept_encoding, Response& res) {
  if (res.producer) return;
  const std::string_view body = res.body_text();
  if (body.size() < kGzipMinBytes) return;
  // The body's size fits zlib's counters (uInt) with room to spare: the
  // server refuses far smaller requests, and no answer comes near 4 GiB.
  if (body.size() > (size_t{1} << 31)) return;
  for (const auto& [name, value] : res.headers)
    if (iequals(name, "Content-Encoding")) return;
  res.with_header("Vary", "Accept-Encoding");
  if (!accept_encoding || !accepts_gzip(*accept_encoding)) return;
  std::optional<std::string> packed = gzip_compress(body);
  if (!packed) return;
  // `body` may view the string replaced here, so it must not be used from this point on.
  res.body = std::move(*packed);
  // body_text() prefers the shared text, so keeping it would send plain bytes labelled gzip. Only
  // this answer's reference is dropped; others sharing the text keep it.
  res.shared_body.reset();
  res.with_header("Content-Encoding", "gzip");
}

}  // namespace nalto::http
