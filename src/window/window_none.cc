// A Linux (or other Unix) build made without GTK 3 and WebKitGTK: there is
// no window, and the applications say so and point at their headless mode.
#if !defined(NALTO_HAVE_WINDOW) && !defined(__APPLE__) && !defined(_WIN32)

#include "window/window.h"

namespace nalto::window {

bool available() { return false; }

void run_window(const WindowOptions&) { throw WindowError(NO_WINDOW_MESSAGE); }

std::optional<std::string> choose_folder(const std::string&) { throw WindowError(NO_WINDOW_MESSAGE); }

std::optional<std::string> choose_file(const std::string&) { throw WindowError(NO_WINDOW_MESSAGE); }

bool request_attention() { throw WindowError(NO_WINDOW_MESSAGE); }

}  // namespace nalto::window

#endif
