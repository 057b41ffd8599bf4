// Compression of answers for clients that offer gzip. A list of a thousand
// projects is megabytes of JSON that compresses to a tenth; on the loopback
// the transfer is cheap but the browser's reading of it is not, and the
// fastest zlib level costs a few milliseconds per megabyte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"

namespace nalto::http {

// Answers smaller than this go as they are: gzip's header and the work are
// not worth it below a few kilobytes.
inline constexpr size_t kGzipMinBytes = 4096;

// Whether an Accept-Encoding value accepts gzip (a "gzip" or "x-gzip" or "*"
// coding without q=0; "gzip;q=0" refuses it even when "*" is listed).
bool accepts_gzip(std::string_view accept_encoding);

// `data` as a gzip member at zlib's fastest level; nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view data);

// Compresses `res` in place when it is a whole (not streamed) answer of at
// least kGzipMinBytes, without a Content-Encoding of its own, and the
// request's Accept-Encoding (`accept_encoding`, absent when none was sent)
// accepts gzip. Any answer that could have been compressed says
// "Vary: Accept-Encoding", so that a cache never hands the compressed form
// to a client that did not offer it. Streams (server-sent events among
// them) are never touched: each event must reach the client as it happens.
void compress_if_accepted(const std::optional<std::string>& accept_encoding, Response& res);

}  // namespace nalto::http
