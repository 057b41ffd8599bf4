/*
 * Checks how ChangeFeed turns raw inotify events and periodic checks of the disk into change
 * events for vault items. Most tests build a small vault on disk, queue RawEvents in a fake source
 * shared with the feed, move a fake clock by hand, then call step() and compare the described
 * events. The feed reads the real disk even there, so a test changes files as well as queueing
 * events where both matter. The last group runs on real inotify and real time, and is skipped when
 * no inotify source can be made.
 */
#include "live/change_feed.h"

#include <sys/inotify.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mutex.h"
#include "support/faulty_vault.h"
#include "support/temp_dir.h"

namespace nalto::live {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;
using testing::write_text;

// Watches by folder; the test hands out events as the kernel would.
class FakeSource : public WatchSource {
 public:
  // Kept outside FakeSource because the feed takes ownership of the source; through this state the
  // test can still queue events and look at the watches afterwards.
  struct Shared {
    std::map<std::string, int> wd_of;  // folder -> watch
    std::vector<RawEvent> queue;
    std::vector<int> removed;
    // Number of distinct folders that can be watched before add() answers -ENOSPC; the default is
    // no limit.
    size_t limit = SIZE_MAX;
  };
  explicit FakeSource(Shared& shared) : s_(shared) {}
  // Returns a watch number from 1 up, or a negated errno. A known folder is answered first, so it
  // gets its old number back and does not count against the limit again: with limit 3 and three
  // folders known, adding one of them still works while a fourth gives -ENOSPC.
  int add(const fs::path& folder) override {
    auto it = s_.wd_of.find(folder.string());
    if (it != s_.wd_of.end()) return it->second;
    if (s_.wd_of.size() >= s_.limit) return -ENOSPC;
    if (!fs::is_directory(folder)) return -ENOENT;
    const int wd = next_++;
    s_.wd_of[folder.string()] = wd;
    return wd;
  }
  // Only records the number. The folder stays in wd_of, so wd() keeps returning its number after
  // the feed has let go of it; look at `removed` to see a release.
  void remove(int wd) override { s_.removed.push_back(wd); }
  // Hands over the whole queue at once and ignores the timeout, so a step never sleeps and events
  // queued together are handled in the same step.
  void wait(std::vector<RawEvent>& out, std::chrono::milliseconds) override {
    out.insert(out.end(), s_.queue.begin(), s_.queue.end());
    s_.queue.clear();
  }
  void wake() override {}

 private:
  Shared& s_;
  int next_ = 1;
};

// Flattens an event to one comparable line, such as "project acme comments", or "resync overflow"
// for a resync, which carries a reason in place of an item. Sequence number and notice are left
// out; tests that need them read events_.
std::string describe(const ChangeEvent& e) {
  if (e.type == ChangeEvent::Type::kResync) return "resync " + e.reason;
  return std::string(scope_name(e.scope)) + " " + e.id + " " + part_name(e.part);
}

class ChangeFeedTest : public ::testing::Test {
 protected:
  ChangeFeedTest() : env_(clock_) {
    write_text(vault() / "projects/acme/index.md", "---\nslug: acme\n---\n");
    write_text(vault() / "projects/acme/comments.md", "");
    write_text(vault() / "projects/acme/.history/stg-a.jsonl", "");
    write_text(vault() / "projects/acme/out/report.md", "r");
    write_text(vault() / "projects/beta/index.md", "---\nslug: beta\n---\n");
    write_text(vault() / "workflows/wf/workflow.md", "---\nname: wf\n---\n");
    write_text(vault() / "workflows/wf/stages/01-a.md", "a");
    write_text(vault() / "workflows/wf/versions/v1/workflow.md", "v1");
    write_text(tmp_ / "config/config.json", "{}");
  }

  fs::path vault() const { return tmp_ / "vault"; }

  // Subscribes before scan(), because the scan itself can send an event: the watch limit test
  // expects its notice in events_ as soon as this returns.
  void start(ChangeFeedOptions options = {}) {
    if (!options.settings_file) options.settings_file = tmp_ / "config/config.json";
    feed_ = std::make_shared<ChangeFeed>(vault(), options, std::make_unique<FakeSource>(src_));
    sub_ = feed_->subscribe([this](const ChangeEvent& e) { events_.push_back(e); });
    feed_->scan();
  }

  int wd(const std::string& rel) const {
    // The empty name is handled apart because vault() / "" would end in a separator and not match
    // the key stored for the root.
    const auto it = src_.wd_of.find((rel.empty() ? vault() : vault() / rel).string());
    return it == src_.wd_of.end() ? -1 : it->second;
  }
  // Queues an event for the next step. The assertion leaves only this helper when the folder has
  // no watch, so the test goes on with nothing queued.
  void raise(const std::string& rel, uint32_t mask, const std::string& name = "") {
    ASSERT_GE(wd(rel), 0) << rel << " is not watched";
    src_.queue.push_back(RawEvent{wd(rel), mask, name});
  }
  // The events sent by one step, described.
  std::vector<std::string> step() {
    // Cleared first, so after a step events_ holds just the events of that step, in the order they
    // were sent.
    events_.clear();
    feed_->step(0ms);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(describe(e));
    return out;
  }

  TempDir tmp_;
  FakeClock clock_;
  ScopedVaultEnv env_;
  // Declared before feed_ so that it is destroyed after it: the feed owns a FakeSource that holds
  // a reference to this.
  FakeSource::Shared src_;
  std::shared_ptr<ChangeFeed> feed_;
  std::unique_ptr<ChangeFeed::Subscription> sub_;
  std::vector<ChangeEvent> events_;
};

TEST_F(ChangeFeedTest, EntryEventsNameTheirItemAndPart) {
  start();
  struct Case {
    const char* folder;
    uint32_t mask;
    const char* name;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"projects/acme", IN_MOVED_TO, "index.md", {"project acme index"}},
      {"projects/acme", IN_CLOSE_WRITE, "comments.md", {"project acme comments"}},
      {"projects/acme", IN_MODIFY, "notes.md", {"project acme notes"}},
      {"projects/acme", IN_MODIFY, "events.md", {"project acme events"}},
      {"projects/acme", IN_MOVED_TO, "workflow.overrides.md", {"project acme overlay"}},
      {"projects/acme", IN_CREATE, "draft.docx", {"project acme files"}},
      {"projects/acme/out", IN_DELETE, "report.md", {"project acme files"}},
      {"projects/acme/.history", IN_MODIFY, "stg-a.jsonl", {"project acme history"}},
      {"projects/acme", IN_CREATE, "index.sync-conflict-20261217-101500-ABCDEFG.md", {"project acme conflicts"}},
      // the vault's own temporaries and hidden files are nobody's
      {"projects/acme", IN_CREATE, ".index.md.1a2b3c4d.tmp", {}},
      {"projects/acme", IN_CREATE | IN_ISDIR, ".claude", {}},
      {"projects", IN_MOVED_FROM | IN_ISDIR, "beta", {"vault projects list"}},
      {"projects", IN_CREATE | IN_ISDIR, ".deleted-beta-20261217-abcd", {}},
      {"workflows/wf", IN_MOVED_TO, "workflow.md", {"workflow wf index"}},
      {"workflows/wf/stages", IN_MOVED_TO, "02-b.md", {"workflow wf stages"}},
      {"workflows/wf/stages", IN_CREATE, "02-b (conflicted copy 2026-12-17).md", {"workflow wf conflicts"}},
      {"workflows/wf/versions", IN_MOVED_TO | IN_ISDIR, "v2", {"workflow wf versions"}},
      {"workflows", IN_CREATE | IN_ISDIR, "fresh", {"vault workflows list"}},
      {"", IN_CREATE | IN_ISDIR, "scratch", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.name);
    // Some cases expect the same event, such as "project acme files" for draft.docx and then for
    // out/report.md; without the advance the second would be held back and its step would come out
    // empty.
    clock_.advance(1s);  // outside every coalescing window
    raise(c.folder, c.mask, c.name);
    EXPECT_EQ(step(), c.expected);
  }
  // The settings folder: the settings file only.
  const int settings_wd = src_.wd_of.at((tmp_ / "config").string());
  clock_.advance(1s);
  // The config folder lies beside the vault, so raise(), which looks names up under the vault,
  // cannot reach it. Both events go into one step to show that other.json adds nothing.
  src_.queue.push_back(RawEvent{settings_wd, IN_MOVED_TO, "config.json"});
  src_.queue.push_back(RawEvent{settings_wd, IN_CREATE, "other.json"});
  EXPECT_EQ(step(), std::vector<std::string>{"vault settings settings"});
}

// The window is 250 ms and runs from the event that was sent, not from the latest change: the last
// change comes at 200 ms, yet the held event goes out at 250 ms. Each item and part has a window
// of its own.
TEST_F(ChangeFeedTest, OneEventPerItemPerWindowWithRisingSequenceNumbers) {
  start();
  raise("projects/acme", IN_MODIFY, "comments.md");
  EXPECT_EQ(step(), std::vector<std::string>{"project acme comments"});  // the first at once
  const uint64_t first = events_.at(0).seq;
  for (auto at : {10ms, 90ms, 100ms}) {  // at 10, 100 and 200 ms
    clock_.advance(at);
    raise("projects/acme", IN_MODIFY, "comments.md");
    raise("projects/acme", IN_MODIFY, "comments.md");
    EXPECT_EQ(step(), std::vector<std::string>{});
  }
  // Another item of the same project is its own.
  raise("projects/acme", IN_MODIFY, "notes.md");
  EXPECT_EQ(step(), std::vector<std::string>{"project acme notes"});
  clock_.advance(49ms);  // 249 ms after the first
  EXPECT_EQ(step(), std::vector<std::string>{});
  clock_.advance(1ms);
  EXPECT_EQ(step(), std::vector<std::string>{"project acme comments"});  // the rest, as one
  // Numbers are given to events sent, not to changes seen: notes took first + 1, and the six
  // comments changes held back share first + 2.
  EXPECT_EQ(events_.at(0).seq, first + 2);
  clock_.advance(1s);
  EXPECT_EQ(step(), std::vector<std::string>{});  // nothing more came
  raise("projects/acme", IN_MODIFY, "comments.md");
  EXPECT_EQ(step(), std::vector<std::string>{"project acme comments"});
  EXPECT_EQ(feed_->seq(), first + 3);
}

TEST_F(ChangeFeedTest, OverflowAsksForAResyncAndWatchesWhatAppearedMeanwhile) {
  start();
  // Created without an event of its own, as if that event were among those lost in the overflow.
  // Only a fresh look at the disk can find it.
  write_text(vault() / "projects/gamma/index.md", "---\nslug: gamma\n---\n");
  // An overflow belongs to no folder, hence watch -1.
  src_.queue.push_back(RawEvent{-1, IN_Q_OVERFLOW, ""});
  EXPECT_EQ(step(), std::vector<std::string>{"resync overflow"});
  EXPECT_GE(wd("projects/gamma"), 0);
  clock_.advance(1s);
  raise("projects/gamma", IN_MOVED_TO, "index.md");
  EXPECT_EQ(step(), std::vector<std::string>{"project gamma index"});
}

TEST_F(ChangeFeedTest, NewProjectFolderIsWatchedWithWhatItHolds) {
  start();
  write_text(vault() / "projects/gamma/out/a.md", "a");
  raise("projects", IN_MOVED_TO | IN_ISDIR, "gamma");
  EXPECT_EQ(step(), std::vector<std::string>{"vault projects list"});
  EXPECT_GE(wd("projects/gamma"), 0);
  EXPECT_GE(wd("projects/gamma/out"), 0);
  // Needs no clock advance: the only event sent so far was for the projects list, so no window is
  // open for gamma's files.
  raise("projects/gamma/out", IN_CLOSE_WRITE, "a.md");
  EXPECT_EQ(step(), std::vector<std::string>{"project gamma files"});
}

// A folder that arrives already holding a sync tool's conflict copy (moved
// in, or filled before its watch was added) says so, besides its files.
TEST_F(ChangeFeedTest, FolderArrivingWithAConflictCopySaysSo) {
  start();
  struct Case {
    const char* folder;
    const char* name;
    std::vector<std::string> files;  // written inside before the event
    std::vector<std::string> expected;
  };
  // The conflicts event comes before the files event, and a copy one level further down (sub/)
  // counts too. Ordinary names like report-laptop.md and hidden copies give the files event alone.
  const std::vector<Case> cases = {
      {"projects/acme", "deliverables", {"report.md", "report.sync-conflict-20261217-101500-ABCDEFG.md"},
       {"project acme conflicts", "project acme files"}},
      {"projects/acme", "drafts", {"sub/intake (conflicted copy 2026-12-17).md"},
       {"project acme conflicts", "project acme files"}},
      {"projects/acme", "plain", {"report.md", "report-laptop.md"}, {"project acme files"}},
      {"projects/acme", "hidden", {".report.sync-conflict-20261217-101500-ABCDEFG.md"}, {"project acme files"}},
      {"workflows/wf", "stages2", {"01-a_conflict-20261217-101500.md"}, {"workflow wf conflicts", "workflow wf files"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(1s);
    // Written before the event is queued, so these files get no events of their own; the feed has
    // to find the copies by looking into the folder.
    for (const auto& f : c.files) write_text(vault() / c.folder / c.name / f, "x");
    raise(c.folder, IN_MOVED_TO | IN_ISDIR, c.name);
    EXPECT_EQ(step(), c.expected);
  }
}

TEST_F(ChangeFeedTest, LostWatchAsksForAResyncButADeletedFolderDoesNot) {
  start();
  // Lost while the folder is still there.
  const int acme = wd("projects/acme");
  // IN_IGNORED alone, with the folder still on disk and no deletion reported: changes may have
  // been missed, so clients are told to resync.
  raise("projects/acme", IN_IGNORED);
  EXPECT_EQ(step(), std::vector<std::string>{"resync lost_watch"});
  EXPECT_EQ(feed_->status().watch_limit, false);
  // Watched again (the fake gives the folder its watch back).
  EXPECT_EQ(wd("projects/acme"), acme);

  // Removed by another program: its own events, then its parent's.
  clock_.advance(1s);
  const int beta = wd("projects/beta");
  fs::remove_all(vault() / "projects/beta");
  // The three events are read in one step. The watch ends here because the folder was deleted, so
  // IN_IGNORED asks for no resync and only the list change is sent.
  src_.queue.push_back(RawEvent{beta, IN_DELETE_SELF, ""});
  src_.queue.push_back(RawEvent{beta, IN_IGNORED, ""});
  raise("projects", IN_DELETE | IN_ISDIR, "beta");
  EXPECT_EQ(step(), std::vector<std::string>{"vault projects list"});

  // Renamed away by us or anyone (a tombstone): the feed lets go of it,
  // and the IN_IGNORED its removal brings is expected.
  clock_.advance(1s);
  const size_t removed_before = src_.removed.size();
  raise("projects", IN_MOVED_FROM | IN_ISDIR, "acme");
  EXPECT_EQ(step(), std::vector<std::string>{"vault projects list"});
  EXPECT_GT(src_.removed.size(), removed_before);
  // The same event for the same watch number gave a resync at the start of this test; now that the
  // feed has given the watch up itself, it gives nothing.
  src_.queue.push_back(RawEvent{acme, IN_IGNORED, ""});
  EXPECT_EQ(step(), std::vector<std::string>{});
}

TEST_F(ChangeFeedTest, WatchLimitGivesANoticeAndTheFallbackCheckCoversTheRest) {
  src_.limit = 3;  // the root, projects/ and one more
  start();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(describe(events_[0]), "resync watch_limit");
  EXPECT_EQ(events_[0].notice, kWatchLimitNotice);
  const FeedStatus status = feed_->status();
  EXPECT_TRUE(status.watch_limit);
  EXPECT_GT(status.unwatched, 0u);
  EXPECT_EQ(events_[0].to_json().at("notice"), kWatchLimitNotice);

  // A change in a folder without a watch: found by the next check.
  write_text(vault() / "workflows/wf/stages/01-a.md", "a changed");
  clock_.advance(59s);
  EXPECT_EQ(step(), std::vector<std::string>{});
  clock_.advance(1s);
  EXPECT_EQ(step(), std::vector<std::string>{"workflow wf any"});
}

TEST_F(ChangeFeedTest, FallbackCheckRepairsAMissedEventOnce) {
  start();
  // An event arrived for this change: the check does not repeat it.
  write_text(vault() / "projects/acme/comments.md", "## thread\n");
  raise("projects/acme", IN_CLOSE_WRITE, "comments.md");
  EXPECT_EQ(step(), std::vector<std::string>{"project acme comments"});
  // No event for this one.
  write_text(vault() / "projects/beta/notes.md", "a note");
  write_text(vault() / "projects/delta/index.md", "---\nslug: delta\n---\n");
  // One check covers all three changes: acme is left out because its event was already handled,
  // beta is reported as an item, and the new delta folder shows up as a change of the projects
  // list.
  clock_.advance(kFallbackIntervalMs);
  const auto found = step();
  EXPECT_EQ(found, (std::vector<std::string>{"vault projects list", "project beta any"}));
  EXPECT_GE(wd("projects/delta"), 0);
  // A second check with nothing changed on disk stays silent, so the first one must have taken the
  // new state as its base.
  clock_.advance(kFallbackIntervalMs);
  EXPECT_EQ(step(), std::vector<std::string>{});
}

// A folder the feed follows becomes a link out of the vault (a sync tool or
// an agent puts one in its place) before the feed looks at it: the feed
// follows nothing outside and goes on; an exception here would end the
// service, since the feed's thread has no one to throw to.
TEST_F(ChangeFeedTest, AFolderReplacedByALinkOutIsNotFollowed) {
  write_text(tmp_ / "outside/secret.md", "s");
  start();
  // Both folders must be followed beforehand, or the cases that replace them with links would
  // prove nothing.
  ASSERT_GE(wd("projects/acme/out"), 0);
  ASSERT_GE(wd("projects/acme/.history"), 0);
  struct Case {
    const char* name;
    // The way each case reaches the feed differs: an event on the parent, only the passing of
    // time, or the loss of the folder's own watch.
    std::function<void()> happen;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a new folder, a link by the time its event is read",
       [&] {
         fs::create_directory_symlink(tmp_ / "outside", vault() / "projects/acme/x");
         raise("projects/acme", IN_CREATE | IN_ISDIR, "x");
       },
       {"project acme files"}},
      {"a followed folder, a link at the fallback check",
       [&] {
         fs::remove_all(vault() / "projects/acme/out");
         fs::create_directory_symlink(tmp_ / "outside", vault() / "projects/acme/out");
         clock_.advance(kFallbackIntervalMs);
       },
       {"project acme any"}},
      {"a followed folder, a link when its watch is lost",
       [&] {
         const int history = wd("projects/acme/.history");
         fs::remove_all(vault() / "projects/acme/.history");
         fs::create_directory_symlink(tmp_ / "outside", vault() / "projects/acme/.history");
         // Unlike a lost watch on a real folder, this asks for no resync: what stands at that path
         // now is a link, which the feed does not follow.
         src_.queue.push_back(RawEvent{history, IN_IGNORED, ""});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(1s);
    c.happen();
    std::vector<std::string> sent;
    // `sent` is declared outside because the macro runs its statement in a block of its own.
    ASSERT_NO_THROW(sent = step());
    EXPECT_EQ(sent, c.expected);
  }
  EXPECT_LT(wd("projects/acme/x"), 0);
  // Looks under the target's own path as well, in case a link had been resolved before it was
  // watched.
  EXPECT_EQ(src_.wd_of.count((tmp_ / "outside").string()), 0u);
  // The rest is followed as before.
  clock_.advance(1s);
  raise("projects/acme", IN_CLOSE_WRITE, "comments.md");
  EXPECT_EQ(step(), std::vector<std::string>{"project acme comments"});
}

TEST_F(ChangeFeedTest, BuilderFeedLeavesProjectsAlone) {
  // settings_file is left unset here, so start() still fills it in.
  start(ChangeFeedOptions{.projects = false});
  EXPECT_LT(wd("projects"), 0);
  EXPECT_LT(wd("projects/acme"), 0);
  EXPECT_GE(wd("workflows/wf/stages"), 0);
  // The root stays watched for the sake of workflows, so a projects folder appearing there is
  // still seen, and must be ignored.
  raise("", IN_CREATE | IN_ISDIR, "projects");
  EXPECT_EQ(step(), std::vector<std::string>{});
}

// ---- the real thing ----

class InotifyFeedTest : public ::testing::Test {
 protected:
  InotifyFeedTest() {
    write_text(tmp_ / "projects/acme/index.md", "---\nslug: acme\n---\n");
    write_text(tmp_ / "workflows/wf/workflow.md", "---\nname: wf\n---\n");
    // Without a source feed_ stays null, which is what the tests check before they skip. Otherwise
    // scan() sets the watches here, before a test changes anything.
    auto source = make_inotify_source();
    if (!source) return;
    feed_ = std::make_shared<ChangeFeed>(tmp_.path(), ChangeFeedOptions{}, std::move(source));
    sub_ = feed_->subscribe([this](const ChangeEvent& e) { got_.push_back(describe(e)); });
    feed_->scan();
  }
  // Steps until `expected` has come (each wait is bounded by the kernel's
  // answer, not slept), at most 5 s.
  bool await(const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      // got_ is never cleared, so an event that came during an earlier wait also counts, and is
      // found before another step is taken.
      for (const auto& g : got_) {
        if (g == expected) return true;
      }
      feed_->step(100ms);
    }
    return false;
  }

  TempDir tmp_;
  std::shared_ptr<ChangeFeed> feed_;
  std::unique_ptr<ChangeFeed::Subscription> sub_;
  std::vector<std::string> got_;
};

TEST_F(InotifyFeedTest, RenameOverAsEditorsAndSyncToolsSaveIsSeen) {
  if (!feed_) GTEST_SKIP() << "no inotify";
  // The temporary name is hidden and gives no event of its own to wait for; the rename onto
  // index.md is what must be reported.
  write_text(tmp_ / "projects/acme/.index.md.swp", "---\nslug: acme\nclient: New\n---\n");
  fs::rename(tmp_ / "projects/acme/.index.md.swp", tmp_ / "projects/acme/index.md");
  EXPECT_TRUE(await("project acme index"));
}

TEST_F(InotifyFeedTest, NewFolderGetsAWatchBeforeItsFilesAreWritten) {
  if (!feed_) GTEST_SKIP() << "no inotify";
  fs::create_directories(tmp_ / "projects/gamma");
  // The wait is part of the test: once the list event has been delivered, the new folder must
  // already have its watch, so the file written next is reported by its own event.
  ASSERT_TRUE(await("vault projects list"));
  write_text(tmp_ / "projects/gamma/comments.md", "x");
  EXPECT_TRUE(await("project gamma comments"));
}

TEST_F(InotifyFeedTest, StartedFeedDeliversOnItsThreadAndStopsWithARestart) {
  if (!feed_) GTEST_SKIP() << "no inotify";
  // A second feed with its own source, run by its own thread; the fixture's feed_ only tells
  // whether inotify is available.
  auto feed = std::make_shared<ChangeFeed>(tmp_.path(), ChangeFeedOptions{}, make_inotify_source());
  Mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Called on the feed's thread while the test reads `seen`, hence the mutex. The subscription is
  // declared after what the handler uses, so it is destroyed first.
  auto sub = feed->subscribe([&](const ChangeEvent& e) {
    MutexLock lock(mu);
    seen.push_back(describe(e));
    cv.notify_all();
  });
  feed->start();
  // Written right after start() returns, so the test depends on the watches being in place by
  // then.
  write_text(tmp_ / "workflows/wf/notes.txt", "x");
  {
    // The lock is held only within this block: stop() sends a last event, and the handler needs
    // the mutex to record it.
    MutexLock lock(mu);
    EXPECT_TRUE(lock.wait_for(cv, 5s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.at(0), "workflow wf files");
  }
  feed->stop();
  MutexLock lock(mu);
  EXPECT_EQ(seen.back(), "resync restart");
}

}  // namespace
}  // namespace nalto::live
