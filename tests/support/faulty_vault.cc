#include "support/faulty_vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace nalto::testing {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

FaultyVaultEnv::FaultyVaultEnv(fs::path scratch) : scratch_(std::move(scratch)) { fs::create_directories(scratch_); }

void FaultyVaultEnv::fail_at(size_t n) {
  std::lock_guard lock(mu_);
  steps_ = 0;
  log_.clear();
  fault_at_ = n;
  crash_ = false;
  crashed_ = false;
}

void FaultyVaultEnv::crash_at(size_t n) {
  std::lock_guard lock(mu_);
  steps_ = 0;
  log_.clear();
  fault_at_ = n;
  crash_ = true;
  crashed_ = false;
}

void FaultyVaultEnv::reset() {
  std::lock_guard lock(mu_);
  steps_ = 0;
  log_.clear();
  fault_at_ = 0;
  crash_ = false;
  crashed_ = false;
}

size_t FaultyVaultEnv::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::vector<std::string> FaultyVaultEnv::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool FaultyVaultEnv::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

fs::path FaultyVaultEnv::backup_path() { return scratch_ / ("backup-" + std::to_string(++backups_)); }

void FaultyVaultEnv::before(WriteStep step, const fs::path& path, const fs::path& to) {
  std::lock_guard lock(mu_);
  if (crashed_) throw ProcessCrashed(std::string("after the crash: ") + step_name(step) + " " + path.string());
  ++steps_;
  log_.push_back(std::string(step_name(step)) + " " + path.string());
  if (fault_at_ != 0 && steps_ == fault_at_) {
    if (crash_) {
      crashed_ = true;
      throw ProcessCrashed(std::string("crash at ") + step_name(step) + " " + path.string());
    }
    throw InjectedFault(std::string("injected fault at ") + step_name(step) + " " + path.string());
  }
  switch (step) {
    case WriteStep::kWrite: {
      if (!unsynced_data_.count(path)) {
        struct stat st;
        unsynced_data_[path] = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
      }
      break;
    }
    case WriteStep::kRename: {
      // What the rename replaces is kept, to be put back if the rename is
      // lost; recorded once the rename is done.
      pending_ = Undo{Undo::kRenamed, path, to, {}, false};
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        pending_.backup = backup_path();
        if (::link(to.c_str(), pending_.backup.c_str()) != 0) pending_.backup.clear();
      }
      break;
    }
    case WriteStep::kRemove: {
      pending_ = Undo{Undo::kRemoved, path, {}, {}, false};
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) break;
      if (S_ISDIR(st.st_mode)) {
        pending_.folder = true;
      } else {
        pending_.backup = backup_path();
        if (::link(path.c_str(), pending_.backup.c_str()) != 0) pending_.backup.clear();
      }
      break;
    }
    default:
      break;
  }
}

void FaultyVaultEnv::after(WriteStep step, const fs::path& path, const fs::path& to) {
  std::lock_guard lock(mu_);
  switch (step) {
    case WriteStep::kCreate:
      unsynced_entries_.emplace_back(path.parent_path(), Undo{Undo::kMade, path, {}, {}, false});
      unsynced_data_.emplace(path, 0);
      break;
    case WriteStep::kMakeFolder:
      unsynced_entries_.emplace_back(path.parent_path(), Undo{Undo::kMade, path, {}, {}, true});
      break;
    case WriteStep::kSyncFile:
      unsynced_data_.erase(path);
      break;
    case WriteStep::kRemove:
      if (pending_.kind == Undo::kRemoved && pending_.path == path && (pending_.folder || !pending_.backup.empty()))
        unsynced_entries_.emplace_back(path.parent_path(), pending_);
      break;
    case WriteStep::kRename: {
      // An exchange leaves both names.
      if (pending_.kind == Undo::kRenamed && pending_.path == path && pending_.to == to) {
        Undo u = pending_;
        if (entry_exists(path)) u.kind = Undo::kExchanged;
        unsynced_entries_.emplace_back(to.parent_path(), u);
      }
      // Unsynced data moves with its file.
      if (auto node = unsynced_data_.extract(path)) {
        node.key() = to;
        unsynced_data_.insert(std::move(node));
      }
      break;
    }
    case WriteStep::kSyncFolder:
      std::erase_if(unsynced_entries_, [&](const auto& e) { return e.first == path; });
      break;
    default:
      break;
  }
}

void FaultyVaultEnv::power_cut(PowerCut how) {
  std::lock_guard lock(mu_);
  // The data first, at the names the files have now.
  for (const auto& [path, size] : unsynced_data_) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size) {
      if (::truncate(path.c_str(), size) != 0) throw std::system_error(errno, std::generic_category(), "truncate");
    }
  }
  if (how == PowerCut::kEntriesLost) {
    std::error_code ec;
    for (auto it = unsynced_entries_.rbegin(); it != unsynced_entries_.rend(); ++it) {
      const Undo& u = it->second;
      switch (u.kind) {
        case Undo::kMade:
          fs::remove_all(u.path, ec);
          break;
        case Undo::kRenamed:
          std::rename(u.to.c_str(), u.path.c_str());
          if (!u.backup.empty()) ::link(u.backup.c_str(), u.to.c_str());
          break;
        case Undo::kExchanged:
          fs::rename(u.to, scratch_ / "exchange", ec);
          fs::rename(u.path, u.to, ec);
          fs::rename(scratch_ / "exchange", u.path, ec);
          break;
        case Undo::kRemoved:
          if (u.folder) {
            fs::create_directory(u.path, ec);
          } else {
            ::link(u.backup.c_str(), u.path.c_str());
          }
          break;
      }
    }
  }
  unsynced_data_.clear();
  unsynced_entries_.clear();
  crashed_ = false;
  fault_at_ = 0;
}

FakeClock::FakeClock() : wall_(std::chrono::system_clock::now()), mono_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  mono_ += by;
}

void FakeClock::set_now(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

}  // namespace nalto::testing
