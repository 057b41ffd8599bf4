// The journal of a run in progress, which lets a run survive a crash of the
// service: `<project>/.history/.<stage_id>.run-journal`, next to the stage's
// history file and hidden like it.
//
// While a run streams, each event is written to the journal as it is
// broadcast (before any listener sees it), as the line its history entry
// will hold; the journal is synced at least once a second while it has lines
// not yet synced (JournalSyncer) and at every permission prompt. When the
// run closes, its history entry is appended and the journal removed. A
// journal found by a later start of the service (or before the next run of
// its stage) is what a crash left: it becomes the stage's history entry,
// with everything it received, ended by
//   {"type": "turn_failed", "exit_code": -1,
//    "stderr_tail": "<kCrashMessage>", "interrupted_by": "crash"}
// when it holds no terminal event of its own.
//
// Before a run's entry is appended to the history (at the run's close, or by
// a recovery), the journal gets, synced, the history's size at that moment:
// {"history_size_before": <bytes>}. A recovery after a crash between that
// append and the journal's removal finds the entry at that place and does
// not append it again; a run with the very same events as the entry before
// it (a run that crashed at the same point again) is still appended.
//
// The first line names the journal's stage and the service instance that
// writes it: {"run_journal": 1, "stage_id": "<id>", "instance": "<hex>"}.
// Only files with that line are ever read as journals or removed, and a
// service never recovers its own instance's journals (those are live).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "core/mutex.h"

namespace nalto::op {

namespace fs = std::filesystem;

inline constexpr const char* kJournalSuffix = ".run-journal";
inline constexpr const char* kCrashMessage =
    "Interrupted: the operator ended while this run was going; the events received until then are kept";
inline constexpr std::chrono::milliseconds kJournalSyncInterval{1000};

// <project_dir>/.history/.<stage_id>.run-journal. REQUIRES: is_valid_stage_id.
fs::path run_journal_path(const fs::path& project_dir, const std::string& stage_id);

// The terminal event that a recovered run without one of its own ends with.
Json crash_event();

// One journal being written. Thread-safe: write() may run beside sync(), and
// never waits for a sync in progress.
class RunJournal {
 public:
  // Creates the journal (an existing file of that name is refused) and
  // writes its first line. Throws OutsideRootError, NotRegularFileError,
  // std::filesystem::filesystem_error, std::invalid_argument for an invalid
  // stage id.
  RunJournal(fs::path project_dir, std::string stage_id, const std::string& instance);
  ~RunJournal();
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  const fs::path& path() const { return path_; }

  // Appends the event text as one line. A failed write is logged and ends
  // the journal's writing (the run itself goes on).
  void write(std::string_view event_text);
  // Syncs the lines written since the last sync to the disk; false when
  // there were none (or the journal is closed).
  bool sync();
  // Notes the stage history's present size in the journal and syncs it (see
  // above); to be called right before the run's entry is appended. A
  // failure is logged.
  void note_history_size();
  // Closes the journal and removes its file (the run's history entry is
  // written). A failure is logged.
  void remove();

 private:
  const fs::path project_dir_;
  const std::string stage_id_;
  const fs::path path_;

  mutable Mutex mu_;
  std::condition_variable sync_done_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool dirty_ GUARDED_BY(mu_) = false;    // lines written since the last sync
  bool syncing_ GUARDED_BY(mu_) = false;  // a sync is under way (outside the lock)
};

// Syncs the journals of the runs in flight: every `interval` while any is
// tracked, and at once on sync_all(). One thread, asleep while no journal is
// tracked; a journal is forgotten once it is destroyed.
class JournalSyncer {
 public:
  explicit JournalSyncer(std::chrono::milliseconds interval = kJournalSyncInterval);
  ~JournalSyncer();  // stops the thread
  JournalSyncer(const JournalSyncer&) = delete;
  JournalSyncer& operator=(const JournalSyncer&) = delete;

  void track(const std::shared_ptr<RunJournal>& journal);
  // Syncs every tracked journal now; returns how many had lines to sync.
  size_t sync_all();
  size_t tracked() const;

 private:
  void loop();

  const std::chrono::milliseconds interval_;
  mutable Mutex mu_;
  std::condition_variable changed_;
  std::vector<std::weak_ptr<RunJournal>> journals_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// What recovering one journal did.
struct RecoveredRun {
  std::string stage_id;
  size_t events = 0;         // the run's events found in the journal
  bool interrupted = false;  // crash_event() was added
  bool operator==(const RecoveredRun&) const = default;
};

// Turns the journals that another instance of the service left in the
// project's .history folder into history entries (see above), then removes
// them; with `only_stage`, just that stage's. An entry the history already
// ends with (a crash between writing it and removing the journal) is not
// appended again. A journal that cannot be read or whose entry cannot be
// written is logged and left for a later try. Never throws.
std::vector<RecoveredRun> recover_run_journals(const fs::path& project_dir, const std::string& own_instance,
                                               const std::optional<std::string>& only_stage = std::nullopt);

}  // namespace nalto::op
