// The page's desktop notifications in the window, end to end under Xvfb: a
// private D-Bus session with a stand-in notification service
// (tests/tools/fake_notifications.py) plays the desktop, the operator's
// window shows a fixture page that raises a notification, and the test
// plays the user who clicks it on the desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json_util.h"
#include "http/app.h"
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

const fs::path kFakeDesktop = fs::path(NALTO_SOURCE_DIR) / "tests/tools/fake_notifications.py";
constexpr auto kPoll = 20ms;
constexpr auto kBusTimeout = 20s;

// Polls `ready` every kPoll until it holds or `timeout` passes.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// A private session bus, and the stand-in desktop owning the notification
// service on it.
class FakeDesktop {
 public:
  explicit FakeDesktop(const fs::path& dir) : dir_(dir), events_path_(dir / "notifications.jsonl") {
    bus_ = std::make_unique<AppProcess>("/usr/bin/dbus-daemon",
                                        std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                                        std::map<std::string, std::optional<std::string>>{}, dir / "bus.log");
    if (!eventually(
            [&] {
              std::istringstream lines(bus_->log());
              for (std::string line; std::getline(lines, line);) {
                if (line.rfind("unix:", 0) == 0) {
                  address_ = line;
                  return true;
                }
              }
              return false;
            },
            kBusTimeout)) {
      throw std::runtime_error("dbus-daemon gave no address: " + bus_->log());
    }
    service_ = std::make_unique<AppProcess>("/usr/bin/python3",
                                            std::vector<std::string>{kFakeDesktop.string(), "serve", events_path_.string()},
                                            env(), dir / "desktop.log");
    if (!eventually([&] { return !events("ready").empty(); }, kBusTimeout)) {
      throw std::runtime_error("the stand-in desktop did not start: " + service_->log());
    }
  }

  const std::string& address() const { return address_; }

  // The environment of a process on this session bus.
  std::map<std::string, std::optional<std::string>> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

  // The recorded events named `kind`, oldest first.
  std::vector<Json> events(const std::string& kind) const {
    std::vector<Json> found;
    std::error_code ec;
    if (!fs::exists(events_path_, ec)) return found;
    std::istringstream lines(testing::read_text(events_path_));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      Json event = Json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.value("event", "") == kind) found.push_back(std::move(event));
    }
    return found;
  }

  // The user clicks notification `id` (`action` "default": its body).
  void invoke(unsigned id, const std::string& action) {
    AppProcess click("/usr/bin/python3", {kFakeDesktop.string(), "invoke", std::to_string(id), action}, env(),
                     dir_ / "invoke.log");
    const auto status = click.wait_exit(kBusTimeout);
    if (status != std::optional<int>(0)) throw std::runtime_error("the click did not reach the desktop: " + click.log());
  }

 private:
  fs::path dir_;
  fs::path events_path_;
  std::string address_;
  std::unique_ptr<AppProcess> bus_;
  std::unique_ptr<AppProcess> service_;
};

// What the fixture page sends back: it may fetch from its own service only
// (its policy), so it reports by going to an address of this receiver.
class Receiver {
 public:
  Receiver() {
    app_.set_access_log(false);
    app_.get("/result", [this](http::Request& req) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(Json::parse(req.query("data").value_or("null")));
      cv_.notify_all();
      return http::Response::empty();
    });
    // A page of another origin than the app's: once the user clicks it, it
    // asks to show notifications (a request needs the user's gesture) and
    // tries to show one, then reports what it was answered. It reports being
    // ready first (it may fetch from its own origin).
    app_.get("/foreign", [](http::Request&) {
      return http::Response::text(R"(<!doctype html><html><body style="margin:0;height:100vh"><script>
        const report = (data) => fetch('/result?data=' + encodeURIComponent(JSON.stringify(data)));
        document.body.addEventListener('click', () => {
          const before = Notification.permission;
          Notification.requestPermission().then((answer) => {
            try { new Notification('Foreign page', {body: 'must not reach the desktop'}); } catch (e) {}
            report({foreign: true, before, answer, after: Notification.permission});
          });
        });
        report({foreign_ready: true});
      </script></body></html>)",
                                  200, "text/html; charset=utf-8");
    });
    port_ = app_.start();
  }

  int port() const { return port_; }

  // The first report that has `key`, waiting up to kPagePaintTimeout for it.
  std::optional<Json> wait_for(const std::string& key) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, testing::kPagePaintTimeout, [&] {
      for (const auto& r : reports_) {
        if (r.is_object() && r.contains(key)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  http::App app_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> reports_;  // guarded by mu_
};

class WindowNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_display();
    fs::create_directories(tmp / "home");
    desktop = std::make_unique<FakeDesktop>(tmp.path());
  }

  // Starts the operator's window on the fixture page with `drive` (a script
  // that runs after the page's own) added.
  std::unique_ptr<AppProcess> start_with(const std::string& drive) {
    const fs::path pages = fs::path(NALTO_SOURCE_DIR) / "tests/window/pages/operator";
    std::string page = testing::read_text(pages / "index.html");
    page.replace(page.rfind("</body>"), 0, "<script src=\"drive.js\"></script>\n");
    testing::write_text(tmp / "dist" / "index.html", page);
    testing::write_text(tmp / "dist" / "page.js", testing::read_text(pages / "page.js"));
    testing::write_text(tmp / "dist" / "drive.js", drive);
    auto env = desktop->env();
    env["HOME"] = (tmp / "home").string();
    env["WORKFLOW_OPERATOR_FRONTEND_URL"] = std::nullopt;
    env["WORKFLOW_OPERATOR_API_PORT"] = std::nullopt;
    env["WORKFLOW_OPERATOR_FRONTEND_DIST"] = (tmp / "dist").string();
    return std::make_unique<AppProcess>(fs::path(NALTO_BIN_DIR) / "workflow-operator", std::vector<std::string>{},
                                        env, tmp / "app.log");
  }

  std::string result_url() const { return "http://127.0.0.1:" + std::to_string(receiver.port()) + "/result"; }

  TempDir tmp;
  std::unique_ptr<FakeDesktop> desktop;
  Receiver receiver;
};

// The page raises a notification about a run waiting on a prompt; the desktop
// shows it with what the page said. Clicking it brings the window forward
// and hands the click to the page, which goes to the prompt it is about.
TEST_F(WindowNotifications, ThePagesNotificationReachesTheDesktopAndItsClickBringsTheWindowForward) {
  auto app = start_with(R"((() => {
    const notification = new Notification('Acme rebrand · Draft review', {
      body: 'Waiting for your answer: Bash (npm test)', tag: 'prompt:acme-rebrand:draft-review'});
    notification.onclick = () => {
      location.hash = '#/projects/acme-rebrand/stages/draft-review/prompt';
      location.href = ')" + result_url() + R"(?data=' + encodeURIComponent(JSON.stringify(
          {clicked: location.hash, focused: document.hasFocus()}));
    };
  })();)");
  XClient x;
  const auto window = x.wait_for_window("Nalto-Workflow");
  ASSERT_TRUE(window) << app->log();

  ASSERT_TRUE(eventually([&] { return !desktop->events("notify").empty(); }, testing::kPagePaintTimeout))
      << "the desktop never got the notification\n"
      << app->log();
  const Json shown = desktop->events("notify").front();
  EXPECT_EQ(shown["summary"], "Acme rebrand · Draft review") << shown.dump();
  EXPECT_EQ(shown["body"], "Waiting for your answer: Bash (npm test)") << shown.dump();
  // The click on the notification's body is what the desktop offers.
  const auto actions = shown["actions"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "default"), actions.end()) << shown.dump();

  // The user is in another program when the notification comes.
  x.focus(0);
  ASSERT_FALSE(x.has_focus(*window));
  desktop->invoke(shown["id"].get<unsigned>(), "default");

  EXPECT_TRUE(eventually([&] { return x.has_focus(*window); }, 10s)) << "the click did not bring the window forward";
  const auto report = receiver.wait_for("clicked");
  ASSERT_TRUE(report) << "the page never had the click\n" << app->log();
  EXPECT_EQ((*report)["clicked"], "#/projects/acme-rebrand/stages/draft-review/prompt");
  EXPECT_EQ(desktop->events("notify").size(), 1u);

  x.close(*window);
  EXPECT_EQ(app->wait_exit(5s), std::optional<int>(0)) << app->log();
}

// Only the app's own origin may show notifications: a page of another origin
// in the same window is refused when it asks, and what it tries to show
// never reaches the desktop.
TEST_F(WindowNotifications, APageOfAnotherOriginIsRefused) {
  auto app = start_with(R"((() => {
    location.href = 'http://127.0.0.1:)" + std::to_string(receiver.port()) + R"(/foreign';
  })();)");
  XClient x;
  const auto window = x.wait_for_window("Nalto-Workflow");
  ASSERT_TRUE(window) << app->log();
  ASSERT_TRUE(receiver.wait_for("foreign_ready")) << "the foreign page never showed\n" << app->log();
  x.click(*window, 740, 470);
  const auto report = receiver.wait_for("foreign");
  ASSERT_TRUE(report) << "the foreign page never reported\n" << app->log();
  EXPECT_NE((*report)["before"], "granted") << report->dump();
  EXPECT_EQ((*report)["answer"], "denied") << report->dump();
  EXPECT_NE((*report)["after"], "granted") << report->dump();

  // The app's own page, shown again, is still allowed: the refusal was the
  // other origin's alone. Its notification reaching the desktop also marks a
  // point after the foreign page's attempt, which must not have reached it.
  x.close(*window);
  EXPECT_EQ(app->wait_exit(5s), std::optional<int>(0)) << app->log();
  auto again = start_with("new Notification('Own page', {body: 'after the foreign page'});");
  const auto window2 = x.wait_for_window("Nalto-Workflow");
  ASSERT_TRUE(window2) << again->log();
  ASSERT_TRUE(eventually([&] { return !desktop->events("notify").empty(); }, testing::kPagePaintTimeout))
      << again->log();
  for (const Json& shown : desktop->events("notify")) EXPECT_EQ(shown["summary"], "Own page") << shown.dump();
  x.close(*window2);
  EXPECT_EQ(again->wait_exit(5s), std::optional<int>(0)) << again->log();
}

}  // namespace
}  // namespace nalto
