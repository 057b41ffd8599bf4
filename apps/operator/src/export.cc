#include "operator/src/export.h"

#include <system_error>
#include <vector>

#include "core/beneath.h"
#include "core/log.h"
#include "core/text.h"
#include "runner/process.h"
#include "workflows/knowledge_repo.h"

namespace nalto::op {

namespace {

// Where `uv` comes from; named in the message when it is missing.
constexpr const char* kUvInstallUrl = "https://docs.astral.sh/uv/getting-started/installation/";

const log::Logger kLog("export");

// Only the tail of the script's error output is kept: the message is its
// last line, and a runaway traceback should not fill memory.
constexpr size_t kStderrKeepBytes = 64 * 1024;

// What is at `p` inside `root` (links inside followed); nothing when it is
// missing, leads out or cannot be looked at.
std::optional<VaultStat> stat_inside(const fs::path& root, const fs::path& p) {
  try {
    return stat_beneath(root, p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_file(const fs::path& root, const fs::path& p) {
  const std::optional<VaultStat> st = stat_inside(root, p);
  return st && st->kind == EntryKind::kFile;
}

bool is_non_empty_file(const fs::path& root, const fs::path& p) {
  const std::optional<VaultStat> st = stat_inside(root, p);
  return st && st->kind == EntryKind::kFile && st->size > 0;
}

// The input with its last extension replaced by ".docx", appended when it
// has none ("notes/02-draft.md" -> "notes/02-draft.docx", "summary" ->
// "summary.docx"; a leading dot does not start an extension).
fs::path default_output_path(const fs::path& input) {
  fs::path out = input;
  out.replace_extension(".docx");
  return out;
}

// The last line of a captured output after trimming, or nothing when the
// output is blank. The text ends up in a JSON answer, so it is made valid
// UTF-8 first.
std::optional<std::string> last_line(const std::string& raw) {
  std::string text(strip(normalize_newlines(to_valid_utf8(raw))));
  if (text.empty()) return std::nullopt;
  auto pos = text.rfind('\n');
  std::string line = pos == std::string::npos ? text : text.substr(pos + 1);
  return std::string(strip(line));
}

}  // namespace

fs::path locate_export_script(const fs::path& vault_root, const std::optional<fs::path>& knowledge_repo) {
  fs::path repo;
  try {
    std::optional<fs::path> vault;
    if (!vault_root.empty()) vault = vault_root;
    repo = discover_knowledge_repo(vault, knowledge_repo);
  } catch (const NotFoundError& e) {
    throw ExportError(e.what());
  }
  fs::path script = repo / kExportSkillSubpath;
  if (!is_file(repo, script)) {
    throw ExportError("export-markdown skill not found at " + script.string() +
                      ". Pull the latest quillstone repo (skill/export-markdown branch).");
  }
  return script;
}

ExportResult export_markdown_to_docx(const fs::path& input_path, const std::optional<fs::path>& output_path,
                                     const std::optional<std::string>& project_name, const fs::path& vault_root,
                                     const std::optional<fs::path>& knowledge_repo, std::chrono::seconds timeout) {
  if (!is_file(vault_root, input_path)) throw ExportError("Input markdown not found: " + input_path.string());
  const fs::path output = output_path ? *output_path : default_output_path(input_path);
  const fs::path script = locate_export_script(vault_root, knowledge_repo);

  auto uv = find_executable("uv");
  if (!uv) {
    throw ExportError(std::string("`uv` was not found on PATH. Install it (") + kUvInstallUrl +
                      ") so the script can resolve python-docx and markdown-it-py.");
  }

  ProcessOptions options;
  options.argv = {uv->string(), "run", "--script", script.string(), input_path.string(), output.string()};
  if (project_name && !project_name->empty()) {
    options.argv.push_back("--project-name");
    options.argv.push_back(*project_name);
  }
  options.timeout = timeout;
  options.stderr_keep_bytes = kStderrKeepBytes;
  kLog.info("export: running %s", join(options.argv, " ").c_str());

  ProcessResult result;
  try {
    result = run_process(options);
  } catch (const ProcessTimeoutError&) {
    throw ExportError("Conversion timed out after " + std::to_string(timeout.count()) +
                      "s. First-time runs download python-docx + markdown-it-py + lxml; if your network is slow, "
                      "retry once the cache is warm.");
  } catch (const ProcessStartError& e) {
    throw ExportError(std::string("Failed to execute uv: ") + e.what());
  }

  if (result.exit_status != 0) {
    auto message = last_line(result.stderr_text);
    if (!message) message = last_line(result.stdout_text);
    throw ExportError("md_to_docx exited " + std::to_string(result.exit_status) + ": " +
                      message.value_or("Unknown conversion failure"));
  }
  if (!is_non_empty_file(vault_root, output)) throw ExportError("Converter ran but produced no file at " + output.string());
  return ExportResult{output};
}

}  // namespace nalto::op
