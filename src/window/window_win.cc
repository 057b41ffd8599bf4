// Windows window: NOT WRITTEN YET.
//
// The Windows build has no native window so far. What it needs: a Win32
// window hosting a WebView2 control, the title and size of WindowOptions,
// the message loop on the main thread, the bridge through
// window.chrome.webview.postMessage with the same `window.nalto.api` shape
// as the Linux window, and the choosers as IFileOpenDialog (with
// FOS_PICKFOLDERS for folders) owned by the window, answering paths with
// their backslashes. Until then the window reports that this build has none,
// and the applications point at their headless mode.
#if defined(_WIN32)

#include "window/window.h"

namespace nalto::window {

bool available() { return false; }

void run_window(const WindowOptions&) { throw WindowError(NO_WINDOW_MESSAGE); }

std::optional<std::string> choose_folder(const std::string&) { throw WindowError(NO_WINDOW_MESSAGE); }

std::optional<std::string> choose_file(const std::string&) { throw WindowError(NO_WINDOW_MESSAGE); }

bool request_attention() { throw WindowError(NO_WINDOW_MESSAGE); }

}  // namespace nalto::window

#endif
