// The front-end's built files, served under "/".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nalto::http {

// The file that a GET of `raw_path` (as sent, percent-encoded, no query)
// names under `root`: a regular file, or the index.html of a directory.
// Nothing when there is no such file or the request would leave `root`: a
// ".." segment (also when encoded), a backslash or NUL in the decoded path,
// or a symbolic link (of the file or any folder on the way) that resolves
// outside the root.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root, std::string_view raw_path);

// Media type by file extension ("text/html; charset=utf-8", ...);
// application/octet-stream for anything unknown.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace nalto::http
