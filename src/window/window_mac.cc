// macOS window: NOT WRITTEN YET.
//
// The macOS build has no native window so far. What it needs: an NSWindow
// with a WKWebView, the title and size of WindowOptions, the event loop of
// NSApplication on the main thread, the bridge as a WKScriptMessageHandler-
// WithReply named "nalto" with the same injected `window.nalto.api` script
// as the Linux window, and the choosers as NSOpenPanel sheets run on the main
// queue. Until then the window reports that this build has none, and the
// applications point at their headless mode.
#if defined(__APPLE__)

#include "window/window.h"

namespace nalto::window {

bool available() { return false; }

void run_window(const WindowOptions&) { throw WindowError(NO_WINDOW_MESSAGE); }

std::optional<std::string> choose_folder(const std::string&) { throw WindowError(NO_WINDOW_MESSAGE); }

std::optional<std::string> choose_file(const std::string&) { throw WindowError(NO_WINDOW_MESSAGE); }

bool request_attention() { throw WindowError(NO_WINDOW_MESSAGE); }

}  // namespace nalto::window

#endif
