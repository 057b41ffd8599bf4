// Shared pieces of the runner tests: where the stand-in CLI and the operator
// executable are, and a stand-in `claude` set up in a temporary folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "core/json_util.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace nalto::testing {

inline std::filesystem::path source_dir() { return NALTO_SOURCE_DIR; }
inline std::filesystem::path tools_dir() { return source_dir() / "tests" / "tools"; }
inline std::filesystem::path operator_binary() { return std::filesystem::path(NALTO_BIN_DIR) / "workflow-operator"; }
inline std::vector<std::string> relay_command() { return {operator_binary().string(), "--permission-mcp"}; }

inline void make_executable(const std::filesystem::path& p) { ::chmod(p.c_str(), 0755); }

// A stand-in `claude` in `<dir>/bin/claude`: a wrapper that runs
// tests/tools/fake_claude.py with its script, record and conversation store
// in `dir`, plus any extra environment given.
class FakeClaude {
 public:
  explicit FakeClaude(std::filesystem::path dir, std::map<std::string, std::string> extra_env = {})
      : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "bin");
    std::string text = "#!/bin/sh\n";
    text += "if [ -f '" + script_path().string() + "' ]; then export FAKE_CLAUDE_SCRIPT='" + script_path().string() +
            "'; fi\n";
    text += "export FAKE_CLAUDE_RECORD='" + record_path().string() + "'\n";
    text += "export FAKE_CLAUDE_STATE_DIR='" + (dir_ / "state").string() + "'\n";
    for (const auto& [name, value] : extra_env) text += "export " + name + "='" + value + "'\n";
    text += "exec /usr/bin/python3 '" + (tools_dir() / "fake_claude.py").string() + "' \"$@\"\n";
    write_text(binary(), text);
    make_executable(binary());
  }

  std::filesystem::path binary() const { return dir_ / "bin" / "claude"; }
  std::filesystem::path script_path() const { return dir_ / "script.json"; }
  std::filesystem::path record_path() const { return dir_ / "record.jsonl"; }

  // Scripts the next runs (see fake_claude.py for the steps).
  void script(const Json& steps) const { write_text(script_path(), steps.dump()); }

  // Every record line so far; `event` filters ("start", "end", "mcp").
  std::vector<Json> records(const std::string& event = "") const {
    std::vector<Json> out;
    std::error_code ec;
    if (!std::filesystem::exists(record_path(), ec)) return out;
    for (const auto& line : split_lines(read_text(record_path()))) {
      auto j = parse_json(line);
      if (j && (event.empty() || (*j)["event"] == event)) out.push_back(*j);
    }
    return out;
  }

  // The arguments (after the program) of each run so far.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records("start")) out.push_back(r["argv"].get<std::vector<std::string>>());
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace nalto::testing
