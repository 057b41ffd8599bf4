// Fuzz harness of front-matter splitting: any text is split or refused with
// a YamlError, and what a split gives, written back as the apps write their
// files, splits again into the same front matter and the same body (a file
// saved unchanged must read as it did).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/frontmatter.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view written) {
  std::fprintf(stderr, "%s\n--- read:\n%.*s\n--- written:\n%.*s\n", what, static_cast<int>(text.size()), text.data(),
               static_cast<int>(written.size()), written.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FrontMatterDoc doc;
  try {
    doc = split_front_matter(text);
  } catch (const yaml::YamlError&) {
    return 0;
  }
  if (!doc.meta.is_map()) fail("front matter that is not a map", text, "");

  const std::string written = write_front_matter(doc.meta, doc.body);
  FrontMatterDoc again;
  try {
    again = split_front_matter(written);
  } catch (const yaml::YamlError& e) {
    fail(e.what(), text, written);
  }
  // Compared as written: NaN, which the front matter may hold, is not equal
  // to itself.
  if (yaml::dump(again.meta) != yaml::dump(doc.meta)) fail("the front matter changed", text, written);
  if (again.body != doc.body) fail("the body changed", text, written);
  if (write_front_matter(again.meta, again.body) != written) fail("a second write differs", text, written);
  return 0;
}
