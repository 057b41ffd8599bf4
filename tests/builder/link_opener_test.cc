// The window's `open_external` bridge operation: addresses from rendered
// text go to the desktop's opener, and nothing else reaches it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/run_app.h"
#include "support/temp_dir.h"

namespace nalto::shell {
namespace {

using testing::TempDir;

class LinkOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes its arguments, one a line, and exits with $OPENER_STATUS.
    testing::write_text(opener_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + (dir_ / "calls").string() +
                                     "\"; done\nexit ${OPENER_STATUS:-0}\n");
    ::chmod(opener_.c_str(), 0755);
  }
  std::string calls() const {
    std::error_code ec;
    return std::filesystem::exists(dir_ / "calls", ec) ? testing::read_text(dir_ / "calls") : "";
  }

  TempDir dir_;
  std::filesystem::path opener_ = dir_ / "opener";
};

TEST_F(LinkOpenerTest, WebAndMailAddressesGoToTheOpenerAsOneArgument) {
  auto open = open_outside(opener_.string());
  for (const char* address : {"https://example.org/a?b=1&c=%20d#e", "HTTP://example.org", "mailto:ada@example.org"}) {
    EXPECT_EQ(open(Json::array({address})), Json(true)) << address;
  }
  EXPECT_EQ(calls(), "https://example.org/a?b=1&c=%20d#e\nHTTP://example.org\nmailto:ada@example.org\n");
}

TEST_F(LinkOpenerTest, AnythingElseIsRefusedBeforeTheOpenerRuns) {
  auto open = open_outside(opener_.string());
  const std::vector<Json> refused = {
      Json::array({"file:///etc/passwd"}), Json::array({"javascript:alert(1)"}), Json::array({"--help"}),
      Json::array({"/usr/bin/xterm"}),     Json::array({"https://a b"}),          Json::array({"https://a\nb"}),
      Json::array({"http"}),               Json::array(),                          Json::array({"https://a", "x"}),
      Json::array({42}),
  };
  for (const Json& args : refused) EXPECT_THROW(open(args), ValidationError) << args.dump();
  EXPECT_EQ(calls(), "");
}

TEST_F(LinkOpenerTest, AnOpenerThatFailsOrIsMissingIsAnError) {
  testing::ScopedEnv status("OPENER_STATUS", "3");
  EXPECT_THROW(open_outside(opener_.string())(Json::array({"https://example.org"})), RuntimeError);
  EXPECT_THROW(open_outside((dir_ / "no-such-opener").string())(Json::array({"https://example.org"})), RuntimeError);
}

}  // namespace
}  // namespace nalto::shell
