#include "workflows/playbooks.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cstdio>
#include <system_error>

#include "core/beneath.h"
#include "core/datetime.h"
#include "core/folder_lock.h"
#include "core/frontmatter.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto {

namespace {

// Applied to one line at a time.
constexpr const char* kHeadingRe = "^(#{1,6})\\s+(.+?)\\s*$";

const log::Logger kLog("playbooks");

using yaml::Value;

// Replaces every match of `re` in `s` (valid UTF-8) by `replacement`.
std::string replace_all(const Regex& re, std::string_view s, std::string_view replacement) {
  std::string out;
  size_t last = 0;
  for (const auto& m : re.find_all(s)) {
    out.append(s.substr(last, m.start - last));
    out.append(replacement);
    last = m.end;
  }
  out.append(s.substr(last));
  return out;
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Unicode lower-casing (one code point to one, as the C library's wide
// character tables give it), so that headings in any script slug the way a
// markdown renderer writes their anchors. The locale object is created once
// and only read afterwards; towlower_l does not touch the global locale.
locale_t utf8_ctype() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

std::string lower(std::string_view s) {
  std::u32string cps = decode_utf8(s);
  const locale_t loc = utf8_ctype();
  for (char32_t& c : cps) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc && c <= static_cast<char32_t>(WCHAR_MAX)) {
      c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
    }
  }
  return encode_utf8(cps);
}

// A refusal of the whole SKILL.md, prefixed with its path.
[[noreturn]] void refuse(const fs::path& path, const std::string& what) {
  throw ValidationError(path.string() + ": " + what);
}

// Byte offset where the first sequence that breaks UTF-8 begins (overlong
// forms, surrogates and values beyond U+10FFFF included); the size when
// there is none.
size_t first_invalid_utf8_byte(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    char32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return s.size();
}

const std::vector<std::string>& required_stage_keys() {
  static const std::vector<std::string> keys = {"id", "title", "input", "output", "prompt_ref"};
  return keys;
}

// "text of the value", null as the empty text.
std::string text_or_empty(const Value& v) { return v.is_null() ? std::string() : yaml::display_text(v); }

}  // namespace

Json to_json(const PlaybookStage& stage) {
  Json j = Json::object();
  j["id"] = stage.id;
  j["title"] = stage.title;
  j["input"] = stage.input;
  j["output"] = stage.output;
  j["prompt_ref"] = stage.prompt_ref;
  j["template_ref"] = json_or_null(stage.template_ref);
  j["is_gate"] = stage.is_gate;
  return j;
}

Json to_json(const Playbook& playbook) {
  Json j = Json::object();
  j["name"] = playbook.name;
  j["description"] = playbook.description;
  j["schema_version"] = playbook.schema_version;
  Json stages = Json::array();
  for (const auto& s : playbook.stages) stages.push_back(to_json(s));
  j["stages"] = std::move(stages);
  return j;
}

WorkflowExistsError::WorkflowExistsError(fs::path folder)
    : AlreadyExistsError("Workflow already exists: " + folder.string()), folder_(std::move(folder)) {}

fs::path default_skills_root() { return home_dir() / ".claude" / "skills"; }

std::vector<fs::path> discover_playbooks(const fs::path& skills_root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(skills_root, ec)) return out;
  // An entry that cannot be examined is passed over, like one without SKILL.md.
  for (fs::directory_iterator it(skills_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string folder = it->path().filename().string();
    if (!starts_with(folder, kBuilderPlaybookPrefix)) continue;
    const fs::path skill = it->path() / "SKILL.md";
    std::error_code file_ec;
    if (fs::is_regular_file(skill, file_ec)) out.push_back(skill);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// One entry of `workflow.stages` of the SKILL.md at `path`. Throws
// ValidationError naming `path`.
PlaybookStage parse_stage(const Value& raw, const fs::path& path) {
  if (!raw.is_map()) refuse(path, "each stage must be a mapping, got " + yaml::type_name(raw));
  for (const auto& key : required_stage_keys()) {
    if (!raw.find(key)) refuse(path, "stage missing required field " + quote_literal(key));
  }
  PlaybookStage stage;
  stage.id = yaml::display_text(*raw.find("id"));
  stage.title = yaml::display_text(*raw.find("title"));
  stage.input = text_or_empty(*raw.find("input"));
  stage.output = text_or_empty(*raw.find("output"));
  stage.prompt_ref = yaml::display_text(*raw.find("prompt_ref"));
  if (const Value* t = raw.find("template_ref"); t && yaml::truthy(*t)) stage.template_ref = yaml::display_text(*t);
  if (const Value* g = raw.find("is_gate")) stage.is_gate = yaml::truthy(*g);
  return stage;
}

}  // namespace

Playbook load_playbook(const fs::path& path) {
  const std::string raw = read_file(path);
  // Refused here rather than left to the YAML reader, which would report a
  // misleading position, or to the front-matter split, which would see no
  // front matter at all.
  if (!is_valid_utf8(raw)) {
    refuse(path, "not UTF-8 text (invalid byte at offset " + std::to_string(first_invalid_utf8_byte(raw)) + ")");
  }
  FrontMatterDoc doc;
  try {
    doc = split_front_matter(raw);
  } catch (const yaml::YamlError& e) {
    refuse(path, std::string("malformed YAML frontmatter: ") + e.what());
  }
  const Value& meta = doc.meta;

  const Value* version = meta.find("workflow_schema_version");
  if (!version) refuse(path, "missing `workflow_schema_version` \u2014 not a playbook");
  // The number 1 only: the text '1', `true` or 1.0 are other values.
  if (!(version->is_int() && version->as_int() == kSupportedSchemaVersion)) {
    refuse(path, "unsupported workflow_schema_version " + yaml::value_literal(*version) + " (this app supports 1)");
  }

  const Value* workflow = meta.find("workflow");
  const Value* stages = workflow && workflow->is_map() ? workflow->find("stages") : nullptr;
  if (!stages) refuse(path, "missing `workflow.stages` block");
  if (!stages->is_seq()) refuse(path, "`workflow.stages` must be a list");

  Playbook playbook;
  const Value* name = meta.find("name");
  playbook.name = name && yaml::truthy(*name) ? yaml::display_text(*name) : path.parent_path().filename().string();
  const Value* description = meta.find("description");
  playbook.description = description ? text_or_empty(*description) : std::string();
  playbook.schema_version = kSupportedSchemaVersion;
  for (const auto& raw_stage : stages->as_seq()) playbook.stages.push_back(parse_stage(raw_stage, path));
  playbook.source_path = path;
  return playbook;
}

std::string detail::slugify_heading(std::string_view text) {
  static const Regex not_slug_char("[^\\p{L}\\p{N}_\\s-]");
  static const Regex blank_or_underscore("[\\s_]+");
  static const Regex dashes("-+");
  std::string s = lower(strip(text));
  s = replace_all(not_slug_char, s, "");
  s = replace_all(blank_or_underscore, s, "-");
  s = replace_all(dashes, s, "-");
  return std::string(strip_char(s, '-'));
}

namespace {

// Lower-case; every run of characters other than a-z, 0-9 and `-` becomes
// one `-`; `-` trimmed from both ends (inner runs of `-` stay).
std::string slugify_for_filename(std::string_view text) {
  static const Regex not_filename_char("[^a-z0-9-]+");
  const std::string s = replace_all(not_filename_char, lower(text), "-");
  return std::string(strip_char(s, '-'));
}

}  // namespace

std::string detail::extract_section(std::string_view text, std::string_view anchor, const fs::path& source) {
  static const Regex heading(kHeadingRe);
  const std::vector<std::string> lines = split_lines(text);
  // Depth of each heading line; 0 for other lines.
  std::vector<size_t> depth(lines.size(), 0);
  std::optional<size_t> start;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto m = heading.search(lines[i]);
    if (!m) continue;
    depth[i] = m->group(1).size();
    if (!start && detail::slugify_heading(m->group(2)) == anchor) start = i;
  }
  if (!start) throw ValidationError("anchor " + quote_literal(anchor) + " not found in " + source.string());

  size_t end = *start + 1;
  while (end < lines.size() && (depth[end] == 0 || depth[end] > depth[*start])) ++end;
  std::string body;
  for (size_t i = *start + 1; i < end; ++i) {
    if (i > *start + 1) body += '\n';
    body += lines[i];
  }
  return std::string(strip_char(body, '\n'));
}

std::string resolve_prompt(std::string_view prompt_ref, const fs::path& knowledge_repo_root) {
  const size_t hash = prompt_ref.find('#');
  if (hash == std::string_view::npos) {
    throw ValidationError("prompt_ref missing `#anchor`: " + quote_literal(prompt_ref));
  }
  const fs::path relative(std::string(prompt_ref.substr(0, hash)));
  const std::string_view anchor = prompt_ref.substr(hash + 1);
  // A reference names a file inside the knowledge repository; an absolute
  // path or a `..` step would read any file of the machine into a prompt.
  bool escapes = relative.is_absolute() || relative.has_root_name() || relative.has_root_directory();
  for (const auto& part : relative) escapes = escapes || part == "..";
  if (escapes) {
    throw ValidationError("prompt_ref must name a file inside the knowledge repository: " +
                          quote_literal(prompt_ref));
  }
  const fs::path target = knowledge_repo_root / relative;
  // Lexically inside is not enough: a link in the repository may lead
  // anywhere, so the file is read only where it resolves inside.
  std::optional<std::string> raw;
  try {
    raw = read_file_beneath(knowledge_repo_root, target);
  } catch (const OutsideRootError&) {
    throw ValidationError("prompt_ref must name a file inside the knowledge repository: " +
                          quote_literal(prompt_ref));
  }
  if (!raw) throw ValidationError("prompts.md not found at " + target.string());
  if (!is_valid_utf8(*raw)) throw ValidationError("prompts file is not UTF-8 text: " + target.string());
  return detail::extract_section(normalize_newlines(*raw), anchor, target);
}

std::string playbook_to_workflow_id(std::string_view playbook_name) {
  std::string_view rest = playbook_name;
  if (starts_with(rest, kBuilderPlaybookPrefix)) rest.remove_prefix(std::string_view(kBuilderPlaybookPrefix).size());
  const std::string slug = slugify_for_filename(rest);
  if (is_lower_name(slug, "-")) return slug;
  // The slug holds only a-z, 0-9 and inner `-`, so it breaks the rule only
  // when it is empty or begins with a digit.
  if (slug.empty()) return "playbook";
  return kBuilderPlaybookPrefix + slug;
}

Workflow resolve_to_workflow(const Playbook& playbook, const fs::path& knowledge_repo) {
  const DateTime now = now_utc();
  Workflow wf;
  wf.id = playbook_to_workflow_id(playbook.name);
  wf.name = playbook.name;
  wf.description = playbook.description;
  wf.schema_version = kSchemaVersion;
  wf.capability_pack = "documents";
  wf.created = now;
  wf.updated = now;
  for (size_t i = 0; i < playbook.stages.size(); ++i) {
    const PlaybookStage& ps = playbook.stages[i];
    Stage stage;
    const std::string slug = slugify_for_filename(ps.title);
    char number[24];
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    stage.id = "stg::" + std::string(number) + "-" + (slug.empty() ? ps.id : slug);
    stage.name = ps.title;
    stage.prompt = resolve_prompt(ps.prompt_ref, knowledge_repo);
    if (!ps.input.empty()) stage.artifact_inputs = {ps.input};
    if (!ps.output.empty()) stage.artifact_outputs = {ps.output};
    stage.gate = ps.is_gate;
    wf.stages.push_back(std::move(stage));
  }
  return wf;
}

fs::path ingest_playbook(const Playbook& playbook, const fs::path& vault_root, const fs::path& knowledge_repo,
                         bool publish_v1) {
  const Workflow wf = resolve_to_workflow(playbook, knowledge_repo);
  const fs::path folder = vault_root / "workflows" / wf.id;
  // Anything at all, a dangling link included, keeps an ingest from writing;
  // the folder is made in the same step, so of two ingests (or an ingest
  // and a create) of one id only one writes.
  create_directories_beneath(vault_root, folder.parent_path());
  if (!create_directory_beneath(vault_root, folder)) throw WorkflowExistsError(folder);
  if (const std::optional<FolderLock> lock = FolderLock::acquire(folder)) write_workflow_folder(folder, wf);
  kLog.info("Ingested playbook %s as workflow %s", playbook.name.c_str(), wf.id.c_str());
  if (publish_v1) publish(folder);
  return folder;
}

}  // namespace nalto
