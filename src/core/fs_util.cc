#include "core/fs_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/beneath.h"

namespace nalto {

namespace {

// The longest name of one folder entry on the file systems this runs on.

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

void write_all(int fd, std::string_view text, const fs::path& p) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", p);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Opens `path` for writing (created when missing) with `mode` (O_TRUNC or
// O_APPEND), writes all of `text` and closes it.
void write_to(const fs::path& path, std::string_view text, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
  if (fd < 0) throw_errno("open", path);
  try {
    write_all(fd, text, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("close", path);
}

}  // namespace

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> detail::read_regular_file(const fs::path& path) {
  // Non-blocking so that opening a pipe does not wait for a writer; it has
  // no effect on regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO || errno == ELOOP || errno == ENAMETOOLONG)
      return std::nullopt;
    throw_errno("open", path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  try {
    std::string out = read_open_file(fd, static_cast<size_t>(st.st_size), path);
    ::close(fd);
    return out;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void write_file(const fs::path& path, std::string_view text) { write_to(path, text, O_TRUNC); }

void detail::append_file(const fs::path& path, std::string_view text) {
  const fs::path absolute = fs::absolute(path);
  append_file_beneath(absolute.parent_path(), absolute, text);
}

void atomic_write(const fs::path& path, std::string_view text) {
  // The one durable replace, with the file's own folder as the root: the
  // folder's links are followed as before, the last element is replaced.
  const fs::path absolute = fs::absolute(path);
  atomic_write_beneath(absolute.parent_path(), absolute, text);
}

bool rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw_errno("rename", to);
  // No RENAME_NOREPLACE on this file system: a test and a rename. A folder
  // is still never renamed over a folder that holds anything.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST || errno == ENOTEMPTY) return false;
  throw_errno("rename", to);
}

bool rename_exchange(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) return false;
  throw_errno("rename", b);
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path expand_user(const fs::path& p) {
  const std::string& s = p.native();
  if (s == "~") return home_dir();
  if (s.size() >= 2 && s[0] == '~' && s[1] == '/') return home_dir() / s.substr(2);
  return p;
}

fs::path normalize_path(const fs::path& p) {
  if (p.empty()) return p;
  fs::path out;
  bool absolute = p.is_absolute();
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "/") continue;
    out /= part;
  }
  if (absolute) out = fs::path("/") / out;
  if (out.empty()) return fs::path(".");
  return out;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string random_hex(size_t digits) {
  // Straight from the kernel's generator: these ids guard permission prompts,
  // and a seeded engine's output can be predicted from what it has shown.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes((digits + 1) / 2, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(digits);
  for (size_t i = 0; i < digits; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i / 2]);
    out.push_back(kHex[i % 2 == 0 ? byte >> 4 : byte & 0xF]);
  }
  return out;
}

}  // namespace nalto
