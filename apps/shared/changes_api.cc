/*
 * Streams folder changes to clients as server-sent events from one change feed shared by the app.
 * A request finds the current vault, gets the feed over it and subscribes; the feed's callback
 * pushes framed events into a channel of that request, and the response body pumps the channel to
 * the client. The hello is written before the pump starts, so queued events follow it.
 */
#include "shared/changes_api.h"

#include "core/log.h"
#include "http/channel.h"
#include "http/stream.h"

namespace nalto::apps {

namespace {

const log::Logger kLog("changes_api");

// The id is what a reconnecting browser sends back as Last-Event-ID. Unindented JSON stays on one
// data line, invalid UTF-8 is replaced instead of throwing, and the blank line ends the event.
std::string frame(uint64_t seq, const Json& event) {
  return "id: " + std::to_string(seq) + "\ndata: " + event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

}  // namespace

LiveFeed::~LiveFeed() {
  std::shared_ptr<live::ChangeFeed> feed;
  {
    MutexLock lock(mu_);
    feed = std::move(feed_);
  }
  if (feed) feed->stop();
}

std::shared_ptr<live::ChangeFeed> LiveFeed::feed(const std::filesystem::path& root) {
  std::shared_ptr<live::ChangeFeed> old;
  std::shared_ptr<live::ChangeFeed> made;
  {
    MutexLock lock(mu_);
    if (feed_ && feed_->root() == root) return feed_;
    old = std::move(feed_);
    // Scanning v1000 takes a moment; requests meanwhile wait here, and
    // only one feed is ever made.
    made = std::make_shared<live::ChangeFeed>(root, options_, live::make_inotify_source());
    made->start();
    feed_ = made;
    kLog.info("Watching %s: %zu folders", root.c_str(), made->status().watches);
  }
  // The old feed is stopped after the lock is released, so callers of feed() and current() do not
  // wait for it.
  if (old) old->stop();
  return made;
}

std::shared_ptr<live::ChangeFeed> LiveFeed::current() const {
  MutexLock lock(mu_);
  return feed_;
}

void register_change_routes(http::App& app, std::shared_ptr<LiveFeed> live,
                            std::function<std::optional<std::filesystem::path>()> vault_root) {
  app.get("/api/changes", [live, vault_root](http::Request& req) {
    std::optional<std::filesystem::path> root;
    try {
      root = vault_root();
    } catch (const std::exception& e) {
      kLog.debug("No vault to watch: %s", e.what());
    }
    auto channel = std::make_shared<http::Channel<std::string>>();
    if (!root) {
      Json hello = {{"type", "hello"}, {"seq", 0}, {"watching", false}};
      channel->push(frame(0, hello));
      channel->close();
      return http::Response::stream("text/event-stream", [channel](http::StreamSink& sink) {
        http::pump(sink, *channel, kChangeStreamPollMs);
      });
    }
    auto feed = live->feed(*root);
    // Subscribed before the hello is read, so nothing between the two is
    // missed; the subscription lives as long as the stream.
    std::shared_ptr<live::ChangeFeed::Subscription> sub = feed->subscribe([channel](const live::ChangeEvent& e) {
      channel->push(frame(e.seq, e.to_json()));
      if (e.type == live::ChangeEvent::Type::kResync && e.reason == "restart") channel->close();
    });
    // An event arriving between subscribing and this call may be both counted in the status and
    // queued: the hello then carries 8 and a frame with id 8 follows.
    const live::FeedStatus status = feed->status();
    Json hello = {{"type", "hello"},
                  {"seq", status.seq},
                  {"watching", true},
                  {"watch_limit", status.watch_limit}};
    if (status.watch_limit) hello["notice"] = live::kWatchLimitNotice;
    std::string first = frame(status.seq, hello);
    if (auto last = req.header("Last-Event-ID")) {
      uint64_t seen = 0;
      try {
        seen = std::stoull(*last);
      } catch (const std::exception&) {
      }
      // The test is for any difference, not just an older id: a client that saw 12 from an earlier
      // feed also gets a resync when this one is at 3. An unreadable id counts as 0.
      if (seen != status.seq) {
        first += frame(status.seq, {{"type", "resync"}, {"seq", status.seq}, {"reason", "reconnect"}});
      }
    }
    return http::Response::stream("text/event-stream", [channel, sub, first](http::StreamSink& sink) mutable {
      if (!sink.write(first)) return;
      http::pump(sink, *channel, kChangeStreamPollMs);
      sub.reset();
    });
  });
}

}  // namespace nalto::apps
