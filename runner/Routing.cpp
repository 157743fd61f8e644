/*
 * Reads lines in batches on the calling thread and queues them for a pool of host threads, which
 * parse, filter and hand over the messages. Each thread counts into its own Tally and stores it in
 * its own slot at the end, so counting takes no lock. The queue is closed before the joins, and
 * the tallies are summed only after them.
 */
#include "Routing.h"

#include "EventHandler.h"
#include "HandlerReasons.h"
#include "MessageReader.h"
#include "WorkQueue.h"

#include "ace/Log_Msg.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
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
  Run
  route (const Options &o, EventHandler &handler, bool active, std::istream &in, const std::string &source)
  {
    // Fetched once and shared by the host threads, so toSubscribe() has to bear concurrent calls.
    const std::shared_ptr<EventsFilter> filter = handler.getFilter ();
    Queue queue (4 * o.threads, 16 * BATCH_BYTES);
    // Sized before the threads start, since they write to its elements by reference and a later
    // resize could move them.
    std::vector<Tally> tallies (o.threads);
    std::vector<std::thread> hosts;
    std::mutex error_lock;
    for (unsigned int t = 0; t < o.threads; ++t)
      hosts.emplace_back ([&, t] {
        Tally tally;
        std::string error;
        LastLogLine said;
        // ACE_LOG_MSG is per thread, so said hears only what is logged on this thread, and reasons
        // cannot mix between threads.
        ACE_LOG_MSG->msg_callback (&said);
        std::optional<ScopedApartment> apartment;
        if (o.apartment != Options::NONE)
          apartment.emplace (o.apartment == Options::STA ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
        for (Batch batch; queue.pop (batch);)
          for (size_t i = 0; i < batch.lines.size (); ++i)
            {
              unsigned lossy = 0;
              std::shared_ptr<ACE_Message_Block> m = parseMessage (batch.lines[i], error, lossy);
              if (lossy != 0)
                {
                  tally.lossy += lossy;
                  // Lines are numbered from 1, so 0 can stand for none yet.
                  if (tally.firstLossy == 0)
                    tally.firstLossy = batch.first + i;
                }
              if (!m)
                {
                  // A blank line gives null without an error and is passed over uncounted.
                  if (!error.empty ())
                    {
                      ++tally.bad;
                      std::lock_guard<std::mutex> guard (error_lock);
                      std::cerr << "tolm-host: " << source << ":" << batch.first + i << ": " << error << "\n";
                    }
                  continue;
                }
              // Without a filter nothing counts as subscribed; with -a the filter is not asked at
              // all.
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
              // Cleared for each message, or a handler that logs nothing would be given the
              // previous message's reason.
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
        // The callback points at a local of this thread, so it is removed before said goes out of
        // scope.
        ACE_LOG_MSG->msg_callback (nullptr);
        tallies[t] = std::move (tally);
      });

    // Only a terminal gets the display, which keeps its carriage returns out of a redirected log.
    const bool progress = !o.quiet && isatty (STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now ();
    auto shown = start;
    unsigned long long number = 0;
    Batch batch;
    batch.first = 1;
    batch.lines.reserve (BATCH_LINES);
    for (std::string line; std::getline (in, line);)
      {
        ++number;
        batch.bytes += line.size ();
        batch.lines.push_back (std::move (line));
        // Either limit ends a batch, so long lines go out before BATCH_LINES of them have piled
        // up.
        if (batch.lines.size () == BATCH_LINES || batch.bytes >= BATCH_BYTES)
          {
            queue.push (std::move (batch));
            batch = Batch ();
            batch.first = number + 1;
            batch.lines.reserve (BATCH_LINES);
            const auto now = std::chrono::steady_clock::now ();
            if (progress && now - shown > std::chrono::milliseconds (250))
              {
                // More than 250 ms have passed since start by now, so the division by s cannot be
                // by zero.
                const double s = std::chrono::duration<double> (now - start).count ();
                std::fprintf (stderr, "\r%llu lines, %.0f/s ", number, number / s);
                shown = now;
              }
          }
      }
    // Saved at once, because the push, close and joins below may change errno.
    const int afterReading = errno;  // why the last read ended, if it failed
    if (!batch.lines.empty ())
      queue.push (std::move (batch));
    // The threads leave their loop only when pop() gives false, so closing has to come before
    // joining.
    queue.close ();
    for (std::thread &h : hosts)
      h.join ();

    Run run;
    run.elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
    // Blanks out the progress line with 40 spaces and returns to its start.
    if (progress)
      std::fprintf (stderr, "\r%*s\r", 40, "");
    // std::cin reads through stdio, which keeps a read error to itself.
    run.readFailed = in.bad () || (&in == &std::cin && std::ferror (stdin));
    run.readErrno = afterReading;
    // The joins make each thread's last write to its slot visible here.
    for (const Tally &t : tallies)
      run.sum.add (t);
    if (run.sum.lossy != 0)
      std::cerr << "tolm-host: " << source << ":" << run.sum.firstLossy << ": a text has characters that the ANSI code page "
                << GetACP () << " lacks: they became '?' (" << run.sum.lossy << " texts in all)\n";
    return run;
  }
}
