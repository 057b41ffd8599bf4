// Both applications started as a user starts them, without a mode switch:
// the service on a background thread, the wait for its port, the window
// under X, and the end of the process when the window is closed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/json_util.h"
#include "http/app.h"
#include "http/startup.h"
#include "support/temp_dir.h"
#include "window/window_fixture.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AppProcess;
using testing::TempDir;
using testing::XClient;

// The health badge of both apps' test pages (tests/window/pages/*/index.html)
// once the page's script has had its answer from the service.
constexpr uint32_t kHealthOk = 0x1f7a4d;

struct AppCase {
  const char* name;
  const char* executable;
  const char* title;
  const char* thread_name;  // as the system shows it: at most 15 bytes
  const char* url_env;      // development mode
  const char* port_env;     // the fixed port of development mode
  const char* dist_env;
  uint32_t page_header;  // the header colour of the app's page
};

void PrintTo(const AppCase& c, std::ostream* os) { *os << c.name; }

const AppCase kApps[] = {
    {"builder", "workflow-builder", "Nalto Workflow Builder", "workflow-builde", "WORKFLOW_BUILDER_FRONTEND_URL",
     "WORKFLOW_BUILDER_API_PORT", "WORKFLOW_BUILDER_FRONTEND_DIST", 0x23395d},
    {"operator", "workflow-operator", "Nalto-Workflow", "nalto-api", "WORKFLOW_OPERATOR_FRONTEND_URL",
     "WORKFLOW_OPERATOR_API_PORT", "WORKFLOW_OPERATOR_FRONTEND_DIST", 0x3b2a5c},
};

// What a process that shows no window must not load: the toolkit, the web
// engine and the window module that links them.
const char* const kToolkitLibraries[] = {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk",
                                         "nalto-window-gtk.so"};

// The first of kToolkitLibraries mapped into process `pid`, or "".
std::string toolkit_library_in(pid_t pid) {
  const std::string maps = testing::read_text("/proc/" + std::to_string(pid) + "/maps");
  for (const char* library : kToolkitLibraries) {
    if (maps.find(library) != std::string::npos) return library;
  }
  return "";
}

class AppWindow : public ::testing::TestWithParam<AppCase> {
 protected:
  void SetUp() override {
    testing::ensure_display();
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "vault");
  }

  // A user's environment: a home of its own, the builder's shared folder
  // configured, none of the development variables.
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e = {{"HOME", (tmp / "home").string()},
                                                           {"WORKFLOW_BUILDER_SHARED_FOLDER", (tmp / "vault").string()},
                                                           {"WORKFLOW_OPERATOR_API_URL", std::nullopt}};
    for (const auto& app : kApps) {
      for (const char* name : {app.url_env, app.port_env, app.dist_env}) e[name] = std::nullopt;
    }
    // The page under test is a small fixture of its own, not the built front-end.
    e[GetParam().dist_env] = (fs::path(NALTO_SOURCE_DIR) / "tests/window/pages" / GetParam().name).string();
    return e;
  }

  std::unique_ptr<AppProcess> start(const std::map<std::string, std::optional<std::string>>& changes) {
    auto e = env();
    for (const auto& [k, v] : changes) e[k] = v;
    return std::make_unique<AppProcess>(fs::path(NALTO_BIN_DIR) / GetParam().executable, std::vector<std::string>{}, e,
                                        tmp / "app.log");
  }

  // Closes the window as the user does and expects the process to end with
  // status 0 within a second.
  void close_and_expect_clean_exit(XClient& x, testing::XWindowId window, AppProcess& app) {
    const auto closed_at = Clock::now();
    x.close(window);
    const auto status = app.wait_exit(5s);
    const auto took = std::chrono::duration<double>(Clock::now() - closed_at).count();
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the window was closed\n" << app.log();
    EXPECT_EQ(*status, 0) << app.log();
    EXPECT_LT(took, 1.0) << "the process ended " << took << " s after the window was closed";
  }

  TempDir tmp;
};

TEST_P(AppWindow, ShowsTheServicePageInItsWindowAndEndsWhenTheWindowCloses) {
  const AppCase& c = GetParam();
  // In normal windowed mode the port variable has no effect.
  const int ignored_port = http::free_loopback_port();
  auto app = start({{c.port_env, std::to_string(ignored_port)}});
  XClient x;
  const auto window = x.wait_for_window(c.title);
  ASSERT_TRUE(window) << "no window titled '" << c.title << "'\n" << app->log();
  EXPECT_EQ(x.size(*window), std::make_pair(1480, 940));

  // The page came from the service and its script had its answer from the
  // service: the badge turns green only then.
  const auto shot = x.wait_for_colour(*window, kHealthOk, 1000);
  const std::string picture = std::string(c.name) + "-window.ppm";
  shot.save(tmp.path(), picture);
  EXPECT_GE(shot.count(kHealthOk), 1000u) << "the health badge never turned green\n" << app->log();
  EXPECT_GE(shot.count(c.page_header), 1480u * 40) << "the page's header is missing";
  EXPECT_GT(shot.distinct_colours(), 20u) << "a blank or flat window";
  EXPECT_GT(fs::file_size(tmp / picture), 1480u * 940 * 3);

  // The service runs on its own named thread.
  const auto threads = app->thread_names();
  EXPECT_NE(std::find(threads.begin(), threads.end(), c.thread_name), threads.end())
      << ::testing::PrintToString(threads);
  EXPECT_THROW(http::wait_for_server(ignored_port, 0.2), std::runtime_error)
      << "the service took $" << c.port_env << " in normal windowed mode";
  // The window module was loaded for the window (and the headless test
  // below can see such a library when it is there).
  EXPECT_NE(toolkit_library_in(app->pid()), "");

  close_and_expect_clean_exit(x, *window, *app);
}

// Regression: GTK and WebKitGTK (174 shared libraries, 57 MB) were linked
// into every mode of both executables.
TEST_P(AppWindow, HeadlessStartLoadsNoToolkitLibrary) {
  const AppCase& c = GetParam();
  const int port = http::free_loopback_port();
  auto e = env();
  e[c.port_env] = std::to_string(port);
  AppProcess app(fs::path(NALTO_BIN_DIR) / c.executable, {"--headless"}, e, tmp / "app.log");
  ASSERT_NO_THROW(http::wait_for_server(port, 30.0)) << app.log();
  // Serving: every library the process needs for a request is in by now.
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Get("/api/workflows");
  ASSERT_TRUE(answer) << app.log();
  EXPECT_EQ(toolkit_library_in(app.pid()), "");
}

// `--version` answers and ends, whatever else is asked and with a display
// there: it opens no window and serves nothing.
TEST_P(AppWindow, VersionIsPrintedWithoutStartingAnything) {
  const AppCase& c = GetParam();
  AppProcess app(fs::path(NALTO_BIN_DIR) / c.executable, {"--browser", "--version"}, env(), tmp / "app.log");
  const auto status = app.wait_exit(10s);
  ASSERT_TRUE(status) << app.log();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.log(), std::string(c.executable) + " " + NALTO_VERSION + "\n");
}

TEST_P(AppWindow, WindowedStartWithoutTheWindowModuleNamesItAndTheHeadlessMode) {
  const AppCase& c = GetParam();
  // The executable alone in a folder, as an installation that lost the module.
  fs::create_directories(tmp / "bin");
  fs::copy_file(fs::path(NALTO_BIN_DIR) / c.executable, tmp / "bin" / c.executable);
  AppProcess app(tmp / "bin" / c.executable, {}, env(), tmp / "app.log");
  const auto status = app.wait_exit(30s);
  ASSERT_TRUE(status) << app.log();
  EXPECT_EQ(*status, 1);
  const std::string missing = "Cannot load the window module " + (tmp / "bin" / "nalto-window-gtk.so").string();
  EXPECT_NE(app.log().find(missing), std::string::npos) << app.log();
  EXPECT_NE(app.log().find("--headless"), std::string::npos) << app.log();
}

TEST_P(AppWindow, DevelopmentModeShowsTheGivenUrlAndServesTheApiOnTheFixedPort) {
  const AppCase& c = GetParam();
  // A stand-in for a front-end development server.
  constexpr uint32_t kDevPage = 0x7a1f5c;
  std::atomic<int> dev_page_requests{0};
  http::App dev_server;
  dev_server.get("/dev-page", [&](http::Request&) {
    ++dev_page_requests;
    return http::Response::text(
        "<!doctype html><html><head><title>dev</title></head>"
        "<body style=\"margin:0;background:#7a1f5c\"><h1>Development server</h1></body></html>",
        200, "text/html; charset=utf-8");
  });
  dev_server.set_access_log(false);
  const int dev_port = dev_server.start();
  const std::string dev_url = "http://127.0.0.1:" + std::to_string(dev_port) + "/dev-page";
  const int api_port = http::free_loopback_port();

  auto app = start({{c.url_env, dev_url}, {c.port_env, std::to_string(api_port)}});
  XClient x;
  const auto window = x.wait_for_window(c.title);
  ASSERT_TRUE(window) << app->log();
  const auto shot = x.wait_for_colour(*window, kDevPage, 1480u * 800);
  shot.save(tmp.path(), std::string(c.name) + "-dev-window.ppm");
  EXPECT_GE(shot.count(kDevPage), 1480u * 800) << "the window does not show " << dev_url;
  EXPECT_GE(dev_page_requests.load(), 1);

  // The API answers on the fixed port, where a development server forwards
  // /api/* requests: a JSON answer of the service, not a connection error.
  httplib::Client client("127.0.0.1", api_port);
  auto answer = client.Get("/api/no-such-endpoint");
  ASSERT_TRUE(answer) << "nothing answers on the fixed port " << api_port;
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, R"({"detail":"Not Found"})");

  close_and_expect_clean_exit(x, *window, *app);
}

// SIGTERM and SIGINT end a windowed app as closing its window does: the
// window goes, the service stops, and the process exits with status 0.
TEST_P(AppWindow, AStopSignalClosesTheWindowAndEndsTheProcessCleanly) {
  const AppCase& c = GetParam();
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    auto app = start({});
    XClient x;
    const auto window = x.wait_for_window(c.title);
    ASSERT_TRUE(window) << app->log();
    ::kill(app->pid(), sig);
    const auto status = app->wait_exit(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal\n" << app->log();
    EXPECT_EQ(*status, 0) << app->log();
    EXPECT_FALSE(x.find_window(c.title).has_value());
  }
}

// A service that never opens its port: the port is taken (bound, never
// listening) by the test, so the service cannot bind it and connections to
// it are refused.
TEST_P(AppWindow, StartUpFailsAtTheWaitLimitWithoutAWindowWhenThePortNeverOpens) {
  const AppCase& c = GetParam();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  const auto started = Clock::now();
  // The real wait is five seconds; the test hook shortens it.
  auto app = start({{c.url_env, "http://127.0.0.1:9/never"},
                    {c.port_env, std::to_string(port)},
                    {"NALTO_TEST_STARTUP_WAIT_S", "1.5"}});
  XClient x;
  bool window_seen = false;
  std::optional<int> status;
  while (!(status = app->wait_exit(50ms)) && Clock::now() - started < 30s) {
    window_seen = window_seen || x.find_window(c.title).has_value();
  }
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);

  ASSERT_TRUE(status) << app->log();
  EXPECT_EQ(*status, 1);
  EXPECT_FALSE(window_seen);
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 11.5);
  const std::string expected = "HTTP server did not start on port " + std::to_string(port) + " within 1.5s";
  EXPECT_NE(app->log().find(expected), std::string::npos) << app->log();
}

TEST_P(AppWindow, NoDisplayFailsNamingTheHeadlessMode) {
  auto app = start({{"DISPLAY", ":9999"}});
  const auto status = app->wait_exit(30s);
  ASSERT_TRUE(status) << app->log();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(app->log().find("no display (DISPLAY=:9999)"), std::string::npos) << app->log();
  EXPECT_NE(app->log().find("--headless"), std::string::npos) << app->log();
}

// The operator's own window, page and picker bridge, end to end: the page
// served from a front-end folder that adds one script, which presses
// "Choose a folder…" and sends what the page then shows to the test. The
// chooser is the real dialog, answered by the window's chooser hook.
TEST(OperatorWindow, ChooseAFolderButtonShowsThePathFromTheNativeChooser) {
  testing::ensure_display();
  TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "vault" / "clients");
  const std::string folder = (tmp / "vault" / "clients").string();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> report;  // guarded by mu
  http::App receiver;
  receiver.set_access_log(false);
  // The page's policy lets it fetch from its own service only, so it reports
  // by going to this address.
  receiver.get("/result", [&](http::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    report = Json::parse(req.query("data").value_or("null"));
    cv.notify_all();
    return http::Response::empty();
  });
  const int receiver_port = receiver.start();

  const fs::path pages = fs::path(NALTO_SOURCE_DIR) / "tests/window/pages/operator";
  std::string page = testing::read_text(pages / "index.html");
  page.replace(page.rfind("</body>"), 0, "<script src=\"drive.js\"></script>\n");
  testing::write_text(tmp / "dist" / "index.html", page);
  testing::write_text(tmp / "dist" / "page.js", testing::read_text(pages / "page.js"));
  testing::write_text(tmp / "dist" / "drive.js", R"((() => {
    const out = document.getElementById('picked');
    const badge = document.getElementById('health');
    const before = out.textContent;
    document.getElementById('pick-folder').click();
    const timer = setInterval(() => {
      if (out.textContent === before || badge.textContent === 'checking…') return;
      clearInterval(timer);
      location.href = 'http://127.0.0.1:)" + std::to_string(receiver_port) + R"(/result?data=' +
          encodeURIComponent(JSON.stringify({picked: out.textContent, health: badge.textContent}));
    }, 50);
  })();)");

  AppProcess app(fs::path(NALTO_BIN_DIR) / "workflow-operator", {},
                 {{"HOME", (tmp / "home").string()},
                  {"WORKFLOW_OPERATOR_FRONTEND_URL", std::nullopt},
                  {"WORKFLOW_OPERATOR_API_PORT", std::nullopt},
                  {"WORKFLOW_OPERATOR_FRONTEND_DIST", (tmp / "dist").string()},
                  {"NALTO_TEST_CHOOSER_ANSWER", "accept:" + folder}},
                 tmp / "app.log");
  XClient x;
  const auto window = x.wait_for_window("Nalto-Workflow");
  ASSERT_TRUE(window) << app.log();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, testing::kPagePaintTimeout, [&] { return report.has_value(); });
  }
  x.close(*window);
  const auto status = app.wait_exit(5s);
  ASSERT_TRUE(report) << "the page never reported\n" << app.log();
  EXPECT_EQ((*report)["picked"], "pick_folder: " + folder);
  EXPECT_EQ((*report)["health"].get<std::string>().substr(0, 2), "ok");
  EXPECT_EQ(status, std::optional<int>(0)) << app.log();
}

// The app's own page may show desktop notifications: the window grants its
// origin the permission before the page loads (the page finds it granted and
// never needs to ask; the web engine would otherwise deny it).
TEST(OperatorWindow, TheAppsOwnPageIsAllowedToShowNotifications) {
  testing::ensure_display();
  TempDir tmp;
  fs::create_directories(tmp / "home");

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> report;  // guarded by mu
  http::App receiver;
  receiver.set_access_log(false);
  receiver.get("/result", [&](http::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    report = Json::parse(req.query("data").value_or("null"));
    cv.notify_all();
    return http::Response::empty();
  });
  const int receiver_port = receiver.start();

  const fs::path pages = fs::path(NALTO_SOURCE_DIR) / "tests/window/pages/operator";
  std::string page = testing::read_text(pages / "index.html");
  page.replace(page.rfind("</body>"), 0, "<script src=\"drive.js\"></script>\n");
  testing::write_text(tmp / "dist" / "index.html", page);
  testing::write_text(tmp / "dist" / "page.js", testing::read_text(pages / "page.js"));
  testing::write_text(tmp / "dist" / "drive.js", R"((() => {
    const permission = typeof Notification === 'undefined' ? 'unsupported' : Notification.permission;
    location.href = 'http://127.0.0.1:)" + std::to_string(receiver_port) + R"(/result?data=' +
        encodeURIComponent(JSON.stringify({permission, secure: window.isSecureContext}));
  })();)");

  AppProcess app(fs::path(NALTO_BIN_DIR) / "workflow-operator", {},
                 {{"HOME", (tmp / "home").string()},
                  {"WORKFLOW_OPERATOR_FRONTEND_URL", std::nullopt},
                  {"WORKFLOW_OPERATOR_API_PORT", std::nullopt},
                  {"WORKFLOW_OPERATOR_FRONTEND_DIST", (tmp / "dist").string()}},
                 tmp / "app.log");
  XClient x;
  const auto window = x.wait_for_window("Nalto-Workflow");
  ASSERT_TRUE(window) << app.log();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, testing::kPagePaintTimeout, [&] { return report.has_value(); });
  }
  x.close(*window);
  app.wait_exit(5s);
  ASSERT_TRUE(report) << "the page never reported\n" << app.log();
  EXPECT_EQ((*report)["permission"], "granted") << report->dump() << app.log();
}

INSTANTIATE_TEST_SUITE_P(Apps, AppWindow, ::testing::ValuesIn(kApps),
                         [](const ::testing::TestParamInfo<AppCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nalto
