// Run journals: written as a run broadcasts, synced when there is something
// new, removed at the close, and turned into history entries after a crash.
#include "operator/src/run_journal.h"

#include <gtest/gtest.h>

#include "core/fs_util.h"
#include "operator/operator_fixture.h"
#include "operator/src/run_stream.h"
#include "operator/src/service.h"
#include "support/temp_dir.h"

namespace nalto::op {
namespace {

using nalto::testing::read_text;
using nalto::testing::TempDir;
using nalto::testing::write_text;

// The one-line JSON that journal and history files both hold per event, without its line break;
// the expectations below add "\n" themselves.
std::string text_of(const StreamEvent& event) { return detail::event_text(stream_event_to_json(event)); }

// The first line expected in a journal, spelled out by hand so that its format is pinned
// independently of the writer. The two values are inserted unescaped, so pass only text that needs
// no JSON escaping.
std::string marker(const std::string& stage, const std::string& instance) {
  return R"({"run_journal": 1, "stage_id": ")" + stage + R"(", "instance": ")" + instance + "\"}";
}

TEST(RunJournalTest, EventsAreJournalledAsBroadcastAndTheJournalGoesOnceTheHistoryIsWritten) {
  TempDir tmp;
  const fs::path project = tmp / "acme";
  fs::create_directories(project);
  // The test shares the journal with the run, so it can still ask for the path after the close has
  // removed the file.
  auto journal = std::make_shared<RunJournal>(project, "stg::01-intake", "00112233aabbccdd");
  EXPECT_EQ(journal->path(), project / ".history" / ".stg::01-intake.run-journal");
  ActiveRun run(project, "stg::01-intake", journal);
  run.broadcast(stream_event_to_json(TokenDelta{"caf\xc3\xa9"}));
  run.broadcast(stream_event_to_json(ToolUse{"Write", Json::object({{"file_path", "a.md"}})}));
  const std::string lines = text_of(TokenDelta{"caf\xc3\xa9"}) + "\n" +
                            text_of(ToolUse{"Write", Json::object({{"file_path", "a.md"}})}) + "\n";
  // Read before any sync or close: each broadcast has to put its line in the file at once, after
  // the marker, or a crash would lose it.
  EXPECT_EQ(read_text(journal->path()), marker("stg::01-intake", "00112233aabbccdd") + "\n" + lines);
  EXPECT_FALSE(fs::exists(detail::stage_history_path(project, "stg::01-intake")));

  run.broadcast(stream_event_to_json(TurnComplete{"success"}));
  run.close();
  // The history gets the three events but not the marker, which belongs to the journal alone.
  EXPECT_EQ(read_text(detail::stage_history_path(project, "stg::01-intake")),
            lines + text_of(TurnComplete{"success"}) + "\n");
  EXPECT_FALSE(fs::exists(journal->path()));

  // A journal of that stage is never written over.
  write_text(journal->path(), "a user's file\n");
  // An existing file makes the constructor throw and keeps its content, whoever wrote it. A stage
  // id that would lead out of the history folder is refused with a different exception.
  EXPECT_THROW(RunJournal(project, "stg::01-intake", "00112233aabbccdd"), fs::filesystem_error);
  EXPECT_EQ(read_text(journal->path()), "a user's file\n");
  EXPECT_THROW(RunJournal(project, "../x", "00112233aabbccdd"), std::invalid_argument);
}

TEST(RunJournalTest, ASyncHappensOnlyWhenSomethingWasWrittenSinceTheLast) {
  TempDir tmp;
  // A timed sync between a write and the next sync_all would take the pending line and turn the
  // expected 1 into 0.
  JournalSyncer syncer(std::chrono::hours(1));  // the test ticks by hand
  auto a = std::make_shared<RunJournal>(tmp.path(), "a", "00112233aabbccdd");
  auto b = std::make_shared<RunJournal>(tmp.path(), "b", "00112233aabbccdd");
  syncer.track(a);
  syncer.track(b);
  EXPECT_EQ(syncer.sync_all(), 0u);  // the first lines were synced at creation
  a->write(text_of(TokenDelta{"one"}));
  // The result counts the journals that had unsynced lines, not those tracked: only a was written,
  // so 1 of 2, and the repeat straight after finds 0.
  EXPECT_EQ(syncer.sync_all(), 1u);
  EXPECT_EQ(syncer.sync_all(), 0u);
  a->write(text_of(TokenDelta{"two"}));
  b->write(text_of(TokenDelta{"three"}));
  EXPECT_EQ(syncer.sync_all(), 2u);
  b->remove();
  // A write after remove() does not throw and leaves nothing to sync, so a late event cannot bring
  // the journal back.
  b->write(text_of(TokenDelta{"after the close"}));
  EXPECT_FALSE(b->sync());
  EXPECT_EQ(syncer.tracked(), 2u);
  // Removing the file did not end the tracking; dropping the last owner does. The syncer therefore
  // holds no ownership that would keep a finished run's journal alive.
  b.reset();
  EXPECT_EQ(syncer.tracked(), 1u);
}

// Everything a run streamed before it asks the user is on the disk while the
// user decides.
TEST(RunJournalTest, APermissionPromptSyncsTheJournalsOfTheRuns) {
  testing::OperatorWorld world;
  ServiceOptions options = world.options();
  // With the timer out of the way, only the prompt can have synced the journal by the time it is
  // checked.
  options.journal_sync_interval = std::chrono::hours(1);
  AppState state(options);
  auto journal = std::make_shared<RunJournal>(world.root(), "s1", state.instance_id());
  // The prompt reaches only journals registered here; creating one with the state's instance id is
  // not enough.
  state.journals().track(journal);
  journal->write(text_of(TokenDelta{"before the prompt"}));
  // Nobody answers, so the 1 ms limit ends the call, and the decision then tests false.
  const auto answer = state.permissions()->ask(PermissionPromptBody{"Bash", Json::object(), std::nullopt, std::nullopt, std::nullopt},
                                               [] { return false; }, std::chrono::milliseconds(1));
  EXPECT_FALSE(answer.decision);
  // sync() tells whether it had anything to do, so false means the line was already synced during
  // ask(). The write and sync that follow show that it does return true for a pending line.
  EXPECT_FALSE(journal->sync()) << "the prompt did not sync the journal";
  journal->write(text_of(TokenDelta{"after"}));
  EXPECT_TRUE(journal->sync());
}

// What a crash leaves, and the history entry it becomes.
// The note a journal gets before its run's entry is appended to a history
// of `bytes`.
std::string size_note(size_t bytes) { return detail::event_text(Json{{"history_size_before", bytes}}); }

TEST(RunJournalRecoveryTest, JournalsOfACrashedInstanceBecomeHistoryEntries) {
  // The instance id in the marker decides whose journal it is: recovery is called with `own` and
  // takes up journals of `other`, while one marked `own` may belong to a run still going on.
  const std::string other = "ffeeddccbbaa9988";
  const std::string own = "0011223344556677";
  const std::string token = text_of(TokenDelta{"half a draft"});
  const std::string tool = text_of(ToolUse{"Bash", Json::object({{"command", "ls"}})});
  const std::string done = text_of(TurnComplete{"success"});
  const std::string crash = detail::event_text(crash_event());
  struct Case {
    const char* name;
    std::string history_before;  // nothing: no history file
    std::string journal;
    std::string history_after;
    // Stage, number of events, and whether the run was cut off. The first case gives {"s1", 2,
    // true}: token and tool count, while the marker, the torn last line and the added crash event
    // do not.
    std::vector<RecoveredRun> recovered;
    bool journal_left;
  };
  // The size note tells an entry already written from one still to be added. `done` has 51
  // characters, so with its line break the note says 52; the history holds this run's events
  // beyond byte 52, and nothing is appended. With a note of 0 and no history, the entry is still
  // missing and is added. Without a note, equal events in the history prove nothing, so the run is
  // appended again.
  const std::vector<Case> cases = {
      {"cut off mid-run, a line half written", "", marker("s1", other) + "\n" + token + "\n" + tool + "\n{\"type\": \"tok",
       token + "\n" + tool + "\n" + crash + "\n", {{"s1", 2, true}}, false},
      {"after earlier runs", done + "\n", marker("s1", other) + "\n" + token + "\n",
       done + "\n" + token + "\n" + crash + "\n", {{"s1", 1, true}}, false},
      {"ended, its history not yet written", "", marker("s1", other) + "\n" + token + "\n" + done + "\n",
       token + "\n" + done + "\n", {{"s1", 2, false}}, false},
      {"history written, journal not yet removed", token + "\n" + done + "\n",
       marker("s1", other) + "\n" + token + "\n" + done + "\n" + size_note(0) + "\n", token + "\n" + done + "\n",
       {{"s1", 2, false}}, false},
      {"history written after earlier runs, journal not yet removed", done + "\n" + token + "\n" + done + "\n",
       marker("s1", other) + "\n" + token + "\n" + done + "\n" + size_note(done.size() + 1) + "\n",
       done + "\n" + token + "\n" + done + "\n", {{"s1", 2, false}}, false},
      {"size noted, cut off before the history was written", "",
       marker("s1", other) + "\n" + token + "\n" + size_note(0) + "\n", token + "\n" + crash + "\n",
       {{"s1", 1, true}}, false},
      {"the same events as the run before, which crashed at the same point", token + "\n" + crash + "\n",
       marker("s1", other) + "\n" + token + "\n", token + "\n" + crash + "\n" + token + "\n" + crash + "\n",
       {{"s1", 1, true}}, false},
      {"no event yet", "", marker("s1", other) + "\n", crash + "\n", {{"s1", 0, true}}, false},
      {"this instance's own (a live run)", "", marker("s1", own) + "\n" + token + "\n", "", {}, true},
      {"no marker (not ours)", "", token + "\n", "", {}, true},
      {"the marker of another stage", "", marker("s2", other) + "\n" + token + "\n", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path project = tmp / "acme";
    const fs::path history = detail::stage_history_path(project, "s1");
    // With no earlier history the file is not created at all, so recovery has to create it too.
    if (!c.history_before.empty()) write_text(history, c.history_before);
    write_text(run_journal_path(project, "s1"), c.journal);
    // A neighbour in the same folder whose name is not a journal's; recovery must leave it alone.
    write_text(project / ".history" / "s1.jsonl.bak", "unrelated\n");

    EXPECT_EQ(recover_run_journals(project, own), c.recovered);
    // An empty history_after means "as before", and a missing file compares as empty text. The
    // rows whose journal stays rely on both.
    EXPECT_EQ(fs::exists(history) ? read_text(history) : std::string(),
              c.history_after.empty() ? c.history_before : c.history_after);
    EXPECT_EQ(fs::exists(run_journal_path(project, "s1")), c.journal_left);
    EXPECT_EQ(read_text(project / ".history" / "s1.jsonl.bak"), "unrelated\n");
    // Once recovered, nothing more happens.
    if (!c.journal_left) {
      // The journal is the only trigger for recovery, so once it is gone a second start reports
      // nothing and adds no duplicate entry.
      EXPECT_TRUE(recover_run_journals(project, own).empty());
    }
  }
}

// A close cut off between the history's append and the journal's removal
// (as ActiveRun::close takes the steps): the next start finds the entry and
// adds nothing, though the history held the same events before.
TEST(RunJournalRecoveryTest, ACloseCutOffAfterItsAppendIsNotAppendedAgain) {
  TempDir tmp;
  const fs::path project = tmp / "acme";
  const std::string token = text_of(TokenDelta{"same"});
  const std::string done = text_of(TurnComplete{"success"});
  const fs::path history = detail::stage_history_path(project, "s1");
  // The history already ends with the same two events, so comparing content could not show whether
  // this run's own entry was written.
  write_text(history, token + "\n" + done + "\n");
  {
    // The inner scope destroys the journal object without remove(), which leaves the file behind
    // as a crash would.
    RunJournal journal(project, "s1", "ffeeddccbbaa9988");
    journal.write(token);
    journal.write(done);
    // This has to come before the append. It records 33 + 51 characters and two line breaks, 86
    // bytes; taken afterwards, the size would include the new entry, and recovery would take that
    // entry for missing.
    journal.note_history_size();
    EXPECT_EQ(read_text(journal.path()), marker("s1", "ffeeddccbbaa9988") + "\n" + token + "\n" + done + "\n" +
                                             size_note(token.size() + done.size() + 2) + "\n");
    detail::append_history_lines(project, "s1", {token, done});
  }
  EXPECT_EQ(recover_run_journals(project, "0011223344556677"), (std::vector<RecoveredRun>{{"s1", 2, false}}));
  // Two copies, the earlier run's and this one's; a third would mean that recovery had appended
  // again.
  EXPECT_EQ(read_text(history), token + "\n" + done + "\n" + token + "\n" + done + "\n");
  EXPECT_FALSE(fs::exists(run_journal_path(project, "s1")));
}

TEST(RunJournalRecoveryTest, OneStageOnlyWhenAsked) {
  TempDir tmp;
  const std::string other = "ffeeddccbbaa9988";
  write_text(run_journal_path(tmp.path(), "s1"), marker("s1", other) + "\n");
  write_text(run_journal_path(tmp.path(), "s2"), marker("s2", other) + "\n");
  // The third argument limits recovery to one stage, so the s1 journal, equally left over, stays
  // for a later call. A journal holding only its marker still counts as a crashed run, with 0
  // events.
  EXPECT_EQ(recover_run_journals(tmp.path(), "0011223344556677", std::string("s2")),
            (std::vector<RecoveredRun>{{"s2", 0, true}}));
  EXPECT_TRUE(fs::exists(run_journal_path(tmp.path(), "s1")));
  EXPECT_FALSE(fs::exists(run_journal_path(tmp.path(), "s2")));
  EXPECT_EQ(read_text(detail::stage_history_path(tmp.path(), "s2")), detail::event_text(crash_event()) + "\n");
  // dump() puts no blanks after colons and commas, unlike event_text, hence the different spelling
  // here. The interrupted_by field sets a crash apart from other turn_failed events that also
  // carry exit code -1.
  EXPECT_EQ(crash_event().dump(),
            R"({"type":"turn_failed","exit_code":-1,"stderr_tail":")" + std::string(kCrashMessage) +
                R"(","interrupted_by":"crash"})");
}

}  // namespace
}  // namespace nalto::op
