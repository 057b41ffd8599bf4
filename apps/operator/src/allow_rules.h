// Allows that outlive one prompt: "Allow for this run" (remembered in memory
// for the rest of the stage run that asked) and "Always allow in this
// project" (a rule in the project's hand-editable file allowed-tools.md).
// A prompt that one of them covers is answered allow at once, without a
// dialog; everything else is put to the user as before. On any doubt (an
// unreadable or malformed rule file, a prompt that names no run, a Bash
// command that joins several commands) nothing is allowed automatically.
//
// The rule file (documented in docs/user-guide.md):
//
//   ---
//   allow:
//   - tool: Bash
//     command_prefix: git status
//   - tool: WebFetch
//   ---
//   (free text, kept as it is)
//
// A rule names a tool exactly; a Bash rule may carry a command prefix, which
// matches the command itself or the command followed by white space and
// more (`git status` matches `git status -s`, not `git statusx`). A command
// holding a shell control character (; & | ` $( > < or a line break) never
// matches a prefix rule.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/mutex.h"

namespace nalto::op {

class ActiveRun;

namespace fs = std::filesystem;

inline constexpr const char* kAllowRulesFilename = "allowed-tools.md";
inline constexpr const char* kBashTool = "Bash";

struct AllowRule {
  std::string tool;
  std::optional<std::string> command_prefix;  // only for Bash
  bool operator==(const AllowRule&) const = default;
};

// Whether the Bash command holds anything that could chain, substitute or
// redirect: ; & | ` $( > < and line breaks.
bool has_shell_control(std::string_view command);

// Whether `rule` allows a call of `tool` with `tool_input`.
bool rule_allows(const AllowRule& rule, const std::string& tool, const Json& tool_input);

// "Bash: git status", "Bash (any command)", "WebFetch".
std::string rule_text(const AllowRule& rule);

// {"tool": ..., "command_prefix": ... (only when present)}.
Json rule_json(const AllowRule& rule);

// The rules of the file's text. Throws ValidationError naming the first
// fault (front matter that is not YAML, `allow` not a list, an entry without
// a tool, a prefix on a tool other than Bash, an empty prefix, unknown keys).
std::vector<AllowRule> parse_allow_rules(std::string_view text);

// The file's text with `rules` as its front matter and `body` below.
std::string write_allow_rules(const std::vector<AllowRule>& rules, std::string_view body);

// A project's rule file as read: its rules, or the reason none apply.
struct AllowRulesFile {
  std::vector<AllowRule> rules;
  std::string body;                    // the free text below the front matter
  std::optional<std::string> problem;  // set: the file is unusable, no rule applies
  bool exists = false;
};

// Reads <project_dir>/allowed-tools.md through the vault rooted at
// `vault_root`. A missing file is no rules; anything else that fails is a
// problem. Never throws.
AllowRulesFile read_allow_rules(const fs::path& vault_root, const fs::path& project_dir);

// Adds `rule` (when not there yet) / removes it, rewriting the file
// durably. Throws ValidationError with the problem when the file is
// unusable; remove_allow_rule returns whether the rule was there.
// REQUIRES: the caller holds the project's lock.
void add_allow_rule(const fs::path& vault_root, const fs::path& project_dir, const AllowRule& rule);
bool remove_allow_rule(const fs::path& vault_root, const fs::path& project_dir, const AllowRule& rule);

// The rule the user's answer makes: for Bash, the given prefix or else the
// whole command; for other tools, the tool alone. Nothing when a Bash call
// has no command to take a prefix from and none is given.
std::optional<AllowRule> rule_for_answer(const std::string& tool, const Json& tool_input,
                                         const std::optional<std::string>& command_prefix);

// The "Allow for this run" answers of the runs in flight. Each is tied to
// the ActiveRun it was given in: once a project's active run is another
// one (or none), its allows are gone. Thread-safe.
class RunAllows {
 public:
  // Remembers that `run` allowed `tool` (for Bash: this exact command; a
  // Bash call without a text command is not remembered).
  void remember(const std::string& project, const std::shared_ptr<ActiveRun>& run, const std::string& tool,
                const Json& tool_input);
  // The remembered allow of `run` that covers the call, as
  // {"scope": "run", "tool": ..., "command": ... (Bash only)}; nothing when
  // none does.
  std::optional<Json> match(const std::string& project, const std::shared_ptr<ActiveRun>& run,
                            const std::string& tool, const Json& tool_input) const;

 private:
  struct Grants {
    std::weak_ptr<ActiveRun> run;
    std::vector<std::pair<std::string, std::optional<std::string>>> allowed;  // tool, Bash command
  };
  mutable Mutex mu_;
  std::map<std::string, Grants> by_project_ GUARDED_BY(mu_);
};

}  // namespace nalto::op
