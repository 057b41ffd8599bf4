// The operator's picker bridge: the native folder and file-open choosers
// that the page's onboarding screens call to browse for the `claude`
// program, the vault folder and the knowledge repository clone. The page
// then sends the chosen paths to the HTTP API as ordinary values.
//
// Choosers are offered through the window's script bridge, not as HTTP
// endpoints: the toolkit must run them on its GUI thread, which only the
// window can reach.
#pragma once

#include <optional>
#include <string>

#include "window/window.h"

namespace nalto::op {

// Opens the folder chooser on the operator's window; the chosen folder's
// path, or nothing when the user cancels. Blocks the calling bridge thread.
std::optional<std::string> pick_folder();

// Opens the file-open chooser on the operator's window; the chosen file's
// path (the first, should the chooser return several), or nothing when the
// user cancels.
std::optional<std::string> pick_file();

// The bridge the operator's window carries: `pick_folder` and `pick_file`,
// each answering the page a path or null, and `request_attention`, which
// marks the window urgent (a permission prompt or a finished stage while
// the user is in another window) and answers true. Holds no state.
std::map<std::string, window::BridgeOperation> picker_bridge();

}  // namespace nalto::op
