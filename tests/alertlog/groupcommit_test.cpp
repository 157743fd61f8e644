// Group commit alone: every line written once, each caller told what became
// of the batch that held its line, whatever the outcomes of the batches
// around it; and a deadlock ends the test in seconds, not at ctest's timeout.
#include "GroupCommit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using alertlog::GroupCommit;

namespace
{
  /// Ends the process, saying so, when its scope has not ended within @a seconds.
  class Watchdog
  {
  public:
    explicit Watchdog (int seconds)
      : thread_ ([this, seconds] {
          std::unique_lock<std::mutex> guard (this->lock_);
          if (!this->ended_cv_.wait_for (guard, std::chrono::seconds (seconds), [this] { return this->ended_; }))
            {
              std::fprintf (stderr, "deadlock: the callers did not all return within %d s\n", seconds);
              std::fflush (stderr);
              std::_Exit (1);
            }
        })
    {
    }
    Watchdog (const Watchdog &) = delete;
    Watchdog &operator= (const Watchdog &) = delete;
    ~Watchdog ()
    {
      {
        std::lock_guard<std::mutex> guard (this->lock_);
        this->ended_ = true;
      }
      this->ended_cv_.notify_one ();
      this->thread_.join ();
    }

  private:
    std::mutex lock_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    std::thread thread_;
  };

  /// The writes a GroupCommit made: each line's batch outcome, and how often it was written.
  struct Writes
  {
    std::mutex lock;
    std::map<std::string, int> outcome, times;
    int batches = 0;
  };
}

TEST (GroupCommit, EachCallerHearsTheOutcomeOfTheBatchThatHeldItsLine)
{
  // Every third batch fails, so that failures fall on waiters, on leaders,
  // and in the middle of a leader's rounds.
  const int threads = 8, each = 3000;
  Writes w;
  GroupCommit commit ([&w] (const std::string &whole, const std::vector<const std::string *> &lines) {
    std::lock_guard<std::mutex> guard (w.lock);
    const int outcome = w.batches++ % 3 == 2 ? 1 : 0;
    std::string joined;
    for (const std::string *l : lines)
      {
        w.outcome[*l] = outcome;
        ++w.times[*l];
        joined += *l;
      }
    EXPECT_EQ (joined, whole);
    // A write takes a while, so that others queue behind it even on a busy machine.
    std::this_thread::sleep_for (std::chrono::microseconds (20));
    return outcome;
  });
  std::vector<std::map<std::string, int>> told (threads);
  {
    const Watchdog dog (20);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
      callers.emplace_back ([&, t] {
        for (int i = 0; i < each; ++i)
          {
            const std::string line = std::to_string (t) + "/" + std::to_string (i) + "\n";
            told[t][line] = commit.submit (line);
          }
      });
    for (std::thread &c : callers)
      c.join ();
  }
  EXPECT_EQ (w.times.size (), size_t (threads * each));
  int failed = 0;
  for (int t = 0; t < threads; ++t)
    for (const auto &line : told[t])
      {
        EXPECT_EQ (w.times[line.first], 1) << line.first;
        ASSERT_EQ (line.second, w.outcome[line.first]) << line.first;
        failed += line.second;
      }
  EXPECT_GT (failed, 0);
  EXPECT_LT (w.batches, threads * each) << "no batch held more than one line: nobody waited";
}
