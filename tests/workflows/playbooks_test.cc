/*
 * Follows a playbook from its SKILL.md to a workflow folder on disk. The first tests take the
 * steps one by one: finding the files, reading the front matter, turning headings into anchors,
 * cutting a section out of a prompts file and deriving the workflow's id. The Ingest tests then
 * join them: the prompt_ref of each stage is resolved against the knowledge repository, the stages
 * become a Workflow, and the result is written under the vault's workflows folder. Tests that need
 * files work in a vault of their own, whose ready-made playbook and prompts supply many of the
 * expected texts.
 */
#include "workflows/playbooks.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/regex.h"
#include "support/vault_fixture.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::kClientProposalSkill;
using testing::kPromptsMd;
using testing::read_text;
using testing::VaultFixture;
using testing::write_text;

// The text of the ValidationError that `fn` throws ("" when it throws none).
template <typename Fn>
std::string validation_message(Fn fn) {
  // Any other exception type passes through and fails the calling test, so a match also proves the
  // type.
  try {
    fn();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

// A SKILL.md whose `workflow.stages` block is `stages_yaml` (indented under
// `workflow:`).
std::string skill_with_stages(const std::string& stages_yaml) {
  // The version line is already valid, so the loader gets as far as the stages. The argument has
  // to end in a newline, or the closing fence would not stand on a line of its own.
  return "---\nworkflow_schema_version: 1\nworkflow:\n  stages:\n" + stages_yaml + "---\n";
}

const std::string kGoodStage =
    "  - id: intake\n    title: Intake\n    input: a.md\n    output: b.md\n    prompt_ref: claude-ai/prompts.md#1-intake\n";

TEST(Playbooks, DiscoveryListsPlaybookFoldersWithSkillFilesSorted) {
  VaultFixture w;
  // The content is not a valid playbook: being listed depends on the folder's name and on a
  // SKILL.md file, not on what it says. Writing b before a makes the sorting visible.
  w.write_skill("playbook-b", "x");
  w.write_skill("playbook-a", "x");
  w.write_skill("Playbook-caps", "x");  // the prefix is case-sensitive
  w.write_skill("other-skill", "x");
  fs::create_directories(w.skills_root() / "playbook-empty");          // no SKILL.md
  fs::create_directories(w.skills_root() / "playbook-dir/SKILL.md");   // not a file
  write_text(w.skills_root() / "playbook-file", "a plain file");
  const std::vector<fs::path> want = {w.skills_root() / "playbook-a/SKILL.md", w.skills_root() / "playbook-b/SKILL.md",
                                      w.skills_root() / "playbook-client-proposal/SKILL.md"};
  EXPECT_EQ(discover_playbooks(w.skills_root()), want);
  // A missing root and a root without playbook folders both give an empty list.
  EXPECT_TRUE(discover_playbooks(w.root() / "no-such-folder").empty());
  EXPECT_TRUE(discover_playbooks(w.vault()).empty());
}

TEST(Playbooks, LoadsTheDeclaredStagesInOrder) {
  VaultFixture w;
  const fs::path path = w.skills_root() / "playbook-client-proposal/SKILL.md";
  const Playbook want{"playbook-client-proposal",
                      "Intake to reviewed proposal",
                      1,
                      {
                          {"intake", "Intake", "notes/intake.md", "drafts/intake-summary.md",
                           "claude-ai/prompts.md#1-intake", std::nullopt, false},
                          {"review", "QA review", "drafts/proposal.md", "qa/review.md",
                           "claude-ai/prompts.md#4-qa-review", "claude-ai/spec-template.md", true},
                      },
                      path};
  EXPECT_EQ(load_playbook(path), want);
  EXPECT_EQ(to_json(want).dump(),
            R"({"name":"playbook-client-proposal","description":"Intake to reviewed proposal","schema_version":1,)"
            R"("stages":[{"id":"intake","title":"Intake","input":"notes/intake.md","output":"drafts/intake-summary.md",)"
            R"("prompt_ref":"claude-ai/prompts.md#1-intake","template_ref":null,"is_gate":false},)"
            R"({"id":"review","title":"QA review","input":"drafts/proposal.md","output":"qa/review.md",)"
            R"("prompt_ref":"claude-ai/prompts.md#4-qa-review","template_ref":"claude-ai/spec-template.md",)"
            R"("is_gate":true}]})");
}

TEST(Playbooks, StageValuesAreTakenAsTextAndTruthValues) {
  VaultFixture w;
  // The first stage mixes types: 7 and 2.5 have to come back as text, a null or empty path as an
  // empty string, an empty template_ref as absent and is_gate 1 as true. The keys `extra` and
  // `colour` have to be ignored.
  const fs::path path = w.write_skill("playbook-coerced",
                                      "---\n"
                                      "description:\n"
                                      "workflow_schema_version: 1\n"
                                      "workflow:\n"
                                      "  extra: ignored\n"
                                      "  stages:\n"
                                      "  - id: 7\n"
                                      "    title: 2.5\n"
                                      "    input:\n"
                                      "    output: ''\n"
                                      "    prompt_ref: claude-ai/prompts.md#1-intake\n"
                                      "    template_ref: ''\n"
                                      "    is_gate: 1\n"
                                      "    colour: blue\n"
                                      "  - id: b\n"
                                      "    title: yes\n"
                                      "    input: in.md\n"
                                      "    output: out.md\n"
                                      "    prompt_ref: p.md#x\n"
                                      "    is_gate: 0\n"
                                      "---\n");
  const Playbook got = load_playbook(path);
  // No name: the folder's name; a null description: empty.
  EXPECT_EQ(got.name, "playbook-coerced");
  EXPECT_EQ(got.description, "");
  // ASSERT, not EXPECT: the indexing below would run past a shorter list.
  ASSERT_EQ(got.stages.size(), 2u);
  EXPECT_EQ(got.stages[0], (PlaybookStage{"7", "2.5", "", "", "claude-ai/prompts.md#1-intake", std::nullopt, true}));
  // An unquoted yes is read as a YAML boolean, so as text it becomes "True" and not "yes".
  EXPECT_EQ(got.stages[1], (PlaybookStage{"b", "True", "in.md", "out.md", "p.md#x", std::nullopt, false}));
}

TEST(Playbooks, EveryRefusalNamesThePathAndTheFault) {
  struct Case {
    const char* label;
    std::string content;
    // Byte offsets in the messages count from the start of the file: `---` and its newline take 4
    // bytes, `name: ` 6 and `caf` 3, so the bad byte after them is at 13.
    std::string message;  // after "<path>: "
    bool prefix_only = false;  // the YAML reader's own description follows
  };
  // 5000 nested lists, properly closed, so the depth itself is what has to be refused.
  const std::string deep = "---\nworkflow_schema_version: 1\nx: " + std::string(5000, '[') + std::string(5000, ']') + "\n---\n";
  // Each entry added by the loop holds ten references to the one before, so b stands for 100 items
  // and k for 10^11 although the text stays small. The loader has to refuse it rather than expand
  // it.
  std::string bomb = "---\nworkflow_schema_version: 1\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + std::string(1, c) + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  bomb += "---\n";
  // The version has to be the integer 1: '1', true and 1.0 are refused although a loose comparison
  // would take them for 1, and the message shows the value as it was read. Where a stage lacks
  // both title and output, the message names title.
  const Case cases[] = {
      {"no front matter", "# A skill\n\nJust instructions.\n",
       "missing `workflow_schema_version` \u2014 not a playbook"},
      {"front matter without the key", "---\nname: x\n---\nbody\n",
       "missing `workflow_schema_version` \u2014 not a playbook"},
      {"a list block counts as empty", "---\n- workflow_schema_version\n---\n",
       "missing `workflow_schema_version` \u2014 not a playbook"},
      {"version 2", "---\nworkflow_schema_version: 2\n---\n",
       "unsupported workflow_schema_version 2 (this app supports 1)"},
      {"version as text", "---\nworkflow_schema_version: '1'\n---\n",
       "unsupported workflow_schema_version '1' (this app supports 1)"},
      {"version as boolean", "---\nworkflow_schema_version: true\n---\n",
       "unsupported workflow_schema_version True (this app supports 1)"},
      {"version as float", "---\nworkflow_schema_version: 1.0\n---\n",
       "unsupported workflow_schema_version 1.0 (this app supports 1)"},
      {"version null", "---\nworkflow_schema_version:\n---\n",
       "unsupported workflow_schema_version None (this app supports 1)"},
      {"no workflow", "---\nworkflow_schema_version: 1\n---\n", "missing `workflow.stages` block"},
      {"empty workflow", "---\nworkflow_schema_version: 1\nworkflow: {}\n---\n", "missing `workflow.stages` block"},
      {"workflow not a mapping", "---\nworkflow_schema_version: 1\nworkflow: [stages]\n---\n",
       "missing `workflow.stages` block"},
      {"stages as a mapping", "---\nworkflow_schema_version: 1\nworkflow: {stages: {}}\n---\n",
       "`workflow.stages` must be a list"},
      {"stages null", "---\nworkflow_schema_version: 1\nworkflow:\n  stages:\n---\n",
       "`workflow.stages` must be a list"},
      {"stage as text", skill_with_stages("  - just a stage\n"), "each stage must be a mapping, got str"},
      {"stage as number", skill_with_stages("  - 3\n"), "each stage must be a mapping, got int"},
      {"stage as list", skill_with_stages("  - [a, b]\n"), "each stage must be a mapping, got list"},
      {"stage null", skill_with_stages("  -\n"), "each stage must be a mapping, got NoneType"},
      {"title and output missing: title first",
       skill_with_stages("  - id: a\n    input: x\n    prompt_ref: p#a\n"), "stage missing required field 'title'"},
      {"prompt_ref missing", skill_with_stages("  - {id: a, title: A, input: x, output: y}\n"),
       "stage missing required field 'prompt_ref'"},
      {"a bad stage after a good one", skill_with_stages(kGoodStage + "  - {id: b}\n"),
       "stage missing required field 'title'"},
      {"not UTF-8", "---\nname: caf\xe9\nworkflow_schema_version: 1\n---\n",
       "not UTF-8 text (invalid byte at offset 13)"},
      {"not UTF-8: a surrogate encoded", "---\nname: \xed\xa0\x80\n---\n", "not UTF-8 text (invalid byte at offset 10)"},
      {"YAML syntax", "---\nworkflow_schema_version: 1\nworkflow: [unclosed\n---\n", "malformed YAML frontmatter: ",
       true},
      {"YAML with a tab indent", "---\nworkflow_schema_version: 1\nworkflow:\n\tstages: []\n---\n",
       "malformed YAML frontmatter: ", true},
      {"nesting too deep", deep, "malformed YAML frontmatter: ", true},
      {"alias expansion bomb", bomb, "malformed YAML frontmatter: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VaultFixture w;
    const fs::path path = w.write_skill("playbook-bad", c.content);
    const std::string want = path.string() + ": " + c.message;
    const std::string got = validation_message([&] { load_playbook(path); });
    if (c.prefix_only) {
      // substr tolerates a text shorter than the prefix, so an unexpected message fails the
      // comparison instead of throwing.
      EXPECT_EQ(got.substr(0, want.size()), want);
      EXPECT_GT(got.size(), want.size()) << "the YAML reader's description is missing";
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Playbooks, HeadingSlugs) {
  const std::pair<std::string, std::string> cases[] = {
      {"3. Spec Drafter", "3-spec-drafter"},
      {"Q&A \u2014 Review (v2)", "qa-review-v2"},
      {"Step 1: Intake / Triage", "step-1-intake-triage"},
      {"  Caf\u00e9 D\u00e9j\u00e0-Vu  ", "caf\u00e9-d\u00e9j\u00e0-vu"},
      {"\u00dcBER_Gro\u00dfe Frage", "\u00fcber-gro\u00dfe-frage"},
      {"\u65e5\u672c\u8a9e\u306e\u898b\u51fa\u3057 \uff12", "\u65e5\u672c\u8a9e\u306e\u898b\u51fa\u3057-\uff12"},
      {"\u0395\u039b\u039b\u0397\u039d\u0399\u039a\u0391 \u039a\u03b5\u03c6\u03ac\u03bb\u03b1\u03b9\u03bf",
       "\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03b1-\u03ba\u03b5\u03c6\u03ac\u03bb\u03b1\u03b9\u03bf"},
      {"\u00bd cup", "\u00bd-cup"},              // a numeric character of category No is kept
      {"Cafe\u0301", "cafe"},                     // a combining mark is not a word character
      {"Emoji \U0001F680 launch", "emoji-launch"},
      {"snake_case__and   spaces", "snake-case-and-spaces"},
      {"--Dashes -- everywhere--", "dashes-everywhere"},
      {"C# Basics", "c-basics"},
      {"tab\there", "tab-here"},
      {"!!!", ""},
      {"", ""},
  };
  for (const auto& [heading, slug] : cases) EXPECT_EQ(detail::slugify_heading(heading), slug) << heading;
}

TEST(Playbooks, SectionExtraction) {
  // No file is created at this path: extract_section gets the text itself, and the path is what
  // the not-found message shows.
  const fs::path source = "/repo/claude-ai/prompts.md";
  struct Case {
    const char* label;
    std::string_view text;
    std::string anchor;
    std::string body;
  };
  // A section runs from below its heading to the next heading with as many # signs or fewer. Hence
  // `Notes` (###) stays inside `3. Spec Drafter` (##), and in the code fence row `# comment`
  // counts as a top heading that ends `## Real`, leaving the opening fence behind as part of the
  // body.
  const Case cases[] = {
      {"deeper headings belong to the section", kPromptsMd, "3-spec-drafter",
       "Draft the spec from the summary.\n\n### Notes\n\nKeep it short."},
      {"ends at a heading of the same depth", kPromptsMd, "1-intake", "Summarise the intake notes."},
      {"ends at a shallower heading", kPromptsMd, "4-qa-review", "Review the proposal against the checklist."},
      {"a sub-section alone", kPromptsMd, "notes", "Keep it short."},
      {"runs to the end of the text", kPromptsMd, "appendix", "Reference material."},
      {"a top section holds everything below it", kPromptsMd, "prompts",
       "Shared prompts for client work.\n\n## 1. Intake\n\nSummarise the intake notes.\n\n## 3. Spec Drafter\n\n"
       "Draft the spec from the summary.\n\n### Notes\n\nKeep it short.\n\n## 4. QA Review\n\n"
       "Review the proposal against the checklist."},
      {"the first of two equal slugs wins", "## Set up\nfirst\n## Set-up!\nsecond\n", "set-up", "first"},
      {"the first of two equal slugs wins (same text)", "## Setup\nfirst\n## Setup\nsecond\n", "setup", "first"},
      {"line breaks trimmed, spaces kept", "## A\n\n\n  indented line  \n\n\n## B\n", "a", "  indented line  "},
      {"not headings: no blank, seven #", "## A\n#nospace\n####### seven\ntext\n## B\n", "a",
       "#nospace\n####### seven\ntext"},
      {"closing hashes are dropped from the slug", "## Title ##\nbody\n", "title", "body"},
      {"headings in code fences still count", "## Real\nbody\n```\n# comment\n```\n", "real", "body\n```"},
      {"an empty section", "## A\n## B\nb\n", "a", ""},
      {"unicode heading", "# Pr\u00e9face\ntexte\n", "pr\u00e9face", "texte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(detail::extract_section(c.text, c.anchor, source), c.body);
  }
  // Slugs are lower case and the anchor is compared as given, so one with capitals finds nothing.
  EXPECT_EQ(validation_message([&] { detail::extract_section(kPromptsMd, "3-Spec-Drafter", source); }),
            "anchor '3-Spec-Drafter' not found in /repo/claude-ai/prompts.md");
}

TEST(Playbooks, ResolvePromptReadsTheSectionOfAFileInTheRepository) {
  VaultFixture w;
  const fs::path repo = w.knowledge_repo();
  // What stands before the # is a path relative to the repository, and what follows names the
  // section.
  EXPECT_EQ(resolve_prompt("claude-ai/prompts.md#1-intake", repo), "Summarise the intake notes.");
  // CR LF files read like LF files.
  write_text(repo / "claude-ai/windows.md", "## Win\r\nline one\r\nline two\r\n## Next\r\n");
  // The carriage returns must be gone from inside the section as well, not just from its ends.
  EXPECT_EQ(resolve_prompt("claude-ai/windows.md#win", repo), "line one\nline two");

  // This file does exist, so refusing it cannot be mistaken for a missing file.
  write_text(w.root() / "outside.md", "## Secret\nkey\n");
  write_text(repo / "claude-ai/latin1.md", "## Caf\xe9\nx\n");
  // Lexically inside, but a link in the repository that leads out: the
  // outside file was copied into a workflow stage.
  fs::create_symlink(w.root() / "outside.md", repo / "claude-ai/linked.md");
  // Here the link is a folder on the way, not the last part of the path, so looking at the final
  // name alone would miss it.
  fs::create_directory_symlink(w.root(), repo / "claude-ai/up");
  // "prompts.md not found" is fixed wording, whatever file was asked for, and a folder counts as
  // not found. The refusals for paths that lead outside quote the whole prompt_ref, anchor
  // included.
  const std::pair<std::string, std::string> refusals[] = {
      {"claude-ai/prompts.md", "prompt_ref missing `#anchor`: 'claude-ai/prompts.md'"},
      {"claude-ai/missing.md#x", "prompts.md not found at " + (repo / "claude-ai/missing.md").string()},
      {"claude-ai#x", "prompts.md not found at " + (repo / "claude-ai").string()},
      {"claude-ai/prompts.md#no-such", "anchor 'no-such' not found in " + (repo / "claude-ai/prompts.md").string()},
      // Split at the first `#`: the rest, `#` included, is the anchor.
      {"claude-ai/prompts.md#1-intake#x",
       "anchor '1-intake#x' not found in " + (repo / "claude-ai/prompts.md").string()},
      {"../outside.md#secret",
       "prompt_ref must name a file inside the knowledge repository: '../outside.md#secret'"},
      {(w.root() / "outside.md").string() + "#secret",
       "prompt_ref must name a file inside the knowledge repository: '" + (w.root() / "outside.md").string() +
           "#secret'"},
      {"claude-ai/latin1.md#caf", "prompts file is not UTF-8 text: " + (repo / "claude-ai/latin1.md").string()},
      {"claude-ai/linked.md#secret",
       "prompt_ref must name a file inside the knowledge repository: 'claude-ai/linked.md#secret'"},
      {"claude-ai/up/outside.md#secret",
       "prompt_ref must name a file inside the knowledge repository: 'claude-ai/up/outside.md#secret'"},
  };
  for (const auto& [ref, message] : refusals) {
    EXPECT_EQ(validation_message([&] { resolve_prompt(ref, repo); }), message) << ref;
  }
}

TEST(Playbooks, WorkflowIdFromThePlaybookName) {
  const std::pair<std::string, std::string> cases[] = {
      {"playbook-client-proposal", "client-proposal"},
      {"Playbook-Intake", "playbook-intake"},
      {"playbook-2024 review", "playbook-2024-review"},
      {"playbook-", "playbook"},
      {"My Playbook!", "my-playbook"},
      {"playbook-a - b", "a---b"},
      {"playbook-playbook-x", "playbook-x"},
      {"playbook-Caf\u00e9 Menu", "caf-menu"},
      {"___", "playbook"},
      {"", "playbook"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(playbook_to_workflow_id(name), id) << name;
}

class Ingest : public ::testing::Test {
 protected:
  VaultFixture world;
  // Loads anew on each call, so a test may change its copy without touching the next.
  Playbook playbook() const { return load_playbook(world.skills_root() / "playbook-client-proposal/SKILL.md"); }
  // Where ingesting the fixture's playbook must put the result: `playbook-client-proposal` loses
  // its prefix.
  fs::path folder() const { return world.vault() / "workflows/client-proposal"; }
};

TEST_F(Ingest, ResolvesThePlaybookIntoAWorkflow) {
  Playbook pb = playbook();
  // The fixture's two stages have usable titles, so a third one is added whose title yields no
  // slug.
  pb.stages.push_back({"odd", "!!!", "", "", "claude-ai/prompts.md#3-spec-drafter", std::nullopt, false});
  // The stamp cannot be known in advance, so it is bounded by a reading on either side.
  const DateTime before = now_utc();
  const Workflow got = resolve_to_workflow(pb, world.knowledge_repo());
  const DateTime after = now_utc();

  Workflow want;
  want.id = "client-proposal";
  want.name = "playbook-client-proposal";
  want.description = "Intake to reviewed proposal";
  // Taking both stamps from got.updated makes the comparison below also require created and
  // updated to be equal.
  want.created = got.updated;
  want.updated = got.updated;
  // A stage id is its position in two digits and the slug of its title, so "QA review" in second
  // place gives stg::02-qa-review. The prompt_ref is replaced by the section's text, and a
  // non-empty path becomes a list of one.
  want.stages = {
      Stage{"stg::01-intake", "Intake", "", "Summarise the intake notes.", {}, {"notes/intake.md"},
            {"drafts/intake-summary.md"}, false, std::nullopt},
      Stage{"stg::02-qa-review", "QA review", "", "Review the proposal against the checklist.", {},
            {"drafts/proposal.md"}, {"qa/review.md"}, true, std::nullopt},
      // An empty title slug falls back to the playbook stage's id; empty
      // paths give no artifacts.
      Stage{"stg::03-odd", "!!!", "", "Draft the spec from the summary.\n\n### Notes\n\nKeep it short.", {}, {}, {},
            false, std::nullopt},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.updated.utc_offset_minutes, 0);
  EXPECT_LE(to_epoch_us(before), to_epoch_us(got.updated));
  EXPECT_LE(to_epoch_us(got.updated), to_epoch_us(after));
}

TEST_F(Ingest, WritesTheDraftWithUtcStampsAndNoVersion) {
  const fs::path written = ingest_playbook(playbook(), world.vault(), world.knowledge_repo());
  EXPECT_EQ(written, folder());
  const Workflow loaded = load_workflow(folder());
  EXPECT_EQ(loaded.id, "client-proposal");
  ASSERT_EQ(loaded.stages.size(), 2u);
  EXPECT_EQ(loaded.stages[1].id, "stg::02-qa-review");
  EXPECT_EQ(loaded.stages[1].prompt, "Review the proposal against the checklist.");
  EXPECT_TRUE(loaded.stages[1].gate);
  EXPECT_EQ(loaded.updated.utc_offset_minutes, 0);
  const std::string index = read_text(folder() / "workflow.md");
  // The fraction is optional in the pattern, so a stamp on a whole second also matches.
  EXPECT_TRUE(Regex("\ncreated: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00\n").search(index)) << index;
  EXPECT_FALSE(fs::exists(folder() / "versions"));
}

TEST_F(Ingest, PublishV1LeavesTheFirstVersionBesideTheDraft) {
  ingest_playbook(playbook(), world.vault(), world.knowledge_repo(), /*publish_v1=*/true);
  EXPECT_EQ(list_versions(folder()), std::vector<std::string>{"v1"});
  // The published copy and the draft must hold the same stages.
  EXPECT_EQ(load_workflow(folder() / "versions/v1").stages, load_workflow(folder()).stages);
  EXPECT_NE(read_text(folder() / "workflow.md").find("latest_version: v1"), std::string::npos);
}

TEST_F(Ingest, AnythingAtTheFolderRefusesWithoutWriting) {
  // A folder with a file in it, and a dangling link.
  write_text(folder() / "keep.txt", "mine");
  // fs::exists follows links and says false for this one, so a test built on it would let the
  // ingest go ahead.
  fs::create_symlink(world.root() / "nowhere", world.vault() / "workflows/dangling");
  Playbook dangling = playbook();
  // The name decides the target folder: `playbook-dangling` gives `dangling`, the link's name.
  dangling.name = "playbook-dangling";

  for (const Playbook& pb : {playbook(), dangling}) {
    const fs::path target = world.vault() / "workflows" / playbook_to_workflow_id(pb.name);
    try {
      // Publishing is asked for as well, so neither the draft nor a version may be written before
      // the refusal.
      ingest_playbook(pb, world.vault(), world.knowledge_repo(), true);
      ADD_FAILURE() << "expected WorkflowExistsError for " << target;
    } catch (const WorkflowExistsError& e) {
      EXPECT_EQ(e.folder(), target);
      EXPECT_EQ(std::string(e.what()), "Workflow already exists: " + target.string());
    }
  }
  EXPECT_EQ(read_text(folder() / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  // Writing through the dangling link could have created its target.
  EXPECT_FALSE(fs::exists(world.root() / "nowhere"));
}

TEST_F(Ingest, AnUnresolvablePromptStopsBeforeAnythingIsWritten) {
  Playbook pb = playbook();
  // The second stage is broken, not the first, so one prompt can be resolved before the failure
  // and still nothing may be on disk. Writing stage by stage would leave a half-made workflow.
  pb.stages[1].prompt_ref = "claude-ai/prompts.md#missing";
  EXPECT_THROW(ingest_playbook(pb, world.vault(), world.knowledge_repo(), true), ValidationError);
  EXPECT_TRUE(fs::is_empty(world.vault() / "workflows"));
}

}  // namespace
}  // namespace nalto
