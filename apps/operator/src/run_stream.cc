#include "operator/src/run_stream.h"

#include <ctime>
#include <sstream>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/text.h"
#include "core/vault.h"

namespace nalto::op {

namespace {

const log::Logger kLog("run_stream");

// Replaces invalid UTF-8 in every string (keys included) of `j`.
Json with_valid_utf8(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return to_valid_utf8(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& v : j) out.push_back(with_valid_utf8(v));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, v] : j.items()) out[to_valid_utf8(k)] = with_valid_utf8(v);
      return out;
    }
    default:
      return j;
  }
}

}  // namespace

Json detail::source_failure_event(std::string_view message) {
  Json out = Json::object();
  out["type"] = "turn_failed";
  out["exit_code"] = -1;
  out["stderr_tail"] = std::string(message);
  return out;
}

std::string detail::event_text(const Json& event) {
  try {
    return spaced_json(event);
  } catch (const Json::type_error&) {
    // Invalid UTF-8 somewhere (an error message naming a path of arbitrary
    // bytes, say): the event is still delivered, with U+FFFD in its place.
    return spaced_json(with_valid_utf8(event));
  }
}

std::string sse_frame(const Json& event) { return "data: " + detail::event_text(event) + "\n\n"; }

bool is_valid_stage_id(std::string_view stage_id) {
  if (stage_id.empty() || stage_id == "." || stage_id == "..") return false;
  return stage_id.find('/') == std::string_view::npos && stage_id.find('\\') == std::string_view::npos;
}

fs::path detail::stage_history_path(const fs::path& project_dir, const std::string& stage_id) {
  return project_dir / kHistorySubdir / (stage_id + ".jsonl");
}

void detail::append_history_lines(const fs::path& project_dir, const std::string& stage_id,
                                  const std::vector<std::string>& texts) {
  if (!is_valid_stage_id(stage_id)) throw std::invalid_argument("Invalid stage id: " + quote_literal(stage_id));
  // .history/ and its files stay inside the project folder; a pipe there
  // is refused, never waited on.
  create_directories_beneath(project_dir, project_dir / kHistorySubdir);
  std::string block;
  for (const auto& t : texts) {
    block += t;
    block += '\n';
  }
  const fs::path path = detail::stage_history_path(project_dir, stage_id);
  // One write of the whole block in append mode: runs of one stage close one
  // after the other, and a transcript is never interleaved with another.
  append_file_beneath(project_dir, path, block);
}

void detail::append_stage_history(const fs::path& project_dir, const std::string& stage_id,
                                  const std::vector<Json>& events) {
  std::vector<std::string> texts;
  texts.reserve(events.size());
  for (const auto& e : events) texts.push_back(detail::event_text(e));
  detail::append_history_lines(project_dir, stage_id, texts);
}

std::vector<Json> read_stage_history(const fs::path& project_dir, const std::string& stage_id) {
  std::vector<Json> out;
  const fs::path path = detail::stage_history_path(project_dir, stage_id);
  // Read as it is written: inside the project folder, never through a link
  // that leads out (OutsideRootError), never waiting on a pipe.
  const std::optional<std::string> text = read_file_beneath(project_dir, path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (strip(line).empty()) continue;
    auto value = parse_json(line);
    if (value && value->is_object()) out.push_back(std::move(*value));
  }
  return out;
}

// ---- ActiveRun ----

ActiveRun::ActiveRun(std::optional<fs::path> project_dir, std::optional<std::string> stage_id,
                     std::shared_ptr<RunJournal> journal)
    : project_dir_(std::move(project_dir)), stage_id_(std::move(stage_id)), journal_(std::move(journal)) {}

void ActiveRun::broadcast(const Json& event) {
  std::string text = detail::event_text(event);
  const std::string frame = "data: " + text + "\n\n";
  MutexLock lock(mu_);
  if (closing_) return;
  // Journalled before any listener has it: whatever a client saw survives
  // a crash of the service.
  if (journal_) journal_->write(text);
  transcript_.push_back(std::move(text));
  for (const auto& listener : subscribers_) listener->push(frame);
}

void ActiveRun::close() {
  std::vector<std::string> texts;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    closing_ = true;
    // The transcript no longer changes once closing_ is set, so it can be
    // copied for the write and the lock released before touching the disk.
    texts = transcript_;
  }
  // The history is appended before the run reads as done and its listeners'
  // streams end: a client that sees the end of the stream, or a request
  // that finds the run no longer in flight, finds the history complete, and
  // the next run of the project appends after this one.
  bool written = true;
  if (project_dir_ && stage_id_ && is_valid_stage_id(*stage_id_) && !texts.empty()) {
    try {
      if (journal_) journal_->note_history_size();
      detail::append_history_lines(*project_dir_, *stage_id_, texts);
    } catch (const std::exception& e) {
      written = false;
      kLog.warning("Could not append the run to %s: %s", detail::stage_history_path(*project_dir_, *stage_id_).c_str(),
                   e.what());
    }
  }
  if (journal_ && written) journal_->remove();
  MutexLock lock(mu_);
  done_ = true;
  done_cv_.notify_all();
  for (const auto& listener : subscribers_) listener->close();
  subscribers_.clear();
}

bool ActiveRun::done() const {
  MutexLock lock(mu_);
  return done_;
}

bool ActiveRun::wait_done(std::chrono::milliseconds limit) const {
  MutexLock lock(mu_);
  return lock.wait_for(done_cv_, limit, [this]() REQUIRES(mu_) { return done_; });
}

std::vector<Json> ActiveRun::transcript() const {
  MutexLock lock(mu_);
  std::vector<Json> out;
  out.reserve(transcript_.size());
  for (const auto& t : transcript_) out.push_back(Json::parse(t));
  return out;
}

size_t ActiveRun::transcript_size() const {
  MutexLock lock(mu_);
  return transcript_.size();
}

size_t ActiveRun::subscriber_count() const {
  MutexLock lock(mu_);
  return subscribers_.size();
}

bool ActiveRun::subscribe(http::StreamSink& sink) const {
  // Replay, by position, in batches taken under the lock and written without
  // it; the step that finds the end of the transcript also decides, in the
  // same critical section, between ending (run done) and registering.
  size_t position = 0;
  Listener listener;
  for (;;) {
    std::vector<std::string> batch;
    {
      MutexLock lock(mu_);
      if (position < transcript_.size()) {
        batch.assign(transcript_.begin() + static_cast<std::ptrdiff_t>(position), transcript_.end());
        position = transcript_.size();
      } else if (done_) {
        return true;
      } else {
        listener = std::make_shared<http::Channel<std::string>>();
        subscribers_.push_back(listener);
        break;
      }
    }
    for (const auto& text : batch) {
      if (!sink.write("data: " + text + "\n\n")) return false;
    }
  }

  struct Unregister {
    const ActiveRun& run;
    const Listener& listener;
    ~Unregister() {
      MutexLock lock(run.mu_);
      run.subscribers_.remove(listener);
    }
  } unregister{*this, listener};
  return http::pump(sink, *listener);
}

http::StreamProducer stream_producer(std::shared_ptr<const ActiveRun> run) {
  return [run = std::move(run)](http::StreamSink& sink) { run->subscribe(sink); };
}

namespace {

// "2026-12-18T06:00:00Z" on the vault's clock.
std::string iso_utc_now() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(vault_env().now());
  std::tm t{};
  gmtime_r(&seconds, &t);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &t);
  return out;
}

}  // namespace

void detail::run_and_broadcast(ActiveRun& run, const EventSource& source) {
  try {
    source(
        [&run](const StreamEvent& event) {
          Json json = stream_event_to_json(event);
          // The ledger files a run under the time its figures came.
          if (std::holds_alternative<RunUsage>(event)) json["at"] = iso_utc_now();
          run.broadcast(json);
        },
        run.stop());
  } catch (const std::exception& e) {
    run.broadcast(detail::source_failure_event(e.what()));
  } catch (...) {
    run.broadcast(detail::source_failure_event("unknown error"));
  }
  run.close();
}

// ---- RunTasks ----

RunTasks::~RunTasks() {
  wait_idle();
  reap_finished();
}

void RunTasks::start(std::shared_ptr<ActiveRun> run, EventSource source) {
  reap_finished();
  MutexLock lock(mu_);
  tasks_.emplace_back();
  auto self = std::prev(tasks_.end());
  // The thread is started under mu_, so it cannot mark itself finished
  // before its Task holds it.
  self->thread = std::thread([this, self, run = std::move(run), source = std::move(source)] {
    detail::run_and_broadcast(*run, source);
    MutexLock done_lock(mu_);
    self->finished = true;
    idle_.notify_all();
  });
}

size_t RunTasks::running() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.finished ? 0 : 1;
  return n;
}

void RunTasks::wait_idle() const {
  MutexLock lock(mu_);
  lock.wait(idle_, [this]() REQUIRES(mu_) {
    for (const auto& t : tasks_)
      if (!t.finished) return false;
    return true;
  });
}

void RunTasks::reap_finished() {
  std::list<Task> finished;
  {
    MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  for (auto& t : finished) t.thread.join();
}

}  // namespace nalto::op
