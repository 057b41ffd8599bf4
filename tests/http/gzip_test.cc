// Compressed answers: which offers are taken, and which answers are never
// compressed, through real HTTP.
#include "http/gzip.h"

#include <gtest/gtest.h>

#include "http/app.h"
#include "support/http_fixture.h"

namespace nalto::http {
namespace {

using test::gunzip;
using test::TestServer;

// Matching is by whole token and ignores case, so "x-gzip" counts and "gzipped" does not. Any
// weight above zero accepts, even 0.001, while a zero weight or one that cannot be read as a
// number refuses.
TEST(AcceptsGzip, ReadsTheOfferAsBrowsersAndProxiesWriteIt) {
  struct Case {
    const char* offer;
    bool accepted;
  };
  for (const Case& c : {
           Case{"gzip", true},
           Case{"gzip, deflate, br, zstd", true},
           Case{"GZIP", true},
           Case{"x-gzip", true},
           Case{"br;q=1.0, gzip;q=0.8", true},
           Case{" deflate ,gzip ; q=0.001", true},
           Case{"*", true},
           Case{"", false},
           Case{"br", false},
           Case{"identity", false},
           Case{"gzip;q=0", false},
           Case{"gzip;q=0.000", false},
           Case{"*, gzip;q=0", false},  // an explicit refusal beats the wildcard
           Case{"*;q=0", false},
           Case{"gzip;q=nonsense", false},
           Case{"gzipped", false},
       }) {
    // The quotes make the empty offer and leading spaces visible in a failure message.
    EXPECT_EQ(accepts_gzip(c.offer), c.accepted) << "'" << c.offer << "'";
  }
}

TEST(GzipCompress, GivesAGzipMemberThatInflatesToTheInput) {
  // Covers empty input, a single byte, a long run that shrinks greatly and text with a multi-byte
  // UTF-8 character.
  for (const std::string& input : {std::string(), std::string("a"), std::string(200'000, 'x'),
                                   std::string("{\"slug\":\"acme\",\"client\":\"Ac\xc3\xa9me\"}")}) {
    const auto packed = gzip_compress(input);
    ASSERT_TRUE(packed);
    ASSERT_GE(packed->size(), 2u);
    // A gzip member starts with the bytes 1f 8b. The cast matters where char is signed, since 0x8b
    // would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    EXPECT_EQ(gunzip(*packed), input);
  }
}

class AppGzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_access_log(false);
    big_ = Json::array();
    // Each entry serializes to about 40 bytes, so the whole array is roughly 16 kB, well past the
    // size at which answers are compressed.
    for (int i = 0; i < 400; ++i) big_.push_back({{"slug", "project-" + std::to_string(i)}, {"phase", "intake"}});
    app_.get("/api/big", [this](Request&) { return Response::json(big_); });
    app_.get("/api/shared", [this](Request&) {
      return Response::shared_text(std::make_shared<const std::string>(big_.dump()), 200, "application/json");
    });
    app_.get("/api/small", [](Request&) { return Response::json({{"status", "ok"}}); });
    // Streams the same large text as /api/big, so its size cannot be what spares it from
    // compression.
    app_.get("/api/events", [this](Request&) {
      return Response::stream("text/event-stream", [this](StreamSink& sink) {
        sink.write("data: " + big_.dump() + "\n\n");
      });
    });
    app_.get("/api/encoded", [](Request&) {
      return Response::text(std::string(8192, 'z'), 200, "application/octet-stream")
          .with_header("Content-Encoding", "identity");
    });
    // Started last, once the routes are registered and big_ is filled, because the handlers read
    // big_ while serving.
    server_ = std::make_unique<TestServer>(app_);
  }

  // GET `path` offering `offer` (none when null), without httplib's own
  // decompression.
  httplib::Result get(const std::string& path, const char* offer) {
    auto client = server_->make_client();
    client->set_decompress(false);
    httplib::Headers headers;
    if (offer) headers.emplace("Accept-Encoding", offer);
    return client->Get(path, headers);
  }

  // Members are destroyed in reverse order, so server_ goes first. The app it was given and the
  // data its handlers read through this must outlive it; keep server_ declared last.
  App app_;
  Json big_;
  std::unique_ptr<TestServer> server_;
};

// Vary tells caches that the answer depends on Accept-Encoding, so /api/big carries it even when
// sent plain to a client that did not offer gzip. The small and the already encoded answers stay
// the same whatever is offered, and carry none.
TEST_F(AppGzipTest, LargeWholeAnswersAreCompressedOnlyForAClientThatOffersGzip) {
  struct Case {
    const char* path;
    const char* offer;
    bool compressed;
    bool varies;  // says Vary: Accept-Encoding
  };
  for (const Case& c : {
           Case{"/api/big", "gzip, deflate, br", true, true},
           Case{"/api/shared", "gzip", true, true},
           Case{"/api/big", "br", false, true},
           Case{"/api/big", "gzip;q=0", false, true},
           Case{"/api/big", nullptr, false, true},
           Case{"/api/small", "gzip", false, false},
           Case{"/api/encoded", "gzip", false, false},
       }) {
    SCOPED_TRACE(std::string(c.path) + " offering " + (c.offer ? c.offer : "nothing"));
    auto res = get(c.path, c.offer);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding") == "gzip", c.compressed);
    EXPECT_EQ(res->get_header_value("Vary") == "Accept-Encoding", c.varies);
    // A body that fails to inflate becomes a marker text, so the comparison below fails with a
    // message instead of reading an empty optional.
    const std::string plain = c.compressed ? gunzip(res->body).value_or("<not gzip>") : res->body;
    if (std::string(c.path) == "/api/big" || std::string(c.path) == "/api/shared") {
      EXPECT_EQ(plain, big_.dump());
      if (c.compressed) {
        EXPECT_LT(res->body.size(), plain.size() / 4);
      }
    }
  }
}

TEST_F(AppGzipTest, EventStreamsAreNeverCompressed) {
  auto res = get("/api/events", "gzip");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_FALSE(res->has_header("Vary"));
  EXPECT_EQ(res->body, "data: " + big_.dump() + "\n\n");
}

TEST_F(AppGzipTest, AHeadRequestGetsTheHeadersOfTheCompressedAnswer) {
  auto client = server_->make_client();
  // With httplib's decompression on, full->body would hold the inflated text, and its size would
  // not match the Content-Length of the compressed answer.
  client->set_decompress(false);
  auto full = client->Get("/api/big", httplib::Headers{{"Accept-Encoding", "gzip"}});
  auto head = client->Head("/api/big", httplib::Headers{{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(full);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Encoding"), "gzip");
  // HEAD has to announce the length a GET would send, so the server must report the compressed
  // size while sending no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(full->body.size()));
  EXPECT_TRUE(head->body.empty());
}

}  // namespace
}  // namespace nalto::http
