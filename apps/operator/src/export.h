// Document export: a project's markdown artifact turned into a Word document
// (.docx) by the conversion script of the knowledge repository, run through
// the `uv` script runner.
//
// The conversion lives in the knowledge repository rather than here so that
// the operator and the agent, used directly, produce the same document, and
// so that the script's own Python dependencies (which `uv` resolves from the
// script's inline metadata) stay out of the operator.
//
// What the operator relies on from the script: it lives at
// kExportSkillSubpath under the repository; it takes the input path, the
// output path and optionally `--project-name <title>`; success is exit
// status 0 and a non-empty file at the output path; on failure the last line
// of its error output says what went wrong.
//
// Thread safety: nothing here keeps state. An export blocks its caller until
// the script ends or its time limit passes, so the service calls it from a
// worker thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/errors.h"

namespace nalto::op {

namespace fs = std::filesystem;

// The conversion script, relative to the root of the knowledge repository.
inline constexpr const char* kExportSkillSubpath = "skills/export-markdown/scripts/md_to_docx.py";

namespace export_script {
// The longest a conversion may run. A first run is slow: `uv` downloads the
// script's dependencies before it starts. (Its own namespace: the onboarding
// probes have a limit of the same name.)
inline constexpr int kSubprocessTimeoutS = 180;
}  // namespace export_script

// An export failed. The message is written for the user and is shown as it
// is.
class ExportError : public RuntimeError {
  using RuntimeError::RuntimeError;
};

struct ExportResult {
  fs::path output_path;  // the document that was written
  bool operator==(const ExportResult&) const = default;
};

// The conversion script of the knowledge repository, found as every other
// user of the repository finds it ($WORKFLOW_OPERATOR_KNOWLEDGE_REPO, then
// `knowledge_repo`, the configured clone, then the vault's
// _system/repos/quillstone). Returns its absolute path, links of the
// repository resolved. An empty `vault_root` means none is known.
// Throws ExportError: the repository's "Could not locate quillstone. ..."
// text when no clone is found, "export-markdown skill not found at ..." when
// the clone lacks the script.
fs::path locate_export_script(const fs::path& vault_root, const std::optional<fs::path>& knowledge_repo = std::nullopt);

// Converts the markdown file `input_path` to a .docx: runs
//   <uv> run --script <script> <input> <output> [--project-name <name>]
// (no shell) in the operator's own working folder and environment, and waits
// for it at most `timeout`. The output defaults to the input with its last
// extension replaced by ".docx" (appended when it has none). An empty
// `project_name` counts as none. Nothing of a failed run is cleaned up: the
// script owns its output file.
// Throws ExportError, with the message of the step that failed: input
// missing, script not located, `uv` not on PATH, `uv` not startable, time-out
// (the child and everything it started are killed), non-zero exit (the last
// line of standard error, else of standard output), or no non-empty output.
ExportResult export_markdown_to_docx(
    const fs::path& input_path, const std::optional<fs::path>& output_path,
    const std::optional<std::string>& project_name, const fs::path& vault_root,
    const std::optional<fs::path>& knowledge_repo,
    std::chrono::seconds timeout = std::chrono::seconds(export_script::kSubprocessTimeoutS));

}  // namespace nalto::op
