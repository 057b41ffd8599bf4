// Fuzz harness of the search query: any bytes are either refused with a
// SearchQueryError or give 1 to kMaxQueryTerms terms of non-empty words, and
// every term matches a field made of its own words (a phrase as its words,
// a prefix by the whole word). Any other exception ends the run as a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "search/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nalto::search;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Query q;
  try {
    q = parse_query(text);
  } catch (const SearchQueryError&) {
    return 0;
  }
  if (q.terms.empty() || q.terms.size() > kMaxQueryTerms) std::abort();
  for (const QueryTerm& term : q.terms) {
    if (term.words.empty()) std::abort();
    std::vector<std::string_view> field;
    for (const std::string& w : term.words) {
      if (w.empty()) std::abort();
      field.emplace_back(w);
    }
    const std::vector<size_t> at = term_matches(field, term);
    if (at.empty() || at.front() != 0) std::abort();
  }
  return 0;
}
