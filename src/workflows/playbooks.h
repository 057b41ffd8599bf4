// Playbooks: agent skills in the user's Claude skills folder
// (`<home>/.claude/skills/playbook-*/SKILL.md`) whose front matter declares a
// workflow. Each declared stage points at a prompt section of the knowledge
// repository (`<file>#<heading anchor>`). This module discovers and parses
// playbooks, resolves their prompt references, converts a playbook into a
// Workflow and ingests it as a new draft in the vault, optionally publishing
// it at once as v1.
//
// Every call reads the files afresh; nothing is cached or locked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json_util.h"
#include "core/yaml.h"
#include "workflows/model.h"

namespace nalto {

inline constexpr int64_t kSupportedSchemaVersion = 1;
inline constexpr const char* kBuilderPlaybookPrefix = "playbook-";

// One stage as the playbook declares it (not the workflow Stage).
struct PlaybookStage {
  std::string id;
  std::string title;
  std::string input;   // project-relative; may be empty
  std::string output;  // project-relative; may be empty
  std::string prompt_ref;  // `<path in the knowledge repository>#<anchor>`
  std::optional<std::string> template_ref;  // kept, never inlined
  bool is_gate = false;
  bool operator==(const PlaybookStage&) const = default;
};

struct Playbook {
  std::string name;
  std::string description;
  int64_t schema_version = kSupportedSchemaVersion;
  std::vector<PlaybookStage> stages;
  std::filesystem::path source_path;  // the SKILL.md
  bool operator==(const Playbook&) const = default;
};

// The seven keys id, title, input, output, prompt_ref, template_ref (null
// when absent), is_gate, in this order.
Json to_json(const PlaybookStage& stage);
// name, description, schema_version, stages; the source path is not part of
// the wire form.
Json to_json(const Playbook& playbook);

// A workflow folder is already there where an ingest would write. The
// message is "Workflow already exists: {folder}".
class WorkflowExistsError : public AlreadyExistsError {
 public:
  explicit WorkflowExistsError(std::filesystem::path folder);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// `<home>/.claude/skills`, where the Claude command-line tool keeps skills.
std::filesystem::path default_skills_root();

// The SKILL.md files of `<skills_root>/playbook-*/` (prefix case-sensitive),
// sorted by path. Empty when the root is not a folder. Files are not parsed:
// a playbook that would fail to load is still listed.
std::vector<std::filesystem::path> discover_playbooks(const std::filesystem::path& skills_root);

// Parses and validates a SKILL.md. Throws ValidationError with a message
// that begins with the path (a malformed YAML block, no
// `workflow_schema_version`, an unsupported version, a missing or malformed
// `workflow.stages`, a stage that is not a mapping or lacks a required key,
// a file that is not UTF-8 text). Other read failures (no permission, a
// missing file) pass on as std::filesystem::filesystem_error.
Playbook load_playbook(const std::filesystem::path& skill_md_path);

// The text of the section of `<knowledge_repo_root>/<path>` whose heading
// slug equals the anchor of `prompt_ref` (split at the first `#`). Throws
// ValidationError when the reference has no `#`, the file is missing or not
// UTF-8, or no heading matches.
std::string resolve_prompt(std::string_view prompt_ref, const std::filesystem::path& knowledge_repo_root);

// The playbook as a Workflow: id from the playbook's name, every prompt
// inlined, created = updated = now in UTC. The first prompt reference that
// cannot be resolved stops the conversion with resolve_prompt's error.
Workflow resolve_to_workflow(const Playbook& playbook, const std::filesystem::path& knowledge_repo);

// Converts the playbook and writes it as the new draft
// `<vault_root>/workflows/<id>/`, then, when `publish_v1`, publishes it (v1).
// Returns the folder. Throws WorkflowExistsError when anything exists at the
// folder, and what resolve_to_workflow throws; both before anything is
// written.
std::filesystem::path ingest_playbook(const Playbook& playbook, const std::filesystem::path& vault_root,
                                      const std::filesystem::path& knowledge_repo, bool publish_v1 = false);

// Steps of the operations above, exposed for their tests and for the
// callers that need the same derivations.

// The workflow id a playbook's name gives: without a leading `playbook-`,
// lower-cased, every run of characters other than a-z, 0-9 and `-` made one
// `-`, `-` trimmed from both ends; an empty result is `playbook`, one that
// begins with a digit gets the prefix `playbook-`.
std::string playbook_to_workflow_id(std::string_view playbook_name);

namespace detail {

// The body of the first heading whose slug equals `anchor`, up to the next
// heading of the same or a lower depth (deeper headings belong to it), with
// line breaks trimmed from both ends. `text` uses LF line breaks. Throws
// ValidationError "anchor '{anchor}' not found in {source}".
std::string extract_section(std::string_view text, std::string_view anchor, const std::filesystem::path& source);

// The anchor common markdown renderers give a heading: trimmed and
// lower-cased; every character that is not a letter or digit of any script,
// `_`, white space or `-` removed; runs of white space and `_` become `-`;
// runs of `-` collapse; `-` trimmed from both ends.
std::string slugify_heading(std::string_view text);

}  // namespace detail

}  // namespace nalto
