/*
 * Answers search requests from one shared index and keeps that index in step with the vault. Each
 * request asks SearchService::index_for for the index of the root configured at that moment; the
 * call makes or replaces it as needed and ties it to a running change feed. From then on feed
 * events reach the index through follow_change, while requests query the same object. The
 * service's mutex covers only choosing and subscribing the index: searching happens on the
 * returned shared pointer, after the lock is released.
 */
#include "shared/search_endpoints.h"

#include <charconv>

#include "core/text.h"

namespace nalto::apps {

namespace {

// Parses strictly: from_chars skips no blanks and takes no sign for an unsigned type, and the
// check of `end` refuses trailing text. So "8" passes, while "", " 8", "-1", "8x" and a number too
// big for size_t are all 400.
size_t limit_of(const http::Request& req) {
  const auto text = req.query("limit");
  if (!text) return search::kDefaultLimit;
  size_t limit = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
  if (ec != std::errc() || end != text->data() + text->size() || limit < 1 || limit > search::kMaxLimit) {
    throw http::HttpError(400, "limit must be a whole number from 1 to " + std::to_string(search::kMaxLimit));
  }
  return limit;
}

// An empty `kind` counts as absent. The corpus decides which kinds exist, so the same check serves
// both applications.
std::optional<std::string> kind_of(const http::Request& req, const search::Corpus& corpus) {
  auto kind = req.query("kind");
  if (!kind || kind->empty()) return std::nullopt;
  for (const search::KindInfo& info : corpus.kinds()) {
    if (info.kind == *kind) return kind;
  }
  std::string known;
  for (const search::KindInfo& info : corpus.kinds()) known += (known.empty() ? "" : ", ") + info.kind;
  throw http::HttpError(400, "Unknown kind " + quote_literal(*kind) + ": one of " + known);
}

}  // namespace

void follow_change(search::SearchIndex& index, const live::ChangeEvent& event) {
  using live::Part;
  using live::Scope;
  if (event.type == live::ChangeEvent::Type::kResync) {
    index.look_at("");
    return;
  }
  switch (event.scope) {
    case Scope::kVault:
      if (event.part == Part::kList) index.look_at("");
      return;
    case Scope::kProject: {
      // Paths are relative to the vault root: a kNotes event for project "acme" invalidates
      // "projects/acme/notes.md".
      const std::string item = "projects/" + event.id;
      switch (event.part) {
        case Part::kIndex: return index.invalidate(item + "/index.md");
        case Part::kComments: return index.invalidate(item + "/comments.md");
        case Part::kNotes: return index.invalidate(item + "/notes.md");
        case Part::kEvents: return index.invalidate(item + "/events.md");
        case Part::kOverlay: return;
        default: return index.look_at(item);  // its files, its history, anything of it
      }
    }
    case Scope::kWorkflow: {
      const std::string item = "workflows/" + event.id;
      switch (event.part) {
        case Part::kIndex: return index.invalidate(item + "/workflow.md");
        case Part::kVersions: return;
        default: return index.look_at(item);  // its stage files, anything of it
      }
    }
  }
}

std::shared_ptr<search::SearchIndex> SearchService::index_for(const std::filesystem::path& root) {
  // Asked before the lock: the feed's own lock is never taken inside ours.
  const std::shared_ptr<live::ChangeFeed> feed = feed_ ? feed_() : nullptr;
  MutexLock lock(mu_);
  bool made = false;
  if (!index_ || root_ != root) {
    root_ = root;
    index_ = std::make_shared<search::SearchIndex>(Vault(root), make_corpus_());
    // Forgetting the followed feed makes the comparison below fail, so a new index is subscribed
    // even when the feed is unchanged.
    subscription_.reset();
    followed_.reset();
    made = true;
  }
  // A weak pointer to a feed that has gone locks to null, so its successor also counts as not yet
  // followed.
  if (feed && feed->root() == root && followed_.lock() != feed) {
    // The feed's thread calls this; the index may be gone by then.
    std::weak_ptr<search::SearchIndex> index = index_;
    subscription_ = feed->subscribe([index](const live::ChangeEvent& event) {
      if (const auto live_index = index.lock()) follow_change(*live_index, event);
    });
    followed_ = feed;
    // Looked at only after subscribing, so a change made in between is not missed. An index made
    // in this call has read nothing yet and needs no second look.
    if (!made) index_->look_at("");
  }
  return index_;
}

std::shared_ptr<search::SearchIndex> SearchService::current() const {
  MutexLock lock(mu_);
  return index_;
}

void register_search_routes(http::App& app, std::shared_ptr<SearchService> service,
                            std::function<std::filesystem::path()> vault_root) {
  app.get("/api/search", [service, vault_root](http::Request& req) {
    const auto index = service->index_for(vault_root());
    const std::string text = req.query("q").value_or("");
    const auto kind = kind_of(req, index->corpus());
    const size_t limit = limit_of(req);
    try {
      return http::Response::json(index->answer(text, kind, limit));
    } catch (const search::SearchQueryError& e) {
      throw http::HttpError(400, e.what());
    }
  });
  app.get("/api/search/status", [service, vault_root](http::Request&) {
    const auto index = service->index_for(vault_root());
    index->prepare();
    const search::IndexStats stats = index->stats();
    return http::Response::json(Json{{"state", stats.state},
                                     {"files", stats.files},
                                     {"documents", stats.documents},
                                     {"words", stats.words},
                                     {"text_bytes", stats.text_bytes},
                                     {"index_bytes", stats.index_bytes},
                                     {"build_ms", stats.build_ms},
                                     {"last_sweep_ms", stats.last_sweep_ms}});
  });
}

}  // namespace nalto::apps
