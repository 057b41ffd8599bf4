// File-system helpers. Paths are std::filesystem::path; texts are UTF-8.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nalto {

namespace fs = std::filesystem;

// Reads a whole file as bytes. Throws std::filesystem::filesystem_error
// (or std::system_error) when it cannot be read.
std::string read_file(const fs::path& path);

// Writes text to `path` in place (truncate and write).
void write_file(const fs::path& path, std::string_view text);

// Writes text atomically and durably: atomic_write_beneath with the file's
// own folder as the root (a hidden temporary sibling, synced, renamed over
// the target, the folder synced). Throws on failure.
void atomic_write(const fs::path& path, std::string_view text);

// Renames `from` to `to` unless something exists at `to` (checked and
// renamed in one step where the file system allows it). Returns false,
// leaving both alone, when `to` exists. Throws on other failures.
bool rename_noreplace(const fs::path& from, const fs::path& to);

// Swaps two existing entries in one step, so that neither path is ever
// missing. Returns false, changing nothing, when the file system cannot do
// it. Throws on other failures.
bool rename_exchange(const fs::path& a, const fs::path& b);

// The user's home folder ($HOME, else the password database).
fs::path home_dir();

// `~` or `~/...` at the start is replaced by the home folder.
fs::path expand_user(const fs::path& p);

// Lexical normal form: no trailing separator, no repeated separators, no
// `.` segments (`..` is kept).
fs::path normalize_path(const fs::path& p);

// Value of an environment variable, nothing when unset.
std::optional<std::string> env(const char* name);
// Value when set and non-empty.
std::optional<std::string> env_nonempty(const char* name);

// Random lower-case hex digits from the operating system's generator.
std::string random_hex(size_t digits);

namespace detail {

// Reads a whole file when `path` names a regular file (after following
// symbolic links): one open, fstat and read, no probe beforehand. Nothing
// when there is no such file or it is something else (a folder, a pipe: it
// is never waited on). Throws std::filesystem::filesystem_error when a
// regular file cannot be read.
std::optional<std::string> read_regular_file(const fs::path& path);

// Appends text to `path`, created when missing, and syncs it:
// append_file_beneath with the file's own folder as the root. Throws
// std::filesystem::filesystem_error naming the call that failed and its own
// error, or NotRegularFileError.
void append_file(const fs::path& path, std::string_view text);

}  // namespace detail

}  // namespace nalto
