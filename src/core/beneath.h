// Paths that must stay inside a folder. The vault is shared through sync
// tools and git, so its content is foreign input: a symbolic link in it may
// point anywhere, and a file where a text is expected may be a pipe. Every
// path the applications derive from the vault is resolved here, link by
// link, and used only when it stays inside its root; links that stay inside
// are followed as usual.
//
// resolve_beneath() is the one containment rule; the open, read, write and
// remove helpers below apply it and then open relative to a handle on the
// root with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) on the resolved
// path, so a link swapped in after the check makes the open fail (and is
// retried once, then refused) instead of escaping. Where the kernel has no
// openat2 the resolved path is opened with O_NOFOLLOW on its last element.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/file_stamp.h"
#include "core/vault.h"

namespace nalto {

// A path that leads out of the folder it must stay in (through a link that
// points elsewhere, or one swapped in while it was opened). Message
// "{path} leads outside {root}".
class OutsideRootError : public Error {
 public:
  OutsideRootError(const std::filesystem::path& path, const std::filesystem::path& root);
};

// A vault path where a regular file is expected holds something else (a
// pipe, a folder, a device). Message "{path} is not a regular file".
class NotRegularFileError : public Error {
 public:
  explicit NotRegularFileError(const std::filesystem::path& path);
};

// What resolve_beneath asks of the path's last elements.
enum class Leaf {
  kMustExist,     // a read or a delete: the whole path must exist
  kMayBeMissing,  // a creation: the missing tail is taken as written
};

enum class Containment { kInside, kOutside, kMissing };

struct Resolved {
  Containment status = Containment::kMissing;
  std::filesystem::path root;  // the root, links resolved
  std::filesystem::path path;  // kInside: absolute, links resolved, below or equal to `root`
};

// Resolves `path` (absolute, or relative to `root`) element by element,
// following every link (at most 40) as the kernel does (".." goes up from
// where the links before it led), and tells whether the result lies in
// `root` (itself resolved the same way; a root that does not exist yet is
// taken as written) or is `root`:
//   - kInside with the resolved path;
//   - kOutside when it leaves the root (an absolute link, a relative one
//     climbing out with "..", a link chain ending elsewhere, a dangling link
//     that points out when `leaf` is kMayBeMissing);
//   - kMissing when an element does not exist (kMustExist), a link is
//     dangling (kMustExist) or loops, an element is not a folder where one
//     is needed, a name is too long for the file system, or the root itself
//     cannot be resolved.
// With kMayBeMissing a missing element is taken as a plain name to be
// created, and the walk goes on ("missing/../link" still resolves the link).
Resolved resolve_beneath(const std::filesystem::path& root, const std::filesystem::path& path, Leaf leaf);

// As resolve_beneath, below a root that is already resolved (the `root` or
// `path` of an earlier answer), which is not resolved again.
Resolved resolve_beneath(const Resolved& within_root, const std::filesystem::path& path, Leaf leaf);

// The whole content of `path` inside `root` when it is a regular file, read
// in one open; nothing when there is no such file or it is something else (a
// folder, a pipe: opened non-blocking and never waited on). Throws
// OutsideRootError, or std::filesystem::filesystem_error when a regular file
// cannot be read. With `reads`, the stamp of the file read is appended to
// it.
std::optional<std::string> read_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                             FileStamps* reads = nullptr);

// The last byte of the regular file `path` inside `root` ('\0' for an empty
// file); nothing when there is no such file. Anything else is refused with
// NotRegularFileError, without waiting on a pipe. Throws OutsideRootError.
std::optional<char> last_byte_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Appends `text` to `path` inside `root`, created when missing, and syncs
// its data (and its folder when it was made). Anything but a regular file is
// refused with NotRegularFileError, without waiting on a pipe. Throws
// OutsideRootError.
void append_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path, std::string_view text);

// Replaces `path` inside `root` atomically and durably: the text goes to a
// hidden temporary sibling (temporary_name) in the resolved parent folder,
// is synced, and is renamed over the last element, which is replaced (a
// link there is replaced by the file, never written through); then the
// folder is synced. The temporary is removed when a step fails. Throws
// OutsideRootError, or std::filesystem::filesystem_error.
void atomic_write_beneath(const std::filesystem::path& root, const std::filesystem::path& path, std::string_view text);

// Creates `path` and its missing parents inside `root`, each from a handle
// on its parent without following a link (one swapped in meanwhile is
// refused with OutsideRootError), and syncs the folder of each one made.
// Throws OutsideRootError, or std::filesystem::filesystem_error.
void create_directories_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Makes the folder `path` inside `root`, whose parent must exist, and syncs
// the parent. Returns false when anything is there already (a dangling link
// included): of two callers making one folder, one gets true. Throws
// OutsideRootError, or std::filesystem::filesystem_error.
bool create_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Sets the modification time of `path` inside `root` (the entry itself
// when it is a link), in ns since the epoch. Throws OutsideRootError, or
// std::filesystem::filesystem_error.
void set_modified_time_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                               int64_t modified_ns);

// Makes at `to` (inside `to_root`) a link with the same target text as the
// link `from` (inside `from_root`), and syncs the folder. Throws
// OutsideRootError, or std::filesystem::filesystem_error.
void copy_link_beneath(const std::filesystem::path& from_root, const std::filesystem::path& from,
                       const std::filesystem::path& to_root, const std::filesystem::path& to);

// Removes the file, link or empty folder `path` inside `root` (a link
// itself, not its target) and syncs its folder. Returns false when nothing
// is there. A folder that still holds something is refused with
// std::filesystem::filesystem_error ("cannot remove", ENOTEMPTY), as
// std::filesystem::remove does. Throws OutsideRootError.
bool remove_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// What the entry `path` inside `root` is, without following a link at the
// last element; nothing when there is none.
std::optional<EntryKind> entry_kind_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// How rename_beneath treats an entry at the target.
enum class Replace {
  kAlways,    // replaced
  kNever,     // left alone, and nothing is renamed
  kExchange,  // the two entries swap places in one step
};

// Renames the last element of `from` to `to`, both inside `root`, from
// handles on their folders (links as the last elements are moved as they
// are), then syncs the folders. Returns false, changing nothing, when `to`
// exists (kNever) or the file system cannot swap (kExchange). Throws
// NotFoundError when `from` is gone, OutsideRootError, or
// std::filesystem::filesystem_error.
bool rename_beneath(const std::filesystem::path& root, const std::filesystem::path& from,
                    const std::filesystem::path& to, Replace replace);

// The entries of the folder `path` inside `root`, sorted by name; nothing
// when it is missing or not a folder.
std::optional<std::vector<VaultEntry>> list_beneath(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

// What `path` inside `root` is; nothing when it is missing.
std::optional<VaultStat> stat_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// The hidden name of an atomic write's temporary for the file `name`:
// ".<name>.nalto-<8 hex digits>.tmp" (a long name is shortened). Nobody
// types such a name, so the sweep can tell these files from the user's.
std::string temporary_name(std::string_view name);

// Whether `name` is a temporary of our own writes: exactly the form
// temporary_name() makes. The visible "<name>.<8 hex digits>.tmp" of
// earlier releases is not: users name files like that ("backup.20250101.tmp",
// "report.12345678.tmp"), and a file we cannot tell from theirs is theirs.
bool is_own_temporary(std::string_view name);

// Whether `name` has the form of a temporary earlier releases left in
// sight, "<name>.<8 hex digits>.tmp". Listings keep hiding such files as they
// always did; nothing deletes them.
bool looks_like_legacy_temporary(std::string_view name);

// Removes the temporaries of our own writes (is_own_temporary, regular files
// only, links untouched) directly in `folder` that were last written before
// `older_than`: what a killed process left behind. Callers pass their own
// start less a margin, so that a sweep never removes a temporary that a
// running service (this one or the other application) is writing. The folder
// is opened once, without following a link, and each file is looked at and
// removed by its name in that handle. Returns how many were removed;
// failures are skipped.
size_t remove_stale_temporaries(const std::filesystem::path& folder,
                                std::chrono::system_clock::time_point older_than);

// How much older than the start of the process a temporary must be for the
// sweep to remove it: file times lag the clock by a tick, and the other
// application may have started a write just before this one started.
inline constexpr std::chrono::seconds kStaleTemporaryMargin{60};

// Reads what is left of an open regular file (`fd`, whose fstat gave `size`
// bytes) in one read and one byte more. `path` names it in errors.
std::string read_open_file(int fd, size_t size, const std::filesystem::path& path);

namespace detail {

// Removes `path` and everything below it when it resolves inside `root`: a
// link as the last element is removed itself, not its target; links below
// are not followed (each folder is opened from its parent's handle, so one
// swapped for a link meanwhile is removed as a link). Nothing happens when
// it does not exist. The folder that held it is synced. Throws
// OutsideRootError.
void remove_all_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace detail

}  // namespace nalto
