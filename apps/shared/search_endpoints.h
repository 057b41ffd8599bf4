// Vault-wide search as both applications serve it, each over its own corpus
// (the operator's projects, the builder's workflows):
//
//   GET /api/search?q=<text>&kind=<kind>&limit=<n>
//       200 the answer of SearchIndex::answer (groups by kind, ranked
//       results with snippets, highlights and targets). 400 with a message
//       for an empty or over-long query, an unknown kind, or a limit that is
//       not a whole number from 1 to 50 (default 8 per kind).
//   GET /api/search/status
//       200 {"state": "idle" | "building" | "ready", "files", "documents",
//       "words", "text_bytes", "index_bytes", "build_ms", "last_sweep_ms"};
//       asking starts the build, so that a page can warm the index when the
//       user opens the search.
//
// The index is made on the first of these requests, not at start-up, and is
// made again when the configured vault changes. While the app's change feed
// runs over the same vault, the index follows it (follow_change): a foreign
// edit shows in the next search, without waiting for the index's own look
// at every file's state, which stays as the fallback.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/mutex.h"
#include "http/app.h"
#include "live/change_feed.h"
#include "search/search_index.h"

namespace nalto::apps {

// Tells `index` what an event of the change feed names: the file of a
// project's or workflow's part (read again), the item whose other files
// changed (looked at), or, for a list change or a resync, every item.
// Parts the index does not search (settings, versions, overlays) are left.
void follow_change(search::SearchIndex& index, const live::ChangeEvent& event);

// The search index of an application's vault. Thread-safe.
class SearchService {
 public:
  using CorpusFactory = std::function<std::unique_ptr<search::Corpus>()>;
  // The app's change feed running now, if any (LiveFeed::current): it is
  // not started for the index's sake.
  using FeedSource = std::function<std::shared_ptr<live::ChangeFeed>()>;
  explicit SearchService(CorpusFactory make_corpus, FeedSource feed = {})
      : make_corpus_(std::move(make_corpus)), feed_(std::move(feed)) {}

  // The index of the vault at `root`; a new one (not yet built) when the
  // root differs from the last call's. Subscribes the index to the feed
  // running over `root` when it does not follow it yet; an index that
  // starts to follow a feed looks at every item once before its next
  // answer, for what changed before it listened.
  std::shared_ptr<search::SearchIndex> index_for(const std::filesystem::path& root);
  // The index in use, if one was made.
  std::shared_ptr<search::SearchIndex> current() const;

 private:
  const CorpusFactory make_corpus_;
  const FeedSource feed_;
  mutable Mutex mu_;
  std::filesystem::path root_ GUARDED_BY(mu_);
  std::shared_ptr<search::SearchIndex> index_ GUARDED_BY(mu_);
  std::weak_ptr<live::ChangeFeed> followed_ GUARDED_BY(mu_);
  std::unique_ptr<live::ChangeFeed::Subscription> subscription_ GUARDED_BY(mu_);
};

// Installs the two routes. `vault_root` gives the configured vault for each
// request (and throws the app's HttpError when there is none).
void register_search_routes(http::App& app, std::shared_ptr<SearchService> service,
                            std::function<std::filesystem::path()> vault_root);

}  // namespace nalto::apps
