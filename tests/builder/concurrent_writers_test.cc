// Several writers of one workflow at once, in three processes over one
// shared folder: this test's own builder service, a builder executable and
// an operator executable (both applications publish).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "builder_fixture.h"
#include "http/startup.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::builder {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// An executable of this build serving on `port`, its standard error written
// to `log`; stopped and reaped at the end.
class Service {
 public:
  Service(const std::string& program, const std::map<std::string, std::string>& env, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      const std::string exe = std::string(NALTO_BIN_DIR) + "/" + program;
      ::execl(exe.c_str(), exe.c_str(), "--headless", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Service() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

// The draft that client `client` saves in round `round`: stage names of its
// own, so that a file of another draft in a version shows.
Json draft_body(int client, int round) {
  Json stages = Json::array();
  for (int i = 0; i <= client % 3; ++i) {
    const std::string name = "c" + std::to_string(client) + " r" + std::to_string(round) + " s" + std::to_string(i);
    stages.push_back({{"id", "x"}, {"name", name}, {"prompt", "Prompt of " + name + "."}});
  }
  return {{"id", "spec"},
          {"name", "Spec"},
          {"created", "2025-03-01T09:15:02"},
          {"updated", "2025-03-01T09:15:02"},
          {"stages", stages}};
}

// Which draft the version folder holds, file for file: its stages/ holds
// exactly that draft's files, each as the writer writes it, and its index
// names them. Nothing when it is no one draft.
std::optional<size_t> draft_in(const fs::path& version_dir, const std::vector<Workflow>& drafts) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(version_dir / "stages")) files.insert(e.path().filename().string());
  for (size_t d = 0; d < drafts.size(); ++d) {
    const auto names = detail::stage_file_names(drafts[d]);
    if (files != std::set<std::string>(names.begin(), names.end())) continue;
    bool same = true;
    for (size_t i = 0; i < names.size(); ++i) {
      same = same && read_text(version_dir / "stages" / names[i]) == detail::render_stage_file(drafts[d].stages[i]);
    }
    const Workflow loaded = load_workflow(version_dir);
    if (same && detail::stage_file_names(loaded) == names) return d;
  }
  return std::nullopt;
}

// 20 clients, two rounds each: save a draft of its own through one of the
// two builders, then publish through one of the three services. No save
// fails and each answers its own draft; every version answered exists and
// holds one whole saved draft; no two versions hold the same draft; the
// versions are numbered without gaps and nothing is left behind.
TEST_F(BuilderTest, ConcurrentSavesAndPublishesFromThreeProcessesKeepEveryVersionWhole) {
  configure();
  const fs::path claude = tmp_ / "bin" / "claude";
  write_text(claude, "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
  fs::permissions(claude, fs::perms::owner_all);
  const fs::path operator_home = tmp_ / "operator-home";
  write_text(
      operator_home / ".config/workflow-operator/config.json",
      Json({{"claude_binary", claude.string()}, {"vault_root", shared().string()}, {"display_name", "Ada"}}).dump());
  const int builder_port = http::free_loopback_port();
  const int operator_port = http::free_loopback_port();
  Service builder("workflow-builder",
                  {{"HOME", home().string()},
                   {kEnvVar, shared().string()},
                   {"WORKFLOW_BUILDER_API_PORT", std::to_string(builder_port)}},
                  tmp_ / "builder.log");
  Service op("workflow-operator",
             {{"HOME", operator_home.string()}, {"WORKFLOW_OPERATOR_API_PORT", std::to_string(operator_port)}},
             tmp_ / "operator.log");
  ASSERT_NO_THROW(http::wait_for_server(builder_port, 20.0));
  ASSERT_NO_THROW(http::wait_for_server(operator_port, 20.0));
  ASSERT_EQ(server().put_json("/api/workflows/spec", draft_body(0, 0))->status, 200);

  constexpr int kClients = 20;
  constexpr int kRounds = 2;
  const std::vector<int> save_ports = {server().port(), builder_port};
  const std::vector<int> publish_ports = {server().port(), builder_port, operator_port};
  std::mutex mu;
  std::vector<std::string> faults;           // guarded by mu
  std::multiset<std::string> versions_told;  // guarded by mu
  const auto fault = [&](const std::string& what, int c, const httplib::Result& res) {
    std::lock_guard lock(mu);
    faults.push_back(what + " of client " + std::to_string(c) + ": " + (res ? res->body.substr(0, 300) : "no answer"));
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        httplib::Client saver("127.0.0.1", save_ports[(c + r) % 2]);
        saver.set_read_timeout(60);
        const Json body = draft_body(c, r);
        auto saved = saver.Put("/api/workflows/spec", body.dump(), "application/json");
        if (!saved || saved->status != 200) {
          fault("save", c, saved);
          continue;
        }
        Json names = Json::array();
        const Json answer = Json::parse(saved->body);
        for (const auto& stage : answer["stages"]) names.push_back(stage["name"]);
        Json sent = Json::array();
        for (const auto& stage : body["stages"]) sent.push_back(stage["name"]);
        if (names != sent) fault("the answer to the save", c, saved);

        httplib::Client publisher("127.0.0.1", publish_ports[(c + r) % 3]);
        publisher.set_read_timeout(60);
        auto published = publisher.Post("/api/workflows/spec/publish");
        if (!published || published->status != 200) {
          fault("publish", c, published);
          continue;
        }
        std::lock_guard lock(mu);
        versions_told.insert(Json::parse(published->body)["version"].get<std::string>());
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(faults, std::vector<std::string>{});

  std::vector<Workflow> drafts;
  for (int c = 0; c < kClients; ++c)
    for (int r = 0; r < kRounds; ++r) drafts.push_back(workflow_from_json(draft_body(c, r)));
  const fs::path wf_dir = shared() / "workflows/spec";
  const auto listed = list_versions(wf_dir);
  std::vector<std::string> numbered;
  for (size_t n = 1; n <= listed.size(); ++n) numbered.push_back("v" + std::to_string(n));
  EXPECT_EQ(listed, numbered);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(versions_told.begin(), versions_told.end()));
  std::set<size_t> drafts_seen;
  for (const auto& version : listed) {
    SCOPED_TRACE(version);
    const auto d = draft_in(wf_dir / "versions" / version, drafts);
    ASSERT_TRUE(d) << "not one saved draft";
    EXPECT_TRUE(drafts_seen.insert(*d).second) << "a draft published twice";
  }
  for (const fs::path& dir : {wf_dir, wf_dir / "stages", wf_dir / "versions"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    }
  }
}

}  // namespace
}  // namespace nalto::builder
