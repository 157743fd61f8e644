#include "GroupCommit.h"

namespace alertlog
{
  int
  GroupCommit::submit (const std::string &line)
  {
    Waiter me (line);
    {
      std::lock_guard<std::mutex> guard (this->queueLock_);
      this->queue_.push_back (&me);
      if (!this->leading_)
        {
          this->leading_ = true;
          me.state.store (LEAD, std::memory_order_relaxed);
        }
    }
    const int state = wait (me);
    return state == LEAD ? this->lead (me) : state;
  }

  int
  GroupCommit::wait (Waiter &w)
  {
    // Spin first: a write takes microseconds, and waking a sleeper costs more.
    for (int spins = 0; spins < 2000 && w.state.load (std::memory_order_acquire) == WAITING; ++spins)
      {
#if defined (__x86_64__) || defined (__i386__)
        __builtin_ia32_pause ();
#endif
      }
    // Through the lock in any case: the teller may still hold it, and the
    // waiter's lock must outlive that.
    std::unique_lock<std::mutex> guard (w.lock);
    w.told.wait (guard, [&w] { return w.state.load (std::memory_order_acquire) != WAITING; });
    return w.state.load (std::memory_order_acquire);
  }

  void
  GroupCommit::tell (Waiter &w, int state)
  {
    std::lock_guard<std::mutex> guard (w.lock);
    w.state.store (state, std::memory_order_release);
    w.told.notify_one ();
  }

  int
  GroupCommit::lead (Waiter &me)
  {
    // The leader writes what is queued, and goes on with what queued up
    // meanwhile for a few rounds: it is running, while a waiter handed the
    // lead may first have to be woken.
    constexpr int ROUNDS = 8;
    int mine = WAITING;
    std::vector<Waiter *> batch;
    // The leader's alone while it leads: kept, so that a batch allocates nothing.
    std::vector<const std::string *> &lines = this->lines_;
    std::string &joined = this->joined_;
    for (int round = 0;; ++round)
      {
        {
          std::lock_guard<std::mutex> guard (this->queueLock_);
          batch.clear ();
          batch.swap (this->queue_);
        }
        lines.clear ();
        for (const Waiter *w : batch)
          lines.push_back (&w->line);
        const std::string *whole = lines.front ();
        if (lines.size () > 1)
          {
            size_t size = 0;
            for (const std::string *l : lines)
              size += l->size ();
            joined.clear ();
            joined.reserve (size);
            for (const std::string *l : lines)
              joined += *l;
            whole = &joined;
          }
        const int outcome = this->write_ (*whole, lines);
        if (round == 0)
          mine = outcome;
        bool more;
        {
          std::lock_guard<std::mutex> guard (this->queueLock_);
          more = !this->queue_.empty ();
          if (!more)
            this->leading_ = false;
          else if (round + 1 == ROUNDS)
            tell (*this->queue_.front (), LEAD);
        }
        // Once told, a waiter returns and its line is gone: nothing of it is touched after.
        for (Waiter *w : batch)
          if (w != &me)
            tell (*w, outcome);
        if (!more || round + 1 == ROUNDS)
          return mine;
      }
  }
}
