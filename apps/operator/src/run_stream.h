// Run streaming: the JSON text of stream events, the server-sent-event frame,
// the in-memory record of one stage run or chat reply (ActiveRun) that fans
// the run out to any number of listeners and replays it to late ones, and
// the per-stage history file `<project>/.history/<stage_id>.jsonl`.
//
// Event text: one line of JSON with ", " and ": " separators and every
// non-ASCII character as a \uXXXX escape (a character beyond the basic plane
// as its UTF-16 surrogate pair), e.g.
//   {"type": "token", "text": "h\u00e9llo"}
// A frame is "data: " + text + "\n\n"; a history line is text + "\n". Text
// never holds a raw line break, so a frame or a line holds exactly one event.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "core/mutex.h"
#include "http/channel.h"
#include "http/stream.h"
#include "operator/src/run_journal.h"
#include "runner/claude_cli.h"
#include "runner/orchestrator.h"
#include "runner/process.h"

namespace nalto::op {

namespace fs = std::filesystem;

inline constexpr const char* kSseMediaType = "text/event-stream";
// The folder of a project that holds its stages' histories and run journals.
inline constexpr const char* kHistorySubdir = ".history";

// How a run ends when it is stopped from outside: its terminal event is
//   {"type": "turn_failed", "exit_code": <the CLI's exit status, e.g. -15>,
//    "stderr_tail": "<message>", "interrupted_by": "<by>"}
// The stop of the Stop button, and the stop of every run when the service
// shuts down.
inline const StopReason kUserStop{"user", "Stopped by the user"};
inline const StopReason kShutdownStop{"shutdown", "Stopped because the operator was closing"};

// "data: " + event_text(event) + "\n\n".
std::string sse_frame(const Json& event);

// A stage id that can name a history file: one path segment, not empty, "."
// or "..", without "/" or "\".
bool is_valid_stage_id(std::string_view stage_id);

// The event objects of the stage's history file, in file order: nothing when
// the file is not a regular file; blank lines, lines that are not JSON and
// JSON values that are not objects are skipped. Never fails on content.
std::vector<Json> read_stage_history(const fs::path& project_dir, const std::string& stage_id);

// One stage run or chat reply of one project: the transcript of everything
// broadcast so far and the listeners streaming it live.
//
// Thread-safety: every member function may be called from any thread.
// broadcast() never waits for a listener: each listener has its own
// unbounded channel, filled without blocking.
class ActiveRun {
 public:
  // `project_dir` and `stage_id` name the history file that receives the
  // transcript at close; without a project folder, or with a stage id that
  // is not one path segment, nothing is written. With `journal`, every
  // event is written to it as it is broadcast, and it is removed once the
  // history entry is written (see run_journal.h).
  ActiveRun(std::optional<fs::path> project_dir, std::optional<std::string> stage_id,
            std::shared_ptr<RunJournal> journal = nullptr);
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

  const std::optional<fs::path>& project_dir() const { return project_dir_; }
  const std::optional<std::string>& stage_id() const { return stage_id_; }
  // What ends the run early: its source gets it (see EventSource).
  const std::shared_ptr<ProcessStop>& stop() const { return stop_; }

  // Appends the event to the transcript and its journal, then hands its
  // frame to every live listener, in subscription order. Ignored once the
  // run is closed.
  void broadcast(const Json& event);

  // Stops taking broadcasts, appends the transcript to the stage's history
  // file (when there is a project folder, a valid stage id and at least one
  // event) and removes the journal, then marks the run done, ends every
  // live listener's stream and forgets the listeners. A failed history write
  // is logged, never thrown, and leaves the journal for the next start to
  // recover. Idempotent.
  void close();

  bool done() const;
  // Waits until the run is done or `limit` has passed; whether it is done.
  bool wait_done(std::chrono::milliseconds limit) const;
  // Copies of the transcript so far (event objects / their texts).
  std::vector<Json> transcript() const;
  size_t transcript_size() const;
  size_t subscriber_count() const;

  // Streams the run to one HTTP response: first every event of the
  // transcript, walked by position so that events broadcast meanwhile are
  // included; then, registered in the same locked step that found the end of
  // the transcript, every live event until the run closes. Each event
  // reaches the listener exactly once and in broadcast order. Returns when
  // the run has closed and everything is written (true) or when the client
  // has gone or the server is stopping (false); the listener is unregistered
  // either way.
  bool subscribe(http::StreamSink& sink) const;

 private:
  using Listener = std::shared_ptr<http::Channel<std::string>>;

  const std::optional<fs::path> project_dir_;
  const std::optional<std::string> stage_id_;
  const std::shared_ptr<RunJournal> journal_;
  const std::shared_ptr<ProcessStop> stop_ = std::make_shared<ProcessStop>();

  mutable Mutex mu_;
  mutable std::condition_variable done_cv_;
  // Event texts in broadcast order (the objects are parsed back on demand).
  std::vector<std::string> transcript_ GUARDED_BY(mu_);
  // Channels of the live listeners; each gets frames and is closed at the
  // run's close.
  mutable std::list<Listener> subscribers_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;  // close() has begun: broadcasts are ignored
  bool done_ GUARDED_BY(mu_) = false;     // close() has finished
};

// The response body producer for a stream of `run` (see
// ActiveRun::subscribe). The run is kept alive by the producer.
http::StreamProducer stream_producer(std::shared_ptr<const ActiveRun> run);

// An event source: runs to its end, passing each event to the consumer as it
// comes; throws when it fails. A request on `stop` asks it to end early
// with a terminal event that says so. ProjectOrchestrator::run_stage bound
// to a prompt is one.
using EventSource = std::function<void(const EventConsumer&, const std::shared_ptr<ProcessStop>& stop)>;

// The threads of the runs a service has started. A run goes on to its end
// whether anyone listens or not; the owner waits for every run still going
// when it is destroyed (a run ends when the CLI closes its output; its
// ActiveRun::stop() ends it early).
class RunTasks {
 public:
  RunTasks() = default;
  ~RunTasks();
  RunTasks(const RunTasks&) = delete;
  RunTasks& operator=(const RunTasks&) = delete;

  // Starts run_and_broadcast(*run, source) on a thread of its own.
  void start(std::shared_ptr<ActiveRun> run, EventSource source);
  // Runs still going.
  size_t running() const;
  // Waits until no run is going.
  void wait_idle() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;  // guarded by RunTasks::mu_
  };
  void reap_finished() EXCLUDES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable idle_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

namespace detail {

// The single-line JSON text of an event object (see above). Text that is not
// valid UTF-8 is written with U+FFFD in place of each bad sequence instead of
// failing.
std::string event_text(const Json& event);

// The synthetic event of a run whose event source failed:
// {"type": "turn_failed", "exit_code": -1, "stderr_tail": <message>}.
Json source_failure_event(std::string_view message);

// <project_dir>/.history/<stage_id>.jsonl. REQUIRES: is_valid_stage_id.
fs::path stage_history_path(const fs::path& project_dir, const std::string& stage_id);

// Appends each event as one line (creating .history with its parents).
// Throws std::filesystem::filesystem_error / std::system_error when it
// cannot write, and std::invalid_argument for an invalid stage id.
void append_stage_history(const fs::path& project_dir, const std::string& stage_id, const std::vector<Json>& events);
// The same for event texts, appended in one write.
void append_history_lines(const fs::path& project_dir, const std::string& stage_id,
                          const std::vector<std::string>& texts);

// Drains `source` into `run`: each event is encoded and broadcast; a failure
// of the source (any exception) is broadcast as source_failure_event with
// its message; the run is closed last in every case. Never throws.
void run_and_broadcast(ActiveRun& run, const EventSource& source);

}  // namespace detail

}  // namespace nalto::op
