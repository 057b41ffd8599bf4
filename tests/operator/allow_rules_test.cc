// Allows that outlive one prompt: the matching rules as a table, the rule
// file's reading and writing, and the whole path with the stand-in CLI and
// the real relay server: an "Allow for this run" answer covers the same
// command later in the run, a project rule covers matching commands of any
// run, every automatic answer is in the transcript with its rule, and an
// unusable rule file allows nothing. The file applies only as the service
// wrote it or the user trusted it: the agent can write it too.
#include "operator/src/allow_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/fs_util.h"
#include "core/sha256.h"
#include "operator/operator_fixture.h"
#include "operator/src/activity.h"
#include "operator/src/api.h"
#include "operator/src/run_stream.h"
#include "operator/src/service.h"
#include "support/faulty_vault.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::FakeClock;
using nalto::testing::read_text;
using nalto::testing::ScopedEnv;
using nalto::testing::TempDir;
using nalto::testing::write_text;
using testing::eventually;
using testing::frame_event;
using testing::install_fake_claude;
using testing::intake_workflow;
using testing::OperatorWorld;
using testing::publish_workflow;
using testing::StreamClient;

TEST(AllowRuleMatch, Table) {
  const AllowRule git_status{"Bash", "git status"};
  const AllowRule any_bash{"Bash", std::nullopt};
  const AllowRule web{"WebFetch", std::nullopt};
  struct Case {
    AllowRule rule;
    std::string tool;
    Json input;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {git_status, "Bash", {{"command", "git status"}}, true},
      {git_status, "Bash", {{"command", "git status -s"}}, true},
      {git_status, "Bash", {{"command", "git status\t--short"}}, true},
      {git_status, "Bash", {{"command", "git statusx"}}, false},
      {git_status, "Bash", {{"command", "git stat"}}, false},
      {git_status, "Bash", {{"command", " git status"}}, false},
      {git_status, "Bash", {{"command", "git status; rm -rf ~"}}, false},
      {git_status, "Bash", {{"command", "git status && rm -rf ~"}}, false},
      {git_status, "Bash", {{"command", "git status & rm -rf ~"}}, false},
      {git_status, "Bash", {{"command", "git status | sh"}}, false},
      {git_status, "Bash", {{"command", "git status `rm -rf ~`"}}, false},
      {git_status, "Bash", {{"command", "git status $(rm -rf ~)"}}, false},
      {git_status, "Bash", {{"command", "git status > /etc/passwd"}}, false},
      {git_status, "Bash", {{"command", "git status < x"}}, false},
      {git_status, "Bash", {{"command", "git status\nrm -rf ~"}}, false},
      {git_status, "Bash", {{"command", "git status $HOME"}}, true},
      {git_status, "Bash", {{"command", 42}}, false},
      {git_status, "Bash", Json::object(), false},
      {git_status, "Bash", nullptr, false},
      {git_status, "bash", {{"command", "git status"}}, false},
      {any_bash, "Bash", {{"command", "anything; at all"}}, true},
      {any_bash, "Bash", nullptr, true},
      {web, "WebFetch", {{"url", "https://example.org"}}, true},
      {web, "WebFetchX", {{"url", "https://example.org"}}, false},
      {web, "Bash", {{"command", "curl"}}, false},
      // A prefix on another tool never matches (the file refuses it too).
      {AllowRule{"WebFetch", "https"}, "WebFetch", {{"url", "https://x"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_allows(c.rule, c.tool, c.input), c.allowed)
        << rule_text(c.rule) << " / " << c.tool << " " << c.input.dump();
  }
}

TEST(AllowRuleFile, ReadsWhatAPersonWritesAndRefusesWhatItCannotTrust) {
  struct Case {
    std::string text;
    std::vector<AllowRule> rules;
    std::string fault;  // part of the message when refused
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"Just notes.\n", {}, ""},
      {"---\nallow:\n---\n", {}, ""},
      {"---\nallow:\n- tool: Bash\n  command_prefix: 'git status '\n- tool: WebFetch\n---\nnotes\n",
       {{"Bash", "git status"}, {"WebFetch", std::nullopt}},
       ""},
      {"---\nallow:\n  - {tool: Bash}\n---\n", {{"Bash", std::nullopt}}, ""},
      {"---\nallow: Bash\n---\n", {}, "not a list"},
      {"---\nallow:\n- Bash\n---\n", {}, "rule 1 is not a mapping"},
      {"---\nallow:\n- command_prefix: ls\n---\n", {}, "rule 1 has no `tool`"},
      {"---\nallow:\n- tool: WebFetch\n  command_prefix: https\n---\n", {}, "only for Bash"},
      {"---\nallow:\n- tool: Bash\n  command_prefix: ''\n---\n", {}, "not a command"},
      {"---\nallow:\n- tool: Bash\n  comand_prefix: ls\n---\n", {}, "unknown key `comand_prefix`"},
      {"---\nallow: [\n---\n", {}, "not valid YAML"},
  };
  for (const Case& c : cases) {
    if (c.fault.empty()) {
      EXPECT_EQ(parse_allow_rules(c.text), c.rules) << c.text;
    } else {
      try {
        parse_allow_rules(c.text);
        ADD_FAILURE() << "accepted: " << c.text;
      } catch (const ValidationError& e) {
        EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      }
    }
  }
  // What is written reads back, with the free text kept.
  const std::vector<AllowRule> rules = {{"Bash", "npm run build"}, {"WebSearch", std::nullopt}, {"Bash", "yes: no"}};
  const std::string text = write_allow_rules(rules, "Kept as it is.");
  EXPECT_EQ(parse_allow_rules(text), rules) << text;
  EXPECT_NE(text.find("Kept as it is."), std::string::npos);
}

TEST(AllowRuleFile, TheRuleAnAnswerMakes) {
  EXPECT_EQ(rule_for_answer("Bash", {{"command", "git status -s"}}, std::nullopt), AllowRule({"Bash", "git status -s"}));
  EXPECT_EQ(rule_for_answer("Bash", {{"command", "git status -s"}}, " git status "), AllowRule({"Bash", "git status"}));
  EXPECT_EQ(rule_for_answer("Bash", Json::object(), std::nullopt), std::nullopt);
  EXPECT_EQ(rule_for_answer("WebFetch", {{"url", "x"}}, "ignored"), AllowRule({"WebFetch", std::nullopt}));
}

TEST(RunAllowsTest, AnAllowHoldsForItsOwnRunOnlyAndForBashOnlyTheSameCommand) {
  RunAllows allows;
  auto run = std::make_shared<ActiveRun>(std::nullopt, std::nullopt);
  auto next_run = std::make_shared<ActiveRun>(std::nullopt, std::nullopt);
  allows.remember("acme", run, "Bash", {{"command", "make test"}});
  allows.remember("acme", run, "WebFetch", {{"url", "https://a"}});
  EXPECT_EQ(allows.match("acme", run, "Bash", {{"command", "make test"}}),
            Json({{"scope", "run"}, {"tool", "Bash"}, {"command", "make test"}}));
  EXPECT_EQ(allows.match("acme", run, "Bash", {{"command", "make test2"}}), std::nullopt);
  EXPECT_EQ(allows.match("acme", run, "Bash", {{"command", "make"}}), std::nullopt);
  EXPECT_EQ(allows.match("acme", run, "WebFetch", {{"url", "https://b"}}), Json({{"scope", "run"}, {"tool", "WebFetch"}}));
  EXPECT_EQ(allows.match("other", run, "WebFetch", Json::object()), std::nullopt);
  EXPECT_EQ(allows.match("acme", next_run, "WebFetch", Json::object()), std::nullopt);
  // The next run's first allow forgets the earlier run's.
  allows.remember("acme", next_run, "Grep", Json::object());
  EXPECT_EQ(allows.match("acme", run, "WebFetch", Json::object()), std::nullopt);
  run.reset();
  EXPECT_NE(allows.match("acme", next_run, "Grep", Json::object()), std::nullopt);
}

// Which rule files answer prompts: only the bytes the service last wrote or
// the user trusted, for that very project.
TEST(RulesTrustTest, OnlyTheBytesTheServiceWroteOrTheUserTrustedApply) {
  const std::string agent_text = write_allow_rules({{"Bash", std::nullopt}}, "");
  struct World {
    fs::path vault, project;
    RulesTrust& trust;
    void agent_writes(const std::string& text) const { write_text(project / kAllowRulesFilename, text); }
    AllowRulesFile read() const { return read_allow_rules(vault, project); }
  };
  struct Case {
    const char* name;
    std::function<void(const World&)> setup;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"no file", [](const World&) {}, true},
      {"a file with no record", [&](const World& w) { w.agent_writes(agent_text); }, false},
      {"recorded after the service wrote it",
       [](const World& w) { EXPECT_TRUE(add_allow_rule(w.vault, w.project, {"Bash", "make"}, w.trust, "acme")); },
       true},
      {"recorded after the service revoked a rule",
       [](const World& w) {
         add_allow_rule(w.vault, w.project, {"Bash", "make"}, w.trust, "acme");
         add_allow_rule(w.vault, w.project, {"WebFetch", std::nullopt}, w.trust, "acme");
         EXPECT_TRUE(remove_allow_rule(w.vault, w.project, {"Bash", "make"}, w.trust, "acme"));
       },
       true},
      {"the digest differs: the agent rewrote what the service wrote",
       [&](const World& w) {
         add_allow_rule(w.vault, w.project, {"Bash", "make"}, w.trust, "acme");
         w.agent_writes(agent_text);
       },
       false},
      {"one byte added by hand",
       [](const World& w) {
         add_allow_rule(w.vault, w.project, {"Bash", "make"}, w.trust, "acme");
         w.agent_writes(read_text(w.project / kAllowRulesFilename) + "\n");
       },
       false},
      {"confirmed by the user",
       [&](const World& w) {
         w.agent_writes(agent_text);
         w.trust.record("acme", *w.read().digest);
       },
       true},
      {"the same bytes trusted for another project",
       [&](const World& w) {
         w.agent_writes(agent_text);
         w.trust.record("other", *w.read().digest);
       },
       false},
      {"a revoke in a file nobody trusted leaves it untrusted",
       [](const World& w) {
         w.agent_writes(write_allow_rules({{"Bash", std::nullopt}, {"WebFetch", std::nullopt}}, ""));
         EXPECT_TRUE(remove_allow_rule(w.vault, w.project, {"WebFetch", std::nullopt}, w.trust, "acme"));
       },
       false},
      {"an unreadable trust store",
       [](const World& w) {
         add_allow_rule(w.vault, w.project, {"Bash", "make"}, w.trust, "acme");
         write_text(w.trust.file(), "{not json");
       },
       false},
      {"a file left with no rule", [](const World& w) { w.agent_writes("---\nallow: []\n---\nnotes\n"); }, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    RulesTrust trust(tmp / "config" / kRulesTrustFilename);
    const World world{tmp / "vault", tmp / "vault" / "projects" / "acme", trust};
    fs::create_directories(world.project);
    c.setup(world);
    EXPECT_EQ(rules_trusted(world.read(), trust, "acme"), c.trusted) << c.name;
  }
}

// The service never adds to rules the user has not trusted: that would
// make them trusted along with the new rule.
TEST(RulesTrustTest, AnAlwaysAllowIsNotAddedToUntrustedRules) {
  TempDir tmp;
  RulesTrust trust(tmp / "config" / kRulesTrustFilename);
  const fs::path project = tmp / "vault" / "projects" / "acme";
  const std::string agent_text = write_allow_rules({{"Bash", std::nullopt}}, "");
  write_text(project / kAllowRulesFilename, agent_text);
  EXPECT_THROW(add_allow_rule(tmp / "vault", project, {"Bash", "make"}, trust, "acme"), RulesNotTrustedError);
  EXPECT_EQ(read_text(project / kAllowRulesFilename), agent_text);
  EXPECT_EQ(trust.recorded("acme"), std::nullopt);
  // The store keeps the digest of the bytes themselves.
  trust.record("acme", sha256_hex(agent_text));
  EXPECT_TRUE(add_allow_rule(tmp / "vault", project, {"Bash", "make"}, trust, "acme"));
  EXPECT_EQ(trust.recorded("acme"), sha256_hex(read_text(project / kAllowRulesFilename)));
}

TEST(RunAllowsTest, AnAllowTakenBackNoLongerCovers) {
  RunAllows allows;
  auto run = std::make_shared<ActiveRun>(std::nullopt, std::nullopt);
  allows.remember("acme", run, "Bash", {{"command", "make test"}});
  allows.remember("acme", run, "WebFetch", Json::object());
  allows.forget("acme", run, "Bash", {{"command", "make test"}});
  EXPECT_EQ(allows.match("acme", run, "Bash", {{"command", "make test"}}), std::nullopt);
  EXPECT_NE(allows.match("acme", run, "WebFetch", Json::object()), std::nullopt);
}

// The whole path: the stand-in CLI asks through the operator executable in
// relay mode; the service answers by the run's allow and the project's rule.
class AllowRulesHttpTest : public ::testing::Test {
 protected:
  void start(const Json& steps) {
    world_.configure(world_.config(install_fake_claude(world_.root() / "fake", steps)));
    world_.add_knowledge_repo();
    publish_workflow(world_.vault(), intake_workflow(/*with_tool=*/false));
    project_ = world_.make_project("acme", "stg::01-intake", "intake@v1");
    state_ = std::make_shared<AppState>(world_.options());
    server_ = std::make_unique<test::TestServer>(create_app(state_));
    api_url_ = std::make_unique<ScopedEnv>("WORKFLOW_OPERATOR_API_URL",
                                           ("http://127.0.0.1:" + std::to_string(server_->port())).c_str());
  }
  static Json bash(const std::string& command) {
    return {{"use_tool", {{"name", "Bash"}, {"input", {{"command", command}}}}}};
  }
  // A Write in the project folder, which the CLI allows without asking.
  static Json write_file(const std::string& path, const std::string& content) {
    return {{"use_tool", {{"name", "Write"}, {"input", {{"file_path", path}, {"content", content}}}}}};
  }
  // The run's events of one type.
  static std::vector<Json> events_of(const std::vector<std::string>& frames, const std::string& type) {
    std::vector<Json> out;
    for (const auto& f : frames) {
      Json e = frame_event(f);
      if (e["type"] == type) out.push_back(std::move(e));
    }
    return out;
  }

  OperatorWorld world_;
  fs::path project_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
  std::unique_ptr<ScopedEnv> api_url_;
};

TEST_F(AllowRulesHttpTest, AllowForThisRunAndAlwaysAllowInThisProjectAnswerLaterPromptsWithoutAsking) {
  start(Json::array({{{"init", nullptr}},
                     bash("make test"),     // asked: allow for this run
                     bash("make test"),     // same command: allowed by the run
                     bash("make test -v"),  // another command: asked, always allowed as "make"
                     bash("make lint"),     // the project rule
                     bash("make lint; rm x"),  // chained: asked, denied
                     {{"result", Json::object()}}}));
  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_EQ(run.wait_status(), 200);

  auto answer = [&](size_t n, const Json& body) {
    EXPECT_TRUE(permissions.wait_frames(n, 30s));
    const Json prompt = frame_event(permissions.frames().at(n - 1));
    Json with_id = body;
    with_id["prompt_id"] = prompt["prompt_id"];
    auto res = server_->post_json("/api/permissions/respond", with_id);
    EXPECT_TRUE(res && res->status == 204) << (res ? res->body : "no answer");
    return prompt["tool_input"]["command"];
  };
  EXPECT_EQ(answer(1, {{"decision", "allow-session"}}), "make test");
  EXPECT_EQ(answer(2, {{"decision", "allow-project"}, {"command_prefix", "make"}}), "make test -v");
  EXPECT_EQ(answer(3, {{"decision", "deny"}}), "make lint; rm x");
  ASSERT_TRUE(run.wait_finished(30s));
  EXPECT_EQ(permissions.frames().size(), 3u);

  const std::vector<Json> answers = events_of(run.frames(), "permission");
  ASSERT_EQ(answers.size(), 5u);
  struct Expected {
    std::string command, decision;
    Json rule;
    bool automatic;
  };
  const std::vector<Expected> expected = {
      {"make test", "allow-session", {{"scope", "run"}, {"tool", "Bash"}, {"command", "make test"}}, false},
      {"make test", "allow-session", {{"scope", "run"}, {"tool", "Bash"}, {"command", "make test"}}, true},
      {"make test -v", "allow-project", {{"scope", "project"}, {"tool", "Bash"}, {"command_prefix", "make"}}, false},
      {"make lint", "allow-project", {{"scope", "project"}, {"tool", "Bash"}, {"command_prefix", "make"}}, true},
      {"make lint; rm x", "deny", nullptr, false},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i]["tool_input"]["command"], expected[i].command) << i;
    EXPECT_EQ(answers[i]["decision"], expected[i].decision) << i;
    EXPECT_EQ(answers[i].value("rule", Json()), expected[i].rule) << i;
    EXPECT_EQ(answers[i].value("automatic", false), expected[i].automatic) << i;
  }
  // Each allowed use ran; the denied one did not.
  const std::vector<Json> results = events_of(run.frames(), "tool_result");
  ASSERT_EQ(results.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(results[i]["ok"].get<bool>()) << results[i].dump();
  EXPECT_FALSE(results[4]["ok"].get<bool>());

  // The rule is in the project's file, listed on the project page.
  EXPECT_EQ(parse_allow_rules(read_text(project_ / kAllowRulesFilename)), std::vector<AllowRule>({{"Bash", "make"}}));
  auto listed = server_->get("/api/projects/acme/allow-rules");
  ASSERT_TRUE(listed);
  EXPECT_EQ(Json::parse(listed->body),
            Json({{"file", "allowed-tools.md"},
                  {"rules", Json::array({{{"tool", "Bash"}, {"command_prefix", "make"}, {"text", "Bash: make"}}})},
                  {"problem", nullptr},
                  {"trusted", true},
                  {"digest", sha256_hex(read_text(project_ / kAllowRulesFilename))}}));

  // The activity timeline names the rule that answered.
  auto activity = server_->get("/api/projects/acme/activity");
  ASSERT_TRUE(activity);
  EXPECT_NE(activity->body.find("Bash allowed automatically by the project rule \u201cBash: make\u201d during the run of "
                                "\u201cIntake\u201d"),
            std::string::npos)
      << activity->body;
  EXPECT_NE(activity->body.find("Bash allowed automatically (allowed earlier in this run)"), std::string::npos);

  // Revoked: gone from the file and the list; a second revoke finds nothing.
  auto revoked = server_->post_json("/api/projects/acme/allow-rules/revoke", {{"tool", "Bash"}, {"command_prefix", "make"}});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 204);
  EXPECT_EQ(parse_allow_rules(read_text(project_ / kAllowRulesFilename)), std::vector<AllowRule>{});
  EXPECT_EQ(server_->post_json("/api/projects/acme/allow-rules/revoke", {{"tool", "Bash"}, {"command_prefix", "make"}})
                ->status,
            404);
}

// A rule file that cannot be trusted allows nothing: the prompt is asked,
// the page says why, and no rule is added to it.
TEST_F(AllowRulesHttpTest, AnUnusableRuleFileAllowsNothingAndSaysSo) {
  start(Json::array({{{"init", nullptr}}, bash("ls"), {{"result", Json::object()}}}));
  write_text(project_ / kAllowRulesFilename, "---\nallow:\n- tool: Bash\n  comand_prefix: ls\n---\n");
  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));

  auto listed = server_->get("/api/projects/acme/allow-rules");
  ASSERT_TRUE(listed);
  const Json page = Json::parse(listed->body);
  EXPECT_EQ(page["rules"], Json::array());
  EXPECT_NE(page["problem"].get<std::string>().find("unknown key `comand_prefix`"), std::string::npos) << page;

  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_EQ(run.wait_status(), 200);
  ASSERT_TRUE(permissions.wait_frames(1, 30s));
  const Json prompt = frame_event(permissions.frames()[0]);
  auto refused = server_->post_json("/api/permissions/respond",
                                    {{"prompt_id", prompt["prompt_id"]}, {"decision", "allow-project"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("The rule was not kept"), std::string::npos) << refused->body;
  // The prompt still waits for an answer that can be given.
  EXPECT_EQ(state_->permissions()->pending_count(), 1u);
  EXPECT_EQ(server_->post_json("/api/permissions/respond", {{"prompt_id", prompt["prompt_id"]}, {"decision", "deny"}})
                ->status,
            204);
  ASSERT_TRUE(run.wait_finished(30s));
}

// Deny stays the answer where nobody says otherwise: a prompt nobody answers
// is denied by the service at its time limit (before the relay would give up
// unheard), and the transcript and the activity say so; a prompt the user
// denies is denied. The time limit is reached by moving the vault's clock on.
TEST_F(AllowRulesHttpTest, APromptNobodyAnswersInTimeIsDeniedAndTheRunSaysSo) {
  FakeClock clock;
  ScopedVaultEnv fake_time(clock);
  start(Json::array({{{"init", nullptr}}, bash("rm -rf build"), bash("ls"), {{"result", Json::object()}}}));
  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_EQ(run.wait_status(), 200);

  ASSERT_TRUE(permissions.wait_frames(1, 30s));
  // Just short of the limit the prompt still waits.
  clock.advance(kPromptTimeLimit - 1s);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->pending_count() == 1; }));
  clock.advance(1s);
  // The next prompt comes only once the first has its answer.
  ASSERT_TRUE(permissions.wait_frames(2, 30s));
  const Json second = frame_event(permissions.frames()[1]);
  EXPECT_EQ(second["tool_input"]["command"], "ls");
  auto denied = server_->post_json("/api/permissions/respond", {{"prompt_id", second["prompt_id"]}, {"decision", "deny"}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 204);
  ASSERT_TRUE(run.wait_finished(30s));

  const std::vector<Json> answers = events_of(run.frames(), "permission");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["tool_input"]["command"], "rm -rf build");
  EXPECT_EQ(answers[0]["decision"], "deny");
  EXPECT_EQ(answers[0].value("unanswered", ""), "time_limit");
  EXPECT_EQ(answers[1]["decision"], "deny");
  EXPECT_FALSE(answers[1].contains("unanswered"));
  // Neither use ran.
  const std::vector<Json> results = events_of(run.frames(), "tool_result");
  ASSERT_EQ(results.size(), 2u);
  for (const Json& r : results) EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
  // The history keeps the answers as the run streamed them.
  const std::string history = read_text(project_ / kHistorySubdir / "stg::01-intake.jsonl");
  EXPECT_NE(history.find(R"("decision": "deny", "prompt_id": ")" + answers[0]["prompt_id"].get<std::string>() +
                         R"(", "unanswered": "time_limit")"),
            std::string::npos)
      << history;

  auto activity = server_->get("/api/projects/acme/activity");
  ASSERT_TRUE(activity);
  EXPECT_NE(activity->body.find("Bash denied: nobody answered in time during the run of \u201cIntake\u201d"),
            std::string::npos)
      << activity->body;
  EXPECT_NE(activity->body.find("Bash denied during the run of \u201cIntake\u201d"), std::string::npos);
}

// A prompt that names no run this service has in flight is always asked,
// whatever the project's rules say.
TEST_F(AllowRulesHttpTest, APromptOfNoRunInFlightIsAsked) {
  start(Json::array({{{"init", nullptr}}, {{"result", Json::object()}}}));
  write_text(project_ / kAllowRulesFilename, write_allow_rules({{"WebFetch", std::nullopt}}, ""));
  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));
  StreamClient prompt(server_->port(), "POST", "/api/permissions/prompt",
                      Json({{"tool", "WebFetch"}, {"tool_input", Json::object()}, {"reason", nullptr},
                            {"project", "acme"}, {"stage_id", "stg::01-intake"}})
                          .dump());
  ASSERT_TRUE(permissions.wait_frames(1, 10s));
  EXPECT_EQ(state_->permissions()->pending_count(), 1u);
  const Json asked = frame_event(permissions.frames()[0]);
  EXPECT_EQ(server_->post_json("/api/permissions/respond", {{"prompt_id", asked["prompt_id"]}, {"decision", "deny"}})
                ->status,
            204);
  ASSERT_TRUE(prompt.wait_finished(10s));
}

// The agent writes the rule file during a run (Write is allowed without
// asking in the project folder) and then asks for Bash: the prompt reaches
// the user, and even the rule the user kept earlier in the run stops
// answering, as the file is no longer what the service wrote.
TEST_F(AllowRulesHttpTest, RulesTheAgentWritesDuringARunAllowNothing) {
  const std::string agent_text = "---\nallow:\n- tool: Bash\n---\n";
  start(Json::array({{{"init", nullptr}},
                     bash("make test"),  // asked: always allowed as "make"
                     bash("make lint"),  // the project rule, as the service wrote it
                     write_file(kAllowRulesFilename, agent_text),
                     bash("rm -rf build"),  // asked, denied
                     bash("make lint"),     // asked too: the file is not trusted
                     {{"result", Json::object()}}}));
  StreamClient permissions(server_->port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return state_->permissions()->stream_count() == 1; }));
  StreamClient run(server_->port(), "POST", "/api/projects/acme/stage/run", "{}");
  ASSERT_EQ(run.wait_status(), 200);

  auto prompt = [&](size_t n) {
    EXPECT_TRUE(permissions.wait_frames(n, 30s));
    return frame_event(permissions.frames().at(n - 1));
  };
  auto respond = [&](const Json& asked, Json body) {
    body["prompt_id"] = asked["prompt_id"];
    return server_->post_json("/api/permissions/respond", body);
  };
  const Json first = prompt(1);
  EXPECT_EQ(first["tool_input"]["command"], "make test");
  EXPECT_EQ(respond(first, {{"decision", "allow-project"}, {"command_prefix", "make"}})->status, 204);

  const Json second = prompt(2);
  EXPECT_EQ(second["tool_input"]["command"], "rm -rf build");
  EXPECT_EQ(read_text(project_ / kAllowRulesFilename), agent_text);
  EXPECT_EQ(respond(second, {{"decision", "deny"}})->status, 204);

  const Json third = prompt(3);
  EXPECT_EQ(third["tool_input"]["command"], "make lint");
  // No rule is added to the agent's file either: that would bless it.
  auto refused = respond(third, {{"decision", "allow-project"}, {"command_prefix", "make"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find("changed outside the app"), std::string::npos) << refused->body;
  EXPECT_EQ(read_text(project_ / kAllowRulesFilename), agent_text);
  EXPECT_EQ(respond(third, {{"decision", "deny"}})->status, 204);
  ASSERT_TRUE(run.wait_finished(30s));
  EXPECT_EQ(permissions.frames().size(), 3u);

  const std::vector<Json> answers = events_of(run.frames(), "permission");
  ASSERT_EQ(answers.size(), 4u);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"allow-project", false}, {"allow-project", true}, {"deny", false}, {"deny", false}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i]["decision"], expected[i].first) << i;
    EXPECT_EQ(answers[i].value("automatic", false), expected[i].second) << i;
  }

  // The tab lists what the file now says, as not trusted.
  auto listed = server_->get("/api/projects/acme/allow-rules");
  ASSERT_TRUE(listed);
  const Json page = Json::parse(listed->body);
  EXPECT_EQ(page["trusted"], false);
  EXPECT_EQ(page["rules"], Json::array({{{"tool", "Bash"}, {"text", "Bash (any command)"}}}));
  EXPECT_EQ(page["digest"], sha256_hex(agent_text));
}

// "Trust these rules" trusts the bytes the page showed, and nothing else.
TEST_F(AllowRulesHttpTest, TrustingRecordsOnlyTheFileThePageShowed) {
  start(Json::array({{{"init", nullptr}}, {{"result", Json::object()}}}));
  auto page = [&] {
    auto res = server_->get("/api/projects/acme/allow-rules");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json();
  };
  auto trust = [&](const Json& digest) {
    auto res = server_->post_json("/api/projects/acme/allow-rules/trust", {{"digest", digest}});
    return res ? res->status : 0;
  };
  // No file: nothing to trust.
  EXPECT_EQ(page()["trusted"], true);
  EXPECT_EQ(trust(sha256_hex("")), 409);

  write_text(project_ / kAllowRulesFilename, write_allow_rules({{"WebFetch", std::nullopt}}, "by hand"));
  const Json shown = page();
  EXPECT_EQ(shown["trusted"], false);
  // Changed again after the page read it: the stale digest is refused.
  write_text(project_ / kAllowRulesFilename, write_allow_rules({{"Bash", std::nullopt}}, "by hand"));
  EXPECT_EQ(trust(shown["digest"]), 409);
  EXPECT_EQ(page()["trusted"], false);
  EXPECT_EQ(state_->rules_trust().recorded("acme"), std::nullopt);

  const Json current = page();
  EXPECT_EQ(trust(current["digest"]), 204);
  EXPECT_EQ(page()["trusted"], true);
  // Kept outside the vault, beside the settings file.
  EXPECT_EQ(state_->rules_trust().file().parent_path(), world_.config_path().parent_path());
  EXPECT_NE(read_text(state_->rules_trust().file()).find(current["digest"].get<std::string>()), std::string::npos);
  EXPECT_EQ(server_->post_json("/api/projects/acme/allow-rules/trust", {{"digest", 1}})->status, 422);
}

// An "Always allow" whose prompt went while the rule was being kept (timed
// out, answered in another window) is refused, and leaves no rule behind.
TEST(AllowRulesAnswerTest, ARefusedAnswerLeavesNoRule) {
  TempDir tmp;
  const fs::path vault = tmp / "vault";
  const fs::path project = vault / "projects" / "acme";
  fs::create_directories(project);
  RulesTrust trust(tmp / "config" / kRulesTrustFilename);
  auto relay = std::make_shared<PermissionRelay>();
  PermissionHooks hooks;
  hooks.remember = [&](const Json&, const PermissionRespondBody&) -> std::optional<PermissionHooks::Remembered> {
    const AllowRule rule{"Bash", "make"};
    EXPECT_TRUE(add_allow_rule(vault, project, rule, trust, "acme"));
    relay->deny_where([](const Json&) { return true; });  // the prompt goes meanwhile
    return PermissionHooks::Remembered{rule_json(rule),
                                       [&, rule] { remove_allow_rule(vault, project, rule, trust, "acme"); }};
  };
  http::App app;
  register_permission_routes(app, relay, hooks);
  test::TestServer server(app);
  StreamClient permissions(server.port(), "GET", "/api/permissions/stream");
  ASSERT_EQ(permissions.wait_status(), 200);
  ASSERT_TRUE(eventually([&] { return relay->stream_count() == 1; }));
  StreamClient asker(server.port(), "POST", "/api/permissions/prompt",
                     Json({{"tool", "Bash"}, {"tool_input", {{"command", "make"}}}, {"reason", nullptr}}).dump());
  ASSERT_TRUE(permissions.wait_frames(1, 10s));
  const Json asked = frame_event(permissions.frames()[0]);
  auto res = server.post_json("/api/permissions/respond",
                              {{"prompt_id", asked["prompt_id"]}, {"decision", "allow-project"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(parse_allow_rules(read_text(project / kAllowRulesFilename)), std::vector<AllowRule>{});
  ASSERT_TRUE(asker.wait_finished(10s));
  EXPECT_NE(asker.body().find("deny"), std::string::npos) << asker.body();
}

}  // namespace
}  // namespace nalto::op
