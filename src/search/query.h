// A search as the user types it, and the one rule by which a document
// matches it. Both the index (search_index.h) and the scanner that reads
// every file (scan.h) follow this rule, so that each can check the other.
//
// The query: words separated by blanks, each of which must appear (in any
// order, in the title or the body); words joined by other characters
// ("data-processing") or put in double quotes ("\"payment terms\"") must
// appear one after the other. The last word matches any word that begins
// with it, so that results follow the typing, unless the query ends with a
// blank or a closing quote. Case and Latin accents do not matter (fold.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace nalto::search {

// A query the service refuses (answered 400 with its message).
class SearchQueryError : public ValidationError {
  using ValidationError::ValidationError;
};

inline constexpr size_t kMaxQueryChars = 200;
inline constexpr size_t kMaxQueryTerms = 16;

struct QueryTerm {
  std::vector<std::string> words;  // folded; more than one: a phrase
  bool prefix = false;             // the last word matches as a prefix
  bool operator==(const QueryTerm&) const = default;
};

struct Query {
  std::vector<QueryTerm> terms;
  bool operator==(const Query&) const = default;
};

// Throws SearchQueryError when the text holds no word ("Type a word to
// search."), is longer than kMaxQueryChars code points or not UTF-8 ("The
// search is too long: at most 200 characters."), or has more than
// kMaxQueryTerms terms.
Query parse_query(std::string_view text);

// Whether the folded word `word` is matched by the query word `want`
// (prefix: `word` begins with `want`).
inline bool word_matches(std::string_view word, std::string_view want, bool prefix) {
  return prefix ? word.substr(0, want.size()) == want : word == want;
}

// Where `term` matches in a field given as its folded words: the index of
// each word that starts a match. Empty when it does not match.
std::vector<size_t> term_matches(const std::vector<std::string_view>& field, const QueryTerm& term);

}  // namespace nalto::search
