// The matches of a query, ranked, and their answer: groups by kind, each
// result with its snippet, highlights and the place it opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "core/vault.h"
#include "search/corpus.h"
#include "search/query.h"

namespace nalto::search {

// One matching document: the file it comes from and its ordinal there.
struct Hit {
  std::string path;
  uint32_t ordinal = 0;
  std::string kind;
  bool title_hit = false;
  int64_t time = 0;
  bool operator==(const Hit&) const = default;
};

// Title hits first, then newer first, then by path and ordinal.
void rank(std::vector<Hit>& hits);

// Whether `doc` matches (every term in its title or its body), and if so
// whether a term matched in the title.
std::optional<bool> match_doc(const SearchDoc& doc, const Query& query);

// Every document of every source file matching `query`, ranked: the
// brute-force answer, which reads each file through the vault.
std::vector<Hit> scan(const Vault& vault, const Corpus& corpus, const Query& query);

inline constexpr size_t kDefaultLimit = 8;
inline constexpr size_t kMaxLimit = 50;
inline constexpr size_t kSnippetBytes = 160;

// The answer to a query from its ranked hits: {"query", "groups": [{"kind",
// "heading", "total", "results": [...]}]} with the groups in the corpus's
// order (only `kind` when given; groups without a hit are left out), at most
// `limit` results in each. A result: "kind", "title", "title_highlights",
// "label", "snippet", "highlights", "time" (seconds), "target", "owner" (the
// name of the project's client or of the workflow the result lies in, as
// its record names it; empty when it names none). Highlights
// are [start, end) pairs counted in UTF-16 code units, as the page's
// strings count. Each shown result's file is read again (through the vault)
// for its text; a result whose document is gone meanwhile is left out.
Json render_results(const Vault& vault, const Corpus& corpus, const std::string& query_text, const Query& query,
                    const std::vector<Hit>& ranked, const std::optional<std::string>& kind, size_t limit);

}  // namespace nalto::search
