/*
 * Gives tests a throwaway folder, whole-file read, write and edit helpers, a snapshot of a folder
 * tree, and environment changes that last for a scope. Both edit_in_place and tree_of load files
 * through read_text, so contents are compared and changed as raw bytes. The constructor of TempDir
 * and the file helpers report failure by throwing, while the destructors undo their setup without
 * reporting errors.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nalto::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nalto-test-XXXXXX").string();
  // mkdtemp overwrites the X's in this buffer, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Symbolic links in the temporary path are resolved here, so path_ equals what a program gets
  // when it canonicalises the folder.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void edit_in_place(const std::filesystem::path& p, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::invalid_argument("edit_in_place keeps the size: " + from + " -> " + to);
  // Taken before read_text, since reading can move the access time.
  struct stat before;
  if (::stat(p.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + p.string());
  std::string text = read_text(p);
  const size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error(from + " is not in " + p.string());
  text.replace(at, from.size(), to);
  // Opening with in and out keeps the existing file and its bytes; out alone would truncate it
  // first.
  std::ofstream out(p, std::ios::in | std::ios::out | std::ios::binary);
  out << text;
  // Flushes before the times are restored; a later write would set a new modification time.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("cannot set times of " + p.string());
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells an unset variable from one set to empty, as old_ is empty in both cases.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& root, bool with_mtimes) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Must come first: is_regular_file follows links, so a link to a file would be recorded with
    // its target's bytes.
    if (it->is_symlink()) {
      out[rel] = "<link>";
      continue;
    }
    // A reference into the map, so the time suffix below changes the stored value.
    std::string& entry = out[rel] = it->is_regular_file() ? read_text(it->path()) : "<folder>";
    if (with_mtimes) entry += "@" + std::to_string(fs::last_write_time(it->path()).time_since_epoch().count());
  }
  return out;
}

}  // namespace nalto::testing
