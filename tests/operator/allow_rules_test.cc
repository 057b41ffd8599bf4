// Allows that outlive one prompt: the matching rules as a table, the rule
// file's reading and writing, and the whole path with the stand-in CLI and
// the real relay server: an "Allow for this run" answer covers the same
// command later in the run, a project rule covers matching commands of any
// run, every automatic answer is in the transcript with its rule, and an
// unusable rule file allows nothing.
#include "operator/src/allow_rules.h"

#include <gtest/gtest.h>

#include "core/fs_util.h"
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
                  {"problem", nullptr}}));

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

}  // namespace
}  // namespace nalto::op
