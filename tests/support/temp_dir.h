// A temporary folder removed at the end of the test, plus small file helpers.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace nalto::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its parent folders.
void write_text(const std::filesystem::path& p, std::string_view text);
std::string read_text(const std::filesystem::path& p);

// Replaces the first `from` in the file `p` by `to`, of the same length, in
// place, and puts the file's times back: an edit by another program that
// leaves size and modification time as they were. Throws when `from` is not
// there or the lengths differ.
void edit_in_place(const std::filesystem::path& p, const std::string& from, const std::string& to);

// Everything below `root` by relative path, to show that an operation
// changed nothing there: a file's bytes, "<folder>" for a folder, "<link>"
// for a link (never followed); with `with_mtimes`, each but a link followed
// by "@" and its modification time.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root, bool with_mtimes = false);

// Sets an environment variable for the lifetime of the object (unset when
// value is nullptr) and restores the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace nalto::testing
