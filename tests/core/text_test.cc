// UTF-8 validation: every position of a fault relative to the eight-byte
// steps of the ASCII fast path.
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace nalto {
namespace {

TEST(IsValidUtf8, FindsAFaultAtAnyOffsetAndAcceptsValidTextOfAnyLength) {
  struct Case {
    const char* name;
    std::string insert;
    bool valid;
  };
  // Decoded without range checks, the last three malformed encodings before the cut one would give
  // U+0000 in two bytes, the surrogate U+D800 and U+110000, one past the last code point.
  const Case cases[] = {
      {"nothing", "", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x9C\x93", true},
      {"four-byte", "\xF0\x9F\x99\x82", true},
      {"invalid byte", "\xFF", false},
      {"lone continuation byte", "\x80", false},
      {"overlong encoding", "\xC0\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"sequence cut by ASCII", "\xE2\x9C" "a", false},
  };
  for (const Case& c : cases) {
    // Offsets 0 to 17 cover each position within two eight-byte steps and the start of a third; at
    // offset 7 a two-byte insert straddles the first boundary.
    for (size_t offset = 0; offset <= 17; ++offset) {
      // The tail leaves nothing, a short rest, a full step, or a step and one byte after the
      // insert.
      for (size_t tail : {0, 1, 8, 9}) {
        const std::string text = std::string(offset, 'a') + c.insert + std::string(tail, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << c.name << " at offset " << offset << ", tail " << tail;
      }
    }
  }
  // A sequence cut by the end of the text.
  for (size_t offset = 0; offset <= 17; ++offset) {
    EXPECT_FALSE(is_valid_utf8(std::string(offset, 'a') + "\xF0\x9F\x99")) << offset;
  }
}

}  // namespace
TEST(IsLowerName, ALowercaseLetterThenTheAllowedCharacters) {
  struct Case {
    std::string_view name;
    std::string_view more;
    bool expected;
  };
  // The characters in more are allowed only after the first letter: -acme fails although - is
  // listed, and acme_x fails because _ is not.
  const Case cases[] = {
      {"acme-2", "-", true},  {"a", "-", true},       {"client_name", "_", true}, {"a_b-c", "_-", true},
      {"", "-", false},       {"2acme", "-", false},  {"-acme", "-", false},      {"Acme", "-", false},
      {"acme_x", "-", false}, {"acme-x", "_", false}, {"acme\n", "-", false},     {"\u00e4cme", "-", false},
      {"ac me", "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote_literal(c.name));
    EXPECT_EQ(is_lower_name(c.name, c.more), c.expected);
  }
}

}  // namespace nalto
