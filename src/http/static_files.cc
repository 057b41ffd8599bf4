/*
 * Maps a request path to a file below a root folder and names its media type. resolve_static_file
 * works in two stages: it first rejects or drops special segments in the decoded text, then has
 * the file system resolve links and checks that the result is still inside the root. Both stages
 * are needed, because a harmless-looking path can still pass through a link that leads out.
 */
#include "http/static_files.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/beneath.h"
#include "http/url.h"

namespace nalto::http {

namespace fs = std::filesystem;

namespace {

// The existing `candidate` with its links resolved, when that stays inside
// `root`.
std::optional<fs::path> canonical_within(const fs::path& candidate, const fs::path& root) {
  const Resolved r = resolve_beneath(root, candidate, Leaf::kMustExist);
  if (r.status != Containment::kInside) return std::nullopt;
  return r.path;
}

}  // namespace

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view raw_path) {
  std::error_code ec;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;

  // Decoding comes before splitting, so "%2e%2e" is seen as ".." and "%2f" separates segments like
  // a plain slash.
  std::string decoded = percent_decode(raw_path);
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  fs::path candidate = canon_root;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string piece = decoded.substr(start, end - start);
    if (piece == "..") return std::nullopt;
    // "/assets//app.js" gives "", "assets", "", "app.js", and only the two names are appended. For
    // "/" nothing is, which leaves the root itself and leads to its index.html.
    if (!piece.empty() && piece != ".") candidate /= piece;
    start = end + 1;
  }

  auto canon = canonical_within(candidate, canon_root);
  if (!canon) return std::nullopt;
  if (fs::is_directory(*canon, ec)) {
    // The index.html may itself be a link, so it goes through the containment check again.
    canon = canonical_within(*canon / "index.html", canon_root);
    if (!canon) return std::nullopt;
  }
  if (!fs::is_regular_file(*canon, ec)) return std::nullopt;
  return canon;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  // Only the last extension counts: "app.js.map" gives ".map" and so application/json. Lowercasing
  // makes "LOGO.PNG" match ".png".
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace nalto::http
