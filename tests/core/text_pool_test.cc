// Equal texts held once, for as long as someone holds them.
#include "core/text_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nalto {
namespace {

TEST(TextPoolTest, EqualTextsShareOneCopyWhileHeld) {
  TextPool pool;
  auto a = pool.intern("stage one");
  auto b = pool.intern(std::string("stage ") + "one");
  auto c = pool.intern("stage two");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(*c, "stage two");
  EXPECT_EQ(pool.size(), 2u);

  a.reset();
  EXPECT_EQ(pool.size(), 2u) << "still held by b";
  b.reset();
  EXPECT_EQ(pool.size(), 1u) << "let go of by everyone";
  auto again = pool.intern("stage one");
  EXPECT_EQ(*again, "stage one");
  EXPECT_EQ(pool.size(), 2u);

  // A text written with room to spare is kept without it.
  std::string roomy(100, 'x');
  roomy.reserve(4096);
  EXPECT_LT(pool.intern(std::move(roomy))->capacity(), 4096u);
}

// Many threads interning and letting go of the same few texts: every copy
// handed out is whole, and nothing is left once all have let go.
TEST(TextPoolTest, ThreadsInterningAndLettingGoLeaveNothingBehind) {
  TextPool pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 20'000; ++i) {
        const std::string text = "text " + std::to_string((i + t) % 7);
        auto held = pool.intern(text);
        ASSERT_EQ(*held, text);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace nalto
