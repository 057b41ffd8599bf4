/*
 * Serves the conflict copies of one item folder: listing them, showing both sides of one, and
 * resolving one. Each handler asks locate for the root and the item's folder, then leaves the file
 * work to the live functions and turns their errors into HTTP statuses. Only resolving takes the
 * item's lock, since the other two routes just read.
 */
#include "shared/conflicts_api.h"

#include <optional>

#include "core/errors.h"
#include "core/folder_lock.h"
#include "core/text.h"
#include "core/validation.h"
#include "live/conflicts.h"

namespace nalto::apps {

namespace {

struct ResolveBody {
  std::string path;
  bool keep_copy = false;
};

ResolveBody read_resolve_body(const Json& body) {
  FieldReader r(body);
  ResolveBody out;
  out.path = r.str("path");
  const std::string keep = r.str("keep");
  if (keep != "copy" && keep != "original") r.fail("keep", "literal_error", "Input should be 'copy' or 'original'", keep);
  r.finish();
  // The check above admits two words, so "copy" gives true and false stands for "original".
  out.keep_copy = keep == "copy";
  return out;
}

}  // namespace

// The caller sees only an untyped handle, yet shared_ptr remembers the real type, so the
// FolderLock is destroyed properly when the last copy of the handle goes.
std::shared_ptr<void> hold_folder_lock(const std::filesystem::path& item_dir) {
  return std::make_shared<std::optional<FolderLock>>(FolderLock::acquire(item_dir));
}

void register_conflict_routes(http::App& app, const std::string& item_pattern, ItemFolder locate,
                              std::vector<std::string> subfolders, ItemLock lock, bool descend) {
  app.get(item_pattern + "/conflicts", [locate, subfolders, descend](http::Request& req) {
    const auto [root, dir] = locate(req);
    Json out = Json::array();
    for (const auto& e : live::find_conflicts(root, dir, subfolders, descend)) out.push_back(live::to_json(e));
    return http::Response::json(out);
  });
  app.get(item_pattern + "/conflict", [locate, subfolders, descend](http::Request& req) {
    const auto [root, dir] = locate(req);
    const auto path = req.query("path");
    if (!path) throw http::HttpError(400, "Which conflict copy? Give its path");
    try {
      const live::ConflictSides sides = live::read_conflict(root, dir, *path, subfolders, descend);
      Json out = live::to_json(sides.entry);
      out["copy"] = to_valid_utf8(sides.copy);
      // A conflict whose original is absent answers null, which a client can tell from an empty
      // file's "". Both texts are made valid UTF-8 because JSON strings cannot carry arbitrary
      // bytes.
      out["original_text"] = sides.original ? Json(to_valid_utf8(*sides.original)) : Json(nullptr);
      return http::Response::json(out);
    } catch (const NotFoundError& e) {
      throw http::HttpError(404, e.what());
    }
  });
  app.post(
      item_pattern + "/conflict/resolve",
      [locate, subfolders, lock, descend](http::Request& req) {
        const ResolveBody body = http::read_body(req, read_resolve_body);
        const auto [root, dir] = locate(req);
        try {
          // The handle must stay in scope until resolve_conflict has returned, although nothing
          // reads it. Taking it inside the try means a NotFoundError from the lock becomes a 404
          // too.
          const std::shared_ptr<void> held = lock(dir);
          const auto trashed = live::resolve_conflict(root, dir, body.path, body.keep_copy, subfolders, descend);
          Json out = Json::object();
          // Only the file name in the trash is reported, not its full path; an empty path becomes
          // null.
          out["trashed"] = trashed.empty() ? Json(nullptr) : Json(trashed.filename().string());
          return http::Response::json(out);
        } catch (const NotFoundError& e) {
          throw http::HttpError(404, e.what());
        } catch (const AlreadyExistsError& e) {
          throw http::HttpError(409, e.what());
        }
      },
      http::Body::kJson);
}

}  // namespace nalto::apps
