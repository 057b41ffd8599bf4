/*
 * Keeps a small marker file for a prompt that waits on the user and builds the attention answer
 * from what lies in a project's history folder. Marking and clearing derive the same path from the
 * payload's project, stage and prompt ids, so no state is held in memory between the two. The
 * answer merges three sources by stage id: the workflow's stages, the runs in the ledger, and the
 * journals, history files and markers found on disk. Errors caught along the way are logged and
 * leave the answer shorter, so a page may see a stage without its name or times.
 */
#include "operator/src/attention.h"

#include <algorithm>
#include <map>

#include "core/log.h"
#include "core/vault.h"
#include "operator/src/ledger.h"
#include "operator/src/run_journal.h"
#include "operator/src/run_stream.h"
#include "operator/src/service.h"

namespace nalto::op {

namespace {

const log::Logger kLog("attention");

constexpr std::string_view kHistoryFileSuffix = ".jsonl";

// A slug the relay server names: one plain segment under projects/.
bool plain_segment(const std::string& name) {
  // The ids become parts of a path, so an empty name, a leading dot (which covers "..") and both
  // kinds of slash are refused: "acme-2" passes, "a/b" and ".history" do not.
  return !name.empty() && name[0] != '.' && name.find_first_of("/\\") == std::string::npos;
}

// The marker's path for a prompt's payload; nothing when the payload does
// not name a project and stage this service could have a run of.
std::optional<fs::path> marker_of(const fs::path& vault_root, const Json& payload) {
  // The key is tested first because operator[] on a const Json requires it to exist; a missing key
  // becomes null and fails the string test below.
  const Json& project = payload.contains("project") ? payload["project"] : Json();
  const Json& stage = payload.contains("stage_id") ? payload["stage_id"] : Json();
  const std::string prompt_id = payload.value("prompt_id", "");
  if (!project.is_string() || !stage.is_string() || !plain_segment(project.get<std::string>()) ||
      !is_valid_stage_id(stage.get<std::string>()) || !plain_segment(prompt_id)) {
    return std::nullopt;
  }
  return waiting_prompt_path(vault_root / "projects" / project.get<std::string>(), stage.get<std::string>(), prompt_id);
}

}  // namespace

fs::path waiting_prompt_path(const fs::path& project_dir, const std::string& stage_id, const std::string& prompt_id) {
  return project_dir / kHistorySubdir / ("." + stage_id + "." + prompt_id + kWaitingPromptSuffix);
}

void mark_waiting_prompt(const fs::path& vault_root, const Json& payload, const std::string& instance) {
  const std::optional<fs::path> marker = marker_of(vault_root, payload);
  if (!marker) return;
  try {
    const Vault vault(vault_root);
    // The run's journal made the folder; a prompt of no run of ours leaves nothing.
    const std::optional<VaultStat> folder = vault.stat(marker->parent_path());
    if (!folder || folder->kind != EntryKind::kFolder) return;
    // A copy, since the payload is const; the instance added here is what project_attention later
    // compares to set "here".
    Json content = payload;
    content["instance"] = instance;
    // With the replace handler, bytes that are not valid UTF-8 in a tool's input become
    // replacement characters; the default handler would throw and no marker would be written.
    vault.replace(*marker, content.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  } catch (const std::exception& e) {
    kLog.warning("Waiting prompt not marked: %s", e.what());
  }
}

void clear_waiting_prompt(const fs::path& vault_root, const Json& payload) {
  // The payload must carry the same project, stage and prompt ids as when it was marked, or
  // another path results and the marker stays.
  const std::optional<fs::path> marker = marker_of(vault_root, payload);
  if (!marker) return;
  try {
    Vault(vault_root).remove_all(*marker);
  } catch (const std::exception& e) {
    kLog.warning("Waiting prompt marker not removed: %s", e.what());
  }
}

Json project_attention(const fs::path& vault_root, const std::string& slug, const std::vector<AttentionStage>& stages,
                       const std::string& own_instance) {
  const fs::path project_dir = vault_root / "projects" / slug;
  const fs::path history_dir = project_dir / kHistorySubdir;
  const std::shared_ptr<const ProjectLedger> ledger = read_project_ledger(vault_root, slug);

  // What is gathered for one stage: name and gate from the workflow, runs and last from the
  // ledger, the end time and live flag from the folder listing.
  struct StageState {
    std::string name;
    bool gate = false;
    int64_t runs = 0;
    // Points into the ledger's runs, so it is valid only while `ledger` is held.
    const LedgerRun* last = nullptr;
    std::optional<int64_t> ended_at_ms;
    bool live = false;
  };
  // Workflow order first, then the stages only the history knows.
  std::vector<std::string> order;
  // The map sorts by id, so `order` keeps the sequence of the answer; each id enters both
  // together, which is why at() below finds it.
  std::map<std::string, StageState> by_id;
  for (const AttentionStage& stage : stages) {
    StageState state;
    state.name = stage.name;
    state.gate = stage.gate;
    // A stage id listed twice keeps its first name and gate and appears once.
    if (by_id.emplace(stage.id, std::move(state)).second) order.push_back(stage.id);
  }
  for (const LedgerRun& run : ledger->runs) {
    // A stage absent from the workflow starts with an empty name and no gate, and is answered with
    // a null stage_name.
    auto [it, added] = by_id.try_emplace(run.stage_id);
    if (added) order.push_back(run.stage_id);
    ++it->second.runs;
    it->second.last = &run;
  }

  Json waiting = Json::array();
  try {
    const Vault vault(vault_root);
    const std::string journal_suffix = kJournalSuffix;
    // Markers are set aside until the listing is done, because whether one counts depends on a
    // journal that may be listed after it.
    std::vector<std::string> markers;
    for (const VaultEntry& entry : vault.list(history_dir).value_or(std::vector<VaultEntry>{})) {
      if (entry.kind != EntryKind::kFile) continue;
      const std::string& name = entry.name;
      if (name[0] == '.' && name.ends_with(journal_suffix)) {
        const std::string id = name.substr(1, name.size() - 1 - journal_suffix.size());
        if (auto it = by_id.find(id); it != by_id.end()) it->second.live = true;
      } else if (name[0] == '.' && name.ends_with(kWaitingPromptSuffix)) {
        markers.push_back(name);
      } else if (name.ends_with(kHistoryFileSuffix)) {
        // "draft.jsonl" has 11 characters, 6 of them the suffix, which leaves the id "draft".
        const std::string id = name.substr(0, name.size() - kHistoryFileSuffix.size());
        auto it = by_id.find(id);
        if (it == by_id.end() || it->second.runs == 0) continue;
        // Nanoseconds to whole milliseconds, rounded down: 1,700,000,000,123,456,789 becomes
        // 1,700,000,000,123.
        if (std::optional<VaultStat> st = vault.stat(history_dir / name)) it->second.ended_at_ms = st->modified_ns / 1'000'000;
      }
    }
    for (const std::string& name : markers) {
      std::optional<std::string> text = vault.read(history_dir / name);
      // A marker that yields no text, does not parse or is not an object is passed over, and the
      // others still count.
      std::optional<Json> payload = text ? parse_json(*text) : std::nullopt;
      if (!payload || !payload->is_object()) continue;
      // A marker counts only while its run goes on.
      const Json& stage = payload->contains("stage_id") ? (*payload)["stage_id"] : Json();
      if (!stage.is_string()) continue;
      auto it = by_id.find(stage.get<std::string>());
      if (it == by_id.end() || !it->second.live) continue;
      (*payload)["here"] = payload->value("instance", "") == own_instance;
      // Must follow the comparison above, which reads it; the page gets only the resulting "here".
      payload->erase("instance");
      waiting.push_back(std::move(*payload));
    }
  } catch (const std::exception& e) {
    kLog.warning("Attention of %s read in part: %s", slug.c_str(), e.what());
  }

  Json out_stages = Json::array();
  for (const std::string& id : order) {
    const StageState& s = by_id.at(id);
    Json last;
    // Stopped is tested before failed, so a run with both flags reads "stopped"; without a run
    // `last` stays null.
    if (s.last) last = s.last->stopped ? "stopped" : s.last->failed ? "failed" : "finished";
    out_stages.push_back({{"stage_id", id},
                          {"stage_name", s.name.empty() ? Json() : Json(s.name)},
                          {"gate", s.gate},
                          {"runs", s.runs},
                          {"last", std::move(last)},
                          {"ended_at_ms", s.ended_at_ms ? Json(*s.ended_at_ms) : Json()},
                          {"live", s.live}});
  }
  return {{"slug", slug},
          {"client", ledger->client.empty() ? Json() : Json(ledger->client)},
          {"stages", std::move(out_stages)},
          {"waiting", std::move(waiting)}};
}

void register_attention_routes(http::App& app, std::shared_ptr<AppState> state) {
  app.get("/api/projects/{slug}/attention", [state](http::Request& req) {
    const std::string slug = req.path_param("slug");
    const fs::path project_dir = resolve_project_dir(*state, slug);
    const fs::path vault_root = require_config(*state).vault_root;
    std::vector<AttentionStage> stages;
    // If the workflow does not load, the stages collected so far are kept and those in the ledger
    // are still answered.
    try {
      for (const Stage& stage : load_project_workflow(slug, project_dir, vault_root).stages) {
        stages.push_back({stage.id, stage.name, stage.gate});
      }
    } catch (const std::exception& e) {
      kLog.debug("Attention of %s without the workflow's stages: %s", slug.c_str(), e.what());
    }
    return http::Response::json(
        project_attention(vault_root, project_dir.filename().string(), stages, state->instance_id()));
  });
}

}  // namespace nalto::op
