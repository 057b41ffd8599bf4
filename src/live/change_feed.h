// The change feed: which parts of the vault changed, as small typed events,
// for the screens that show them and for anything else in the process that
// keeps derived state (a search index, a cache).
//
// A ChangeFeed watches the folders a service serves through a WatchSource
// (inotify in the product, a fake in tests) and maps each entry event to an
// item: which project or workflow and which part of it (its index, stage
// files, versions, comments, notes, events, overlay, other project files,
// run history), the app's settings, or a vault-wide list (a project or
// workflow appeared, went or was renamed). Events of one item are coalesced:
// the first goes out at once, the rest of a 250 ms window as one event at
// its end. Every event carries a sequence number, rising by one.
//
// When the feed may have missed something it says so with a `resync`
// event (clients reload everything): the kernel's queue overflowed, a
// watch was lost without its folder going, or the watch limit was reached
// (that one also carries a notice for the user; the folders without a
// watch are then looked at by the fallback check only). The fallback check
// runs about once a minute: it compares a stamp of each watched folder's
// entries (names, sizes, times) with the previous one and reports the items
// that changed without an event.
//
//   auto feed = std::make_shared<ChangeFeed>(vault_root, ChangeFeedOptions{}, make_inotify_source());
//   auto sub = feed->subscribe([](const ChangeEvent& e) { index.refresh(e); });
//   feed->start();   // scans, adds the watches, runs its thread
//
// Idle, the thread sleeps in the source until an event or the next fallback
// check: there is no faster loop.
//
// Thread-safety: subscribe, seq, status and stop from any thread.
// Subscribers are called on the feed's thread, one event at a time, and must
// not block (push into a queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/json_util.h"
#include "core/mutex.h"
#include "core/vault.h"

namespace nalto::live {

namespace fs = std::filesystem;

// At most one event per item in this window.
inline constexpr std::chrono::milliseconds kCoalesceWindowMs{250};
// How often the fallback check compares the folders' stamps.
inline constexpr std::chrono::milliseconds kFallbackIntervalMs{60000};

// The notice a watch-limit resync carries.
inline constexpr const char* kWatchLimitNotice =
    "This computer limits how many folders a program may watch, and the shared folder has more. Changes made "
    "outside this app may take up to a minute to show.";

enum class Scope { kVault, kProject, kWorkflow };
enum class Part {
  kList,      // (vault) the list of projects or workflows: id says which
  kSettings,  // (vault) the app's settings file
  kIndex,     // a project's index.md, a workflow's workflow.md
  kStages,    // a workflow's stage files
  kVersions,  // a workflow's published versions
  kComments,
  kNotes,
  kEvents,
  kOverlay,    // a project's workflow.overrides.md
  kFiles,      // a project's other files (artifacts), a workflow's other files
  kHistory,    // a project's stage histories and run journals
  kConflicts,  // a sync tool's conflict copy appeared or went
  kAny,        // something of the item, found by the fallback check
};

const char* scope_name(Scope scope);
const char* part_name(Part part);

struct ChangeEvent {
  enum class Type { kChange, kResync };
  Type type = Type::kChange;
  uint64_t seq = 0;
  Scope scope = Scope::kVault;
  std::string id;  // project slug, workflow id, or for kList "projects" / "workflows"
  Part part = Part::kAny;
  // Resync: "overflow", "lost_watch", "watch_limit", "restart".
  std::string reason;
  std::string notice;  // for the user, when there is something to say

  // {"type": "change", "seq": 4, "scope": "project", "id": "acme", "part": "comments"}
  // {"type": "resync", "seq": 5, "reason": "overflow"} (+ "notice")
  Json to_json() const;
};

// One entry event of a watched folder, in inotify's terms.
struct RawEvent {
  int wd = -1;        // the watch; -1 for a queue overflow
  uint32_t mask = 0;  // IN_* bits
  std::string name;   // the entry, empty for an event of the folder itself
};

// Where entry events come from. Real: inotify (make_inotify_source).
class WatchSource {
 public:
  virtual ~WatchSource() = default;
  // Watches the folder; the watch's id (>= 0), or -errno (-ENOSPC at the
  // watch limit, -ENOENT when it is gone).
  virtual int add(const fs::path& folder) = 0;
  virtual void remove(int wd) = 0;
  // Waits up to `timeout` for events and appends them to `out`; returns
  // early when woken.
  virtual void wait(std::vector<RawEvent>& out, std::chrono::milliseconds timeout) = 0;
  // Makes a wait return at once (from any thread).
  virtual void wake() = 0;
};

// inotify; nothing when the process has no inotify instance left.
std::unique_ptr<WatchSource> make_inotify_source();

struct ChangeFeedOptions {
  bool projects = true;   // watch projects/
  bool workflows = true;  // watch workflows/
  // The app's settings file (outside the vault): its folder is watched for it.
  std::optional<fs::path> settings_file = std::nullopt;
  std::chrono::milliseconds coalesce_window = kCoalesceWindowMs;
  std::chrono::milliseconds fallback_interval = kFallbackIntervalMs;
};

struct FeedStatus {
  size_t watches = 0;     // folders with a watch
  size_t unwatched = 0;   // folders the fallback check alone looks at
  bool watch_limit = false;
  uint64_t seq = 0;
};

class ChangeFeed : public std::enable_shared_from_this<ChangeFeed> {
 public:
  using Subscriber = std::function<void(const ChangeEvent&)>;
  // Unsubscribes when destroyed; after that the subscriber is never called.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class ChangeFeed;
    Subscription(std::weak_ptr<ChangeFeed> feed, uint64_t id) : feed_(std::move(feed)), id_(id) {}
    std::weak_ptr<ChangeFeed> feed_;
    uint64_t id_;
  };

  ChangeFeed(fs::path root, ChangeFeedOptions options, std::unique_ptr<WatchSource> source);
  ~ChangeFeed();  // stops the thread
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  const fs::path& root() const { return vault_.root(); }

  // Scans the folders and adds the watches, then runs step() on a thread
  // of its own until stop(). Call once; the feed must be held by a
  // shared_ptr.
  void start();
  // Ends the thread (if any) and tells subscribers nothing more comes (a
  // resync with reason "restart").
  void stop();

  // `subscriber` gets every event from now on.
  std::unique_ptr<Subscription> subscribe(Subscriber subscriber);
  uint64_t seq() const;
  FeedStatus status() const;

  // ---- the steps of the thread, public for tests that drive them ----
  // Scans the folders and adds the watches (start() does it first).
  void scan();
  // Waits for source events up to the next due time (at most `max_wait`),
  // handles them, sends what is due and runs the fallback check when due.
  void step(std::chrono::milliseconds max_wait = kFallbackIntervalMs);

 private:
  enum class Kind {
    kRoot,
    kProjectsDir,
    kProject,
    kProjectHistory,
    kProjectSub,
    kWorkflowsDir,
    kWorkflow,
    kWorkflowStages,
    kWorkflowVersions,
    kWorkflowSub,
    kSettingsDir,
  };
  struct Node {
    Kind kind;
    std::string id;  // the project or workflow
    int wd = -1;     // -1: no watch (limit reached)
    uint64_t stamp = 0;
    bool seen = false;  // an event arrived since the last fallback check
    bool going = false;  // the folder itself was deleted or moved
  };
  using Key = std::tuple<Scope, std::string, Part>;
  struct Pending {
    std::chrono::steady_clock::time_point last_sent;
    bool pending = false;
    ChangeEvent event;
  };

  void handle(const RawEvent& raw, std::chrono::steady_clock::time_point now);
  void handle_entry(const std::string& rel, Node& node, const RawEvent& raw,
                    std::chrono::steady_clock::time_point now);
  // Adds the node (and a watch) for the folder, then the nodes of the
  // folders below it that the feed follows.
  void add_tree(const std::string& rel, Kind kind, const std::string& id);
  void add_node(const std::string& rel, Kind kind, const std::string& id);
  void drop_tree(const std::string& rel);
  // Whether a folder of the tree at `rel` holds a conflict copy: a folder
  // that arrives filled (moved in, or written before its watch was added)
  // brings copies that no event names.
  bool tree_holds_conflict(const std::string& rel) const;
  // The kind of a child folder of a node of `parent`; nothing when not followed.
  static std::optional<Kind> child_kind(Kind parent, const std::string& name);
  // The item an entry event of a folder of `kind` belongs to.
  std::optional<std::tuple<Scope, std::string, Part>> item_of(Kind kind, const std::string& id,
                                                              const std::string& name) const;
  uint64_t folder_stamp(const std::string& rel) const;
  void fallback_check(std::chrono::steady_clock::time_point now);
  void note(Scope scope, const std::string& id, Part part, std::chrono::steady_clock::time_point now);
  void resync(const std::string& reason, std::chrono::steady_clock::time_point now);
  void flush(std::chrono::steady_clock::time_point now);
  void send(ChangeEvent event);
  fs::path absolute(const std::string& rel) const;
  void unsubscribe(uint64_t id);

  const Vault vault_;
  const ChangeFeedOptions options_;
  const std::unique_ptr<WatchSource> source_;

  // The stepping thread's own state (scan, step and what they call).
  std::map<std::string, Node> nodes_;  // by path relative to the root ("" the root)
  std::unordered_map<int, std::string> by_wd_;
  std::set<int> removed_wds_;  // watches this feed removed: their IN_IGNORED is expected
  std::map<Key, Pending> pending_;
  std::chrono::steady_clock::time_point next_fallback_{};
  bool limit_reached_ = false;

  mutable Mutex mu_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  uint64_t next_subscriber_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Subscriber>> subscribers_ GUARDED_BY(mu_);
  FeedStatus status_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;
};

}  // namespace nalto::live
