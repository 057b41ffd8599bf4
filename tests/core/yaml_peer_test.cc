// Differential tests against the reference reader and writer of these files
// (Debian's python3-yaml, driven by tests/tools/yaml_peer.py): what we write
// reads back the same there, what it writes reads back the same here, both
// writers produce the same bytes, and both readers agree on hand-written
// documents. The tests fail when /usr/bin/python3 cannot import yaml.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "core/yaml.h"
#include "support/dates.h"

namespace nalto::yaml {
namespace {

// Values as tagged JSON, the exchange form of yaml_peer.py.
Json tagged(const Value& v) {
  // The overload is picked by the kind the value holds, so values that compare equal stay apart in
  // the exchange: 1 becomes ["int", "1"], true becomes ["bool", true] and 1.0 becomes ["float",
  // "1.0"].
  struct Visitor {
    Json operator()(const Null&) const { return Json::array({"null"}); }
    Json operator()(bool b) const { return Json::array({"bool", b}); }
    // Sent as decimal text, so that no JSON number type on either side can round or retype a large
    // integer.
    Json operator()(int64_t i) const { return Json::array({"int", std::to_string(i)}); }
    // JSON has no NaN or infinity, so floats travel as their literal text. It also lets NaN
    // compare equal to NaN, since two strings are compared.
    Json operator()(double d) const { return Json::array({"float", value_literal(Value(d))}); }
    Json operator()(const std::string& s) const { return Json::array({"str", s}); }
    Json operator()(const Date& d) const { return Json::array({"date", format_date(d)}); }
    Json operator()(const DateTime& t) const {
      // A null offset means a date-time without a zone, which is not the same as offset 0 (UTC).
      // An offset of +05:30 is sent as 330.
      Json off = t.utc_offset_minutes ? Json(*t.utc_offset_minutes) : Json(nullptr);
      return Json::array({"datetime", Json::array({t.date.year, t.date.month, t.date.day, t.hour, t.minute, t.second,
                                                   t.microsecond, off})});
    }
    Json operator()(const Seq& s) const {
      Json items = Json::array();
      for (const auto& x : s) items.push_back(tagged(x));
      return Json::array({"list", items});
    }
    // A list of pairs and not a JSON object, because keys may be of any kind and the order of the
    // pairs is part of the comparison.
    Json operator()(const Map& m) const {
      Json pairs = Json::array();
      for (const auto& [k, x] : m) pairs.push_back(Json::array({tagged(k), tagged(x)}));
      return Json::array({"dict", pairs});
    }
  };
  return std::visit(Visitor{}, v.variant());
}

// Opened as binary so that line breaks reach the comparison unchanged. A file that cannot be
// opened reads as empty text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the peer on one request. Any failure to run it fails the test.
Json run_peer(const Json& request) {
  // mkdtemp writes the chosen name into this array, so it must be writable and must outlive `dir`,
  // which points into it.
  char dir_template[] = "/tmp/yaml_peer_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) {
    ADD_FAILURE() << "mkdtemp failed";
    return Json();
  }
  const std::string in = std::string(dir) + "/in.json", out = std::string(dir) + "/out.json",
                    err = std::string(dir) + "/err.txt";
  {
    // The inner block closes the stream, and so flushes the request, before the peer is started on
    // it.
    std::ofstream f(in, std::ios::binary);
    f << request.dump();
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + NALTO_SOURCE_DIR + "/tests/tools/yaml_peer.py < " + in +
                          " > " + out + " 2> " + err;
  // std::system gives a wait status and not the bare exit code: an exit with 1 shows up as 256.
  // Only zero counts as success here.
  const int rc = std::system(cmd.c_str());
  // Both outputs are read before the clean-up, which runs on success and failure alike. rmdir
  // removes only an empty folder, so the three files have to go first.
  const std::string answer = read_file(out), errors = read_file(err);
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir);
  if (rc != 0) {
    // ADD_FAILURE marks the test as failed but does not stop it. The null Json returned next is
    // what makes the caller's is_object() assertion end the test.
    ADD_FAILURE() << "the reference YAML peer (/usr/bin/python3 with python3-yaml) failed, status " << rc << ":\n"
                  << errors;
    return Json();
  }
  auto parsed = parse_json(answer);
  if (!parsed) ADD_FAILURE() << "peer answer is not JSON: " << answer.substr(0, 200);
  return parsed.value_or(Json());
}

// ---------------------------------------------------------------------------
// The corpus: every kind of value the system writes, with text chosen to hit
// each quoting and folding rule, plus random documents built from the same
// fragments.

using nalto::testing::dt;

// Pieces that mean something to YAML on their own or next to others: words that read as other
// types, indicators, blanks, line breaks and characters outside ASCII. Each piece is whole UTF-8,
// so joining them in any order still gives valid text.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      "alpha", "Beta", "yes", "No", "on", "true", "null", "~", "1", "017", "0x1F", "1_000", "1:30", "1.5", "1e3",
      ".5", ".inf", "2025-01-31", "2025-01-31 10:00:00", "-", "--", "---", "...", ":", ": ", "#", " #", "'", "\"",
      "\\", "?", "- ", "[", "]", "{", "}", ",", "&", "*", "!", "|", ">", "%", "@", "`", "=", "<<", " ", "  ", "\n",
      "\n\n", "\t", "\r", "\x07", "é", "naïve", "😀", "文字", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\xa0",
      "\xef\xbb\xbf", "{{inputs.client_name}}", "https://example.com/a?b=c#d", "word",
      "supercalifragilisticexpialidocious", "x"};
  return f;
}

// Makes random values from one generator. Every draw advances the same state, so adding, removing
// or reordering a draw changes all that is built after it.
class CorpusBuilder {
 public:
  explicit CorpusBuilder(unsigned seed) : rng_(seed) {}

  std::string text() {
    const auto& f = fragments();
    std::string s;
    // One text in four has 20 to 60 pieces and is long enough to fold; the others have 0 to 6, so
    // empty text turns up too.
    const int pieces = pick(0, 3) == 0 ? pick(20, 60) : pick(0, 6);
    for (int i = 0; i < pieces; ++i) {
      // Mostly words and single spaces, so that long texts fold.
      if (pick(0, 2) == 0) s += f[static_cast<size_t>(pick(0, static_cast<int>(f.size()) - 1))];
      else s += (pick(0, 1) ? "word" : "Lorem");
      if (pick(0, 1)) s += " ";
    }
    return s;
  }

  Value scalar() {
    // Cases 0 to 5 take one draw in ten each. The remaining four in ten are text, where quoting
    // has the most rules.
    switch (pick(0, 9)) {
      case 0: return Null{};
      case 1: return pick(0, 1) == 1;
      // The random shift spreads the sizes: without it nearly all numbers would have 18 or 19
      // digits. A shift by 63 leaves 0 or -1.
      case 2: return static_cast<int64_t>(dist64_(rng_)) >> pick(0, 63);
      case 3: return number();
      // Days stop at 28 so that each drawn month and year gives a real date.
      case 4: return Date{pick(1, 9999), pick(1, 12), pick(1, 28)};
      case 5: {
        std::optional<int> off;
        // Two date-times in three get an offset, between -23:59 and +23:59, which is -1439 to 1439
        // minutes. The rest stay without a zone.
        if (pick(0, 2)) off = pick(-23 * 60 - 59, 23 * 60 + 59);
        return dt(pick(1, 9999), pick(1, 12), pick(1, 28), pick(0, 23), pick(0, 59), pick(0, 59),
                  pick(0, 1) ? 0 : pick(0, 999999), off);
      }
      default: return text();
    }
  }

  // Past depth 3 only scalars are made, which ends the recursion. A list and a map both hand their
  // children depth + 1, so at most four containers nest below the map that map(0) returns.
  Value value(int depth) {
    const int kind = depth > 3 ? 0 : pick(0, 5);
    if (kind == 4) {
      Seq s;
      for (int i = pick(0, 4); i > 0; --i) s.push_back(value(depth + 1));
      return s;
    }
    if (kind == 5) return map(depth + 1);
    return scalar();
  }

  // The values are built at the depth given, not one deeper; value() has already added the level
  // before it calls this.
  Map map(int depth) {
    Map m;
    std::set<std::string> used;
    for (int i = pick(0, 5); i > 0; --i) {
      std::string k = text();
      if (pick(0, 9) == 0) k += std::string(static_cast<size_t>(pick(100, 140)), 'k');  // near the simple-key limit
      // A Map takes repeated keys as they come, but a reader would fold them into one and the
      // round trip would then differ. A repeat uses up its turn, so the map just gets shorter.
      if (!used.insert(k).second) continue;
      m.emplace_back(k, value(depth));
    }
    return m;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Covers the special values, eighths such as 0.375 that binary holds exactly, and a wide range
  // of exponents. At the low end 10^-320 is subnormal; at the high end a product such as 5 *
  // 10^308 overflows to infinity, which is as good a test value.
  double number() {
    switch (pick(0, 5)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return pick(0, 1) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 2: return pick(-1000, 1000) / 8.0;
      default: {
        const double mant = std::uniform_real_distribution<double>(-10.0, 10.0)(rng_);
        return mant * std::pow(10.0, pick(-320, 308));
      }
    }
  }

  std::mt19937_64 rng_;
  std::uniform_int_distribution<uint64_t> dist64_;
};

// Hand-made documents for known edges come first, then 300 random maps. The seed is fixed so that
// a failing document comes back on the next run.
std::vector<Value> corpus() {
  const std::string prompt =
      "# Stage: write the proposal\n\nYou are a consultant. Read `brief.md` and write `proposal.md`.\n\n"
      "- Use {{inputs.tone}} tone.\n- Keep it under 2 pages: no fluff.\n\n---\n\nEnd with \"Next steps\".\n";
  std::vector<Value> docs = {
      Map{{"id", "client-onboarding"}, {"name", "Client onboarding"}, {"description", ""}, {"schema_version", 1},
          {"capability_pack", "documents"}, {"created", dt(2025, 3, 1, 9, 15, 2, 123456)},
          {"updated", dt(2025, 3, 4, 16, 40, 11, 654321)}, {"stages", Seq{"01-intake.md", "02-write-proposal.md"}}},
      Map{{"name", "Write proposal"}, {"goal", ""},
          {"operator_inputs", Seq{Map{{"key", "client_name"}, {"label", "Client name"}, {"type", "short_text"},
                                      {"required", true}},
                                  Map{{"key", "tone"}, {"label", "Tone"}, {"type", "select"}, {"required", false},
                                      {"options", Seq{"formal", "friendly"}}}}},
          {"artifact_inputs", Seq{}}, {"artifact_outputs", Seq{"spec.md"}}, {"gate", false},
          {"capability_pack_override", Null{}}},
      Map{{"prompt", prompt}, {"created", Date{2025, 1, 31}}, {"ingested", dt(2025, 1, 31, 10, 0, 0, 0, 0)}},
      Map{{"texts", Seq{"2025-01-31", "true", "1", "null", "", " ", "1e3", "1.0e+3", "0o17", "- x", "a: b", "#x",
                        "x #y", "it's", "'", "\"", "---", "...", "é 😀", "tab\there", "x\n", "\ny", "a \nb",
                        "a\n b", std::string(79, 'a') + " " + std::string(5, 'b'),
                        std::string(81, 'a') + " " + std::string(5, 'b')}}},
      Map{{1, "int key"}, {2.5, "float key"}, {false, "bool key"}, {Null{}, "null key"},
          {Date{2025, 1, 1}, "date key"}, {dt(2025, 1, 1, 1, 2, 3, 0, 60), "datetime key"}},
      Seq{Map{{"a", 1}}, Seq{Seq{}, Map{}}, "x"},
      // the simple-key limit counts the key's tag (`!!str`) as well
      Map{{std::string(122, 'k'), 1}, {std::string(123, 'k'), 2}, {"é" + std::string(121, 'k'), 3},
          {"k k'" + std::string(118, 'k'), Seq{std::string(200, 'v')}}},
  };
  CorpusBuilder b(20250131);
  for (int i = 0; i < 300; ++i) docs.push_back(b.map(0));
  return docs;
}

// Looks through keys as well as values, at any depth. The two bytes searched for are U+0085 in
// UTF-8.
bool holds_nel(const Value& v) {
  if (v.is_str()) return v.as_str().find("\xc2\x85") != std::string::npos;
  if (v.is_seq()) {
    for (const auto& x : v.as_seq()) {
      if (holds_nel(x)) return true;
    }
  }
  if (v.is_map()) {
    for (const auto& [k, x] : v.as_map()) {
      if (holds_nel(k) || holds_nel(x)) return true;
    }
  }
  return false;
}

// The whole corpus goes to the peer in one request, as starting Python for each document would be
// slow. Position i in `docs`, `ours` and both answer lists is the same document.
TEST(YamlPeer, WritersAgreeAndEachReadsTheOther) {
  const std::vector<Value> docs = corpus();
  Json request = {{"load", Json::array()}, {"dump", Json::array()}};
  std::vector<std::string> ours;
  for (const auto& d : docs) {
    ours.push_back(dump(d));
    request["load"].push_back(ours.back());
    request["dump"].push_back(tagged(d));
  }
  const Json answer = run_peer(request);
  // Stops here when the peer did not run: run_peer has recorded the failure and returned null.
  ASSERT_TRUE(answer.is_object());
  // The loop below indexes the answers by document, so a short answer must stop the test first.
  ASSERT_EQ(answer["load"].size(), docs.size());
  ASSERT_EQ(answer["dump"].size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(ours[i]);
    // Taken from the value itself and not from our text read back, so a fault shared by our writer
    // and our reader cannot hide.
    const Json expected = tagged(docs[i]);
    // Ours, read there.
    EXPECT_EQ(answer["load"][i], expected);
    // Theirs, read here.
    const std::string theirs = answer["dump"][i].get<std::string>();
    EXPECT_EQ(tagged(load(theirs)), expected) << "reference text:\n" << theirs;
    // Same bytes, except for the deliberate NEL difference (text holding
    // U+0085 is double-quoted here; written raw there, it reads back as a
    // space).
    if (!holds_nel(docs[i])) {
      EXPECT_EQ(ours[i], theirs);
    }
  }
}

TEST(YamlPeer, NelIsTheOneDeliberateDifference) {
  const Value doc = Map{{"a", "nel\xc2\x85x"}};
  // Json::array keeps each side a list of one; the answer is then read at index 0.
  Json request = {{"load", Json::array({dump(doc)})}, {"dump", Json::array({tagged(doc)})}};
  const Json answer = run_peer(request);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["load"][0], tagged(doc));
  // The reference writer's text loses the character; ours does not.
  EXPECT_NE(tagged(load(answer["dump"][0].get<std::string>())), tagged(doc));
}

// Hand-written documents: both readers give the same value, or both refuse.
TEST(YamlPeer, ReadersAgreeOnHandWrittenDocuments) {
  // Near neighbours sit side by side, because the edge between two readings is where readers
  // differ: `1:30` against `1:60`, `1.0e3` against `1.0e+3`, `+24:00` against `+23:59`.
  const std::vector<std::string> texts = {
      "v: yes", "v: Yes", "v: yEs", "v: off", "v: y", "v: ~", "v:", "v: NULL", "v: 0", "v: -0", "v: +12",
      "v: 1_000", "v: 0x1F", "v: 0x_1f", "v: 0b1010", "v: 017", "v: 09", "v: 0o17", "v: 1:30", "v: -1:30",
      "v: 190:20:30", "v: 1:60", "v: 0:30", "v: 9223372036854775807", "v: 1.5", "v: 1.", "v: .5", "v: -.5",
      "v: 1e3", "v: 1.0e3", "v: 1.0e+3", "v: 1.e+3", "v: .5e+1", "v: 1_0.5", "v: 1:30.5", "v: .inf", "v: -.Inf",
      "v: .NaN", "v: .nan", "v: 6.8523015e+5", "v: 2025-01-31", "v: 2025-1-31", "v: 2025-01-31 10:00:00",
      "v: 2025-01-31T10:00:00Z", "v: 2025-01-31t10:00:00.1234567+05:30", "v: 2025-01-31 10:00:00.5 -5",
      "v: 2025-1-5 1:02:03", "v: 2025-01-31   10:00:00", "v: 2025-01-31 10:00", "v: 2025-02-30",
      "v: 2025-01-31 10:00:00 +24:00", "v: 2025-01-31 10:00:00 +23:59", "v: =", "v: <<", "=: 1",
      "v: 'yes'", "v: \"1\"", "v: !!str 12", "v: !!int '12'", "v: !!float '1'", "v: !!bool 'YeS'",
      "v: !!null x", "v: !!timestamp '2025-1-5'", "v: ! 12", "v: ! '12'", "v: !foo x", "v: !!int abc",
      "a: &x [1, {b: c}]\nd: *x", "a: 1\nb: 2\na: 3", "1: a\ntrue: b\n1.0: c", "0: a\nfalse: b",
      "2025-01-31: a\n2025-01-31 00:00:00: b", "2025-01-31 10:00:00Z: a\n2025-01-31 12:00:00+02:00: b",
      "base: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3", "p: &p {a: 1}\nq: &q {a: 2, b: 2}\nm:\n  <<: [*p, *q]",
      "<<: 5", "? [1]\n: 2", "a: *nowhere", "a: &x 1\nb: &x 2", "a: 1\n b: 2", "a: b: c", "", "# comment",
      "---", "- 1\n- two", "just text", "a: 1\n---\nb: 2",
      "v: |\n  literal\n   kept\n\n", "v: >\n  folded\n  text\n\n  para\n", "v: >-\n  x\n", "v: |+\n  x\n\n",
      "v: 'it''s\n\n  two lines'", "v: \"esc \\t \\u00e9 \\x41 \\N \\_ \\\n  cont\"", "v: plain\n  continued\n\n  para",
      "v: [a, {b: c}, [d]]", "{a: 1, b: [x, y]}", "? complex\n: value", "v: - x", "- - a\n  - b\n- c",
      "k: v # comment\n# full line\nl: w", "\xef\xbb\xbf" "a: 1",
  };
  // Nothing is to be written in this test, but the request keeps the same two lists as in the
  // others.
  Json request = {{"load", Json::array()}, {"dump", Json::array()}};
  for (const auto& t : texts) request["load"].push_back(t);
  const Json answer = run_peer(request);
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer["load"].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Json& theirs = answer["load"][i];
    try {
      const Json ours = tagged(load(texts[i]));
      // If only the peer refuses, its answer is not the tagged list made here, so this comparison
      // fails and the difference shows.
      EXPECT_EQ(ours, theirs);
    } catch (const YamlError& e) {
      // Reached when our reader refused the text. Only the fact of an error is compared, not its
      // wording.
      EXPECT_TRUE(theirs.is_object() && theirs.contains("error"))
          << "refused here (" << e.what() << ") but read there as " << theirs.dump();
    }
  }
}

}  // namespace
}  // namespace nalto::yaml
