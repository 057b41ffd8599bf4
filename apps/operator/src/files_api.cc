// The endpoints over the contents of one project folder: its files (list,
// read, write, open in Obsidian, export to .docx), the folder itself (shown
// in the file browser), the event log, the notes file and the comment
// threads. Every endpoint resolves the project with resolve_project_dir first.
//
// Locking: the four comment writes hold the project's lock (AppState::project_lock)
// for the whole read-modify-write of comments.md, so that concurrent writers
// never lose each other's threads; nothing else here takes it. Reading
// comments, writing files and appending notes take no lock.
#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/conflict_copy.h"
#include "core/beneath.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/log.h"
#include "core/stamped_cache.h"
#include "core/text.h"
#include "core/validation.h"
#include "operator/src/api.h"
#include "operator/src/export.h"
#include "operator/src/native.h"
#include "projects/comments.h"
#include "projects/project_store.h"

namespace nalto::op {

using http::Body;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

const log::Logger kLog("files_api");

constexpr const char* kInvalidFilename = "Invalid filename";
constexpr const char* kThreadNotFound = "Thread not found";
constexpr const char* kNotesFilename = "notes.md";
constexpr const char* kMarkdownMediaType = "text/markdown; charset=utf-8";
constexpr size_t kCommentBodyMaxChars = 4000;
constexpr size_t kCommentAnchorMaxChars = 200;

// ---- request bodies ----

struct CommentCreateBody {
  std::string body;
  std::optional<std::string> stage;
  std::optional<std::string> file;
};

// The rules of a comment or reply text: 1 to 4000 characters, at least one
// of them not white space.
std::string read_comment_text(FieldReader& r) {
  std::string body = r.str("body");
  const Json* given = r.object().is_object() && r.object().contains("body") ? &r.object().at("body") : nullptr;
  if (!given || !given->is_string()) return body;
  const size_t faults_before = r.sink().size();
  r.min_length("body", body, 1);
  r.max_length("body", body, kCommentBodyMaxChars);
  if (r.sink().size() == faults_before && strip(body).empty()) {
    r.fail("body", "value_error", "Value error, body must contain non-whitespace text", body);
  }
  return body;
}

// A thread's stage or file: absent, null, or a text of at most 200
// characters that fits the thread's one-line header (no backtick, no line
// break).
std::optional<std::string> read_anchor(FieldReader& r, std::string_view key) {
  std::optional<std::string> value = r.str_opt(key);
  if (!value || !r.object().at(std::string(key)).is_string()) return value;
  const size_t faults_before = r.sink().size();
  r.max_length(key, *value, kCommentAnchorMaxChars);
  if (r.sink().size() == faults_before && value->find_first_of("`\r\n") != std::string::npos) {
    r.fail(key, "value_error", "Value error, must not contain backticks or newlines", *value);
  }
  return value;
}

CommentCreateBody read_comment_create_body(const Json& json) {
  FieldReader r(json);
  CommentCreateBody out;
  out.body = read_comment_text(r);
  out.stage = read_anchor(r, "stage");
  out.file = read_anchor(r, "file");
  r.finish();
  return out;
}

std::string read_comment_reply_body(const Json& json) {
  FieldReader r(json);
  std::string body = read_comment_text(r);
  r.finish();
  return body;
}

ThreadStatus read_comment_status_body(const Json& json) {
  FieldReader r(json);
  std::string status = r.str("status");
  r.one_of("status", status, {"open", "resolved"});
  r.finish();
  return *parse_thread_status(status);
}

std::string read_file_write_body(const Json& json) {
  FieldReader r(json);
  std::string content = r.str("content");
  r.finish();
  return content;
}

std::string read_notes_append_body(const Json& json) {
  FieldReader r(json);
  std::string block = r.str("block");
  r.min_length("block", block, 1);
  r.finish();
  return block;
}

// ---- JSON forms ----

Json reply_json(const Reply& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["parent"] = r.parent;
  j["author"] = r.author;
  j["created"] = r.created;
  j["body"] = r.body;
  return j;
}

Json thread_json(const Thread& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["status"] = std::string(to_string(t.status));
  j["stage"] = json_or_null(t.stage);
  j["file"] = json_or_null(t.file);
  j["author"] = t.author;
  j["created"] = t.created;
  j["body"] = t.body;
  j["resolved_at"] = json_or_null(t.resolved_at);
  j["resolved_by"] = json_or_null(t.resolved_by);
  Json replies = Json::array();
  for (const Reply& r : t.replies) replies.push_back(reply_json(r));
  j["replies"] = std::move(replies);
  return j;
}

// ---- files ----

// The direct child of the project folder that `name` names. A name holding
// a slash or a backslash, or that is empty, "." or "..", would reach another
// folder and is refused; so is one holding a NUL character, which the
// operating system would cut short at the NUL (so "a.md\0.txt" would open
// "a.md"); and one longer than a file name can be. Hidden and excluded
// names are allowed: the list hides them, the user may still name them.
fs::path safe_child(const fs::path& project_dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw HttpError(400, kInvalidFilename);
  }
  return project_dir / name;
}

// The vault root: every path below is resolved inside it.
fs::path vault_of(const AppState& state) { return require_config(state).vault_root; }

[[noreturn]] void refuse_outside(int status, std::string_view name) {
  throw HttpError(status, "File " + quote_literal(name) + " links outside the vault");
}

[[noreturn]] void refuse_not_regular(std::string_view name) {
  throw HttpError(409, "File " + quote_literal(name) + " is not a regular file");
}

// The resolved path of `path` when it is a regular file inside the vault
// (a link to one inside counts); nothing when it is not there or is
// something else; throws OutsideRootError when it leads out of the vault.
std::optional<fs::path> regular_file_inside(const fs::path& vault_root, const fs::path& path) {
  const Resolved r = resolve_beneath(vault_root, path, Leaf::kMustExist);
  if (r.status == Containment::kOutside) throw OutsideRootError(path, vault_root);
  if (r.status != Containment::kInside) return std::nullopt;
  const std::optional<VaultStat> st = stat_beneath(vault_root, r.path);
  if (!st || st->kind != EntryKind::kFile) return std::nullopt;
  return r.path;
}

// The named file, which must exist as a regular file inside the vault (a
// link to one counts); 404 otherwise.
fs::path existing_file(const fs::path& vault_root, const fs::path& project_dir, const std::string& name) {
  fs::path path = safe_child(project_dir, name);
  try {
    if (!regular_file_inside(vault_root, path)) throw HttpError(404, "File " + quote_literal(name) + " not found");
  } catch (const OutsideRootError&) {
    refuse_outside(404, name);
  }
  return path;
}

// Seconds since the Unix epoch, with the fractional part.
double unix_seconds(int64_t ns) {
  return std::chrono::duration<double>(std::chrono::nanoseconds(ns)).count();
}

Json list_files(const fs::path& vault_root, const fs::path& project_dir) {
  struct Item {
    std::string name;
    uintmax_t size;
    double modified;
  };
  std::vector<Item> items;
  const std::optional<std::vector<VaultEntry>> entries = list_beneath(vault_root, project_dir);
  if (!entries) {
    throw fs::filesystem_error("list", project_dir, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  for (const VaultEntry& e : *entries) {
    const std::string& name = e.name;
    if (kExcludedProjectFiles.count(name) || name.starts_with(".") || looks_like_legacy_temporary(name)) continue;
    // Conflict copies are listed on their own (GET .../conflicts), beside their originals.
    if (is_conflict_copy(name)) continue;
    if (e.kind != EntryKind::kFile && e.kind != EntryKind::kLink) continue;
    const fs::path path = project_dir / name;
    // Sizes and times of the target when the entry is a link.
    std::optional<VaultStat> st;
    try {
      st = stat_beneath(vault_root, path);
    } catch (const OutsideRootError&) {
      kLog.warning("Skipping %s: it links outside the vault", path.c_str());
      continue;
    } catch (const std::exception&) {
      continue;
    }
    if (!st || st->kind != EntryKind::kFile) continue;
    items.push_back({name, static_cast<uintmax_t>(st->size), unix_seconds(st->modified_ns)});
  }
  // Byte order of UTF-8 names is code-point order.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  Json out = Json::array();
  for (const Item& item : items) {
    Json j = Json::object();
    j["name"] = item.name;
    j["size"] = item.size;
    j["modified"] = item.modified;
    out.push_back(std::move(j));
  }
  return out;
}

// "notes.md" grows by one block: the block without its trailing white space
// and a line feed. A block added to an existing file (even an empty one) is
// set off from the text before it by one empty line: two line feeds, or one
// when that text already ends with its own, so that "First\n" followed by
// "Second" reads "First\n\nSecond\n" rather than gaining a second empty line
// on every append. A notes.md that is not a regular file (a pipe) is
// refused with 409, never waited on.
void append_notes(const fs::path& vault_root, const fs::path& project_dir, const std::string& block) {
  const fs::path path = project_dir / kNotesFilename;
  try {
    const std::optional<char> last = last_byte_beneath(vault_root, path);
    std::string text = !last ? "" : *last == '\n' ? "\n" : "\n\n";
    text += rstrip(block);
    text += '\n';
    append_file_beneath(vault_root, path, text);
  } catch (const OutsideRootError&) {
    refuse_outside(400, kNotesFilename);
  } catch (const NotRegularFileError&) {
    refuse_not_regular(kNotesFilename);
  }
}

// The rows of events.md, newest first: each line beginning "- **" gives the
// stamp between the first two "**" and the summary after the first " · ".
Json read_events(const fs::path& vault_root, const fs::path& project_dir, FileStamps* reads) {
  const fs::path path = project_dir / kEventsFilename;
  Json rows = Json::array();
  std::optional<std::string> raw;
  try {
    raw = read_file_beneath(vault_root, path, reads);
  } catch (const OutsideRootError&) {
    refuse_outside(404, kEventsFilename);
  }
  if (!raw) return rows;
  // A stray invalid byte (a hand edit) must not hide the whole log.
  const std::string text = normalize_newlines(to_valid_utf8(*raw));
  static constexpr std::string_view kSeparator = " \u00B7 ";
  std::vector<Json> in_file_order;
  for (const std::string& line : split_lines(text)) {
    if (!line.starts_with("- **")) continue;
    const size_t stamp_from = line.find("**") + 2;
    const size_t stamp_end = line.find("**", stamp_from);
    const size_t sep = line.find(kSeparator);
    Json row = Json::object();
    row["stamp"] = line.substr(stamp_from, stamp_end == std::string::npos ? std::string::npos : stamp_end - stamp_from);
    row["summary"] = sep == std::string::npos ? std::string() : line.substr(sep + kSeparator.size());
    in_file_order.push_back(std::move(row));
  }
  for (auto it = in_file_order.rbegin(); it != in_file_order.rend(); ++it) rows.push_back(std::move(*it));
  return rows;
}

// The answers of the two project logs, kept while their file is unchanged
// (a few kilobytes each; a client polls them while a project is open).
StampedCache<std::string>& log_answer_cache() {
  static StampedCache<std::string> cache(1 << 20);
  return cache;
}

// The JSON text `read` makes of `file`, from the cache while the file is
// unchanged. `read` appends the stamp of what it read.
std::string kept_answer(const fs::path& file, const std::function<Json(FileStamps*)>& read) {
  if (auto kept = log_answer_cache().find(file.native())) return *kept;
  FileStamps reads;
  std::string answer = read(&reads).dump(-1, ' ', false, Json::error_handler_t::replace);
  answer.shrink_to_fit();
  const size_t bytes = answer.capacity();
  return *log_answer_cache().put(file.native(), reads, std::move(answer), bytes);
}

// Whether `name`'s last extension is ".md", in any case.
bool is_markdown_name(const std::string& name) { return to_lower_ascii(fs::path(name).extension().string()) == ".md"; }

// ---- comments ----

// Runs one read-modify-write of comments.md holding the project's lock; an
// unknown thread id is answered 404 once the lock is released.
template <class F>
auto with_comments_lock(AppState& state, const fs::path& project_dir, F&& change) -> decltype(change()) {
  try {
    const auto lock = state.project_lock(project_dir);
    std::lock_guard guard(*lock);
    return change();
  } catch (const MissingEntryError&) {
    throw HttpError(404, kThreadNotFound);
  } catch (const OutsideRootError&) {
    refuse_outside(400, kCommentsFilename);
  } catch (const NotRegularFileError&) {
    refuse_not_regular(kCommentsFilename);
  }
}

// A value the comments file could not carry back (an id comment in a stage
// or file) is refused like any other broken body rule.
[[noreturn]] void refuse_comment_value(const ValidationError& e) {
  http::raise_body_faults(
      RecordValidationError({Fault{Json::array(), "value_error", std::string("Value error, ") + e.what(), nullptr}}));
}

// The failure of an opener (a refusal or the launcher) as 502 with its
// message.
template <class F>
void run_opener(F&& open) {
  try {
    open();
  } catch (const Error& e) {
    throw HttpError(502, e.what());
  } catch (const std::system_error& e) {
    throw HttpError(502, e.what());
  }
}

}  // namespace

void register_file_routes(http::App& app, std::shared_ptr<AppState> state) {
  app.get("/api/projects/{slug}/files", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    return Response::json(list_files(vault_of(*state), project_dir));
  });

  app.get("/api/projects/{slug}/files/{name}", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    const std::string& name = req.path_param("name");
    std::optional<std::string> read;
    try {
      read = read_file_beneath(vault_of(*state), safe_child(project_dir, name));
    } catch (const OutsideRootError&) {
      refuse_outside(404, name);
    }
    if (!read) throw HttpError(404, "File " + quote_literal(name) + " not found");
    const std::string& bytes = *read;
    if (!is_valid_utf8(bytes)) {
      throw HttpError(415, "File " + quote_literal(name) + " is not UTF-8 text and cannot be previewed");
    }
    return Response::text(normalize_newlines(bytes), 200, kMarkdownMediaType);
  });

  app.put(
      "/api/projects/{slug}/files/{name}",
      [state](Request& req) {
        const std::string content = http::read_body(req, read_file_write_body);
        const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
        const std::string& name = req.path_param("name");
        const fs::path path = safe_child(project_dir, name);
        // Replaced whole, through a hidden temporary sibling, so a reader
        // (or the vault's sync client) never sees half a file. A name that
        // is a link gets a file of its own instead of writing through it.
        try {
          atomic_write_beneath(vault_of(*state), path, content);
        } catch (const OutsideRootError&) {
          refuse_outside(400, name);
        }
        return Response::empty();
      },
      Body::kJson);

  app.post("/api/projects/{slug}/files/{name}/open-in-obsidian", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    const OnboardingConfig config = require_config(*state);
    // Any regular file, so that one linking out of the vault gets the
    // opener's own refusal.
    const std::string& name = req.path_param("name");
    const fs::path path = safe_child(project_dir, name);
    bool file = true;  // one linking out is the opener's to refuse
    try {
      const std::optional<VaultStat> st = stat_beneath(project_dir, path);
      file = st && st->kind == EntryKind::kFile;
    } catch (const OutsideRootError&) {
    }
    if (!file) throw HttpError(404, "File " + quote_literal(name) + " not found");
    run_opener([&] { open_file_in_obsidian(config.vault_root, path); });
    return Response::empty();
  });

  app.post("/api/projects/{slug}/files/{name}/export-docx", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    const OnboardingConfig config = require_config(*state);
    const std::string& name = req.path_param("name");
    const fs::path input = existing_file(config.vault_root, project_dir, name);
    if (!is_markdown_name(name)) throw HttpError(400, "Only .md files can be exported");
    const fs::path output = fs::path(input).replace_extension(".docx");
    try {
      export_markdown_to_docx(input, output, std::nullopt, config.vault_root, config.knowledge_repo);
    } catch (const ExportError& e) {
      throw HttpError(502, e.what());
    }
    return Response::json(Json{{"filename", output.filename().string()}});
  });

  app.post("/api/projects/{slug}/open-folder", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    run_opener([&] { open_folder(project_dir); });
    return Response::empty();
  });

  app.get("/api/projects/{slug}/events", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    const fs::path vault = vault_of(*state);
    return Response::text(
        kept_answer(project_dir / kEventsFilename, [&](FileStamps* reads) { return read_events(vault, project_dir, reads); }),
        200, "application/json");
  });

  app.post(
      "/api/projects/{slug}/notes/append",
      [state](Request& req) {
        const std::string block = http::read_body(req, read_notes_append_body);
        const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
        append_notes(vault_of(*state), project_dir, block);
        return Response::empty();
      },
      Body::kJson);

  app.get("/api/projects/{slug}/comments", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    const auto read = [&](FileStamps* reads) {
      Json threads = Json::array();
      try {
        for (const Thread& t : read_comments(project_dir, reads)) threads.push_back(thread_json(t));
      } catch (const OutsideRootError&) {
        refuse_outside(404, kCommentsFilename);
      }
      return threads;
    };
    return Response::text(kept_answer(project_dir / kCommentsFilename, read), 200, "application/json");
  });

  app.post(
      "/api/projects/{slug}/comments",
      [state](Request& req) {
        CommentCreateBody body = http::read_body(req, read_comment_create_body);
        const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
        const OnboardingConfig config = require_config(*state);
        try {
          Thread thread = with_comments_lock(*state, project_dir, [&] {
            return add_thread(project_dir, body.body, config.display_name, body.stage, body.file);
          });
          return Response::json(thread_json(thread), 201);
        } catch (const ValidationError& e) {
          refuse_comment_value(e);
        }
      },
      Body::kJson);

  app.post(
      "/api/projects/{slug}/comments/{thread_id}/replies",
      [state](Request& req) {
        const std::string body = http::read_body(req, read_comment_reply_body);
        const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
        const OnboardingConfig config = require_config(*state);
        const std::string& thread_id = req.path_param("thread_id");
        Reply reply = with_comments_lock(*state, project_dir,
                                         [&] { return add_reply(project_dir, thread_id, body, config.display_name); });
        return Response::json(reply_json(reply), 201);
      },
      Body::kJson);

  app.patch(
      "/api/projects/{slug}/comments/{thread_id}",
      [state](Request& req) {
        const ThreadStatus status = http::read_body(req, read_comment_status_body);
        const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
        const OnboardingConfig config = require_config(*state);
        const std::string& thread_id = req.path_param("thread_id");
        Thread thread = with_comments_lock(
            *state, project_dir, [&] { return set_status(project_dir, thread_id, status, config.display_name); });
        return Response::json(thread_json(thread));
      },
      Body::kJson);

  app.del("/api/projects/{slug}/comments/{thread_id}", [state](Request& req) {
    const fs::path project_dir = resolve_project_dir(*state, req.path_param("slug"));
    const std::string& thread_id = req.path_param("thread_id");
    with_comments_lock(*state, project_dir, [&] { delete_thread(project_dir, thread_id); });
    return Response::empty();
  });
}

}  // namespace nalto::op
