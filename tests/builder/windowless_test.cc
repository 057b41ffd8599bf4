// A build without a native window (no GTK 3 / WebKitGTK, or
// -DNALTO_WITH_WINDOW=OFF): the windowed start refuses at once, before any
// service starts, and names the headless mode. Builds with a window test
// their window in tests/window.
#include <gtest/gtest.h>

#include "runner/process.h"
#include "window/window.h"

namespace nalto::builder {
namespace {

TEST(WindowlessBuild, WindowedStartFailsNamingTheHeadlessMode) {
  if (window::available()) GTEST_SKIP() << "this build has a native window";
  EXPECT_THROW(window::run_window({}), window::WindowError);
  ChildProcess app(
      ProcessOptions{{std::string(NALTO_BIN_DIR) + "/workflow-builder"}, {}, {}, std::chrono::milliseconds(20000)});
  EXPECT_EQ(app.wait(), 2);
  EXPECT_EQ(app.stderr_text(),
            "workflow-builder: no native window in this build; run `workflow-builder --headless` to serve the API "
            "on http://127.0.0.1:8766\n");
}

}  // namespace
}  // namespace nalto::builder
