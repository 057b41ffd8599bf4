/*
 * Finds the documents that match a query by reading the sources, and turns ranked hits into the
 * JSON answer. Both paths cut a text into a Field and ask term_matches about it, so what is
 * highlighted follows the same rule as what is found. For the answer, byte ranges go from
 * highlight_ranges through the cutting and blank-collapsing of snippet_of, and are turned into
 * UTF-16 units by to_units as the last step, when the text no longer changes.
 */
#include "search/results.h"

#include <algorithm>
#include <map>

#include "search/fold.h"
#include "search/sources.h"

namespace nalto::search {

namespace {

struct Word {
  size_t offset;
  size_t length;
};

// A field's folded words, with where each lies in the text.
struct Field {
  // Both vectors run in parallel: entry i of one belongs to entry i of the other, which lets a
  // word index from term_matches be turned into a byte range.
  std::vector<std::string> folded;
  std::vector<Word> words;

  explicit Field(std::string_view text) {
    for_each_word(text, [&](size_t offset, size_t length, std::string_view f) {
      folded.emplace_back(f);
      words.push_back(Word{offset, length});
    });
  }
  // The views point into `folded`, so they are valid only while this Field lives and is not
  // changed.
  std::vector<std::string_view> views() const { return {folded.begin(), folded.end()}; }
};

// The byte ranges of every word that takes part in a match of a term.
std::vector<std::pair<size_t, size_t>> highlight_ranges(const Field& field, const Query& query) {
  // Marking words first, instead of collecting ranges per match, lights a word shared by several
  // terms or overlapping matches once and leaves the ranges ascending and disjoint. Callers rely
  // on the first range being the earliest match.
  std::vector<bool> lit(field.words.size(), false);
  const auto views = field.views();
  for (const QueryTerm& term : query.terms) {
    for (size_t start : term_matches(views, term)) {
      for (size_t k = 0; k < term.words.size(); ++k) lit[start + k] = true;
    }
  }
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t i = 0; i < lit.size(); ++i) {
    if (lit[i]) ranges.emplace_back(field.words[i].offset, field.words[i].offset + field.words[i].length);
  }
  return ranges;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// UTF-16 code units in a stretch of valid-or-not UTF-8 (an invalid byte
// counts as one, as the page sees it after replacement).
size_t utf16_units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = detail::decode(s, i, cp);
    // Code points from U+10000 on take a surrogate pair in UTF-16, hence two units.
    units += n == 0 ? 1 : (cp >= 0x10000 ? 2 : 1);
    i += n == 0 ? 1 : n;
  }
  return units;
}

// `ranges` count bytes from the start of the whole text, of which `text` begins at `base`. In "é
// ab" with base 0, the range [3, 5) becomes [2, 4), since "é" is two bytes but one unit.
Json to_units(std::string_view text, size_t base, const std::vector<std::pair<size_t, size_t>>& ranges) {
  Json out = Json::array();
  for (const auto& [from, to] : ranges) {
    if (from < base || to > base + text.size()) continue;
    const size_t start = utf16_units(text.substr(0, from - base));
    out.push_back(Json::array({start, start + utf16_units(text.substr(from - base, to - from))}));
  }
  return out;
}

// Collapses runs of white space into one blank, keeping ranges aligned:
// returns the new text and maps each range through.
std::string one_line(std::string_view text, size_t base, std::vector<std::pair<size_t, size_t>>& ranges) {
  std::string out;
  std::vector<size_t> map(text.size() + 1, 0);  // old offset (relative) -> new offset
  bool blank = false;
  for (size_t i = 0; i < text.size(); ++i) {
    map[i] = out.size();
    const char c = text[i];
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      if (!blank) out.push_back(' ');
      blank = true;
    } else {
      out.push_back(c);
      blank = false;
    }
  }
  // A range may end at the very end of the text, so the end needs an entry as well.
  map[text.size()] = out.size();
  for (auto& [from, to] : ranges) {
    from = map[from - base];
    to = map[to - base];
  }
  return out;
}

// Besides returning the snippet, writes the place of the first match into `target`, where the
// document has a body offset. A body without a match, as when the title alone matched, is shown
// from its start.
Json snippet_of(const SearchDoc& doc, const Query& query, Json& target) {
  const Field field(doc.body);
  auto ranges = highlight_ranges(field, query);
  const std::string_view body = doc.body;
  size_t from = 0;
  // About a third of the snippet goes before the first match: with 160 bytes that is 53, so a
  // match at byte 200 starts the cut at 147.
  if (!ranges.empty() && ranges.front().first > kSnippetBytes / 3) from = ranges.front().first - kSnippetBytes / 3;
  while (from > 0 && is_continuation(body[from])) --from;
  // Start at a word when one is near.
  if (from > 0) {
    const size_t blank = body.find_first_of(" \n", from);
    // Moving on to the next word stops short of the match: a blank at or behind it would cut the
    // match itself away.
    if (blank != std::string_view::npos && (ranges.empty() || blank < ranges.front().first)) from = blank + 1;
  }
  // Both cuts move to a code point boundary, the start backwards and the end forwards, so the
  // snippet can be a few bytes longer than kSnippetBytes.
  size_t to = std::min(body.size(), from + kSnippetBytes);
  while (to < body.size() && is_continuation(body[to])) ++to;
  if (doc.body_offset && !ranges.empty()) {
    const size_t at = ranges.front().first;
    target["line"] = 1 + std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    target["offset"] = *doc.body_offset + at;
  }
  std::vector<std::pair<size_t, size_t>> inside;
  for (const auto& r : ranges) {
    // A word cut by the snippet's end gets no highlight; its range would point outside the text
    // that is passed on.
    if (r.first >= from && r.second <= to) inside.push_back(r);
  }
  std::string text = one_line(body.substr(from, to - from), from, inside);
  const bool cut_before = from > 0;
  const bool cut_after = to < body.size();
  if (cut_before) {
    text.insert(0, "…");
    // The ellipsis put in front is three bytes in UTF-8, so the ranges move by three bytes here;
    // to_units later counts it as one unit.
    for (auto& r : inside) r.first += 3, r.second += 3;
  }
  if (cut_after) text += "…";
  Json out = Json::object();
  out["snippet"] = text;
  out["highlights"] = to_units(text, 0, inside);
  return out;
}

}  // namespace

void rank(std::vector<Hit>& hits) {
  // Path and ordinal together tell any two documents apart, so the order does not depend on the
  // order in which hits were found.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.title_hit != b.title_hit) return a.title_hit;
    if (a.time != b.time) return a.time > b.time;
    if (a.path != b.path) return a.path < b.path;
    return a.ordinal < b.ordinal;
  });
}

std::optional<bool> match_doc(const SearchDoc& doc, const Query& query) {
  const Field title(doc.title);
  const Field body(doc.body);
  const auto title_words = title.views();
  const auto body_words = body.views();
  bool title_hit = false;
  for (const QueryTerm& term : query.terms) {
    // A term has to match wholly within one field: a phrase never runs from the end of the title
    // into the body, while different terms may be found in different fields.
    const bool in_title = !term_matches(title_words, term).empty();
    if (!in_title && term_matches(body_words, term).empty()) return std::nullopt;
    title_hit = title_hit || in_title;
  }
  return title_hit;
}

std::vector<Hit> scan(const Vault& vault, const Corpus& corpus, const Query& query) {
  std::vector<Hit> hits;
  for (const SourceFile& file : corpus.list_sources(vault)) {
    const auto text = read_source(vault, file.path);
    if (!text) continue;
    const auto docs = corpus.extract(file, *text);
    for (size_t i = 0; i < docs.size(); ++i) {
      if (const auto title_hit = match_doc(docs[i], query)) {
        // The ordinal is the position in what extract returned; render_results extracts the file
        // again and uses it to find the document.
        hits.push_back(Hit{file.path, static_cast<uint32_t>(i), docs[i].kind, *title_hit, docs[i].time});
      }
    }
  }
  rank(hits);
  return hits;
}

Json render_results(const Vault& vault, const Corpus& corpus, const std::string& query_text, const Query& query,
                    const std::vector<Hit>& ranked, const std::optional<std::string>& kind, size_t limit) {
  Json groups = Json::array();
  // Files read once per answer, whatever number of its documents are shown.
  std::map<std::string, std::vector<SearchDoc>> read;
  // A file that can't be read is remembered as having no documents, so it is not tried again
  // within this answer. References handed out stay valid while more files are read, because a
  // std::map does not move its entries; the loop below depends on this when owner_of reads a
  // record while `doc` is in use.
  auto docs_of = [&](const std::string& path) -> const std::vector<SearchDoc>& {
    auto it = read.find(path);
    if (it == read.end()) {
      std::vector<SearchDoc> docs;
      const auto st = stat_source(vault, path);
      if (const auto text = read_source(vault, path); text && st) {
        docs = corpus.extract(SourceFile{path, st->size, st->modified_ns, st->inode}, *text);
      }
      it = read.emplace(path, std::move(docs)).first;
    }
    return it->second;
  };
  auto owner_of = [&](const std::string& path) -> std::string {
    const auto item = item_of(path);
    if (!item) return std::string();
    // The owner's name is the title of the first document extracted from the item's record.
    const auto& docs = docs_of(corpus.record_of(*item));
    return docs.empty() ? std::string() : docs.front().title;
  };
  for (const KindInfo& info : corpus.kinds()) {
    if (kind && *kind != info.kind) continue;
    Json results = Json::array();
    size_t total = 0;
    for (const Hit& hit : ranked) {
      if (hit.kind != info.kind) continue;
      ++total;
      // Hits past the limit are still counted in the total, but their files are not read for them.
      if (results.size() >= limit) continue;
      const auto& docs = docs_of(hit.path);
      // The file may have shrunk or vanished since the hits were found, which leaves the ordinal
      // without a document.
      if (hit.ordinal >= docs.size()) continue;
      const SearchDoc& doc = docs[hit.ordinal];
      // A copy, since snippet_of adds the line and offset of the match to it.
      Json target = doc.target;
      Json snippet = snippet_of(doc, query, target);
      const Field title(doc.title);
      Json result = Json::object();
      result["kind"] = doc.kind;
      result["title"] = doc.title;
      result["title_highlights"] = to_units(doc.title, 0, highlight_ranges(title, query));
      result["label"] = doc.label;
      result["snippet"] = snippet["snippet"];
      result["highlights"] = snippet["highlights"];
      result["time"] = doc.time;
      result["target"] = target;
      result["owner"] = owner_of(hit.path);
      results.push_back(std::move(result));
    }
    if (total == 0) continue;
    groups.push_back(Json{{"kind", info.kind}, {"heading", info.heading}, {"total", total}, {"results", results}});
  }
  return Json{{"query", query_text}, {"groups", groups}};
}

}  // namespace nalto::search
