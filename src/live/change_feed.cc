/*
 * Turns raw folder events into numbered change events. scan() walks the followed folders into
 * nodes_, keyed by relative path, with by_wd_ leading from a watch back to its path. Each step()
 * collects raw events; handle() finds the node, item_of() names the item, and note() either sends
 * at once or holds the event in pending_ until flush(). fallback_check() compares folder stamps
 * and feeds its findings through the same note(). nodes_, by_wd_ and pending_ belong to the
 * stepping thread and have no lock; mu_ guards the sequence number, the subscribers, the status
 * and the stop flag.
 */
#include "live/change_feed.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/beneath.h"
#include "core/conflict_copy.h"
#include "core/log.h"

namespace nalto::live {

namespace {

const log::Logger kLog("change_feed");

// IN_DONT_FOLLOW with IN_ONLYDIR: a link put where a folder was is refused
// (ENOTDIR), never followed to a folder that may lie outside the vault.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// An empty name counts as not hidden, so callers that care about it test for it themselves.
bool hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// No leading slash for a child of the root: join("", "projects") is "projects", then
// join("projects", "acme") is "projects/acme". A rel that began with a slash would be an absolute
// path, and root() / rel would then drop the root.
std::string join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// FNV-1a, folded over the parts of a folder's stamp.
void mix(uint64_t& h, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    // XOR first, then multiply, so the order of the bytes counts. The product wraps modulo 2^64,
    // which is well defined for an unsigned type.
    h ^= p[i];
    h *= 1099511628211ULL;
  }
}

// The feed looks at what it follows through the vault; a folder that now
// leads out of it (a link put in its place meanwhile) is taken as gone
// instead of throwing on the feed's thread.
std::optional<std::vector<VaultEntry>> list_inside(const Vault& vault, const fs::path& path) {
  // Only OutsideRootError becomes nothing. Any other exception goes up to the caller, which on the
  // feed's thread means the catch in start().
  try {
    return vault.list(path);
  } catch (const OutsideRootError&) {
    return std::nullopt;
  }
}

std::optional<VaultStat> stat_inside(const Vault& vault, const fs::path& path) {
  try {
    return vault.stat(path);
  } catch (const OutsideRootError&) {
    return std::nullopt;
  }
}

// What is at `path` itself (a link as a link); nothing when missing.
std::optional<EntryKind> kind_inside(const Vault& vault, const fs::path& path) {
  try {
    return entry_kind_beneath(vault.root(), path);
  } catch (const OutsideRootError&) {
    return std::nullopt;
  }
}

// Owns both descriptors: fd_ delivers the inotify events, wake_fd_ is an eventfd that lets another
// thread end a poll early.
class InotifySource final : public WatchSource {
 public:
  InotifySource(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~InotifySource() override {
    ::close(fd_);
    ::close(wake_fd_);
  }

  int add(const fs::path& folder) override {
    // errno is handed back negated because add_node treats its values differently: a full watch
    // table, a folder that is gone, and the rest.
    const int wd = inotify_add_watch(fd_, folder.c_str(), kWatchMask);
    return wd >= 0 ? wd : -errno;
  }

  // The kernel answers a removed watch with an IN_IGNORED event for the same wd; drop_tree records
  // the wd so that handle() expects it.
  void remove(int wd) override { inotify_rm_watch(fd_, wd); }

  void wait(std::vector<RawEvent>& out, std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // poll takes an int and reads a negative timeout as forever, so the count is held between 0
    // and one day (86,400,000 ms, which fits an int).
    const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
    // A timeout and a failed poll (a signal, say) end alike, with nothing appended; the caller
    // simply steps again.
    if (::poll(fds, 2, ms) <= 0) return;
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      // Reading sets the eventfd's counter back to zero. Left unread it would stay readable, and
      // every later poll would return at once.
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &n, sizeof n);
    }
    if (!(fds[0].revents & POLLIN)) return;
    // The buffer is aligned for inotify_event because the records are read in place through a cast
    // pointer. It must hold at least one whole record, or read would fail.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // The descriptor is non-blocking, so the loop drains the queue until read has nothing more
      // to give (EAGAIN) instead of hanging here.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        RawEvent raw;
        raw.wd = e->wd;
        raw.mask = e->mask;
        // The kernel pads the name with null bytes and counts them in len, so strnlen finds the
        // real end. An event of the folder itself has len 0 and leaves the name empty.
        if (e->len > 0) raw.name.assign(e->name, strnlen(e->name, e->len));
        out.push_back(std::move(raw));
        // Steps by the padded length, not the name's: "notes.md" padded to 16 bytes after a
        // 16-byte header puts the next record 32 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  // The eventfd keeps its count until it is read, so a wake that comes just before poll starts is
  // not lost.
  void wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_fd_;
};

}  // namespace

std::unique_ptr<WatchSource> make_inotify_source() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    kLog.warning("No inotify instance (%s): changes are found by the fallback check only", std::strerror(errno));
    return nullptr;
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifySource>(fd, wake);
}

// The words returned here and by part_name are what to_json writes, so changing one changes what
// readers of the events see. Neither switch has a default, which lets the compiler warn when a new
// enum value has no word; the return after it covers a value outside the enum.
const char* scope_name(Scope scope) {
  switch (scope) {
    case Scope::kVault:
      return "vault";
    case Scope::kProject:
      return "project";
    case Scope::kWorkflow:
      return "workflow";
  }
  return "vault";
}

const char* part_name(Part part) {
  switch (part) {
    case Part::kList:
      return "list";
    case Part::kSettings:
      return "settings";
    case Part::kIndex:
      return "index";
    case Part::kStages:
      return "stages";
    case Part::kVersions:
      return "versions";
    case Part::kComments:
      return "comments";
    case Part::kNotes:
      return "notes";
    case Part::kEvents:
      return "events";
    case Part::kOverlay:
      return "overlay";
    case Part::kFiles:
      return "files";
    case Part::kHistory:
      return "history";
    case Part::kConflicts:
      return "conflicts";
    case Part::kAny:
      return "any";
  }
  return "any";
}

// The two types carry different fields: a resync has a reason and no scope, id or part, so a
// reader must look at type first. An empty notice is left out rather than sent as an empty string.
Json ChangeEvent::to_json() const {
  Json out = Json::object();
  out["type"] = type == Type::kResync ? "resync" : "change";
  out["seq"] = seq;
  if (type == Type::kResync) {
    out["reason"] = reason;
  } else {
    out["scope"] = scope_name(scope);
    out["id"] = id;
    out["part"] = part_name(part);
  }
  if (!notice.empty()) out["notice"] = notice;
  return out;
}

ChangeFeed::Subscription::~Subscription() {
  // The weak pointer lets a subscription outlive its feed: once the feed is gone the lock gives
  // null and there is nothing to undo.
  if (auto feed = feed_.lock()) feed->unsubscribe(id_);
}

// source may be null. The nodes then carry no watch, and changes are found by comparing stamps
// alone.
ChangeFeed::ChangeFeed(fs::path root, ChangeFeedOptions options, std::unique_ptr<WatchSource> source)
    : vault_(std::move(root)), options_(std::move(options)), source_(std::move(source)) {}

// The thread uses the members, so it must be joined before they are destroyed; destroying a
// std::thread that is still joinable would end the process.
ChangeFeed::~ChangeFeed() { stop(); }

void ChangeFeed::start() {
  // Runs on the caller's thread before the feed's thread exists, so the unlocked state is still
  // touched by one thread at a time. Subscribers added before start() also get what the scan
  // itself reports, such as a reached watch limit.
  scan();
  thread_ = std::thread([this] {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (stopping_) return;
      }
      try {
        step();
      } catch (const std::exception& e) {
        // An exception on this thread would end the process; what the
        // step missed is repaired by the next fallback check.
        kLog.warning("The change feed skipped a step: %s", e.what());
      }
    }
  });
}

void ChangeFeed::stop() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    // Set before the wake. The other way round, the thread could wake, still read false and go
    // back to waiting.
    stopping_ = true;
  }
  if (source_) source_->wake();
  // mu_ must not be held here, because the thread takes it to check stopping_ and to send. Joining
  // first also makes the "restart" event below the last one: no step can send after it.
  if (thread_.joinable()) thread_.join();
  ChangeEvent last;
  last.type = ChangeEvent::Type::kResync;
  last.reason = "restart";
  MutexLock lock(mu_);
  last.seq = ++seq_;
  for (const auto& [id, sub] : subscribers_) (*sub)(last);
  // A Subscription destroyed later finds its id gone, and erasing it does nothing.
  subscribers_.clear();
}

std::unique_ptr<ChangeFeed::Subscription> ChangeFeed::subscribe(Subscriber subscriber) {
  MutexLock lock(mu_);
  // Ids only count up, so a late unsubscribe cannot hit a newer subscriber.
  const uint64_t id = ++next_subscriber_;
  subscribers_[id] = std::make_shared<Subscriber>(std::move(subscriber));
  // Plain new because the constructor is private: ChangeFeed is a friend, std::make_unique is not.
  return std::unique_ptr<Subscription>(new Subscription(weak_from_this(), id));
}

void ChangeFeed::unsubscribe(uint64_t id) {
  // send() holds the same lock while it calls the subscribers, so from another thread this waits
  // for a running call to end. Once it returns, the subscriber is not called again.
  MutexLock lock(mu_);
  subscribers_.erase(id);
}

uint64_t ChangeFeed::seq() const {
  MutexLock lock(mu_);
  return seq_;
}

FeedStatus ChangeFeed::status() const {
  MutexLock lock(mu_);
  FeedStatus out = status_;
  // The scan and the steps fill only the watch fields of status_; the current number is copied in
  // here, under the same lock.
  out.seq = seq_;
  return out;
}

// The root is a case of its own because root() / "" would add a trailing slash to the path.
fs::path ChangeFeed::absolute(const std::string& rel) const { return rel.empty() ? root() : root() / rel; }

// ---- the folders followed ----

std::optional<ChangeFeed::Kind> ChangeFeed::child_kind(Kind parent, const std::string& name) {
  // A folder named like a conflict copy is not followed at any level, so it never becomes a
  // project or workflow of its own.
  if (name.empty() || is_conflict_copy(name)) return std::nullopt;
  switch (parent) {
    case Kind::kRoot:
      if (name == "projects") return Kind::kProjectsDir;
      if (name == "workflows") return Kind::kWorkflowsDir;
      return std::nullopt;
    case Kind::kProjectsDir:
      return hidden(name) ? std::nullopt : std::optional(Kind::kProject);
    case Kind::kProject:
      // Tested before hidden(), which would turn it away for its leading dot.
      if (name == ".history") return Kind::kProjectHistory;
      return hidden(name) ? std::nullopt : std::optional(Kind::kProjectSub);
    case Kind::kProjectSub:
      // Project subfolders nest to any depth: "projects/acme/art/raw" is followed as a kProjectSub
      // inside a kProjectSub. The default case below ends the descent for the others: a folder
      // inside stages, versions, the history or a kWorkflowSub gets no node.
      return hidden(name) ? std::nullopt : std::optional(Kind::kProjectSub);
    case Kind::kWorkflowsDir:
      return hidden(name) ? std::nullopt : std::optional(Kind::kWorkflow);
    case Kind::kWorkflow:
      if (name == "stages") return Kind::kWorkflowStages;
      if (name == "versions") return Kind::kWorkflowVersions;
      return hidden(name) ? std::nullopt : std::optional(Kind::kWorkflowSub);
    default:
      return std::nullopt;
  }
}

// Maps the folder's kind and the entry's name to what subscribers are told. In the folder of
// project "acme", "notes.md" gives (kProject, "acme", kNotes) and "photo.png" gives kFiles.
// Nothing means the event is dropped without a word.
std::optional<std::tuple<Scope, std::string, Part>> ChangeFeed::item_of(Kind kind, const std::string& id,
                                                                        const std::string& name) const {
  using Item = std::tuple<Scope, std::string, Part>;
  // The vault's own temporaries (".name.tmp...") and hidden files are no
  // item's; the folder's events for itself are handled by the caller.
  const bool conflict = is_conflict_copy(name);
  switch (kind) {
    case Kind::kRoot:
      // A list that is switched off in the options is not reported, even though the root folder
      // itself is still watched.
      if (name == "projects" && options_.projects) return Item{Scope::kVault, "projects", Part::kList};
      if (name == "workflows" && options_.workflows) return Item{Scope::kVault, "workflows", Part::kList};
      return std::nullopt;
    case Kind::kProjectsDir:
      if (hidden(name) || conflict) return std::nullopt;
      return Item{Scope::kVault, "projects", Part::kList};
    case Kind::kWorkflowsDir:
      if (hidden(name) || conflict) return std::nullopt;
      return Item{Scope::kVault, "workflows", Part::kList};
    case Kind::kProject: {
      // Comes before the name tests, so a conflict copy is told as kConflicts whichever file it
      // copies.
      if (conflict) return Item{Scope::kProject, id, Part::kConflicts};
      if (hidden(name)) return std::nullopt;
      if (name == "index.md") return Item{Scope::kProject, id, Part::kIndex};
      if (name == "comments.md") return Item{Scope::kProject, id, Part::kComments};
      if (name == "notes.md") return Item{Scope::kProject, id, Part::kNotes};
      if (name == "events.md") return Item{Scope::kProject, id, Part::kEvents};
      if (name == "workflow.overrides.md") return Item{Scope::kProject, id, Part::kOverlay};
      return Item{Scope::kProject, id, Part::kFiles};
    }
    case Kind::kProjectHistory:
      if (name.empty()) return std::nullopt;
      return Item{Scope::kProject, id, Part::kHistory};
    case Kind::kProjectSub:
      if (conflict) return Item{Scope::kProject, id, Part::kConflicts};
      if (hidden(name)) return std::nullopt;
      return Item{Scope::kProject, id, Part::kFiles};
    case Kind::kWorkflow:
      if (conflict) return Item{Scope::kWorkflow, id, Part::kConflicts};
      if (hidden(name)) return std::nullopt;
      if (name == "workflow.md") return Item{Scope::kWorkflow, id, Part::kIndex};
      if (name == "stages") return Item{Scope::kWorkflow, id, Part::kStages};
      if (name == "versions") return Item{Scope::kWorkflow, id, Part::kVersions};
      return Item{Scope::kWorkflow, id, Part::kFiles};
    case Kind::kWorkflowStages:
      if (conflict) return Item{Scope::kWorkflow, id, Part::kConflicts};
      if (hidden(name)) return std::nullopt;
      return Item{Scope::kWorkflow, id, Part::kStages};
    case Kind::kWorkflowVersions:
      if (hidden(name) || conflict) return std::nullopt;
      return Item{Scope::kWorkflow, id, Part::kVersions};
    case Kind::kWorkflowSub:
      if (hidden(name) || conflict) return std::nullopt;
      return Item{Scope::kWorkflow, id, Part::kFiles};
    case Kind::kSettingsDir:
      // The watch is on the whole folder the settings file lies in, so events for its other
      // entries are dropped here.
      if (options_.settings_file && name == options_.settings_file->filename().string()) {
        return Item{Scope::kVault, "settings", Part::kSettings};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The stamp of a folder's entries: names, kinds, sizes and times. Read
// through the vault (links inside followed, nothing outside).
uint64_t ChangeFeed::folder_stamp(const std::string& rel) const {
  uint64_t h = 14695981039346656037ULL;
  const auto entries = list_inside(vault_, absolute(rel));
  // 0 stands for a folder that could not be listed; fallback_check asks stat before it takes such
  // a folder as gone.
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    mix(h, entry.name.data(), entry.name.size());
    const auto kind = static_cast<int>(entry.kind);
    mix(h, &kind, sizeof kind);
    // Other kinds add only name and kind. A change deep inside a subfolder therefore leaves this
    // stamp alone and shows in the stamp of the subfolder's own node, if it has one.
    if (entry.kind != EntryKind::kFile) continue;
    if (auto st = stat_inside(vault_, absolute(join(rel, entry.name)))) {
      mix(h, &st->size, sizeof st->size);
      mix(h, &st->modified_ns, sizeof st->modified_ns);
      // The inode tells a file that was replaced by another of the same name, size and time.
      mix(h, &st->inode, sizeof st->inode);
    }
  }
  return h;
}

void ChangeFeed::add_node(const std::string& rel, Kind kind, const std::string& id) {
  // Keeps the node, watch and stamp that are already there, so add_tree can be run again over a
  // known tree and add just what is new.
  if (nodes_.count(rel)) return;
  // Gone again, or a link (to anywhere) put in its place: not followed.
  if (!rel.empty()) {
    // An empty optional also compares unequal to kFolder, so a missing folder returns here as
    // well.
    if (kind_inside(vault_, absolute(rel)) != EntryKind::kFolder) return;
  }
  Node node{kind, id};
  // After the limit is hit once, no further watch is tried; each later folder gets a node with wd
  // -1 and is left to the fallback check.
  if (source_ && !limit_reached_) {
    const int wd = source_->add(absolute(rel));
    if (wd >= 0) {
      node.wd = wd;
      by_wd_[wd] = rel;
    } else if (wd == -ENOSPC) {
      limit_reached_ = true;
      kLog.warning("The watch limit is reached at %s: the rest is looked at once a minute", absolute(rel).c_str());
      resync("watch_limit", vault_.monotonic_now());
    } else if (wd == -ENOENT || wd == -ENOTDIR) {
      return;  // gone before it could be watched
    }
  }
  // Taken after the watch is added: a change that lands between the two raises an event, even
  // though the stamp already includes it.
  node.stamp = folder_stamp(rel);
  nodes_.emplace(rel, std::move(node));
}

bool ChangeFeed::tree_holds_conflict(const std::string& rel) const {
  const std::string below = rel + "/";
  for (auto it = nodes_.lower_bound(rel); it != nodes_.end() && (it->first == rel || it->first.starts_with(below));
       ++it) {
    const auto entries = vault_.list(absolute(it->first));
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (entry.kind == EntryKind::kFile && !hidden(entry.name) && is_conflict_copy(entry.name)) return true;
    }
  }
  return false;
}

// Adds the node before listing its folder, so with a watch in place a subfolder made meanwhile
// shows up in the list, in an event or in both; add_node ignores the second. A node that was
// already there is still walked, which is how a rescan reaches new folders further down.
void ChangeFeed::add_tree(const std::string& rel, Kind kind, const std::string& id) {
  add_node(rel, kind, id);
  if (!nodes_.count(rel)) return;
  const auto entries = list_inside(vault_, absolute(rel));
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.kind != EntryKind::kFolder) continue;
    const auto child = child_kind(kind, entry.name);
    if (!child) continue;
    if (kind == Kind::kRoot && ((*child == Kind::kProjectsDir && !options_.projects) ||
                                (*child == Kind::kWorkflowsDir && !options_.workflows))) {
      continue;
    }
    // The id is set once, at the item's own folder, and handed down: "projects" has "",
    // "projects/acme" gets "acme", and "projects/acme/art" keeps "acme".
    const std::string child_id =
        (*child == Kind::kProject || *child == Kind::kWorkflow) ? entry.name : id;
    add_tree(join(rel, entry.name), *child, child_id);
  }
}

void ChangeFeed::drop_tree(const std::string& rel) {
  const std::string prefix = rel + "/";
  for (auto it = nodes_.lower_bound(rel); it != nodes_.end();) {
    if (it->first != rel && it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (it->second.wd >= 0) {
      if (source_) source_->remove(it->second.wd);
      // Without its by_wd_ entry, any event of this watch still in the queue is ignored by
      // handle(); the IN_IGNORED to come is matched here first.
      removed_wds_.insert(it->second.wd);
      by_wd_.erase(it->second.wd);
    }
    it = nodes_.erase(it);
  }
}

void ChangeFeed::scan() {
  add_tree("", Kind::kRoot, "");
  // The key is no real path. Followed paths are the empty root or start with "projects" or
  // "workflows", so it cannot meet one of them. The test for it keeps a second scan from adding
  // the watch twice.
  if (options_.settings_file && source_ && !nodes_.count("\x01settings")) {
    const int wd = source_->add(options_.settings_file->parent_path());
    if (wd >= 0) {
      nodes_.emplace("\x01settings", Node{Kind::kSettingsDir, "", wd});
      by_wd_[wd] = "\x01settings";
    }
  }
  next_fallback_ = vault_.monotonic_now() + options_.fallback_interval;
  size_t watched = 0;
  for (const auto& [rel, node] : nodes_) watched += node.wd >= 0;
  MutexLock lock(mu_);
  status_.watches = watched;
  status_.unwatched = nodes_.size() - watched;
  status_.watch_limit = limit_reached_;
}

// ---- events ----

void ChangeFeed::step(std::chrono::milliseconds max_wait) {
  auto now = vault_.monotonic_now();
  auto due = std::min(next_fallback_, now + max_wait);
  for (const auto& [key, p] : pending_) {
    // Only a held event sets an earlier time. With a 250 ms window, one sent at 0 and repeated at
    // 100 makes the wait 150 ms; entries with nothing held need no wake-up.
    if (p.pending) due = std::min(due, p.last_sent + options_.coalesce_window);
  }
  std::vector<RawEvent> raw;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
  if (source_) source_->wait(raw, std::max(wait, std::chrono::milliseconds(0)));
  // Read again because the wait may have lasted long; the windows are measured from when the
  // events are handled.
  now = vault_.monotonic_now();
  // The order counts: handling marks the folders as seen before the fallback check looks at that
  // mark, and flush comes after so a window that ran out during the wait is sent in this step.
  for (const auto& event : raw) handle(event, now);
  flush(now);
  if (now >= next_fallback_) {
    fallback_check(now);
    next_fallback_ = now + options_.fallback_interval;
  }
  size_t watched = 0;
  for (const auto& [rel, node] : nodes_) watched += node.wd >= 0;
  MutexLock lock(mu_);
  status_.watches = watched;
  status_.unwatched = nodes_.size() - watched;
  status_.watch_limit = limit_reached_;
}

void ChangeFeed::handle(const RawEvent& raw, std::chrono::steady_clock::time_point now) {
  // Tested first because an overflow has wd -1 and belongs to no folder.
  if (raw.mask & IN_Q_OVERFLOW) {
    resync("overflow", now);
    // Folders made while events were lost get their watches now.
    add_tree("", Kind::kRoot, "");
    return;
  }
  if (raw.mask & IN_IGNORED) {
    if (removed_wds_.erase(raw.wd)) return;
    auto it = by_wd_.find(raw.wd);
    if (it == by_wd_.end()) return;
    const std::string rel = it->second;
    by_wd_.erase(it);
    auto node = nodes_.find(rel);
    if (node == nodes_.end()) return;
    // The kernel has already dropped this watch. With -1 here, drop_tree neither removes it again
    // nor waits for a second IN_IGNORED.
    node->second.wd = -1;
    // The going mark counts even when stat finds something: a new folder may already stand at the
    // same path.
    if (node->second.going || !stat_inside(vault_, absolute(rel))) {
      // The folder went: its parent's event tells the list; its nodes go.
      const Kind kind = node->second.kind;
      const std::string id = node->second.id;
      drop_tree(rel);
      if (kind == Kind::kProject) note(Scope::kVault, "projects", Part::kList, now);
      if (kind == Kind::kWorkflow) note(Scope::kVault, "workflows", Part::kList, now);
      return;
    }
    // Lost while the folder is still there (an unmount, say): watch again.
    kLog.info("The watch of %s was lost", absolute(rel).c_str());
    resync("lost_watch", now);
    // Copied because erasing destroys the node. The erase is needed, since add_node leaves an
    // existing node alone and would add no watch.
    const Node kept = node->second;
    nodes_.erase(node);
    add_tree(rel, kept.kind, kept.id);
    return;
  }
  auto it = by_wd_.find(raw.wd);
  if (it == by_wd_.end()) return;
  const std::string rel = it->second;
  auto node = nodes_.find(rel);
  if (node == nodes_.end()) return;
  node->second.seen = true;
  if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // Only marked here. After a deletion the kernel still sends IN_IGNORED for the watch, and that
    // branch drops the nodes.
    node->second.going = true;
    return;
  }
  handle_entry(rel, node->second, raw, now);
}

void ChangeFeed::handle_entry(const std::string& rel, Node& node, const RawEvent& raw,
                              std::chrono::steady_clock::time_point now) {
  const Kind kind = node.kind;
  const std::string id = node.id;
  if (raw.mask & IN_ISDIR) {
    const auto child = child_kind(kind, raw.name);
    const std::string child_rel = join(rel, raw.name);
    if (child && kind != Kind::kSettingsDir) {
      const bool wanted = !(kind == Kind::kRoot && ((*child == Kind::kProjectsDir && !options_.projects) ||
                                                    (*child == Kind::kWorkflowsDir && !options_.workflows)));
      if (raw.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (wanted) {
          drop_tree(child_rel);  // a folder moved in over one that was there
          add_tree(child_rel, *child, (*child == Kind::kProject || *child == Kind::kWorkflow) ? raw.name : id);
          // A whole project or workflow that arrives is told as a list change below. A folder
          // arriving inside one would otherwise be told by its own name only, not by the copies it
          // brings.
          if ((*child == Kind::kProjectSub || *child == Kind::kWorkflowStages || *child == Kind::kWorkflowSub) &&
              tree_holds_conflict(child_rel)) {
            note(*child == Kind::kProjectSub ? Scope::kProject : Scope::kWorkflow, id, Part::kConflicts, now);
          }
        }
      } else if (raw.mask & (IN_DELETE | IN_MOVED_FROM)) {
        drop_tree(child_rel);
      }
    }
  }
  // Runs for files and folders alike, so a new folder under "projects" both gets its nodes above
  // and reports the list here.
  if (auto item = item_of(kind, id, raw.name)) {
    note(std::get<0>(*item), std::get<1>(*item), std::get<2>(*item), now);
  }
}

// Sends the first event of an item at once and holds repeats. With a 250 ms window, events at 0,
// 100 and 180 send one at 0 and one from the first flush at or after 250.
void ChangeFeed::note(Scope scope, const std::string& id, Part part, std::chrono::steady_clock::time_point now) {
  Key key{scope, id, part};
  auto it = pending_.find(key);
  ChangeEvent event;
  event.scope = scope;
  event.id = id;
  event.part = part;
  if (it == pending_.end() || now - it->second.last_sent >= options_.coalesce_window) {
    // This may replace an entry whose held event was not flushed yet. Nothing is lost, since both
    // events have the same scope, id and part.
    pending_[key] = Pending{now, false, {}};
    send(std::move(event));
    return;
  }
  it->second.pending = true;
  it->second.event = std::move(event);
}

void ChangeFeed::resync(const std::string& reason, std::chrono::steady_clock::time_point now) {
  // Each reason has its own key, so an overflow does not hold back a lost watch. A repeat of the
  // same reason within the window is held like any other event and sent by flush().
  Key key{Scope::kVault, "resync:" + reason, Part::kAny};
  ChangeEvent event;
  event.type = ChangeEvent::Type::kResync;
  event.reason = reason;
  if (reason == "watch_limit") event.notice = kWatchLimitNotice;
  auto it = pending_.find(key);
  if (it == pending_.end() || now - it->second.last_sent >= options_.coalesce_window) {
    pending_[key] = Pending{now, false, {}};
    send(std::move(event));
    return;
  }
  it->second.pending = true;
  it->second.event = std::move(event);
}

void ChangeFeed::flush(std::chrono::steady_clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    if (now - p.last_sent < options_.coalesce_window) {
      ++it;
      continue;
    }
    if (p.pending) {
      p.pending = false;
      // Sending a held event opens a new window, so a steady stream of changes still gives at most
      // one event per window.
      p.last_sent = now;
      send(std::move(p.event));
      p.event = {};
      ++it;
    } else {
      // A full window passed with nothing held. Dropping the entry keeps pending_ to recently
      // changed items, and the next event goes out at once.
      it = pending_.erase(it);
    }
  }
}

void ChangeFeed::send(ChangeEvent event) {
  MutexLock lock(mu_);
  // Numbered and delivered under one lock, so every subscriber sees the numbers in rising order;
  // the first event has 1.
  event.seq = ++seq_;
  for (const auto& [id, sub] : subscribers_) (*sub)(event);
}

// ---- the fallback check ----

void ChangeFeed::fallback_check(std::chrono::steady_clock::time_point now) {
  // With its watches in place, the feed learns of new folders from events. Otherwise the whole
  // tree is walked again. A folder added this way starts with a fresh stamp, so its arrival is
  // told by the changed stamp of its parent.
  if (source_ == nullptr || limit_reached_ || !nodes_.count("")) {
    // Folders may have appeared that have no node yet.
    add_tree("", Kind::kRoot, "");
  }
  // Copies, gathered before anything is acted on: the loops below add and drop nodes, which must
  // not happen while nodes_ is being walked.
  std::vector<std::pair<std::string, Node>> changed;
  std::vector<std::pair<std::string, Node>> gone;
  for (auto& [rel, node] : nodes_) {
    if (node.kind == Kind::kSettingsDir) continue;
    const uint64_t stamp = folder_stamp(rel);
    // A stamp of 0 alone is not enough, so stat has to agree. The root is never taken as gone.
    if (stamp == 0 && !rel.empty() && !stat_inside(vault_, absolute(rel))) {
      gone.emplace_back(rel, node);
      continue;
    }
    // A folder that had events since the last check has been reported through them, so its new
    // stamp is just stored. The mark is then cleared, and the next check starts from this state.
    if (stamp != node.stamp && !node.seen) changed.emplace_back(rel, node);
    node.stamp = stamp;
    node.seen = false;
  }
  for (const auto& [rel, node] : gone) {
    if (!nodes_.count(rel)) continue;  // went with its parent
    drop_tree(rel);
    if (node.kind == Kind::kProject || node.kind == Kind::kProjectsDir) {
      note(Scope::kVault, "projects", Part::kList, now);
    } else if (node.kind == Kind::kWorkflow || node.kind == Kind::kWorkflowsDir) {
      note(Scope::kVault, "workflows", Part::kList, now);
    } else {
      // A lost subfolder has no list of its own; it is told below as a change of the project or
      // workflow it belonged to.
      changed.emplace_back(rel, node);
    }
  }
  for (const auto& [rel, node] : changed) {
    switch (node.kind) {
      case Kind::kRoot:
      case Kind::kProjectsDir:
      case Kind::kWorkflowsDir: {
        // New or gone items: follow them, and tell the lists.
        const auto entries = list_inside(vault_, absolute(rel));
        if (entries) {
          for (const auto& entry : *entries) {
            if (entry.kind != EntryKind::kFolder) continue;
            const auto child = child_kind(node.kind, entry.name);
            if (!child || nodes_.count(join(rel, entry.name))) continue;
            if (node.kind == Kind::kRoot && ((*child == Kind::kProjectsDir && !options_.projects) ||
                                             (*child == Kind::kWorkflowsDir && !options_.workflows))) {
              continue;
            }
            // A child of the root is a container and has no id. A child of "projects" or
            // "workflows" is an item, and its folder name is the id.
            add_tree(join(rel, entry.name), *child, node.kind == Kind::kRoot ? "" : entry.name);
          }
        }
        for (const auto& id : {"projects", "workflows"}) {
          if ((node.kind == Kind::kProjectsDir && std::string(id) == "projects") ||
              (node.kind == Kind::kWorkflowsDir && std::string(id) == "workflows") || node.kind == Kind::kRoot) {
            note(Scope::kVault, id, Part::kList, now);
          }
        }
        break;
      }
      case Kind::kProject:
      case Kind::kProjectHistory:
      case Kind::kProjectSub:
        // A stamp says that something differs, not which entry, so the part is kAny.
        note(Scope::kProject, node.id, Part::kAny, now);
        break;
      default:
        // Only the workflow kinds are left here, since the settings folder was skipped when the
        // stamps were compared.
        note(Scope::kWorkflow, node.id, Part::kAny, now);
        break;
    }
  }
}

}  // namespace nalto::live
