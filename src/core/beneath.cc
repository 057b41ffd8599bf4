#include "core/beneath.h"
#include "core/beneath_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/fs_util.h"
#include "core/vault.h"

namespace nalto {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Whether `path` is `root` or below it; both absolute and free of "." and
// ".." elements.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Opens `rel` below the folder `dirfd` with no link anywhere on the way
// (a link means the tree changed since it was resolved).
int open_resolved(int dirfd, const fs::path& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a mode without a creation (O_TMPFILE includes
  // O_DIRECTORY, so it is tested whole).
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    // Older kernels: the path was checked element by element; the last
    // element at least must not have turned into a link.
    fd = ::openat(dirfd, rel.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  }
  return static_cast<int>(fd);
}

bool is_hex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

OutsideRootError::OutsideRootError(const fs::path& path, const fs::path& root)
    : Error(path.string() + " leads outside " + root.string()) {}

NotRegularFileError::NotRegularFileError(const fs::path& path) : Error(path.string() + " is not a regular file") {}

namespace {

// The absolute path `start` leads to, every link resolved element by
// element as the kernel does: ".." goes up from where the walk has got to
// after the links before it. With kMayBeMissing a missing element is taken
// as a plain name (and ".." after it goes back up), so "missing/../link"
// still resolves the link. Nothing when an element is missing (kMustExist),
// a link loops or cannot be read, a file stands where a folder is needed, or
// a name is too long.
std::optional<fs::path> walk(const fs::path& start, Leaf leaf) {
  // Elements still to walk, the next one last.
  std::vector<std::string> todo;
  auto push_all = [&todo](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      const std::string& s = part.native();
      if (s.empty() || s == "." || s == "/") continue;
      parts.push_back(s);
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_all(start);

  fs::path cur("/");
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == "..") {
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || leaf == Leaf::kMustExist) return std::nullopt;
      cur = std::move(next);  // to be created
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      if (target.is_absolute()) cur = "/";
      push_all(target);
      continue;
    }
    // Only ".." could follow a file, and the kernel refuses that too.
    if (!S_ISDIR(st.st_mode) && !todo.empty()) return std::nullopt;
    cur = std::move(next);
  }
  return cur;
}

// The kernel's own resolution of an existing path: opened without being
// read (O_PATH), every link followed as by any open, and named back through
// /proc. A few calls whatever the depth, where the walk looks at each
// element. Nothing when the path does not resolve (the walk then tells why)
// or cannot be named this way (no /proc, removed meanwhile).
std::optional<fs::path> resolved_by_kernel(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
  struct stat st;
  // A removed entry is named with " (deleted)" appended.
  const bool named = n > 0 && static_cast<size_t>(n) < sizeof name && name[0] == '/' && ::fstat(fd, &st) == 0 &&
                     st.st_nlink > 0;
  ::close(fd);
  if (!named) return std::nullopt;
  return fs::path(std::string(name, static_cast<size_t>(n)));
}

std::optional<fs::path> resolve(const fs::path& path, Leaf leaf) {
  if (auto resolved = resolved_by_kernel(path)) return resolved;
  return walk(path, leaf);
}

// Where `path` leads, told against `root` (resolved already).
Resolved contain(fs::path root, const fs::path& path, Leaf leaf) {
  Resolved out;
  out.root = std::move(root);
  const std::optional<fs::path> resolved = resolve(path, leaf);
  if (!resolved) return out;
  if (within(*resolved, out.root)) {
    out.status = Containment::kInside;
    out.path = *resolved;
  } else {
    out.status = Containment::kOutside;
  }
  return out;
}

}  // namespace

Resolved resolve_beneath(const fs::path& root, const fs::path& path, Leaf leaf) {
  std::error_code ec;
  const fs::path abs_root = fs::absolute(root, ec);
  if (ec) return {};
  // A root that does not exist yet is taken as written after its links.
  std::optional<fs::path> resolved_root = resolve(abs_root, Leaf::kMayBeMissing);
  if (!resolved_root) return {};
  return contain(std::move(*resolved_root), path.is_absolute() ? path : abs_root / path, leaf);
}

Resolved resolve_beneath(const Resolved& within_root, const fs::path& path, Leaf leaf) {
  if (within_root.status != Containment::kInside) return {};
  return contain(within_root.path, path.is_absolute() ? path : within_root.path / path, leaf);
}

namespace {

// Opens `path` inside `root` with open(2) `flags` (O_CLOEXEC is added;
// with O_CREAT a missing tail may be created). Returns the descriptor, or -1
// with errno set (ENOENT for a missing path). Throws OutsideRootError when
// the path leaves the root.
int open_beneath(const fs::path& root, const fs::path& path, int flags, mode_t mode = 0644) {
  // The common case in one call: a path written below the root, opened with
  // the kernel keeping every step (links included) beneath it. It refuses
  // what it cannot vouch for: a link leaving the root, and an absolute link
  // even when it points back inside; those take the walk below, which tells
  // the two apart.
  if (path.is_absolute() == root.is_absolute()) {
    const fs::path rel = path.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") {
      const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
        how.resolve = RESOLVE_BENEATH;
        const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
        const int err = errno;
        ::close(dir);
        if (fd >= 0) return static_cast<int>(fd);
        if (err != EXDEV && err != ELOOP && err != ENOSYS && err != EAGAIN) {
          errno = err;
          return -1;
        }
      }
    }
  }
  const Leaf leaf = (flags & O_CREAT) ? Leaf::kMayBeMissing : Leaf::kMustExist;
  // A second try when the tree changed between resolving and opening (a
  // sync client replacing a file); a second change is refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Resolved r = resolve_beneath(root, path, leaf);
    if (r.status == Containment::kOutside) throw OutsideRootError(path, root);
    if (r.status == Containment::kMissing) {
      errno = ENOENT;
      return -1;
    }
    const int dir = ::open(r.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    fs::path rel = r.path.lexically_relative(r.root);
    if (rel.empty()) rel = ".";
    const int fd = open_resolved(dir, rel, flags, mode);
    const int err = errno;
    ::close(dir);
    if (fd >= 0) return fd;
    if (err != ELOOP && err != EXDEV) {
      errno = err;
      return -1;
    }
  }
  throw OutsideRootError(path, root);
}

}  // namespace

std::string read_open_file(int fd, size_t size, const fs::path& path) {
  // One read of the size fstat gave and one byte more: a regular file reads
  // short only at its end. A file that grew meanwhile is read on.
  std::string out(size + 1, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read", path, errno);
    }
    got += static_cast<size_t>(n);
    if (n == 0 || got < out.size()) break;
    out.resize(out.size() * 2);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> read_file_beneath(const fs::path& root, const fs::path& path, FileStamps* reads) {
  // Non-blocking so that opening a pipe does not wait for a writer; it has
  // no effect on regular files.
  Fd fd(open_beneath(root, path, O_RDONLY | O_NONBLOCK));
  if (fd.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO || errno == ENAMETOOLONG) return std::nullopt;
    throw_errno("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text = read_open_file(fd.fd, static_cast<size_t>(st.st_size), path);
  if (reads) reads->push_back(stamp_of(path.is_absolute() ? path : root / path, st));
  return text;
}

std::optional<char> last_byte_beneath(const fs::path& root, const fs::path& path) {
  Fd fd(open_beneath(root, path, O_RDONLY | O_NONBLOCK));
  if (fd.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) throw_errno("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(path);
  char last = '\0';
  if (st.st_size > 0 && ::pread(fd.fd, &last, 1, st.st_size - 1) != 1) throw_errno("read", path, errno);
  return last;
}

namespace {

// Writes all of `text` to `fd`; `path` names the file in an error.
void write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether a step's system call succeeded: true, or a descriptor.
bool succeeded(bool ok) { return ok; }
bool succeeded(int fd) { return fd >= 0; }

// The steps of a change, each announced to the vault's environment before
// it is taken and after it succeeded (a test's environment may fail one by
// throwing). The system call's errno is kept across the announcement.
template <typename F>
auto step(WriteStep what, const fs::path& path, F&& act, const fs::path& to = {}) {
  VaultEnv& env = vault_env();
  env.before(what, path, to);
  if constexpr (std::is_void_v<decltype(act())>) {
    act();
    env.after(what, path, to);
  } else {
    auto result = act();
    if (succeeded(result)) {
      const int saved = errno;
      env.after(what, path, to);
      errno = saved;
    }
    return result;
  }
}

// Syncs the folder `dir` (a descriptor opened for reading), so that the
// entries made, renamed or removed in it survive a power cut.
void sync_folder(int dir, const fs::path& shown) {
  step(WriteStep::kSyncFolder, shown, [&] {
    if (::fsync(dir) != 0) throw_errno("fsync", shown, errno);
  });
}

// Writes all of `text` to the open file and syncs its data.
void write_and_sync(int fd, std::string_view text, const fs::path& shown) {
  step(WriteStep::kWrite, shown, [&] { write_all(fd, text, shown); });
  step(WriteStep::kSyncFile, shown, [&] {
    if (::fdatasync(fd) != 0) throw_errno("fdatasync", shown, errno);
  });
}

// Opens the folder that holds `path`'s last element, for entries to be made
// in it and for syncing it.
// `shown` names it in an error.
int open_parent_beneath(const fs::path& root, const fs::path& absolute, const fs::path& shown) {
  const int dir = open_beneath(root, absolute.parent_path(), O_RDONLY | O_DIRECTORY);
  if (dir < 0) throw_errno("open", shown, errno);
  return dir;
}

// The last element of `absolute`, refused when it names no entry.
std::string entry_name(const fs::path& absolute, const fs::path& shown) {
  std::string name = absolute.filename().string();
  if (name.empty() || name == "." || name == "..") throw_errno("open", shown, EISDIR);
  return name;
}

}  // namespace

int open_append_beneath(const fs::path& root, const fs::path& path, bool create_new) {
  Fd fd(open_beneath(root, path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | (create_new ? O_EXCL : 0)));
  if (fd.fd < 0) {
    if (errno == ENXIO) throw NotRegularFileError(path);  // a pipe nobody reads
    throw_errno("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) throw_errno("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(path);
  const int fl = ::fcntl(fd.fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) throw_errno("fcntl", path, errno);
  return fd.release();
}

namespace {

// Makes the missing file `name` of the folder `dir` holding `text`, whole:
// written to a temporary sibling and synced, then given its name only when
// the name is still free, then the folder synced. A power cut never leaves
// the file there empty or half written. False, changing nothing, when the
// name was taken meanwhile.
bool create_whole_at(int dir, const std::string& name, const fs::path& absolute, std::string_view text) {
  const std::string tmp = temporary_name(name);
  const fs::path tmp_path = absolute.parent_path() / tmp;
  Fd fd(step(WriteStep::kCreate, tmp_path, [&] {
    return ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }));
  if (fd.fd < 0) throw_errno("open", tmp_path, errno);
  bool placed = false;
  try {
    write_and_sync(fd.fd, text, tmp_path);
    if (::close(fd.release()) != 0) throw_errno("close", tmp_path, errno);
    placed = step(
        WriteStep::kRename, tmp_path,
        [&] {
          if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
          if (errno != EINVAL) return false;
          // No RENAME_NOREPLACE on this file system: a hard link fails the
          // same way on a taken name, and the temporary goes after it.
          if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) return false;
          ::unlinkat(dir, tmp.c_str(), 0);
          return true;
        },
        absolute);
    if (!placed && errno != EEXIST) throw_errno("rename", absolute, errno);
  } catch (...) {
    try {
      step(WriteStep::kRemove, tmp_path, [&] { ::unlinkat(dir, tmp.c_str(), 0); });
    } catch (...) {
    }
    throw;
  }
  if (!placed) {
    step(WriteStep::kRemove, tmp_path, [&] { ::unlinkat(dir, tmp.c_str(), 0); });
    return false;
  }
  sync_folder(dir, absolute.parent_path());
  return true;
}

}  // namespace

void append_file_beneath(const fs::path& root, const fs::path& path, std::string_view text) {
  const fs::path absolute = path.is_absolute() ? path : root / path;
  const std::string name = entry_name(absolute, path);
  Fd dir(open_parent_beneath(root, absolute, path));
  // An existing file is appended to; a missing one is made whole with the
  // text (create_whole_at). A link there is refused (it may lead anywhere);
  // a pipe never blocks the open (non-blocking: no reader answers ENXIO)
  // and is refused after it.
  int fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (create_whole_at(dir.fd, name, absolute, text)) return;
    // Made by someone else meanwhile: appended to as it is.
    fd = ::openat(dir.fd, name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENXIO) throw NotRegularFileError(path);  // a pipe nobody reads
    if (errno == ELOOP) {
      // A link: appended through only when it stays inside (a dangling one
      // that points out is refused too), as before.
      Fd through(open_beneath(root, absolute, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK));
      if (through.fd < 0) {
        if (errno == ENXIO) throw NotRegularFileError(path);
        throw_errno("open", path, errno);
      }
      fd = through.release();
    } else {
      throw_errno("open", path, errno);
    }
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) throw_errno("fstat", path, errno);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(path);
  const int fl = ::fcntl(file.fd, F_GETFL);
  if (fl < 0 || ::fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) throw_errno("fcntl", path, errno);
  write_and_sync(file.fd, text, absolute);
  if (::close(file.release()) != 0) throw_errno("close", path, errno);
}

void atomic_write_beneath(const fs::path& root, const fs::path& path, std::string_view text) {
  const fs::path absolute = path.is_absolute() ? path : root / path;
  const std::string name = entry_name(absolute, path);
  Fd dir(open_parent_beneath(root, absolute, absolute.parent_path()));
  const std::string tmp = temporary_name(name);
  const fs::path tmp_path = absolute.parent_path() / tmp;
  Fd fd(step(WriteStep::kCreate, tmp_path, [&] {
    return ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }));
  if (fd.fd < 0) throw_errno("open", tmp_path, errno);
  try {
    // The data is on disk before the name points at it, and the name is on
    // disk before the caller is told: after a power cut the file holds the
    // old text or the new one, whole.
    write_and_sync(fd.fd, text, tmp_path);
    if (::close(fd.release()) != 0) throw_errno("close", tmp_path, errno);
    step(
        WriteStep::kRename, tmp_path,
        [&] {
          if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) throw_errno("rename", path, errno);
        },
        absolute);
  } catch (...) {
    // The temporary goes, unless the environment says the process is gone.
    try {
      step(WriteStep::kRemove, tmp_path, [&] { ::unlinkat(dir.fd, tmp.c_str(), 0); });
    } catch (...) {
    }
    throw;
  }
  sync_folder(dir.fd, absolute.parent_path());
}

namespace {

// Removes the entry `name` of the folder `dir` and everything below it,
// never following a link: every folder is opened from its parent's handle
// with O_NOFOLLOW, so a folder swapped for a link meanwhile is removed as a
// link. A missing entry is fine (someone else removed it).
void remove_tree_at(int dir, const std::string& name, const fs::path& shown, int depth = 0) {
  constexpr int kMaxDepth = 256;
  if (depth > kMaxDepth) throw_errno("remove_all", shown, ELOOP);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) return;
      if (errno != ENOTDIR && errno != ELOOP) throw_errno("open", shown, errno);
      // A file or a link: removed itself.
      const bool removed = step(WriteStep::kRemove, shown, [&] { return ::unlinkat(dir, name.c_str(), 0) == 0; });
      if (removed || errno == ENOENT) return;
      if (errno == EISDIR || errno == EPERM) continue;  // turned into a folder meanwhile
      throw_errno("remove", shown, errno);
    }
    Fd folder(sub);
    std::vector<std::string> names;
    {
      const int listing = ::dup(folder.fd);
      DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
      if (!d) {
        if (listing >= 0) ::close(listing);
        throw_errno("opendir", shown, errno);
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
    }
    for (const std::string& n : names) remove_tree_at(folder.fd, n, shown / n, depth + 1);
    const bool removed =
        step(WriteStep::kRemove, shown, [&] { return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0; });
    if (removed || errno == ENOENT) return;
    // Something was put in it meanwhile (ENOTEMPTY), or it was swapped for
    // a file or a link (ENOTDIR): looked at again.
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) throw_errno("remove", shown, errno);
  }
  throw_errno("remove_all", shown, ENOTEMPTY);
}

}  // namespace

void detail::remove_all_beneath(const fs::path& root, const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : root / path;
  // The parent is resolved and opened as a handle; the last element is
  // removed as it is, so a link there goes and its target stays.
  const fs::path normal = absolute.lexically_normal();
  const std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") throw OutsideRootError(path, root);
  const int parent = open_beneath(root, normal.parent_path(), O_RDONLY | O_DIRECTORY);
  if (parent < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw_errno("open", normal.parent_path(), errno);
  }
  Fd dir(parent);
  // The root itself is never removed.
  struct stat st_parent;
  struct stat st_root;
  struct stat st_entry;
  if (::fstat(dir.fd, &st_parent) == 0 && ::stat(root.c_str(), &st_root) == 0 &&
      ::fstatat(dir.fd, name.c_str(), &st_entry, AT_SYMLINK_NOFOLLOW) == 0 && st_entry.st_dev == st_root.st_dev &&
      st_entry.st_ino == st_root.st_ino) {
    throw OutsideRootError(path, root);
  }
  remove_tree_at(dir.fd, name, normal);
  sync_folder(dir.fd, normal.parent_path());
}

void create_directories_beneath(const fs::path& root, const fs::path& path) {
  const Resolved r = resolve_beneath(root, path, Leaf::kMayBeMissing);
  if (r.status == Containment::kOutside) throw OutsideRootError(path, root);
  if (r.status == Containment::kMissing) throw_errno("create_directories", path, ENOTDIR);
  // Made element by element from a handle on the (resolved) root, each
  // folder opened from its parent's handle without following a link: a
  // folder swapped for a link meanwhile is refused, never followed.
  Fd dir(::open(r.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 && errno == ENOENT) {
    // The root is the configured folder itself, which a first write makes
    // when it is missing, as it always did.
    std::error_code ec;
    fs::create_directories(r.root, ec);
    if (ec) throw_errno("create_directories", r.root, ec.value());
    Fd made(::open(r.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::swap(dir.fd, made.fd);
  }
  if (dir.fd < 0) throw_errno("open", r.root, errno);
  fs::path shown = r.root;
  for (const auto& part : r.path.lexically_relative(r.root)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    shown /= name;
    // Only a missing folder is made (and announced as a step); one made by
    // someone else meanwhile is taken as it is.
    bool made = false;
    int sub = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0 && errno == ENOENT) {
      made = step(WriteStep::kMakeFolder, shown, [&] { return ::mkdirat(dir.fd, name.c_str(), 0755) == 0; });
      if (!made && errno != EEXIST) throw_errno("create_directories", shown, errno);
      sub = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (sub < 0) {
      if (errno == ELOOP) throw OutsideRootError(path, root);
      throw_errno("create_directories", shown, errno);
    }
    if (made) sync_folder(dir.fd, shown.parent_path());
    Fd next(sub);
    std::swap(dir.fd, next.fd);
  }
}

bool create_directory_beneath(const fs::path& root, const fs::path& path) {
  const fs::path absolute = (path.is_absolute() ? path : root / path).lexically_normal();
  const std::string name = entry_name(absolute, path);
  Fd dir(open_parent_beneath(root, absolute, absolute.parent_path()));
  const bool made = step(WriteStep::kMakeFolder, absolute, [&] { return ::mkdirat(dir.fd, name.c_str(), 0755) == 0; });
  if (!made) {
    if (errno == EEXIST) return false;
    throw_errno("create_directory", absolute, errno);
  }
  sync_folder(dir.fd, absolute.parent_path());
  return true;
}

void set_modified_time_beneath(const fs::path& root, const fs::path& path, int64_t modified_ns) {
  const fs::path absolute = (path.is_absolute() ? path : root / path).lexically_normal();
  const std::string name = entry_name(absolute, path);
  Fd dir(open_parent_beneath(root, absolute, path));
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified_ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(modified_ns % 1'000'000'000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    --times[1].tv_sec;
  }
  if (::utimensat(dir.fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw_errno("utimensat", path, errno);
}

void copy_link_beneath(const fs::path& from_root, const fs::path& from, const fs::path& to_root, const fs::path& to) {
  const fs::path a = (from.is_absolute() ? from : from_root / from).lexically_normal();
  const fs::path b = (to.is_absolute() ? to : to_root / to).lexically_normal();
  const std::string from_name = entry_name(a, from);
  const std::string to_name = entry_name(b, to);
  Fd from_dir(open_parent_beneath(from_root, a, from));
  Fd to_dir(open_parent_beneath(to_root, b, to));
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(from_dir.fd, from_name.c_str(), target.data(), target.size());
  if (n < 0) throw_errno("readlink", from, errno);
  target.resize(static_cast<size_t>(n));
  step(WriteStep::kCreate, b, [&] {
    if (::symlinkat(target.c_str(), to_dir.fd, to_name.c_str()) != 0) throw_errno("symlink", to, errno);
  });
  sync_folder(to_dir.fd, b.parent_path());
}

bool remove_beneath(const fs::path& root, const fs::path& path) {
  const fs::path absolute = (path.is_absolute() ? path : root / path).lexically_normal();
  const std::string name = entry_name(absolute, path);
  Fd dir(open_parent_beneath(root, absolute, path));
  if (dir.fd < 0) return false;
  bool removed = step(WriteStep::kRemove, absolute, [&] { return ::unlinkat(dir.fd, name.c_str(), 0) == 0; });
  if (!removed && (errno == EISDIR || errno == EPERM)) {
    removed = step(WriteStep::kRemove, absolute, [&] { return ::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) == 0; });
  }
  if (!removed) {
    if (errno == ENOENT) return false;
    throw_errno("cannot remove", path, errno);
  }
  sync_folder(dir.fd, absolute.parent_path());
  return true;
}

std::optional<EntryKind> entry_kind_beneath(const fs::path& root, const fs::path& path) {
  const fs::path absolute = (path.is_absolute() ? path : root / path).lexically_normal();
  const std::string name = absolute.filename().string();
  if (name.empty() || name == "." || name == "..") {
    const std::optional<VaultStat> st = stat_beneath(root, path);
    if (!st) return std::nullopt;
    return st->kind;
  }
  const int fd = open_beneath(root, absolute.parent_path(), O_PATH | O_DIRECTORY);
  if (fd < 0) return std::nullopt;
  Fd dir(fd);
  struct stat st;
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISREG(st.st_mode)   ? EntryKind::kFile
         : S_ISDIR(st.st_mode) ? EntryKind::kFolder
         : S_ISLNK(st.st_mode) ? EntryKind::kLink
                               : EntryKind::kOther;
}

bool rename_beneath(const fs::path& root, const fs::path& from, const fs::path& to, Replace replace) {
  const fs::path a = (from.is_absolute() ? from : root / from).lexically_normal();
  const fs::path b = (to.is_absolute() ? to : root / to).lexically_normal();
  const std::string from_name = entry_name(a, from);
  const std::string to_name = entry_name(b, to);
  Fd from_dir(open_parent_beneath(root, a, from));
  Fd to_dir(a.parent_path() == b.parent_path() ? ::dup(from_dir.fd) : open_parent_beneath(root, b, to));
  if (to_dir.fd < 0) throw_errno("open", b.parent_path(), errno);
  const unsigned flags = replace == Replace::kNever ? RENAME_NOREPLACE : replace == Replace::kExchange ? RENAME_EXCHANGE : 0;
  const bool renamed = step(
      WriteStep::kRename, a,
      [&] { return ::renameat2(from_dir.fd, from_name.c_str(), to_dir.fd, to_name.c_str(), flags) == 0; }, b);
  if (!renamed) {
    if (errno == EEXIST && replace == Replace::kNever) return false;
    if ((errno == EINVAL || errno == ENOSYS) && replace == Replace::kExchange) return false;
    if (errno == ENOENT) throw NotFoundError(from.string());
    throw_errno("rename", to, errno);
  }
  sync_folder(to_dir.fd, b.parent_path());
  if (a.parent_path() != b.parent_path()) sync_folder(from_dir.fd, a.parent_path());
  return true;
}

std::optional<std::vector<VaultEntry>> list_beneath(const fs::path& root, const fs::path& path) {
  const int fd = open_beneath(root, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<VaultEntry> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    EntryKind kind = EntryKind::kOther;
    // The listing's own type where the file system gives one; a look of
    // its own otherwise.
    if (e->d_type != DT_UNKNOWN) {
      kind = e->d_type == DT_REG   ? EntryKind::kFile
             : e->d_type == DT_DIR ? EntryKind::kFolder
             : e->d_type == DT_LNK ? EntryKind::kLink
                                   : EntryKind::kOther;
    } else if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      kind = S_ISREG(st.st_mode) ? EntryKind::kFile
             : S_ISDIR(st.st_mode) ? EntryKind::kFolder
             : S_ISLNK(st.st_mode) ? EntryKind::kLink
                                   : EntryKind::kOther;
    }
    out.push_back(VaultEntry{std::string(n), kind});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const VaultEntry& x, const VaultEntry& y) { return x.name < y.name; });
  return out;
}

std::optional<VaultStat> stat_beneath(const fs::path& root, const fs::path& path) {
  Fd fd(open_beneath(root, path, O_PATH));
  if (fd.fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return std::nullopt;
  VaultStat out;
  out.kind = S_ISREG(st.st_mode) ? EntryKind::kFile : S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kOther;
  out.size = st.st_size;
  out.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  return out;
}

namespace {

constexpr std::string_view kTemporaryTag = ".nalto-";
constexpr std::string_view kTemporarySuffix = ".tmp";

}  // namespace

std::string temporary_name(std::string_view name) {
  const std::string hex = random_hex(8);
  // A name near the longest a name can be still gets a temporary: its name
  // is shortened (the random part keeps it unique).
  constexpr size_t kNameMaxBytes = 255;
  const size_t room = kNameMaxBytes - 1 - kTemporaryTag.size() - hex.size() - kTemporarySuffix.size();
  std::string out(".");
  out.append(name.substr(0, std::min(name.size(), room))).append(kTemporaryTag).append(hex).append(kTemporarySuffix);
  return out;
}

bool is_own_temporary(std::string_view name) {
  // ".<x>.nalto-<8 hex>.tmp" with <x> not empty.
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return false;
  std::string_view stem = name.substr(1, name.size() - 1 - kTemporarySuffix.size());
  if (stem.size() < kTemporaryTag.size() + 8 + 1 || !is_hex8(stem.substr(stem.size() - 8))) return false;
  stem.remove_suffix(8);
  return stem.ends_with(kTemporaryTag);
}

bool looks_like_legacy_temporary(std::string_view name) {
  // "<x>.<8 hex>.tmp" with <x> neither empty nor ".".
  if (!name.ends_with(kTemporarySuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kTemporarySuffix.size());
  if (stem.size() < 10 || stem[stem.size() - 9] != '.' || !is_hex8(stem.substr(stem.size() - 8))) return false;
  return stem.substr(0, stem.size() - 9) != ".";
}

size_t remove_stale_temporaries(const fs::path& folder, std::chrono::system_clock::time_point older_than) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  const int listing = ::dup(dir);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    ::close(dir);
    return 0;
  }
  const auto limit_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(older_than.time_since_epoch()).count();
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!is_own_temporary(name)) continue;
    struct stat st;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t written_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (written_ns >= limit_ns) continue;
    if (::unlinkat(dir, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  ::close(dir);
  return removed;
}

}  // namespace nalto
