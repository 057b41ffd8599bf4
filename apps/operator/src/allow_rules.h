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
//
// The agent itself can write files in the project folder, so the file's
// rules apply only while it holds the bytes the service last wrote or the
// user confirmed on the project page: their SHA-256 is kept per project in
// the operator's own settings folder (RulesTrust), outside the vault. A
// file changed any other way (by the agent, by hand, by a sync) answers
// nothing automatically until the user trusts it again.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json_util.h"
#include "core/mutex.h"

namespace nalto::op {

class ActiveRun;

namespace fs = std::filesystem;

inline constexpr const char* kAllowRulesFilename = "allowed-tools.md";
inline constexpr const char* kBashTool = "Bash";
// The digests of the trusted rule files, beside the settings file.
inline constexpr const char* kRulesTrustFilename = "allowed-tools-trust.json";

// A rule file that holds rules the user has not confirmed: the service does
// not add to it (that would make them trusted with the new rule).
class RulesNotTrustedError : public Error {
 public:
  using Error::Error;
};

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
  std::optional<std::string> digest;  // SHA-256 (hex) of the bytes read, when they were
};

// The trusted digest of each project's rule file, kept as a small JSON file
// ({"projects": {"<slug>": "<hex>"}}) outside the vault and rewritten
// atomically and durably at every change. An unreadable store trusts
// nothing. Thread-safe.
class RulesTrust {
 public:
  explicit RulesTrust(fs::path file) : file_(std::move(file)) {}
  // The digest recorded for `key`, if any.
  std::optional<std::string> recorded(const std::string& key) const;
  // Records `digest` for `key`; durable when it returns. Throws on failure.
  void record(const std::string& key, const std::string& digest);
  const fs::path& file() const { return file_; }

 private:
  Json load() const REQUIRES(mu_);
  const fs::path file_;
  mutable Mutex mu_;
};

// Whether `file`'s rules may answer prompts of the project `key`: there is
// no file, it holds no rule, or its digest is the one recorded.
bool rules_trusted(const AllowRulesFile& file, const RulesTrust& trust, const std::string& key);

// Reads <project_dir>/allowed-tools.md through the vault rooted at
// `vault_root`. A missing file is no rules; anything else that fails is a
// problem. Never throws.
AllowRulesFile read_allow_rules(const fs::path& vault_root, const fs::path& project_dir);

// Adds `rule` (when not there yet) / removes it, rewriting the file
// durably, and records the digest of what was written as trusted under
// `key` (a revoke in a file that was not trusted leaves it untrusted).
// Throws ValidationError with the problem when the file is unusable;
// add_allow_rule throws RulesNotTrustedError for a file with rules that are
// not trusted, and returns whether it added the rule; remove_allow_rule
// returns whether the rule was there.
// REQUIRES: the caller holds the project's lock.
bool add_allow_rule(const fs::path& vault_root, const fs::path& project_dir, const AllowRule& rule, RulesTrust& trust,
                    const std::string& key);
bool remove_allow_rule(const fs::path& vault_root, const fs::path& project_dir, const AllowRule& rule,
                       RulesTrust& trust, const std::string& key);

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
  // Takes back one allow that remember() gave `run` for this call.
  void forget(const std::string& project, const std::shared_ptr<ActiveRun>& run, const std::string& tool,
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
