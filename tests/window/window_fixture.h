// What the window tests stand on: a display (a private Xvfb when $DISPLAY
// is unset), an X client that finds, photographs and closes top-level
// windows by title the way a user and a window manager would, and the apps
// started as real processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nalto::testing {

// Generous limits: the first WebKit start on a loaded two-core machine is slow.
inline constexpr std::chrono::seconds kWindowAppearTimeout{60};
inline constexpr std::chrono::seconds kPagePaintTimeout{60};

// $DISPLAY after making sure there is one: when it is unset, starts Xvfb on
// a free display number (once per process; it ends with the process) and
// sets $DISPLAY. Also sets NO_AT_BRIDGE=1 (no accessibility bus to wait
// for) and GSETTINGS_BACKEND=memory (no settings daemon). Throws when Xvfb
// cannot be started.
std::string ensure_display();

// One picture of a window: 0xRRGGBB per pixel, row by row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  size_t count(uint32_t rgb) const;
  size_t distinct_colours() const;
  // A binary PPM (P6), readable by any image viewer.
  void write_ppm(const std::filesystem::path& path) const;
  // write_ppm into `dir`, and into $NALTO_TEST_SCREENSHOT_DIR as well when
  // that is set (to look at the pictures after the test).
  void save(const std::filesystem::path& dir, const std::string& name) const;
};

using XWindowId = unsigned long;

// A connection to $DISPLAY. X errors (a window that vanished under us) are
// counted, never fatal.
class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // A viewable top-level window titled `title`, if there is one now.
  std::optional<XWindowId> find_window(const std::string& title);
  // Polls find_window until `timeout` passes.
  std::optional<XWindowId> wait_for_window(const std::string& title,
                                           std::chrono::milliseconds timeout = kWindowAppearTimeout);
  // Width and height of the window.
  std::pair<int, int> size(XWindowId window);
  Screenshot capture(XWindowId window);
  // Polls capture until `colour` covers at least `min_pixels` pixels; the
  // last picture either way.
  Screenshot wait_for_colour(XWindowId window, uint32_t colour, size_t min_pixels,
                             std::chrono::milliseconds timeout = kPagePaintTimeout);
  // Sends WM_DELETE_WINDOW, as a window manager does when the user clicks
  // the close button.
  void close(XWindowId window);
  // Whether the window's WM_HINTS carry the urgency flag.
  bool urgent(XWindowId window);
  // Gives the window the input focus, as a window manager does when the
  // user clicks it; 0 hands it to the root window, away from every window.
  void focus(XWindowId window);
  // A click of the first mouse button at (x, y) of the window, as the
  // user's mouse makes it (through the XTEST extension).
  void click(XWindowId window, int x, int y);
  // Whether the input focus is on the window (or a window inside it).
  bool has_focus(XWindowId window);

 private:
  void* display_;
};

// An app executable started with changes to the environment (a value sets,
// nothing removes), in a process group of its own, standard output and
// standard error going to `log_path`. The destructor kills the group (the
// web view's helper processes included) and reaps the app.
class AppProcess {
 public:
  AppProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env, std::filesystem::path log_path);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the app has exited within `timeout` (the exit
  // code, or minus the signal number); nothing while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // What the app wrote to standard output and standard error so far.
  std::string log() const;
  // Names of the app's threads (/proc/<pid>/task/*/comm).
  std::vector<std::string> thread_names() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path log_path_;
};

}  // namespace nalto::testing
