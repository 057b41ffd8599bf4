/*
 * Checks how threads of comments are written to and read from a folder's comments.md. Fixed texts
 * go through detail::format_comments and detail::parse_comments first; then add_thread, add_reply,
 * set_status and delete_thread run on a temporary folder, with the file compared to the byte. The
 * property tests repeat this with random threads, operations and damaged texts. Because a header
 * shows times only to the minute, expected values differ between what an operation returns and
 * what is read back, and the random tests use whole minutes to avoid that difference.
 */
#include "projects/comments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "support/temp_dir.h"

namespace nalto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// Sets just the fields every thread has. Stage, file, resolver, resolved time and replies keep
// their defaults, so an expected value built here also demands that the reader left those unset,
// unless the test fills them in.
Thread thread(std::string id, ThreadStatus status, std::string author, std::string created, std::string body) {
  Thread t;
  t.id = std::move(id);
  t.status = status;
  t.author = std::move(author);
  t.created = std::move(created);
  t.body = std::move(body);
  return t;
}

// The first two strings are both ids, the reply's own and then its thread's; swapping them still
// compiles.
Reply reply(std::string id, std::string parent, std::string author, std::string created, std::string body) {
  return Reply{std::move(id), std::move(parent), std::move(author), std::move(created), std::move(body)};
}

// `offset` is in minutes from UTC: 0 is UTC, 120 is two hours ahead, and nullopt is a time without
// a zone. `us` holds microseconds, so 412000 is the 412 milliseconds that end up in an id.
DateTime at(int y, int mo, int d, int h, int mi, int s = 0, int us = 0, std::optional<int> offset = 0) {
  return DateTime{Date{y, mo, d}, h, mi, s, us, offset};
}

// Every file in the folder, by name, with its bytes: a refusal must leave
// all of it as it was, temporary files included.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by name, so two snapshots compare equal whatever order the directory is listed in.
  // Leftover files appear as additional keys.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_text(e.path());
  return out;
}

// The two threads of the documented example, as created (with seconds).
std::vector<Thread> example_threads() {
  // The id carries the creation time to the millisecond, 14:32:05.412, which is finer than both
  // `created` and the header line.
  Thread a = thread("c-20260518143205412-9f3a61c2", ThreadStatus::kOpen, "Dana Reviewer", "2026-05-18T14:32:05Z",
                    "This section needs more detail about the interface.");
  a.stage = "stg::02-draft-spec";
  a.file = "02-draft.md";
  a.replies = {reply("r-20260518143512731-04be7d19", a.id, "Lee Writer", "2026-05-18T14:35:12Z",
                     "Agreed. I will expand it in the next draft.")};
  Thread b = thread("c-20260518144502021-5c8e2a70", ThreadStatus::kResolved, "Dana Reviewer", "2026-05-18T14:45:02Z",
                    "Typo in line 12.");
  // This thread has no file, so its header goes straight from the stage to the resolved part; the
  // other one shows stage and file with no resolved part.
  b.stage = "stg::02-draft-spec";
  b.resolved_by = "Lee Writer";
  b.resolved_at = "2026-05-18T15:00:41Z";
  return {a, b};
}

// Threads are separated by a `---` line with a blank line on either side, and replies are quote
// blocks below the body. The box `[ ]` or `[x]` holds the status, and the id sits in a comment at
// the end of the header.
const char* const kExampleFile =
    "- [ ] **Dana Reviewer** · 2026-05-18 14:32 · stage: `stg::02-draft-spec` · file: `02-draft.md` "
    "<!-- c-20260518143205412-9f3a61c2 -->\n"
    "\n"
    "This section needs more detail about the interface.\n"
    "\n"
    "> **Lee Writer** · 2026-05-18 14:35 <!-- r-20260518143512731-04be7d19 -->\n"
    "> Agreed. I will expand it in the next draft.\n"
    "\n"
    "---\n"
    "\n"
    "- [x] **Dana Reviewer** · 2026-05-18 14:45 · stage: `stg::02-draft-spec` · resolved by Lee Writer, "
    "2026-05-18 15:00 <!-- c-20260518144502021-5c8e2a70 -->\n"
    "\n"
    "Typo in line 12.\n";

// The example as read back: every time shown to the minute has seconds 00.
std::vector<Thread> example_threads_read_back() {
  // Only times change: 14:32:05 is shown as 14:32 and returns as 14:32:00. The ids are stored in
  // full and so still hold the original seconds.
  auto t = example_threads();
  t[0].created = "2026-05-18T14:32:00Z";
  t[0].replies[0].created = "2026-05-18T14:35:00Z";
  t[1].created = "2026-05-18T14:45:00Z";
  t[1].resolved_at = "2026-05-18T15:00:00Z";
  return t;
}

// Two variants of one older layout, with the status on a line below the header. The first thread
// has its id in the header and its resolver in parentheses; the second has the id on a line of its
// own, in the `id:` form, as does its reply.
const char* const kPlainFile =
    "**Ann** · 2026-05-18 14:32 <!-- c-1 -->\n"
    "- [x] resolved (by Bo, 2026-05-18 15:00)\n"
    "\n"
    "Body text.\n"
    "\n"
    "---\n"
    "\n"
    "**Cy** · 2026-05-18 16:00 · stage: `stg::01-a` · file: `a.md`\n"
    "- [ ] resolved\n"
    "<!-- id: c-7 -->\n"
    "\n"
    "Second body.\n"
    "\n"
    "> **Bo** · 2026-05-18 16:05\n"
    "> <!-- id: r-9 -->\n"
    "> Reply text.\n";

// The oldest shape: one document with a field block per comment or reply, where a reply names its
// thread through `parent`. The reply to c-99 has no such thread and `pending` is no known status,
// so neither is read, yet a rewrite must keep both.
const char* const kLegacyFile =
    "---\n"
    "kind: comment\n"
    "id: c-10\n"
    "author: Ann\n"
    "created: '2026-05-18T14:32:05Z'\n"
    "status: open\n"
    "stage: stg::01-a\n"
    "---\n"
    "Legacy body\n"
    "\n"
    "with two paragraphs\n"
    "---\n"
    "kind: reply\n"
    "id: r-11\n"
    "parent: c-10\n"
    "author: Bo\n"
    "created: 2026-05-18T14:40:00Z\n"
    "---\n"
    "Reply body\n"
    "---\n"
    "kind: reply\n"
    "id: r-12\n"
    "parent: c-99\n"
    "author: Cy\n"
    "created: '2026-05-18T14:41:00Z'\n"
    "---\n"
    "Orphan reply\n"
    "---\n"
    "kind: comment\n"
    "id: c-13\n"
    "author: Dee\n"
    "created: '2026-05-18T15:00:00Z'\n"
    "status: pending\n"
    "---\n"
    "Unknown status\n";

TEST(CommentsFormat, WritesTheDocumentedLayoutToTheByte) {
  EXPECT_EQ(detail::format_comments(example_threads()), kExampleFile);
  // No threads give an empty text, with no separator or line break.
  EXPECT_EQ(detail::format_comments({}), "");
}

TEST(CommentsFormat, DisplayTimesAndTheirReadBack) {
  // `shown` is made from `iso`, but `read_back` is made from `shown`, so whatever the display
  // drops is lost. For 14:32:05.123+02:00 the shown 14:32 comes back as 14:32:00Z: the hour is
  // kept as written and not converted from its zone.
  struct Row {
    const char* iso;
    const char* shown;
    const char* read_back;
  };
  const Row rows[] = {
      {"2026-05-18T14:32:05Z", "2026-05-18 14:32", "2026-05-18T14:32:00Z"},
      {"2026-05-18T14:32:05.123+02:00", "2026-05-18 14:32", "2026-05-18T14:32:00Z"},
      {"2026-05-18T09:07-05:00", "2026-05-18 09:07", "2026-05-18T09:07:00Z"},
      {"2026-05-18", "2026-05-18", "2026-05-18"},         // no T: shown and kept unchanged
      {"2026-05-18T14Z", "2026-05-18T14Z", "2026-05-18T14Z"},  // one time field: unchanged
      {"yesterday", "yesterday", "yesterday"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.iso);
    EXPECT_EQ(detail::display_time(r.iso), r.shown);
    EXPECT_EQ(detail::read_display_time(r.shown), r.read_back);
  }
  // Seconds typed by hand are kept, a fourth time field is ignored, and a time without a colon is
  // returned as it stands.
  EXPECT_EQ(detail::read_display_time("2026-05-18 14:32:59"), "2026-05-18T14:32:59Z");
  EXPECT_EQ(detail::read_display_time("2026-05-18 14:32:59:7"), "2026-05-18T14:32:59Z");
  EXPECT_EQ(detail::read_display_time("2026-05-18 1432"), "2026-05-18 1432");
}

// Every layout the file has had, read into threads.
TEST(CommentsRead, AllLayouts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Thread> want;
  };
  std::vector<Case> cases;

  cases.push_back({"task-item layout", kExampleFile, example_threads_read_back()});

  {
    Thread a = thread("c-1", ThreadStatus::kResolved, "Ann", "2026-05-18T14:32:00Z", "Body text.");
    a.resolved_by = "Bo";
    a.resolved_at = "2026-05-18T15:00:00Z";
    Thread b = thread("c-7", ThreadStatus::kOpen, "Cy", "2026-05-18T16:00:00Z", "Second body.");
    // The reply's parent below is not in the text; the reader takes it from the thread whose body
    // the quote follows.
    b.stage = "stg::01-a";
    b.file = "a.md";
    b.replies = {reply("r-9", "c-7", "Bo", "2026-05-18T16:05:00Z", "Reply text.")};
    cases.push_back({"plain layout, ids on their own lines", kPlainFile, {a, b}});
  }
  // A valid id is not enough in this layout: without the status line the section is no thread, and
  // nothing is read from it.
  cases.push_back({"plain header without status line is rejected",
                   "**Ann** · 2026-05-18 14:32 <!-- c-1 -->\nBody right away.\n",
                   {}});
  {
    // The seconds, 05, survive here because the legacy document stores the full time instead of a
    // header's minute.
    Thread a = thread("c-10", ThreadStatus::kOpen, "Ann", "2026-05-18T14:32:05Z", "Legacy body\n\nwith two paragraphs");
    a.stage = "stg::01-a";
    // An unquoted time stamp reads as a YAML date-time and comes back in ISO form.
    a.replies = {reply("r-11", "c-10", "Bo", "2026-05-18T14:40:00Z", "Reply body")};
    cases.push_back({"legacy documents; orphan reply and unknown status skipped", kLegacyFile, {a}});
  }
  {
    // Without an id comment the id comes from the shown minute, 14:32 giving c-20260518143200. The
    // second thread of the same minute gets `-2`, so that an operation can still name one of them.
    // In the reply, a bare `>` stands for a blank line.
    Thread a = thread("c-20260518143200", ThreadStatus::kResolved, "Ann", "2026-05-18T14:32:00Z", "First.");
    Thread b = thread("c-20260518143200-2", ThreadStatus::kOpen, "Ann", "2026-05-18T14:32:00Z", "Second.");
    b.replies = {reply("r-20260518143300", b.id, "Bo", "2026-05-18T14:33:00Z", "Hi\n\nthere")};
    cases.push_back({"ids derived from the created time, kept apart within a minute",
                     "- [X] **Ann** · 2026-05-18 14:32\n\nFirst.\n\n---\n\n"
                     "- [ ] **Ann** · 2026-05-18 14:32\n\nSecond.\n\n> **Bo** · 2026-05-18 14:33\n> Hi\n>\n> there\n",
                     {a, b}});
  }
  // One leading backslash is taken off a protected line: `\---` becomes `---` and `\\---` becomes
  // `\---`. The quote without a reply header is left out of the body, but the blank lines on both
  // sides of it stay, hence the two empty lines before the tail.
  cases.push_back({"escaped body lines, a quote that is no reply, body after it",
                   "- [ ] **Ann** · 2026-05-18 14:32 <!-- c-2 -->\n\n"
                   "Line one\n\\---\n\\> not a reply\n\\\\---\n\n> just a quote\n> more\n\ntail line\n",
                   {thread("c-2", ThreadStatus::kOpen, "Ann", "2026-05-18T14:32:00Z",
                           "Line one\n---\n> not a reply\n\\---\n\n\ntail line")}});
  // Each section between separators is judged by itself, so free text before the thread and a
  // broken header after it do not affect it.
  cases.push_back({"notes that are not a thread beside one that is",
                   "Some notes a person wrote.\n\n---\n\n- [ ] **Ann** · 2026-05-18 14:32 <!-- c-3 -->\n\nBody.\n"
                   "\n---\n\n- [ ] **Broken header\n\nlost?\n",
                   {thread("c-3", ThreadStatus::kOpen, "Ann", "2026-05-18T14:32:00Z", "Body.")}});
  {
    // Wide spaces, commas in names, seconds, and the last comma of the line
    // ending the resolver's name; a name left empty needs two blanks before
    // its comma, or the header is no header.
    Thread a = thread("c-5", ThreadStatus::kResolved, "Ann, Jr.", "2026-05-18T14:32:05Z", "Body.");
    a.file = "a.md";
    // The name is split from the time at the last comma, so "Lee, Writer" stays whole.
    a.resolved_by = "Lee, Writer";
    a.resolved_at = "2026-05-19T09:00:00Z";
    Thread b = thread("c-6", ThreadStatus::kResolved, "Ann", "2026-05-18T14:32:00Z", "Two.");
    // Empty but present, which is not the same as nullopt: the header does have a resolved part,
    // only without a name. The c-7 header has a single blank before the comma, so it is not read
    // and is missing from the expected list.
    b.resolved_by = "";
    b.resolved_at = "2026-05-19T09:00:00Z";
    cases.push_back({"headers as typed by hand",
                     "- [x]\u3000**Ann, Jr.** \u00b7  2026-05-18 14:32:05 \u00b7 file: `a.md` \u00b7 resolved by  Lee, "
                     "Writer ,  2026-05-19 09:00  <!-- c-5 -->\n\nBody.\n\n---\n\n"
                     "- [x] **Ann** \u00b7 2026-05-18 14:32 \u00b7 resolved by  , 2026-05-19 09:00 <!-- c-6 -->\n\nTwo.\n"
                     "\n---\n\n"
                     "- [x] **Ann** \u00b7 2026-05-18 14:32 \u00b7 resolved by , 2026-05-19 09:00 <!-- c-7 -->\n\nThree.\n",
                     {a, b}});
  }
  cases.push_back({"blank and CRLF text", "\r\n  \r\n", {}});
  {
    // The body is expected with plain line feeds, so CRLF must be turned into LF throughout and
    // not just at the header.
    Thread a = thread("c-4", ThreadStatus::kOpen, "Ann", "2026-05-18T14:32:00Z", "Windows\nlines");
    cases.push_back({"CRLF line breaks", "- [ ] **Ann** · 2026-05-18 14:32 <!-- c-4 -->\r\n\r\nWindows\r\nlines\r\n", {a}});
  }

  std::string sink;
  // The log holds a pointer to this local string, so the capture has to be ended with nullptr
  // before the function returns.
  log::detail::capture_to(&sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::parse_comments(c.text), c.want);
    // A new folder for each case makes sure that the first read finds no file, and that the second
    // sees only this case's text.
    TempDir dir;
    EXPECT_TRUE(read_comments(dir.path()).empty());  // no file: no threads
    write_text(dir / "comments.md", c.text);
    EXPECT_EQ(read_comments(dir.path()), c.want);
  }
  log::detail::capture_to(nullptr);
}

// The id comment in a task header, in its current and older forms. Text that
// is not an id comment stays in the header and makes it unreadable.
TEST(CommentsRead, IdCommentForms) {
  // A null `id` means that the whole section must be rejected, which differs from an absent id
  // comment, where the id is derived from the time.
  struct Row {
    const char* comment;
    std::optional<std::string> id;  // nothing: the section is not a thread
  };
  // An id ends at the first `-->` that leaves it at least one character after its prefix.
  // `c-a--->` therefore yields `c-a-`, while in `c--->` nothing is left after `c-`. Of two
  // comments the first wins, and a thread may carry an `r-` id.
  const Row rows[] = {
      {"<!-- c-1 -->", "c-1"},
      {"<!--c-1-->", "c-1"},
      {"<!-- id: c-1 -->", "c-1"},
      {"<!--id:c-1\t-->", "c-1"},
      {"<!-- r-9 -->", "r-9"},
      {"<!-- c-a--->", "c-a-"},  // the shortest id before a `-->`
      {"<!-- c-1 --> <!-- c-2 -->", "c-1"},
      {"<!-- c-20260518143205412-9f3a61c2 -->", "c-20260518143205412-9f3a61c2"},
      {"", "c-20260518143200"},
      {"<!-- c--->", std::nullopt},  // an id needs a character after `c-`
      {"<!-- x-1 -->", std::nullopt},
      {"<!-- c-1", std::nullopt},
      {"<!-- c-1 2 -->", std::nullopt},
  };
  std::string sink;
  log::detail::capture_to(&sink);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.comment);
    // The comment is placed right after the time, so text that is not taken as an id remains in
    // the header and spoils it.
    auto threads = detail::parse_comments(std::string("- [ ] **Ann** · 2026-05-18 14:32 ") + r.comment + "\n\nBody.\n");
    if (!r.id) {
      EXPECT_TRUE(threads.empty());
      continue;
    }
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].id, *r.id);
    EXPECT_EQ(threads[0].author, "Ann");
  }
  log::detail::capture_to(nullptr);
}

// The first change of a file rewrites it in the task-item layout, keeping
// whatever did not read as a thread in its place.
TEST(CommentsRewrite, EachLayoutOnItsFirstChange) {
  TempDir dir;
  fs::path file = dir / "comments.md";
  std::string sink;
  log::detail::capture_to(&sink);

  write_text(file, kExampleFile);
  // The thread is the last in the file and the file is already in the current layout, so the
  // result is the old text plus the reply. The body is trimmed, and the id comes from the returned
  // reply because its end is random.
  Reply r = add_reply(dir.path(), "c-20260518144502021-5c8e2a70", "  Fixed.\n", "Ann", at(2026, 5, 19, 8, 1, 2));
  EXPECT_EQ(read_text(file), std::string(kExampleFile) + "\n> **Ann** · 2026-05-19 08:01 <!-- " + r.id + " -->\n> Fixed.\n");

  write_text(file, kPlainFile);
  // Changing one thread rewrites the whole file: c-7 was not touched but moves to the new layout
  // as well. Reopening c-1 also drops Bo and the resolved time.
  set_status(dir.path(), "c-1", ThreadStatus::kOpen, "Eve", at(2026, 5, 19, 9, 0));
  EXPECT_EQ(read_text(file),
            "- [ ] **Ann** · 2026-05-18 14:32 <!-- c-1 -->\n\nBody text.\n\n---\n\n"
            "- [ ] **Cy** · 2026-05-18 16:00 · stage: `stg::01-a` · file: `a.md` <!-- c-7 -->\n\nSecond body.\n\n"
            "> **Bo** · 2026-05-18 16:05 <!-- r-9 -->\n> Reply text.\n");

  write_text(file, kLegacyFile);
  // The 30 seconds are lost in the header, as the read-back below shows. The orphan reply and the
  // `pending` comment are written back word for word as sections of their own, after the thread.
  set_status(dir.path(), "c-10", ThreadStatus::kResolved, "Eve", at(2026, 5, 19, 9, 0, 30));
  EXPECT_EQ(read_text(file),
            "- [x] **Ann** · 2026-05-18 14:32 · stage: `stg::01-a` · resolved by Eve, 2026-05-19 09:00 <!-- c-10 -->\n"
            "\nLegacy body\n\nwith two paragraphs\n\n> **Bo** · 2026-05-18 14:40 <!-- r-11 -->\n> Reply body\n"
            "\n---\n\n"
            "---\nkind: reply\nid: r-12\nparent: c-99\nauthor: Cy\ncreated: '2026-05-18T14:41:00Z'\n---\nOrphan reply\n"
            "\n---\n\n"
            "---\nkind: comment\nid: c-13\nauthor: Dee\ncreated: '2026-05-18T15:00:00Z'\nstatus: pending\n---\n"
            "Unknown status\n");
  Thread resolved = read_comments(dir.path()).at(0);
  EXPECT_EQ(resolved.resolved_at, "2026-05-19T09:00:00Z");
  EXPECT_EQ(resolved.replies.size(), 1u);

  // Text that is not a thread stays where it was; a quote that is not a
  // reply stays with its thread.
  write_text(file,
             "Notes first.\n\n---\n\n- [ ] **Ann** · 2026-05-18 14:32 <!-- c-3 -->\n\nBody.\n\n> a quote\n\n"
             "---\n\nNotes last.\n");
  // With an empty resolver only the box changes; the header gets no resolved part even though a
  // time was passed.
  set_status(dir.path(), "c-3", ThreadStatus::kResolved, "", at(2026, 5, 19, 9, 0));
  EXPECT_EQ(read_text(file),
            "Notes first.\n\n---\n\n- [x] **Ann** · 2026-05-18 14:32 <!-- c-3 -->\n\nBody.\n\n> a quote\n\n"
            "---\n\nNotes last.\n");
  // Deleting takes the thread's quote and one separator along, so the notes before and after end
  // up with a single `---` between them.
  delete_thread(dir.path(), "c-3");
  EXPECT_EQ(read_text(file), "Notes first.\n\n---\n\nNotes last.\n");
  log::detail::capture_to(nullptr);
}

TEST(CommentsOperations, LifecycleOfTheFile) {
  TempDir dir;
  fs::path file = dir / "comments.md";

  // The id joins the time to the millisecond, 20260518143205412, and eight hex digits, and the
  // pattern below checks both. The body loses its outer white space, and the empty file name
  // counts as no file.
  Thread t = add_thread(dir.path(), "\n  First thought.\n\n", "Dana", "stg::01-a", "", at(2026, 5, 18, 14, 32, 5, 412000));
  EXPECT_TRUE(Regex("^c-20260518143205412-[0-9a-f]{8}$").search(t.id)) << t.id;
  EXPECT_EQ(t.created, "2026-05-18T14:32:05Z");  // the returned thread keeps its seconds
  EXPECT_EQ(t.body, "First thought.");
  EXPECT_EQ(t.file, std::nullopt);
  EXPECT_EQ(read_text(file),
            "- [ ] **Dana** · 2026-05-18 14:32 · stage: `stg::01-a` <!-- " + t.id + " -->\n\nFirst thought.\n");

  // A time with a zone is converted to UTC; one without counts as UTC.
  Reply r = add_reply(dir.path(), t.id, "Ok", "Lee", at(2026, 5, 18, 16, 40, 0, 0, 120));
  // 16:40 with an offset of 120 minutes is 14:40 UTC, and the id uses the converted time, followed
  // by 000 for the milliseconds.
  EXPECT_TRUE(Regex("^r-20260518144000000-[0-9a-f]{8}$").search(r.id)) << r.id;
  EXPECT_EQ(r.parent, t.id);
  Thread naive = add_thread(dir.path(), "Second", "Lee", std::nullopt, "b.md", at(2026, 5, 18, 14, 50, 0, 0, std::nullopt));
  EXPECT_EQ(naive.created, "2026-05-18T14:50:00Z");

  // The returned thread still has the 41 seconds, which the file does not keep.
  Thread done = set_status(dir.path(), t.id, ThreadStatus::kResolved, "Lee", at(2026, 5, 18, 15, 0, 41));
  EXPECT_EQ(done.resolved_at, "2026-05-18T15:00:41Z");
  EXPECT_EQ(done.resolved_by, "Lee");
  // Resolving a resolved thread is no error; it replaces both the name and the time.
  done = set_status(dir.path(), t.id, ThreadStatus::kResolved, "Ann", at(2026, 5, 18, 15, 10));  // renewed
  EXPECT_EQ(done.resolved_by, "Ann");
  auto threads = read_comments(dir.path());
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].resolved_at, "2026-05-18T15:10:00Z");
  // Changing the status twice must have left the reply alone, including its converted time.
  EXPECT_EQ(threads[0].replies, std::vector<Reply>{reply(r.id, t.id, "Lee", "2026-05-18T14:40:00Z", "Ok")});

  // Resolver and time are cleared together, as an open thread may have neither.
  Thread reopened = set_status(dir.path(), t.id, ThreadStatus::kOpen, "Ann");
  EXPECT_EQ(reopened.resolved_at, std::nullopt);
  EXPECT_EQ(reopened.resolved_by, std::nullopt);
  EXPECT_EQ(read_comments(dir.path())[0].status, ThreadStatus::kOpen);

  // Resolving without a resolver writes no resolved-by part; the thread
  // reads back resolved with neither value.
  set_status(dir.path(), naive.id, ThreadStatus::kResolved, "", at(2026, 5, 18, 15, 0));
  EXPECT_NE(read_text(file).find("- [x] **Lee** · 2026-05-18 14:50 · file: `b.md` <!-- " + naive.id + " -->"),
            std::string::npos);
  // Index 1 is this thread because the file keeps the order of creation.
  Thread back = read_comments(dir.path())[1];
  EXPECT_EQ(back.status, ThreadStatus::kResolved);
  EXPECT_EQ(back.resolved_by, std::nullopt);
  EXPECT_EQ(back.resolved_at, std::nullopt);

  // A body line `---` cannot split the file.
  Thread dashes = add_thread(dir.path(), "above\n---\nbelow", "Ann");
  // The writer puts a backslash before the line and the reader takes it off again, so the body
  // comes back unchanged while the file still splits into three threads.
  EXPECT_NE(read_text(file).find("above\n\\---\nbelow"), std::string::npos);
  threads = read_comments(dir.path());
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[2].body, "above\n---\nbelow");

  // Deletes in an order that leaves the first thread for last, so the file must outlive two
  // deletions and vanish with the third.
  delete_thread(dir.path(), dashes.id);
  delete_thread(dir.path(), naive.id);
  EXPECT_TRUE(fs::exists(file));
  delete_thread(dir.path(), t.id);
  EXPECT_FALSE(fs::exists(file));  // the last thread takes the file with it
  delete_thread(dir.path(), t.id);  // nothing there: still fine
  // No temporary or other helper file may remain once the comments file is gone.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CommentsOperations, RefusalsLeaveTheFolderByteForByte) {
  TempDir dir;
  write_text(dir / "comments.md", kExampleFile);
  // An existing id, so that the blank reply is refused for its body and not for an unknown thread.
  const std::string known = "c-20260518143205412-9f3a61c2";
  struct Refusal {
    const char* name;
    // The operations are stored and run one by one in the loop, so each is measured against a
    // snapshot taken right before it.
    std::function<void()> op;
    std::string message;  // empty: no error expected
  };
  const fs::path p = dir.path();
  // Stage and file stand between backticks on one header line, so a backtick or line break in them
  // would break the header. The message shows the line break escaped, as `\n`. Deleting an unknown
  // thread is allowed, but it must not rewrite the file either.
  std::vector<Refusal> refusals = {
      {"blank thread body", [&] { add_thread(p, " \n\t ", "Ann"); }, "comment body is empty"},
      {"blank reply body", [&] { add_reply(p, known, "\n\n", "Ann"); }, "reply body is empty"},
      {"reply to unknown thread", [&] { add_reply(p, "c-404", "hi", "Ann"); }, "comment thread 'c-404' not found"},
      {"status of unknown thread", [&] { set_status(p, "c-404", ThreadStatus::kResolved, "Ann"); },
       "comment thread 'c-404' not found"},
      {"stage with a backtick", [&] { add_thread(p, "hi", "Ann", "stg::`x`"); },
       "comment stage 'stg::`x`' cannot hold a backtick, a line break or an id comment"},
      {"file with a line break", [&] { add_thread(p, "hi", "Ann", std::nullopt, "a\nb.md"); },
       "comment file 'a\\nb.md' cannot hold a backtick, a line break or an id comment"},
      {"delete unknown thread", [&] { delete_thread(p, "c-404"); }, ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto before = snapshot(p);
    if (r.message.empty()) {
      r.op();
    } else {
      // Two error types are expected, one for bad input and one for a missing thread; another type
      // would escape and fail the test.
      try {
        r.op();
        ADD_FAILURE() << "no error";
      } catch (const ValidationError& e) {
        EXPECT_EQ(e.what(), r.message);
      } catch (const MissingEntryError& e) {
        EXPECT_EQ(e.what(), r.message);
      }
    }
    EXPECT_EQ(snapshot(p), before);
  }
}

// Names and values the header grammar cannot carry are written so that the
// thread still reads back.
TEST(CommentsOperations, AwkwardNamesKeepTheThreadReadable) {
  // The name loses its asterisks and its id comment, and the line break becomes a blank, giving
  // "Bold Name". Left in, c-evil would stand before the real id, and the first id comment in a
  // header wins. A name of asterisks alone ends up empty, and the thread must still be readable.
  TempDir dir;
  Thread t = add_thread(dir.path(), "body", "**Bold**\nName <!-- c-evil -->", std::nullopt, std::nullopt,
                        at(2026, 5, 18, 14, 32));
  set_status(dir.path(), t.id, ThreadStatus::kResolved, "Multi\nLine", at(2026, 5, 18, 15, 0));
  Thread nameless = add_thread(dir.path(), "body", "***", std::nullopt, std::nullopt, at(2026, 5, 18, 14, 33));
  auto threads = read_comments(dir.path());
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].id, t.id);
  EXPECT_EQ(threads[0].author, "Bold Name");
  EXPECT_EQ(threads[0].resolved_by, "Multi Line");
  EXPECT_EQ(threads[1].id, nameless.id);
  EXPECT_EQ(threads[1].author, "");
}

// ---------------------------------------------------------------------------
// Properties.

struct Gen {
  // Seeded with a fixed number, so a failing round comes back on the next run. The sequence may
  // differ between standard libraries and compilers, because neither the distribution nor the
  // order in which arguments are evaluated is fixed.
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  // Returns 0 to n - 1. `n` must be at least 1, since n - 1 would wrap around for 0; callers with
  // a size that may be zero add one or check first.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  bool coin() { return below(2) == 0; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }
};

// Names with the characters the header itself uses: the ` · ` between its parts, the comma before
// the resolved time, and backticks.
const std::vector<std::string> kNames = {"Dana Reviewer", "Lee", "Zoë Ünicode", "李雷", "O'Brien, Jr.", "a · b",
                                        "x_y `z`"};
// No backticks here, as they are refused in a stage. " padded " checks that blanks within the
// backticks are kept.
const std::vector<std::string> kStages = {"stg::02-draft-spec", "stg::x y", "stg::ü", " padded "};
const std::vector<std::string> kFiles = {"02-draft.md", "notes (v2).md", "ö.md", "a · b.md"};
// Lines a thread body may hold: separators, quote marks, escapes, code,
// things that look like headers or ids, white space.
const std::vector<std::string> kBodyLines = {
    "---", "--- ", "---\t", "\\---", "\\\\---", "> quoted", ">", ">>", "\\> typed escape", "```", "`code` here",
    "ünïcødé 漢字 🙂", "", "", "   ", "- [ ] **Fake** · 2026-01-01 10:00", "**Fake** · 2026-01-01 10:00",
    "<!-- c-1 -->", "trailing blanks   ", "  leading blanks", "plain words", "#", "* item", "\u00a0nbsp"};
// Reply bodies lose trailing blanks and id comments by the reading rules, so
// their lines hold neither.
const std::vector<std::string> kReplyLines = {"---",   "> nested", ">",          "\\---",    "```",  "ünï 漢字 🙂", "",
                                              "",      "  indented", "plain",    "- [x] no", "**B** · 2026-01-01 10:00"};

// Joins one to six lines and trims the result, because add_thread and add_reply trim bodies too
// and the comparison is exact. A blank body would be refused, so "x" takes its place.
std::string lines_body(Gen& g, const std::vector<std::string>& pool) {
  std::vector<std::string> lines;
  size_t n = 1 + g.below(6);
  for (size_t i = 0; i < n; ++i) lines.push_back(g.pick(pool));
  std::string body(strip(join(lines, "\n")));
  return body.empty() ? "x" : body;
}

// Seconds are fixed at 00 because the header cannot show them, and days end at 28 so that each
// month has them.
std::string minute_time(Gen& g) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-%02zu-%02zuT%02zu:%02zu:00Z", 1 + g.below(12), 1 + g.below(28), g.below(24),
                g.below(60));
  return buf;
}

Thread random_thread(Gen& g, int n) {
  // `n` varies the time in the id: 61 gives second 1 and 61000 microseconds. Threads of one round
  // share `n`, so only the random end of the id tells them apart.
  Thread t = thread(detail::new_comment_id('c', at(2026, 5, 18, 14, 0, n % 60, n * 1000 % 1000000)),
                    ThreadStatus::kOpen, g.pick(kNames), minute_time(g), lines_body(g, kBodyLines));
  if (g.coin()) t.stage = g.pick(kStages);
  if (g.coin()) t.file = g.pick(kFiles);
  if (g.coin()) {
    t.status = ThreadStatus::kResolved;
    // Resolver and time are set together or not at all, since a header has one part for both. A
    // resolved thread with neither is valid as well.
    if (g.coin()) {
      t.resolved_by = g.pick(kNames);
      t.resolved_at = minute_time(g);
    }
  }
  // Gives zero to three replies; the count is drawn once, when the loop starts.
  for (size_t r = g.below(4); r > 0; --r)
    t.replies.push_back(reply(detail::new_comment_id('r', at(2026, 5, 18, 15, 0)), t.id, g.pick(kNames), minute_time(g),
                              lines_body(g, kReplyLines)));
  return t;
}

// Bodies full of separators, quote marks and fake headers have to come back exactly, which shows
// that the escaping loses nothing. The whole text is in the trace, so a failure can be studied
// without running the round again.
TEST(CommentsProperty, WriteThenReadGivesBackTheThreads) {
  Gen g(4242);
  for (int round = 0; round < 400; ++round) {
    std::vector<Thread> threads;
    for (size_t n = g.below(5); n > 0; --n) threads.push_back(random_thread(g, round));
    std::string text = detail::format_comments(threads);
    SCOPED_TRACE("round " + std::to_string(round) + "\n" + text);
    ASSERT_EQ(detail::parse_comments(text), threads);
  }
}

// Random operations against a model of the thread list; the file must read
// back as the model after every step, and refused steps change nothing.
TEST(CommentsProperty, OperationsMatchAModel) {
  Gen g(77);
  TempDir dir;
  const fs::path p = dir.path();
  std::vector<Thread> model;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Built without seconds, so that the thread an operation returns equals the one read from the
    // file and can go into the model directly.
    DateTime now = at(2026, 6, 1 + g.below(28), g.below(24), g.below(60));
    // With threads present, four steps in five aim at a real one; the others, and all steps on an
    // empty model, use an id that does not exist.
    bool known = !model.empty() && g.below(5) != 0;
    std::string id = known ? model[g.below(model.size())].id : "c-unknown";
    // Returns an iterator into the model, which may be dereferenced only when `known` is true, as
    // the branches below ensure.
    auto find = [&](const std::string& want) {
      return std::find_if(model.begin(), model.end(), [&](const Thread& t) { return t.id == want; });
    };
    switch (g.below(4)) {
      case 0: {
        std::optional<std::string> stage, file;
        if (g.coin()) stage = g.pick(kStages);
        if (g.coin()) file = g.pick(kFiles);
        model.push_back(add_thread(p, lines_body(g, kBodyLines), g.pick(kNames), stage, file, now));
        break;
      }
      case 1:
        if (known) {
          find(id)->replies.push_back(add_reply(p, id, lines_body(g, kReplyLines), g.pick(kNames), now));
        } else {
          auto before = snapshot(p);
          // This also runs while there is no comments file, and the snapshot then shows that the
          // refusal did not create one.
          EXPECT_THROW(add_reply(p, id, "hi", "Ann", now), MissingEntryError);
          EXPECT_EQ(snapshot(p), before);
        }
        break;
      case 2:
        if (known) {
          *find(id) = set_status(p, id, g.coin() ? ThreadStatus::kResolved : ThreadStatus::kOpen, g.pick(kNames), now);
        } else {
          auto before = snapshot(p);
          EXPECT_THROW(set_status(p, id, ThreadStatus::kResolved, "Ann", now), MissingEntryError);
          EXPECT_EQ(snapshot(p), before);
        }
        break;
      default:
        // Known and unknown ids take the same route: for an unknown one the file stays as it is,
        // and erase_if finds nothing to remove.
        delete_thread(p, id);
        std::erase_if(model, [&](const Thread& t) { return t.id == id; });
    }
    // Checked after every step, so a difference is reported at the operation that caused it and
    // not at a later one.
    ASSERT_EQ(read_comments(p), model);
    EXPECT_EQ(fs::exists(p / "comments.md"), !model.empty());
  }
}

// Tests the shape alone, not the ranges, so month 13 would pass. That is enough to tell whether
// the header can show the time and give it back.
bool is_iso_second(const std::string& s) {
  static const Regex re("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");
  return bool(re.search(s));
}

// Random and mutated files never break the reader; what it reads keeps the
// thread invariants, a rewrite carries every thread it can show, and from
// then on writing and reading give back the same threads.
TEST(CommentsProperty, RandomAndMutatedFilesReadSafely) {
  // Fragments of all the layouts, along with unfinished comment marks, a CRLF and the byte 0xff,
  // which is not valid UTF-8.
  const std::vector<std::string> pieces = {
      "---", "\n", "\n\n", "- [ ] ", "- [x] ", "**", "Ann", " · ", "2026-05-18 14:32", "stage: `s`", "file: `f`",
      "resolved by Bo, 2026-05-18 15:00", "<!-- c-1 -->", "<!-- id: r-2 -->", "<!--", "-->", "> ", ">", "\\---",
      "kind: comment\n", "kind: reply\n", "id: c-1\n", "parent: c-1\n", "author: A\n", "created: x\n",
      "status: open\n", "- [ ] resolved", "ü", "\xff", "\r\n", "`", "*", " "};
  std::vector<std::string> seeds = {kExampleFile, kPlainFile, kLegacyFile};
  Gen g(9001);
  std::string sink;
  log::detail::capture_to(&sink);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Even rounds string together up to 29 fragments; odd rounds take one of the three sample
    // files and make one to five edits.
    if (round % 2 == 0) {
      for (size_t n = g.below(30); n > 0; --n) text += g.pick(pieces);
    } else {
      text = g.pick(seeds);
      for (size_t e = 1 + g.below(5); e > 0; --e) {
        // May equal the size, which is a valid place to insert but not to erase or overwrite,
        // hence the checks below. Adding one also keeps below() from getting 0 when the edits have
        // emptied the text.
        size_t at_ = g.below(text.size() + 1);
        switch (g.below(3)) {
          case 0: text.insert(at_, g.pick(pieces)); break;
          case 1: if (at_ < text.size()) text.erase(at_, 1 + g.below(8)); break;
          default: if (at_ < text.size()) text[at_] = static_cast<char>(g.below(256));
        }
      }
    }
    // The text may hold broken UTF-8 and line breaks, so it is made valid and quoted before it
    // goes into the trace.
    SCOPED_TRACE("round " + std::to_string(round) + ": " + quote_literal(to_valid_utf8(text)));
    std::vector<Thread> first = detail::parse_comments(text);
    std::set<std::string> ids;
    // Whatever the input, a thread has an id, an open one has neither resolver nor resolved time,
    // and its replies name it as their parent.
    for (const Thread& t : first) {
      EXPECT_FALSE(t.id.empty());
      EXPECT_TRUE(t.status == ThreadStatus::kResolved || (!t.resolved_by && !t.resolved_at));
      for (const Reply& r : t.replies) EXPECT_EQ(r.parent, t.id);
    }
    // The first rewrite may still lose detail, so it is compared by count alone; the exact
    // comparison begins with `second`, which was read from text this module wrote.
    std::string once = detail::format_comments(first);
    std::vector<Thread> second = detail::parse_comments(once);
    // Threads whose created time came from a legacy document in a form the
    // header cannot show are the only ones a rewrite may not carry.
    if (std::all_of(first.begin(), first.end(), [](const Thread& t) { return is_iso_second(t.created); })) {
      EXPECT_EQ(second.size(), first.size());
    }
    // What this module wrote reads back as the threads it wrote.
    EXPECT_EQ(detail::parse_comments(detail::format_comments(second)), second);
  }
  log::detail::capture_to(nullptr);
}

// Many `<!--` openers without a closing `-->` on one huge line, and a huge
// file, are read in linear time (a backtracking scan would take minutes).
TEST(CommentsProperty, HostileLinesStayFast) {
  // The text is about 1.3 million characters: a run of `x`, 100,000 openers of seven characters
  // each, blanks, and a quote line of 300,000 asterisks. A scan that looked for `-->` again from
  // each opener would go over the rest of the line every time.
  std::string text = "- [ ] **Ann** · 2026-05-18 14:32 " + std::string(200000, 'x');
  for (int i = 0; i < 100000; ++i) text += "<!--c-x";
  text += std::string(100000, ' ') + "\n\nbody\n\n> " + std::string(300000, '*') + "\n";
  std::string sink;
  log::detail::capture_to(&sink);
  auto t0 = std::chrono::steady_clock::now();
  auto threads = detail::parse_comments(text);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log::detail::capture_to(nullptr);
  // Three seconds leave ample room for a slow machine while still failing when the time grows with
  // the square of the length.
  EXPECT_LT(secs, 3.0);
  // The long run after the time is neither a header part nor a closed id comment, so the header
  // cannot be read and the section is no thread.
  EXPECT_TRUE(threads.empty());
}

}  // namespace
}  // namespace nalto
