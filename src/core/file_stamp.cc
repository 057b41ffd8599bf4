#include "core/file_stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace nalto {

namespace {

// How long a file's times must lie behind the clock before a stamp of it
// is trusted (settled()).
constexpr int64_t kSettleTimeNs = 2'000'000'000;

int64_t nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Whether `st` describes the file `stamp` was taken of, as it was.
bool same_file(const FileStamp& stamp, const struct stat& st) {
  return stamp.inode == st.st_ino && stamp.device == st.st_dev && stamp.size == st.st_size &&
         stamp.modified_ns == nanoseconds(st.st_mtim) && stamp.changed_ns == nanoseconds(st.st_ctim) &&
         stamp.mode == st.st_mode;
}

}  // namespace

FileStamp stamp_of(const std::filesystem::path& path, const struct stat& st) {
  FileStamp s;
  s.path = path.native();
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified_ns = nanoseconds(st.st_mtim);
  s.changed_ns = nanoseconds(st.st_ctim);
  s.mode = st.st_mode;
  return s;
}

bool unchanged(const FileStamp& stamp) {
  struct stat st;
  return ::lstat(stamp.path.c_str(), &st) == 0 && same_file(stamp, st);
}

namespace {

// The folder every path of `files` lies in, as written ("" when there is
// none).
std::string_view common_folder(const FileStamps& files) {
  std::string_view common = files.front().path;
  common = common.substr(0, common.rfind('/') == std::string_view::npos ? 0 : common.rfind('/'));
  for (const FileStamp& f : files) {
    const std::string_view p = f.path;
    while (!common.empty() && !(p.size() > common.size() && p.starts_with(common) && p[common.size()] == '/')) {
      const size_t slash = common.rfind('/');
      common = common.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
  }
  return common;
}

}  // namespace

bool unchanged(const FileStamps& files) {
  if (files.empty()) return true;
  const std::string_view common = files.front().path.starts_with('/') ? common_folder(files) : std::string_view();
  // A handle on the folder pays from a few files on.
  if (files.size() < 4 || common.empty()) {
    for (const FileStamp& f : files)
      if (!unchanged(f)) return false;
    return true;
  }
  const int dir = ::open(std::string(common).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool same = true;
  for (const FileStamp& f : files) {
    struct stat st;
    const char* rel = f.path.c_str() + common.size() + 1;
    if (::fstatat(dir, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(f, st)) {
      same = false;
      break;
    }
  }
  ::close(dir);
  return same;
}

bool settled(const FileStamp& stamp, int64_t now_ns) {
  return stamp.modified_ns <= now_ns - kSettleTimeNs && stamp.changed_ns <= now_ns - kSettleTimeNs;
}

}  // namespace nalto
