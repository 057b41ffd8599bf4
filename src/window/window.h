// One native window with an embedded web view, shared by both applications.
//
//   window::WindowOptions options;
//   options.title = "Nalto Workflow Builder";
//   options.url = "http://127.0.0.1:41234/";
//   options.bridge["pick_folder"] = [](const Json&) { ... };
//   window::run_window(options);   // returns when the user closes the window
//
// The script bridge. Every page the window shows gets, before its own
// scripts run, the object `window.nalto.api`: one function per bridge
// operation, each returning a Promise of the operation's answer:
//
//   const folder = await window.nalto.api.pick_folder();   // text or null
//
// Arguments are passed as a JSON array; the answer is any JSON value. An
// operation that throws, or a name the window does not know, rejects the
// Promise with the error's message.
//
// Threads. run_window runs the toolkit's event loop on the calling thread,
// which becomes the GUI thread. Bridge operations never run on it: each call
// runs on a bridge thread of its own, so an operation may block (on a
// chooser, on a file) while the page keeps painting. The choosers below hop
// to the GUI thread themselves, as the toolkit requires.
//
// Tests can have the Linux window answer its own choosers: see
// $NALTO_TEST_CHOOSER_ANSWER in window_gtk.cc.
//
// Platforms. Linux: GTK 3 and WebKitGTK, when the build found them, in a
// module of their own that is loaded on the first call here (see
// window_module.h), so that a process without a window never loads them.
// macOS and Windows have no implementation yet; there, and in a Linux build
// without the libraries, `available()` is false and run_window throws
// WindowError.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/json_util.h"

namespace nalto::window {

// What run_window reports in a build without a native window.
inline constexpr const char* kNoWindowMessage = "no native window in this build";

// The window cannot be shown: no implementation in this build or on this
// platform, or no display to show it on.
class WindowError : public Error {
  using Error::Error;
};

// An operation the page may call through the bridge. Runs on a bridge thread
// (never the GUI thread) and may block; its answer goes back to the page.
using BridgeOperation = std::function<Json(const Json& args)>;

struct WindowOptions {
  std::string title;
  int width = 1480;
  int height = 940;
  std::string url;
  // Whether the user may select text in the page. When false the window
  // injects a style sheet that turns selection off.
  bool text_select = true;
  // Operations exposed as window.nalto.api.<name>.
  std::map<std::string, BridgeOperation> bridge;
};

// Whether this build has a native window. (Whether its module and the
// toolkit's libraries can be loaded shows when run_window is called.)
bool available();

// Opens one window showing options.url and runs the event loop until the
// user closes the window; then returns. The window is destroyed, and answers
// of bridge operations that end later are dropped. (A chooser is modal: the
// window does not close while one is open. Should it go away regardless,
// the open choosers answer nothing.)
// REQUIRES: called on the process's main thread; one window at a time.
// Throws WindowError (kNoWindowMessage without an implementation; a message
// naming the window module and the library that is missing when it cannot be
// loaded; a message naming the display when none can be opened).
void run_window(const WindowOptions& options);

// Closes the open window as if the user had (run_window returns); nothing
// when no window is open. Any thread: the shell calls it when the process
// is asked to end (SIGTERM, SIGINT).
void close_window();

// The folder chooser and the file-open chooser of the operating system,
// shown modal on the open window. The dialog runs on the GUI thread; the
// caller blocks until the user closes it. Answers the first chosen path,
// unchanged, or nothing when the user cancels or the window closes.
// REQUIRES: called from a bridge operation (any thread but the GUI thread)
// while run_window runs; otherwise throws WindowError.
std::optional<std::string> choose_folder(const std::string& title);
std::optional<std::string> choose_file(const std::string& title);

// Asks the desktop for the user's attention: marks the open window urgent
// (the hint a task bar shows by flashing or highlighting the window) until
// the window next receives the focus. Returns once the hint is set: true, or
// false when the window closed first.
// REQUIRES: called from a bridge operation while run_window runs; otherwise
// throws WindowError.
bool request_attention();

}  // namespace nalto::window
