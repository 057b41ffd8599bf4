#include "operator/src/picker.h"

namespace nalto::op {

namespace {

Json path_or_null(const std::optional<std::string>& path) { return path ? Json(*path) : Json(nullptr); }

}  // namespace

std::optional<std::string> pick_folder() { return window::choose_folder("Select a folder"); }

std::optional<std::string> pick_file() { return window::choose_file("Select a file"); }

std::map<std::string, window::BridgeOperation> picker_bridge() {
  return {
      {"pick_folder", [](const Json&) { return path_or_null(pick_folder()); }},
      {"pick_file", [](const Json&) { return path_or_null(pick_file()); }},
  };
}

}  // namespace nalto::op
