// The builder's live vault over HTTP: the workflow save and the version
// overwrite honour If-Match; /api/changes reports the workflows.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "builder_fixture.h"
#include "shared/validators.h"
#include "support/faulty_vault.h"
#include "workflows/versions.h"
#include "workflows/workflow_io.h"

namespace nalto::builder {
namespace {

using testing::read_text;
using testing::write_text;

Json workflow_body(const std::string& id, const std::string& prompt) {
  Json stage = {{"id", "ignored"},
                {"name", "Intake"},
                {"goal", ""},
                {"prompt", prompt},
                {"operator_inputs", Json::array()},
                {"artifact_inputs", Json::array()},
                {"artifact_outputs", Json::array()},
                {"gate", false},
                {"capability_pack_override", nullptr}};
  return {{"id", id},
          {"name", "Client onboarding"},
          {"description", ""},
          {"schema_version", 1},
          {"capability_pack", "documents"},
          {"created", "2025-03-01T09:15:02.123456"},
          {"updated", "2025-03-04T16:40:11.654321"},
          {"stages", Json::array({stage})}};
}

TEST_F(BuilderTest, StaleSaveOfAWorkflowIsRefusedWithWhatIsOnDisk) {
  configure();
  ASSERT_EQ(server().put_json("/api/workflows/acme", workflow_body("acme", "Mine."))->status, 200);
  ASSERT_FALSE(publish(shared() / "workflows/acme").empty());
  struct Case {
    const char* name;
    std::string path;
    Json body;
    std::filesystem::path edited;  // what another program changes meanwhile
  };
  const std::vector<Case> cases = {
      {"draft", "/api/workflows/acme", workflow_body("acme", "Ours."), shared() / "workflows/acme/workflow.md"},
      {"version", "/api/workflows/acme/versions/v1", {{"force", true}},
       shared() / "workflows/acme/versions/v1/workflow.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = server().get(c.path);
    ASSERT_EQ(loaded->status, 200);
    const std::string etag = loaded->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    write_text(c.edited, read_text(c.edited) + "\nA line by hand.\n");
    const std::string on_disk = read_text(c.edited);
    auto now = server().get(c.path);
    auto stale = server().put_json(c.path, c.body, {{"If-Match", etag}});
    ASSERT_EQ(stale->status, 412) << stale->body;
    EXPECT_EQ(test::json_of(stale)["etag"], now->get_header_value("ETag"));
    EXPECT_EQ(test::json_of(stale)["current"], Json::parse(now->body));
    EXPECT_EQ(read_text(c.edited), on_disk);
    auto fresh = server().put_json(c.path, c.body, {{"If-Match", now->get_header_value("ETag")}});
    EXPECT_EQ(fresh->status, 200) << fresh->body;
    EXPECT_EQ(fresh->get_header_value("ETag"), server().get(c.path)->get_header_value("ETag"));
  }
  // Without If-Match a save replaces whatever is there, as before.
  write_text(shared() / "workflows/acme/workflow.md", read_text(shared() / "workflows/acme/workflow.md") + "\n");
  EXPECT_EQ(server().put_json("/api/workflows/acme", workflow_body("acme", "Plain."))->status, 200);
}

// How editors and sync tools save, with the size kept: the new text in a
// temporary beside the file, renamed over it. With `same_time` the new file
// is given the old one's modification time to the nanosecond; else only its
// second.
void replace_keeping_size(const std::filesystem::path& file, const std::string& from, const std::string& to,
                          bool same_time) {
  ASSERT_EQ(from.size(), to.size());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string text = read_text(file);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  const std::filesystem::path tmp = file.parent_path() / (".edit-" + file.filename().string());
  write_text(tmp, text);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (!same_time) times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
  ASSERT_EQ(std::rename(tmp.c_str(), file.c_str()), 0);
}

// A GET reads the files once: its validator comes from their stamps once
// they have settled (from their bytes while they are new). Either way a
// foreign save that keeps the size and the modification time is seen.
TEST_F(BuilderTest, StaleIfMatchAfterAForeignEditThatKeepsSizeAndTime) {
  testing::FakeClock clock;
  ScopedVaultEnv use_clock(clock);
  configure();
  struct Case {
    const char* name;
    bool settled;     // the files older than the file clock's ticks when loaded
    bool in_place;    // written in place (the inode kept) rather than renamed over
    bool same_time;   // the modification time kept to the nanosecond (else to the second)
  };
  const std::vector<Case> cases = {
      {"settled, renamed over, time kept", true, false, true},
      {"settled, renamed over, second kept", true, false, false},
      {"settled, in place, second kept", true, true, false},
      {"new, renamed over, time kept", false, false, true},
      {"new, in place, time kept", false, true, true},
  };
  const std::filesystem::path stage = shared() / "workflows/acme/stages/01-intake.md";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server().put_json("/api/workflows/acme", workflow_body("acme", "Mine."))->status, 200);
    clock.set_now(std::chrono::system_clock::now() + (c.settled ? std::chrono::seconds(3) : std::chrono::seconds(0)));
    auto loaded = server().get("/api/workflows/acme");
    ASSERT_EQ(loaded->status, 200);
    const std::string etag = loaded->get_header_value("ETag");
    // The stamps' form while settled, the bytes' form while new.
    EXPECT_EQ(etag.starts_with("\"s"), c.settled) << etag;
    if (c.in_place) {
      if (c.same_time) {
        testing::edit_in_place(stage, "Mine.", "Ours.");
      } else {
        struct stat before {};
        ASSERT_EQ(::stat(stage.c_str(), &before), 0);
        testing::edit_in_place(stage, "Mine.", "Ours.");
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, stage.c_str(), times, 0), 0);
      }
    } else {
      replace_keeping_size(stage, "Mine.", "Ours.", c.same_time);
    }
    const std::string on_disk = read_text(stage);
    auto stale = server().put_json("/api/workflows/acme", workflow_body("acme", "Again"), {{"If-Match", etag}});
    EXPECT_EQ(stale->status, 412) << stale->body;
    EXPECT_EQ(read_text(stage), on_disk);
  }
}

// A validator holds while nothing changed, whichever form it was given in:
// one given while the files were new still holds once they have settled.
TEST_F(BuilderTest, ValidatorHoldsWhileTheFilesStayAsTheyWere) {
  testing::FakeClock clock;
  ScopedVaultEnv use_clock(clock);
  configure();
  for (const bool settle_before_load : {false, true}) {
    SCOPED_TRACE(settle_before_load ? "loaded settled" : "loaded new, saved settled");
    auto saved = server().put_json("/api/workflows/acme", workflow_body("acme", "Mine."));
    ASSERT_EQ(saved->status, 200);
    if (settle_before_load) clock.set_now(std::chrono::system_clock::now() + std::chrono::seconds(3));
    const std::string etag = server().get("/api/workflows/acme")->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(etag, server().get("/api/workflows/acme")->get_header_value("ETag"));
    clock.set_now(std::chrono::system_clock::now() + std::chrono::seconds(6));
    auto again = server().put_json("/api/workflows/acme", workflow_body("acme", "Mine, again."), {{"If-Match", etag}});
    EXPECT_EQ(again->status, 200) << again->body;
  }
}

// A reader whose validator is another representation than its answer (the
// workflow's files behind its JSON): another program writes just after the
// reader read its answer. The validator the client gets must be the older
// state's, so that the client's save is refused instead of overwriting a
// change it never saw.
TEST(ValidatorsTest, AChangeBetweenAnswerAndValidatorIsNeverLetThrough) {
  std::atomic<int> version{1};
  std::atomic<bool> write_after_next_read{false};
  http::App app;
  app.set_access_log(false);
  app.get("/api/thing", [&](http::Request&) {
    const int read = version.load();
    if (write_after_next_read.exchange(false)) version.fetch_add(1);
    return http::Response::json({{"version", read}});
  });
  app.put(
      "/api/thing",
      [&](http::Request& req) {
        version.store(req.json()["version"].get<int>());
        return http::Response::empty();
      },
      http::Body::kJson);
  apps::add_validators(app, {{"PUT", "/api/thing", {"/api/thing"}, [&](http::Request&) {
                                return http::Response::text("version " + std::to_string(version.load()));
                              }}});
  test::TestServer server(app);

  write_after_next_read = true;
  auto loaded = server.get("/api/thing");
  ASSERT_EQ(loaded->status, 200);
  EXPECT_EQ(test::json_of(loaded)["version"], 1);
  auto saved = server.put_json("/api/thing", {{"version", 10}}, {{"If-Match", loaded->get_header_value("ETag")}});
  EXPECT_EQ(saved->status, 412) << saved->body;
  EXPECT_EQ(version.load(), 2);  // the other program's write stands

  // Without a change in between, the same steps save.
  auto again = server.get("/api/thing");
  EXPECT_EQ(server.put_json("/api/thing", {{"version", 10}}, {{"If-Match", again->get_header_value("ETag")}})->status,
            204);
  EXPECT_EQ(version.load(), 10);
}

TEST_F(BuilderTest, ChangeStreamReportsAWorkflowEditedByHand) {
  configure();
  ASSERT_EQ(server().put_json("/api/workflows/acme", workflow_body("acme", "Mine."))->status, 200);
  auto client = server().make_client();
  std::string body;
  bool edited = false;
  auto res = client->Get("/api/changes", [&](const char* data, size_t n) {
    body.append(data, n);
    if (!edited && body.find("\"hello\"") != std::string::npos) {
      edited = true;
      write_text(shared() / "workflows/acme/workflow.md", read_text(shared() / "workflows/acme/workflow.md") + "\n");
    }
    return body.find(R"("part":"index")") == std::string::npos;
  });
  EXPECT_NE(body.find(R"("id":"acme")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("scope":"workflow")"), std::string::npos) << body;
}

}  // namespace
}  // namespace nalto::builder
