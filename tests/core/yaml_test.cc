/*
 * Checks the YAML reader, the writer and the value type against fixed expectations written out in
 * the tests. Most tests walk a table of rows and name the row with SCOPED_TRACE, so one failing
 * row does not hide the next. Reading is tested from text to value, writing from value to exact
 * bytes, and two tests join them: text to value to the same text, and value to text to the same
 * value. Comparisons that may meet NaN go through a helper, as NaN is unequal to itself. The tests
 * share no changing state and can run in any order.
 */
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/dates.h"

namespace nalto::yaml {
namespace {

using nalto::testing::dt;

// Joins `times` copies with nothing between them; zero gives empty text.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// NaN never equals itself; everything else compares as values.
bool same(const Value& a, const Value& b) {
  // Needed because a plain comparison would call a list or map holding NaN different from its
  // exact copy. That is also why containers are walked here item by item.
  if (a.is_float() && b.is_float() && std::isnan(a.as_float())) return std::isnan(b.as_float());
  if (a.is_seq() && b.is_seq()) {
    if (a.as_seq().size() != b.as_seq().size()) return false;
    for (size_t i = 0; i < a.as_seq().size(); ++i) {
      if (!same(a.as_seq()[i], b.as_seq()[i])) return false;
    }
    return true;
  }
  // Pairs are compared by position, so two maps with the same pairs in another order are not the
  // same. The order of keys is thus part of what the tests check.
  if (a.is_map() && b.is_map()) {
    if (a.as_map().size() != b.as_map().size()) return false;
    for (size_t i = 0; i < a.as_map().size(); ++i) {
      if (!same(a.as_map()[i].first, b.as_map()[i].first) || !same(a.as_map()[i].second, b.as_map()[i].second))
        return false;
    }
    return true;
  }
  return a == b;
}

// The C++ type of `expected` matters as much as its content: `true` asks for a boolean, while
// "yEs" asks for text.
struct ImplicitCase {
  const char* text;
  Value expected;
};

// What an unquoted value reads as. Each row is checked both in a document
// (`v: <text>`) and through resolve_plain.
TEST(YamlImplicitTypes, PlainScalarsResolveLikeTheSafeLoader) {
  const double inf = std::numeric_limits<double>::infinity();
  // Worked rows: 017 is octal, 1*8 + 7 = 15. 190:20:30 is base 60, 190*3600 + 20*60 + 30 = 685230.
  // 1:60 stays text because a part after a colon ends at 59, and 0:30 because the first part may
  // not start with 0. A fraction of seconds is cut to six digits, so .1234567 gives 123456
  // microseconds, and an offset is kept in minutes, so -5 gives -300.
  const std::vector<ImplicitCase> cases = {
      // booleans: three casings of six words, nothing else
      {"yes", true}, {"Yes", true}, {"YES", true}, {"no", false}, {"No", false}, {"NO", false},
      {"true", true}, {"True", true}, {"TRUE", true}, {"false", false}, {"False", false}, {"FALSE", false},
      {"on", true}, {"On", true}, {"ON", true}, {"off", false}, {"Off", false}, {"OFF", false},
      {"yEs", "yEs"}, {"tRUE", "tRUE"}, {"y", "y"}, {"n", "n"},
      // null
      {"~", Null{}}, {"null", Null{}}, {"Null", Null{}}, {"NULL", Null{}}, {"nULL", "nULL"},
      // integers
      {"0", 0}, {"-0", 0}, {"+12", 12}, {"1_000", 1000}, {"0x1F", 31}, {"0x_1f", 31}, {"-0x10", -16},
      {"0b1010", 10}, {"017", 15}, {"-017", -15}, {"0_7", 7}, {"09", "09"}, {"0o17", "0o17"},
      {"1:30", 90}, {"-1:30", -90}, {"190:20:30", 685230}, {"1:60", "1:60"}, {"0:30", "0:30"},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      // floats: only the YAML 1.1 forms; an exponent needs a dot and a sign
      {"1.5", 1.5}, {"1.", 1.0}, {".5", 0.5}, {"-1.5", -1.5}, {"+1.5", 1.5}, {"1_0.5", 10.5},
      {"1.0e+3", 1000.0}, {"1.0E-3", 0.001}, {"1.e+3", 1000.0}, {"1e3", "1e3"}, {"1.0e3", "1.0e3"},
      {"-.5", "-.5"}, {".5e+1", 5.0}, {"1:30.5", 90.5}, {".inf", inf}, {"-.Inf", -inf}, {"+.INF", inf},
      {".Inf", inf}, {"6.8523015e+5", 685230.15},
      // timestamps: a date alone only as YYYY-MM-DD
      {"2025-01-31", Date{2025, 1, 31}}, {"2025-1-31", "2025-1-31"},
      {"2025-01-31 10:00:00", dt(2025, 1, 31, 10, 0, 0)},
      {"2025-01-31T10:00:00Z", dt(2025, 1, 31, 10, 0, 0, 0, 0)},
      {"2025-01-31t10:00:00.1234567+05:30", dt(2025, 1, 31, 10, 0, 0, 123456, 330)},
      {"2025-01-31 10:00:00.5 -5", dt(2025, 1, 31, 10, 0, 0, 500000, -300)},
      {"2025-1-5 1:02:03", dt(2025, 1, 5, 1, 2, 3)},
      {"2025-01-31   10:00:00", dt(2025, 1, 31, 10, 0, 0)},
      {"2025-01-31 10:00", "2025-01-31 10:00"}, {"2025-01-31T10:00:00+0530", "2025-01-31T10:00:00+0530"},
      // plain text
      {"hello world", "hello world"}, {"0x", "0x"}, {"+", "+"}, {"1.2.3", "1.2.3"}, {"v1.0", "v1.0"},
      {"é", "é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value doc = load(std::string("v: ") + c.text + "\n");
    // Stops before the lines below dereference the result.
    ASSERT_TRUE(doc.find("v"));
    EXPECT_TRUE(same(*doc.find("v"), c.expected)) << value_literal(*doc.find("v")) << " vs " << value_literal(c.expected);
    // The same text without a document around it, so a failure tells the resolver's part from the
    // parser's.
    EXPECT_TRUE(same(detail::resolve_plain(c.text), c.expected));
  }
  EXPECT_TRUE(std::isnan(load("v: .NaN").find("v")->as_float()));
  // An empty plain scalar is null; the quoted '' in the next test stays empty text.
  EXPECT_TRUE(detail::resolve_plain("").is_null());
}

TEST(YamlImplicitTypes, QuotedAndExplicitlyTaggedScalars) {
  // Quotes alone always give text. A tag picks the type and is looser than the plain rules:
  // `!!float 1e3` is 1000.0 although plain 1e3 is text, `!!bool` ignores case, and `!!timestamp`
  // takes 2025-1-5 as a date. `!!null` drops its content, and `!!str` with nothing after it is
  // empty text and not null.
  const std::vector<std::pair<const char*, Value>> cases = {
      {"'yes'", "yes"},
      {"\"1\"", "1"},
      {"''", ""},
      {"'2025-01-31'", "2025-01-31"},
      {"!!str 2025-01-31", "2025-01-31"},
      {"!!str 12", "12"},
      {"!!str", ""},
      {"!!int \"12\"", 12},
      {"!!int '0x1F'", 31},
      {"!!float \"1\"", 1.0},
      {"!!float 1e3", 1000.0},
      {"!!bool \"YeS\"", true},
      {"!!null whatever", Null{}},
      {"!!timestamp '2025-1-5'", Date{2025, 1, 5}},
      {"!!seq [1, a]", Seq{1, "a"}},
      {"!!map {a: 1}", Map{{"a", 1}}},
      // the non-specific tag sends even quoted text through the resolver
      {"! 12", 12},
      {"! '12'", 12},
      {"\"multi\n  line\"", "multi line"},
      {"|\n  keep\n  lines\n", "keep\nlines\n"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Value doc = load(std::string("v: ") + text + "\n");
    EXPECT_EQ(*doc.find("v"), expected) << value_literal(*doc.find("v"));
  }
}

TEST(YamlLoad, RefusedDocumentsNameTheProblemAndPlace) {
  // Lines and columns in the messages count from 1. In `a: !foo x` the tag starts at the fourth
  // character, hence column 4, and in `a: b: c` the second colon is column 5. Some rows are sound
  // YAML syntax and fail only when the value is built, such as 2025-02-30.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a: !foo x\n", "could not determine a constructor for the tag '!foo' at line 1, column 4"},
      {"a: !!binary aGk=\n", "tag:yaml.org,2002:binary"},
      {"a: !!set {x}\n", "tag:yaml.org,2002:set"},
      {"a: !!omap [b: 1]\n", "tag:yaml.org,2002:omap"},
      {"a: !!int abc\n", "invalid integer 'abc'"},
      {"a: !!bool maybe\n", "invalid boolean"},
      {"a: !!float x1\n", "invalid float"},
      {"a: !!timestamp yesterday\n", "invalid timestamp"},
      {"a: !!str [1]\n", "expected a scalar node, but found sequence"},
      {"a: !!seq x\n", "expected a sequence node, but found scalar"},
      {"a: !!map [1]\n", "expected a mapping node, but found sequence"},
      {"a: =\n", "tag:yaml.org,2002:value"},
      {"a: <<\n", "tag:yaml.org,2002:merge"},
      {"<<: 5\n", "expected a mapping or list of mappings for merging, but found scalar"},
      {"? [1]\n: 2\n", "found unhashable key"},
      {"a: 2025-02-30\n", "invalid date '2025-02-30'"},
      {"a: 2025-01-31 24:00:00\n", "invalid time"},
      {"a: 99999999999999999999\n", "integer out of range"},
      {"a: *nowhere\n", "found undefined alias 'nowhere'"},
      {"a: &x 1\nb: &x 2\n", "found duplicate anchor 'x'"},
      {"a: &x [*x]\n", "found recursive alias 'x'"},
      {"a: 1\n b: 2\n", "line 2, column 3"},
      {"key: [1, 2\nother: 3\n", "while parsing a flow sequence at line 1, column 6"},
      {"a: b: c\n", "mapping values are not allowed in this context at line 1, column 5"},
      {"a: \"unterminated\n", "found unexpected end of stream"},
      {"a: 1\n---\nb: 2\n", "expected a single document in the stream"},
      {"a: \x01\n", "control characters are not allowed"},
      {"a: \xff\n", "invalid leading UTF-8 octet"},
  };
  for (const auto& [text, fragment] : cases) {
    SCOPED_TRACE(text);
    try {
      load(text);
      // Reached only if load returned. It records the failure without throwing, so the remaining
      // rows still run.
      ADD_FAILURE() << "loaded without error";
    } catch (const YamlError& e) {
      // Only a fragment has to match, so a row pins the words that matter and leaves the rest of
      // the message free.
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
}

TEST(YamlLoad, AliasesMergesAndDuplicateKeys) {
  // Aliases are expanded into copies.
  EXPECT_EQ(load("a: &x [1, {b: c}]\nd: *x\n"), (Map{{"a", Seq{1, Map{{"b", "c"}}}}, {"d", Seq{1, Map{{"b", "c"}}}}}));
  // A duplicate key keeps its first position and its last value.
  EXPECT_EQ(load("a: 1\nb: 2\na: 3\n"), (Map{{"a", 3}, {"b", 2}}));
  // Keys equal as numbers are one key: 1, true and 1.0.
  EXPECT_EQ(load("1: a\ntrue: b\n1.0: c\n"), (Map{{1, "c"}}));
  // The kept key is the first one, 0, while the value is the last one, as with 1 and true above.
  EXPECT_EQ(load("0: a\nfalse: b\n"), (Map{{0, "b"}}));
  // A date and a date-time at midnight are different keys; aware date-times
  // at the same instant are one.
  EXPECT_EQ(load("2025-01-31: a\n2025-01-31 00:00:00: b\n").as_map().size(), 2u);
  // 12:00 at +02:00 is 10:00 UTC, the same instant as the first key, so one pair is left.
  EXPECT_EQ(load("2025-01-31 10:00:00Z: a\n2025-01-31 12:00:00+02:00: b\n").as_map().size(), 1u);
  // Merge keys: merged pairs come first and the mapping's own keys win; of
  // several merged mappings the first wins.
  EXPECT_EQ(load("base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n"),
            (Map{{"base", Map{{"x", 1}, {"y", 2}}}, {"m", Map{{"x", 1}, {"y", 3}}}}));
  // Both mappings hold `a`; the value 1 comes from *p, which is listed first. `b` exists only in
  // *q and is added from there.
  EXPECT_EQ(load("p: &p {a: 1}\nq: &q {a: 2, b: 2}\nm:\n  <<: [*p, *q]\n").find("m")->as_map(),
            (Map{{"a", 1}, {"b", 2}}));
  // `=` as a key is plain text.
  EXPECT_EQ(load("=: 1\n"), (Map{{"=", 1}}));
}

// Small input must not be able to demand unbounded memory or stack, so the loader has to refuse
// both documents below.
TEST(YamlLoad, AliasExpansionIsBounded) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it ten times: a0 holds 10 items, a1 expands to 100, and a8 to
  // 10^9, from less than a kilobyte of text. Since aliases are expanded into copies, the limit
  // must act before the copying is done.
  for (int i = 1; i < 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += (k ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  EXPECT_THROW(load(doc), YamlError);
  // The brackets balance, so the nesting of 2000 levels is the only reason to refuse this text.
  EXPECT_THROW(load(std::string(2000, '[') + std::string(2000, ']')), YamlError);
}

TEST(YamlLoad, DocumentsAndStreams) {
  // No document, only a comment, and an opened but empty document all read as null; a caller of
  // load cannot tell them apart.
  EXPECT_TRUE(load("").is_null());
  EXPECT_TRUE(load("# only a comment\n").is_null());
  EXPECT_TRUE(load("---\n").is_null());
  EXPECT_EQ(load("just text"), Value("just text"));
  EXPECT_EQ(load("- 1\n- two\n"), (Seq{1, "two"}));
  // A byte order mark at the start is skipped and does not become part of the first key. The
  // literal is split because `a` is a hex digit and would otherwise be taken into the \xbf escape.
  EXPECT_EQ(load("\xef\xbb\xbf" "a: 1\n"), (Map{{"a", 1}}));
  // The last `---` opens a third document with nothing in it, which counts and reads as null.
  EXPECT_EQ(detail::load_all("a: 1\n---\n- x\n---\n"), (std::vector<Value>{Map{{"a", 1}}, Seq{"x"}, Null{}}));
  // With no document at all the list is empty, where load gives null for the same text.
  EXPECT_TRUE(detail::load_all("").empty());
}

// `expected` is a std::string and not a plain literal because some rows build their text from
// repeated characters.
struct EmitCase {
  Value value;
  std::string expected;
};

TEST(YamlDump, WritesBlockStyleWithMinimalQuoting) {
  // Longer than one line, to show where the fold falls. The break comes at the first blank after
  // column 80 has been passed, not before the word that crosses it: with `goal: ` in front, the
  // first line ends after "section" at column 81.
  const std::string long_words =
      "Write the proposal for the client in a friendly tone, keeping every section short and to the point.";
  // Quoting follows from what the reader would do. 1e3 needs no quotes since it reads as text,
  // while 0x1F does. A float is written 1.0e+17 because without the dot it would come back as
  // text. Within quotes a single line break reads as a blank, so each run of breaks gets one more:
  // one is written as two, two as three. Offsets and fractions are padded: -330 minutes is -05:30
  // and 50 microseconds is .000050.
  const std::vector<EmitCase> cases = {
      {Map{}, "{}\n"},
      {Seq{}, "[]\n"},
      {Map{{"a", Seq{}}, {"b", Map{}}}, "a: []\nb: {}\n"},
      {Map{{"name", "Write proposal"}, {"gate", false}, {"n", 3}, {"none", Null{}}},
       "name: Write proposal\ngate: false\nn: 3\nnone: null\n"},
      // text that would read back as another type is quoted
      {Map{{"e", ""}, {"t", "true"}, {"y", "yes"}, {"d", "2025-01-31"}, {"i", "1"}, {"n", "null"}, {"f", "1.5"}},
       "e: ''\nt: 'true'\ny: 'yes'\nd: '2025-01-31'\ni: '1'\nn: 'null'\nf: '1.5'\n"},
      {Map{{"a", "1e3"}, {"b", "~"}, {"c", "0x1F"}, {"d", "1:30"}}, "a: 1e3\nb: '~'\nc: '0x1F'\nd: '1:30'\n"},
      // indicators, colons, comments, blanks, quotes
      {Map{{"a", "key: value"}, {"b", "a:b"}, {"c", "x # y"}, {"d", "#tag"}, {"e", "- item"}, {"f", " lead"},
           {"g", "trail "}, {"h", "it's"}, {"i", "'q'"}, {"j", "\"dq\""}, {"k", "---"}, {"l", "@me"}},
       "a: 'key: value'\nb: a:b\nc: 'x # y'\nd: '#tag'\ne: '- item'\nf: ' lead'\ng: 'trail '\nh: it's\n"
       "i: '''q'''\nj: '\"dq\"'\nk: '---'\nl: '@me'\n"},
      {Map{{"café", "naïve 😀 文字"}}, "café: naïve 😀 文字\n"},
      {Map{{"tab", "a\tb"}, {"cr", "a\rb"}, {"nul", std::string("a\0b", 3)}, {"bom", "\xef\xbb\xbfx"},
           {"nel", "a\xc2\x85" "b"}},
       "tab: \"a\\tb\"\ncr: \"a\\rb\"\nnul: \"a\\0b\"\nbom: \"\\uFEFFx\"\nnel: \"a\\Nb\"\n"},
      // multi-line text: single quotes, line breaks doubled
      {Map{{"prompt", "Line one\nLine two\n\nLast"}}, "prompt: 'Line one\n\n  Line two\n\n\n  Last'\n"},
      {Map{{"p", "x\n"}}, "p: 'x\n\n  '\n"},
      // folding at 80 columns
      {Map{{"goal", long_words}},
       "goal: Write the proposal for the client in a friendly tone, keeping every section\n"
       "  short and to the point.\n"},
      {Map{{"k", std::string(100, 'x') + " " + std::string(10, 'y')}},
       "k: " + std::string(100, 'x') + "\n  " + std::string(10, 'y') + "\n"},
      // lists under keys are not indented; maps in lists start on the dash
      {Map{{"stages", Seq{"01-intake.md", "02-write.md"}},
           {"operator_inputs", Seq{Map{{"key", "client_name"}, {"required", true}},
                                   Map{{"key", "tone"}, {"options", Seq{"formal", "friendly"}}}}},
           {"nested", Seq{Seq{1, 2}, Seq{}}}},
       "stages:\n- 01-intake.md\n- 02-write.md\noperator_inputs:\n- key: client_name\n  required: true\n"
       "- key: tone\n  options:\n  - formal\n  - friendly\nnested:\n- - 1\n  - 2\n- []\n"},
      // scalars of other types
      {Map{{"f", 1e17}, {"g", 0.5}, {"h", 1e-7}, {"i", 100.0}, {"j", -0.0},
           {"k", std::numeric_limits<double>::infinity()}, {"l", -std::numeric_limits<double>::infinity()},
           {"m", std::numeric_limits<double>::quiet_NaN()}, {"n", 1.5e300}, {"o", 0.1 + 0.2}},
       "f: 1.0e+17\ng: 0.5\nh: 1.0e-07\ni: 100.0\nj: -0.0\nk: .inf\nl: -.inf\nm: .nan\nn: 1.5e+300\n"
       "o: 0.30000000000000004\n"},
      {Map{{"d", Date{2025, 3, 1}}, {"t", dt(2025, 3, 1, 9, 15, 2)}, {"u", dt(2025, 3, 1, 9, 15, 2, 123456)},
           {"z", dt(2025, 3, 1, 9, 15, 2, 0, 0)}, {"o", dt(2025, 3, 1, 9, 15, 2, 50, -330)}},
       "d: 2025-03-01\nt: 2025-03-01 09:15:02\nu: 2025-03-01 09:15:02.123456\nz: 2025-03-01 09:15:02+00:00\n"
       "o: 2025-03-01 09:15:02.000050-05:30\n"},
      // keys of other kinds, an empty key, a long key
      {Map{{1, "one"}, {false, "f"}, {Null{}, "n"}, {Date{2025, 1, 1}, "d"}, {"", "empty"}},
       "1: one\nfalse: f\nnull: n\n2025-01-01: d\n? ''\n: empty\n"},
      {Map{{std::string(130, 'k'), 1}}, "? " + std::string(130, 'k') + "\n: 1\n"},
      {Map{{"multi\nline", 1}}, "? 'multi\n\n  line'\n: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Compared as bytes, so spacing, indentation and the final line break count too.
    EXPECT_EQ(dump(c.value), c.expected);
  }
}

// Every kind of value the system writes reads back as itself.
// Where libyaml's emitter on its own writes other bytes than the reference
// writer: which keys share their value's line, text beyond U+FFFF, folded
// double-quoted text. Each document is the reference writer's own and must
// come back to the byte.
TEST(YamlDump, WritesWhatLibyamlAloneWritesOtherwise) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"an empty key goes after ?", "? ''\n: 1\n"},
      {"a key of 123 characters goes after ?", "? " + std::string(123, 'k') + "\n: 1\n"},
      {"a key of 122 characters stays on its line", std::string(122, 'k') + ": 1\n"},
      {"a key of 100 two-byte characters stays on its line", repeat("é", 100) + ": 1\n"},
      // Found by comparing with the previous writer: a placeholder as wide
      // as the one that marks a key after ? was taken for it.
      {"a double-quoted key 43 columns wide", R"(",\U0001F600bx\uFEFF  alongerword :aa  \\1": 1)" "\n"},
      {"text beyond U+FFFF as it is",
       "a: x \U0001F600 y\nb: it's \U0001F600\n\U0001F600:\n- '" + repeat("\U0001F600 ", 30) + "'\n"},
      {"double-quoted text folded with escaped blanks",
       "a: \"" + repeat("\\\"q\\\" ", 12) + "\\\"q\\\"\\\n  \\ " + repeat("\\\"q\\\" ", 12) +
           "\\\"q\\\"\\\n  \\ " + repeat("\\\"q\\\" ", 4) + "\\t\"\n"},
      {"a long key after ? folds",
       "? " + repeat("word ", 15) + "word\n  " + repeat("word ", 13) + "word\n: v\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes only if the loader understands the text and the writer then chooses the same layout
    // again.
    EXPECT_EQ(dump(load(c.text)), c.text);
  }
}

TEST(YamlDump, RoundTripsThroughTheLoader) {
  // Holds an apostrophe, a colon with a blank and a ` #`, so it cannot be written plain. Three
  // copies in a row also make the quoted text fold.
  const std::string para =
      "You are reviewing the client's brief. Read {{inputs.client_name}}'s notes: list risks, "
      "open questions and next steps # not a comment. ";
  // Each text is risky in its own way: blanks at an edge, blanks next to a line break, indicators,
  // words that read as other types, and characters that need escapes. The explicit length 8 keeps
  // the zero byte, which would otherwise end the string after "with".
  std::vector<Value> values = {
      "", " ", "  two leading", "trailing  ", "\n", "\n\nlead breaks", "trail breaks\n\n", "a\n b\n  c",
      "line one\nline two\n", "x  \ny", "x\n  y", "tab\tinside", "cr\r\nlf", "'", "''", "\"", "\\", "#", "# x", "x #y",
      ":", "a:", ": a", "a: b", "-", "- ", "-x", "--- ", "...", "? x", "?x", "[x]", "{x}", "x, y", "&a", "*a", "!t", "|",
      ">", "%", "@", "`", "yes", "No", "on", "~", "null", "NULL", "0", "-1", "017", "0x1F", "0b11", "1_000", "1:30",
      "1.5", "1.", ".5", "1e3", "1.0e+3", ".inf", "-.Inf", ".NaN", "2025-01-31", "2025-01-31 10:00:00",
      "2025-1-5 1:02:03", "=", "<<", "é", "naïve — “quotes” 😀", "\xe2\x80\xa8sep", "nel\xc2\x85", "\xc2\xa0nbsp",
      para + para + para, std::string(200, 'w'), "word " + std::string(90, 'x') + " tail",
      std::string("with\0nul", 8), "\x1b[1m", "a\xe2\x80\xa9" "b",
  };
  // Loops over a copy, because push_back may move the storage of `values` and leave a loop over it
  // pointing at freed items.
  for (const Value& s : std::vector<Value>(values)) {
    // Puts the same text in a list, as a key and as a key's value, since quoting and the choice of
    // `?` depend on the place.
    values.push_back(Seq{s, Map{{s, s}}});
  }
  // Added after the loop above, so these are not wrapped a second time. They include the ends of
  // the ranges: the largest int64_t and the first and last dates.
  values.insert(values.end(), {Null{}, true, false, 0, -7, std::numeric_limits<int64_t>::max(), 0.1, -2.5e-12,
                               1e16, 123456789.125, Date{1, 1, 1}, Date{9999, 12, 31},
                               dt(2025, 1, 31, 23, 59, 59, 999999, 14 * 60), dt(2025, 1, 31, 0, 0, 0)});
  for (const Value& v : values) {
    // Writes each value at several depths: under a key, as a list item, in a list within a list,
    // and under a key within a list. Indentation, and with it the folding, differs between them.
    const Value doc = Map{{"k", v}, {"list", Seq{v, Seq{v}, Map{{"in", v}}}}};
    const std::string text = dump(doc);
    SCOPED_TRACE(text);
    EXPECT_TRUE(same(load(text), doc)) << value_literal(load(text));
  }
}

TEST(YamlPython, StrReprTypeNameAndTruth) {
  // One value with its display text, its literal, its type name and whether it counts as true, all
  // in Python's forms.
  struct Row {
    Value v;
    const char* str;
    const char* repr;
    const char* type;
    bool truth;
  };
  // Floats change to an exponent at 1e16 and below 0.0001, so 1e15 is still written out in full. A
  // negative offset is a day back plus the rest: -60 minutes is days=-1 and 86400 - 3600 = 82800
  // seconds. The literal of a date-time leaves out seconds when they and the microseconds are
  // zero. NaN counts as true, -0.0 as false. Text inside a list or map is quoted even in the
  // display form.
  const std::vector<Row> rows = {
      {Null{}, "None", "None", "NoneType", false},
      {true, "True", "True", "bool", true},
      {false, "False", "False", "bool", false},
      {0, "0", "0", "int", false},
      {-12, "-12", "-12", "int", true},
      {1.5, "1.5", "1.5", "float", true},
      {0.0, "0.0", "0.0", "float", false},
      {-0.0, "-0.0", "-0.0", "float", false},
      {100.0, "100.0", "100.0", "float", true},
      {1e16, "1e+16", "1e+16", "float", true},
      {1e15, "1000000000000000.0", "1000000000000000.0", "float", true},
      {0.0001, "0.0001", "0.0001", "float", true},
      {0.00001, "1e-05", "1e-05", "float", true},
      {1.5e-7, "1.5e-07", "1.5e-07", "float", true},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "float", true},
      {std::numeric_limits<double>::infinity(), "inf", "inf", "float", true},
      {std::numeric_limits<double>::quiet_NaN(), "nan", "nan", "float", true},
      {"", "", "''", "str", false},
      {"it's", "it's", "\"it's\"", "str", true},
      {"a\nb", "a\nb", "'a\\nb'", "str", true},
      {Date{2025, 1, 31}, "2025-01-31", "datetime.date(2025, 1, 31)", "date", true},
      {dt(2025, 1, 31, 10, 0, 0), "2025-01-31 10:00:00", "datetime.datetime(2025, 1, 31, 10, 0)", "datetime", true},
      {dt(2025, 1, 31, 10, 0, 5, 7, 0), "2025-01-31 10:00:05.000007+00:00",
       "datetime.datetime(2025, 1, 31, 10, 0, 5, 7, tzinfo=datetime.timezone.utc)", "datetime", true},
      {dt(2025, 1, 31, 10, 0, 0, 0, 120), "2025-01-31 10:00:00+02:00",
       "datetime.datetime(2025, 1, 31, 10, 0, tzinfo=datetime.timezone(datetime.timedelta(seconds=7200)))",
       "datetime", true},
      {dt(2025, 1, 31, 10, 0, 0, 0, -60), "2025-01-31 10:00:00-01:00",
       "datetime.datetime(2025, 1, 31, 10, 0, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
       "seconds=82800)))",
       "datetime", true},
      {Seq{}, "[]", "[]", "list", false},
      {Seq{"a", 1, Null{}, true}, "['a', 1, None, True]", "['a', 1, None, True]", "list", true},
      {Map{}, "{}", "{}", "dict", false},
      {Map{{"a", 1}, {2, Seq{"x"}}}, "{'a': 1, 2: ['x']}", "{'a': 1, 2: ['x']}", "dict", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.repr);
    EXPECT_EQ(display_text(r.v), r.str);
    EXPECT_EQ(value_literal(r.v), r.repr);
    EXPECT_EQ(type_name(r.v), r.type);
    EXPECT_EQ(truthy(r.v), r.truth);
  }
}

TEST(YamlValue, FindSetEraseUseTextKeysOnly) {
  Value m = Map{{1, "int key"}, {"a", 1}, {"b", 2}};
  // The integer key 1 is not found by the text "1": lookups do not convert keys.
  EXPECT_EQ(m.find("1"), nullptr);
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), Value(1));
  // An existing key is replaced where it stands; the new key `c` on the next line goes to the end.
  m.set("a", "replaced");
  m.set("c", 3);
  EXPECT_EQ(m, (Map{{1, "int key"}, {"a", "replaced"}, {"b", 2}, {"c", 3}}));
  EXPECT_TRUE(m.erase("b"));
  // The second erase finds nothing and says so with false, leaving the map as it was.
  EXPECT_FALSE(m.erase("b"));
  EXPECT_FALSE(m.erase("1"));
  EXPECT_EQ(m, (Map{{1, "int key"}, {"a", "replaced"}, {"c", 3}}));
  // On a value that is not a map, find gives null and erase gives false, so callers need not check
  // the kind first.
  EXPECT_EQ(Value("text").find("a"), nullptr);
  EXPECT_FALSE(Value(Seq{}).erase("a"));
  Value n;
  n.set("x", 1);  // a non-map becomes a map
  EXPECT_EQ(n, (Map{{"x", 1}}));
}

}  // namespace
}  // namespace nalto::yaml
