// The window's script bridge and the operator's pickers, driven from page
// scripts in a real window of this test process. The page reports what its
// calls answered to a small service of the test; the test then closes the
// window as a user would.
//
// What answers the choosers: either the test itself, closing the real
// dialog window it finds on the display (a cancel), or the window's chooser
// hook $NALTO_TEST_CHOOSER_ANSWER, which selects a path in the real dialog
// and presses its accept button (or Cancel). No human clicks are simulated.
// The operator executable's own page and bridge are driven in
// app_window_test.cc.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "core/json_util.h"
#include "http/app.h"
#include "operator/src/picker.h"
#include "support/temp_dir.h"
#include "window/window.h"
#include "window/window_fixture.h"

namespace nalto::op {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::XClient;

constexpr const char* kTitle = "Nalto-Workflow";

// Runs each call of the query's `calls` ([[name, [args...]], ...]) one after
// the other and posts {"results": [{"answer": v} | {"error": text}, ...]}.
// A name "raw:<op>" posts to the native handler directly, past the injected
// API (to reach names the API does not define).
constexpr const char* kBridgePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title></head>
<body><h1>Bridge test</h1><p>Selectable text.</p>
<script>
(async () => {
  const calls = JSON.parse(new URLSearchParams(location.search).get('calls'));
  const results = [];
  for (const [name, args] of calls) {
    try {
      let answer;
      if (name.startsWith('raw:')) {
        answer = await window.webkit.messageHandlers.nalto.postMessage(
            JSON.stringify({op: name.slice(4), args: args}));
      } else {
        answer = await window.nalto.api[name](...args);
      }
      results.push({answer: answer === undefined ? null : answer});
    } catch (e) {
      results.push({error: String(e && e.message !== undefined ? e.message : e)});
    }
  }
  const style = getComputedStyle(document.body);
  await fetch('/result', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({results: results, user_select: style.webkitUserSelect || style.userSelect,
                            api: Object.keys(window.nalto.api).sort()})});
})();
</script></body></html>)";

// Serves a page and collects the one result its script posts.
class PageServer {
 public:
  explicit PageServer(std::string page) {
    app_.set_access_log(false);
    app_.get("/", [page](http::Request&) { return http::Response::text(page, 200, "text/html; charset=utf-8"); });
    app_.post(
        "/result",
        [this](http::Request& req) {
          std::lock_guard<std::mutex> lock(mu_);
          result_ = req.json();
          cv_.notify_all();
          return http::Response::empty();
        },
        http::Body::kJson);
    port_ = app_.start();
  }

  std::string url(const std::string& query = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + query;
  }
  std::optional<Json> wait_result(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return result_.has_value(); });
    return result_;
  }

 private:
  http::App app_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Json> result_;  // guarded by mu_
};

// Shows `url` in the operator's window (title, size, picker bridge plus
// `extra` operations) on this thread. A helper thread does what the user
// does: `while_open` (when given) and, once the page has reported (or after
// a generous time-out, so that a broken page fails rather than hangs), it
// closes the window. Answers the page's report.
std::optional<Json> show_page(PageServer& server, const std::string& url,
                              std::map<std::string, window::BridgeOperation> extra = {},
                              std::function<void(XClient&)> while_open = {}) {
  window::WindowOptions options;
  options.title = kTitle;
  options.url = url;
  options.bridge = picker_bridge();
  for (auto& [name, op] : extra) options.bridge[name] = std::move(op);
  std::optional<Json> result;
  std::atomic<bool> window_gone{false};
  std::thread user([&] {
    XClient x;
    if (x.wait_for_window(kTitle) && while_open) while_open(x);
    result = server.wait_result(90s);
    // Closes until run_window has returned (a window that showed up late is
    // closed too), so that a failing case ends instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!window_gone && std::chrono::steady_clock::now() < deadline) {
      if (const auto window = x.find_window(kTitle)) x.close(*window);
      std::this_thread::sleep_for(200ms);
    }
  });
  window::run_window(options);
  window_gone = true;
  user.join();
  return result;
}

std::string query_of(const Json& calls) {
  std::string encoded;
  for (unsigned char c : calls.dump()) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    encoded += std::isalnum(c) ? std::string(1, char(c)) : std::string(buf);
  }
  return "?calls=" + encoded;
}

class PickerBridge : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_display(); }
  TempDir tmp;
};

TEST_F(PickerBridge, PageCallsReachNativeOperationsOffTheGuiThreadAndGetTheirAnswers) {
  const auto gui_thread = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;  // guarded by mu
  std::map<std::string, window::BridgeOperation> extra = {
      {"echo", [](const Json& args) { return args; }},
      {"fails", [](const Json&) -> Json { throw ValidationError("boom: no such thing"); }},
      {"off_gui_thread", [gui_thread](const Json&) { return Json(std::this_thread::get_id() != gui_thread); }},
      // A call that blocks until a later call arrives: only works when a
      // blocked operation holds up neither the GUI thread nor other calls.
      {"wait_for_signal",
       [&](const Json&) {
         std::unique_lock<std::mutex> lock(mu);
         return Json(cv.wait_for(lock, 20s, [&] { return signalled; }));
       }},
      {"signal",
       [&](const Json&) {
         std::lock_guard<std::mutex> lock(mu);
         signalled = true;
         cv.notify_all();
         return Json(true);
       }},
  };
  // wait_for_signal is started without awaiting it, then signal is awaited,
  // then the pending answer: the seventh result.
  const std::string page = std::string(kBridgePage)
                               .replace(std::string(kBridgePage).find("  const style"), 0,
                                        "  const pending = window.nalto.api.wait_for_signal();\n"
                                        "  await window.nalto.api.signal();\n"
                                        "  results.push({answer: await pending});\n");
  PageServer paired(page);
  const Json calls = Json::parse(R"([
      ["echo", [1, "two", {"three": [3]}, null]],
      ["echo", []],
      ["echo", ["é ✓"]],
      ["fails", []],
      ["raw:missing", []],
      ["off_gui_thread", []]])");
  const auto report = show_page(paired, paired.url(query_of(calls)), extra);
  ASSERT_TRUE(report) << "the page never reported";
  const Json expected_results = Json::parse(R"([
      {"answer": [1, "two", {"three": [3]}, null]},
      {"answer": []},
      {"answer": ["é ✓"]},
      {"error": "boom: no such thing"},
      {"error": "Unknown bridge operation 'missing'"},
      {"answer": true},
      {"answer": true}])");
  EXPECT_EQ((*report)["results"], expected_results) << report->dump(2);
  // Every operation of the window is on the page's API, the pickers included.
  EXPECT_EQ((*report)["api"],
            Json::parse(R"(["echo","fails","off_gui_thread","pick_file","pick_folder","request_attention","signal",)"
                        R"("wait_for_signal"])"));
  EXPECT_NE((*report)["user_select"], "none") << "text selection is turned off";
}

struct PickCase {
  const char* name;
  const char* operation;
  const char* hook;          // $NALTO_TEST_CHOOSER_ANSWER; "" leaves it unset
  const char* dialog_title;  // closed by the test when there is no hook
  std::optional<std::string> expected;
};

TEST_F(PickerBridge, PickersAnswerThePathOrNullToThePage) {
  fs::create_directories(tmp / "vault" / "clients");
  testing::write_text(tmp / "tools" / "claude", "#!/bin/sh\n");
  const std::string folder = (tmp / "vault").string();
  const std::string file = (tmp / "tools" / "claude").string();
  const std::string accept_folder = "accept:" + folder;
  const std::string accept_file = "accept:" + file;
  const std::vector<PickCase> cases = {
      {"folder chosen", "pick_folder", accept_folder.c_str(), nullptr, folder},
      {"file chosen", "pick_file", accept_file.c_str(), nullptr, file},
      {"file chooser cancelled", "pick_file", "cancel", nullptr, std::nullopt},
      {"folder chooser closed by the user", "pick_folder", "", "Select a folder", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv hook("NALTO_TEST_CHOOSER_ANSWER", *c.hook ? c.hook : nullptr);
    PageServer server(kBridgePage);
    bool dialog_seen = false;
    std::function<void(XClient&)> while_open;
    if (c.dialog_title) {
      while_open = [&](XClient& x) {
        // The real dialog appears on the display as a window of its own.
        if (auto dialog = x.wait_for_window(c.dialog_title)) {
          dialog_seen = true;
          x.close(*dialog);
        }
      };
    }
    const auto report = show_page(
        server, server.url(query_of(Json::array({Json::array({c.operation, Json::array()})}))), {}, while_open);
    ASSERT_TRUE(report) << "the page never reported";
    const Json expected = c.expected ? Json(*c.expected) : Json(nullptr);
    EXPECT_EQ((*report)["results"], Json::array({{{"answer", expected}}})) << report->dump(2);
    if (c.dialog_title) {
      EXPECT_TRUE(dialog_seen);
    }
  }
}

TEST_F(PickerBridge, RequestAttentionMarksTheWindowUrgentUntilItIsFocused) {
  PageServer server(kBridgePage);
  bool urgent_seen = false;
  bool cleared_by_focus = false;
  const auto wait_until = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return condition();
  };
  const auto report = show_page(
      server, server.url(query_of(Json::array({Json::array({"request_attention", Json::array()})}))), {},
      [&](XClient& x) {
        const auto window = x.find_window(kTitle);
        ASSERT_TRUE(window);
        // The user is elsewhere when the page asks.
        x.focus(0);
        urgent_seen = wait_until([&] { return x.urgent(*window); });
        x.focus(*window);
        cleared_by_focus = wait_until([&] { return !x.urgent(*window); });
      });
  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_EQ((*report)["results"], Json::array({{{"answer", true}}})) << report->dump(2);
  EXPECT_TRUE(urgent_seen) << "the window never carried the urgency hint";
  EXPECT_TRUE(cleared_by_focus) << "the urgency hint stayed after the window got the focus";
}

TEST_F(PickerBridge, ChoosersAndAttentionRefuseWithoutAWindow) {
  EXPECT_THROW(pick_folder(), window::WindowError);
  EXPECT_THROW(pick_file(), window::WindowError);
  EXPECT_THROW(window::request_attention(), window::WindowError);
}

}  // namespace
}  // namespace nalto::op
