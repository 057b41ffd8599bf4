// Search: words and queries, and the index against the scanner that reads
// every file (the oracle), over a generated vault with planted words, before
// and after other programs edit it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/vault.h"
#include "search/corpus.h"
#include "search/fold.h"
#include "search/query.h"
#include "search/results.h"
#include "search/search_index.h"
#include "support/faulty_vault.h"
#include "support/temp_dir.h"

namespace nalto::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nalto::testing::FakeClock;
using nalto::testing::TempDir;
using nalto::testing::write_text;

}  // namespace

// Hits as the failure messages show them.
void PrintTo(const Hit& hit, std::ostream* os) {
  *os << hit.kind << " " << hit.path << "#" << hit.ordinal << (hit.title_hit ? " title" : "") << " @" << hit.time;
}

namespace {

// fold_words returns the folded words joined by single spaces, so a row checks the splitting and
// the folding at once. Hyphens, underscores, dashes, emoji and an invalid byte all separate words.
// Some letters fold to two, as ß to "ss" and œ to "oe", so a folded word can differ in length from
// its source.
TEST(FoldTest, WordsFoldCaseAndLatinAccents) {
  const struct {
    std::string text;
    std::string folded;
  } cases[] = {
      {"Résumé RESUME resume", "resume resume resume"},
      {"Straße STRASSE", "strasse strasse"},
      {"Œuvre Ærø", "oeuvre aero"},
      {"Łódź Čapek Ğ", "lodz capek g"},
      {"Cafe\xcc\x81 naïve", "cafe naive"},  // a combining acute accent
      {"a \xcc\x87 b", "a b"},                  // a mark with no letter is no word
      {"Café-Müller & Partners", "cafe muller partners"},
      {"data_processing, addendum.", "data processing addendum"},
      {"ΑΘΗΝΑ Москва", "αθηνα москва"},
      {"emoji 😀 between", "emoji between"},
      {"“quoted” — dash · dot", "quoted dash dot"},
      {"bad \xff byte", "bad byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_words(c.text), c.folded) << c.text;
}

// Offsets and lengths count bytes of the original text, not of the folded word. "à" takes two
// bytes, so the pairs here are (0, 2) and (3, 7), while the folded "muller" has six letters. A
// snippet cut by folded lengths would end in the wrong place.
TEST(FoldTest, WordOffsetsPointIntoTheText) {
  const std::string text = "à Müller";
  std::vector<std::string> words;
  for_each_word(text, [&](size_t offset, size_t length, std::string_view) { words.push_back(text.substr(offset, length)); });
  EXPECT_EQ(words, (std::vector<std::string>{"à", "Müller"}));
}

// A run without separators is cut at 64 and the rest is kept: 64 + 64 + 22 = 150, so no part of a
// long run drops out.
TEST(FoldTest, OverlongWordsAreCutIntoPieces) {
  const std::string text(150, 'x');
  std::vector<size_t> lengths;
  for_each_word(text, [&](size_t, size_t length, std::string_view) { lengths.push_back(length); });
  EXPECT_EQ(lengths, (std::vector<size_t>{64, 64, 22}));
}

// Builds a term of one word. With `prefix` set, longer words that begin with it match too.
QueryTerm word(std::string w, bool prefix = false) { return QueryTerm{{std::move(w)}, prefix}; }

// The last word is a prefix while the text ends right after it: "acme labs" leaves "labs" open,
// and the trailing space in "acme labs " closes it. A closing quote closes a phrase in the same
// way, and an unclosed quote leaves the phrase's last word open. Words joined by a hyphen become a
// phrase, so "data-processing" needs both words side by side.
TEST(QueryTest, ParsesWordsPhrasesAndTheTypedPrefix) {
  const struct {
    std::string text;
    std::vector<QueryTerm> terms;
  } cases[] = {
      {"acme", {word("acme", true)}},
      {"Acme LABS", {word("acme"), word("labs", true)}},
      {"acme labs ", {word("acme"), word("labs")}},
      {"\"Payment Terms\"", {QueryTerm{{"payment", "terms"}, false}}},
      {"\"payment ter", {QueryTerm{{"payment", "ter"}, true}}},
      {"data-processing add", {QueryTerm{{"data", "processing"}, false}, word("add", true)}},
      {"résumé \"Café Müller\" q", {word("resume"), QueryTerm{{"cafe", "muller"}, false}, word("q", true)}},
      {"-- acme", {word("acme", true)}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.text).terms, c.terms) << c.text;
}

// Length is judged on the typed text, spaces included: 101 + 50 + 50 makes 201 characters although
// the two words hold 151. The word limit is tested one past its edge, with the 17 letters from a
// to q.
TEST(QueryTest, RefusesEmptyAndOverlongQueries) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "Type a word to search."},
      {"   ", "Type a word to search."},
      {"\"\" -- ·", "Type a word to search."},
      {"\xCC\x87 \"\xCC\x81\xCC\x88\"", "Type a word to search."},  // combining marks alone fold to nothing
      {std::string(201, 'a'), "The search is too long: at most 200 characters."},
      {std::string(101, 'a') + std::string(50, ' ') + std::string(50, 'b'), "The search is too long: at most 200 characters."},
      {"bad \xff", "The search is too long: at most 200 characters."},
      {"a b c d e f g h i j k l m n o p q", "Too many words: a search takes at most 16."},
  };
  for (const auto& c : cases) {
    try {
      parse_query(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SearchQueryError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // 200 characters, accents counted as one each, pass.
  EXPECT_NO_THROW(parse_query(std::string(100, 'a') + " " + [] {
    // Adds 99 accented letters to the 100 plain ones and the space, which makes 200 characters but
    // 299 bytes. A limit counted in bytes would refuse this query.
    std::string s;
    for (int i = 0; i < 99; ++i) s += "é";
    return s;
  }()));
}

// A vault of projects and workflows written from a seeded generator: prose
// from a small vocabulary, with planted words and phrases in every kind of
// file (accented, in capitals, as part of longer words).
class GeneratedVault {
 public:
  // The default seed is a constant, so a failing query can be run again on the same text. All
  // files draw from one generator in the order they are written, so one more prose() call changes
  // the words in whatever is written after it.
  explicit GeneratedVault(int projects, unsigned seed = 7) : rng_(seed) {
    for (int p = 0; p < projects; ++p) write_project(p);
    for (int w = 0; w < 3; ++w) write_workflow(w);
  }
  fs::path root() const { return tmp_ / "vault"; }
  fs::path project(int p) const { return root() / "projects" / slug(p); }
  static std::string slug(int p) { return "client-" + std::to_string(p); }

  // The vocabulary mixes spellings that fold alike ("résumé", "RESUME") with words that share a
  // beginning ("deliver", "delivery", "delivered"), so that queries such as "deliv" and "q" reach
  // several different words.
  std::string prose(int words) {
    static const char* kWords[] = {"the",     "draft",    "review",    "client",  "terms",    "payment",
                                   "glossary", "résumé",  "RESUME",    "Straße",  "naïve",    "Über",
                                   "data",    "processing", "addendum", "deliver", "delivery", "delivered",
                                   "Café",    "Müller",    "invoice",   "quote",   "QUOTA",    "œuvre"};
    std::string out;
    for (int i = 0; i < words; ++i) {
      // The ninth-word rule is tested first, so word 45 gets a full stop and a line feed, not a
      // comma. Text of up to nine words never holds a line feed, and callers that put prose into
      // front matter, a list item or a JSON string depend on that.
      if (i) out += (i % 9 == 0) ? ".\n" : (i % 5 == 0 ? ", " : " ");
      // A plain remainder picks the same word with any standard library, whereas the results of
      // std::uniform_int_distribution differ between implementations.
      out += kWords[rng_() % std::size(kWords)];
    }
    return out;
  }

 private:
  // Writes one project with its searched kinds (index, events, comments, notes, documents, run
  // history) and beside them text that must stay unfound, such as source.docx and the .deleted-
  // folder.
  void write_project(int p) {
    const fs::path dir = project(p);
    // Projects 0, 4 and 8 of the twelve get the accented client name, the others "Acme Labs". The
    // number at the end tells the clients apart.
    write_text(dir / "index.md", "---\nclient: " + std::string(p % 4 == 0 ? "Café Müller GmbH" : "Acme Labs") + " " +
                                     std::to_string(p) + "\nphase: stg::01-intake\nphase_entered: '2025-01-31'\n---\n\n# Acme\n");
    std::string events = "# Events\n\n";
    // The day is a single digit after a literal 0, so this loop can go no further than nine
    // events.
    for (int e = 0; e < 5; ++e) {
      events += "- **2025-02-0" + std::to_string(e + 1) + "T10:00:00Z** · stg::01-intake · Dana · " + prose(6) + "\n";
    }
    write_text(dir / "events.md", events);
    std::string comments;
    for (int t = 0; t < 3; ++t) {
      if (t) comments += "\n---\n\n";
      // Thread ids differ within a project by the day and the last digit, but projects 0 and 10
      // produce the same three ids, so an id names a thread only together with its project. The
      // addendum phrase is planted in the second thread of project 3 alone.
      comments += "- [ ] **Dana Reviewer** · 2025-03-0" + std::to_string(t + 1) + " 10:0" + std::to_string(p % 10) +
                  " · stage: `stg::01-intake` <!-- c-2025030" + std::to_string(t + 1) + "1000" + std::to_string(p % 10) +
                  "0000-0000000" + std::to_string(t) + " -->\n\n" + prose(12) +
                  (p == 3 && t == 1 ? " about the data-processing addendum" : "") + "\n";
      if (t == 2) comments += "\n> **Lee Writer** · 2025-03-04 11:00 <!-- r-20250304110000000-0000000a -->\n> " + prose(5) + "\n";
    }
    write_text(dir / "comments.md", comments);
    // Odd projects start without a notes.md, so a test that writes one for project 1 adds a file
    // and does not replace one.
    if (p % 2 == 0) write_text(dir / "notes.md", prose(30));
    // Project 5 alone mentions Zürich. The word is not in the prose vocabulary, so tests can count
    // on exactly one document holding it.
    write_text(dir / "01-intake.md", "# Intake\n\n" + prose(40) + (p == 5 ? "\nThe Zürich office signed off.\n" : "\n"));
    // The upper-case extension checks that documents are recognised whatever the case of their
    // suffix.
    write_text(dir / "Brief.MD", prose(20));
    write_text(dir / "source.docx", "not searched: planted-unsearched");
    // "Hel" and "lo" are separate token events, so "hello" is found only if the text of
    // neighbouring tokens is joined before it is split into words. The escaped é must be decoded
    // as well, and the line that is not JSON must not cost the rest of the run. The prose stays
    // below ten words, because a raw line feed would break its JSON line.
    write_text(dir / ".history" / "stg::01-intake.jsonl",
               "{\"type\": \"token\", \"text\": \"Hel\"}\n{\"type\": \"token\", \"text\": \"lo r\\u00e9sum\\u00e9 " + prose(3) +
                   "\"}\n{\"type\": \"turn_complete\", \"stop_reason\": \"end_turn\"}\n"
                   "not json\n{\"type\": \"tool_use\", \"tool\": \"Bash\", \"tool_input\": {\"command\": \"grep glossary\"}}\n"
                   "{\"type\": \"tool_result\", \"tool\": \"Bash\", \"ok\": true, \"output\": \"" + prose(4) + "\"}\n");
    // Each project writes this same file again with the same text. Its client must not turn up in
    // a search for "hidden".
    write_text(root() / "projects" / ".deleted-gone-1" / "index.md", "---\nclient: Hidden Résumé\n---\n");
  }

  // The copy under versions/ carries the word "Published", found nowhere else in the vault, so a
  // hit for it would show that old versions are being searched.
  void write_workflow(int w) {
    const fs::path dir = root() / "workflows" / ("flow-" + std::to_string(w));
    write_text(dir / "workflow.md", "---\nid: flow-" + std::to_string(w) + "\nname: Spec translation " + std::to_string(w) +
                                        "\ndescription: " + prose(8) + "\nstages:\n- 01-intake.md\n---\n");
    write_text(dir / "stages" / "01-intake.md",
               "---\nname: Intake " + std::to_string(w) + "\ngoal: " + prose(6) + "\ngate: false\n---\n\n" + prose(50) + "\n");
    write_text(dir / "versions" / "v1" / "workflow.md", "---\nname: Published only\n---\n");
  }

  TempDir tmp_;
  std::mt19937 rng_;
};

// Each query here runs against both the index and the scanner in every comparison. "planted",
// "unsearched" and "hidden" occur in the generated vault only where a search must not look, and
// "nothingatall" is absent until a test writes it.
const char* const kQueries[] = {
    "resume",        "RÉSUMÉ",          "strasse",         "STRASSE deliver", "deliv",
    "del",           "q",               "naive über",      "cafe muller",     "\"Café Müller\"",
    "\"payment terms\"", "\"terms payment", "data-processing addendum", "\"data processing addendum\"",
    "zurich",        "zür",             "glossary grep",   "hello",           "acme labs 1",
    "planted",       "unsearched",      "hidden",          "intake",          "oeuvre",
    "spec translation", "client-3",     "nothingatall",    "\"the the the\"", "review draft the",
};

// Gives each test its own generated vault and a clock that it moves by hand. The vault is written
// while the members are initialised, so the advance in the constructor's body comes after the
// files exist.
class SearchOracleTest : public ::testing::Test {
 protected:
  // Files look settled: the clock stands an hour after they were written.
  SearchOracleTest() : scoped_(clock_) { clock_.advance(1h); }

  // Compares whole hit lists, order included, so a difference in ranking fails as well as a
  // missing hit. Both sides may be empty and still agree, which is why the tests also assert some
  // hits directly.
  void expect_index_equals_scan(SearchIndex& index, const Corpus& corpus, const char* when) {
    for (const char* text : kQueries) {
      const Query query = parse_query(text);
      EXPECT_EQ(index.search(query), scan(Vault(vault_.root()), corpus, query)) << when << ": " << text;
    }
  }

  // Declared before scoped_, which refers to it, so the clock is built first and destroyed last.
  FakeClock clock_;
  nalto::ScopedVaultEnv scoped_;
  GeneratedVault vault_{12};
};

TEST_F(SearchOracleTest, PlantedWordsAreFoundAsTheScannerFindsThem) {
  const auto corpus = make_project_corpus();
  // The index takes a corpus of its own, and the scanner reads through the separate one above, so
  // the two sides share no corpus object.
  SearchIndex index(Vault(vault_.root()), make_project_corpus());
  expect_index_equals_scan(index, *corpus, "built");
  // The planted words are there at all, in the kinds they were planted in.
  auto kinds_of = [&](const char* text) {
    std::set<std::string> kinds;
    for (const Hit& hit : index.search(parse_query(text))) kinds.insert(hit.kind);
    return kinds;
  };
  // Rests on the seed: the three words are also in the prose vocabulary, and another seed could
  // set them side by side in a different kind of file.
  EXPECT_EQ(kinds_of("\"data processing addendum\""), (std::set<std::string>{"comment"}));
  EXPECT_EQ(kinds_of("zur"), (std::set<std::string>{"file"}));
  // Both words must be in the same document. "resume" occurs in many kinds, but "hello" only in
  // the joined tokens of a run.
  EXPECT_EQ(kinds_of("hello resume"), (std::set<std::string>{"run"}));
  EXPECT_EQ(kinds_of("cafe"), (std::set<std::string>{"project", "file", "comment", "note", "event", "run"}));
  EXPECT_TRUE(kinds_of("unsearched").empty());
  EXPECT_TRUE(kinds_of("hidden").empty());
  // A client's name ranks its project first.
  const auto hits = index.search(parse_query("muller"));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().kind, "project");
  EXPECT_TRUE(hits.front().title_hit);
}

TEST_F(SearchOracleTest, ForeignEditsAreSeenOnTheNextSearch) {
  const auto corpus = make_project_corpus();
  // With an interval of 0ms a look is due at each search, and kLookFirst makes the search wait for
  // it, so edits show in the very next answer.
  SearchIndex index(Vault(vault_.root()), make_project_corpus(), 0ms, Freshness::kLookFirst);
  expect_index_equals_scan(index, *corpus, "built");
  // Another program edits, adds and removes files, and a whole project.
  write_text(vault_.project(1) / "notes.md", "Planted by hand: Zürich résumé");
  // Puts "hidden" into a file that is searched, so a query without hits at the build has one
  // afterwards.
  write_text(vault_.project(2) / "comments.md", "- [ ] **Ana** · 2025-05-01 09:00 <!-- c-20250501090000000-00000001 -->\n\nThe hidden gem\n");
  fs::remove(vault_.project(5) / "01-intake.md");
  fs::remove_all(vault_.project(4));
  write_text(vault_.root() / "projects" / "new-one" / "index.md", "---\nclient: Nothingatall Ltd\n---\n");
  write_text(vault_.root() / "projects" / "new-one" / "Brief.md", "\"the the the\" deliver payment terms");
  clock_.advance(1h);
  expect_index_equals_scan(index, *corpus, "after the edits");
  // Equality alone would also hold if both sides had missed the new project, so this asserts that
  // there is a hit.
  EXPECT_FALSE(index.search(parse_query("nothingatall")).empty());
}

TEST_F(SearchOracleTest, LookingBehindShowsForeignEditsFromTheSearchAfterTheLook) {
  const auto corpus = make_project_corpus();
  SearchIndex index(Vault(vault_.root()), make_project_corpus(), 1s, Freshness::kLookBehind);
  index.prepare();
  EXPECT_TRUE(index.search(parse_query("nothingatall")).empty());
  write_text(vault_.project(3) / "Brief.MD", "nothingatall");
  fs::remove(vault_.project(5) / "notes.md");
  write_text(vault_.root() / "projects" / "added" / "index.md", "---\nclient: Nothingatall Two\n---\n");
  clock_.advance(1h);
  // The look is due: this search starts it and answers without waiting.
  index.search(parse_query("nothingatall"));
  // The search above may answer from the old state, so its result is not checked. Without this
  // wait the comparison would race the look in the background.
  index.wait_for_looks();
  expect_index_equals_scan(index, *corpus, "after the look");
  // One hit is the rewritten brief of project 3, the other the client name of the added project.
  EXPECT_EQ(index.search(parse_query("nothingatall")).size(), 2u);
}

TEST_F(SearchOracleTest, WhatAChangeFeedNamesIsSeenOnTheNextSearchBeforeAnySweep) {
  const auto corpus = make_project_corpus();
  // No sweep falls due in this test: only the marks make edits seen.
  SearchIndex index(Vault(vault_.root()), make_project_corpus(), 24h, Freshness::kLookBehind);
  index.prepare();
  EXPECT_TRUE(index.search(parse_query("nothingatall")).empty());
  // An edit no feed reports: the marks look at their own items only.
  write_text(vault_.project(2) / "Brief.MD", "unannounced");
  // One reported change: the edit on disk, the mark that a feed would send for it, and the number
  // of hits the query must give right after.
  struct Step {
    const char* what;
    std::function<void()> edit;
    std::function<void(SearchIndex&)> mark;
    const char* query;
    size_t hits;
  };
  // The steps build on one another and cannot be reordered. Hits for "nothingatall" go to 1 with
  // the note in client-1, 2 with Extra.md, back to 1 when client-1 is removed, 2 with the added
  // project, and stay at 2 for the path that names nothing.
  const std::vector<Step> steps = {
      {"a note rewritten, its file named",
       [&] { write_text(vault_.project(1) / "notes.md", "nothingatall here"); },
       [](SearchIndex& i) { i.invalidate("projects/client-1/notes.md"); }, "nothingatall", 1},
      {"an edit of the same size and time, its file named",
       [&] { nalto::testing::edit_in_place(vault_.project(6) / "01-intake.md", "Intake", "Qqqqqq"); },
       [](SearchIndex& i) { i.invalidate("projects/client-6/01-intake.md"); }, "qqqqqq", 1},
      {"a file added to a project, the project named",
       [&] { write_text(vault_.project(7) / "Extra.md", "nothingatall there"); },
       [](SearchIndex& i) { i.look_at("projects/client-7"); }, "nothingatall", 2},
      {"a project gone, the list named",
       [&] { fs::remove_all(vault_.project(1)); },
       [](SearchIndex& i) { i.look_at("projects"); }, "nothingatall", 1},
      {"a project made, a file of it named",
       [&] { write_text(vault_.root() / "projects" / "added" / "index.md", "---\nclient: Nothingatall Two\n---\n"); },
       [](SearchIndex& i) { i.invalidate("projects/added/index.md"); }, "nothingatall", 2},
      {"a path that is no source", [] {},
       [](SearchIndex& i) { i.invalidate("projects/1-not-there"); }, "nothingatall", 2},
  };
  for (const Step& step : steps) {
    // The edit comes before its mark, as a feed reports a change that has already happened. A mark
    // sent first could be used up on the old content.
    step.edit();
    step.mark(index);
    EXPECT_EQ(index.search(parse_query(step.query)).size(), step.hits) << step.what;
  }
  // The list was looked at whole once ("a project gone"); the edit made
  // before it shows, and nothing else is missed.
  EXPECT_EQ(index.search(parse_query("unannounced")).size(), 1u);
  // Full equality can hold here only because the look at "projects" also took in the unreported
  // brief. After the first three steps the index would still lack it.
  expect_index_equals_scan(index, *corpus, "after the marks");
}

TEST_F(SearchOracleTest, MarksOfOneItemLeaveTheOthersToTheSweep) {
  const auto corpus = make_project_corpus();
  SearchIndex index(Vault(vault_.root()), make_project_corpus(), 24h, Freshness::kLookBehind);
  EXPECT_TRUE(index.search(parse_query("announced")).empty());  // built
  write_text(vault_.project(2) / "Brief.MD", "unannounced");
  write_text(vault_.project(3) / "Brief.MD", "announced");
  // Names one file, so the edit in project 2 stays unseen although it was made earlier.
  index.look_at("projects/client-3/Brief.MD");
  // One hit and not two, even after a sweep: a prefix matches from the start of a word, so
  // "announced" does not find "unannounced".
  EXPECT_EQ(index.search(parse_query("announced")).size(), 1u);
  EXPECT_TRUE(index.search(parse_query("unannounced")).empty());
  // The sweep, the fallback, finds what no feed told.
  index.sweep();
  EXPECT_EQ(index.search(parse_query("unannounced")).size(), 1u);
  expect_index_equals_scan(index, *corpus, "after the sweep");
}

// An item is the first two parts of the path, however deep the rest goes, and both must be
// non-empty. "projects/" lacks the second and "/projects/acme" has an empty first, so neither
// names an item.
TEST(ItemOfTest, NamesTheFolderTwoLevelsDown) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"projects/acme/notes.md", "projects/acme"},
      {"projects/acme/.history/stg::a.jsonl", "projects/acme"},
      {"projects/acme", "projects/acme"},
      {"workflows/intake/stages/01-a.md", "workflows/intake"},
      {"projects", std::nullopt},
      {"projects/", std::nullopt},
      {"", std::nullopt},
      {"/projects/acme", std::nullopt},
  };
  for (const auto& [path, item] : cases) EXPECT_EQ(item_of(path), item) << path;
}

// Size and time prove a file unchanged only once its time lies well behind the clock. Until then
// the index has to read the content again, which the replacement of "Intake" by the equally long
// "Zzzzzz" checks.
TEST_F(SearchOracleTest, AnEditWithinTheClockTickIsSeen) {
  // The clock stands just after the files were written: none is settled.
  clock_.set_now(std::chrono::system_clock::now());
  const auto corpus = make_project_corpus();
  SearchIndex index(Vault(vault_.root()), make_project_corpus(), 0ms, Freshness::kLookFirst);
  expect_index_equals_scan(index, *corpus, "built");
  // Same size, same time: only a second read can tell.
  nalto::testing::edit_in_place(vault_.project(6) / "01-intake.md", "Intake", "Zzzzzz");
  expect_index_equals_scan(index, *corpus, "after the in-place edit");
  EXPECT_EQ(index.search(parse_query("zzzzzz")).size(), 1u);
}

TEST_F(SearchOracleTest, FilesThatNeverSettleDoNotGrowTheIndex) {
  // A sync tool copied the files from a machine whose clock is an hour
  // ahead: their times lie in the future, so every look reads them again.
  clock_.set_now(std::chrono::system_clock::now() - 1h);
  const auto corpus = make_project_corpus();
  SearchIndex index(Vault(vault_.root()), make_project_corpus(), 0ms, Freshness::kLookFirst);
  const Query query = parse_query("deliver");
  // Looks add up over the calls: the first makes 20 and the second 100 more on the same index,
  // hence the 120 in the message.
  auto bytes_after_looks = [&](int looks) {
    for (int i = 0; i < looks; ++i) index.search(query);
    return index.stats().index_bytes;
  };
  const size_t early = bytes_after_looks(20);
  const size_t late = bytes_after_looks(100);
  // What dead documents hold between two compactions (some 4,000 records of
  // a few dozen bytes, in a vector that doubles) is the only slack.
  EXPECT_LT(late, early + (1u << 20)) << "after 20 looks: " << early << " bytes, after 120: " << late;
  // Keeping the size down must not cost any hits, so the answer is compared with the scanner once
  // more after all the looks.
  EXPECT_EQ(index.search(query), scan(Vault(vault_.root()), *corpus, query));
}

TEST_F(SearchOracleTest, ALinkOutOfTheVaultIsLeftOutNotAFailureOfEverySearch) {
  // Users link documents kept elsewhere into a project folder.
  const fs::path outside = vault_.root().parent_path() / "elsewhere" / "terms.md";
  // The target lies beside the vault folder, still inside the temporary one, so the link really
  // leads out of the vault.
  write_text(outside, "outsideword");
  const fs::path link = vault_.project(2) / "Terms.md";
  const auto corpus = make_project_corpus();
  for (const bool before_build : {true, false}) {
    SCOPED_TRACE(before_build ? "link made before the first search" : "link made after the index was built");
    // Does nothing in the first round. In the second it removes the link left by the first, not
    // the document it points to, so the index is built without a link.
    fs::remove(link);
    // One look after the link is made (the clock moves once), as a user's next search.
    SearchIndex index(Vault(vault_.root()), make_project_corpus(), 1s, Freshness::kLookFirst);
    if (!before_build) index.search(parse_query("deliver"));
    fs::create_symlink(outside, link);
    // An ordinary edit in another project, due in the same look as the link. Finding it shows that
    // the link did not cut the look short, and the word differs by round so that text from the
    // first cannot satisfy the second.
    write_text(vault_.project(1) / "notes.md", std::string("nothingatall ") + (before_build ? "one" : "two"));
    clock_.advance(1h);
    ASSERT_NO_THROW(expect_index_equals_scan(index, *corpus, "with a link out"));
    EXPECT_EQ(index.search(parse_query("outsideword")), std::vector<Hit>{});
    EXPECT_EQ(index.search(parse_query(before_build ? "nothingatall one" : "nothingatall two")).size(), 1u);
    Json answer;
    ASSERT_NO_THROW(answer = index.answer("deliver", std::nullopt, 3));
    EXPECT_FALSE(answer["groups"].empty());
  }
}

TEST_F(SearchOracleTest, WorkflowsAreSearchedByNameDescriptionStageAndPrompt) {
  const auto corpus = make_workflow_corpus();
  SearchIndex index(Vault(vault_.root()), make_workflow_corpus());
  expect_index_equals_scan(index, *corpus, "built");
  // All three workflows share "Spec translation", so the number alone selects flow-1.
  const auto hits = index.search(parse_query("spec translation 1"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "workflows/flow-1/workflow.md");
  EXPECT_TRUE(index.search(parse_query("published")).empty());  // versions are not searched
  // A stage names its workflow by the workflow's name.
  const Json stages = index.answer("\"intake 1\"", std::string("stage"), 5);
  ASSERT_EQ(stages["groups"].size(), 1u) << stages.dump();
  // The owner comes from workflow.md, not from the stage file that matched, so a stage hit depends
  // on two sources.
  EXPECT_EQ(stages["groups"][0]["results"][0]["owner"], "Spec translation 1");
}

// A sync tool's conflict copy is shown beside its original, never searched
// as a deliverable or a stage of its own.
TEST_F(SearchOracleTest, ConflictCopiesAreNoSources) {
  // The three copies use different naming patterns: ".sync-conflict-", "(conflicted copy" and
  // "_conflict-". Each has the .md suffix of a real source, so the suffix alone cannot rule it
  // out.
  write_text(vault_.project(2) / "Brief.sync-conflict-20261217-101500-ABCDEFG.md", "theirs");
  write_text(vault_.project(2) / "notes (conflicted copy 2026-12-17).md", "theirs");
  write_text(vault_.root() / "workflows/flow-1/stages/01-intake_conflict-20261217-101500.md", "theirs");
  const Vault vault(vault_.root());
  struct Case {
    const char* corpus;
    std::unique_ptr<Corpus> made;
    std::string original;  // a source beside the copies
  };
  // A plain array, because a std::vector filled from a braced list would have to copy the cases,
  // and unique_ptr cannot be copied.
  Case cases[] = {
      {"projects", make_project_corpus(), "projects/client-2/notes.md"},
      {"workflows", make_workflow_corpus(), "workflows/flow-1/stages/01-intake.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corpus);
    std::vector<std::string> paths;
    for (const SourceFile& f : c.made->list_sources(vault)) paths.push_back(f.path);
    // Guards the loop below, which would pass without checking anything if the corpus listed no
    // sources.
    EXPECT_NE(std::find(paths.begin(), paths.end(), c.original), paths.end());
    for (const std::string& path : paths) EXPECT_EQ(path.find("conflict"), std::string::npos) << path;
  }
}

TEST_F(SearchOracleTest, AnswerGroupsByKindWithSnippetsHighlightsAndTargets) {
  write_text(vault_.project(7) / "comments.md",
             "- [ ] **Ana Souza** · 2025-05-01 09:00 · stage: `stg::01-intake` <!-- c-20250501090000000-0000abcd -->\n\n"
             "Ça va? Über-long intro. Where did we write about the Data-Processing Addendum?\n\n"
             "> **Lee Writer** · 2025-05-01 10:00 <!-- r-20250501100000000-0000abce -->\n> In the brief.\n");
  SearchIndex index(Vault(vault_.root()), make_project_corpus());
  const Json answer = index.answer("\"data processing addendum\"", std::nullopt, 5);
  ASSERT_EQ(answer["groups"].size(), 1u) << answer.dump();
  const Json& group = answer["groups"][0];
  EXPECT_EQ(group["kind"], "comment");
  EXPECT_EQ(group["heading"], "Comments");
  EXPECT_EQ(group["total"], 2);  // the planted one of project 3 too
  // Points into `answer`, which stays unchanged to the end of the test, so the pointer remains
  // valid after the loop.
  const Json* mine = nullptr;
  for (const Json& r : group["results"]) {
    if (r["target"]["project"] == "client-7") mine = &r;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ((*mine)["target"], (Json{{"project", "client-7"}, {"thread", "c-20250501090000000-0000abcd"}}));
  EXPECT_EQ((*mine)["label"], "Comment by Ana Souza on stg::01-intake");
  EXPECT_EQ((*mine)["owner"], "Acme Labs 7");  // the client, from the project's index
  const std::string snippet = (*mine)["snippet"];
  // Highlights count UTF-16 units: "Ça" and "Über" are one unit a letter.
  const std::u16string units = [&] {
    std::u16string s;
    // One unit per code point is right only up to U+FFFF. An emoji in the snippet would need a
    // surrogate pair here, or the positions after it would be off by one.
    for (char32_t cp : decode_utf8(snippet)) s.push_back(static_cast<char16_t>(cp));
    return s;
  }();
  std::vector<std::u16string> lit;
  // A highlight is a pair of start and end, with the end excluded, so the length is the
  // difference. The phrase gives three separate highlights, and the hyphen between the words stays
  // unlit.
  for (const Json& h : (*mine)["highlights"]) lit.push_back(units.substr(h[0].get<size_t>(), h[1].get<size_t>() - h[0].get<size_t>()));
  EXPECT_EQ(lit, (std::vector<std::u16string>{u"Data", u"Processing", u"Addendum"})) << snippet;
  // A file result opens at the line of its first match; the kind filter and
  // the limit apply per group.
  const std::string intake = nalto::testing::read_text(vault_.project(5) / "01-intake.md");
  const size_t at = intake.find("Zürich");
  const Json files = index.answer("zurich", std::string("file"), 1);
  ASSERT_EQ(files["groups"].size(), 1u);
  EXPECT_EQ(files["groups"][0]["results"][0]["target"],
            (Json{{"project", "client-5"},
                  {"file", "01-intake.md"},
                  {"line", 1 + std::count(intake.begin(), intake.begin() + static_cast<std::ptrdiff_t>(at), '\n')},
                  {"offset", at}}))
      << files.dump();
}

}  // namespace
}  // namespace nalto::search
