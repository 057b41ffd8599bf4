/*
 * Lays out on disk the vault, repository and skill folders that workflow tests start from. The
 * constructor creates only the two empty vault folders itself; the other folders appear because
 * write_text makes the parents of each file. Everything it builds sits under the TempDir member
 * and is removed with it.
 */
#include "support/vault_fixture.h"

namespace nalto::testing {

namespace fs = std::filesystem;

// The numbers skip 2, so a section's number is not its position: "4. QA Review" is the third
// numbered section.
const std::string_view kPromptsMd =
    "# Prompts\n"
    "\n"
    "Shared prompts for client work.\n"
    "\n"
    "## 1. Intake\n"
    "\n"
    "Summarise the intake notes.\n"
    "\n"
    "## 3. Spec Drafter\n"
    "\n"
    "Draft the spec from the summary.\n"
    "\n"
    "### Notes\n"
    "\n"
    "Keep it short.\n"
    "\n"
    "## 4. QA Review\n"
    "\n"
    "Review the proposal against the checklist.\n"
    "\n"
    "# Appendix\n"
    "\n"
    "Reference material.\n";

// Each prompt_ref ends in a heading of kPromptsMd, lower-cased and dashed: "## 4. QA Review"
// becomes "#4-qa-review". The file named by template_ref is not created by make_knowledge_repo.
const std::string_view kClientProposalSkill =
    "---\n"
    "name: playbook-client-proposal\n"
    "description: Intake to reviewed proposal\n"
    "workflow_schema_version: 1\n"
    "workflow:\n"
    "  stages:\n"
    "  - id: intake\n"
    "    title: Intake\n"
    "    input: notes/intake.md\n"
    "    output: drafts/intake-summary.md\n"
    "    prompt_ref: claude-ai/prompts.md#1-intake\n"
    "  - id: review\n"
    "    title: QA review\n"
    "    input: drafts/proposal.md\n"
    "    output: qa/review.md\n"
    "    prompt_ref: claude-ai/prompts.md#4-qa-review\n"
    "    template_ref: claude-ai/spec-template.md\n"
    "    is_gate: true\n"
    "---\n"
    "\n"
    "# Client proposal\n"
    "\n"
    "The skill's own instructions.\n";

VaultFixture::VaultFixture() {
  fs::create_directories(vault() / "workflows");
  fs::create_directories(vault() / "projects");
  make_knowledge_repo(knowledge_repo());
  write_skill("playbook-client-proposal", kClientProposalSkill);
}

fs::path VaultFixture::vault_repo_location() const { return vault() / "_system" / "repos" / "quillstone"; }

// Writing to a folder that already has a SKILL.md replaces its text, so a test can override the
// default playbook.
fs::path VaultFixture::write_skill(std::string_view folder, std::string_view text) const {
  const fs::path p = skills_root() / folder / "SKILL.md";
  write_text(p, text);
  return p;
}

void VaultFixture::link_knowledge_repo_into_vault() const {
  fs::create_directories(vault_repo_location().parent_path());
  // The target is absolute, so it resolves from any folder. A second call throws because the link
  // already exists.
  fs::create_directory_symlink(knowledge_repo(), vault_repo_location());
}

void VaultFixture::make_knowledge_repo(const fs::path& at, bool with_skills) {
  write_text(at / "claude-ai" / "prompts.md", kPromptsMd);
  // Without skills, not even the skills folder exists.
  if (with_skills) write_text(at / "skills" / "export-docx" / "SKILL.md", "---\nname: export-docx\n---\n");
}

}  // namespace nalto::testing
