/*
 * Pins how a text is split into YAML keys and a body, and how the two are written back as one
 * text. The split cases compare both parts for whole files, while malformed YAML or invalid UTF-8
 * has to raise. The write cases compare exact output, and the last test sends written text back
 * through the split, so both functions have to agree on fences, quoting and blank lines.
 */
#include "core/frontmatter.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace nalto {
namespace {

using yaml::Map;
using yaml::Null;
using yaml::Seq;
using yaml::Value;

// An empty meta can mean that no complete block was found, and then body keeps the whole trimmed
// text, dashes included. It can also mean a block that holds no mapping, and then body starts
// after the closing fence.
struct SplitCase {
  const char* name;
  std::string text;
  Value meta;
  std::string body;
};

// Files as people edit them by hand.
TEST(FrontMatterSplit, HandEditedFiles) {
  // Only white space may come before the opening fence, and the first later line of dashes and
  // blanks closes the block. Line breaks become LF, and body is trimmed at both ends, Unicode
  // white space included. Typing follows the block's bare text: yes is true, but 1e3 stays a
  // string.
  const std::vector<SplitCase> cases = {
      {"plain", "---\nname: Intake\ngate: false\n---\n\nDo the intake.\n", Map{{"name", "Intake"}, {"gate", false}},
       "Do the intake."},
      {"fence lines inside the body stay in the body",
       "---\nname: A\n---\nIntro\n---\nnot: yaml\n---\nEnd\n", Map{{"name", "A"}}, "Intro\n---\nnot: yaml\n---\nEnd"},
      {"CR LF and lone CR", "---\r\nname: A\r\ngoal: b\r---\r\n\r\nLine 1\r\nLine 2\r\n",
       Map{{"name", "A"}, {"goal", "b"}}, "Line 1\nLine 2"},
      {"YAML 1.1 values as typed", "---\ngate: yes\ncreated: 2025-01-31\nn: 1e3\ncapability_pack_override: ~\n---\n",
       Map{{"gate", true}, {"created", Date{2025, 1, 31}}, {"n", "1e3"}, {"capability_pack_override", Null{}}}, ""},
      {"no closing fence: all text is body", "---\nname: A\n\nbody\n", Map{}, "---\nname: A\n\nbody"},
      {"a list block reads as no keys", "---\n- a\n- b\n---\nbody", Map{}, "body"},
      {"a scalar block reads as no keys", "---\njust text\n---\nbody", Map{}, "body"},
      {"an empty block", "---\n---\nbody\n", Map{}, "body"},
      {"leading blank space before the fence", "\n\n  \t\n---\nname: A\n---\n  body  \n", Map{{"name", "A"}},
       "body"},
      {"longer fences with trailing blanks", "-----  \nname: A\n---- \t\nbody", Map{{"name", "A"}}, "body"},
      {"blank lines after the opening fence", "---\n\n\nname: A\n---\nbody", Map{{"name", "A"}}, "body"},
      {"blank runs over several lines after both fences", "---  \n \n\t\nname: A\n---\n\n  \nbody",
       Map{{"name", "A"}}, "body"},
      {"text after blanks on a fence line makes it no fence", "---\nname: A\n--- \u00a0x\nbody", Map{},
       "---\nname: A\n--- \u00a0x\nbody"},
      {"U+0085 and U+180E are blank after dashes", "---\u0085\u180e\nname: A\n---\u180e\nbody", Map{{"name", "A"}},
       "body"},
      {"U+001C is not blank after dashes", "---\nname: A\n---\u001c\nbody", Map{}, "---\nname: A\n---\u001c\nbody"},
      {"no front matter", "# Title\n\nText\n", Map{}, "# Title\n\nText"},
      {"a fence later in the file is not front matter", "Intro\n---\nname: A\n---\nbody", Map{},
       "Intro\n---\nname: A\n---\nbody"},
      {"dashes followed by text are not a fence", "--- name\nx: 1\n---\nbody", Map{}, "--- name\nx: 1\n---\nbody"},
      {"unicode white space trimmed", "\u3000\u00a0---\nname: A\n---\n\u2003body\u2029", Map{{"name", "A"}}, "body"},
      {"empty file", "", Map{}, ""},
      {"nested values", "---\nname: W\noperator_inputs:\n- key: k\n  options: [a, b]\n---\n",
       Map{{"name", "W"}, {"operator_inputs", Seq{Map{{"key", "k"}, {"options", Seq{"a", "b"}}}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrontMatterDoc doc = split_front_matter(c.text);
    EXPECT_EQ(doc.meta, c.meta) << yaml::value_literal(doc.meta);
    EXPECT_EQ(doc.body, c.body);
  }
}

TEST(FrontMatterSplit, InvalidYamlRaises) {
  // A block that cannot be parsed raises, unlike a list or a scalar, which is valid YAML and reads
  // as no keys.
  EXPECT_THROW(split_front_matter("---\nname: [unclosed\n---\nbody\n"), yaml::YamlError);
  EXPECT_THROW(split_front_matter("---\na: 1\n a: 2\n---\n"), yaml::YamlError);
  EXPECT_THROW(split_front_matter("---\na: !custom x\n---\n"), yaml::YamlError);
  // A stray byte anywhere, even in the body, must not turn the keys into body
  // text that a later save would keep.
  EXPECT_THROW(split_front_matter("---\nname: A\n---\nbody \xff\n"), yaml::YamlError);
  // The encoding is checked without front matter too: \xc3 opens a two-byte sequence that the line
  // feed cuts off.
  EXPECT_THROW(split_front_matter("no fence \xc3\n"), yaml::YamlError);
}

TEST(FrontMatterWrite, LayoutOfTheFile) {
  const Value meta = Map{{"name", "Write proposal"}, {"goal", ""}, {"artifact_inputs", Seq{}},
                         {"artifact_outputs", Seq{"spec.md"}}, {"gate", false}, {"capability_pack_override", Null{}}};
  // The body's trailing line feeds are reduced to one, and a blank line sets it off from the
  // closing fence. The empty goal needs its quotes, since a bare key would read as null.
  EXPECT_EQ(write_front_matter(meta, "Write the proposal.\n\n\n"),
            "---\nname: Write proposal\ngoal: ''\nartifact_inputs: []\nartifact_outputs:\n- spec.md\ngate: false\n"
            "capability_pack_override: null\n---\n\nWrite the proposal.\n");
  EXPECT_EQ(write_front_matter(Map{{"id", "x"}}, ""), "---\nid: x\n---\n");
  EXPECT_EQ(write_front_matter(Map{}, ""), "---\n{}\n---\n");
  // A text ending in line breaks: the YAML's own final line feeds go, the
  // quoted text is kept whole.
  EXPECT_EQ(write_front_matter(Map{{"p", "x\n"}}, "b"), "---\np: 'x\n\n  '\n---\n\nb\n");
}

TEST(FrontMatterWrite, ReadsBackTrimmed) {
  const std::vector<std::string> bodies = {"",  "Body", "  Leading blanks and trailing spaces   \n\n",
                                           "Has\n---\nfences\n---\ninside", "Ünïcödé 😀\r\nwith CR LF\r\n"};
  // Written bare, some of these would not survive: yes would read as true, and the second colon in
  // name: x: y would be invalid YAML.
  const Value meta = Map{{"name", "x: y"}, {"created", Date{2025, 1, 31}}, {"flag", "yes"}, {"prompt", "a\nb"}};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const FrontMatterDoc doc = split_front_matter(write_front_matter(meta, body));
    EXPECT_EQ(doc.meta, meta);
    // The body does not come back byte for byte: CR LF turns into LF and outer white space goes.
    // Fences inside it survive because the writer's own closing fence comes first.
    EXPECT_EQ(doc.body, std::string(strip(normalize_newlines(body))));
  }
}

}  // namespace
}  // namespace nalto
