// Fuzz harness of the comments file, two ways on every input:
//  * threads built from the input's bytes are written and read back, and
//    must come back as a small model of the file's rules says: names on one
//    line without `*` and trimmed, times to the minute, bodies trimmed with
//    their escapes undone, reply lines without trailing blanks, "resolved by"
//    only with a name, an empty stage or file as none;
//  * the input itself read as a comments file (any bytes, any of the
//    layouts) never fails, and once rewritten (twice when a legacy id had
//    to be replaced) is written the same way again, unless a legacy
//    document gave a thread a creation time that a header cannot show: such
//    a thread is not carried by a rewrite.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "projects/comments.h"

namespace nalto {
namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\n--- file:\n%.*s\n---\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::string pick(FuzzedDataProvider& in, std::string_view alphabet, size_t max_length) {
  std::string out;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, max_length);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    const size_t k = in.ConsumeIntegralInRange<size_t>(0, alphabet.size() - 1);
    // "·" is two bytes: a piece of it alone would not be UTF-8.
    if (alphabet[k] == '@') out += "\u00B7";
    else if (alphabet[k] == '%') out += "\u00E9";
    else out.push_back(alphabet[k]);
  }
  return out;
}

// Characters that play a part in the layout. `@` stands for `·`, `%` for é.
constexpr std::string_view kNameChars = "ab *,:-[]x`>\\\n\r\t@%";
constexpr std::string_view kCodeChars = "ab -:,*>@%[]";
constexpr std::string_view kBodyChars = "ab -->\\*#[]x`@%\n\n\t\r<!";
constexpr std::string_view kReplyChars = "ab -->\\*#[]x`@%\n\n\t\r";

std::string minute(FuzzedDataProvider& in) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:00Z", in.ConsumeIntegralInRange(2000, 2099),
                in.ConsumeIntegralInRange(1, 12), in.ConsumeIntegralInRange(1, 28), in.ConsumeIntegralInRange(0, 23),
                in.ConsumeIntegralInRange(0, 59));
  return buf;
}

std::string id(char prefix, size_t n, FuzzedDataProvider& in) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c-2026051814%07zu-%08x", prefix, n, in.ConsumeIntegral<uint32_t>());
  return buf;
}

// A name as the file carries it.
std::string header_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '*') out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  return std::string(strip(out));
}

std::string thread_body(std::string_view body) { return std::string(strip(normalize_newlines(body))); }

std::string reply_body(std::string_view body) {
  std::string text = normalize_newlines(body);
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t nl = text.find('\n', from);
    std::string_view line = std::string_view(text).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (from > 0) out.push_back('\n');
    if (!strip(line).empty()) out += rstrip(line);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return std::string(strip(out));
}

// `YYYY-MM-DD HH:MM`, seconds optional: what a header reads as a time.
bool shown_as_time(std::string_view s) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00";
  if (s.size() != 16 && s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

struct Model {
  std::vector<Thread> written;
  std::vector<Thread> expected;
};

Model make_threads(FuzzedDataProvider& in) {
  Model m;
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    Thread t;
    t.id = id('c', i, in);
    t.author = pick(in, kNameChars, 12);
    t.created = minute(in);
    t.body = pick(in, kBodyChars, 60);
    if (in.ConsumeBool()) t.stage = pick(in, kCodeChars, 10);
    if (in.ConsumeBool()) t.file = pick(in, kCodeChars, 10);
    if (in.ConsumeBool()) {
      t.status = ThreadStatus::kResolved;
      if (in.ConsumeBool()) {
        t.resolved_by = pick(in, kNameChars, 10);
        t.resolved_at = minute(in);
      }
    }
    const size_t replies = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t r = 0; r < replies && in.remaining_bytes() > 0; ++r) {
      t.replies.push_back(
          Reply{id('r', i * 4 + r, in), t.id, pick(in, kNameChars, 12), minute(in), pick(in, kReplyChars, 40)});
    }

    Thread e = t;
    e.author = header_name(t.author);
    e.body = thread_body(t.body);
    if (e.stage && e.stage->empty()) e.stage.reset();
    if (e.file && e.file->empty()) e.file.reset();
    if (e.resolved_by && header_name(*e.resolved_by).empty()) e.resolved_by.reset();
    if (e.resolved_by) e.resolved_by = header_name(*e.resolved_by);
    else e.resolved_at.reset();
    for (Reply& r : e.replies) {
      r.author = header_name(r.author);
      r.body = reply_body(r.body);
    }
    m.written.push_back(std::move(t));
    m.expected.push_back(std::move(e));
  }
  return m;
}

}  // namespace
}  // namespace nalto

// Sections that are not threads are logged as skipped: not on every run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nalto::log::configure_logging(nalto::log::Level::kError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto;
  // The input as a file, prepared as the file is when read from disk.
  const std::string file = normalize_newlines(to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size)));
  const std::vector<Thread> first = detail::parse_comments(file);
  const std::string once = detail::format_comments(first);
  // A legacy document may hold a creation time that a header cannot show;
  // such a thread is not carried by a rewrite (its text is, as a section
  // that is not a thread).
  const bool showable = std::all_of(first.begin(), first.end(), [](const Thread& t) {
    return shown_as_time(detail::display_time(t.created)) &&
           std::all_of(t.replies.begin(), t.replies.end(),
                       [](const Reply& r) { return shown_as_time(detail::display_time(r.created)); });
  });
  // A thread whose legacy id a header cannot carry is written without it
  // and gets a derived id, written on the next rewrite: from then on the
  // file stays as it is.
  const std::string twice = detail::format_comments(detail::parse_comments(once));
  if (showable && detail::format_comments(detail::parse_comments(twice)) != twice)
    fail("a rewritten file is written otherwise", twice);

  FuzzedDataProvider in(data, size);
  const Model model = make_threads(in);
  const std::string written = detail::format_comments(model.written);
  const std::vector<Thread> read = detail::parse_comments(written);
  if (read.size() != model.expected.size()) fail("threads lost or added", written);
  for (size_t i = 0; i < read.size(); ++i) {
    const Thread &got = read[i], &want = model.expected[i];
    if (got == want) continue;
    std::fprintf(stderr, "thread %zu: author '%s' / '%s', body '%s' / '%s', stage '%s' / '%s', file '%s' / '%s', "
                 "resolved by '%s' / '%s', %zu / %zu replies\n",
                 i, got.author.c_str(), want.author.c_str(), got.body.c_str(), want.body.c_str(),
                 got.stage.value_or("-").c_str(), want.stage.value_or("-").c_str(), got.file.value_or("-").c_str(),
                 want.file.value_or("-").c_str(), got.resolved_by.value_or("-").c_str(),
                 want.resolved_by.value_or("-").c_str(), got.replies.size(), want.replies.size());
    for (size_t r = 0; r < got.replies.size() && r < want.replies.size(); ++r)
      std::fprintf(stderr, "reply %zu: author '%s' / '%s', body '%s' / '%s'\n", r, got.replies[r].author.c_str(),
                   want.replies[r].author.c_str(), got.replies[r].body.c_str(), want.replies[r].body.c_str());
    fail("a thread reads back otherwise than written (read / expected)", written);
  }
  return 0;
}
