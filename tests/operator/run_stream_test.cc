// Event text, frames, history files and the fan-out and replay of ActiveRun.
#include "operator/src/run_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/fs_util.h"
#include "operator/operator_fixture.h"
#include "runner/process.h"
#include "support/temp_dir.h"

namespace nalto::op {
namespace {

using namespace std::chrono_literals;
using nalto::testing::read_text;
using nalto::testing::TempDir;
using nalto::testing::write_text;
using testing::RecordingSink;

TEST(EventTextTest, EveryEventKindAndItsSingleLineText) {
  // The keys are deliberately not in alphabetical order: the expected text has paths before opts,
  // so the order of insertion must survive.
  Json nested = Json::object();
  nested["command"] = "ls -la";
  nested["paths"] = Json::array({"a", 1, true, nullptr});
  nested["opts"] = Json::object({{"depth", 2}});
  struct Case {
    StreamEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TokenDelta{"h\xc3\xa9llo"}, R"({"type": "token", "text": "h\u00e9llo"})"},
      // Beyond the basic plane: the UTF-16 surrogate pair, lower-case hex.
      {TokenDelta{"smile \xf0\x9f\x98\x80"}, R"({"type": "token", "text": "smile \ud83d\ude00"})"},
      // Line breaks and controls are escaped, so a frame holds one line.
      {TokenDelta{"a\nb\r\tc\x01 \"q\" \\ /"}, R"({"type": "token", "text": "a\nb\r\tc\u0001 \"q\" \\ /"})"},
      {ToolUse{"Bash", nested},
       R"({"type": "tool_use", "tool": "Bash", "tool_input": {"command": "ls -la", "paths": ["a", 1, true, null], "opts": {"depth": 2}}})"},
      {ToolResult{"toolu_1", false, "denied"},
       R"({"type": "tool_result", "tool": "toolu_1", "ok": false, "output": "denied"})"},
      {TurnComplete{"success"}, R"({"type": "turn_complete", "stop_reason": "success"})"},
      {TurnFailed{2, "boom \xe2\x80\x94 end"},
       R"({"type": "turn_failed", "exit_code": 2, "stderr_tail": "boom \u2014 end"})"},
  };
  for (const auto& c : cases) {
    const Json event = stream_event_to_json(c.event);
    EXPECT_EQ(detail::event_text(event), c.text);
    // The blank line ends a server-sent event, so a raw line break inside the text would split the
    // frame.
    EXPECT_EQ(sse_frame(event), "data: " + c.text + "\n\n");
  }
}

TEST(EventTextTest, SourceFailureEventAndTextThatIsNotUtf8) {
  // An error message naming a path of arbitrary bytes still travels, with
  // U+FFFD in place of the bad byte.
  const Json event = detail::source_failure_event("No such file or directory: '/opt/cl\xffude'");
  EXPECT_EQ(sse_frame(event),
            "data: {\"type\": \"turn_failed\", \"exit_code\": -1, \"stderr_tail\": \"No such file or directory: "
            "'/opt/cl\\ufffdude'\"}\n\n");
}

TEST(HistoryTest, AppendsRunsInOrderAndReadsOnlyObjectLines) {
  TempDir tmp;
  const fs::path project = tmp / "p";
  EXPECT_TRUE(read_stage_history(project, "stg::01-intake").empty());  // no file yet

  const Json a = stream_event_to_json(TokenDelta{"caf\xc3\xa9"});
  const Json b = stream_event_to_json(TurnComplete{"success"});
  // The project folder does not exist yet, so the append has to create it along with .history. The
  // second call must add to the file, not replace it.
  detail::append_stage_history(project, "stg::01-intake", {a, b});
  detail::append_stage_history(project, "stg::01-intake", {b});
  const fs::path path = detail::stage_history_path(project, "stg::01-intake");
  EXPECT_EQ(path, project / ".history" / "stg::01-intake.jsonl");
  EXPECT_EQ(read_text(path),
            "{\"type\": \"token\", \"text\": \"caf\\u00e9\"}\n"
            "{\"type\": \"turn_complete\", \"stop_reason\": \"success\"}\n"
            "{\"type\": \"turn_complete\", \"stop_reason\": \"success\"}\n");
  // Reading undoes the escaping: the events come back equal to those appended, duplicates
  // included.
  EXPECT_EQ(read_stage_history(project, "stg::01-intake"), (std::vector<Json>{a, b, b}));

  // Blank and white-space lines, broken JSON, JSON that is not an object.
  write_text(detail::stage_history_path(project, "s2"),
             "\n   \n{\"type\": \"token\", \"text\": \"x\"}\n{broken\n[1, 2]\n\"text\"\n\xe3\x80\x80\n"
             "{\"type\": \"turn_complete\", \"stop_reason\": \"s\"}");
  // Two of the eight lines survive. A bad line is skipped without ending the read, and the last
  // one counts although no line break follows it.
  EXPECT_EQ(read_stage_history(project, "s2"),
            (std::vector<Json>{Json::parse(R"({"type": "token", "text": "x"})"),
                               Json::parse(R"({"type": "turn_complete", "stop_reason": "s"})")}));

  // A folder where the file would be reads as no history.
  fs::create_directories(detail::stage_history_path(project, "s3"));
  EXPECT_TRUE(read_stage_history(project, "s3").empty());

  // A direct append throws for an unusable stage id, whereas ActiveRun::close, in the next test,
  // quietly writes nothing for the same id.
  EXPECT_THROW(detail::append_stage_history(project, "..", {a}), std::invalid_argument);
}

TEST(ActiveRunTest, CloseWritesHistoryOnlyForAStageFileNameAndAnEvent) {
  TempDir tmp;
  struct Case {
    std::optional<std::string> stage_id;
    bool with_event;
    bool written;
  };
  // A run without events leaves no file, and neither does a missing id or one that cannot be a
  // single file name. The backslash is refused too, although Linux would allow it in a name.
  const std::vector<Case> cases = {
      {"stg::01-intake", true, true},
      {"stg::01-intake", false, false},
      {std::nullopt, true, false},
      {"", true, false},
      {".", true, false},
      {"..", true, false},
      {"a/b", true, false},
      {"a\\b", true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has a project folder of its own, or the .history made by the first case would
    // spoil the check in the later ones.
    const fs::path project = tmp / ("p" + std::to_string(i++));
    ActiveRun run(project, c.stage_id);
    if (c.with_event) run.broadcast(stream_event_to_json(TokenDelta{"x"}));
    EXPECT_FALSE(run.done());
    run.close();
    run.close();  // idempotent: nothing appended twice
    EXPECT_TRUE(run.done());
    run.broadcast(stream_event_to_json(TokenDelta{"late"}));  // ignored once closed
    EXPECT_EQ(run.transcript_size(), c.with_event ? 1u : 0u);
    // The folder is checked, not just the file, so a run that writes no history must not leave an
    // empty .history either.
    EXPECT_EQ(fs::exists(project / ".history"), c.written) << (c.stage_id ? *c.stage_id : "(none)");
    if (c.written) {
      EXPECT_EQ(read_text(detail::stage_history_path(project, *c.stage_id)),
                "{\"type\": \"token\", \"text\": \"x\"}\n");
    }
  }
  // The stage id is usable here but there is no project folder; close() must still finish the run
  // without writing.
  ActiveRun no_folder(std::nullopt, "s");
  no_folder.broadcast(stream_event_to_json(TokenDelta{"x"}));
  no_folder.close();
  EXPECT_TRUE(no_folder.done());
}

// Listeners that join before the first event, at several points while the
// run is broadcasting, and after it has closed, each receive every event
// exactly once and in broadcast order.
TEST(ActiveRunTest, ListenersJoiningAtAnyTimeSeeEveryEventOnceInOrder) {
  constexpr int kEvents = 3000;
  ActiveRun run(std::nullopt, std::nullopt);
  // Filled before any thread starts, and the sinks below are sized up front, because the threads
  // use references to both.
  std::vector<std::string> expected;
  for (int i = 0; i < kEvents; ++i)
    expected.push_back(sse_frame(stream_event_to_json(TokenDelta{std::to_string(i)})));

  constexpr int kListeners = 6;
  // Seven sinks: index 0 joins at the start, 1 to 5 during the broadcast, and 6 after the close.
  std::vector<RecordingSink> sinks(kListeners + 1);
  std::vector<std::thread> listeners;
  std::atomic<int> broadcast_count{0};
  // subscribe() blocks until the run has closed and returns true once everything was delivered, so
  // each listener needs its own thread.
  auto listen = [&](int i) { EXPECT_TRUE(run.subscribe(sinks[i])); };
  listeners.emplace_back(listen, 0);  // before the run starts
  std::thread broadcaster([&] {
    for (int i = 0; i < kEvents; ++i) {
      run.broadcast(stream_event_to_json(TokenDelta{std::to_string(i)}));
      // Counted after the broadcast, so a listener that waits for a count of 500 joins when at
      // least 500 events are in the transcript and must get those by replay.
      broadcast_count = i + 1;
      if (i % 97 == 0) std::this_thread::yield();
    }
    run.close();
  });
  // With 3000 events and six listeners the thresholds are 500, 1000, 1500, 2000 and 2500, which
  // puts the change from replay to live events at different places.
  for (int i = 1; i < kListeners; ++i) {
    // Join at staggered points of the broadcast.
    while (broadcast_count < i * kEvents / kListeners && !run.done()) std::this_thread::yield();
    listeners.emplace_back(listen, i);
  }
  broadcaster.join();
  listeners.emplace_back(listen, kListeners);  // after the close: replay only
  for (auto& t : listeners) t.join();
  // Comparing whole lists catches a gap, a repeat and a swap alike; these are the likely errors
  // where replay meets live delivery.
  for (int i = 0; i <= kListeners; ++i) EXPECT_EQ(sinks[i].writes(), expected) << "listener " << i;
  EXPECT_EQ(run.subscriber_count(), 0u);
}

TEST(ActiveRunTest, ASlowListenerNeverHoldsUpTheRunOrTheOthers) {
  ActiveRun run(std::nullopt, std::nullopt);
  RecordingSink slow, fast;
  slow.set_gate(false);  // every write of this listener blocks until opened
  std::thread slow_thread([&] { run.subscribe(slow); });
  std::thread fast_thread([&] { run.subscribe(fast); });
  // Both must be registered before the first broadcast; otherwise the run could be over before the
  // slow listener joins, and it would only test the replay.
  ASSERT_TRUE(testing::eventually([&] { return run.subscriber_count() == 2; }));

  constexpr int kEvents = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) run.broadcast(stream_event_to_json(TokenDelta{std::to_string(i)}));
  run.close();
  const auto took = std::chrono::steady_clock::now() - start;
  // The gate opens only further down, so a broadcast that waited for the slow sink would hang in
  // the loop above; the limit also catches one that is merely slowed.
  EXPECT_LT(took, std::chrono::seconds(2));
  fast_thread.join();
  EXPECT_EQ(fast.writes().size(), static_cast<size_t>(kEvents));
  EXPECT_TRUE(slow.writes().empty());
  // This has to precede the join, since the thread cannot leave subscribe() while its write is
  // blocked.
  slow.set_gate(true);
  slow_thread.join();
  // Falling behind costs the slow listener no events: it still gets all 20000, in the same order.
  EXPECT_EQ(slow.writes(), fast.writes());
}

TEST(ActiveRunTest, ADepartedListenerIsUnregisteredWithoutAnyEvent) {
  ActiveRun run(std::nullopt, std::nullopt);
  run.broadcast(stream_event_to_json(TokenDelta{"one"}));
  RecordingSink sink;
  std::atomic<bool> returned{false};
  // A plain bool is enough, as it is read only after the join; `returned` is polled while the
  // thread runs and has to be atomic.
  bool result = true;
  std::thread t([&] {
    result = run.subscribe(sink);
    returned = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return run.subscriber_count() == 1; }));
  sink.disconnect();  // no event arrives: only the connection check notices
  ASSERT_TRUE(testing::eventually([&] { return returned.load(); }, 2s));
  t.join();
  // False means that the listener left, as opposed to true when the run has come to its end.
  EXPECT_FALSE(result);
  EXPECT_EQ(run.subscriber_count(), 0u);
  EXPECT_EQ(sink.writes().size(), 1u);  // the replayed event
  // The sink is no longer registered, so broadcasting and closing must work with nobody listening.
  run.broadcast(stream_event_to_json(TokenDelta{"two"}));
  run.close();
}

TEST(RunAndBroadcastTest, EventsOfTheSourceThenClose) {
  TempDir tmp;
  ActiveRun run(tmp.path(), "s1");
  // The call returns only after the source has finished and the run is closed, which is why done()
  // can be checked without waiting. The source itself never closes the run.
  detail::run_and_broadcast(run, [](const EventConsumer& consume, const std::shared_ptr<ProcessStop>&) {
    consume(TokenDelta{"hi"});
    consume(ToolUse{"Bash", Json::object({{"command", "ls"}})});
    consume(TurnComplete{"success"});
  });
  EXPECT_TRUE(run.done());
  EXPECT_EQ(read_text(detail::stage_history_path(tmp.path(), "s1")),
            "{\"type\": \"token\", \"text\": \"hi\"}\n"
            "{\"type\": \"tool_use\", \"tool\": \"Bash\", \"tool_input\": {\"command\": \"ls\"}}\n"
            "{\"type\": \"turn_complete\", \"stop_reason\": \"success\"}\n");
}

// A claude binary that no longer exists: the orchestrator's start error
// becomes exactly one turn_failed event with exit code -1, and that one line
// is the stage's history.
TEST(RunAndBroadcastTest, ASourceThatFailsAtOnceYieldsOneTurnFailed) {
  TempDir tmp;
  const fs::path project = tmp / "acme";
  fs::create_directories(project);
  ProjectOrchestrator orchestrator(project, OrchestratorConfig{tmp / "gone" / "claude", {"/bin/true"}, std::nullopt});
  ActiveRun run(project, "stg::01-intake");
  RecordingSink sink;
  // The listener needs a thread because subscribe() would block this one before the source could
  // start.
  std::thread listener([&] { EXPECT_TRUE(run.subscribe(sink)); });
  ASSERT_TRUE(testing::eventually([&] { return run.subscriber_count() == 1; }));
  detail::run_and_broadcast(run, [&](const EventConsumer& consume, const std::shared_ptr<ProcessStop>& stop) {
    orchestrator.run_stage("go", consume, default_allowed_tools(), stop);
  });
  listener.join();
  // Fatal on failure, because the next line reads the first element.
  ASSERT_EQ(sink.writes().size(), 1u);
  const Json event = testing::frame_event(sink.writes()[0]);
  EXPECT_EQ(event["type"], "turn_failed");
  EXPECT_EQ(event["exit_code"], -1);
  EXPECT_NE(event["stderr_tail"].get<std::string>().find("No such file or directory"), std::string::npos)
      << event.dump();
  // The event is parsed from the listener's frame and turned back into text, which shows that the
  // listener and the history received the same thing.
  EXPECT_EQ(read_text(detail::stage_history_path(project, "stg::01-intake")), detail::event_text(event) + "\n");
}

TEST(RunTasksTest, RunsGoOnWithoutListenersAndTheOwnerWaitsForThem) {
  std::atomic<bool> release{false};
  // Shared with the tasks so that the run can still be examined after they are destroyed.
  auto run = std::make_shared<ActiveRun>(std::nullopt, std::nullopt);
  {
    RunTasks tasks;
    tasks.start(run, [&](const EventConsumer& consume, const std::shared_ptr<ProcessStop>&) {
      consume(TokenDelta{"a"});
      while (!release) std::this_thread::sleep_for(1ms);
      consume(TurnComplete{"success"});
    });
    // Waiting for the first event makes sure that the source is inside its loop, so running() is
    // certain to be 1.
    ASSERT_TRUE(testing::eventually([&] { return run->transcript_size() == 1; }));
    EXPECT_EQ(tasks.running(), 1u);
    // The release comes from another thread, about 100 ms later, because this one goes on into the
    // destructor, which waits for the source.
    std::thread releaser([&] {
      std::this_thread::sleep_for(100ms);
      release = true;
    });
    // The detached thread last touches `release` when it sets it, and the destructor cannot return
    // earlier, so the variable outlives that access.
    releaser.detach();
  }  // the destructor waits for the run
  EXPECT_TRUE(run->done());
  // The second event was sent after the release, so the destructor let the source finish and did
  // not cut it off.
  EXPECT_EQ(run->transcript_size(), 2u);
}

}  // namespace
}  // namespace nalto::op
