// One temporary world for the tests of workflow definitions and their
// callers: a vault, a knowledge repository clone and a Claude skills folder.
//
//   <root>/vault/                       workflows/ and projects/ (empty)
//   <root>/quillstone/                  claude-ai/prompts.md (kPromptsMd),
//                                       skills/export-docx/SKILL.md
//   <root>/skills/playbook-client-proposal/SKILL.md   (kClientProposalSkill)
//
// The knowledge repository is deliberately not linked into the vault; tests
// that need the vault location call link_knowledge_repo_into_vault().
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_dir.h"

namespace nalto::testing {

// Sections `# Prompts`, `## 1. Intake`, `## 3. Spec Drafter` (with a
// `### Notes` sub-section), `## 4. QA Review`, `# Appendix`.
extern const std::string_view kPromptsMd;
// A valid playbook of two stages (intake, gate review) pointing into kPromptsMd.
extern const std::string_view kClientProposalSkill;

// Names users give their own files that look like temporaries (of earlier
// releases among them): no sweep may remove them.
inline constexpr std::string_view kUserFilesLikeTemporaries[] = {
    "backup.20250101.tmp", ".notes.md.tmp",         "x.deadbeef.tmp",
    "report.12345678.tmp", "notes.md.deadbeef.tmp", ".comments.md.0a1b2c3d.tmp",
};

class VaultFixture {
 public:
  VaultFixture();

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path vault() const { return tmp_ / "vault"; }
  std::filesystem::path knowledge_repo() const { return tmp_ / "quillstone"; }
  std::filesystem::path skills_root() const { return tmp_ / "skills"; }
  // <vault>/_system/repos/quillstone
  std::filesystem::path vault_repo_location() const;

  // Writes <skills_root>/<folder>/SKILL.md and returns its path.
  std::filesystem::path write_skill(std::string_view folder, std::string_view text) const;
  // Makes the vault location a symbolic link to knowledge_repo().
  void link_knowledge_repo_into_vault() const;

  // A clone at `at`: the marker file holding kPromptsMd and, when
  // `with_skills`, one skill folder under skills/.
  static void make_knowledge_repo(const std::filesystem::path& at, bool with_skills = true);

 private:
  TempDir tmp_;
};

}  // namespace nalto::testing
