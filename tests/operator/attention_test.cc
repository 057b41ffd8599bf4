#include "operator/src/attention.h"

#include <gtest/gtest.h>

#include "core/fs_util.h"
#include "support/temp_dir.h"
#include "operator/operator_fixture.h"
#include "operator/src/run_journal.h"
#include "operator/src/run_stream.h"

namespace nalto::op {
namespace {

using nalto::testing::write_text;
using testing::intake_workflow;
using testing::OperatorWorld;
using testing::publish_workflow;

// What a page learns of a project's runs from the files alone: runs per
// stage and how the last ended, a run going, and the requests waiting in
// any operator (a marker counting only while its run's journal is there).
TEST(ProjectAttentionTest, RunsEndsAndWaitingRequestsAsTheFilesHoldThem) {
  OperatorWorld world;
  publish_workflow(world.vault(), intake_workflow(/*with_tool=*/false));
  const fs::path project = world.make_project("acme", "stg::01-intake", "intake@v1");
  const fs::path history = project / kHistorySubdir;
  fs::create_directories(history);
  write_text(history / "stg::01-intake.jsonl",
             "{\"type\": \"turn_complete\", \"stop_reason\": \"success\"}\n"
             "{\"type\": \"turn_failed\", \"exit_code\": 2, \"stderr_tail\": \"boom\"}\n");
  write_text(history / "stg::02-review.jsonl", "{\"type\": \"turn_complete\", \"stop_reason\": \"success\"}\n");
  // A run of the review going in another operator, asking; a marker of a
  // run of the intake that is over (its journal gone).
  const RunJournal journal(project, "stg::02-review", "other");
  const Json asking = {{"prompt_id", "p1"}, {"tool", "Bash"}, {"tool_input", {{"command", "ls"}}}, {"reason", nullptr},
                       {"project", "acme"}, {"stage_id", "stg::02-review"}};
  mark_waiting_prompt(world.vault(), asking, "other");
  Json stale = asking;
  stale["prompt_id"] = "p0";
  stale["stage_id"] = "stg::01-intake";
  mark_waiting_prompt(world.vault(), stale, "other");
  // A request of this operator: listed, marked as its own.
  Json mine = asking;
  mine["prompt_id"] = "p2";
  mark_waiting_prompt(world.vault(), mine, "self");

  const Json a = project_attention(world.vault(), "acme",
                                   {{"stg::01-intake", "Intake", false}, {"stg::02-review", "Review", true}}, "self");
  struct Expected {
    std::string stage_id;
    int runs;
    Json last;
    bool live;
    bool gate;
  };
  const std::vector<Expected> expected = {
      {"stg::01-intake", 2, "failed", false, false},
      {"stg::02-review", 1, "finished", true, true},
  };
  ASSERT_EQ(a["stages"].size(), expected.size()) << a;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json& s = a["stages"][i];
    EXPECT_EQ(s["stage_id"], expected[i].stage_id) << i;
    EXPECT_EQ(s["runs"], expected[i].runs) << i;
    EXPECT_EQ(s["last"], expected[i].last) << i;
    EXPECT_EQ(s["live"], expected[i].live) << i;
    EXPECT_EQ(s["gate"], expected[i].gate) << i;
    EXPECT_TRUE(s["ended_at_ms"].is_number_integer()) << i;
  }
  ASSERT_EQ(a["waiting"].size(), 2u) << a;
  std::map<std::string, bool> here;
  for (const Json& w : a["waiting"]) {
    here[w["prompt_id"].get<std::string>()] = w["here"].get<bool>();
    EXPECT_EQ(w["tool"], "Bash");
    EXPECT_FALSE(w.contains("instance"));
  }
  EXPECT_EQ(here, (std::map<std::string, bool>{{"p1", false}, {"p2", true}}));

  // Answered: the marker goes.
  clear_waiting_prompt(world.vault(), asking);
  EXPECT_FALSE(fs::exists(waiting_prompt_path(project, "stg::02-review", "p1")));
  EXPECT_EQ(project_attention(world.vault(), "acme", {}, "self")["waiting"].size(), 1u);
}

// A payload naming no run a marker could belong to leaves none.
TEST(ProjectAttentionTest, APromptOfNoProjectOrAForeignPathLeavesNoMarker) {
  OperatorWorld world;
  publish_workflow(world.vault(), intake_workflow(/*with_tool=*/false));
  const fs::path project = world.make_project("acme", "stg::01-intake", "intake@v1");
  fs::create_directories(project / kHistorySubdir);
  const std::vector<Json> payloads = {
      {{"prompt_id", "p1"}, {"tool", "Bash"}, {"project", nullptr}, {"stage_id", "stg::01-intake"}},
      {{"prompt_id", "p1"}, {"tool", "Bash"}, {"project", "../acme"}, {"stage_id", "stg::01-intake"}},
      {{"prompt_id", "p1"}, {"tool", "Bash"}, {"project", "acme"}, {"stage_id", "../x"}},
      {{"prompt_id", "../p1"}, {"tool", "Bash"}, {"project", "acme"}, {"stage_id", "stg::01-intake"}},
      {{"prompt_id", "p1"}, {"tool", "Bash"}, {"project", "globex"}, {"stage_id", "stg::01-intake"}},
  };
  for (const Json& p : payloads) mark_waiting_prompt(world.vault(), p, "self");
  EXPECT_TRUE(fs::is_empty(project / kHistorySubdir));
}

}  // namespace
}  // namespace nalto::op
