// Comment threads of a project, kept in one markdown file `comments.md` in
// the project folder and laid out to read naturally in the vault's note app:
// each thread is a task-list item whose checkbox shows whether it is
// resolved, replies are block quotes, and the ids sit in HTML comments.
//
// Every operation reads, changes and rewrites the whole file; the caller
// serialises the changes of one project (the HTTP layer holds the project's
// lock). The file is replaced atomically, so readers never see half a file.
//
// What the reader does not understand is never lost on a rewrite: sections
// that are not threads (and quoted blocks inside a thread that are not
// replies) are written back verbatim, in their place. The on-disk format is
// documented in docs/comments-file.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datetime.h"
#include "core/file_stamp.h"

namespace nalto {

inline constexpr std::string_view kCommentsFilename = "comments.md";

enum class ThreadStatus { kOpen, kResolved };

// "open" / "resolved".
std::string_view to_string(ThreadStatus status);
// Reads "open" or "resolved"; nothing for any other text.
std::optional<ThreadStatus> parse_thread_status(std::string_view text);

struct Reply {
  std::string id;
  std::string parent;  // id of the thread
  std::string author;
  std::string created;  // UTC, `2026-05-18T14:35:12Z`
  std::string body;

  bool operator==(const Reply&) const = default;
};

struct Thread {
  std::string id;
  ThreadStatus status = ThreadStatus::kOpen;
  std::optional<std::string> stage;  // a stage id
  std::optional<std::string> file;   // an artifact file name
  std::string author;
  std::string created;  // UTC, `2026-05-18T14:32:05Z`
  std::string body;
  std::optional<std::string> resolved_at;
  std::optional<std::string> resolved_by;
  std::vector<Reply> replies;

  bool operator==(const Thread&) const = default;
};

// The threads of the project in file order; empty when there is no file.
// Malformed sections, reply blocks and legacy documents are skipped with a
// warning. Throws only when the file exists but cannot be read. With
// `reads`, the stamp of the file read is appended to it.
std::vector<Thread> read_comments(const std::filesystem::path& project_dir, FileStamps* reads = nullptr);

// Appends a new open thread. Throws ValidationError "comment body is empty"
// for a blank body, and ValidationError when `stage` or `file` holds a
// backtick, a line break or an id comment (the header could not carry it
// back). Names (author, resolver) are written as a header can carry them:
// line breaks become spaces, `*` and id comments are dropped, so such a name
// reads back changed; the returned thread holds the name as given. An empty
// stage or file counts as none. `now` without a zone counts as UTC; the default is
// the current time.
Thread add_thread(const std::filesystem::path& project_dir, std::string_view body, std::string_view author,
                  std::optional<std::string> stage = std::nullopt, std::optional<std::string> file = std::nullopt,
                  std::optional<DateTime> now = std::nullopt);

// Appends a reply to the first thread with `thread_id`. Throws
// ValidationError "reply body is empty" for a blank body and
// MissingEntryError naming the id when no thread has it; the file is then
// untouched.
Reply add_reply(const std::filesystem::path& project_dir, std::string_view thread_id, std::string_view body,
                std::string_view author, std::optional<DateTime> now = std::nullopt);

// Resolves (stamping resolver and time, renewed on every resolve) or reopens
// (clearing both) the first thread with `thread_id`. Throws MissingEntryError
// naming the id when no thread has it. An empty resolver is written without
// the "resolved by" part and so reads back absent.
Thread set_status(const std::filesystem::path& project_dir, std::string_view thread_id, ThreadStatus status,
                  std::string_view resolver, std::optional<DateTime> now = std::nullopt);

// Drops every thread with `thread_id`, with its replies. An unknown id
// leaves the file untouched. When no thread is left the file is deleted,
// unless it still holds text that is not a thread, which is kept.
void delete_thread(const std::filesystem::path& project_dir, std::string_view thread_id);

namespace detail {

// The pure halves of the above, over the file's text.
//
// parse_comments reads every layout the file has had (the current
// task-item layout, the older plain-header layout, the oldest sequence of
// YAML documents). format_comments writes the current layout: sections
// joined by a blank line, `---` and a blank line, with a final newline;
// the empty list gives the empty text.
std::vector<Thread> parse_comments(std::string_view text);

std::string format_comments(const std::vector<Thread>& threads);

// `2026-05-18T14:32:05Z` is shown as `2026-05-18 14:32`; a text without `T`
// or whose time has fewer than two fields is shown unchanged.
std::string display_time(std::string_view iso);

// Reads a display time back: `2026-05-18 14:32` gives `2026-05-18T14:32:00Z`,
// `2026-05-18 14:32:05` gives `2026-05-18T14:32:05Z`; a text with `T`, and
// anything else, is kept.
std::string read_display_time(std::string_view display);

// A fresh id: `c-`/`r-` prefix, the UTC time as 17 digits
// (YYYYMMDDHHMMSS and milliseconds) and 8 random hex digits.
std::string new_comment_id(char prefix, const DateTime& now_utc);

}  // namespace detail

}  // namespace nalto
