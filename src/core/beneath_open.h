// A vault file kept open: for a file that lines are added to and synced
// while it stays open (a run's journal), under the containment rule of
// beneath.h (implemented in beneath.cc beside the other helpers).
#pragma once

#include <filesystem>

namespace nalto {

// Opens the regular file `path` inside `root` for appending and returns the
// descriptor (close-on-exec), which the caller owns. With `create_new`, the
// file is created and an existing entry of that name is refused
// (std::filesystem::filesystem_error, file_exists); else a missing file is
// created. Anything but a regular file is refused with NotRegularFileError,
// without waiting on a pipe. Throws OutsideRootError.
int open_append_beneath(const std::filesystem::path& root, const std::filesystem::path& path, bool create_new);

}  // namespace nalto
