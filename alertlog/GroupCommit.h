// -*- C++ -*-
// Group commit: callers queue their lines; one of them at a time writes
// everything queued in one call, then hands the lead to the next waiting.
// Each caller learns what became of the batch that held its line.
#ifndef ALERTLOG_GROUPCOMMIT_H
#define ALERTLOG_GROUPCOMMIT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace alertlog
{
  class GroupCommit
  {
  public:
    /// Writes @a whole, the lines of one batch joined, and says what became
    /// of them: an outcome of 0 or more. @a lines are the batch's own.
    typedef std::function<int (const std::string &whole, const std::vector<const std::string *> &lines)> Write;

    explicit GroupCommit (Write write) : write_ (std::move (write)) {}
    GroupCommit (const GroupCommit &) = delete;
    GroupCommit &operator= (const GroupCommit &) = delete;

    /// The outcome of the write that took @a line.
    int submit (const std::string &line);

  private:
    /// A caller whose line waits in the queue; it watches its own state only.
    struct Waiter
    {
      explicit Waiter (const std::string &l) : line (l) {}
      const std::string &line;
      std::atomic<int> state{ WAITING };  // WAITING, LEAD, or the outcome
      std::mutex lock;                    // for a waiter that spun long enough to sleep
      std::condition_variable told;
    };
    enum : int { WAITING = -2, LEAD = -1 };

    static int wait (Waiter &w);
    static void tell (Waiter &w, int state);
    int lead (Waiter &me);

    const Write write_;
    std::mutex queueLock_;
    std::vector<Waiter *> queue_;
    bool leading_ = false;
    std::vector<const std::string *> lines_;  // the leader's
    std::string joined_;                      // the leader's
  };
}

#endif /* ALERTLOG_GROUPCOMMIT_H */
