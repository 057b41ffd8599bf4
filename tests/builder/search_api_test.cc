// GET /api/search of the builder: its workflows by name, description, stage
// name, goal and prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "builder/builder_fixture.h"
#include "support/faulty_vault.h"
#include "support/temp_dir.h"

namespace nalto::builder {
namespace {

using namespace std::chrono_literals;
using nalto::testing::write_text;

TEST_F(BuilderTest, SearchFindsWorkflowsAndStagesAndOpensTheStageAtItsLine) {
  configure();
  write_text(shared() / "workflows/legal-review/workflow.md",
             "---\nid: legal-review\nname: Legal review\ndescription: Contracts with a Données annex\n"
             "stages:\n- 01-intake.md\n---\n");
  write_text(shared() / "workflows/legal-review/stages/01-intake.md",
             "---\nname: Intake\ngoal: Collect the données\n---\n\nRead the brief.\nCheck the DATA-processing addendum.\n");
  const Json answer = test::json_of(server().get("/api/search?q=donnees"));
  ASSERT_EQ(answer["groups"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["groups"][0]["kind"], "workflow");
  EXPECT_EQ(answer["groups"][0]["results"][0]["target"], (Json{{"workflow", "legal-review"}}));
  EXPECT_EQ(answer["groups"][1]["kind"], "stage");
  const Json stage = test::json_of(server().get("/api/search?q=%22data%20processing%20addendum%22&kind=stage"));
  ASSERT_EQ(stage["groups"].size(), 1u) << stage.dump();
  const Json& target = stage["groups"][0]["results"][0]["target"];
  EXPECT_EQ(target["workflow"], "legal-review");
  EXPECT_EQ(target["stage_id"], "stg::01-intake");
  EXPECT_EQ(target["line"], 7);
  EXPECT_EQ(server().get("/api/search?q=x&kind=comment")->status, 400);
}

// The clock stands still, so the index's own look at every file's state
// never falls due: a stage edited by hand shows through the change feed.
TEST_F(BuilderTest, SearchSeesAStageEditedByHandThroughTheChangeFeed) {
  nalto::testing::FakeClock clock;
  ScopedVaultEnv use_clock(clock);
  configure();
  write_text(shared() / "workflows/legal-review/workflow.md",
             "---\nid: legal-review\nname: Legal review\nstages:\n- 01-intake.md\n---\n");
  write_text(shared() / "workflows/legal-review/stages/01-intake.md", "---\nname: Intake\n---\n\nRead the brief.\n");
  auto hits = [&](const std::string& word) {
    const Json answer = test::json_of(server().get("/api/search?q=" + word));
    return answer.contains("groups") ? answer["groups"].size() : 0u;
  };
  auto client = server().make_client();
  std::string body;
  bool edited = false;
  size_t before = 0;
  size_t after = 0;
  client->Get("/api/changes", [&](const char* data, size_t n) {
    body.append(data, n);
    if (!edited && body.find("\"hello\"") != std::string::npos) {
      edited = true;
      before = hits("zebedee") + hits("intake");  // builds the index while the feed runs
      write_text(shared() / "workflows/legal-review/stages/01-intake.md",
                 "---\nname: Intake\n---\n\nRead the brief to Zebedee.\n");
    }
    if (body.find(R"("part":"stages")") == std::string::npos) return true;
    // The stream may hear of the change a moment before the index does
    // (the feed tells its subscribers one after the other).
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((after = hits("zebedee")) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return false;
  });
  EXPECT_EQ(before, 1u) << body;  // "intake" only
  EXPECT_EQ(after, 1u) << body;
}

}  // namespace
}  // namespace nalto::builder
