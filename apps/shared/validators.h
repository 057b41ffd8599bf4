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
// by any program, through the app or not, changes it. A write without
// If-Match does what it always did; "If-Match: *" matches whatever is there.
// The check and the write of one app run one at a time, so two clients of
// the same app that race with the same validator see one succeed and the
// other 412; a program outside the app writing between the two steps is not
// excluded (nothing locks files against other programs).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/app.h"

namespace nalto::apps {

// The representation a validator is a hash of, as a reading route answers it.
using Representation = std::function<http::Response(http::Request&)>;

struct ValidatedWrite {
  std::string method;   // "PUT", "POST"
  std::string pattern;  // the write's route pattern, as registered
  // Reading routes whose answers carry the validator (same path parameters
  // as the write). The first one's answer is what a 412 shows as current,
  // and the representation the validator is a hash of unless
  // `representation` is set.
  std::vector<std::string> readers;
  Representation representation;
};

// The files of a workflow folder as they are on disk (workflow.md and
// stages/*.md, by name): the representation of a workflow or a version,
// which no load adds anything to (a draft without dates is given the time
// of each load). 404 when the folder holds no workflow.md.
http::Response workflow_files(const std::filesystem::path& root, const std::filesystem::path& folder);

inline constexpr const char* kChangedOnDiskDetail = "Changed on disk since it was loaded";

// "\"<16 hex digits>\"": a strong validator of `body`.
std::string etag_of(std::string_view body);
// Whether an If-Match value (a list of validators, or "*") matches `etag`.
bool if_match_matches(std::string_view if_match, const std::string& etag);

// Wraps the routes of `writes` (and their readers) of an app whose routes
// are all registered.
void add_validators(http::App& app, const std::vector<ValidatedWrite>& writes);

}  // namespace nalto::apps
