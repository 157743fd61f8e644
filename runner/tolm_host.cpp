// tolm-host: loads services from an svc.conf as the host does, and routes the
// messages of a JSON-lines file to one of them on a pool of host threads.
#include "EventHandler.h"
#include "MessageReader.h"
#include "ServiceNames.h"

#include "ace/ACE.h"
#include "ace/Dynamic_Service.h"
#include "ace/Init_ACE.h"
#include "ace/Service_Config.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined (_WIN32)
#  include <objbase.h>
#  include <io.h>
#  define isatty _isatty
#  define STDERR_FILENO 2
#else
#  include "comstandin/com.h"
#  include <unistd.h>
#endif

namespace
{
  const char USAGE[] =
    "usage: tolm-host [-f svc.conf] [-s service] [-t threads] [-A none|mta|sta] [-a] [-q] [input.jsonl | -]\n"
    "  -f FILE     service configuration to load (default: svc.conf)\n"
    "  -s NAME     the event handler to route to (default: COMEventHandler)\n"
    "  -t N        host threads calling the handler (default: the number of cores)\n"
    "  -A KIND     the COM apartment each host thread is in: none (default), mta or sta\n"
    "  -a          route every message, also those the handler's filter does not subscribe\n"
    "  -q          no progress display\n"
    "Input: one message a line, from the file or standard input:\n"
    "  {\"shortValue\":1,\"longValue\":-2,\"firstText\":\"a\",\"secondText\":\"b\",\"thirdText\":\"c\",\"textList\":[\"d\"]}\n"
    "  {\"type\":513}\n";

  /// Lines in input order, numbered from @c first; the host threads parse them,
  /// so that reading is all the reader does.
  struct Batch
  {
    unsigned long long first = 0;
    std::vector<std::string> lines;
  };

  struct Options
  {
    std::string config = "svc.conf";
    std::string service = COM_EVENT_HANDLER_SERVICE_NAME.c_str ();
    std::string input = "-";
    unsigned int threads = std::max (1u, std::thread::hardware_concurrency ());
    enum { NONE, MTA, STA } apartment = NONE;
    bool routeAll = false;
    bool quiet = false;
  };

  struct Tally
  {
    unsigned long long delivered = 0, undelivered = 0, refused = 0, notRouted = 0, bad = 0;
  };

  /// Batches from the reader to the host threads; bounded, so a long input
  /// does not pile up in memory.
  class Queue
  {
  public:
    explicit Queue (size_t capacity) : capacity_ (capacity) {}

    void
    push (Batch batch)
    {
      std::unique_lock<std::mutex> guard (this->lock_);
      this->notFull_.wait (guard, [this] { return this->batches_.size () < this->capacity_; });
      this->batches_.push_back (std::move (batch));
      this->notEmpty_.notify_one ();
    }

    /// False once the queue is closed and empty.
    bool
    pop (Batch &batch)
    {
      std::unique_lock<std::mutex> guard (this->lock_);
      this->notEmpty_.wait (guard, [this] { return this->closed_ || !this->batches_.empty (); });
      if (this->batches_.empty ())
        return false;
      batch = std::move (this->batches_.front ());
      this->batches_.pop_front ();
      this->notFull_.notify_one ();
      return true;
    }

    void
    close ()
    {
      std::lock_guard<std::mutex> guard (this->lock_);
      this->closed_ = true;
      this->notEmpty_.notify_all ();
    }

  private:
    const size_t capacity_;
    std::mutex lock_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Batch> batches_;
    bool closed_ = false;
  };

  bool
  parse_options (int argc, char *argv[], Options &o)
  {
    for (int i = 1; i < argc; ++i)
      {
        const std::string a = argv[i];
        auto value = [&] () -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-f" || a == "-s" || a == "-t" || a == "-A")
          {
            const char *v = value ();
            if (v == nullptr)
              return false;
            if (a == "-A")
              {
                const std::string kind = v;
                if (kind != "none" && kind != "mta" && kind != "sta")
                  return false;
                o.apartment = kind == "mta" ? Options::MTA : kind == "sta" ? Options::STA : Options::NONE;
              }
            else if (a == "-f")
              o.config = v;
            else if (a == "-s")
              o.service = v;
            else
              {
                char *end = nullptr;
                const unsigned long n = std::strtoul (v, &end, 10);
                if (*v == '\0' || *end != '\0' || n == 0 || n > 1024)
                  return false;
                o.threads = static_cast<unsigned int> (n);
              }
          }
        else if (a == "-a")
          o.routeAll = true;
        else if (a == "-q")
          o.quiet = true;
        else if (a == "-h" || a == "--help")
          return false;
        else if (a.size () > 1 && a[0] == '-')
          return false;
        else if (i + 1 == argc)
          o.input = a;
        else
          return false;
      }
    return true;
  }

  int
  run (const Options &o)
  {
    std::ifstream file;
    if (o.input != "-")
      {
        file.open (o.input, std::ios::binary);
        if (!file)
          {
            std::cerr << "tolm-host: cannot read " << o.input << ": " << std::strerror (errno) << "\n";
            return 1;
          }
      }
    std::istream &in = o.input == "-" ? std::cin : file;
    const std::string source = o.input == "-" ? "stdin" : o.input;

    const int errors = ACE_Service_Config::process_file (o.config.c_str ());
    if (errors != 0)
      {
        std::cerr << "tolm-host: " << o.config << ": "
                  << (errors < 0 ? "cannot be read" : std::to_string (errors) + " directive(s) failed") << "\n";
        return 1;
      }
    EventHandler *handler = ACE_Dynamic_Service<EventHandler>::instance (o.service.c_str ());
    if (handler == nullptr)
      {
        std::cerr << "tolm-host: " << o.config << " loads no event handler \"" << o.service << "\"\n";
        return 1;
      }

    int status = 0;
    {
      const std::shared_ptr<EventsFilter> filter = handler->getFilter ();
      Queue queue (4 * o.threads);
      std::vector<Tally> tallies (o.threads);
      std::vector<std::thread> hosts;
      std::mutex error_lock;
      for (unsigned int t = 0; t < o.threads; ++t)
        hosts.emplace_back ([&, t] {
          Tally tally;
          std::string error;
          const bool joined = o.apartment != Options::NONE
            && SUCCEEDED (CoInitializeEx (nullptr, o.apartment == Options::STA ? COINIT_APARTMENTTHREADED
                                                                              : COINIT_MULTITHREADED));
          for (Batch batch; queue.pop (batch);)
            for (size_t i = 0; i < batch.lines.size (); ++i)
              {
                std::shared_ptr<ACE_Message_Block> m = runner::parseMessage (batch.lines[i], error);
                if (!m)
                  {
                    if (!error.empty ())
                      {
                        ++tally.bad;
                        std::lock_guard<std::mutex> guard (error_lock);
                        std::cerr << "tolm-host: " << source << ":" << batch.first + i << ": " << error << "\n";
                      }
                    continue;
                  }
                if (!o.routeAll && (!filter || !filter->toSubscribe (m)))
                  ++tally.notRouted;
                else
                  switch (handler->handle_event (std::move (m)))
                    {
                    case 1: ++tally.delivered; break;
                    case 0: ++tally.undelivered; break;
                    default: ++tally.refused; break;
                    }
              }
          if (joined)
            CoUninitialize ();
          tallies[t] = tally;
        });

      const bool progress = !o.quiet && isatty (STDERR_FILENO);
      const auto start = std::chrono::steady_clock::now ();
      auto shown = start;
      unsigned long long number = 0;
      const size_t batch_size = 256;
      Batch batch;
      batch.first = 1;
      batch.lines.reserve (batch_size);
      for (std::string line; std::getline (in, line);)
        {
          ++number;
          batch.lines.push_back (std::move (line));
          if (batch.lines.size () == batch_size)
            {
              queue.push (std::move (batch));
              batch = Batch ();
              batch.first = number + 1;
              batch.lines.reserve (batch_size);
              const auto now = std::chrono::steady_clock::now ();
              if (progress && now - shown > std::chrono::milliseconds (250))
                {
                  const double s = std::chrono::duration<double> (now - start).count ();
                  std::fprintf (stderr, "\r%llu lines, %.0f/s ", number, number / s);
                  shown = now;
                }
            }
        }
      if (!batch.lines.empty ())
        queue.push (std::move (batch));
      queue.close ();
      for (std::thread &h : hosts)
        h.join ();
      const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
      if (progress)
        std::fprintf (stderr, "\r%*s\r", 40, "");
      if (in.bad ())
        {
          std::cerr << "tolm-host: reading " << source << " failed\n";
          status = 1;
        }

      Tally sum;
      for (const Tally &t : tallies)
        {
          sum.delivered += t.delivered;
          sum.undelivered += t.undelivered;
          sum.refused += t.refused;
          sum.notRouted += t.notRouted;
          sum.bad += t.bad;
        }
      const unsigned long long alerts = sum.delivered + sum.undelivered;
      std::printf ("delivered:   %llu\n"
                   "undelivered: %llu\n"
                   "refused:     %llu\n"
                   "not routed:  %llu\n"
                   "bad lines:   %llu\n"
                   "elapsed:     %.3f s\n"
                   "alerts/s:    %.0f\n",
                   sum.delivered, sum.undelivered, sum.refused, sum.notRouted, sum.bad, elapsed,
                   elapsed > 0 ? alerts / elapsed : 0.0);
      std::fflush (stdout);
      if (status == 0 && sum.bad != 0)
        status = 2;
    }  // the filter goes before the module

    if (ACE_Service_Config::remove (o.service.c_str ()) != 0)
      {
        std::cerr << "tolm-host: removing " << o.service << " failed\n";
        status = 1;
      }
    return status;
  }
}

int
main (int argc, char *argv[])
{
  Options options;
  if (!parse_options (argc, argv, options))
    {
      std::cerr << USAGE;
      return 1;
    }
  ACE::init ();
  ACE_TCHAR *ace_argv[] = { argv[0], nullptr };
  if (ACE_Service_Config::open (1, ace_argv, ACE_DEFAULT_LOGGER_KEY, true, true) != 0)
    {
      std::cerr << "tolm-host: ACE's service configurator did not open\n";
      return 1;
    }
  const int status = run (options);
  ACE_Service_Config::close ();
  ACE::fini ();
  return status;
}
