/*
 * Decides from stored answers whether a tool call may go ahead without a prompt, and keeps those
 * answers. Project rules go from file text through parse_allow_rules into an AllowRulesFile, and
 * back through write_allow_rules when one is added or removed, while RulesTrust stores the digest
 * the file has to match. rule_allows compares just one rule with one call, so for rules from a
 * file the caller must consult rules_trusted as well. RunAllows is separate: it holds calls in
 * memory per project and answers only for the run they were allowed in.
 */
#include "operator/src/allow_rules.h"

#include <algorithm>

#include "core/errors.h"
#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/vault.h"

namespace nalto::op {

namespace {

const log::Logger kLog("allow_rules");

// The body a new rule file starts with.
constexpr std::string_view kNewFileBody =
    "Tools the agent may use in this project without asking. Written by \"Always allow in this project\"; "
    "edit the list above or revoke a rule on the project page.";

// What is on both sides of a prefix match: the command itself, or the
// prefix followed by white space.
bool prefix_matches(std::string_view prefix, std::string_view command) {
  // An empty prefix is refused because it would otherwise match every command that starts with a
  // blank. Past this line and the next, the command is longer than the prefix, so reading the
  // character after it is in range: "make" matches "make test" but not "makefile".
  if (prefix.empty() || command.size() < prefix.size() || command.substr(0, prefix.size()) != prefix) return false;
  if (command.size() == prefix.size()) return true;
  const char next = command[prefix.size()];
  return next == ' ' || next == '\t';
}

// The pointer leads into tool_input and is valid only as long as that value is. Null means the
// input has no command in text form.
const std::string* bash_command(const Json& tool_input) {
  if (!tool_input.is_object()) return nullptr;
  auto it = tool_input.find("command");
  if (it == tool_input.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

bool has_shell_control(std::string_view command) {
  for (size_t i = 0; i < command.size(); ++i) {
    // Quotes are not taken into account: echo 'a;b' counts as holding a control character and so
    // matches no prefix rule.
    switch (command[i]) {
      case ';':
      case '&':
      case '|':
      case '`':
      case '>':
      case '<':
      case '\n':
      case '\r':
        return true;
      case '$':
        // A dollar sign counts only directly before a parenthesis, so $HOME passes and $(date)
        // does not.
        if (i + 1 < command.size() && command[i + 1] == '(') return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool rule_allows(const AllowRule& rule, const std::string& tool, const Json& tool_input) {
  if (rule.tool != tool) return false;
  // A rule without a prefix covers the tool with any input; for Bash that includes commands with
  // control characters, as the test for them comes later.
  if (!rule.command_prefix) return true;
  if (tool != kBashTool) return false;
  const std::string* command = bash_command(tool_input);
  // The whole command is tested, not just the prefix: "git status && ls" begins with "git status"
  // and a blank, and would match without this.
  if (!command || has_shell_control(*command)) return false;
  return prefix_matches(*rule.command_prefix, *command);
}

std::string rule_text(const AllowRule& rule) {
  if (rule.command_prefix) return rule.tool + ": " + *rule.command_prefix;
  if (rule.tool == kBashTool) return rule.tool + " (any command)";
  return rule.tool;
}

Json rule_json(const AllowRule& rule) {
  Json out = Json::object();
  out["tool"] = rule.tool;
  if (rule.command_prefix) out["command_prefix"] = *rule.command_prefix;
  return out;
}

std::vector<AllowRule> parse_allow_rules(std::string_view text) {
  FrontMatterDoc doc;
  try {
    doc = split_front_matter(text);
  } catch (const std::exception& e) {
    throw ValidationError(std::string("its front matter is not valid YAML: ") + e.what());
  }
  std::vector<AllowRule> rules;
  const yaml::Value* allow = doc.meta.find("allow");
  // A missing or empty `allow` is a valid file with no rules, not a fault.
  if (!allow || allow->is_null()) return rules;
  if (!allow->is_seq()) throw ValidationError("`allow` is not a list");
  int n = 0;
  for (const yaml::Value& item : allow->as_seq()) {
    ++n;
    const std::string where = "rule " + std::to_string(n);
    if (!item.is_map()) throw ValidationError(where + " is not a mapping with `tool`");
    AllowRule rule;
    for (const auto& [key, value] : item.as_map()) {
      const std::string name = key.is_str() ? key.as_str() : yaml::display_text(key);
      if (name == "tool") {
        if (!value.is_str() || strip(value.as_str()).empty()) throw ValidationError(where + ": `tool` is not a name");
        rule.tool = std::string(strip(value.as_str()));
      } else if (name == "command_prefix") {
        // A null prefix counts as absent, which makes a Bash rule cover any command; an empty text
        // is an error instead.
        if (value.is_null()) continue;
        if (!value.is_str() || strip(value.as_str()).empty()) {
          throw ValidationError(where + ": `command_prefix` is not a command");
        }
        rule.command_prefix = std::string(strip(value.as_str()));
      } else {
        throw ValidationError(where + ": unknown key `" + name + "`");
      }
    }
    // These two checks wait until all keys are read, because `command_prefix` may stand before
    // `tool` in the mapping.
    if (rule.tool.empty()) throw ValidationError(where + " has no `tool`");
    if (rule.command_prefix && rule.tool != kBashTool) {
      throw ValidationError(where + ": `command_prefix` is only for Bash");
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::string write_allow_rules(const std::vector<AllowRule>& rules, std::string_view body) {
  yaml::Seq list;
  for (const AllowRule& rule : rules) {
    yaml::Map entry;
    entry.emplace_back(yaml::Value("tool"), yaml::Value(rule.tool));
    if (rule.command_prefix) entry.emplace_back(yaml::Value("command_prefix"), yaml::Value(*rule.command_prefix));
    list.emplace_back(std::move(entry));
  }
  yaml::Map meta;
  meta.emplace_back(yaml::Value("allow"), yaml::Value(std::move(list)));
  return write_front_matter(yaml::Value(std::move(meta)), body);
}

AllowRulesFile read_allow_rules(const fs::path& vault_root, const fs::path& project_dir) {
  AllowRulesFile out;
  const fs::path path = project_dir / kAllowRulesFilename;
  try {
    const Vault vault(vault_root);
    const std::optional<VaultStat> st = vault.stat(path);
    if (!st) return out;
    out.exists = true;
    if (st->kind != EntryKind::kFile) {
      out.problem = std::string(kAllowRulesFilename) + " is not a file";
      return out;
    }
    const std::optional<std::string> text = vault.read(path);
    if (!text) {
      out.problem = std::string(kAllowRulesFilename) + " could not be read";
      return out;
    }
    // The digest is taken from the bytes as read and before parsing, so a file with malformed
    // rules still has one.
    out.digest = sha256_hex(*text);
    out.rules = parse_allow_rules(*text);
    out.body = split_front_matter(*text).body;
  } catch (const std::exception& e) {
    // A fault anywhere leaves no rules at all, so a partly usable file never answers a prompt.
    out.rules.clear();
    out.problem = std::string(kAllowRulesFilename) + " could not be read: " + e.what();
  }
  return out;
}

bool add_allow_rule(const fs::path& vault_root, const fs::path& project_dir, const AllowRule& rule, RulesTrust& trust,
                    const std::string& key) {
  AllowRulesFile file = read_allow_rules(vault_root, project_dir);
  if (file.problem) throw ValidationError(*file.problem);
  if (!rules_trusted(file, trust, key)) {
    throw RulesNotTrustedError(std::string("the rules in ") + kAllowRulesFilename +
                               " were changed outside the app and are not trusted yet");
  }
  // An equal rule leaves the file and its recorded digest untouched. Equal means the same tool and
  // exactly the same prefix.
  if (std::find(file.rules.begin(), file.rules.end(), rule) != file.rules.end()) return false;
  file.rules.push_back(rule);
  const std::string_view body = file.exists ? std::string_view(file.body) : kNewFileBody;
  const std::string text = write_allow_rules(file.rules, body);
  // The file is replaced before its digest is recorded. If recording fails, the store still has
  // the old digest, the new text does not match it, and the rules stay untrusted.
  Vault(vault_root).replace(project_dir / kAllowRulesFilename, text);
  trust.record(key, sha256_hex(text));
  return true;
}

bool remove_allow_rule(const fs::path& vault_root, const fs::path& project_dir, const AllowRule& rule,
                       RulesTrust& trust, const std::string& key) {
  AllowRulesFile file = read_allow_rules(vault_root, project_dir);
  if (file.problem) throw ValidationError(*file.problem);
  auto it = std::find(file.rules.begin(), file.rules.end(), rule);
  if (it == file.rules.end()) return false;
  // Must be asked before the erase: once the last rule is gone, rules_trusted would say true for a
  // file that was never confirmed.
  const bool trusted = rules_trusted(file, trust, key);
  file.rules.erase(it);
  const std::string text = write_allow_rules(file.rules, file.body);
  Vault(vault_root).replace(project_dir / kAllowRulesFilename, text);
  if (trusted) trust.record(key, sha256_hex(text));
  return true;
}

// ---- RulesTrust ----

Json RulesTrust::load() const {
  std::error_code ec;
  // An error while looking for the file counts as a missing file, so nothing is trusted.
  if (!fs::exists(file_, ec)) return Json::object();
  try {
    Json j = Json::parse(read_file(file_));
    if (j.is_object() && j.value("projects", Json()).is_object()) return j;
    kLog.warning("Ignoring %s: not an object with \"projects\"; no rule file is trusted", file_.c_str());
  } catch (const std::exception& e) {
    kLog.warning("Ignoring %s (%s); no rule file is trusted", file_.c_str(), e.what());
  }
  return Json::object();
}

std::optional<std::string> RulesTrust::recorded(const std::string& key) const {
  MutexLock lock(mu_);
  const Json j = load();
  const Json projects = j.value("projects", Json::object());
  const Json digest = projects.value(key, Json());
  if (!digest.is_string()) return std::nullopt;
  return digest.get<std::string>();
}

void RulesTrust::record(const std::string& key, const std::string& digest) {
  MutexLock lock(mu_);
  // The lock is held from this load to the write below, so two threads recording different keys
  // cannot lose each other's entry.
  Json j = load();
  if (!j.value("projects", Json()).is_object()) j["projects"] = Json::object();
  j["projects"][key] = digest;
  // A bare file name has an empty parent path, which is no folder to create.
  if (!file_.parent_path().empty()) fs::create_directories(file_.parent_path());
  atomic_write(file_, indented_json(j) + "\n");
}

bool rules_trusted(const AllowRulesFile& file, const RulesTrust& trust, const std::string& key) {
  // A readable file without rules can allow nothing, so it needs no confirmation.
  if (!file.exists || (file.rules.empty() && !file.problem)) return true;
  // Without this test a missing digest would equal a missing record, as two empty optionals
  // compare equal, and the file would pass as trusted.
  if (!file.digest) return false;
  return trust.recorded(key) == file.digest;
}

std::optional<AllowRule> rule_for_answer(const std::string& tool, const Json& tool_input,
                                         const std::optional<std::string>& command_prefix) {
  AllowRule rule{tool, std::nullopt};
  if (tool != kBashTool) return rule;
  // A prefix of blanks counts as not given, and the whole command is then used.
  if (command_prefix && !strip(*command_prefix).empty()) {
    rule.command_prefix = std::string(strip(*command_prefix));
    return rule;
  }
  const std::string* command = bash_command(tool_input);
  if (!command || strip(*command).empty()) return std::nullopt;
  rule.command_prefix = std::string(strip(*command));
  return rule;
}

// ---- RunAllows ----

void RunAllows::remember(const std::string& project, const std::shared_ptr<ActiveRun>& run, const std::string& tool,
                         const Json& tool_input) {
  if (!run) return;
  std::optional<std::string> command;
  if (tool == kBashTool) {
    const std::string* text = bash_command(tool_input);
    if (!text) return;
    command = *text;
  }
  MutexLock lock(mu_);
  Grants& grants = by_project_[project];
  // A new entry, or one whose run has ended or is another, fails this comparison and starts again
  // with no allows, so nothing carries over between runs.
  if (grants.run.lock() != run) grants = Grants{run, {}};
  // Duplicates are kept on purpose of counting: two remember() calls for one command need two
  // forget() calls.
  grants.allowed.emplace_back(tool, std::move(command));
}

void RunAllows::forget(const std::string& project, const std::shared_ptr<ActiveRun>& run, const std::string& tool,
                       const Json& tool_input) {
  if (!run) return;
  std::optional<std::string> command;
  if (tool == kBashTool) {
    const std::string* text = bash_command(tool_input);
    if (!text) return;
    command = *text;
  }
  MutexLock lock(mu_);
  auto it = by_project_.find(project);
  if (it == by_project_.end() || it->second.run.lock() != run) return;
  auto& allowed = it->second.allowed;
  for (auto entry = allowed.rbegin(); entry != allowed.rend(); ++entry) {
    if (entry->first == tool && entry->second == command) {
      // base() of a reverse iterator points one element past its own, so the step forward is
      // needed to erase the element just found. The loop must end here because the erase
      // invalidates its iterators.
      allowed.erase(std::next(entry).base());
      return;
    }
  }
}

std::optional<Json> RunAllows::match(const std::string& project, const std::shared_ptr<ActiveRun>& run,
                                     const std::string& tool, const Json& tool_input) const {
  if (!run) return std::nullopt;
  MutexLock lock(mu_);
  auto it = by_project_.find(project);
  if (it == by_project_.end() || it->second.run.lock() != run) return std::nullopt;
  const std::string* command = tool == kBashTool ? bash_command(tool_input) : nullptr;
  for (const auto& [allowed_tool, allowed_command] : it->second.allowed) {
    if (allowed_tool != tool) continue;
    // A Bash allow covers only the identical text: an allow for "ls" does not cover "ls -l". For
    // other tools the name alone decides.
    if (tool == kBashTool && (!command || !allowed_command || *allowed_command != *command)) continue;
    // The scope "run" is what rule_words in the activity timeline tests to tell such an allow from
    // a project rule.
    Json rule = {{"scope", "run"}, {"tool", tool}};
    if (allowed_command) rule["command"] = *allowed_command;
    return rule;
  }
  return std::nullopt;
}

}  // namespace nalto::op
