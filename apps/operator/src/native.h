// Handing things to the desktop: a vault file opened in Obsidian through an
// `obsidian://open?path=` link, and a folder shown in the system's file
// browser. The web front-end cannot start programs, so the file endpoints
// call these on its behalf.
//
// How a target is opened, by platform:
//   macOS    the program `open` with the target as its one argument
//   Windows  the shell's "open" action on the target (ShellExecuteExW), which
//            starts the handler registered for it, as a clicked link does
//   Linux    the program `xdg-open` with the target as its one argument
// The platform is a parameter, defaulting to the running one, so that every
// branch's argument handling can be tested on any machine; only the Win32
// call itself needs Windows.
//
// Thread safety: nothing here keeps state. An opener blocks until the
// launcher program has exited; the application it starts runs on
// independently. There is no time limit on the launcher: killing one that
// hangs would take down the application it started with it (they share a
// process group), and some launchers legitimately wait for that application.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "workflows/knowledge_repo.h"

namespace nalto::op {

namespace fs = std::filesystem;

// An opener program (xdg-open, open) that exited with a failure.
class LauncherError : public Error {
  using Error::Error;
};

// The link that opens `file_path` in Obsidian: "obsidian://open?path="
// followed by the file's absolute path, links resolved, percent-encoded.
// The link names the file by path, not by vault name: Obsidian matches a
// path against the folders of its registered vaults, whereas vault names are
// display names that users rename. The file need not exist.
// Throws ValidationError "{file} is not inside the vault root {vault_root}"
// (both as given) when the resolved file does not lie inside the resolved
// vault root; this keeps arbitrary paths from being handed to Obsidian,
// including through a link inside the vault that points out of it.
std::string build_obsidian_open_url(const fs::path& vault_root, const fs::path& file_path);

// Opens a link or a path with the platform's opener.
// Throws LauncherError "{program} exited {status}: {stderr}" (trimmed, or
// "(no stderr)") when `open` / `xdg-open` exits non-zero. When the launcher
// cannot be started at all the operating system's error is raised as it is
// (ProcessStartError; std::system_error from the Windows shell), neither a
// validation nor a launcher error.
void open_url(const std::string& target, Platform platform = current_platform());

// Builds the Obsidian link of a vault file, opens it and returns it. Throws
// what build_obsidian_open_url and open_url throw; nothing is started when
// the file is outside the vault.
std::string open_file_in_obsidian(const fs::path& vault_root, const fs::path& file_path,
                                  Platform platform = current_platform());

// Shows a folder in the system's file browser by opening the folder path
// itself. Throws ValidationError "{folder} is not a directory" (nothing
// started) when it is not a directory (links followed); otherwise what
// open_url throws.
void open_folder(const fs::path& folder, Platform platform = current_platform());

// ---------------------------------------------------------------------------
// The pieces of open_url, exposed for tests.

namespace detail {

// The arguments of the Windows shell's open action. The target is handed to
// the shell as one UTF-16 text, unquoted and unparsed (no command line is
// built, so "&", "^", "%" or blanks in a link or path mean nothing to a
// shell); no parameters, no working folder.
struct ShellOpenRequest {
  std::u16string verb;  // "open"
  std::u16string file;  // the target
  bool operator==(const ShellOpenRequest&) const = default;
};

// Percent-encoding of a path for the link: UTF-8 bytes that are ASCII
// letters or digits or one of "-._~/:" are kept, every other byte becomes
// "%XX" in upper-case hex (a blank "%20", "#" "%23", the backslash of a
// Windows path "%5C"; a drive colon stays).
std::string percent_encode_path(std::string_view path);

// The program run with the target as its one argument: "open" on macOS,
// "xdg-open" on Linux; empty on Windows, where the shell opens the target.
std::string launcher_program(Platform platform);

// Throws ValidationError when the target is not valid UTF-8 or holds a NUL
// character (which would cut it short).
ShellOpenRequest shell_open_request(std::string_view target);

}  // namespace detail

}  // namespace nalto::op
