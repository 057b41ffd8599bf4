// A vault environment for tests: a clock the test sets, and a disk that
// fails or "crashes" at a chosen step of a write and then loses, as a power
// cut would, what had not been synced.
//
// The power cut follows what POSIX promises and no more: data written to a
// file since its last sync may be lost (the file is cut back to its size at
// that sync), and entries made, renamed or removed in a folder since the
// folder's last sync may or may not have reached the disk, in either order
// relative to the data. power_cut() takes one side of that choice for every
// entry at once: kEntriesKept (the renames arrived, the data perhaps not:
// the case that empties files written without a sync before the rename) or
// kEntriesLost (the folder is as at its last sync: the case that loses an
// answered write whose folder was not synced).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/vault.h"

namespace nalto::testing {

// A step that the environment was told to fail, as a disk error would.
class InjectedFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A step asked of a process that has "crashed": nothing more happens. Not
// a std::exception, so that no handler of the product's errors catches it
// and carries on as a living process would.
class ProcessCrashed {
 public:
  explicit ProcessCrashed(std::string what) : what_(std::move(what)) {}
  const std::string& what() const { return what_; }

 private:
  std::string what_;
};

// A vault environment whose clocks stand still until the test moves them,
// starting at the real time (so that files written by the test, whose times
// come from the kernel, are "now"). Install it with ScopedVaultEnv.
class FakeClock : public VaultEnv {
 public:
  FakeClock();
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  // Moves both clocks on.
  void advance(std::chrono::nanoseconds by);
  // Sets the wall clock (the monotonic one never goes back).
  void set_now(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
};

class FaultyVaultEnv : public FakeClock {
 public:
  enum class PowerCut { kEntriesKept, kEntriesLost };

  // `scratch` is a folder on the same file system as the vault, for copies
  // of what a step replaces or removes (so that a power cut can put it back).
  explicit FaultyVaultEnv(std::filesystem::path scratch);

  // From now on, step `n` (1 for the next one) fails with InjectedFault and
  // the operation cleans up as it would after a disk error.
  void fail_at(size_t n);
  // From now on, step `n` is not taken and the process is gone: that step
  // and every later one throw ProcessCrashed (no clean-up is done).
  void crash_at(size_t n);
  // Counts the steps from now on with no fault, and forgets a crash.
  void reset();

  // Steps taken (or attempted) since the last fail_at, crash_at or reset.
  size_t steps() const;
  // Each step since then as "<step> <path>", in order.
  std::vector<std::string> log() const;
  bool crashed() const;

  // Drops what was not synced (see above), then forgets it: the state a
  // restarted process finds.
  void power_cut(PowerCut how);

  void before(WriteStep step, const std::filesystem::path& path, const std::filesystem::path& to) override;
  void after(WriteStep step, const std::filesystem::path& path, const std::filesystem::path& to) override;

 private:
  struct Undo {
    enum Kind { kMade, kRenamed, kExchanged, kRemoved } kind;
    std::filesystem::path path;    // made or removed; renamed from
    std::filesystem::path to;      // renamed to
    std::filesystem::path backup;  // what the rename replaced, or what was removed (a file)
    bool folder = false;           // a removed folder
  };
  std::filesystem::path backup_path();

  mutable std::mutex mu_;
  std::filesystem::path scratch_;
  size_t backups_ = 0;
  size_t steps_ = 0;
  size_t fault_at_ = 0;
  bool crash_ = false;
  bool crashed_ = false;
  std::vector<std::string> log_;
  // Files with data not yet synced, and their size at their last sync.
  std::map<std::filesystem::path, int64_t> unsynced_data_;
  // The rename or removal under way, recorded once it is done.
  Undo pending_{Undo::kMade, {}, {}, {}, false};
  // Entry changes not yet synced, by folder, in the order they were made.
  std::vector<std::pair<std::filesystem::path, Undo>> unsynced_entries_;
};

}  // namespace nalto::testing
