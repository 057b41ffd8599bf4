/*
 * Forwards the page's script calls to the window library's choosers and attention request, and
 * turns each result into JSON.
 */
#include "operator/src/picker.h"

namespace nalto::op {

std::optional<std::string> pick_folder() { return window::choose_folder("Select a folder"); }

std::optional<std::string> pick_file() { return window::choose_file("Select a file"); }

std::map<std::string, window::BridgeOperation> picker_bridge() {
  // The handlers capture nothing and ignore their argument, so whatever the page passes has no
  // effect.
  return {
      {"pick_folder", [](const Json&) { return json_or_null(pick_folder()); }},
      {"pick_file", [](const Json&) { return json_or_null(pick_file()); }},
      {"request_attention", [](const Json&) { return Json(window::request_attention()); }},
  };
}

}  // namespace nalto::op
