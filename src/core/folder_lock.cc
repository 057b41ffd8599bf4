/*
 * Locks a folder by holding an open descriptor of it under an exclusive flock. Acquiring opens the
 * folder, waits for the lock, then checks that the path still names the opened folder and starts
 * over if it does not. The resulting object owns the descriptor, and closing it ends the lock.
 */
#include "core/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace nalto {

namespace fs = std::filesystem;

namespace {

const log::Logger kLog("folder_lock");

[[noreturn]] void throw_errno(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Errors read as a file system without flock; acquire() then carries on unlocked instead of
// failing.
bool lock_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

// Whether `fd` and `folder` are still the same folder.
bool still_named(int fd, const fs::path& folder) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::stat(folder.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

std::optional<FolderLock> FolderLock::acquire(const fs::path& folder) {
  for (;;) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
      throw_errno("open", folder, errno);
    }
    while (::flock(fd, LOCK_EX) != 0) {
      // Saved at once because close() below may overwrite errno.
      const int err = errno;
      if (err == EINTR) continue;
      if (lock_unsupported(err)) {
        static std::atomic<bool> warned{false};
        // exchange() lets one thread log, once per process.
        if (!warned.exchange(true)) {
          kLog.warning("No folder locks on the file system of %s: concurrent writers are not serialised",
                         folder.c_str());
        }
        // Leaves the wait without a lock, yet the returned object still owns the descriptor.
        break;
      }
      ::close(fd);
      throw_errno("flock", folder, err);
    }
    // A writer that held the lock may have removed the folder (and another
    // made a new one under the same name) while this one waited.
    if (still_named(fd, folder)) return FolderLock(fd);
    ::close(fd);
  }
}

FolderLock FolderLock::acquire_creating(const fs::path& folder) {
  for (;;) {
    fs::create_directories(folder);
    // Nothing here means the folder vanished after it was created, so the loop makes it again.
    if (auto lock = acquire(folder)) return std::move(*lock);
  }
}

// The source is left with -1, so its destructor closes nothing.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far before taking over the other.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nalto
