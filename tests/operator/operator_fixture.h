// Shared pieces of the operator tests: a configured vault in a temporary
// folder, a stream sink that records what a producer writes, and a client
// that reads a server-sent-event stream over real HTTP on a thread of its
// own.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "http/stream.h"
#include "operator/src/onboarding.h"
#include "operator/src/service.h"
#include "projects/project_store.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"
#include "support/vault_fixture.h"
#include "workflows/model.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::op::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline fs::path bin_dir() { return NALTO_BIN_DIR; }
inline fs::path operator_binary() { return bin_dir() / "workflow-operator"; }
inline fs::path tools_dir() { return fs::path(NALTO_SOURCE_DIR) / "tests" / "tools"; }

// A vault with a projects/ folder, a settings file path and an empty skills
// folder, all under one temporary folder.
class OperatorWorld {
 public:
  OperatorWorld() {
    fs::create_directories(vault() / "projects");
    fs::create_directories(skills_root());
  }
  const fs::path& root() const { return tmp_.path(); }
  fs::path vault() const { return tmp_ / "vault"; }
  fs::path config_path() const { return tmp_ / "config" / "config.json"; }
  fs::path skills_root() const { return tmp_ / "skills"; }

  OnboardingConfig config(fs::path claude_binary = "/usr/bin/true") const {
    return OnboardingConfig{std::move(claude_binary), vault(), "Ada", std::nullopt, std::nullopt};
  }
  // Saves a configuration to the settings file.
  void configure(const OnboardingConfig& config) const { write_config(config, config_path()); }
  void configure() const { configure(config()); }

  ServiceOptions options() const {
    ServiceOptions o;
    o.config_path = config_path();
    o.skills_root = skills_root();
    o.permission_mcp_command = {operator_binary().string(), "--permission-mcp"};
    return o;
  }

  // The knowledge repository at its place in the vault
  // (_system/repos/quillstone), where start-up finds it.
  fs::path add_knowledge_repo() const {
    const fs::path at = vault() / "_system" / "repos" / "quillstone";
    nalto::testing::VaultFixture::make_knowledge_repo(at);
    return at;
  }

  // projects/<slug>/index.md on phase `phase`.
  fs::path make_project(const std::string& slug, const std::string& phase = "stg::01-intake",
                        std::optional<std::string> ref = std::nullopt) const {
    create_project(vault(), slug, "Client " + slug, phase, ref);
    return vault() / "projects" / slug;
  }

 private:
  nalto::testing::TempDir tmp_;
};

// The stand-in CLI (tests/tools/fake_claude.py) as `<dir>/claude`. With
// `steps`, every run follows that script; without, a run does what the
// prompt asks (writes the draft, uses the tools a FAKE_CLAUDE_USE_TOOL line
// names). Conversations are kept under `<dir>/state`; when `record` is
// given, each run's arguments are appended there.
inline fs::path install_fake_claude(const fs::path& dir, const std::optional<Json>& steps = std::nullopt,
                                    const std::optional<fs::path>& record = std::nullopt) {
  fs::create_directories(dir);
  std::string script = "#!/bin/sh\nexport FAKE_CLAUDE_STATE_DIR='" + (dir / "state").string() + "'\n";
  if (steps) {
    nalto::testing::write_text(dir / "script.json", steps->dump());
    script += "export FAKE_CLAUDE_SCRIPT='" + (dir / "script.json").string() + "'\n";
  }
  if (record) script += "export FAKE_CLAUDE_RECORD='" + record->string() + "'\n";
  script += "exec /usr/bin/python3 '" + (tools_dir() / "fake_claude.py").string() + "' \"$@\"\n";
  const fs::path bin = dir / "claude";
  nalto::testing::write_text(bin, script);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return bin;
}

// Workflow `intake` ("Client intake") of three stages:
//   stg::01-intake  output intake.md; its prompt asks the stand-in CLI to
//                   use Bash (a permission prompt) when `with_tool`
//   stg::02-review  a gate reading intake.md, output review.md
//   stg::03-draft   output draft.md
inline Workflow intake_workflow(bool with_tool = true) {
  auto stage = [](std::string name, std::string prompt, std::vector<std::string> outputs) {
    Stage s;
    s.name = std::move(name);
    s.goal = "Goal of " + s.name;
    s.prompt = std::move(prompt);
    s.artifact_outputs = std::move(outputs);
    return s;
  };
  Workflow wf;
  wf.id = "intake";
  wf.name = "Client intake";
  wf.created = Date{2025, 1, 2};
  wf.updated = DateTime{Date{2025, 1, 3}, 9, 0, 0, 0, std::nullopt};
  Stage intake = stage("Intake", std::string("Summarise the intake call for {{ inputs.client_name }}.") +
                                     (with_tool ? "\nFAKE_CLAUDE_USE_TOOL Bash {\"command\": \"ls\"}" : ""),
                       {"intake.md"});
  intake.operator_inputs = {OperatorInput{"", "client_name", "Client name", "short_text", true, {}}};
  Stage review = stage("Review", "Review the intake.", {"review.md"});
  review.gate = true;
  review.artifact_inputs = {"intake.md"};
  wf.stages = {intake, review, stage("Draft", "Draft the proposal.", {"draft.md"})};
  return wf;
}

// Saves `wf` as the draft of its folder and publishes it; returns the version.
inline std::string publish_workflow(const fs::path& vault, const Workflow& wf) {
  save_workflow(vault, wf);
  return publish(vault / "workflows" / wf.id);
}

// Records the frames a producer writes. `connected` can be switched off to play a
// departed client; `gate`, when closed, holds every write until opened.
class RecordingSink : public http::StreamSink {
 public:
  bool write(std::string_view data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return gate_open_ || !connected_; });
    if (!connected_) return false;
    // A write may carry several frames (queued frames go out together), or
    // in principle part of one: record whole frames.
    pending_.append(data);
    for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
      writes_.push_back(pending_.substr(0, end + 2));
      pending_.erase(0, end + 2);
    }
    cv_.notify_all();
    return true;
  }
  bool connected() override {
    std::lock_guard lock(mu_);
    return connected_;
  }
  void disconnect() {
    std::lock_guard lock(mu_);
    connected_ = false;
    cv_.notify_all();
  }
  void set_gate(bool open) {
    std::lock_guard lock(mu_);
    gate_open_ = open;
    cv_.notify_all();
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  bool wait_writes(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return writes_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;  // whole frames, in order
  std::string pending_;              // the start of a frame not yet complete
  bool connected_ = true;
  bool gate_open_ = true;
};

// Splits a stream body into its frames ("data: ...\n\n" each); a partial
// last frame is left out.
inline std::vector<std::string> split_frames(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = body.find("\n\n", start);
    if (end == std::string::npos) break;
    out.push_back(body.substr(start, end + 2 - start));
    start = end + 2;
  }
  return out;
}

// The event object of a frame.
inline Json frame_event(const std::string& frame) {
  EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
  return Json::parse(frame.substr(6));
}

// Reads one streamed response over real HTTP on a thread of its own.
class StreamClient {
 public:
  StreamClient(int port, std::string method, std::string path, std::string body = "") {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(120, 0);
    client_->set_keep_alive(false);
    thread_ = std::thread([this, method = std::move(method), path = std::move(path), body = std::move(body)] {
      httplib::Request req;
      req.method = method;
      req.path = path;
      if (!body.empty()) {
        req.body = body;
        req.set_header("Content-Type", "application/json");
      }
      req.response_handler = [this](const httplib::Response& res) {
        std::lock_guard lock(mu_);
        status_ = res.status;
        content_type_ = res.get_header_value("Content-Type");
        headers_ = res.headers;
        cv_.notify_all();
        return true;
      };
      req.content_receiver = [this](const char* data, size_t n, uint64_t, uint64_t) {
        std::lock_guard lock(mu_);
        body_.append(data, n);
        cv_.notify_all();
        return true;
      };
      auto res = client_->send(req);
      std::lock_guard lock(mu_);
      if (res && status_ == 0) status_ = res->status;
      if (res && body_.empty()) body_ = res->body;
      finished_ = true;
      cv_.notify_all();
    });
  }
  ~StreamClient() { stop(); }

  // Waits until the response has begun (status known).
  int wait_status(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return status_ != 0 || finished_; });
    return status_;
  }
  bool wait_frames(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return split_frames(body_).size() >= n || finished_; }) &&
           split_frames(body_).size() >= n;
  }
  bool wait_finished(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_; });
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mu_);
    return split_frames(body_);
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string content_type() const {
    std::lock_guard lock(mu_);
    return content_type_;
  }
  // A header of the answer; empty when it has none (or has not begun).
  std::string header(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Closes the connection (the client goes away) and joins the thread.
  void stop() {
    if (!thread_.joinable()) return;
    // A stop that lands before the request is under way closes nothing, so
    // repeat it until the request has ended.
    while (!wait_finished(50ms)) client_->stop();
    thread_.join();
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  httplib::Headers headers_;
  std::string content_type_;
  std::string body_;
  bool finished_ = false;
};

// Polls `cond` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Whether the process runs: it exists and is not a zombie left to its reaper.
inline bool process_running(pid_t pid) {
  std::string stat;
  try {
    stat = nalto::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  const auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.substr(close_paren + 2, 1) != "Z";
}

// The pids of the stand-in CLI's runs, from its record file.
inline std::vector<pid_t> recorded_cli_pids(const fs::path& record) {
  std::vector<pid_t> out;
  std::error_code ec;
  if (!fs::exists(record, ec)) return out;
  std::istringstream lines(nalto::testing::read_text(record));
  for (std::string line; std::getline(lines, line);) {
    const auto entry = parse_json(line);
    if (entry && entry->is_object() && entry->value("event", std::string()) == "start") {
      out.push_back(entry->value("pid", -1));
    }
  }
  return out;
}

}  // namespace nalto::op::testing
