/*
 * Routes a stream of message lines to one event handler from several host threads. The calling
 * thread reads the lines, groups them into numbered batches and pushes these to a queue; each host
 * thread pops batches, parses the lines, asks the filter, calls the handler and counts the
 * outcomes in a tally of its own. Reading starts only when every thread has reported itself ready.
 * At the end the queue is closed, the threads are joined and their tallies are summed into the
 * Run.
 */
#include "Routing.h"

#include "EventHandler.h"
#include "HandlerReasons.h"
#include "MessageReader.h"
#include "Stop.h"
#include "WorkQueue.h"

#include "ace/Log_Msg.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "ScopedApartment.h"

#if defined (_WIN32)
#  include <io.h>
#  define isatty _isatty
#  define STDERR_FILENO 2
#else
#  include <unistd.h>
#endif

namespace runner
{
  namespace
  {
    /// How many host threads started well, as each says.
    class Readiness
    {
    public:
      // Each thread made has to call this exactly once, also when it cannot go on, or wait() would
      // never return.
      void
      report (bool well)
      {
        std::lock_guard<std::mutex> guard (this->lock_);
        ++(well ? this->well_ : this->badly_);
        this->said_.notify_one ();
      }

      /// Those of @a started that started well, once each has said.
      unsigned int
      wait (unsigned int started)
      {
        // The condition is tested before sleeping, so reports made earlier count. With 8 started
        // and one of them bad, it wakes at 7 + 1 and returns 7.
        std::unique_lock<std::mutex> guard (this->lock_);
        this->said_.wait (guard, [this, started] { return this->well_ + this->badly_ == started; });
        return this->well_;
      }

    private:
      std::mutex lock_;
      std::condition_variable said_;
      unsigned int well_ = 0, badly_ = 0;
    };
  }

  // Calls the handler and its filter from several threads at once, while only the calling thread
  // reads the input. When a thread is missing it reads nothing and still returns a Run, with
  // hostThreads below o.threads.
  Run
  route (const Options &o, EventHandler &handler, bool active, std::istream &in, const std::string &source)
  {
    const std::shared_ptr<EventsFilter> filter = handler.getFilter ();
    Queue queue (4 * o.threads, 16 * BATCH_BYTES);
    // One slot per thread, sized up front: each thread writes only its own and they are read after
    // the join, so they need no lock.
    std::vector<Tally> tallies (o.threads);
    std::vector<std::thread> hosts;
    std::mutex error_lock;
    Run run;
    // Every host thread made and ready before the first line is read: what
    // refused one leaves little for the rest of the run (the address space),
    // so none runs rather than a run that fails later.
    Readiness ready;
    // Stands when a thread was made but got no log; a failure to make one replaces it with the
    // system's reason.
    std::string refused = "ACE had no room for a thread's log";
    for (unsigned int t = 0; t < o.threads; ++t)
      try
        {
          // t is captured by value because the loop changes it. The rest is captured by reference
          // and outlives the threads, which are joined before route() returns.
          hosts.emplace_back ([&, t] {
            Tally tally;
            std::string error;
            LastLogLine said;
            // ACE's log of this thread; none where the system had no room for it.
            ACE_Log_Msg *const log = ACE_Log_Msg::instance ();
            ready.report (log != nullptr);
            if (log == nullptr)
              return;
            log->msg_callback (&said);
            std::optional<ScopedApartment> apartment;
            if (o.apartment != Options::NONE)
              apartment.emplace (o.apartment == Options::STA ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
            // After a stop no further line is handled, but the thread keeps popping until pop()
            // returns false.
            for (Batch batch; queue.pop (batch);)
              for (size_t i = 0; i < batch.lines.size () && stopAsked () == 0; ++i)
                {
                  unsigned lossy = 0;
                  // Parsed on the host thread, because the texts are turned into the calling
                  // thread's ANSI code page.
                  std::shared_ptr<ACE_Message_Block> m = parseMessage (batch.lines[i], error, lossy);
                  if (lossy != 0)
                    {
                      tally.lossy += lossy;
                      // Lines are numbered from 1, so 0 means none yet. With batch.first 501 and i
                      // 2, the line is 503.
                      if (tally.firstLossy == 0)
                        tally.firstLossy = batch.first + i;
                    }
                  if (!m)
                    {
                      // A blank line gives no message and no error, and is not counted in the
                      // tally.
                      if (!error.empty ())
                        {
                          ++tally.bad;
                          std::lock_guard<std::mutex> guard (error_lock);
                          std::cerr << "tolm-host: " << source << ":" << batch.first + i << ": " << error << "\n";
                        }
                      continue;
                    }
                  // Asked before the active check, so an unsubscribed message counts as not routed
                  // even when the service is suspended.
                  if (!o.routeAll && (!filter || !filter->toSubscribe (m)))
                    {
                      ++tally.notRouted;
                      continue;
                    }
                  if (!active)
                    {
                      ++tally.suspended;  // a host hands a suspended service nothing
                      continue;
                    }
                  // Without this, a reason logged for an earlier message would be counted for this
                  // one.
                  said.line.clear ();
                  switch (handler.handle_event (std::move (m)))
                    {
                    case 1: ++tally.delivered; break;
                    case 0:
                      ++tally.undelivered;
                      ++tally.why[said.line.empty () ? "the handler logged no reason" : said.line];
                      break;
                    default: ++tally.refused; break;
                    }
                }
            apartment.reset ();
            // The callback points at a local of this thread, so it has to be unset before that
            // local goes.
            log->msg_callback (nullptr);
            tallies[t] = std::move (tally);
          });
        }
      catch (const std::system_error &e)
        {
          // No more threads are tried after the first refusal. With -t 8 and the sixth refused,
          // five are waited for and no line is read.
          refused = e.what ();
          break;
        }
    run.hostThreads = ready.wait (static_cast<unsigned int> (hosts.size ()));
    if (run.hostThreads != o.threads)
      std::cerr << "tolm-host: -t " << o.threads << ": only " << run.hostThreads << " host threads could be made ("
                << refused << "); ask for fewer\n";

    const bool progress = !o.quiet && isatty (STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now ();
    auto shown = start;
    unsigned long long number = 0;
    Batch batch;
    batch.first = 1;
    batch.lines.reserve (BATCH_LINES);
    for (std::string line; run.hostThreads == o.threads && std::getline (in, line);)
      {
        if (stopAsked () != 0)
          break;  // the line may be torn off where the read gave up
        ++number;
        // Counted before the next statement moves the text out of line.
        batch.bytes += line.size ();
        batch.lines.push_back (std::move (line));
        // Whichever limit is reached first closes the batch, so long lines make batches of fewer
        // lines.
        if (batch.lines.size () == BATCH_LINES || batch.bytes >= BATCH_BYTES)
          {
            queue.push (std::move (batch));
            batch = Batch ();
            batch.first = number + 1;
            batch.lines.reserve (BATCH_LINES);
            const auto now = std::chrono::steady_clock::now ();
            if (progress && now - shown > std::chrono::milliseconds (250))
              {
                const double s = std::chrono::duration<double> (now - start).count ();
                std::fprintf (stderr, "\r%llu lines, %.0f/s ", number, number / s);
                shown = now;
              }
          }
      }
    // Saved before the queue and thread calls below, which may change errno.
    const int afterReading = errno;  // why the last read ended, if it failed
    if (!batch.lines.empty ())
      queue.push (std::move (batch));
    // The last, partly filled batch has to be pushed before this, and this has to come before the
    // join: the threads leave their loop only when pop() returns false.
    queue.close ();
    for (std::thread &h : hosts)
      h.join ();

    run.stopped = stopAsked ();
    run.linesRead = number;
    // Runs up to the end of the last host thread, so it covers handling as well as reading.
    run.elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
    if (progress)
      std::fprintf (stderr, "\r%*s\r", 40, "");
    // std::cin reads through stdio, which keeps a read error to itself.
    run.readFailed = in.bad () || (&in == &std::cin && std::ferror (stdin));
    run.readErrno = afterReading;
    for (const Tally &t : tallies)
      run.sum.add (t);
    if (run.sum.lossy != 0)
      std::cerr << "tolm-host: " << source << ":" << run.sum.firstLossy << ": a text has characters that the ANSI code page "
                << GetACP () << " lacks: they became '?' (" << run.sum.lossy << " texts in all)\n";
    return run;
  }
}
