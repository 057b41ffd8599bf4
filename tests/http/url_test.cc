/*
 * Checks how a request target is taken apart, through tables of inputs and expected results. The
 * target is split into path and query, the query into decoded pairs, and the path is matched
 * against route patterns. Splitting comes before decoding throughout, so an escaped separator
 * stays ordinary data.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nalto::http {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  struct Case {
    std::string in;
    bool plus;
    std::string out;
  };
  // A plus becomes a space only when the flag is set, while %2B still yields a literal plus. The
  // NUL case gives its length, since a string built from a bare literal would end at the NUL.
  const Case cases[] = {
      {"a%2Fb", false, "a/b"},     {"caf%C3%A9", false, "caf\xC3\xA9"}, {"%zz%4", false, "%zz%4"},
      {"100%", false, "100%"},     {"a+b", false, "a+b"},               {"a+b%2B", true, "a b+"},
      {"%2e%2E", false, ".."},     {"%00x", false, std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

TEST(ParseQuery, KeepsOrderDecodesAndSkipsEmptyPieces) {
  // %26 turns into an ampersand only after the pieces are separated, so it does not start a new
  // one. The repeated name a keeps both values.
  auto q = parse_query("a=1&&b=x+y&a=%26&flag&=v");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "&"}, {"flag", ""}, {"", "v"}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(parse_query("").empty());
}

TEST(SplitTarget, SeparatesPathAndQuery) {
  EXPECT_EQ(split_target("/a/b?x=1?y").first, "/a/b");
  EXPECT_EQ(split_target("/a/b?x=1?y").second, "x=1?y");
  EXPECT_EQ(split_target("/a").second, "");
}

TEST(RoutePattern, MatchesSegmentsThenDecodesThem) {
  struct Case {
    std::string pattern;
    std::string path;
    std::optional<PathParams> want;
  };
  // An empty PathParams means a match without parameters, while nullopt means no match.
  const Case cases[] = {
      {"/api/health", "/api/health", PathParams{}},
      {"/api/health", "/api/health/", std::nullopt},
      {"/api/health", "/api/%68ealth", PathParams{}},  // literals compare decoded
      {"/", "/", PathParams{}},
      {"/", "/x", std::nullopt},
      {"/w/{id}", "/w/abc", PathParams{{"id", "abc"}}},
      {"/w/{id}", "/w/a%2Fb", PathParams{{"id", "a/b"}}},  // an encoded slash stays in its segment
      {"/w/{id}", "/w/a/b", std::nullopt},
      {"/w/{id}", "/w/", std::nullopt},  // a parameter is never empty
      {"/w/{id}", "/w", std::nullopt},
      {"/w/{id}/v/{n}", "/w/x%20y/v/3", PathParams{{"id", "x y"}, {"n", "3"}}},
      {"/f/{rest:path}", "/f/a/b%2Fc", PathParams{{"rest", "a/b/c"}}},
      {"/f/{rest:path}", "/f/", PathParams{{"rest", ""}}},
      {"/f/{rest:path}", "/f", std::nullopt},
      {"/p/{slug}/f/{rest:path}", "/p/s/f/x/y", PathParams{{"slug", "s"}, {"rest", "x/y"}}},
      {"/w/{id}", "w/abc", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoutePattern(c.pattern).match(c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

TEST(RoutePattern, RefusesPatternsItCannotMatch) {
  // In order: no leading slash, text beside the braces on either side, an empty name, an unknown
  // kind, and a path parameter that is not last.
  for (const char* bad : {"api", "/a/x{id}", "/a/{id}x", "/a/{}", "/a/{id:int}", "/a/{p:path}/b"}) {
    EXPECT_THROW(RoutePattern{bad}, std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace nalto::http
