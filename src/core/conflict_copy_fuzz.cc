// Fuzz harness of the conflict-copy names. Two rules:
// - any name: what conflict_original() gives back is a shorter, non-empty
//   name (a copy is never its own original, and no name leads nowhere);
// - a copy made from a plain name in any of the forms the sync tools use
//   gives back exactly that name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/conflict_copy.h"

namespace nalto {
namespace {

[[noreturn]] void fail() { std::abort(); }

std::string digits(FuzzedDataProvider& in, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + in.ConsumeIntegralInRange(0, 9));
  return out;
}

// A name as the apps and users give files: letters, digits and dashes.
std::string plain_stem(FuzzedDataProvider& in) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string out(1, static_cast<char>('a' + in.ConsumeIntegralInRange(0, 25)));
  const int n = in.ConsumeIntegralInRange(0, 24);
  for (int i = 0; i < n; ++i) out += kChars[in.ConsumeIntegralInRange<size_t>(0, sizeof kChars - 2)];
  return out;
}

}  // namespace
}  // namespace nalto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto;
  FuzzedDataProvider in(data, size);
  const std::string any = in.ConsumeRandomLengthString(300);
  if (const std::optional<std::string> original = conflict_original(any)) {
    if (original->empty() || original->size() >= any.size()) fail();
  }

  const std::string stem = plain_stem(in);
  static const char* const kExtensions[] = {".md", ".yaml", ".docx", ".txt"};
  const std::string ext = kExtensions[in.ConsumeIntegralInRange(0, 3)];
  const std::string date = digits(in, 4) + "-" + digits(in, 2) + "-" + digits(in, 2);
  const std::string stamp = digits(in, 8) + "-" + digits(in, 6);
  std::string copy;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: {
      std::string id;
      for (int i = 0; i < 7; ++i) id += static_cast<char>('A' + in.ConsumeIntegralInRange(0, 25));
      copy = stem + ".sync-conflict-" + stamp + "-" + id + ext;
      break;
    }
    case 1: copy = stem + " (conflicted copy " + date + ")" + ext; break;
    case 2: copy = stem + " (" + plain_stem(in) + "'s conflicted copy " + date + ")" + ext; break;
    case 3: copy = stem + " (conflicted copy " + date + " " + digits(in, 6) + ")" + ext; break;
    case 4: copy = stem + "_conflict-" + stamp + ext; break;
    default: copy = stem + ext + ".orig"; break;
  }
  if (conflict_original(copy) != stem + ext) fail();
  return 0;
}
