/*
 * Builds one newest-first timeline of a project from four kinds of source file and serves it as
 * JSON. build_activity hands the same vector to the four add_ functions in turn; they append Entry
 * values holding finished JSON plus a sort key, and one stable sort then puts everything in order.
 * The sort key is kept apart from the stamp shown, because some runs show no time but still need a
 * place. Entries with equal sort stamps are ranked by number ranges: audit lines from 2,000,000
 * up, runs from 1,000,000 down, comments and notes from 0 to 2.
 */
#include "operator/src/activity.h"

#include <algorithm>
#include <ctime>

#include "core/beneath.h"
#include "core/file_stamp.h"
#include "core/log.h"
#include "core/text.h"
#include "core/vault.h"
#include "operator/src/allow_rules.h"
#include "operator/src/permissions.h"
#include "operator/src/service.h"
#include "projects/comments.h"
#include "projects/project_store.h"

namespace nalto::op {

namespace {

namespace fs = std::filesystem;

const log::Logger kLog("activity");

constexpr const char* kNotesFilename = "notes.md";
constexpr const char* kHistoryDir = ".history";
constexpr const char* kHistorySuffix = ".jsonl";
constexpr const char* kClosedPhase = "closed";
constexpr std::string_view kSeparator = " \u00B7 ";
constexpr std::string_view kArrow = " \u2192 ";
constexpr std::string_view kOverridePrefix = "OVERRIDE-GATE: ";
constexpr std::string_view kRevertPrefix = "REVERTED: ";
constexpr std::string_view kOverrideReason = " \u2014 reason: ";
// Counts bytes of UTF-8, not letters, so a text of two-byte characters is cut after about 120 of
// them.
constexpr size_t kExcerptMaxChars = 240;

// One entry, with what orders it: its stamp (or the stamp of the entry it
// follows) and its place among entries of that same key.
struct Entry {
  Json json;
  std::string sort_stamp;
  int order = 0;  // higher: later among entries of one sort_stamp
};

// Puts all seven keys in the object whatever the kind, with null where nothing is known, so a
// reader can rely on their presence. A nullptr argument becomes JSON null, but an empty string
// would stay an empty string, which is why summaries and reasons pass through text_or_null first.
Json entry(const char* kind, Json stamp, Json actor, std::string title, Json detail = nullptr, Json reason = nullptr,
           Json stage_id = nullptr) {
  Json out = Json::object();
  out["kind"] = kind;
  out["stamp"] = std::move(stamp);
  out["actor"] = std::move(actor);
  out["title"] = std::move(title);
  out["detail"] = std::move(detail);
  out["reason"] = std::move(reason);
  out["stage_id"] = std::move(stage_id);
  return out;
}

Json text_or_null(std::string_view text) {
  std::string_view t = strip(text);
  if (t.empty()) return nullptr;
  return std::string(t);
}

// The first characters of a text, on one line.
std::string excerpt(std::string_view text) {
  std::string flat;
  bool space = false;
  for (char c : strip(text)) {
    // White space is only noted here and written as one space before the next visible character,
    // so "a", two line breaks and "b" become "a b".
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat += ' ';
    space = false;
    flat += c;
  }
  if (flat.size() <= kExcerptMaxChars) return flat;
  // Byte 240 is the first one dropped. When it is a continuation byte (10xxxxxx), cut moves back
  // to the lead byte and the whole character goes: a two-byte character at 239 and 240 gives cut
  // 239. The ellipsis comes on top of the limit.
  size_t cut = kExcerptMaxChars;
  while (cut > 0 && (static_cast<unsigned char>(flat[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return flat.substr(0, cut) + "\u2026";
}

// The division drops everything below a second: 1,500,000,000 ns becomes second 1, a stamp that
// ends in 00:00:01Z. Fixed width and UTC make these strings sort as text in order of time, which
// the comparison in build_activity depends on.
std::string iso_from_ns(int64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &t);
  return out;
}

// Holds a reference to the map and not a copy, so the map must outlive the Namer.
class Namer {
 public:
  explicit Namer(const std::map<std::string, std::string>& names) : names_(names) {}
  // “Intake”, or the id without "stg::" in the same quotes.
  std::string stage(std::string_view id) const {
    auto it = names_.find(std::string(id));
    std::string name = it != names_.end() && !it->second.empty() ? it->second : std::string(id);
    // Only an id that the map does not know loses its prefix: stg::intake is then shown as
    // “intake”.
    if (it == names_.end() && name.starts_with("stg::")) name = name.substr(5);
    return "\u201C" + name + "\u201D";
  }

 private:
  const std::map<std::string, std::string>& names_;
};

// ---- events.md ----

void add_event_entries(const fs::path& vault_root, const fs::path& project_dir, const Namer& names,
                       std::vector<Entry>& out) {
  std::optional<std::string> raw;
  try {
    raw = read_file_beneath(vault_root, project_dir / kEventsFilename);
  } catch (const std::exception& e) {
    kLog.warning("Activity: %s not read: %s", kEventsFilename, e.what());
    return;
  }
  if (!raw) return;
  // An audit line of the same second as a run's end was written after the
  // run (an approval follows its run), so it comes first among them.
  int order = 2'000'000;
  for (const std::string& line : split_lines(normalize_newlines(to_valid_utf8(*raw)))) {
    if (!line.starts_with("- **")) continue;
    const size_t stamp_from = 4;
    const size_t stamp_end = line.find("**", stamp_from);
    if (stamp_end == std::string::npos) continue;
    // The stamp stays text and is later compared as text, so it needs the form that iso_from_ns
    // writes to sort in time order with the other sources.
    const std::string stamp = line.substr(stamp_from, stamp_end - stamp_from);
    // "from → to · approver · summary" (the summary may hold the separator).
    std::string_view rest = std::string_view(line).substr(stamp_end + 2);
    if (!rest.starts_with(kSeparator)) continue;
    rest.remove_prefix(kSeparator.size());
    // From here "stg::a → stg::b · ann · fine" is split from the left into transition, actor ann
    // and summary fine. A line without a separator after its transition is skipped; one without a
    // summary is kept, with the summary empty.
    const size_t first = rest.find(kSeparator);
    if (first == std::string_view::npos) continue;
    const std::string_view transition = rest.substr(0, first);
    rest.remove_prefix(first + kSeparator.size());
    const size_t second = rest.find(kSeparator);
    const std::string actor(second == std::string_view::npos ? rest : rest.substr(0, second));
    const std::string_view summary =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + kSeparator.size());
    // Without an arrow the whole transition counts as the target and from stays empty, which the
    // system branch below tests for.
    const size_t arrow = transition.find(kArrow);
    const std::string from(arrow == std::string_view::npos ? std::string_view() : transition.substr(0, arrow));
    const std::string to(arrow == std::string_view::npos ? transition : transition.substr(arrow + kArrow.size()));
    const std::string moved_on =
        to == kClosedPhase ? "the project is closed" : "the project moved on to " + names.stage(to);

    Json e;
    // The summary's prefix is tested before the actor, so an override or a revert recorded by
    // "system" still gets its own kind. What reaches the last branch is an approval: both stages
    // are known and they differ.
    if (summary.starts_with(kOverridePrefix)) {
      // "OVERRIDE-GATE: <reason>" or "OVERRIDE-GATE: <summary> — reason: <reason>".
      std::string_view body = summary.substr(kOverridePrefix.size());
      std::string_view typed_summary;
      std::string_view reason = body;
      // The last marker splits the body: "ok — reason: late" gives detail "ok" and reason "late".
      // Without a marker the whole body is the reason and the detail is null.
      if (size_t at = body.rfind(kOverrideReason); at != std::string_view::npos) {
        typed_summary = body.substr(0, at);
        reason = body.substr(at + kOverrideReason.size());
      }
      e = entry("override", stamp, actor,
                "Went past the gate of " + names.stage(from) + " without a ready review; " + moved_on,
                text_or_null(typed_summary), text_or_null(reason), from.empty() ? Json() : Json(from));
    } else if (summary.starts_with(kRevertPrefix)) {
      // A revert is filed under the stage it went back to, while an override or an approval is
      // filed under the stage that was left.
      e = entry("revert", stamp, actor, "Moved back from " + names.stage(from) + " to " + names.stage(to), nullptr,
                text_or_null(summary.substr(kRevertPrefix.size())), to);
    } else if (actor == "system" || from.empty() || from == to) {
      e = entry("system", stamp, actor, "Recorded by the app", text_or_null(summary), nullptr,
                from.empty() ? Json(to) : Json(from));
    } else {
      e = entry("approval", stamp, actor, "Approved " + names.stage(from) + "; " + moved_on, text_or_null(summary),
                nullptr, from);
    }
    // order grows down the file, so of two lines with the same stamp the lower one is shown first.
    out.push_back(Entry{std::move(e), stamp, order++});
  }
}

// ---- stage histories ----

const char* decision_words(const std::string& decision) {
  if (decision == "allow-once") return "allowed once";
  if (decision == "allow-session") return "allowed for the run";
  if (decision == "allow-project") return "always allowed in this project";
  if (decision == "deny") return "denied";
  return nullptr;
}

// Which rule answered an automatic allow: "by the project rule “Bash: git
// status”" or "(allowed earlier in this run)".
std::string rule_words(const Json& answer) {
  const Json rule = answer.value("rule", Json::object());
  if (!rule.is_object()) return "by a rule";
  if (rule.value("scope", "") == "run") return "(allowed earlier in this run)";
  AllowRule r{rule.value("tool", ""), std::nullopt};
  // A prefix that is not a string is ignored; the rule is then worded by its tool alone, which for
  // Bash reads "Bash (any command)".
  if (rule.value("command_prefix", Json()).is_string()) r.command_prefix = rule["command_prefix"].get<std::string>();
  return "by the project rule \u201c" + rule_text(r) + "\u201d";
}

// The command, path or pattern of a tool's input, when there is one.
Json input_summary(const Json& input) {
  if (!input.is_object()) return nullptr;
  // The first key with a non-empty text wins, so the order of this list is a priority: an input
  // with both a command and a description shows the command.
  for (const char* key : {"command", "file_path", "path", "pattern", "url", "query", "description"}) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return excerpt(it->get_ref<const std::string&>());
    }
  }
  return nullptr;
}

void add_history_entries(const fs::path& vault_root, const fs::path& project_dir, const Namer& names,
                         std::vector<Entry>& out) {
  const fs::path dir = project_dir / kHistoryDir;
  const Vault vault(vault_root);
  const auto st = vault.stat(dir);
  if (!st || st->kind != EntryKind::kFolder) return;
  std::vector<fs::path> files;
  for (const VaultEntry& entry : vault.list(dir).value_or(std::vector<VaultEntry>{})) {
    const std::string& name = entry.name;
    // At least one character must stand before the suffix, because that part becomes the stage id.
    if (name.size() > std::string_view(kHistorySuffix).size() && name.ends_with(kHistorySuffix) && name[0] != '.') {
      files.push_back(dir / name);
    }
  }
  // order starts again at 1,000,000 for each file, so entries of two stages can tie. Sorted names
  // together with the stable sort give the same result on every request.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const std::string stage_id = name.substr(0, name.size() - std::string_view(kHistorySuffix).size());
    FileStamps stamps;
    std::optional<std::string> raw;
    try {
      raw = read_file_beneath(vault_root, file, &stamps);
    } catch (const std::exception& e) {
      kLog.warning("Activity: %s not read: %s", file.c_str(), e.what());
      continue;
    }
    if (!raw || stamps.empty()) continue;
    const std::string last_stamp = iso_from_ns(stamps.back().modified_ns);

    // Each run ends with its terminal event; the answers given during a run
    // belong to it.
    struct Run {
      std::vector<Json> answers;
      Json end;
    };
    // The run at the back is the open one: answers go into it, and a terminal event closes it and
    // opens the next. The lines answer, turn_complete, answer give two runs, the first with an end
    // and the second without.
    std::vector<Run> runs(1);
    for (const std::string& line : split_lines(normalize_newlines(to_valid_utf8(*raw)))) {
      std::optional<Json> event = parse_json(strip(line));
      // A line that yields no JSON object is passed over, and the lines after it still count.
      if (!event || !event->is_object()) continue;
      const std::string type = event->value("type", "");
      if (type == kPermissionEventType) {
        runs.back().answers.push_back(std::move(*event));
      } else if (type == "turn_complete" || type == "turn_failed") {
        runs.back().end = std::move(*event);
        runs.emplace_back();
      }
    }
    // Drops the run opened after the last terminal event when nothing followed it; left in, it
    // would take the file's time away from the real last run. A run that has answers but no end
    // stays and shows only its answers.
    if (runs.back().end.is_null() && runs.back().answers.empty()) runs.pop_back();
    // Newest first within the stage: the last run has the file's time, the
    // earlier ones none, and each run's answers come before its end.
    int order = 1'000'000;
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
      // An earlier run shows null but still sorts by last_stamp, and the falling order places it
      // below the last run.
      const Json stamp = run == runs.rbegin() ? Json(last_stamp) : Json();
      const std::string stage = names.stage(stage_id);
      if (!run->end.is_null()) {
        std::string title;
        Json detail = nullptr;
        const std::string type = run->end.value("type", "");
        const std::string stop_reason = run->end.value("stop_reason", "");
        // A stop arrives in two forms, as turn_complete with stop_reason "stopped" or as
        // turn_failed with stopped true. Both get the same title; only the remaining failures show
        // an exit code and the stderr text.
        if (type == "turn_complete" && stop_reason == "stopped") {
          title = "Run of " + stage + " stopped";
        } else if (type == "turn_complete") {
          title = "Run of " + stage + " finished";
        } else if (run->end.value("stopped", false)) {
          title = "Run of " + stage + " stopped";
        } else {
          const Json code = run->end.value("exit_code", Json());
          title = "Run of " + stage + " failed" +
                  (code.is_number_integer() ? " (exit code " + std::to_string(code.get<int64_t>()) + ")" : "");
          detail = text_or_null(excerpt(run->end.value("stderr_tail", "")));
        }
        out.push_back(Entry{entry("run", stamp, nullptr, title, detail, nullptr, stage_id), last_stamp, order--});
      }
      // Answers are walked backwards to keep newest first: in the last run, with two answers, the
      // end gets 1,000,000, the second answer 999,999 and the first 999,998.
      for (auto answer = run->answers.rbegin(); answer != run->answers.rend(); ++answer) {
        const char* words = decision_words(answer->value("decision", ""));
        if (!words) continue;
        const std::string tool = answer->value("tool", "a tool");
        std::string what = tool + " " + words;
        // The later tests replace the earlier wording, so their order matters: a prompt that ran
        // out of time ends up as "denied: nobody answered in time" whatever was put in before.
        if (answer->value("automatic", false)) what = tool + " allowed automatically " + rule_words(*answer);
        if (answer->value("unanswered", "") == "time_limit") what = tool + " denied: nobody answered in time";
        out.push_back(Entry{entry("permission", stamp, nullptr, what + " during the run of " + stage,
                                  input_summary(answer->value("tool_input", Json())), nullptr, stage_id),
                            last_stamp, order--});
      }
    }
  }
}

// ---- comments.md ----

void add_comment_entries(const fs::path& project_dir, const Namer& names, std::vector<Entry>& out) {
  std::vector<Thread> threads;
  try {
    threads = read_comments(project_dir);
  } catch (const std::exception& e) {
    kLog.warning("Activity: %s not read: %s", std::string(kCommentsFilename).c_str(), e.what());
    return;
  }
  for (const Thread& t : threads) {
    const Json stage = t.stage ? Json(*t.stage) : Json();
    // A thread that has both a file and a stage is worded by its file; the stage still goes into
    // stage_id. The same words serve the comment, its replies and its resolution.
    std::string on = t.file ? " on " + *t.file : t.stage ? " on the stage " + names.stage(*t.stage) : "";
    out.push_back(
        Entry{entry("comment", t.created, t.author, "Comment" + on, excerpt(t.body), nullptr, stage), t.created, 0});
    // The orders 0, 1 and 2 make a resolution stand above a reply, and a reply above its comment,
    // when all carry the same second.
    for (const Reply& r : t.replies) {
      out.push_back(
          Entry{entry("reply", r.created, r.author, "Reply to a comment" + on, excerpt(r.body), nullptr, stage),
                r.created, 1});
    }
    if (t.resolved_at) {
      out.push_back(Entry{entry("resolved", *t.resolved_at, t.resolved_by ? Json(*t.resolved_by) : Json(),
                                "Comment" + on + " resolved", excerpt(t.body), nullptr, stage),
                          *t.resolved_at, 2});
    }
  }
}

// ---- notes.md ----

void add_notes_entry(const fs::path& vault_root, const fs::path& project_dir, std::vector<Entry>& out) {
  FileStamps stamps;
  std::optional<std::string> raw;
  try {
    raw = read_file_beneath(vault_root, project_dir / kNotesFilename, &stamps);
  } catch (const std::exception& e) {
    kLog.warning("Activity: %s not read: %s", kNotesFilename, e.what());
    return;
  }
  if (!raw || stamps.empty() || strip(*raw).empty()) return;
  // The last note: the text after the last blank line.
  const std::string text = normalize_newlines(to_valid_utf8(*raw));
  std::string_view body = strip(text);
  // Searches the stripped body, so blank lines at the end of the file cannot yield an empty note.
  // Without a blank line the whole text is the note. body is a view into text, which must
  // therefore stay alive until the excerpt is made.
  if (size_t cut = body.rfind("\n\n"); cut != std::string_view::npos) body = body.substr(cut + 2);
  const std::string stamp = iso_from_ns(stamps.back().modified_ns);
  out.push_back(Entry{entry("notes", stamp, nullptr, "Notes changed", excerpt(body)), stamp, 0});
}

std::map<std::string, std::string> stage_names_of(AppState& state, const std::string& slug, const fs::path& project_dir,
                                                  const fs::path& vault_root) {
  std::map<std::string, std::string> names;
  try {
    for (const Stage& stage : load_project_workflow(slug, project_dir, vault_root).stages) names[stage.id] = stage.name;
  } catch (const std::exception& e) {
    // The timeline is still served, with stage ids for names.
    kLog.debug("Activity of %s without stage names: %s", slug.c_str(), e.what());
  }
  return names;
}

}  // namespace

Json build_activity(const fs::path& vault_root, const fs::path& project_dir,
                    const std::map<std::string, std::string>& stage_names) {
  const Namer names(stage_names);
  std::vector<Entry> entries;
  add_event_entries(vault_root, project_dir, names, entries);
  add_history_entries(vault_root, project_dir, names, entries);
  add_comment_entries(project_dir, names, entries);
  add_notes_entry(vault_root, project_dir, entries);
  // Both keys sort larger first. Entries equal in both stay in the order they were added, for
  // example two replies of one second.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.sort_stamp != b.sort_stamp) return a.sort_stamp > b.sort_stamp;
    return a.order > b.order;
  });
  // Made an array explicitly, so a project without entries answers an empty list and not null.
  Json out = Json::array();
  for (Entry& e : entries) out.push_back(std::move(e.json));
  return out;
}

void register_activity_routes(http::App& app, std::shared_ptr<AppState> state) {
  // The handler keeps its own shared_ptr, so the state lives as long as the route. The timeline is
  // rebuilt from the files on every request. The map from stage_names_of is a temporary that lasts
  // until build_activity returns, as the reference in Namer requires.
  app.get("/api/projects/{slug}/activity", [state](http::Request& req) {
    const std::string slug = req.path_param("slug");
    const fs::path project_dir = resolve_project_dir(*state, slug);
    const fs::path vault = require_config(*state).vault_root;
    return http::Response::json(build_activity(vault, project_dir, stage_names_of(*state, slug, project_dir, vault)));
  });
}

}  // namespace nalto::op
