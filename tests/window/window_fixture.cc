/*
 * Drives real programs on an X11 display and watches them from outside, as a second client of the
 * same server. Constructing an XClient makes sure $DISPLAY is set, starting Xvfb if need be, and
 * apps launched afterwards inherit that variable, so the display has to come before the first
 * AppProcess. A window is looked up by title, and its id then goes to the calls that photograph,
 * click, focus or close it. Waiting is done by polling against a steady-clock deadline. The Xvfb
 * record, its mutex and the X error handler are shared by the whole process.
 */
#include "window/window_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nalto::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The private X server of this test process, if it started one.
struct Xvfb {
  // Stays -1 until a server is forked; the destructor must skip that value, because kill(-1, ...)
  // signals every process the user may signal.
  pid_t pid = -1;
  ~Xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Xvfb xvfb;
std::mutex xvfb_mu;

// The caller holds xvfb_mu. The read end of the pipe is close-on-exec, while the write end stays
// inheritable because Xvfb is given its number as text.
void start_xvfb() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe() failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string fd_arg = std::to_string(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork() failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_arg.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Recorded before the wait, so a throw further down still leaves the pid for the destructor of
  // xvfb to kill.
  xvfb.pid = pid;
  // Xvfb writes the display number it took once it accepts clients.
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The parent has closed its write end, so a read of 0 means the child's copy is gone too: give
    // up now rather than after 30 seconds.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // A newline marks the number as complete: "99\n" becomes DISPLAY=:99, while a bare "9" may be
  // half of it.
  if (number.find('\n') == std::string::npos) {
    throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  }
  ::setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
}

// Xlib's default handler ends the process. With this one a failed request just makes its call
// report failure, which find_window and capture rely on.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME. The length 1024 counts 32-bit units,
// so up to 4096 bytes of a title are read.
std::string window_title(Display* d, Window w) {
  static const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

}  // namespace

// The lock covers the test and the start together, so a second thread finds $DISPLAY set and
// starts no other server. An empty $DISPLAY counts as unset.
std::string ensure_display() {
  std::lock_guard<std::mutex> lock(xvfb_mu);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The file chooser keeps its settings; no settings daemon to keep them in.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) start_xvfb();
  return std::getenv("DISPLAY");
}

// ---- Screenshot ----

size_t Screenshot::count(uint32_t rgb) const {
  size_t n = 0;
  // Exact match; captured pixels have a zero top byte, so rgb must be given as 0xRRGGBB without
  // alpha.
  for (uint32_t p : pixels) n += p == rgb;
  return n;
}

size_t Screenshot::distinct_colours() const { return std::set<uint32_t>(pixels.begin(), pixels.end()).size(); }

void Screenshot::write_ppm(const fs::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (uint32_t p : pixels) {
    // 0x1A2B3C goes out as the bytes 1A 2B 3C, the order P6 expects.
    const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
    out.write(rgb, 3);
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void Screenshot::save(const fs::path& dir, const std::string& name) const {
  write_ppm(dir / name);
  if (const char* keep = std::getenv("NALTO_TEST_SCREENSHOT_DIR"); keep && *keep) {
    fs::create_directories(keep);
    write_ppm(fs::path(keep) / name);
  }
}

// ---- XClient ----

XClient::XClient() {
  ensure_display();
  display_ = XOpenDisplay(nullptr);
  if (!display_) throw std::runtime_error("cannot open the X display");
  XSetErrorHandler(ignore_x_error);
}

XClient::~XClient() { XCloseDisplay(dpy(display_)); }

std::optional<XWindowId> XClient::find_window(const std::string& title) {
  Display* d = dpy(display_);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<XWindowId> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return found;
  // XQueryTree lists the root's direct children from the bottom of the stack up, so of two equal
  // titles the lower window wins.
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    if (window_title(d, children[i]) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

std::optional<XWindowId> XClient::wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looking before testing the deadline gives even a zero timeout one try.
    if (auto w = find_window(title)) return w;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::pair<int, int> XClient::size(XWindowId window) {
  // Zeroed, so a vanished window yields {0, 0}, which capture turns into an empty picture.
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy(display_), window, &attrs);
  return {attrs.width, attrs.height};
}

Screenshot XClient::capture(XWindowId window) {
  Display* d = dpy(display_);
  const auto [width, height] = size(window);
  Screenshot shot;
  if (width <= 0 || height <= 0) return shot;
  XImage* image = XGetImage(d, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return shot;
  shot.width = width;
  shot.height = height;
  shot.pixels.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    // The mask drops what lies above 24 bits, such as alpha: 0xff336699 becomes 0x336699.
    for (int x = 0; x < width; ++x) shot.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  }
  XDestroyImage(image);
  return shot;
}

Screenshot XClient::wait_for_colour(XWindowId window, uint32_t colour, size_t min_pixels,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Screenshot shot = capture(window);
    // A failed capture is an empty picture with a count of 0, so it is retried; after a timeout
    // the caller has to count again.
    if (shot.count(colour) >= min_pixels || Clock::now() >= deadline) return shot;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void XClient::close(XWindowId window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  XSendEvent(d, window, False, NoEventMask, &event);
  XFlush(d);
}

bool XClient::urgent(XWindowId window) {
  Display* d = dpy(display_);
  XWMHints* hints = XGetWMHints(d, window);
  if (!hints) return false;
  const bool urgent = (hints->flags & XUrgencyHint) != 0;
  XFree(hints);
  return urgent;
}

void XClient::focus(XWindowId window) {
  Display* d = dpy(display_);
  XSetInputFocus(d, window ? window : DefaultRootWindow(d), RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

bool XClient::has_focus(XWindowId window) {
  Display* d = dpy(display_);
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(d, &focused, &revert);
  // The focus may sit on a window inside the top-level one.
  while (focused != 0 && focused != PointerRoot && focused != DefaultRootWindow(d)) {
    if (focused == window) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, focused, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    // Climbs towards the root, where the loop stops; after focus(0) the answer is therefore false.
    focused = parent;
  }
  return false;
}

void XClient::click(XWindowId window, int x, int y) {
  Display* d = dpy(display_);
  int root_x = 0, root_y = 0;
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  // The pointer moves first, since the press lands on whatever is under it. The last argument here
  // is a delay, so CurrentTime (0) means at once.
  XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

// ---- AppProcess ----

AppProcess::AppProcess(const fs::path& executable, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env, fs::path log_path)
    : log_path_(std::move(log_path)) {
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change from here until the exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork() failed");
  // Parent and child both call setpgid because either may run first; the destructor's kill(-pid_)
  // needs the group to exist. A failed exec shows up as exit code 127.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

AppProcess::~AppProcess() {
  // The whole group: the app and the web view's helper processes.
  ::kill(-pid_, SIGKILL);
  // Once wait_exit has reaped the app its pid may be reused, so it is not waited for again.
  if (!reaped_) ::waitpid(pid_, nullptr, 0);
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // exit(3) gives 3 and death by SIGKILL gives -9. The value is kept, since a child can be
      // reaped just once.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool AppProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

std::string AppProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> AppProcess::thread_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code, a vanished /proc entry ends the loop at once instead of throwing. The
  // kernel cuts thread names to 15 bytes.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace nalto::testing
