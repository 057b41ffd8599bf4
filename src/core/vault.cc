/*
 * Passes each file operation, with the vault's root put first, to its counterpart in
 * core/beneath.h, and keeps the process-wide pointer that decides which VaultEnv answers
 * vault_env(). A Vault holds nothing but its root, so path checks and syncing belong to those
 * functions. Threads share the pointer, and only ScopedVaultEnv changes it.
 */
#include "core/vault.h"

#include "core/beneath.h"

namespace nalto {

namespace fs = std::filesystem;

namespace {

VaultEnv& real_env() {
  // Never destroyed: threads that outlive main's objects may still ask for
  // the time.
  static VaultEnv* const env = new VaultEnv;
  return *env;
}

// Null stands for the real environment, which is built only when first asked for.
std::atomic<VaultEnv*> current_env{nullptr};

}  // namespace

const char* step_name(WriteStep step) {
  switch (step) {
    case WriteStep::kCreate:
      return "create";
    case WriteStep::kWrite:
      return "write";
    case WriteStep::kSyncFile:
      return "sync file";
    case WriteStep::kRename:
      return "rename";
    case WriteStep::kSyncFolder:
      return "sync folder";
    case WriteStep::kMakeFolder:
      return "make folder";
    case WriteStep::kRemove:
      return "remove";
  }
  // Reached only by a value outside the enum.
  return "?";
}

void VaultEnv::before(WriteStep, const fs::path&, const fs::path&) {}

void VaultEnv::after(WriteStep, const fs::path&, const fs::path&) {}

std::chrono::system_clock::time_point VaultEnv::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point VaultEnv::monotonic_now() const { return std::chrono::steady_clock::now(); }

VaultEnv& vault_env() {
  // Acquire pairs with the release in ScopedVaultEnv: a thread that sees a new pointer also sees
  // the environment built behind it.
  VaultEnv* env = current_env.load(std::memory_order_acquire);
  return env ? *env : real_env();
}

// Scopes must end in reverse order: with A installed, then B, ending B restores A, and ending A
// restores null.
ScopedVaultEnv::ScopedVaultEnv(VaultEnv& env) : previous_(current_env.exchange(&env, std::memory_order_acq_rel)) {}

ScopedVaultEnv::~ScopedVaultEnv() { current_env.store(previous_, std::memory_order_release); }

Vault::Vault(fs::path root) : root_(std::move(root)) {}

std::optional<std::string> Vault::read(const fs::path& path, FileStamps* reads) const {
  return read_file_beneath(root_, path, reads);
}

void Vault::replace(const fs::path& path, std::string_view text) const { atomic_write_beneath(root_, path, text); }

void Vault::append(const fs::path& path, std::string_view text) const { append_file_beneath(root_, path, text); }

void Vault::create_directories(const fs::path& path) const { create_directories_beneath(root_, path); }

bool Vault::create_directory(const fs::path& path) const { return create_directory_beneath(root_, path); }

void Vault::remove_all(const fs::path& path) const { detail::remove_all_beneath(root_, path); }

std::optional<std::vector<VaultEntry>> Vault::list(const fs::path& path) const { return list_beneath(root_, path); }

std::optional<VaultStat> Vault::stat(const fs::path& path) const { return stat_beneath(root_, path); }

}  // namespace nalto
