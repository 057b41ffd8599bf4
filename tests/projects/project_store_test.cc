/*
 * Exercises a store that keeps a project as a folder holding an index.md, with YAML front matter
 * above a free body, and an events.md log. Tests write indexes by hand or through the store, then
 * check the returned record, the file text and the errors. Creating and listing take the root
 * above `projects/`, while reading, updating, advancing and deleting take the project folder
 * itself. Reading a bad index throws, but listing skips it so that one broken folder cannot hide
 * the others. Advancing changes the index first and then appends to the log.
 */
#include "projects/project_store.h"

#include <gtest/gtest.h>

#include <map>

#include "core/errors.h"
#include "core/log.h"
#include "core/regex.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::tree_of;
using testing::write_text;

// Captures log lines for the life of the object.
using testing::LogCapture;

// The front matter must end with a line feed, since the closing fence follows it directly.
std::string index_text(const std::string& front_matter, const std::string& body = "# Acme") {
  return "---\n" + front_matter + "---\n\n" + body + "\n";
}

// Holds the required fields and the tag that listing looks for. It ends with a line feed so that
// tests can append further keys.
const std::string kValidIndex =
    "tags: [ai-translator-project]\nclient: Acme\nphase: stg::01-intake\nphase_entered: 2025-01-31\n";

// Uses the local day, as the store does for `phase_entered`; event stamps are in UTC and may show
// another day.
std::string today_text() { return format_date(today_local()); }

// --- reading -------------------------------------------------------------

TEST(ProjectStoreRead, PhaseEnteredForms) {
  struct Case {
    std::string yaml;
    std::optional<Date> expected;  // nothing: invalid
  };
  // Week dates follow ISO 8601, where week 1 of 2025 starts on Monday 2024-12-30. Week 5 therefore
  // starts on 2025-01-27, and its day 5 is Friday the 31st. Week 53 of 2020 starts on 2020-12-28,
  // so its Sunday falls in the next year.
  const std::vector<Case> cases = {
      {"2025-01-31", Date{2025, 1, 31}},           // YAML date, as the note-taking app writes it
      {"'2025-01-31'", Date{2025, 1, 31}},         // text, as the store writes it
      {"'20250131'", Date{2025, 1, 31}},           // basic form
      {"'2025-W05-5'", Date{2025, 1, 31}},         // week date
      {"'2025W055'", Date{2025, 1, 31}},           // week date, basic
      {"'2025-W01'", Date{2024, 12, 30}},          // week without day: its Monday
      {"'2020-W53-7'", Date{2021, 1, 3}},          // a year with 53 weeks
      {"'2025-W53-1'", std::nullopt},              // 2025 has 52
      {"2025-01-31 10:30:00", Date{2025, 1, 31}},  // a date-time counts by its day
      {"'2025-031'", std::nullopt},                // ordinal dates are refused
      {"'2025-02-30'", std::nullopt},
      {"'2025-01-31x'", std::nullopt},
      {"'202501-31'", std::nullopt},  // mixed separators
      {"soon", std::nullopt},
      {"20250131", std::nullopt},  // an integer, not a date
      {"", std::nullopt},          // null
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir tmp;
    // The case text goes in unquoted, so the quotes in the table decide the YAML type: '20250131'
    // is text in basic form, while 20250131 is an integer and is refused.
    write_text(tmp / "p/index.md", index_text("client: Acme\nphase: x\nphase_entered: " + c.yaml + "\n"));
    if (c.expected) {
      EXPECT_EQ(read_project(tmp / "p").phase_entered, *c.expected);
    } else {
      EXPECT_THROW(read_project(tmp / "p"), ValidationError);
    }
  }
}

TEST(ProjectStoreRead, InvalidIndexMessages) {
  TempDir tmp;
  const fs::path index = tmp / "p/index.md";
  const std::string path = index.string();
  // There are two wordings for a bad date. Text that does not parse is "not ISO date", while an
  // absent value or one of another type is "missing or invalid". Values are shown in the Python
  // manner, as in None or ['a'].
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"phase: x\nphase_entered: 2025-01-31\n", path + ": missing required frontmatter field 'client'"},
      {"client: A\nphase_entered: 2025-01-31\n", path + ": missing required frontmatter field 'phase'"},
      {"client: A\nphase: x\nphase_entered: soon\n", path + ": phase_entered not ISO date: 'soon'"},
      {"client: A\nphase: x\nphase_entered: \"it's\"\n", path + ": phase_entered not ISO date: \"it's\""},
      {"client: A\nphase: x\n", path + ": missing or invalid `phase_entered`: None"},
      {"client: A\nphase: x\nphase_entered: 7\n", path + ": missing or invalid `phase_entered`: 7"},
      {"client: A\nphase: x\nphase_entered: [a]\n", path + ": missing or invalid `phase_entered`: ['a']"},
  };
  for (const auto& [fm, message] : cases) {
    SCOPED_TRACE(fm);
    write_text(index, index_text(fm));
    try {
      read_project(tmp / "p");
      ADD_FAILURE() << "no error";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // Only the index is removed and the folder stays, so a folder without an index counts as not
  // found. The message is the bare path of the index.
  fs::remove(index);
  try {
    read_project(tmp / "p");
    ADD_FAILURE() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.what(), path);
  }
  // A YAML syntax error is not turned into a ValidationError; a caller that wants to survive bad
  // indexes must handle both.
  write_text(index, "---\nclient: [unclosed\n---\n");
  EXPECT_THROW(read_project(tmp / "p"), yaml::YamlError);
}

TEST(ProjectStoreRead, CountersAndOptionalKeys) {
  struct Case {
    std::string yaml;
    std::optional<int64_t> expected;  // nothing: invalid
  };
  // The conversion behaves like Python's int applied to the value, with empty values giving 0.
  // Numbers are cut towards zero, so 3.9 gives 3 and -3.9 gives -3. Text must be a whole number:
  // spaces around it, a sign and single underscores are accepted, but '3.5' is refused although
  // the bare number 3.9 is not. Infinity has no integer value.
  const std::vector<Case> cases = {
      {"", 0},
      {"0", 0},
      {"false", 0},
      {"''", 0},
      {"\"3\"", 3},
      {"' 12 '", 12},
      {"'-2'", -2},
      {"3.9", 3},
      {"-3.9", -3},
      {"true", 1},
      {"7", 7},
      {"'1_000'", 1000},
      {"'3.5'", std::nullopt},
      {"lots", std::nullopt},
      {"[1]", std::nullopt},
      {".inf", std::nullopt},
      {"'1__0'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TempDir tmp;
    // Both counters get the same text, so each case shows that they share one rule.
    write_text(tmp / "p/index.md",
               index_text(kValidIndex + "open_gaps: " + c.yaml + "\nopen_cycles: " + c.yaml + "\n"));
    if (c.expected) {
      const ProjectMeta p = read_project(tmp / "p");
      EXPECT_EQ(p.open_gaps, *c.expected);
      EXPECT_EQ(p.open_cycles, *c.expected);
    } else {
      EXPECT_THROW(read_project(tmp / "p"), ValidationError);
    }
  }
}

TEST(ProjectStoreRead, WholeRecordFromAHandEditedIndex) {
  TempDir tmp;
  // Mixes values that are converted with values that are dropped. The blank input is null and
  // reads as empty text, and the stage whose inputs are not a mapping disappears without an error.
  write_text(tmp / "acme/index.md",
             index_text("client: 2024\n"  // a number reads as its text
                        "phase: stg::02-draft\n"
                        "phase_entered: '2025-02-03'\n"
                        "last_event: 12\n"
                        "spec_link: null\n"
                        "bit_us_tags: [a, 2]\n"
                        "workflow_ref: client-spec@v1\n"
                        "stage_inputs:\n"
                        "  stg::01-intake: {name: Ann, count: 3, blank: }\n"
                        "  stg::02-draft: not a mapping\n"));
  // Fields not set below keep their defaults, so the comparison also covers the null `spec_link`
  // and the absent counters.
  ProjectMeta expected;
  // The slug is not stored in the index; it is the name of the folder.
  expected.slug = "acme";
  expected.client = "2024";
  expected.phase = "stg::02-draft";
  expected.phase_entered = Date{2025, 2, 3};
  expected.last_event = "12";
  expected.bit_us_tags = {"a", "2"};
  expected.workflow_ref = "client-spec@v1";
  expected.stage_inputs = {{"stg::01-intake", {{"name", "Ann"}, {"count", "3"}, {"blank", ""}}}};
  EXPECT_EQ(read_project(tmp / "acme"), expected);
  EXPECT_EQ(read_project(tmp / "acme/"), expected);  // a trailing separator still names the folder

  // A single text is not a list of tags here.
  write_text(tmp / "acme/index.md", index_text(kValidIndex + "bit_us_tags: solo\n"));
  // This differs from `tags`, where listing accepts a single text as one tag.
  EXPECT_TRUE(read_project(tmp / "acme").bit_us_tags.empty());
}

// --- creating and updating -------------------------------------------------

TEST(ProjectStoreCreate, WritesTheIndexAsDocumented) {
  TempDir tmp;
  // The root is passed, and the store adds `projects/` and the slug beneath it.
  const ProjectMeta p = create_project(tmp.path(), "example", "Example Client", "stg::01-intake", "client-spec@v1");
  const std::string entered = "phase_entered: '" + today_text() + "'\n";
  // Keys are written in alphabetical order. The date is stored as text and so gets quotes;
  // unquoted, it would read back as a YAML date. The body starts out as a heading with the
  // client's name.
  EXPECT_EQ(read_text(tmp / "projects/example/index.md"),
            "---\n"
            "client: Example Client\n"
            "open_cycles: 0\n"
            "open_gaps: 0\n"
            "phase: stg::01-intake\n" +
                entered +
                "tags:\n"
                "- ai-translator-project\n"
                "workflow_ref: client-spec@v1\n"
                "---\n"
                "\n"
                "# Example Client\n");
  // The log is first created by a phase move, not by creating the project.
  EXPECT_FALSE(fs::exists(tmp / "projects/example/events.md"));
  // The returned record must equal what a fresh read gives, so callers need not read the project
  // again.
  EXPECT_EQ(read_project(tmp / "projects/example"), p);
  EXPECT_EQ(p.phase_entered, today_local());

  // Without a workflow ref the key is absent; text that would read as
  // another type is quoted and reads back as text.
  const ProjectMeta q = create_project(tmp.path(), "odd", "true", "2025-01-31");
  // The client `true` and the phase `2025-01-31` are texts that plain YAML would read as a boolean
  // and a date.
  const std::string text = read_text(tmp / "projects/odd/index.md");
  EXPECT_EQ(text.find("workflow_ref"), std::string::npos);
  EXPECT_NE(text.find("client: 'true'\n"), std::string::npos);
  EXPECT_NE(text.find("phase: '2025-01-31'\n"), std::string::npos);
  EXPECT_EQ(read_project(tmp / "projects/odd"), q);
  EXPECT_EQ(q.client, "true");
}

TEST(ProjectStoreCreate, RefusesATakenSlugWithoutWriting) {
  TempDir tmp;
  // This index has no front matter at all. The slug is taken because something exists at the path,
  // not because a valid project is there.
  write_text(tmp / "projects/acme/index.md", "hand-written\n");
  write_text(tmp / "projects/plain", "a file, not a folder\n");
  // A snapshot of the whole tree, so the check at the end also catches stray files or folders made
  // by a refused call.
  const auto before = tree_of(tmp.path());
  for (const std::string slug : {"acme", "plain"}) {
    try {
      create_project(tmp.path(), slug, "Acme", "stg::01");
      ADD_FAILURE() << "no error for " << slug;
    } catch (const AlreadyExistsError& e) {
      EXPECT_EQ(e.what(), (tmp / "projects" / slug).string());
    }
  }
  // These slugs would lead out of `projects/`, nest a folder or name `projects/` itself. The
  // `vault` root does not exist, so the final comparison also shows that a refusal comes before
  // any folder is made.
  for (const std::string slug : {"..", "../escape", "a/b", ""}) {
    EXPECT_THROW(create_project(tmp / "vault", slug, "Acme", "stg::01"), ValidationError) << slug;
  }
  EXPECT_EQ(tree_of(tmp.path()), before);
}

TEST(ProjectStoreUpdate, ReplacesAndRemovesKeysKeepingTheRest) {
  TempDir tmp;
  const fs::path dir = tmp / "projects/acme";
  // The old index has a comment, an unsorted key order, a key the store does not know and a nested
  // flow mapping, to show what a rewrite keeps.
  write_text(dir / "index.md",
             "---\n"
             "# a comment that is not kept\n"
             "tags: [ai-translator-project]\n"
             "client: Acme\n"
             "phase: stg::01-intake\n"
             "phase_entered: 2025-01-31\n"
             "workflow_ref: client-spec@v1\n"
             "custom: {nested: [1, 2]}\n"
             "stage_inputs: {stg::01-intake: {a: '1'}}\n"
             "---\n\n"
             "# Acme\n\nNotes kept as they are.\n");
  // A null value removes the key, and any other value replaces the old one whole: the new
  // `stage_inputs` holds only stg::02-draft, so the inputs of stg::01-intake are gone.
  const ProjectMeta p =
      update_index_fields(dir, {{"workflow_ref", yaml::Null{}},
                                {"stage_inputs", yaml::Map{{"stg::02-draft", yaml::Map{{"tone", "formal"}}}}},
                                {"spec_link", "2025-02-01"}});
  EXPECT_EQ(p.workflow_ref, std::nullopt);
  EXPECT_EQ(p.spec_link, "2025-02-01");
  EXPECT_EQ(p.stage_inputs, (decltype(p.stage_inputs){{"stg::02-draft", {{"tone", "formal"}}}}));
  // A field not named in the call keeps its value through the rewrite.
  EXPECT_EQ(p.phase_entered, (Date{2025, 1, 31}));
  // The whole front matter is written anew: keys sorted, nested values in block style, the comment
  // lost. The untouched date stays a plain YAML date, while the new `spec_link` was given as text
  // and is quoted. The body is kept to the byte.
  EXPECT_EQ(read_text(dir / "index.md"),
            "---\n"
            "client: Acme\n"
            "custom:\n"
            "  nested:\n"
            "  - 1\n"
            "  - 2\n"
            "phase: stg::01-intake\n"
            "phase_entered: 2025-01-31\n"
            "spec_link: '2025-02-01'\n"
            "stage_inputs:\n"
            "  stg::02-draft:\n"
            "    tone: formal\n"
            "tags:\n"
            "- ai-translator-project\n"
            "---\n\n"
            "# Acme\n\nNotes kept as they are.\n");
  // An update cannot create a project; the folder must already have an index.
  EXPECT_THROW(update_index_fields(tmp / "projects/none", {{"a", 1}}), NotFoundError);
}

// --- events ----------------------------------------------------------------

TEST(ProjectStoreEvents, LineFormatToTheByte) {
  // The fraction is one microsecond short of the next second, so the expected 09:14:03 shows that
  // it is cut off and not rounded up to 04.
  const DateTime stamp{Date{2025, 1, 31}, 9, 14, 3, 999999, 0};
  struct Case {
    std::string from, to, approver, summary, line;
  };
  // An empty `from` leaves out the arrow, but equal phases keep it. An empty summary still gets
  // its separator, so the line ends with a space. Line breaks inside a part become spaces, and the
  // pair \r\n becomes a single one.
  const std::vector<Case> cases = {
      {"stg::01-intake", "stg::02-draft", "Ana", "Approved",
       "- **2025-01-31T09:14:03Z** \xC2\xB7 stg::01-intake \xE2\x86\x92 stg::02-draft \xC2\xB7 Ana \xC2\xB7 Approved"},
      {"", "stg::01-intake", "Ana", "OVERRIDE-GATE: late",
       "- **2025-01-31T09:14:03Z** \xC2\xB7 stg::01-intake \xC2\xB7 Ana \xC2\xB7 OVERRIDE-GATE: late"},
      {"closed", "closed", "system", "",
       "- **2025-01-31T09:14:03Z** \xC2\xB7 closed \xE2\x86\x92 closed \xC2\xB7 system \xC2\xB7 "},
      // A part can never begin a line of its own (a forged event).
      {"a", "b", "Ana\nBob", "why\r\n- **2025-01-01T00:00:00Z** \xC2\xB7 x\xE2\x80\xA8y",
       "- **2025-01-31T09:14:03Z** \xC2\xB7 a \xE2\x86\x92 b \xC2\xB7 Ana Bob \xC2\xB7 why - **2025-01-01T00:00:00Z** "
       "\xC2\xB7 x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::format_event_line(stamp, c.from, c.to, c.approver, c.summary), c.line);
  // A stamp with an offset is written as UTC.
  const DateTime paris{Date{2025, 1, 1}, 0, 30, 0, 0, 60};
  // The offset is in minutes: 00:30 at +60 is 23:30 UTC on the day before, which here also changes
  // the month and the year.
  EXPECT_EQ(detail::format_event_line(paris, "", "x", "A", "s"),
            "- **2024-12-31T23:30:00Z** \xC2\xB7 x \xC2\xB7 A \xC2\xB7 s");
}

TEST(ProjectStoreEvents, AdvanceRewritesTheIndexThenAppendsOneLine) {
  TempDir tmp;
  create_project(tmp.path(), "acme", "Acme Ltd", "stg::01-intake", "client-spec@v1");
  const fs::path dir = tmp / "projects/acme";
  // Adds text below the heading, so the later check can tell a kept body from one built again from
  // the client's name.
  write_text(dir / "index.md", read_text(dir / "index.md") + "\nHand notes.\n");

  // The summary serves twice: it becomes `last_event` in the index and the last part of the event
  // line.
  const ProjectMeta p = advance_phase(dir, "stg::02-draft", "Approved", "Ana");
  EXPECT_EQ(p.phase, "stg::02-draft");
  EXPECT_EQ(p.last_event, "Approved");
  EXPECT_EQ(p.phase_entered, today_local());
  EXPECT_EQ(p.workflow_ref, "client-spec@v1");
  // The phase left behind is not passed in; it comes from the index. The second event can read
  // stg::02-draft to closed only because the first call stored its new phase.
  advance_phase(dir, "closed", "REVERTED: redo", "Bob");

  const std::string index = read_text(dir / "index.md");
  EXPECT_NE(index.find("phase_entered: '" + today_text() + "'\n"), std::string::npos);
  // Two rewrites must leave the body as it was, without adding or losing blank lines at the fence.
  EXPECT_TRUE(index.ends_with("---\n\n# Acme Ltd\n\nHand notes.\n")) << index;

  const std::string events = read_text(dir / "events.md");
  // A pattern is needed because the stamps depend on the clock. Matching the full text proves that
  // the heading is written once and that each move adds exactly one line.
  const Regex expected(
      "# Events \u2014 Acme Ltd\n"
      "\n"
      "- \\*\\*\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\*\\* \u00b7 stg::01-intake \u2192 stg::02-draft \u00b7 Ana "
      "\u00b7 Approved\n"
      "- \\*\\*\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\*\\* \u00b7 stg::02-draft \u2192 closed \u00b7 Bob \u00b7 "
      "REVERTED: redo\n");
  EXPECT_TRUE(expected.full_match(events)) << events;
}

TEST(ProjectStoreEvents, WithoutPhaseOrClientKeys) {
  TempDir tmp;
  const fs::path dir = tmp / "projects/acme";
  // Lacks both client and phase, the two values an event line and the heading of a new log would
  // normally draw on.
  write_text(dir / "index.md", "---\nphase_entered: 2025-01-31\n---\n");
  // The move and its event are written; the index read back still lacks
  // its client.
  EXPECT_THROW(advance_phase(dir, "stg::01-intake", "Start", "Ana"), ValidationError);
  // No client: the heading uses the folder name; no phase: no arrow.
  const Regex line(
      "# Events \u2014 acme\n\n- \\*\\*[0-9TZ:-]{20}\\*\\* \u00b7 stg::01-intake \u00b7 Ana \u00b7 Start\n");
  // A stamp such as 2025-01-31T09:14:03Z has 20 characters, which is the count the pattern asks
  // for.
  EXPECT_TRUE(line.full_match(read_text(dir / "events.md"))) << read_text(dir / "events.md");
  // The new phase is on disk although the call threw, so a caller must not take this error to mean
  // that nothing changed.
  EXPECT_NE(read_text(dir / "index.md").find("phase: stg::01-intake\n"), std::string::npos);
}

TEST(ProjectStoreEvents, AppendsWholeLinesAfterAHandEditedLog) {
  TempDir tmp;
  create_project(tmp.path(), "acme", "Acme", "stg::01-intake");
  const fs::path dir = tmp / "projects/acme";
  write_text(dir / "events.md", "# Events \u2014 Acme\n\n- hand line");  // final line feed lost
  advance_phase(dir, "stg::02", "ok", "Ana");
  const std::string events = read_text(dir / "events.md");
  // The store adds the missing line feed before its own line. Without it the event would be glued
  // to the end of the hand-written one.
  EXPECT_TRUE(events.starts_with("# Events \u2014 Acme\n\n- hand line\n- **")) << events;
  EXPECT_TRUE(events.ends_with(" \u00b7 stg::01-intake \u2192 stg::02 \u00b7 Ana \u00b7 ok\n")) << events;
}

TEST(ProjectStoreEvents, RefusalsTouchNothing) {
  TempDir tmp;
  create_project(tmp.path(), "acme", "Acme", "stg::01-intake");
  const fs::path dir = tmp / "projects/acme";
  // Makes one real move first, so the snapshot includes a log that a refused call could have
  // altered.
  advance_phase(dir, "stg::02", "ok", "Ana");
  const auto before = tree_of(tmp.path());
  try {
    // The approver is checked before any write; checking later could leave a moved phase without
    // its event.
    advance_phase(dir, "stg::03", "ok", "");
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "approver is required so the events log has attribution");
  }
  EXPECT_EQ(tree_of(tmp.path()), before);
  // A missing project is reported, and no folder or log is made for it.
  EXPECT_THROW(advance_phase(tmp / "projects/none", "x", "y", "Ana"), NotFoundError);
  EXPECT_EQ(tree_of(tmp.path()), before);
}

// --- listing and deleting ---------------------------------------------------

TEST(ProjectStoreList, SkipRulesAndNewestFirstOrder) {
  TempDir tmp;
  EXPECT_TRUE(list_projects(tmp.path()).empty());  // no projects/ folder

  const fs::path projects = tmp / "projects";
  // The date and tags go in as raw YAML, so callers choose between a quoted text and a plain date.
  // The client is set to the slug.
  auto project = [&](const std::string& slug, const std::string& entered,
                     const std::string& tags = "[ai-translator-project]") {
    write_text(projects / slug / "index.md",
               index_text("tags: " + tags + "\nclient: " + slug + "\nphase: p\nphase_entered: " + entered + "\n"));
  };
  // The two projects of the same day are written in reverse order, one with a plain date and one
  // with a quoted one, so the tie must be broken by slug across both forms.
  project("b-same-day", "2025-02-01");
  project("a-same-day", "'2025-02-01'");
  // Monday of week 10 is 2025-03-03, which makes this the newest of the listed projects.
  project("c-newest", "'2025-W10-1'");
  project("d-oldest", "2024-12-31");
  // A single text counts as a list with one tag.
  project("e-single-tag", "2025-01-15", "ai-translator-project");
  // This folder and the next hold valid, tagged indexes, so only the leading dot can keep them out
  // of the list.
  project(".deleted-acme-20250131T091403Z-abc123", "2025-03-01");
  project(".hidden", "2025-03-01");
  // The tag must match exactly; with a leading # it does not count.
  project("f-hash-tag", "2025-01-01", "['#ai-translator-project']");
  project("g-untagged", "2025-01-01", "[]");
  write_text(projects / "h-no-index/notes.md", "x\n");
  write_text(projects / "i-file", "not a folder\n");
  write_text(projects / "j-bad-yaml/index.md", "---\nclient: [unclosed\n---\n");
  write_text(projects / "k-no-client/index.md",
             index_text("tags: [ai-translator-project]\nphase: p\nphase_entered: 2025-01-01\n"));
  // The byte E9 followed by a quote is not valid UTF-8. The rest of the index is good, so the
  // encoding alone makes it malformed.
  write_text(projects / "l-not-utf8/index.md", index_text(kValidIndex + "notes: \"caf\xE9\"\n"));
  fs::create_directories(projects / "m-index-is-a-folder/index.md");
  // Link loops: a project folder and an index that name themselves.
  fs::create_symlink("n-folder-loop", projects / "n-folder-loop");
  // The link's target is relative to its own folder, so this index.md points at itself and cannot
  // be resolved. Listing must skip it rather than throw.
  fs::create_directories(projects / "o-index-loop");
  fs::create_symlink("index.md", projects / "o-index-loop/index.md");

  LogCapture log;
  std::vector<std::string> slugs;
  for (const auto& p : list_projects(tmp.path())) slugs.push_back(p.slug);
  // Newest date first, then slug in ascending order: a-same-day comes before b-same-day. The other
  // folders are absent, and none of them stopped the listing.
  EXPECT_EQ(slugs, (std::vector<std::string>{"c-newest", "a-same-day", "b-same-day", "e-single-tag", "d-oldest"}));

  // Indexes that are tagged or cannot be parsed, yet fail to read, get a warning with their path,
  // so their owner can find out why a project is not listed.
  for (const std::string bad : {"j-bad-yaml", "k-no-client", "l-not-utf8"}) {
    const std::string prefix = "Skipping malformed project index " + (projects / bad / "index.md").string() + ": ";
    EXPECT_NE(log.text().find(prefix), std::string::npos) << bad << "\n" << log.text();
  }
  EXPECT_NE(log.text().find("missing required frontmatter field 'client'"), std::string::npos);
  EXPECT_EQ(log.text().find("g-untagged"), std::string::npos);  // untagged: skipped silently

  // Untagged projects are still read directly.
  EXPECT_EQ(read_project(projects / "g-untagged").slug, "g-untagged");
}

TEST(ProjectStoreDelete, RenamesToATombstoneAndFreesTheSlug) {
  TempDir tmp;
  create_project(tmp.path(), "acme", "Acme", "stg::01-intake");
  write_text(tmp / "projects/acme/notes.md", "keep me\n");
  // The trailing separator is deliberate: the tombstone's name must still contain acme, not the
  // empty last part of the path.
  const fs::path tomb = delete_project(tmp / "projects/acme/");

  // The tombstone stays beside the live projects, so its leading dot is what keeps it out of the
  // list.
  EXPECT_EQ(tomb.parent_path(), tmp / "projects");
  // The name is made of the slug, a UTC stamp to the second and six hex digits, which tell apart
  // deletions of the same slug within one second.
  const Regex name("\\.deleted-acme-\\d{8}T\\d{6}Z-[0-9a-f]{6}");
  EXPECT_TRUE(name.full_match(tomb.filename().string())) << tomb;
  // Deleting removes no data; the files inside move along with the folder.
  EXPECT_EQ(read_text(tomb / "notes.md"), "keep me\n");
  EXPECT_FALSE(fs::exists(tmp / "projects/acme"));
  EXPECT_TRUE(list_projects(tmp.path()).empty());

  // Creating refuses a taken slug, so this call succeeds only because the rename has freed the
  // path.
  create_project(tmp.path(), "acme", "Acme again", "stg::01-intake");
  const auto listed = list_projects(tmp.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].client, "Acme again");
  // The new project does not replace or clean up the tombstone of the old one.
  EXPECT_TRUE(fs::is_directory(tomb));

  try {
    delete_project(tmp / "projects/none");
    ADD_FAILURE() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(e.what(), (tmp / "projects/none").string());
  }
}

}  // namespace
}  // namespace nalto
