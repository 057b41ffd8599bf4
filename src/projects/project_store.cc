#include "projects/project_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "core/conflict_copy.h"
#include "core/beneath.h"
#include "core/errors.h"
#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/parallel.h"
#include "core/text.h"

namespace nalto {

namespace {

// The ISO 8601 date forms a text `phase_entered` may take: `YYYY-MM-DD`,
// `YYYYMMDD`, and week dates `YYYY-Www[-D]` / `YYYYWww[D]`. Ordinal dates
// are refused. Nothing when the text is not one of them or names no day.
std::optional<Date> parse_iso_date(std::string_view text);

constexpr const char* kTombstonePrefix = ".deleted-";
constexpr const char* kProjectTag = "ai-translator-project";

const log::Logger kLog("project_store");

using yaml::Value;

// A project folder given with a trailing separator still names the folder.
fs::path clean_dir(const fs::path& project_dir) {
  fs::path p = normalize_path(project_dir);
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p;
}

// The value as shown between quotes in a message: a quoted literal for a
// text, the value's repr otherwise (`None` for an absent value).
std::string shown(const Value* v) { return v ? yaml::value_literal(*v) : "None"; }

struct ParsedIndex {
  fs::path path;
  FrontMatterDoc doc;
};

ParsedIndex parse_index_text(const fs::path& index_path, const std::string& raw) {
  if (!is_valid_utf8(raw)) throw ValidationError(index_path.string() + ": not valid UTF-8 text");
  return ParsedIndex{index_path, split_front_matter(raw)};
}

// The index of a project folder: a regular file inside that folder (a link
// within it counts; one leading out throws OutsideRootError). NotFoundError
// when there is none.
ParsedIndex parse_existing_index(const fs::path& project_dir) {
  const fs::path index = project_dir / kIndexFilename;
  const std::optional<std::string> raw = read_file_beneath(project_dir, index);
  if (!raw) throw NotFoundError(index.string());
  return parse_index_text(index, *raw);
}

// Sorted keys keep the file stable however the keys were set; no reader
// depends on the order.
void write_index(const fs::path& index_path, Value meta, const std::string& body) {
  auto& m = meta.as_map();
  std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) {
    if (a.first.is_str() != b.first.is_str()) return a.first.is_str();
    return a.first.is_str() && a.first.as_str() < b.first.as_str();
  });
  atomic_write_beneath(index_path.parent_path(), index_path, write_front_matter(meta, body));
}

// The integer counters: absent, null, false, 0 and "" are 0; a number is
// truncated; a text holding a decimal integer is converted; anything else
// makes the index invalid.
int64_t counter(const Value& meta, std::string_view key, const fs::path& path) {
  const Value* v = meta.find(key);
  if (!v || !yaml::truthy(*v)) return 0;
  auto invalid = [&]() { return ValidationError(path.string() + ": invalid `" + std::string(key) + "`: " + shown(v)); };
  if (v->is_int()) return v->as_int();
  if (v->is_bool()) return 1;
  if (v->is_float()) {
    const double d = std::trunc(v->as_float());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) throw invalid();
    return static_cast<int64_t>(d);
  }
  if (v->is_str()) {
    // Surrounding blanks, a sign, and `_` between digits, as an integer
    // literal of the index's hand editors' tools allows.
    std::string_view s = strip(v->as_str());
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '_' || s.back() == '_') throw invalid();
    int64_t out = 0;
    char prev = 0;
    for (char c : s) {
      if (c == '_') {
        if (prev == '_') throw invalid();
      } else if (c >= '0' && c <= '9') {
        if (out > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) throw invalid();
        out = out * 10 + (c - '0');
      } else {
        throw invalid();
      }
      prev = c;
    }
    return negative ? -out : out;
  }
  throw invalid();
}

// Optional text: absent or null gives nothing, anything else its text form.
std::optional<std::string> optional_text(const Value& meta, std::string_view key) {
  const Value* v = meta.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return yaml::display_text(*v);
}

// A required key: absent or null is missing.
std::string required_text(const Value& meta, std::string_view key, const fs::path& path) {
  const Value* v = meta.find(key);
  if (!v || v->is_null()) {
    throw ValidationError(path.string() + ": missing required frontmatter field " + quote_literal(key));
  }
  return yaml::display_text(*v);
}

Date phase_entered_of(const Value& meta, const fs::path& path) {
  const Value* v = meta.find("phase_entered");
  if (v && v->is_date()) return v->as_date();
  // A date-time is a date with a time of day; its calendar day is the date.
  if (v && v->is_datetime()) return v->as_datetime().date;
  if (v && v->is_str()) {
    if (auto d = parse_iso_date(v->as_str())) return *d;
    throw ValidationError(path.string() + ": phase_entered not ISO date: " + shown(v));
  }
  throw ValidationError(path.string() + ": missing or invalid `phase_entered`: " + shown(v));
}

std::map<std::string, std::map<std::string, std::string>> stage_inputs_of(const Value& meta) {
  std::map<std::string, std::map<std::string, std::string>> out;
  const Value* v = meta.find("stage_inputs");
  if (!v || !v->is_map()) return out;
  for (const auto& [stage, inputs] : v->as_map()) {
    if (!inputs.is_map()) continue;
    auto& row = out[yaml::display_text(stage)];
    // A value left blank by hand reads as empty text, not as "None".
    for (const auto& [key, value] : inputs.as_map())
      row[yaml::display_text(key)] = value.is_null() ? "" : yaml::display_text(value);
  }
  return out;
}

std::set<std::string> tags_of(const Value& meta) {
  std::set<std::string> out;
  const Value* v = meta.find("tags");
  if (!v) return out;
  if (v->is_seq()) {
    for (const auto& item : v->as_seq()) out.insert(yaml::display_text(item));
  } else if (v->is_str()) {
    out.insert(v->as_str());
  }
  return out;
}

ProjectMeta meta_from(const Value& meta, const fs::path& path, std::string slug) {
  ProjectMeta p;
  p.slug = std::move(slug);
  p.client = required_text(meta, "client", path);
  p.phase = required_text(meta, "phase", path);
  p.phase_entered = phase_entered_of(meta, path);
  p.open_gaps = counter(meta, "open_gaps", path);
  p.open_cycles = counter(meta, "open_cycles", path);
  p.last_event = optional_text(meta, "last_event");
  p.spec_link = optional_text(meta, "spec_link");
  if (const Value* tags = meta.find("bit_us_tags"); tags && tags->is_seq()) {
    for (const auto& item : tags->as_seq()) p.bit_us_tags.push_back(yaml::display_text(item));
  }
  p.workflow_ref = optional_text(meta, "workflow_ref");
  p.stage_inputs = stage_inputs_of(meta);
  return p;
}

// The store takes the slug as given, but never lets it name a place outside
// projects/: it must be one plain path component.
void check_slug(const std::string& slug) {
  if (slug.empty() || slug == "." || slug == ".." || slug.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    throw ValidationError("Invalid project slug: " + quote_literal(slug));
  }
}

std::string two(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

DateTime as_utc(const DateTime& t) { return from_epoch_us(to_epoch_us(t), 0); }

// Line breaks (every character a line splitter breaks on) become blanks, so
// that a part can never start a line of its own.
void append_one_line(std::string& out, std::string_view part) {
  for (size_t i = 0; i < part.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(part[i]);
    if (c == '\r' && i + 1 < part.size() && part[i + 1] == '\n') continue;  // CR LF is one break
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) == 0x85) {
      out += ' ';  // U+0085
      ++i;
    } else if (c == 0xe2 && i + 2 < part.size() && static_cast<unsigned char>(part[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(part[i + 2]) == 0xa8 || static_cast<unsigned char>(part[i + 2]) == 0xa9)) {
      out += ' ';  // U+2028, U+2029
      i += 2;
    } else {
      out += part[i];
    }
  }
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

// Monday of ISO week 1 of `year` (the week holding 4 January).
int64_t iso_week1_monday(int year) {
  const int64_t jan4 = days_from_civil(year, 1, 4);
  const int64_t weekday = ((jan4 % 7) + 7 + 3) % 7;  // 0 = Monday
  return jan4 - weekday;
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int to_int(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::optional<Date> parse_iso_date(std::string_view s) {
  if (s.size() < 7 || s.size() > 10 || !digits(s.substr(0, 4))) return std::nullopt;
  const int year = to_int(s.substr(0, 4));
  if (year < 1) return std::nullopt;
  const bool dashed = s[4] == '-';
  std::string_view rest = s.substr(dashed ? 5 : 4);
  if (!rest.empty() && rest[0] == 'W') {
    // YYYY-Www, YYYY-Www-D, YYYYWww, YYYYWwwD
    rest.remove_prefix(1);
    if (rest.size() < 2 || !digits(rest.substr(0, 2))) return std::nullopt;
    const int week = to_int(rest.substr(0, 2));
    rest.remove_prefix(2);
    int day = 1;
    if (!rest.empty()) {
      if (dashed) {
        if (rest[0] != '-') return std::nullopt;
        rest.remove_prefix(1);
      }
      if (rest.size() != 1 || !digits(rest)) return std::nullopt;
      day = to_int(rest);
    }
    if (week < 1 || day < 1 || day > 7) return std::nullopt;
    const int64_t monday = iso_week1_monday(year);
    if (week == 53 && monday + 53 * 7 > iso_week1_monday(year + 1)) return std::nullopt;
    if (week > 53) return std::nullopt;
    const Date d = civil_from_days(monday + (week - 1) * 7 + (day - 1));
    if (d.year < 1 || d.year > 9999) return std::nullopt;
    return d;
  }
  // YYYY-MM-DD or YYYYMMDD
  if (rest.size() != (dashed ? 5u : 4u)) return std::nullopt;
  if (!digits(rest.substr(0, 2))) return std::nullopt;
  const int month = to_int(rest.substr(0, 2));
  rest.remove_prefix(2);
  if (dashed) {
    if (rest[0] != '-') return std::nullopt;
    rest.remove_prefix(1);
  }
  if (!digits(rest)) return std::nullopt;
  const int day = to_int(rest);
  if (!is_valid_date(year, month, day)) return std::nullopt;
  return Date{year, month, day};
}

}  // namespace

ProjectMeta read_project(const fs::path& project_dir) {
  const fs::path dir = clean_dir(project_dir);
  const ParsedIndex idx = parse_existing_index(dir);
  return meta_from(idx.doc.meta, idx.path, dir.filename().string());
}

std::vector<std::string> project_folder_names(const fs::path& vault_root) {
  std::vector<std::string> names;
  std::optional<std::vector<VaultEntry>> entries;
  try {
    entries = list_beneath(vault_root, vault_root / "projects");
  } catch (const OutsideRootError&) {
    // Nothing through a link out of the vault is a project.
  }
  if (!entries) return names;
  for (VaultEntry& e : *entries) {
    // A sync tool's conflict copy of a project folder is no project.
    if (!e.name.starts_with(".") && !is_conflict_copy(e.name)) names.push_back(std::move(e.name));
  }
  return names;
}

std::optional<ProjectMeta> read_listed_project(const fs::path& vault_root, const std::string& name,
                                               FileStamps* reads) {
  const fs::path index = vault_root / "projects" / name / kIndexFilename;
  try {
    // Opened and read once: a folder without an index, or an entry that is
    // no folder, reads as nothing. One that links out of the vault is
    // refused by the read.
    const std::optional<std::string> raw = read_file_beneath(vault_root, index, reads);
    if (!raw) return std::nullopt;
    const ParsedIndex idx = parse_index_text(index, *raw);
    ProjectMeta meta = meta_from(idx.doc.meta, index, name);
    if (!tags_of(idx.doc.meta).contains(kProjectTag)) return std::nullopt;
    return meta;
  } catch (const std::exception& e) {
    // One bad index must not hide the other projects.
    kLog.warning("Skipping malformed project index %s: %s", index.c_str(), e.what());
    return std::nullopt;
  }
}

std::vector<ProjectMeta> list_projects(const fs::path& vault_root) {
  const std::vector<std::string> names = project_folder_names(vault_root);
  // A large vault is read by two threads; the result keeps the order of
  // the names before the sort.
  std::vector<std::optional<ProjectMeta>> read(names.size());
  parallel_for(names.size(), [&](size_t i) { read[i] = read_listed_project(vault_root, names[i]); });
  std::vector<ProjectMeta> out;
  for (auto& meta : read)
    if (meta) out.push_back(std::move(*meta));
  sort_listed_projects(out, [](const ProjectMeta& p) -> const ProjectMeta& { return p; });
  return out;
}

ProjectMeta create_project(const fs::path& vault_root, const std::string& slug, const std::string& client,
                           const std::string& initial_phase, const std::optional<std::string>& workflow_ref) {
  check_slug(slug);
  const fs::path projects = vault_root / "projects";
  const fs::path dir = projects / slug;
  create_directories_beneath(vault_root, projects);
  // Anything there already (a dangling link included), or a folder made by
  // someone else meanwhile: an already-exists refusal.
  if (!create_directory_beneath(vault_root, dir)) throw AlreadyExistsError(dir.string());

  const Date today = today_local();
  yaml::Map meta;
  meta.emplace_back("tags", yaml::Seq{Value(kProjectTag)});
  meta.emplace_back("client", client);
  meta.emplace_back("phase", initial_phase);
  meta.emplace_back("phase_entered", format_date(today));
  meta.emplace_back("open_gaps", 0);
  meta.emplace_back("open_cycles", 0);
  if (workflow_ref) meta.emplace_back("workflow_ref", *workflow_ref);
  write_index(dir / kIndexFilename, Value(std::move(meta)), "# " + client);

  ProjectMeta p;
  p.slug = slug;
  p.client = client;
  p.phase = initial_phase;
  p.phase_entered = today;
  p.workflow_ref = workflow_ref;
  return p;
}

ProjectMeta update_index_fields(const fs::path& project_dir, const IndexFields& fields) {
  const fs::path dir = clean_dir(project_dir);
  ParsedIndex idx = parse_existing_index(dir);
  Value& meta = idx.doc.meta;
  for (const auto& [key, value] : fields) {
    if (value.is_null()) {
      meta.erase(key);
    } else {
      meta.set(key, value);
    }
  }
  write_index(idx.path, std::move(meta), idx.doc.body);
  return read_project(dir);
}

ProjectMeta advance_phase(const fs::path& project_dir, const std::string& new_phase, const std::string& summary,
                          const std::string& approver) {
  if (approver.empty()) throw ValidationError("approver is required so the events log has attribution");
  const fs::path dir = clean_dir(project_dir);
  ParsedIndex idx = parse_existing_index(dir);
  Value& meta = idx.doc.meta;
  const Value* phase = meta.find("phase");
  const std::string previous = phase && !phase->is_null() ? yaml::display_text(*phase) : "";
  const Value* client_v = meta.find("client");
  const std::string client = client_v && !client_v->is_null() ? yaml::display_text(*client_v) : dir.filename().string();

  meta.set("phase", new_phase);
  meta.set("phase_entered", format_date(today_local()));
  meta.set("last_event", summary);
  write_index(idx.path, std::move(meta), idx.doc.body);
  // Only after the index is rewritten: a failed write leaves no event.
  append_event(dir, client, previous, new_phase, approver, summary);
  return read_project(dir);
}

fs::path delete_project(const fs::path& project_dir) {
  const fs::path dir = clean_dir(project_dir);
  const fs::path projects = dir.parent_path();
  const std::optional<VaultStat> found = stat_beneath(projects, dir);
  if (!found || found->kind != EntryKind::kFolder) throw NotFoundError(dir.string());
  const DateTime t = now_utc();
  const std::string stamp = std::to_string(t.date.year) + two(t.date.month) + two(t.date.day) + "T" + two(t.hour) +
                            two(t.minute) + two(t.second) + "Z";
  const std::string base = kTombstonePrefix + dir.filename().string() + "-" + stamp + "-";
  // Never renamed onto anything that exists (a rename onto an empty folder
  // would replace it): a tail nobody holds is picked in the same step. A
  // folder gone meanwhile is NotFoundError from the rename itself.
  for (;;) {
    const fs::path target = projects / (base + random_hex(6));
    if (rename_beneath(projects, dir, target, Replace::kNever)) return target;
  }
}

std::string detail::format_event_line(const DateTime& stamp, std::string_view from, std::string_view to,
                                      std::string_view approver, std::string_view summary) {
  const DateTime t = as_utc(stamp);
  char when[32];
  std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.date.year, t.date.month, t.date.day, t.hour,
                t.minute, t.second);
  std::string line = "- **";
  line += when;
  line += "** \u00b7 ";
  if (!from.empty()) {
    append_one_line(line, from);
    line += " \u2192 ";
  }
  append_one_line(line, to);
  line += " \u00b7 ";
  append_one_line(line, approver);
  line += " \u00b7 ";
  append_one_line(line, summary);
  return line;
}

void append_event(const fs::path& project_dir, std::string_view client, std::string_view from, std::string_view to,
                  std::string_view approver, std::string_view summary) {
  const fs::path dir = clean_dir(project_dir);
  const fs::path events = dir / kEventsFilename;
  const std::string line = detail::format_event_line(now_utc(), from, to, approver, summary) + "\n";
  // events.md stays inside the project folder and must be a regular file
  // (a pipe there is refused, never waited on).
  try {
    const std::optional<char> last = last_byte_beneath(dir, events);
    std::string text;
    if (!last) {
      text = "# Events \u2014 ";
      append_one_line(text, client);
      text += "\n\n";
    } else if (*last != '\n' && *last != '\0') {
      // A file edited by hand may have lost its final line feed; the new
      // event still starts a line of its own.
      text = "\n";
    }
    text += line;
    append_file_beneath(dir, events, text);
  } catch (const Error& e) {
    throw RuntimeError("Could not append to " + events.string() + ": " + e.what());
  } catch (const fs::filesystem_error& e) {
    throw RuntimeError("Could not append to " + events.string() + ": " + e.what());
  }
}

}  // namespace nalto
