// The Workflow Builder started as a user starts it, without a mode switch:
// the service on a background thread, the wait for its port, the window
// under X, and the end of the process when the window is closed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "http/app.h"
#include "http/startup.h"
#include "support/temp_dir.h"
#include "window/window_fixture.h"

namespace nalto::builder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AppProcess;
using testing::TempDir;
using testing::XClient;

constexpr const char* TITLE = "Nalto Workflow Builder";
// Colours of the builder's page (apps/builder/frontend/dist/index.html): its
// header, and the health badge once GET /api/health has answered "ok".
constexpr uint32_t PAGE_HEADER = 0x23395d;
constexpr uint32_t HEALTH_OK = 0x1f7a4d;

class BuilderWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_display();
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "vault");
  }

  // The environment of a user with a configured shared folder and none of
  // the builder's development variables.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", (tmp / "home").string()},
            {"WORKFLOW_BUILDER_SHARED_FOLDER", (tmp / "vault").string()},
            {"WORKFLOW_BUILDER_FRONTEND_URL", std::nullopt},
            {"WORKFLOW_BUILDER_FRONTEND_DIST", std::nullopt},
            {"WORKFLOW_BUILDER_API_PORT", std::nullopt}};
  }

  std::unique_ptr<AppProcess> start(const std::map<std::string, std::optional<std::string>>& changes) {
    auto e = env();
    for (const auto& [k, v] : changes) e[k] = v;
    return std::make_unique<AppProcess>(fs::path(NALTO_BIN_DIR) / "workflow-builder", std::vector<std::string>{}, e,
                                        tmp / "builder.log");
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

TEST_F(BuilderWindow, ShowsTheServicePageInItsWindowAndEndsWhenTheWindowCloses) {
  // In normal windowed mode the port variable has no effect.
  const int ignored_port = http::free_loopback_port();
  auto app = start({{"WORKFLOW_BUILDER_API_PORT", std::to_string(ignored_port)}});
  XClient x;
  const auto window = x.wait_for_window(TITLE);
  ASSERT_TRUE(window) << "no window titled '" << TITLE << "'\n" << app->log();
  EXPECT_EQ(x.size(*window), std::make_pair(1480, 940));

  // The page came from the service and its script reached the service's
  // health endpoint: the badge turns green only on {"status": "ok"}.
  const auto shot = x.wait_for_colour(*window, HEALTH_OK, 1000);
  shot.save(tmp.path(), "builder-window.ppm");
  EXPECT_GE(shot.count(HEALTH_OK), 1000u) << "health badge never turned green; screenshot in " << tmp.path() << "\n"
                                          << app->log();
  EXPECT_GE(shot.count(PAGE_HEADER), 1480u * 40) << "the page's header is missing";
  EXPECT_GT(shot.distinct_colours(), 20u) << "a blank or flat window";
  EXPECT_GT(fs::file_size(tmp / "builder-window.ppm"), 1480u * 940 * 3);

  // The service runs on its own named thread (Linux shows 15 bytes of it).
  const auto threads = app->thread_names();
  EXPECT_NE(std::find(threads.begin(), threads.end(), "workflow-builde"), threads.end())
      << ::testing::PrintToString(threads);
  EXPECT_THROW(http::wait_for_server(ignored_port, 0.2), std::runtime_error)
      << "the service took $WORKFLOW_BUILDER_API_PORT in normal windowed mode";

  close_and_expect_clean_exit(x, *window, *app);
}

TEST_F(BuilderWindow, DevelopmentModeShowsTheGivenUrlAndServesTheApiOnTheFixedPort) {
  // A stand-in for a front-end development server.
  constexpr uint32_t DEV_PAGE = 0x7a1f5c;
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

  auto app =
      start({{"WORKFLOW_BUILDER_FRONTEND_URL", dev_url}, {"WORKFLOW_BUILDER_API_PORT", std::to_string(api_port)}});
  XClient x;
  const auto window = x.wait_for_window(TITLE);
  ASSERT_TRUE(window) << app->log();
  const auto shot = x.wait_for_colour(*window, DEV_PAGE, 1480u * 800);
  shot.save(tmp.path(), "builder-dev-window.ppm");
  EXPECT_GE(shot.count(DEV_PAGE), 1480u * 800) << "the window does not show " << dev_url;
  EXPECT_GE(dev_page_requests.load(), 1);

  // The API answers on the fixed port, where a development server forwards
  // /api/* requests.
  httplib::Client client("127.0.0.1", api_port);
  auto health = client.Get("/api/health");
  ASSERT_TRUE(health) << "nothing answers on the fixed port " << api_port;
  EXPECT_EQ(health->body, R"({"status":"ok"})");

  close_and_expect_clean_exit(x, *window, *app);
}

// A service that never opens its port: the port is taken (bound, never
// listening) by the test, so the service cannot bind it and connections to
// it are refused.
TEST_F(BuilderWindow, StartUpFailsAfterFiveSecondsWithoutAWindowWhenThePortNeverOpens) {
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
  auto app = start({{"WORKFLOW_BUILDER_FRONTEND_URL", "http://127.0.0.1:9/never"},
                    {"WORKFLOW_BUILDER_API_PORT", std::to_string(port)}});
  XClient x;
  bool window_seen = false;
  std::optional<int> status;
  while (!(status = app->wait_exit(50ms)) && Clock::now() - started < 30s) {
    window_seen = window_seen || x.find_window(TITLE).has_value();
  }
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);

  ASSERT_TRUE(status) << app->log();
  EXPECT_EQ(*status, 1);
  EXPECT_FALSE(window_seen);
  EXPECT_GE(took, 5.0);
  EXPECT_LT(took, 15.0);
  const std::string expected = "HTTP server did not start on port " + std::to_string(port) + " within 5.0s";
  EXPECT_NE(app->log().find(expected), std::string::npos) << app->log();
}

TEST_F(BuilderWindow, NoDisplayFailsNamingTheHeadlessMode) {
  auto app = start({{"DISPLAY", ":9999"}});
  const auto status = app->wait_exit(30s);
  ASSERT_TRUE(status) << app->log();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(app->log().find("no display (DISPLAY=:9999)"), std::string::npos) << app->log();
  EXPECT_NE(app->log().find("--headless"), std::string::npos) << app->log();
}

}  // namespace
}  // namespace nalto::builder
