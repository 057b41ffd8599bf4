// An in-memory index of a corpus's documents, answering exactly what scan()
// answers (results.h) without reading every file.
//
// What it keeps: for each document its words as numbers (a varint stream,
// title then body), its kind, time and file; for each word the documents
// holding it; the words themselves, sorted for prefix look-ups. It keeps no
// text: snippets are cut from the files read again for the results shown.
//
// Freshness. The vault is edited by other programs, so the index looks at
// every source file's state (size, time, inode; one listing per folder and
// one stat per file) when the last look is older than the sweep interval,
// re-reads what changed and drops what is gone. On a vault of a thousand
// projects a look costs far more than a search, so the service looks
// behind (kLookBehind): a search that finds the last look too old starts one
// on a thread of its own and answers from the index as it is; what another
// program changed shows from the search after that look. kLookFirst looks
// before answering (the tests compare every answer with a full scan).
// A change feed can tell the index sooner: look_at() names an item (a
// project, a workflow) whose folder changed, invalidate() a file (or every
// file under a folder) to be read again whatever its state; the next search
// first looks at those items alone (a listing of one folder or two, and the
// files that changed), whatever the mode. The sweeps stay as the fallback,
// for what no feed reports (a feed not running, a missed event).
//
// Building. Nothing happens at construction: the first prepare() or search
// builds the index on a thread of its own; searches wait for it.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "core/mutex.h"
#include "core/vault.h"
#include "search/corpus.h"
#include "search/query.h"
#include "search/results.h"

namespace nalto::search {

class IndexData;

struct IndexStats {
  std::string state;  // "idle", "building", "ready"
  size_t files = 0;
  size_t documents = 0;
  size_t words = 0;          // distinct folded words
  size_t text_bytes = 0;     // the bytes of the titles and bodies indexed
  size_t index_bytes = 0;    // what the index holds in memory for them
  double build_ms = 0;       // the last full build
  double last_sweep_ms = 0;  // the last look at every file's state
};

inline constexpr std::chrono::milliseconds kDefaultSweepInterval{1000};

enum class Freshness { kLookFirst, kLookBehind };

class SearchIndex {
 public:
  SearchIndex(Vault vault, std::unique_ptr<Corpus> corpus,
              std::chrono::milliseconds sweep_interval = kDefaultSweepInterval,
              Freshness freshness = Freshness::kLookBehind);
  ~SearchIndex();  // waits for a build or a look in progress
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  const Vault& vault() const { return vault_; }
  const Corpus& corpus() const { return *corpus_; }

  // Starts the build in the background unless it was started before.
  void prepare();
  // Every matching document, ranked, equal to scan(vault, corpus, query).
  // Builds first (waiting) when needed; sweeps when due. Throws
  // RuntimeError when the build failed (the next search tries again).
  std::vector<Hit> search(const Query& query);
  // The answer of the search endpoints: parses `text` (SearchQueryError),
  // searches, and renders (render_results).
  Json answer(const std::string& text, const std::optional<std::string>& kind, size_t limit);

  // The file at `path` (below the root), or every file under it when it is
  // a folder, is read again before the next search answers, which also
  // looks at the item the path lies in (as look_at). Never waits for a
  // search: a change feed's thread calls it.
  void invalidate(std::string_view path);
  // The item `path` lies in (item_of: "projects/acme" for any path in it)
  // is listed again before the next search answers, its files that are
  // gone dropped, and those new or changed read. A path above the items
  // ("", "projects"): every item, as a sweep. Never waits for a search.
  void look_at(std::string_view path);
  // Looks at every file's state now (builds first when needed).
  void sweep();
  // Waits until no look behind is under way.
  void wait_for_looks();

  IndexStats stats() const;

 private:
  enum class State { kIdle, kBuilding, kReady };
  void start_build_locked() REQUIRES(mu_);
  void wait_ready_locked(MutexLock& lock) REQUIRES(mu_);
  // What the change feed asked for since the last search took it.
  struct Marks {
    bool all = false;                  // every item
    std::vector<std::string> items;    // sorted, unique
    std::vector<std::string> forced;   // read again whatever their state
  };
  Marks take_marks();
  // Looks at what `marks` names: every item (a sweep), or the items named.
  void look_locked(const Marks& marks) REQUIRES(mu_);
  void sweep_locked(const std::vector<std::string>& forced = {}) REQUIRES(mu_);
  // Brings the files of `scope` (an item, or "" for every file) to
  // `sources` (as listed just before): drops what is gone, reads again what
  // changed or lies at or under a path of `forced`.
  void apply_sources_locked(const std::vector<SourceFile>& sources, const std::string& scope,
                            const std::vector<std::string>& forced) REQUIRES(mu_);
  void start_background_sweep_locked() REQUIRES(mu_);

  const Vault vault_;
  const std::unique_ptr<Corpus> corpus_;
  const std::chrono::milliseconds sweep_interval_;
  const Freshness freshness_;

  mutable Mutex mu_;
  std::condition_variable ready_cv_;
  State state_ GUARDED_BY(mu_) = State::kIdle;
  std::string build_error_ GUARDED_BY(mu_);
  std::unique_ptr<IndexData> data_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_sweep_ GUARDED_BY(mu_);
  // Apart from mu_, so that a feed never waits for a search; taken after
  // mu_ when both are.
  Mutex marks_mu_;
  Marks marks_ GUARDED_BY(marks_mu_);
  double build_ms_ GUARDED_BY(mu_) = 0;
  double last_sweep_ms_ GUARDED_BY(mu_) = 0;
  bool sweeping_ GUARDED_BY(mu_) = false;  // a look behind is under way
  std::thread builder_;  // joined by the destructor
  std::thread sweeper_;  // the last look behind; joined before the next and by the destructor
};

}  // namespace nalto::search
