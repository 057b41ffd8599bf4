#include "builder/src/config.h"

#include <gtest/gtest.h>

#include "builder/src/shell.h"
#include "core/validation.h"
#include "support/temp_dir.h"

namespace nalto::builder {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

class ConfigTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.path().c_str()};
  ScopedEnv shared_{kEnvVar, nullptr};
  std::filesystem::path file() const { return tmp_ / ".config/workflow-builder/config.json"; }
};

TEST_F(ConfigTest, ResolutionOrder) {
  const std::string not_configured = "No shared folder configured. Run the setup wizard, set "
                                     "$WORKFLOW_BUILDER_SHARED_FOLDER, or write " +
                                     file().string() + ".";
  struct Case {
    std::optional<std::string> file_text;
    const char* env;
    std::optional<std::string> shared;  // nothing: ConfigError with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, std::nullopt, not_configured},
      {"[]", nullptr, std::nullopt, not_configured},
      {"\"x\"", nullptr, std::nullopt, not_configured},
      {R"({"shared_folder": ""})", nullptr, std::nullopt, not_configured},
      {R"({"shared_folder": false})", nullptr, std::nullopt, not_configured},
      {R"({"shared_folder": ""})", "~/team", (tmp_ / "team").string(), ""},
      {R"({"shared_folder": "/a"})", "/b", "/b", ""},
      {R"({"shared_folder": "/a", "other": 1})", "", "/a", ""},
      // A hand-written `~` never becomes a folder literally named `~`.
      {R"({"shared_folder": "~/team"})", nullptr, (tmp_ / "team").string(), ""},
      {"{not json", "/b", std::nullopt, "Could not parse " + file().string() + ": "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp_ / ".config");
    if (c.file_text) write_text(file(), *c.file_text);
    ScopedEnv env(kEnvVar, c.env);
    const std::string label = c.file_text.value_or("<no file>") + " / " + (c.env ? c.env : "<unset>");
    if (c.shared) {
      EXPECT_EQ(load_config().shared_folder, *c.shared) << label;
    } else {
      try {
        load_config();
        ADD_FAILURE() << label << ": no error";
      } catch (const ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << label;
      }
    }
  }
}

TEST_F(ConfigTest, KnowledgeRepoComesFromTheFileAndWrongTypesAreNotConfigErrors) {
  write_text(file(), R"({"shared_folder": "/a", "knowledge_repo": "/k"})");
  ScopedEnv env(kEnvVar, "/b");
  EXPECT_EQ(load_config(), (BuilderConfig{"/b", std::filesystem::path("/k")}));
  write_text(file(), R"({"shared_folder": 5})");
  ScopedEnv unset(kEnvVar, nullptr);
  EXPECT_THROW(load_config(), RecordValidationError);
}

TEST_F(ConfigTest, SaveWritesAsciiJsonInKeyOrder) {
  write_text(file(), R"({"shared_folder": "/old", "extra": true})");
  save_config(BuilderConfig{"/srv//team/./café/", std::nullopt});
  EXPECT_EQ(read_text(file()), "{\n  \"shared_folder\": \"/srv/team/caf\\u00e9\"\n}\n");
  save_config(BuilderConfig{"/a", std::filesystem::path("/k")});
  EXPECT_EQ(read_text(file()), "{\n  \"shared_folder\": \"/a\",\n  \"knowledge_repo\": \"/k\"\n}\n");
  EXPECT_EQ(load_config(), (BuilderConfig{"/a", std::filesystem::path("/k")}));
}

TEST_F(ConfigTest, ShellChoices) {
  struct ModeCase {
    std::vector<std::string> args;
    http::RunMode mode;
  };
  const std::vector<ModeCase> modes = {
      {{}, http::RunMode::kWindow},
      {{"--verbose", "--browser"}, http::RunMode::kBrowser},
      {{"--browser", "--serve"}, http::RunMode::kHeadless},  // API-only wins over the page
      {{"--headless", "--browser"}, http::RunMode::kHeadless},
      {{"--browser=1"}, http::RunMode::kWindow},
      {{"browser"}, http::RunMode::kWindow},
      {{"--verbose", "--serve"}, http::RunMode::kHeadless},
      {{"--head"}, http::RunMode::kWindow},
  };
  for (const auto& c : modes) {
    EXPECT_EQ(shell::run_mode(description(), c.args), c.mode) << ::testing::PrintToString(c.args);
  }
  {
    ScopedEnv port("WORKFLOW_BUILDER_API_PORT", "");
    EXPECT_EQ(shell::detail::pick_port(description(), true), 8766);
  }
  {
    ScopedEnv port("WORKFLOW_BUILDER_API_PORT", "9123");
    EXPECT_EQ(shell::detail::pick_port(description(), true), 9123);
    EXPECT_NE(shell::detail::pick_port(description(), false), 9123);  // windowed mode ignores the variable
  }
  const auto exe_dir = tmp_ / "bin";
  const auto src = tmp_ / "src";
  std::filesystem::create_directories(exe_dir / "builder_frontend_dist");
  std::filesystem::create_directories(src / "apps/builder/frontend/dist");
  {
    ScopedEnv dist("WORKFLOW_BUILDER_FRONTEND_DIST", (tmp_ / "missing").c_str());
    EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), exe_dir, src), std::nullopt);
  }
  ScopedEnv dist("WORKFLOW_BUILDER_FRONTEND_DIST", nullptr);
  EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), exe_dir, src), exe_dir / "builder_frontend_dist");
  std::filesystem::remove_all(exe_dir);
  EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), exe_dir, src), src / "apps/builder/frontend/dist");
  EXPECT_EQ(shell::detail::resolve_frontend_dist(description(), exe_dir, tmp_ / "nowhere"), std::nullopt);
}

}  // namespace
}  // namespace nalto::builder
