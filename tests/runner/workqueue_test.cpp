// The runner's queue from its reader to its host threads: its bounds, and no
// wake-up lost between them.
#include "WorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

using namespace runner;
using namespace std::chrono_literals;

namespace
{
  Batch
  batch (unsigned long long first, size_t bytes)
  {
    Batch b;
    b.first = first;
    b.lines.push_back (std::string (bytes, 'x'));
    b.bytes = bytes;
    return b;
  }

  /// A thread that waits for ever is no failure gtest can report: end here.
  void
  stuck (const char *what)
  {
    std::fprintf (stderr, "stuck: %s\n", what);
    std::_Exit (1);
  }

  /// Whether a push of @a b into @a q returns while nothing is taken out.
  bool
  pushReturns (Queue &q, Batch b, std::thread &pusher, std::atomic<bool> &done)
  {
    pusher = std::thread ([&q, &done, b = std::move (b)] () mutable {
      q.push (std::move (b));
      done = true;
    });
    std::this_thread::sleep_for (100ms);
    return done;
  }
}

TEST (WorkQueue, HoldsUpToItsBoundInBatchesAndInBytes)
{
  struct Row
  {
    const char *what;
    size_t batches, bytes;
    std::vector<size_t> before;  // pushed first, each returning
    size_t next;                 // then this one
    bool waits;
  } rows[] = {
    { "as many batches as it holds", 3, 1000, { 10, 10 }, 10, false },
    { "one batch more", 3, 1000, { 10, 10, 10 }, 10, true },
    { "bytes to its bound", 10, 100, { 60 }, 40, false },
    { "bytes past it", 10, 100, { 60 }, 41, true },
    { "an empty queue takes a batch larger than its bound", 10, 100, {}, 500, false },
  };
  for (const Row &row : rows)
    {
      SCOPED_TRACE (row.what);
      Queue q (row.batches, row.bytes);
      unsigned long long n = 0;
      for (size_t bytes : row.before)
        q.push (batch (++n, bytes));
      std::thread pusher;
      std::atomic<bool> done{ false };
      EXPECT_EQ (pushReturns (q, batch (++n, row.next), pusher, done), !row.waits);
      // One taken out makes room; everything comes out in order.
      Batch out;
      for (unsigned long long first = 1; first <= n; ++first)
        {
          ASSERT_TRUE (q.pop (out));
          EXPECT_EQ (out.first, first);
          if (first == 1)
            {
              for (int i = 0; i < 1000 && !done; ++i)
                std::this_thread::sleep_for (10ms);
              if (!done)
                stuck ("room was made, the waiting push never heard of it");
              pusher.join ();
            }
        }
      EXPECT_TRUE (done);
      q.close ();
      EXPECT_FALSE (q.pop (out));
    }
}

TEST (WorkQueue, EveryBatchReachesAHostThreadAndCloseEndsThemAll)
{
  // A queue of one batch between one reader and four host threads: each
  // push and pop waits on the other, so a lost wake-up shows as a hang.
  Queue q (1, 1u << 20);
  constexpr unsigned long long COUNT = 20000;
  std::atomic<unsigned long long> popped{ 0 }, sum{ 0 };
  auto run = std::async (std::launch::async, [&] {
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t)
      hosts.emplace_back ([&] {
        for (Batch b; q.pop (b);)
          {
            ++popped;
            sum += b.first;
          }
      });
    for (unsigned long long i = 1; i <= COUNT; ++i)
      q.push (batch (i, 1));
    q.close ();
    for (std::thread &h : hosts)
      h.join ();
  });
  if (run.wait_for (60s) != std::future_status::ready)
    stuck ("a wake-up was lost");
  EXPECT_EQ (popped.load (), COUNT);
  EXPECT_EQ (sum.load (), COUNT * (COUNT + 1) / 2);
}
