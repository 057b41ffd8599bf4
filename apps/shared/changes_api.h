// The change feed of an app's folders as a server-sent-event stream:
//
//   GET /api/changes
//     id: 0
//     data: {"type": "hello", "seq": 0, "watching": true, "watch_limit": false}
//
//     id: 7
//     data: {"type": "change", "seq": 7, "scope": "project", "id": "acme", "part": "comments"}
//
//     id: 8
//     data: {"type": "resync", "seq": 8, "reason": "overflow"}
//
// A client that comes back with Last-Event-ID older than the feed's
// sequence number first gets {"type": "resync", "reason": "reconnect"}: the
// feed keeps no history. Without a vault (the app not yet set up) the hello
// says "watching": false and the stream ends; the client asks again later.
// When the vault changes (setup, settings) the stream ends after a resync
// "restart" and the client reconnects to the new one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/mutex.h"
#include "http/app.h"
#include "live/change_feed.h"

namespace nalto::apps {

// An app's one change feed, started when first asked for, over the vault
// the app serves at that moment. Thread-safe.
class LiveFeed {
 public:
  explicit LiveFeed(live::ChangeFeedOptions options) : options_(std::move(options)) {}
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // The feed over `root`, started on the first call; a call with another
  // root stops the old feed and starts one over the new root.
  std::shared_ptr<live::ChangeFeed> feed(const std::filesystem::path& root);
  // The feed running now, if any: for subscribers in the service (an index
  // kept fresh) that do not want to start one.
  std::shared_ptr<live::ChangeFeed> current() const;

 private:
  const live::ChangeFeedOptions options_;
  mutable Mutex mu_;
  std::shared_ptr<live::ChangeFeed> feed_ GUARDED_BY(mu_);
};

// How often an idle change stream looks whether its client is still there.
inline constexpr std::chrono::milliseconds kChangeStreamPollMs{2000};

// Registers GET /api/changes. `vault_root` gives the vault the app serves
// now (nothing before setup).
void register_change_routes(http::App& app, std::shared_ptr<LiveFeed> live,
                            std::function<std::optional<std::filesystem::path>()> vault_root);

}  // namespace nalto::apps
