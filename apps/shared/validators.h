// No lost update: answers that a client may later replace carry a validator,
// and the writes that replace them honour If-Match.
//
//   GET  /api/workflows/acme            200, ETag: "9f2c41d07a3be518"
//   PUT  /api/workflows/acme            If-Match: "9f2c41d07a3be518"
//        -> the write as without If-Match, answered with the new ETag; or,
//           when the current answer has another validator, nothing is
//           written and
//        412 {"detail": "Changed on disk since it was loaded",
//             "etag": "<current>", "current": <the current answer>}
//
// The validator is a hash of the representation the client loaded (the
// reading route's answer, or a narrower one the table gives), so a change
// by any program, through the app or not, changes it. A workflow folder's
// validator is taken from its files' stamps instead when they allow it
// (workflow_validator), so that a GET reads each file once. A write without
// If-Match does what it always did; "If-Match: *" matches whatever is there.
// The check and the write of one app run one at a time, so two clients of
// the same app that race with the same validator see one succeed and the
// other 412; a program outside the app writing between the two steps is not
// excluded (nothing locks files against other programs).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/app.h"

namespace nalto::apps {

// The representation a validator is a hash of, as a reading route answers it.
using Representation = std::function<http::Response(http::Request&)>;

// A validator that is not simply a hash of a representation.
struct Validator {
  // The item's validator now; nothing when the item is not there.
  std::function<std::optional<std::string>(http::Request&)> current;
  // Whether `sent`, one validator of an If-Match list (not "*"), names the
  // item as it is now.
  std::function<bool(http::Request&, const std::string& sent)> holds;
};

struct ValidatedWrite {
  std::string method;   // "PUT", "POST"
  std::string pattern;  // the write's route pattern, as registered
  // Reading routes whose answers carry the validator (same path parameters
  // as the write). The first one's answer is what a 412 shows as current,
  // and the representation the validator is a hash of unless
  // `representation` is set.
  std::vector<std::string> readers;
  Representation representation;
  // When set, the validator of the readers and the write (`representation`
  // is then not used).
  Validator validator = {};
};

// The files of a workflow folder as they are on disk (workflow.md and
// stages/*.md, by name): the representation of a workflow or a version,
// which no load adds anything to (a draft without dates is given the time
// of each load). 404 when the folder holds no workflow.md.
http::Response workflow_files(const std::filesystem::path& root, const std::filesystem::path& folder);

// The validator of a workflow folder (workflow.md and stages/*) that
// `locate` gives as (vault root, folder) for a request. While the files
// have settled (core/file_stamp.h: modified two seconds or more ago), it is
// a hash of their names and stamps (inode, size, modification time to the
// nanosecond), "\"s<16 hex>\"": taken without reading a file, and moved by
// every write (a new time) and every rename over one (a new inode), also
// when the size stays and the time is set back to the same second. Not
// seen: a write in place that keeps the size and sets the modification
// time back to the very nanosecond. A file changed within the last two
// seconds could change again within the same tick of the file clock
// unseen, so then it is the hash of
// workflow_files, "\"<16 hex>\"", which reads them. Each form is checked
// as it was given: a stamps validator against the stamps, a content one
// against the content, so a validator handed out while the files were new
// still holds once they have settled.
Validator workflow_validator(
    std::function<std::pair<std::filesystem::path, std::filesystem::path>(http::Request&)> locate);

inline constexpr const char* kChangedOnDiskDetail = "Changed on disk since it was loaded";

// "\"<16 hex digits>\"": a strong validator of `body`.
std::string etag_of(std::string_view body);
// The validators of an If-Match value, in order, without the weak ones.
std::vector<std::string> validators_in(std::string_view if_match);
// Whether an If-Match value (a list of validators, or "*") matches `etag`.
bool if_match_matches(std::string_view if_match, const std::string& etag);

// Wraps the routes of `writes` (and their readers) of an app whose routes
// are all registered.
void add_validators(http::App& app, const std::vector<ValidatedWrite>& writes);

}  // namespace nalto::apps
