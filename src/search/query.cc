/*
 * Turns typed text into terms and finds where a term matches in a field. parse_query cuts the text
 * into chunks at blanks and quotes, and add_term folds each chunk with for_each_word, the cutter
 * used for documents too, so term_matches can compare words byte for byte.
 */
#include "search/query.h"

#include "core/text.h"
#include "search/fold.h"

namespace nalto::search {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A chunk of several words becomes one phrase: "data-processing" gives the words "data" and
// "processing" in a single term. A chunk without a word, such as "--", adds nothing.
void add_term(Query& query, std::string_view chunk, bool prefix) {
  QueryTerm term;
  for_each_word(chunk, [&](size_t, size_t, std::string_view folded) { term.words.emplace_back(folded); });
  if (term.words.empty()) return;
  term.prefix = prefix;
  query.terms.push_back(std::move(term));
}

}  // namespace

Query parse_query(std::string_view text) {
  // Validity is tested before decoding; the limit counts code points, so 200 accented letters of
  // two bytes each still pass.
  if (!is_valid_utf8(text) || decode_utf8(text).size() > kMaxQueryChars) {
    throw SearchQueryError("The search is too long: at most " + std::to_string(kMaxQueryChars) + " characters.");
  }
  Query query;
  size_t i = 0;
  // The chunk ending the text is the one typed last; its last word is a
  // prefix unless something (a blank, a closing quote) ends it.
  while (i < text.size()) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        // A quote still open is a phrase being typed: it takes the rest of the text, blanks
        // included.
        add_term(query, text.substr(i + 1), true);
        break;
      }
      add_term(query, text.substr(i + 1, close - i - 1), false);
      i = close + 1;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !is_blank(text[end]) && text[end] != '"') ++end;
    // A quote ends a chunk as a blank does, so only a chunk reaching the end of the text gets a
    // prefix.
    add_term(query, text.substr(i, end - i), end == text.size());
    i = end;
  }
  if (query.terms.empty()) throw SearchQueryError("Type a word to search.");
  if (query.terms.size() > kMaxQueryTerms) {
    throw SearchQueryError("Too many words: a search takes at most " + std::to_string(kMaxQueryTerms) + ".");
  }
  return query;
}

std::vector<size_t> term_matches(const std::vector<std::string_view>& field, const QueryTerm& term) {
  std::vector<size_t> starts;
  const size_t n = term.words.size();
  if (field.size() < n) return starts;
  // Matches may overlap: "a a" in the field "a a a" starts at 0 and at 1.
  for (size_t i = 0; i + n <= field.size(); ++i) {
    bool all = true;
    for (size_t k = 0; k < n && all; ++k) {
      all = word_matches(field[i + k], term.words[k], term.prefix && k + 1 == n);
    }
    if (all) starts.push_back(i);
  }
  return starts;
}

}  // namespace nalto::search
