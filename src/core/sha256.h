// SHA-256 of a byte string (FIPS 180-4), for telling whether a file still
// holds the bytes it held when they were last approved.
#pragma once

#include <string>
#include <string_view>

namespace nalto {

// The digest as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace nalto
