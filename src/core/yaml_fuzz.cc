// Fuzz harness of YAML reading and writing. Two trips on every input:
//  * the input read as a YAML document (or refused with a YamlError), written
//    and read again gives the same value;
//  * a value built from the input's bytes (text of any code points, numbers,
//    dates, nested lists and maps, keys of every scalar kind), written and read
//    again gives the same value.
// And writing is stable: what was read from a written document is written as
// the same bytes. Every file the apps store goes through dump(), so a value
// that does not come back is a file changed by saving it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/yaml.h"

namespace nalto::yaml {
namespace {

// Value equality in which NaN equals NaN (a document may hold `.nan`).
bool same(const Value& a, const Value& b) {
  if (a.variant().index() != b.variant().index()) return false;
  if (a.is_float()) {
    return (std::isnan(a.as_float()) && std::isnan(b.as_float())) || a.as_float() == b.as_float();
  }
  if (a.is_seq()) {
    const Seq &x = a.as_seq(), &y = b.as_seq();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_map()) {
    const Map &x = a.as_map(), &y = b.as_map();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same(x[i].first, y[i].first) || !same(x[i].second, y[i].second)) return false;
    return true;
  }
  return a == b;
}

[[noreturn]] void fail(const char* what, std::string_view written, const std::string& detail = {}) {
  std::fprintf(stderr, "%s %s\n--- written:\n%.*s---\n", what, detail.c_str(), static_cast<int>(written.size()),
               written.data());
  std::abort();
}

// Writes `value`, reads it back and requires the same value and, written
// again, the same bytes.
void round_trip(const Value& value) {
  const std::string written = dump(value);
  Value again;
  try {
    again = load(written);
  } catch (const YamlError& e) {
    fail("written text does not read:", written, e.what());
  }
  if (!same(again, value)) fail("reads back as another value:", written, value_literal(again));
  if (dump(again) != written) fail("written again differently:", written, dump(again));
}

// Code points that matter to a writer: indicators, quotes, blanks and line
// breaks of every kind, escapes, the byte order mark, text beyond U+FFFF.
constexpr char32_t kInteresting[] = {
    ' ',    '\n',   '\t',   '\r',   '#',    ':',    '-',    '?',    ',',    '[',    ']',    '{',    '}',
    '&',    '*',    '!',    '|',    '>',    '\'',   '"',    '%',    '@',    '`',    '\\',   '.',    '~',
    '=',    '<',    '0',    '1',    'e',    'x',    'y',    'n',    0x00,   0x07,   0x1B,   0x7F,   0x85,
    0xA0,   0xE9,   0x2028, 0x2029, 0x4E2D, 0xD7FF, 0xE000, 0xFEFF, 0xFFFD, 0xFFFE, 0x1F600, 0x10FFFF};

std::string make_text(FuzzedDataProvider& in) {
  // Mostly plain ASCII from the input, with chosen code points mixed in.
  std::string out;
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, 40);
  for (size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
    const uint8_t b = in.ConsumeIntegral<uint8_t>();
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 0x20 && b < 0x7F ? b : "ab -:#'\n"[b % 8]));
    } else {
      append_utf8(out, kInteresting[b % std::size(kInteresting)]);
    }
  }
  return out;
}

Value make_scalar(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return Null{};
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: {
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return std::nan("");
        case 1: return in.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
        default: return in.ConsumeFloatingPoint<double>();
      }
    }
    case 4: {
      Date d{in.ConsumeIntegralInRange(1, 9999), in.ConsumeIntegralInRange(1, 12), in.ConsumeIntegralInRange(1, 28)};
      if (in.ConsumeBool()) return d;
      DateTime t{d, in.ConsumeIntegralInRange(0, 23), in.ConsumeIntegralInRange(0, 59), in.ConsumeIntegralInRange(0, 59),
                 in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange(0, 999999), std::nullopt};
      if (in.ConsumeBool()) t.utc_offset_minutes = in.ConsumeIntegralInRange(-23 * 60 - 59, 23 * 60 + 59);
      return t;
    }
    default: return make_text(in);
  }
}

Value make_value(FuzzedDataProvider& in, int depth) {
  const int kind = depth < 5 ? in.ConsumeIntegralInRange(0, 5) : 0;
  if (kind == 4 || kind == 5) {
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
    if (kind == 4) {
      Seq seq;
      for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) seq.push_back(make_value(in, depth + 1));
      return seq;
    }
    Map map;
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
      // Keys are text mostly, then any scalar; never a collection, which
      // the loader refuses as a key (as the reference loader does).
      Value key = in.ConsumeIntegralInRange(0, 9) < 6 ? Value(make_text(in)) : make_scalar(in);
      bool taken = false;
      for (const auto& [k, v] : map) taken = taken || same(k, key);
      // A NaN key never equals an earlier one when read; leave it out.
      if (key.is_float() && std::isnan(key.as_float())) taken = true;
      if (!taken) map.emplace_back(std::move(key), make_value(in, depth + 1));
    }
    return map;
  }
  return make_scalar(in);
}

}  // namespace
}  // namespace nalto::yaml

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto::yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    round_trip(load(text));
  } catch (const YamlError&) {
    // Refused: the writer has nothing to do.
  }
  FuzzedDataProvider in(data, size);
  round_trip(make_value(in, 0));
  return 0;
}
