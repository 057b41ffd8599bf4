/*
 * Drives a Channel through push, pop, pop_for and close, first on one thread and then with threads
 * sharing it. The threaded tests capture the channel by reference, so they join their threads
 * before it goes out of scope. Results are judged by the PopResult returned, the values received
 * and, for timeouts, the time taken.
 */
#include "http/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace nalto::http {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenReportsClosedAfterDraining) {
  Channel<int> ch;
  EXPECT_TRUE(ch.push(1));
  EXPECT_TRUE(ch.push(2));
  ch.close();
  EXPECT_FALSE(ch.push(3));
  int v = 0;
  EXPECT_EQ(ch.pop_for(v, 10ms), PopResult::kItem);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ch.pop(v), PopResult::kItem);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(ch.pop_for(v, 10ms), PopResult::kClosed);
  EXPECT_EQ(ch.pop(v), PopResult::kClosed);
}

TEST(Channel, PopTimesOutWhenEmptyAndWakesOnPush) {
  Channel<std::string> ch;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.pop_for(out, 50ms), PopResult::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);

  std::thread producer([&] {
    std::this_thread::sleep_for(30ms);
    ch.push("late");
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.pop_for(out, 5s), PopResult::kItem);
  // The 2 s bound lies between the 30 ms push and the 5 s timeout, so a pop that noticed the item
  // only at its deadline would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(out, "late");
  producer.join();
}

TEST(Channel, CloseWakesEveryWaiter) {
  Channel<int> ch;
  std::vector<std::thread> waiters;
  std::atomic<int> closed{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      int v;
      if (ch.pop_for(v, 10s) == PopResult::kClosed) ++closed;
    });
  }
  std::this_thread::sleep_for(20ms);
  ch.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(closed, 4);
}

TEST(Channel, ManyProducersLoseNothing) {
  Channel<int> ch;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) ch.push(p * 1000 + i);
    });
  }
  for (auto& t : producers) t.join();
  ch.close();
  // Producer p pushes p * 1000 to p * 1000 + 999, so the values cover 0 to 3999 once; a slot left
  // at 0 is a loss, a 2 a duplicate.
  std::vector<int> seen(4000, 0);
  int v;
  while (ch.pop(v) == PopResult::kItem) ++seen[v];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 4000);
}

}  // namespace
}  // namespace nalto::http
