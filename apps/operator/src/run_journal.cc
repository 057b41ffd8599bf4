/*
 * Records the events of a run in a file of its own and turns the files left by another instance
 * into history entries. A RunJournal writes its marker line on creation, appends a line per
 * write(), notes the history's size before the entry is appended, and deletes the file in
 * remove(). sync() works on the descriptor without holding the lock, so whatever closes the
 * descriptor first waits until syncing_ is false. JournalSyncer keeps weak pointers to the
 * journals and calls sync() from its thread. Recovery collects stage ids, then reads, appends and
 * deletes one journal at a time.
 */
#include "operator/src/run_journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/beneath.h"
#include "core/beneath_open.h"
#include "core/log.h"
#include "core/text.h"
#include "core/vault.h"
#include "operator/src/run_stream.h"
#include "runner/claude_cli.h"

namespace nalto::op {

namespace {

const log::Logger kLog("run_journal");

constexpr const char* kMarkerKey = "run_journal";
constexpr int kJournalFormat = 1;
// The note of the history's size before the run's entry is appended.
constexpr const char* kHistorySizeKey = "history_size_before";

// A history that does not exist yet counts as size 0, the place where its first entry will begin.
std::string history_size_note(const fs::path& project_dir, const std::string& stage_id) {
  const std::optional<VaultStat> st = Vault(project_dir).stat(detail::stage_history_path(project_dir, stage_id));
  Json note = Json::object();
  note[kHistorySizeKey] = st ? st->size : 0;
  return detail::event_text(note);
}

std::string marker_text(const std::string& stage_id, const std::string& instance) {
  Json marker = Json::object();
  marker[kMarkerKey] = kJournalFormat;
  marker["stage_id"] = stage_id;
  marker["instance"] = instance;
  return detail::event_text(marker);
}

// The stage id of a journal's file name, when it is one.
std::optional<std::string> journal_stage(const std::string& name) {
  const std::string_view suffix = kJournalSuffix;
  // The length test leaves at least one character for the stage id: ".build.run-journal" has 18
  // characters, less the dot and the 12 of the suffix, which gives the 5 of "build".
  if (name.size() <= 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
  std::string stage = name.substr(1, name.size() - 1 - suffix.size());
  if (!is_valid_stage_id(stage)) return std::nullopt;
  return stage;
}

// write() may take only part of the text, so the rest is offered again until none is left. On
// failure errno is kept for the caller, and part of the text may already be in the file.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Recovers one journal file of `stage_id`; nothing when it is not ours to
// recover (no marker, another stage, this instance's own).
std::optional<RecoveredRun> recover_one(const fs::path& project_dir, const std::string& stage_id,
                                        const std::string& own_instance) {
  const fs::path path = run_journal_path(project_dir, stage_id);
  const std::optional<std::string> text = read_file_beneath(project_dir, path);
  if (!text) return std::nullopt;
  // Whole lines only: a line cut off by the crash is dropped.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text->substr(start, end - start));
  }
  if (lines.empty()) return std::nullopt;
  const std::optional<Json> marker = parse_json(lines.front());
  // A missing key reads as null and so fails its comparison. The object test comes first because
  // the lookups need an object.
  if (!marker || !marker->is_object() || marker->value(kMarkerKey, Json()) != Json(kJournalFormat) ||
      marker->value("stage_id", Json()) != Json(stage_id) || !marker->value("instance", Json()).is_string()) {
    return std::nullopt;
  }
  if (marker->value("instance", std::string()) == own_instance) return std::nullopt;

  RecoveredRun recovered;
  recovered.stage_id = stage_id;
  std::vector<std::string> entry;
  bool ended = false;
  std::optional<size_t> began_at;  // the history's size noted before an append of this run
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::optional<Json> event = parse_json(lines[i]);
    // This also passes over a fragment that an earlier recovery closed with a newline before
    // adding its note.
    if (!event || !event->is_object()) continue;
    if (const auto noted = event->find(kHistorySizeKey); noted != event->end()) {
      // A later note replaces an earlier one, so the position checked below is that of the latest
      // append attempt.
      if (noted->is_number_integer() && noted->get<int64_t>() >= 0) began_at = noted->get<size_t>();
      continue;
    }
    entry.push_back(lines[i]);
    const std::string type = event->value("type", std::string());
    // Set anew for each event, so the last one alone decides whether the run ended.
    ended = type == "turn_complete" || type == "turn_failed";
  }
  // Counted before the crash event is added: three events without an ending give 3 here but four
  // lines in the history.
  recovered.events = entry.size();
  if (!ended) {
    entry.push_back(detail::event_text(crash_event()));
    recovered.interrupted = true;
  }
  std::string block;
  for (const auto& line : entry) block += line + "\n";
  const std::optional<std::string> history =
      read_file_beneath(project_dir, detail::stage_history_path(project_dir, stage_id));
  const size_t history_size = history ? history->size() : 0;
  // With a note of 1000 and a block of 200 bytes, a history of 1200 bytes or more is compared from
  // byte 1000. The size tests come first so that the unsigned subtraction cannot wrap and
  // compare() gets a valid position. Bytes after the block do not matter.
  const bool already_there = began_at && *began_at <= history_size && history_size - *began_at >= block.size() &&
                             history->compare(*began_at, block.size(), block) == 0;
  if (!already_there) {
    // After a line the crash cut off, the note begins a line of its own.
    const std::string prefix = text->ends_with('\n') ? "" : "\n";
    Vault(project_dir).append(path, prefix + history_size_note(project_dir, stage_id) + "\n");
    detail::append_history_lines(project_dir, stage_id, entry);
  }
  // Removed last: if an append above throws, the journal stays for another try.
  nalto::detail::remove_all_beneath(project_dir, path);
  return recovered;
}

}  // namespace

// journal_stage() takes this name apart again, so the two must change together.
fs::path run_journal_path(const fs::path& project_dir, const std::string& stage_id) {
  return project_dir / kHistorySubdir / ("." + stage_id + kJournalSuffix);
}

// Built from constants alone, so a repeated recovery forms the same block and can recognise it in
// the history.
Json crash_event() { return stream_event_to_json(TurnFailed{-1, kCrashMessage, "crash"}); }

// ---- RunJournal ----

RunJournal::RunJournal(fs::path project_dir, std::string stage_id, const std::string& instance)
    : project_dir_(std::move(project_dir)),
      stage_id_(stage_id),
      path_(is_valid_stage_id(stage_id)
                ? run_journal_path(project_dir_, stage_id)
                : throw std::invalid_argument("Invalid stage id: " + quote_literal(stage_id))) {
  create_directories_beneath(project_dir_, project_dir_ / kHistorySubdir);
  const int fd = open_append_beneath(project_dir_, path_, /*create_new=*/true);
  if (!write_all(fd, marker_text(stage_id, instance) + "\n") || ::fdatasync(fd) != 0) {
    // Saved at once, since the close and the removal may change errno. The destructor does not run
    // when a constructor throws, so both are done here.
    const int err = errno;
    ::close(fd);
    nalto::detail::remove_all_beneath(project_dir_, path_);
    throw fs::filesystem_error("write", path_, std::error_code(err, std::generic_category()));
  }
  MutexLock lock(mu_);
  fd_ = fd;
}

// Closes the descriptor but leaves the file, so a run that never reached remove() can still be
// recovered by another instance.
RunJournal::~RunJournal() {
  MutexLock lock(mu_);
  lock.wait(sync_done_, [this]() REQUIRES(mu_) { return !syncing_; });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The text must hold no newline of its own, because recovery reads each line as one event. The
// lock keeps lines from different threads apart.
void RunJournal::write(std::string_view event_text) {
  std::string line(event_text);
  line += '\n';
  MutexLock lock(mu_);
  if (fd_ < 0) return;
  if (!write_all(fd_, line)) {
    kLog.warning("Could not write the run journal %s: %s; the run goes on without it", path_.c_str(),
                 std::strerror(errno));
    // Closed only once no sync uses the descriptor any more.
    lock.wait(sync_done_, [this]() REQUIRES(mu_) { return !syncing_; });
    ::close(fd_);
    // From here on write(), sync() and note_history_size() do nothing.
    fd_ = -1;
    return;
  }
  dirty_ = true;
}

void RunJournal::note_history_size() {
  std::string line;
  try {
    line = history_size_note(project_dir_, stage_id_) + "\n";
  } catch (const std::exception& e) {
    kLog.warning("Could not note the history's size in %s: %s", path_.c_str(), e.what());
    return;
  }
  MutexLock lock(mu_);
  // The note and every line before it are on the disk before the entry is
  // appended: a sync under way may have begun before the last lines.
  lock.wait(sync_done_, [this]() REQUIRES(mu_) { return !syncing_; });
  if (fd_ < 0) return;
  if (!write_all(fd_, line) || ::fdatasync(fd_) != 0) {
    kLog.warning("Could not note the history's size in %s: %s", path_.c_str(), std::strerror(errno));
    return;
  }
  // The fdatasync above covered the earlier lines too, so the next sync() has nothing to do until
  // another write().
  dirty_ = false;
}

bool RunJournal::sync() {
  int fd;
  {
    MutexLock lock(mu_);
    if (fd_ < 0 || !dirty_ || syncing_) return false;
    // Cleared before the disk sync, not after: a line written meanwhile sets it again and is
    // picked up by the next round.
    dirty_ = false;
    syncing_ = true;
    fd = fd_;
  }
  // Outside the lock: a write of the run never waits for the disk.
  if (::fdatasync(fd) != 0) kLog.warning("Could not sync the run journal %s: %s", path_.c_str(), std::strerror(errno));
  MutexLock lock(mu_);
  syncing_ = false;
  // The destructor, remove(), note_history_size() and a failed write() may all be waiting for
  // this.
  sync_done_.notify_all();
  return true;
}

void RunJournal::remove() {
  {
    MutexLock lock(mu_);
    lock.wait(sync_done_, [this]() REQUIRES(mu_) { return !syncing_; });
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  try {
    // If this fails, the size note lets a later recovery see that the entry is already in the
    // history.
    nalto::detail::remove_all_beneath(project_dir_, path_);
  } catch (const std::exception& e) {
    kLog.warning("Could not remove the run journal %s: %s", path_.c_str(), e.what());
  }
}

// ---- JournalSyncer ----

JournalSyncer::JournalSyncer(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { loop(); }) {}

JournalSyncer::~JournalSyncer() {
  {
    MutexLock lock(mu_);
    // Set under the lock, so loop() cannot miss it between testing the flag and going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void JournalSyncer::track(const std::shared_ptr<RunJournal>& journal) {
  {
    MutexLock lock(mu_);
    journals_.push_back(journal);
  }
  // Wakes a thread that sleeps because the list was empty. During a timed wait it does not shorten
  // the interval, as only stopping_ ends that wait early.
  changed_.notify_all();
}

size_t JournalSyncer::sync_all() {
  std::vector<std::shared_ptr<RunJournal>> live;
  {
    MutexLock lock(mu_);
    std::erase_if(journals_, [](const auto& j) { return j.expired(); });
    for (const auto& j : journals_) {
      // The shared pointers keep the journals alive through the syncs below, which run without mu_
      // so that track() need not wait for the disk.
      if (auto journal = j.lock()) live.push_back(std::move(journal));
    }
  }
  size_t synced = 0;
  for (const auto& journal : live) synced += journal->sync() ? 1 : 0;
  return synced;
}

size_t JournalSyncer::tracked() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& j : journals_) n += j.expired() ? 0 : 1;
  return n;
}

// Runs on thread_, which is declared last so that the members used here exist before it starts.
void JournalSyncer::loop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    std::erase_if(journals_, [](const auto& j) { return j.expired(); });
    if (journals_.empty()) {
      // Has no time limit. Any wake-up goes back to the loop's tests, so a spurious one does no
      // harm.
      lock.wait(changed_);
      continue;
    }
    if (lock.wait_for(changed_, interval_, [this]() REQUIRES(mu_) { return stopping_; })) break;
    // sync_all() takes mu_ itself, so it must be free here.
    lock.unlock();
    sync_all();
    lock.lock();
  }
}

// ---- recovery ----

std::vector<RecoveredRun> recover_run_journals(const fs::path& project_dir, const std::string& own_instance,
                                               const std::optional<std::string>& only_stage) {
  std::vector<RecoveredRun> out;
  std::vector<std::string> stages;
  if (only_stage) {
    // An invalid id leaves the list empty, and nothing is recovered.
    if (is_valid_stage_id(*only_stage)) stages.push_back(*only_stage);
  } else {
    std::optional<std::vector<VaultEntry>> entries;
    try {
      entries = Vault(project_dir).list(project_dir / kHistorySubdir);
    } catch (const std::exception& e) {
      kLog.warning("Could not look for run journals in %s: %s", project_dir.c_str(), e.what());
    }
    if (!entries) return out;
    for (const auto& entry : *entries) {
      if (entry.kind != EntryKind::kFile) continue;
      if (auto stage = journal_stage(entry.name)) stages.push_back(std::move(*stage));
    }
  }
  for (const auto& stage : stages) {
    // Caught per stage, so one journal that fails does not keep the others from being recovered.
    try {
      if (auto recovered = recover_one(project_dir, stage, own_instance)) {
        kLog.info("Recovered an interrupted run of %s in %s (%d events)", stage.c_str(), project_dir.c_str(),
                  static_cast<int>(recovered->events));
        out.push_back(std::move(*recovered));
      }
    } catch (const std::exception& e) {
      kLog.warning("Could not recover the run journal %s: %s", run_journal_path(project_dir, stage).c_str(), e.what());
    }
  }
  return out;
}

}  // namespace nalto::op
