// A builder service over real HTTP with its own HOME and shared folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "builder/src/api.h"
#include "builder/src/config.h"
#include "support/http_fixture.h"
#include "support/temp_dir.h"

namespace nalto::builder {

class BuilderTest : public ::testing::Test {
 protected:
  BuilderTest() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(shared());
  }

  std::filesystem::path shared() const { return tmp_ / "shared"; }
  std::filesystem::path home() const { return tmp_ / "home"; }

  // Configures the shared folder through the environment.
  void configure() {
    shared_env_.reset();  // restore first, then set: the order matters
    shared_env_ = std::make_unique<testing::ScopedEnv>(kEnvVar, shared().c_str());
  }

  test::TestServer& server() {
    if (!server_) server_ = std::make_unique<test::TestServer>(create_app(std::nullopt));
    return *server_;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv home_env_{"HOME", (tmp_ / "home").c_str()};
  testing::ScopedEnv repo_env_{"WORKFLOW_OPERATOR_KNOWLEDGE_REPO", nullptr};
  std::unique_ptr<testing::ScopedEnv> shared_env_ = std::make_unique<testing::ScopedEnv>(kEnvVar, nullptr);
  std::unique_ptr<test::TestServer> server_;
};

}  // namespace nalto::builder
