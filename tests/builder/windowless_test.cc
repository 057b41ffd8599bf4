// A build without a native window (no GTK 3 / WebKitGTK, or
// -DNALTO_WITH_WINDOW=OFF): the windowed start of either app refuses at
// once, before any service starts, and names the headless mode. Builds with
// a window test their windows in tests/window.
#include <gtest/gtest.h>

#include "runner/process.h"
#include "window/window.h"

namespace nalto {
namespace {

TEST(WindowlessBuild, WindowedStartFailsNamingTheHeadlessMode) {
  if (window::available()) GTEST_SKIP() << "this build has a native window";
  EXPECT_THROW(window::run_window({}), window::WindowError);
  const struct {
    const char* executable;
    const char* message;
  } cases[] = {
      {"workflow-builder",
       "workflow-builder: no native window in this build; run `workflow-builder --headless` to serve the API on "
       "http://127.0.0.1:8766 (or at $WORKFLOW_BUILDER_API_PORT)\n"},
      {"workflow-operator",
       "workflow-operator: no native window in this build; run `workflow-operator --headless` to serve the API on "
       "http://127.0.0.1:8765 (or at $WORKFLOW_OPERATOR_API_PORT)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    ChildProcess app(
        ProcessOptions{{std::string(NALTO_BIN_DIR) + "/" + c.executable}, {}, {}, std::chrono::milliseconds(20000)});
    EXPECT_EQ(app.wait(), 2);
    EXPECT_EQ(app.stderr_text(), c.message);
  }
}

}  // namespace
}  // namespace nalto
