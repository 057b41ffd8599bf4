// GET /api/search of the builder: its workflows by name, description, stage
// name, goal and prompt.
#include <gtest/gtest.h>

#include "builder/builder_fixture.h"
#include "support/temp_dir.h"

namespace nalto::builder {
namespace {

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

}  // namespace
}  // namespace nalto::builder
