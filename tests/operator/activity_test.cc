// The project's activity over real HTTP: one timeline from events.md, the
// stage histories, comments.md and notes.md, newest first, in plain words.
#include "operator/src/activity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "operator/operator_fixture.h"
#include "operator/src/api.h"

namespace nalto::op {
namespace {

using nalto::testing::write_text;
using testing::intake_workflow;
using testing::OperatorWorld;
using testing::publish_workflow;

// Sets a file's modification time (UTC seconds since the epoch).
void set_mtime(const fs::path& file, std::time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.configure();
    publish_workflow(world_.vault(), intake_workflow(false));
    project_ = world_.make_project("acme", "stg::03-draft", "intake@v1");
    state_ = std::make_shared<AppState>(world_.options());
    server_ = std::make_unique<test::TestServer>(create_app(state_));
  }
  Json activity() {
    auto res = server_->get("/api/projects/acme/activity");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return test::json_of(res);
  }

  OperatorWorld world_;
  fs::path project_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<test::TestServer> server_;
};

// Each audit line as the timeline tells it: the approval's summary apart
// from the transition, an override's typed summary apart from its reason,
// no raw codes.
TEST_F(ActivityTest, AuditLinesInPlainWords) {
  write_text(
      project_ / "events.md",
      "# Events \u2014 Client acme\n\n"
      "- **2026-05-01T10:00:00Z** \u00B7 stg::01-intake \u2192 stg::02-review \u00B7 Ada \u00B7 Intake done\n"
      "- **2026-05-02T10:00:00Z** \u00B7 stg::02-review \u2192 stg::03-draft \u00B7 Bo \u00B7 "
      "OVERRIDE-GATE: Looks fine \u2014 reason: Client signed off by phone\n"
      "- **2026-05-03T10:00:00Z** \u00B7 stg::03-draft \u2192 stg::01-intake \u00B7 Ada \u00B7 REVERTED: Wrong client\n"
      "- **2026-05-04T10:00:00Z** \u00B7 stg::01-intake \u2192 stg::02-review \u00B7 Ada \u00B7 OVERRIDE-GATE: No QA "
      "file\n"
      "- **2026-05-05T10:00:00Z** \u00B7 stg::02-review \u2192 stg::02-review \u00B7 system \u00B7 Migrated\n"
      "- **2026-05-06T10:00:00Z** \u00B7 stg::03-draft \u2192 closed \u00B7 Ada \u00B7 \n");
  const Json rows = activity();
  struct Row {
    const char* kind;
    const char* stamp;
    const char* actor;
    const char* title;
    Json detail;
    Json reason;
  };
  const Row expected[] = {
      {"approval", "2026-05-06T10:00:00Z", "Ada", "Approved \u201CDraft\u201D; the project is closed", nullptr,
       nullptr},
      {"system", "2026-05-05T10:00:00Z", "system", "Recorded by the app", "Migrated", nullptr},
      {"override", "2026-05-04T10:00:00Z", "Ada",
       "Went past the gate of \u201CIntake\u201D without a ready review; the project moved on to \u201CReview\u201D",
       nullptr, "No QA file"},
      {"revert", "2026-05-03T10:00:00Z", "Ada", "Moved back from \u201CDraft\u201D to \u201CIntake\u201D", nullptr,
       "Wrong client"},
      {"override", "2026-05-02T10:00:00Z", "Bo",
       "Went past the gate of \u201CReview\u201D without a ready review; the project moved on to \u201CDraft\u201D",
       "Looks fine", "Client signed off by phone"},
      {"approval", "2026-05-01T10:00:00Z", "Ada",
       "Approved \u201CIntake\u201D; the project moved on to \u201CReview\u201D", "Intake done", nullptr},
  };
  ASSERT_EQ(rows.size(), std::size(expected)) << rows.dump(2);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["kind"], expected[i].kind);
    EXPECT_EQ(rows[i]["stamp"], expected[i].stamp);
    EXPECT_EQ(rows[i]["actor"], expected[i].actor);
    EXPECT_EQ(rows[i]["title"], expected[i].title);
    EXPECT_EQ(rows[i]["detail"], expected[i].detail);
    EXPECT_EQ(rows[i]["reason"], expected[i].reason);
    EXPECT_EQ(rows[i].dump().find("OVERRIDE-GATE"), std::string::npos);
    EXPECT_EQ(rows[i].dump().find("REVERTED:"), std::string::npos);
  }
}

// Runs and the permission answers given in them come from the stage
// histories; comments, replies and resolutions from comments.md; the last
// note from notes.md. Everything in one order, newest first.
TEST_F(ActivityTest, RunsAnswersCommentsAndNotesJoinTheTimeline) {
  write_text(project_ / "events.md",
             "# Events \u2014 Client acme\n\n"
             "- **2026-05-01T12:00:00Z** \u00B7 stg::01-intake \u2192 stg::02-review \u00B7 Ada \u00B7 Done\n");
  const fs::path history = project_ / ".history" / "stg::01-intake.jsonl";
  write_text(history,
             "{\"type\": \"token\", \"text\": \"Hi\"}\n"
             "{\"type\": \"turn_failed\", \"exit_code\": 3, \"stderr_tail\": \"quota\"}\n"
             "{\"type\": \"tool_use\", \"tool\": \"Bash\", \"tool_input\": {\"command\": \"ls -la\"}}\n"
             "{\"type\": \"permission\", \"tool\": \"Bash\", \"tool_input\": {\"command\": \"ls -la\"}, \"decision\": "
             "\"allow-once\", \"prompt_id\": \"p1\"}\n"
             "{\"type\": \"tool_result\", \"tool\": \"t1\", \"ok\": true, \"output\": \"\"}\n"
             "{\"type\": \"some_later_kind\"}\n"
             "not json\n"
             "{\"type\": \"turn_complete\", \"stop_reason\": \"success\"}\n");
  set_mtime(history, 1777636800);  // 2026-05-01T12:00:00Z, as the approval
  write_text(project_ / "notes.md", "First note.\n\nCall the client on *Monday*.\n");
  set_mtime(project_ / "notes.md", 1777723200);  // 2026-05-02T12:00:00Z
  auto thread =
      server_->post_json("/api/projects/acme/comments", {{"body", "Check the budget line."}, {"file", "intake.md"}});
  ASSERT_TRUE(thread);
  ASSERT_EQ(thread->status, 201) << thread->body;

  const Json rows = activity();
  std::vector<std::string> seen;
  for (const Json& r : rows) seen.push_back(r["kind"].get<std::string>() + ": " + r["title"].get<std::string>());
  // The comment was written now, after every dated entry of the files.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "comment: Comment on intake.md",
                      "notes: Notes changed",
                      "approval: Approved \u201CIntake\u201D; the project moved on to \u201CReview\u201D",
                      "run: Run of \u201CIntake\u201D finished",
                      "permission: Bash allowed once during the run of \u201CIntake\u201D",
                      "run: Run of \u201CIntake\u201D failed (exit code 3)",
                  }))
      << rows.dump(2);
  EXPECT_EQ(rows[0]["actor"], "Ada");
  EXPECT_EQ(rows[0]["detail"], "Check the budget line.");
  EXPECT_EQ(rows[1]["detail"], "Call the client on *Monday*.");
  EXPECT_EQ(rows[1]["stamp"], "2026-05-02T12:00:00Z");
  EXPECT_EQ(rows[3]["stamp"], "2026-05-01T12:00:00Z");
  EXPECT_EQ(rows[4]["detail"], "ls -la");
  EXPECT_EQ(rows[4]["stage_id"], "stg::01-intake");
  // The earlier run has no time of its own.
  EXPECT_EQ(rows[5]["stamp"], nullptr);
  EXPECT_EQ(rows[5]["detail"], "quota");
}

TEST_F(ActivityTest, AProjectWithNothingYetAndAnUnknownProject) {
  EXPECT_EQ(activity(), Json::array());
  auto missing = server_->get("/api/projects/nobody/activity");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace nalto::op
