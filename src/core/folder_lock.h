// An exclusive advisory lock on a folder, shared by every thread and process
// that writes inside it.
//
// The lock is flock(2) on the folder itself, so nothing is added to the
// folder (a vault is synced and opened in other tools; a lock file would
// show up there). flock locks belong to the open file description: two
// opens of the folder conflict whether they are made by two processes or by
// two threads of one, so no separate in-process mutex is needed. Holding
// two FolderLocks of the same folder in one thread deadlocks; callers never
// nest them.
//
// The lock is advisory: it orders the writers of this system (the builder
// and the operator, in any number of processes), not a sync client or an
// editor that writes the files directly.
#pragma once

#include <filesystem>
#include <optional>

namespace nalto {

class FolderLock {
 public:
  // Blocks until `folder` is locked. Nothing when `folder` is not a
  // directory, including when it was removed (or replaced by another
  // folder) while this call waited: the lock then guards what the path now
  // names, or nothing. Throws std::filesystem::filesystem_error when the
  // folder cannot be opened or locked for another reason.
  //
  // On a file system without flock support (some network mounts) the
  // writers are not serialised; this is logged once as a warning.
  static std::optional<FolderLock> acquire(const std::filesystem::path& folder);

  // Creates `folder` (and its parents) when missing, then locks it; a folder
  // removed while waiting is made again. Throws as acquire does, and when
  // the path names something that is not a folder.
  static FolderLock acquire_creating(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;  // the open folder; closing it releases the lock
};

}  // namespace nalto
