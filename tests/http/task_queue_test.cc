#include "http/task_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace nalto::http {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(GrowingTaskQueue, GrowsSoThatEveryBlockedTaskRunsAtOnce) {
  auto stats = std::make_shared<WorkerStats>();
  GrowingTaskQueue queue({.max_threads = 64, .min_threads = 2, .idle_timeout = 10s}, stats);
  // 40 tasks that each wait for all the others: only possible when all run
  // at the same time.
  std::latch all_running(40);
  for (int i = 0; i < 40; ++i) {
    queue.enqueue([&] { all_running.arrive_and_wait(); });
  }
  EXPECT_TRUE(eventually([&] { return all_running.try_wait(); }, 5s));
  EXPECT_GE(stats->threads.load(), 40);
  queue.shutdown();
  EXPECT_EQ(stats->threads.load(), 0);
  EXPECT_EQ(stats->busy.load(), 0);
}

TEST(GrowingTaskQueue, StaysWithinItsBoundAndQueuesTheRest) {
  auto stats = std::make_shared<WorkerStats>();
  GrowingTaskQueue queue({.max_threads = 3, .min_threads = 1, .idle_timeout = 10s}, stats);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    queue.enqueue([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  }
  EXPECT_TRUE(eventually([&] { return done == 12; }, 5s));
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(stats->threads.load(), 3);
}

// Clients that each wait for their answer before asking again, as on a
// kept-alive connection: a task that says it is finishing before it lets
// its client go on leaves the pool at one thread per client.
TEST(GrowingTaskQueue, GrowsNoFurtherThanTheTasksAtOnce) {
  auto stats = std::make_shared<WorkerStats>();
  GrowingTaskQueue queue({.max_threads = 64, .min_threads = 1, .idle_timeout = 10s}, stats);
  constexpr int kClients = 4;
  std::vector<std::thread> clients;
  std::atomic<int> peak{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::promise<void> answered;
        queue.enqueue([&] {
          queue.finishing();
          answered.set_value();
          // Winding up (a large answer let go of, say) while the client
          // asks again.
          std::this_thread::sleep_for(50us);
        });
        answered.get_future().wait();
        int now = stats->threads.load(), p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_LE(peak.load(), kClients);
}

TEST(GrowingTaskQueue, IdleThreadsRetireDownToTheMinimum) {
  auto stats = std::make_shared<WorkerStats>();
  GrowingTaskQueue queue({.max_threads = 32, .min_threads = 2, .idle_timeout = 50ms}, stats);
  std::latch all_running(10);
  for (int i = 0; i < 10; ++i) queue.enqueue([&] { all_running.arrive_and_wait(); });
  all_running.wait();
  EXPECT_GE(stats->threads.load(), 10);
  EXPECT_TRUE(eventually([&] { return stats->threads.load() == 2; }, 3s)) << stats->threads.load();
  // Still serves after retiring.
  std::atomic<bool> ran{false};
  queue.enqueue([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 2s));
}

TEST(GrowingTaskQueue, ShutdownRunsWhatIsQueued) {
  auto stats = std::make_shared<WorkerStats>();
  std::atomic<int> done{0};
  {
    GrowingTaskQueue queue({.max_threads = 1, .min_threads = 1, .idle_timeout = 10s}, stats);
    for (int i = 0; i < 5; ++i) queue.enqueue([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    queue.shutdown();
  }
  EXPECT_EQ(done, 5);
}

}  // namespace
}  // namespace nalto::http
