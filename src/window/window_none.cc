// A build without a native window: a Linux (or other Unix) build made
// without GTK 3 and WebKitGTK, and so far every macOS and Windows build. The
// window reports that there is none, and the applications point at their
// headless mode. CMake picks this file when it builds no window module.
//
// What the missing platforms need:
// - macOS: an NSWindow with a WKWebView, the title and size of
//   WindowOptions, the event loop of NSApplication on the main thread, the
//   bridge as a WKScriptMessageHandlerWithReply named "nalto" with the same
//   injected `window.nalto.api` script as the Linux window, and the choosers
//   as NSOpenPanel sheets run on the main queue.
// - Windows: a Win32 window hosting a WebView2 control, the title and size
//   of WindowOptions, the message loop on the main thread, the bridge through
//   window.chrome.webview.postMessage with the same `window.nalto.api` shape
//   as the Linux window, and the choosers as IFileOpenDialog (with
//   FOS_PICKFOLDERS for folders) owned by the window, answering paths with
//   their backslashes.
#include "window/window.h"

namespace nalto::window {

bool available() { return false; }

void run_window(const WindowOptions&) { throw WindowError(kNoWindowMessage); }

std::optional<std::string> choose_folder(const std::string&) { throw WindowError(kNoWindowMessage); }

std::optional<std::string> choose_file(const std::string&) { throw WindowError(kNoWindowMessage); }

bool request_attention() { throw WindowError(kNoWindowMessage); }

void close_window() {}

}  // namespace nalto::window
