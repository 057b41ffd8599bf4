/*
 * Checks how parse_qa_verdict turns review text into a verdict, a normalised token and an excerpt,
 * in three ways. The table from cases() gives exact results, large built inputs are timed, and
 * random or damaged texts go through check_invariants, which has no expected answer and tests
 * properties that must hold for whatever it is given. The table also seeds the mutation rounds, so
 * a row added to cases() feeds both tests. The generator has a fixed seed, so a failing round
 * comes back on a rerun with the same standard library.
 */
#include "engine/qa_verdict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace nalto {
namespace {

using Opt = std::optional<std::string>;
constexpr auto R = QAVerdict::kReady;
constexpr auto B = QAVerdict::kBlocked;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string rows(int from, int to) {  // "row 037\n" ... up to and excluding `to`
  std::string out;
  char buf[32];  // room for any int, so the compiler sees no truncation
  for (int i = from; i < to; ++i) {
    // %03d pads to three digits, so rows 0 to 149, as used here, take 8 bytes each with their
    // newline. The excerpts in cases() are worked out from that width; a fourth digit would shift
    // them.
    std::snprintf(buf, sizeof buf, "row %03d\n", i);
    out += buf;
  }
  return out;
}

// One text with the full result it must give. Token and excerpt are either both set or both
// absent; {} means absent, which is not the same as an empty string.
struct Case {
  const char* name;
  std::string text;
  QAVerdict verdict;
  Opt token;
  Opt excerpt;
};

// The documented behaviour, one row per rule or edge.
std::vector<Case> cases() {
  // A match deep in short lines: 100 characters of whole lines before the
  // anchor, 400 after, the run of blank lines after the anchor collapsed.
  std::string deep = rows(0, 50) + "Verdict: READY TO HAND OFF\n\n\n\n\n" + rows(50, 150);
  // The anchor is at 50 * 8 = 400, so the window opens at 300, inside row 037, and moves back to
  // that row's start at 296. After the anchor, its line and the five line breaks use 31 of the 400
  // characters; the other 369 cover 46 rows and one character of row 096, which is taken whole.
  // The final newline is then stripped, hence pop_back.
  std::string deep_excerpt = rows(37, 50) + "Verdict: READY TO HAND OFF\n\n" + rows(50, 97);
  deep_excerpt.pop_back();

  // Positions count code points: 150 two-byte characters before the match
  // leave 100 of them in the excerpt; 400 code points after its start.
  std::string wide = repeat("é", 150) + "Verdict: BLOCKED " + repeat("ö", 600);
  // "Verdict: BLOCKED " is 17 characters, which leaves 383 of the 400 for "ö". Counting bytes
  // would halve both runs of accented letters.
  std::string wide_excerpt = repeat("é", 100) + "Verdict: BLOCKED " + repeat("ö", 400 - 17);

  // A line break after the window widens it to the end of the line; with no
  // line break at all the window stays 400 characters.
  std::string long_line = "Verdict: READY WITH DEFERRALS " + repeat("and more ", 200) + "\n";
  // The cut after 400 characters falls on a "c" of the repeated block, (399 - 17) % 10 = 2, so
  // stripping has nothing to remove and substr(0, 400) is exact. Change the prefix length and the
  // cut may land on a space.
  std::string unbroken = "Verdict: BLOCKED " + repeat("abcdefghi ", 100);

  // After an anchor the phrase that comes first in the text decides; without one the order is
  // BLOCKED, READY WITH DEFERRALS, READY TO HAND OFF, wherever they stand. That is why several
  // rows end in "nothing blocked": if the anchor counts the result is ready, if not the stray word
  // turns it to blocked. No match at all is also blocked, but with no token.
  return {
      {"empty", "", B, {}, {}},
      {"blanks only", "  \n\n\t \n", B, {}, {}},
      {"emphasised phrase on anchor line", "# Review\n\nVerdict: **READY WITH DEFERRALS**\n", R,
       "READY WITH DEFERRALS", "# Review\n\nVerdict: **READY WITH DEFERRALS**"},
      {"small letters", "verdict: ready to hand off", R, "READY TO HAND OFF", "verdict: ready to hand off"},
      {"verdict on the next line", "Verdict:\nBLOCKED\n", B, "BLOCKED", "Verdict:\nBLOCKED"},
      {"ready phrase first within the anchor line", "Verdict: READY TO HAND OFF (was BLOCKED)", R,
       "READY TO HAND OFF", "Verdict: READY TO HAND OFF (was BLOCKED)"},
      {"anchor without phrase, ready phrase later", "Verdict: see below\n\nWe are READY TO HAND OFF.", R,
       "READY TO HAND OFF", "Verdict: see below\n\nWe are READY TO HAND OFF."},
      {"blocked later beats earlier ready without anchor", "All READY TO HAND OFF.\nStill BLOCKED on tests.", B,
       "BLOCKED", "All READY TO HAND OFF.\nStill BLOCKED on tests."},
      {"pattern order beats position", "READY TO HAND OFF now.\nOr READY WITH DEFERRALS.", R,
       "READY WITH DEFERRALS", "READY TO HAND OFF now.\nOr READY WITH DEFERRALS."},
      {"no negation", "This is Not Blocked at all.", B, "BLOCKED", "This is Not Blocked at all."},
      {"unblocked matches nothing", "unblocked", B, {}, {}},
      {"colon after emphasis is no anchor", "**Verdict**: READY TO HAND OFF\nnothing blocked", B, "BLOCKED",
       "**Verdict**: READY TO HAND OFF\nnothing blocked"},
      {"colon inside emphasis is an anchor", "**Verdict:** READY TO HAND OFF\nnothing blocked", R,
       "READY TO HAND OFF", "**Verdict:** READY TO HAND OFF\nnothing blocked"},
      {"underscores on anchor line", "Verdict: READY_TO_HAND_OFF", R, "READY TO HAND OFF",
       "Verdict: READY_TO_HAND_OFF"},
      {"underscores without anchor", "Status READY_TO_HAND_OFF", B, {}, {}},
      {"anchor inside a longer word", "Final QAverdict : ready with\ndeferrals", R, "READY WITH DEFERRALS",
       "Final QAverdict : ready with\ndeferrals"},
      {"phrase across a line break without anchor", "READY TO\nHAND OFF", R, "READY TO HAND OFF",
       "READY TO\nHAND OFF"},
      {"first deciding anchor wins", "Verdict: pending\nVerdict: BLOCKED\nVerdict: READY TO HAND OFF", B,
       "BLOCKED", "Verdict: pending\nVerdict: BLOCKED\nVerdict: READY TO HAND OFF"},
      {"match at start of a long line", long_line, R, "READY WITH DEFERRALS", std::string(strip(long_line))},
      {"match at start of a text without line breaks", unbroken, B, "BLOCKED", unbroken.substr(0, 400)},
      {"match deep in short lines", deep, R, "READY TO HAND OFF", deep_excerpt},
      {"window counted in code points", wide, B, "BLOCKED", wide_excerpt},
      {"invalid UTF-8 is read with replacements", "Verdict: \xff READY TO HAND OFF", R, "READY TO HAND OFF",
       "Verdict: \xEF\xBF\xBD READY TO HAND OFF"},
  };
}

TEST(ParseQaVerdict, DocumentedCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    QAVerdictResult got = parse_qa_verdict(c.text);
    EXPECT_EQ(to_string(got.verdict), to_string(c.verdict));
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.reasoning_excerpt, c.excerpt);
  }
}

// Inputs shaped to make a backtracking matcher or a per-anchor rescan blow
// up. Each must finish far inside a second; a quadratic scan of these sizes
// takes minutes. The bound is loose because the test machine is shared.
TEST(ParseQaVerdict, AdversarialInputStaysLinearAndCorrect) {
  struct Heavy {
    const char* name;
    std::string text;
    QAVerdict verdict;
    Opt token;
  };
  // The inputs are built here, before any clock starts, so the bound below measures parsing alone.
  std::vector<Heavy> heavy = {
      {"5 MB review, verdict at the end", repeat("Some findings, all fine.\n", 200000) + "Verdict: READY TO HAND OFF\n",
       R, "READY TO HAND OFF"},
      {"1 MB line, phrase at its end", "Verdict: " + repeat("word ", 200000) + "ready with deferrals", R,
       "READY WITH DEFERRALS"},
      {"thousands of undecided anchors", repeat("verdict: pending review\n", 20000) + "verdict: blocked", B,
       "BLOCKED"},
      {"anchors without colons on one line", repeat("verdict ", 150000) + "READY TO HAND OFF", R,
       "READY TO HAND OFF"},
      {"anchor words then only blank lines", repeat("verdict:", 1000) + repeat("\n", 1000000), B, {}},
      {"anchor followed by a huge blank run", "verdict:" + repeat(" \n", 500000), B, {}},
      {"ready prefixes that never complete", repeat("READY   TO   HAND ", 100000), B, {}},
      {"long white-space runs inside phrases", "READY" + repeat(" ", 1000000) + "WITH\n\nDEFERRALS", R,
       "READY WITH DEFERRALS"},
  };
  for (const Heavy& h : heavy) {
    SCOPED_TRACE(h.name);
    auto t0 = std::chrono::steady_clock::now();
    QAVerdictResult got = parse_qa_verdict(h.text);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 3.0);
    EXPECT_EQ(to_string(got.verdict), to_string(h.verdict));
    EXPECT_EQ(got.token, h.token);
  }
}

// Flips the case of ASCII letters. The patterns ignore case, so a flipped
// text must read the same.
std::string flip_case(std::string s) {
  for (char& c : s) {
    // Bytes of multi-byte characters lie outside both ranges and stay as they are, so flipping
    // neither breaks nor repairs the UTF-8 of a text.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool contains_ascii_ci(std::string_view hay, std::string_view needle) {
  return to_lower_ascii(hay).find(to_lower_ascii(needle)) != std::string::npos;
}

// Parses the text twice, as given and with its case flipped, and checks what must be true of the
// result whatever the text says.
void check_invariants(const std::string& text) {
  QAVerdictResult r = parse_qa_verdict(text);
  // A token and an excerpt come together; the token matches the verdict.
  EXPECT_EQ(r.token.has_value(), r.reasoning_excerpt.has_value());
  if (r.verdict == QAVerdict::kReady) {
    // An assertion, not an expectation, because the next line dereferences the token. It leaves
    // only this function; the caller goes on with its next round.
    ASSERT_TRUE(r.token);
    EXPECT_TRUE(*r.token == "READY WITH DEFERRALS" || *r.token == "READY TO HAND OFF") << *r.token;
    EXPECT_TRUE(contains_ascii_ci(text, "ready"));
  } else if (r.token) {
    EXPECT_EQ(*r.token, "BLOCKED");
  }
  if (r.reasoning_excerpt) {
    const std::string& ex = *r.reasoning_excerpt;
    EXPECT_TRUE(is_valid_utf8(ex));
    EXPECT_EQ(ex.find("\n\n\n"), std::string::npos);
    EXPECT_EQ(strip(ex).size(), ex.size());
    // The excerpt differs from the source where bad bytes were replaced or blank lines collapsed,
    // so it can be looked up in the text only when neither can have happened.
    if (is_valid_utf8(text) && text.find("\n\n\n") == std::string::npos) {
      EXPECT_NE(text.find(ex), std::string::npos) << "excerpt is not a passage of the text";
    }
  }
  // The excerpt is left out of this comparison because it keeps the letter case of the text.
  QAVerdictResult flipped = parse_qa_verdict(flip_case(text));
  EXPECT_EQ(flipped.verdict, r.verdict);
  EXPECT_EQ(flipped.token, r.token);
}

TEST(ParseQaVerdict, RandomAndMutatedInputKeepInvariants) {
  // Fragments that join into near misses: "un" before "blocked" makes a word that must not match,
  // and "READY", "TO", "HAND", "OFF" form a phrase only with the right gaps. "\xff" is never valid
  // UTF-8, and "\xe2\x82" is a three-byte character without its last byte.
  const std::vector<std::string> pieces = {
      "verdict", "Verdict", "VERDICT", ":", " ", "  ", "\n", "\n\n\n", "\t", "READY", "ready", "WITH",
      "DEFERRALS", "TO", "HAND", "OFF", "BLOCKED", "blocked", "not", "un", "*", "**", "_", "`", "é", "ö",
      "\u2028", "\u00a0", "\xff", "\xe2\x82", "x", "word", ",", "(", "."};
  std::mt19937 rng(20260518);
  // Gives 0 to n - 1. n must not be 0, or n - 1 wraps round to the largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t n = pick(40);
    for (size_t i = 0; i < n; ++i) text += pieces[pick(pieces.size())];
    SCOPED_TRACE("random round " + std::to_string(round) + ": " + quote_literal(to_valid_utf8(text)));
    check_invariants(text);
  }

  // Mutations of the documented cases: bytes inserted, dropped or replaced.
  std::vector<Case> seeds = cases();
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[pick(seeds.size())].text;
    if (text.size() > 2000) text.resize(2000);
    size_t edits = 1 + pick(6);
    for (size_t e = 0; e < edits; ++e) {
      // The position may equal the size, so that an insertion can also append; the erase and
      // replace branches skip that value, as there is no byte there.
      size_t at = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(3)) {
        case 0:
          text.insert(at, pieces[pick(pieces.size())]);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + pick(4));
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(pick(256));
      }
    }
    // The trace is repaired and quoted because the text may hold broken UTF-8 or control
    // characters; check_invariants still gets the raw bytes.
    SCOPED_TRACE("mutation round " + std::to_string(round) + ": " + quote_literal(to_valid_utf8(text)));
    check_invariants(text);
  }
}

}  // namespace
}  // namespace nalto
