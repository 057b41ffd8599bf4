#include "core/file_stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace nalto {

namespace {

// How long a file's times must lie behind the clock before a stamp of it
// is trusted (settled()).
constexpr int64_t kSettleTimeNs = 2'000'000'000;

// From this many files on, a handle on their folder pays for itself.
constexpr size_t kFolderHandleFiles = 4;

int64_t nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Whether `st` describes the file `stamp` was taken of, as it was.
template <class Stamp>
bool same_file(const Stamp& stamp, const struct stat& st) {
  return stamp.inode == st.st_ino && stamp.device == st.st_dev && stamp.size == st.st_size &&
         stamp.modified_ns == nanoseconds(st.st_mtim) && stamp.changed_ns == nanoseconds(st.st_ctim) &&
         stamp.mode == st.st_mode;
}

// The folder every path of `files` lies below, as written ("" when there is
// none, or when the paths are relative).
std::string_view common_folder(const FileStamps& files) {
  if (files.empty() || !files.front().path.starts_with('/')) return {};
  auto parent = [](std::string_view p) { return p.substr(0, p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/')); };
  std::string_view common = parent(files.front().path);
  for (const FileStamp& f : files) {
    const std::string_view p = f.path;
    while (!common.empty() && !(p.size() > common.size() && p.starts_with(common) && p[common.size()] == '/')) {
      common = parent(common);
    }
  }
  return common;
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

std::optional<FileStamp> stamp_entry(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(path, st);
}

bool settled(const FileStamp& stamp, int64_t now_ns) {
  return stamp.modified_ns <= now_ns - kSettleTimeNs && stamp.changed_ns <= now_ns - kSettleTimeNs;
}

PackedStamps::PackedStamps(const FileStamps& files) : count_(static_cast<uint32_t>(files.size())) {
  const std::string_view folder = common_folder(files);
  // Below a folder each name drops the folder and its slash.
  const size_t cut = folder.empty() ? 0 : folder.size() + 1;
  size_t names_size = folder.size() + 1;
  for (const FileStamp& f : files) names_size += f.path.size() - cut + 1;
  data_.reserve(files.size() * sizeof(Record) + names_size);
  data_.resize(files.size() * sizeof(Record));
  data_.append(folder);
  data_ += '\0';
  for (size_t i = 0; i < files.size(); ++i) {
    const FileStamp& f = files[i];
    const Record r{f.device, f.inode, f.size, f.modified_ns, f.changed_ns, f.mode,
                   static_cast<uint32_t>(data_.size() - files.size() * sizeof(Record))};
    std::memcpy(data_.data() + i * sizeof(Record), &r, sizeof r);
    data_.append(f.path, cut);
    data_ += '\0';
  }
}

PackedStamps::Record PackedStamps::record(size_t i) const {
  Record r;
  std::memcpy(&r, data_.data() + i * sizeof(Record), sizeof r);
  return r;
}

bool PackedStamps::unchanged() const {
  const char* folder = names();
  // Whether every file, looked at by `look` (an lstat of its name), is the
  // one stamped.
  const auto all_same = [&](auto&& look) {
    struct stat st;
    for (size_t i = 0; i < count_; ++i) {
      const Record r = record(i);
      if (!look(folder + r.name, st) || !same_file(r, st)) return false;
    }
    return true;
  };
  if (*folder == '\0') {
    return all_same([](const char* path, struct stat& st) { return ::lstat(path, &st) == 0; });
  }
  if (count_ < kFolderHandleFiles) {
    thread_local std::string path;  // one buffer per thread, for every look
    return all_same([&](const char* name, struct stat& st) {
      path.assign(folder).append(1, '/').append(name);
      return ::lstat(path.c_str(), &st) == 0;
    });
  }
  const int dir = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool same = all_same(
      [&](const char* name, struct stat& st) { return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0; });
  ::close(dir);
  return same;
}

}  // namespace nalto
