// The one door to the vault's files and to the time. Product code reads,
// writes, appends, replaces, lists, stats, creates and removes what lies
// under the vault root or the knowledge repository only through a Vault
// (built on the containment rule of core/beneath.h, which is its
// implementation), and asks a VaultEnv for the time.
//
// Every change a Vault makes is durable before it returns: a replace writes
// a hidden temporary sibling, syncs it, renames it over the target and syncs
// the folder; an append syncs the file's data; creating or removing an entry
// syncs its folder. The steps go through the process's VaultEnv, which tests
// replace with one that fails or "crashes" at a chosen step (and then drops
// what was not yet synced, as a power cut would) and with a clock they set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_stamp.h"

namespace nalto {

// The steps of a change on disk, in the order a replace takes them.
enum class WriteStep {
  kCreate,      // a new file (a temporary, or an appended file made anew)
  kWrite,       // data written to an open file
  kSyncFile,    // fsync / fdatasync of that file
  kRename,      // an entry renamed (over another, or into a free name)
  kSyncFolder,  // fsync of the folder whose entries changed
  kMakeFolder,  // a folder created
  kRemove,      // an entry removed (a file, or an empty folder)
};

// "create", "write", "sync file", "rename", "sync folder", "make folder",
// "remove".
const char* step_name(WriteStep step);

// What the vault's operations do on disk and what time it is. The one real
// instance does each step as asked and reads the system's clocks; a test
// installs another (ScopedVaultEnv) to fail a step, to see each step as it
// is taken, or to set the time.
//
// Thread-safety: called from any thread at once; an implementation guards
// its own state.
class VaultEnv {
 public:
  virtual ~VaultEnv() = default;

  // Before each step, with the path it acts on (and for a rename the path it
  // goes to). Throwing fails the step: the operation cleans up what it began
  // (announced as kRemove) and lets the exception through.
  virtual void before(WriteStep step, const std::filesystem::path& path, const std::filesystem::path& to = {});
  // After each step that succeeded (one the system refused, such as a
  // rename onto a name taken or a removal of what is gone, is not
  // announced).
  virtual void after(WriteStep step, const std::filesystem::path& path, const std::filesystem::path& to = {});

  // The wall clock: file times, timestamps written to the vault, the age
  // of a temporary.
  virtual std::chrono::system_clock::time_point now() const;
  // The monotonic clock: timeouts, cache lifetimes, intervals.
  virtual std::chrono::steady_clock::time_point monotonic_now() const;
};

// The environment in use: the real one unless a test installed another.
VaultEnv& vault_env();

// Installs `env` for its lifetime and puts the previous one back after.
// REQUIRES: no vault operation is running while one is installed or put
// back (tests install it before their service starts).
class ScopedVaultEnv {
 public:
  explicit ScopedVaultEnv(VaultEnv& env);
  ~ScopedVaultEnv();
  ScopedVaultEnv(const ScopedVaultEnv&) = delete;
  ScopedVaultEnv& operator=(const ScopedVaultEnv&) = delete;

 private:
  VaultEnv* previous_;
};

// What an entry is, without following a link at the last element.
enum class EntryKind { kFile, kFolder, kLink, kOther };

struct VaultEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  bool operator==(const VaultEntry&) const = default;
};

struct VaultStat {
  EntryKind kind = EntryKind::kOther;  // after following links that stay inside
  int64_t size = 0;
  int64_t modified_ns = 0;  // ns since the epoch
  uint64_t device = 0;      // with the inode: which file or folder it is,
  uint64_t inode = 0;       // whatever path led to it
  bool operator==(const VaultStat&) const = default;
};

// A folder whose files the applications own and share: the vault root, or
// the knowledge repository. Paths are absolute or relative to the root and
// must stay inside it (links that stay inside are followed; anything that
// leads out is refused with OutsideRootError). A cheap value: copy it.
class Vault {
 public:
  explicit Vault(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // The text of a regular file; nothing when there is none (or something
  // else is there: a folder, a pipe, never waited on). With `reads`, its
  // stamp is appended.
  std::optional<std::string> read(const std::filesystem::path& path, FileStamps* reads = nullptr) const;
  // Replaces the file whole and durably (see above).
  void replace(const std::filesystem::path& path, std::string_view text) const;
  // Appends to the file (made when missing) and syncs its data.
  void append(const std::filesystem::path& path, std::string_view text) const;
  // Makes the folder and its missing parents.
  void create_directories(const std::filesystem::path& path) const;
  // Makes the folder, whose parent must exist; false when anything (a
  // dangling link included) is there already.
  bool create_directory(const std::filesystem::path& path) const;
  // Removes the entry and all below it (a link as itself); nothing when
  // missing.
  void remove_all(const std::filesystem::path& path) const;
  // The entries of a folder, sorted by name; nothing when it is not a
  // folder inside the root.
  std::optional<std::vector<VaultEntry>> list(const std::filesystem::path& path) const;
  // What is at `path` (links inside followed); nothing when missing.
  std::optional<VaultStat> stat(const std::filesystem::path& path) const;

  std::chrono::system_clock::time_point now() const { return vault_env().now(); }
  std::chrono::steady_clock::time_point monotonic_now() const { return vault_env().monotonic_now(); }

 private:
  std::filesystem::path root_;
};

}  // namespace nalto
