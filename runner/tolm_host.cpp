// tolm-host: loads services from an svc.conf as the host does, and routes the
// messages of a JSON-lines file to one of them on a pool of host threads.
#include "EventHandler.h"
#include "MessageReader.h"
#include "ServiceNames.h"

#include "ace/ACE.h"
#include "ace/DLL.h"
#include "ace/Dynamic_Service.h"
#include "ace/Get_Opt.h"
#include "ace/Init_ACE.h"
#include "ace/Log_Msg.h"
#include "ace/Log_Msg_Callback.h"
#include "ace/Log_Record.h"
#include "ace/Service_Config.h"
#include "ace/Service_Repository.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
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
#  include <fcntl.h>
#  include <unistd.h>
#endif
#include "ScopedApartment.h"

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
    size_t bytes = 0;
  };

  // A batch ends at this many lines or bytes, whichever comes first.
  constexpr size_t BATCH_LINES = 256;
  constexpr size_t BATCH_BYTES = 1u << 20;

  // Exit status: bits, so that a run with bad lines and undelivered alerts says both.
  enum Status
  {
    SETUP_ERROR = 1,    ///< options, svc.conf, the input, the handler; or removing it failed
    BAD_LINES = 2,      ///< lines that are no message were skipped
    UNDELIVERED = 4,    ///< alerts the handler could not hand to the alert log server
    OUTPUT_ERROR = 8,   ///< the summary could not be written
    SUSPENDED = 16,     ///< messages held back from a suspended handler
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
    unsigned long long delivered = 0, undelivered = 0, refused = 0, notRouted = 0, suspended = 0, bad = 0;
    std::map<std::string, unsigned long long> why;  ///< undelivered alerts by the handler's reason
  };

  /// The last line the handler logged on this thread (it still goes to
  /// stderr too): the handler says why an alert was not delivered only there.
  class LastLine : public ACE_Log_Msg_Callback
  {
  public:
    void
    log (ACE_Log_Record &record) override
    {
      // "(thread)[time] [LM_DEBUG]  what\n": what comes after the priority.
      std::string text = ACE_TEXT_ALWAYS_CHAR (record.msg_data ());
      const std::string::size_type priority = text.find ("[LM_");
      if (priority != std::string::npos)
        text.erase (0, text.find (']', priority) + 1);
      text.erase (0, text.find_first_not_of (' '));
      while (!text.empty () && (text.back () == '\n' || text.back () == '\r'))
        text.pop_back ();
      this->line = std::move (text);
    }

    std::string line;
  };

  /// Batches from the reader to the host threads; bounded in batches and in
  /// bytes, so that memory stays flat whatever the input's size and line lengths.
  class Queue
  {
  public:
    Queue (size_t batches, size_t bytes) : batches_most_ (batches), bytes_most_ (bytes) {}

    void
    push (Batch batch)
    {
      std::unique_lock<std::mutex> guard (this->lock_);
      // An empty queue takes any batch, so that a line longer than the bound still goes.
      this->notFull_.wait (guard, [this, &batch] {
        return this->batches_.empty ()
          || (this->batches_.size () < this->batches_most_ && this->bytes_ + batch.bytes <= this->bytes_most_);
      });
      this->bytes_ += batch.bytes;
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
      this->bytes_ -= batch.bytes;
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
    const size_t batches_most_, bytes_most_;
    std::mutex lock_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Batch> batches_;
    size_t bytes_ = 0;
    bool closed_ = false;
  };

  bool
  parse_options (int argc, char *argv[], Options &o)
  {
    // Options may come in any order; the input, if any, is the one argument left.
    ACE_Get_Opt get (argc, argv, ACE_TEXT ("f:s:t:A:aqh"), 1, 0);
    get.long_option (ACE_TEXT ("help"), 'h');
    for (int c; (c = get ()) != EOF;)
      switch (c)
        {
        case 'f': o.config = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ()); break;
        case 's': o.service = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ()); break;
        case 't':
          {
            const char *v = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ());
            char *end = nullptr;
            const unsigned long n = std::strtoul (v, &end, 10);
            if (*v == '\0' || *end != '\0' || n == 0 || n > 1024)
              return false;
            o.threads = static_cast<unsigned int> (n);
            break;
          }
        case 'A':
          {
            const std::string kind = ACE_TEXT_ALWAYS_CHAR (get.opt_arg ());
            if (kind != "none" && kind != "mta" && kind != "sta")
              return false;
            o.apartment = kind == "mta" ? Options::MTA : kind == "sta" ? Options::STA : Options::NONE;
            break;
          }
        case 'a': o.routeAll = true; break;
        case 'q': o.quiet = true; break;
        default: return false;  // -h, an unknown option, a missing value
        }
    const int rest = argc - get.opt_ind ();
    if (rest > 1)
      return false;
    if (rest == 1)
      o.input = argv[get.opt_ind ()];
    return true;
  }

  /// Empty if @a path names a regular file this process can read, else why not.
  std::string
  unreadable (const std::string &path)
  {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status (path, ec);
    if (ec)
      return ec.message ();
    if (std::filesystem::is_directory (st))
      return "is a folder, not a file";
    std::ifstream probe (path, std::ios::binary);
    if (!probe)
      return std::strerror (errno);
    return std::string ();
  }

  // The longest quoted text ACE's svc.conf reader takes (its buffer, 4096
  // bytes, less the quotes); a longer one is "Unable to find the end of the string".
  constexpr size_t ACE_QUOTED_MOST = 4094;

  /// False, after saying why, where @a config holds what ACE's configurator
  /// would fail on without a word or crash on: a module outside a stream
  /// (ACE then calls the service object as a module), or a quoted text
  /// longer than its reader takes.
  bool
  directives_acceptable (const std::string &config)
  {
    static const std::regex module ("^\\s*(dynamic|static)\\s+(\\S+)\\s+Module\\s*\\*");
    std::ifstream in (config);
    bool acceptable = true;
    int depth = 0;  // inside a stream's { }
    unsigned int number = 0;
    for (std::string line; std::getline (in, line);)
      {
        ++number;
        const std::string where = "tolm-host: " + config + ":" + std::to_string (number) + ": ";
        std::smatch m;
        if (depth == 0 && std::regex_search (line, m, module))
          {
            std::cerr << where << m[2] << " is declared \"Module *\", which only a stream's { } holds; "
                      << "an event handler such as " << COM_EVENT_HANDLER_SERVICE_NAME.c_str ()
                      << " is a \"Service_Object *\"\n";
            acceptable = false;
          }
        for (size_t i = 0; i < line.size () && line[i] != '#'; ++i)
          if (line[i] == '"')
            {
              const size_t end = line.find ('"', i + 1);
              const size_t length = (end == std::string::npos ? line.size () : end) - i - 1;
              if (length > ACE_QUOTED_MOST)
                {
                  std::cerr << where << "the quoted text is " << length << " characters long; ACE's service "
                            << "configurator takes at most " << ACE_QUOTED_MOST << "\n";
                  acceptable = false;
                }
              if (end == std::string::npos)
                break;
              i = end;
            }
          else if (line[i] == '{')
            ++depth;
          else if (line[i] == '}' && depth > 0)
            --depth;
      }
    return acceptable;
  }

  /// Why the dynamic directives of @a config that did not load failed: ACE
  /// says only how many did.
  void
  explain_directives (const std::string &config)
  {
    static const std::regex dynamic (
      "^\\s*dynamic\\s+(\\S+)\\s+\\S+\\s*\\*\\s*([^:\\s]+):\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*\\(");
    std::ifstream in (config);
    unsigned int number = 0;
    for (std::string line; std::getline (in, line);)
      {
        ++number;
        std::smatch m;
        if (!std::regex_search (line, m, dynamic)
            || ACE_Service_Repository::instance ()->find (m[1].str ().c_str ()) == 0)
          continue;
        const std::string where = config + ":" + std::to_string (number) + ": ";
        ACE_DLL library;
        if (library.open (m[2].str ().c_str ()) != 0)
          std::cerr << "tolm-host: " << where << "cannot load the library " << m[2] << ": "
                    << (library.error () != nullptr ? library.error () : "unknown reason") << "\n";
        else if (library.symbol (m[3].str ().c_str ()) == nullptr)
          std::cerr << "tolm-host: " << where << "the library " << m[2] << " has no factory " << m[3] << "\n";
        else
          std::cerr << "tolm-host: " << where << "the service " << m[1] << " refused its initialisation\n";
      }
  }

  /// The services of the configuration, loaded as the host loads them, and
  /// the handler to route to; null, having said why, when that fails.
  EventHandler *
  load (const Options &o)
  {
    // ACE's own reader ends the process on a folder; look first.
    const std::string why = unreadable (o.config);
    if (!why.empty ())
      {
        std::cerr << "tolm-host: cannot read " << o.config << ": " << why << "\n";
        return nullptr;
      }
    if (!directives_acceptable (o.config))
      return nullptr;
    const int errors = ACE_Service_Config::process_file (o.config.c_str ());
    if (errors != 0)
      {
        std::cerr << "tolm-host: " << o.config << ": "
                  << (errors < 0 ? "cannot be read" : std::to_string (errors) + " directive(s) failed") << "\n";
        if (errors > 0)
          explain_directives (o.config);
        return nullptr;
      }
    EventHandler *handler = ACE_Dynamic_Service<EventHandler>::instance (o.service.c_str ());
    if (handler == nullptr)
      std::cerr << "tolm-host: " << o.config << " loads no event handler \"" << o.service << "\"\n";
    return handler;
  }

  /// What the host threads did with the input, and how long it took.
  struct Run
  {
    Tally sum;
    double elapsed = 0;
    bool readFailed = false;
  };

  /// The input's lines, read here in batches and handed to @a o.threads host
  /// threads, each in its apartment, each routing to @a handler.
  Run
  route (const Options &o, EventHandler &handler, bool active, std::istream &in, const std::string &source)
  {
    const std::shared_ptr<EventsFilter> filter = handler.getFilter ();
    Queue queue (4 * o.threads, 16 * BATCH_BYTES);
    std::vector<Tally> tallies (o.threads);
    std::vector<std::thread> hosts;
    std::mutex error_lock;
    for (unsigned int t = 0; t < o.threads; ++t)
      hosts.emplace_back ([&, t] {
        Tally tally;
        std::string error;
        LastLine said;
        ACE_LOG_MSG->msg_callback (&said);
        std::optional<ScopedApartment> apartment;
        if (o.apartment != Options::NONE)
          apartment.emplace (o.apartment == Options::STA ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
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
                {
                  ++tally.notRouted;
                  continue;
                }
              if (!active)
                {
                  ++tally.suspended;  // a host hands a suspended service nothing
                  continue;
                }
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
        ACE_LOG_MSG->msg_callback (nullptr);
        tallies[t] = std::move (tally);
      });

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
    if (!batch.lines.empty ())
      queue.push (std::move (batch));
    queue.close ();
    for (std::thread &h : hosts)
      h.join ();

    Run run;
    run.elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now () - start).count ();
    if (progress)
      std::fprintf (stderr, "\r%*s\r", 40, "");
    // std::cin reads through stdio, which keeps a read error to itself.
    run.readFailed = in.bad () || (&in == &std::cin && std::ferror (stdin));
    for (const Tally &t : tallies)
      {
        run.sum.delivered += t.delivered;
        run.sum.undelivered += t.undelivered;
        run.sum.refused += t.refused;
        run.sum.notRouted += t.notRouted;
        run.sum.suspended += t.suspended;
        run.sum.bad += t.bad;
        for (const auto &reason : t.why)
          run.sum.why[reason.first] += reason.second;
      }
    return run;
  }

  /// The summary on standard output; the exit status's bits for what it says.
  int
  report (const Run &run)
  {
    const Tally &sum = run.sum;
    const unsigned long long alerts = sum.delivered + sum.undelivered;
    int printed = std::printf ("delivered:   %llu\n"
                               "undelivered: %llu\n",
                               sum.delivered, sum.undelivered);
    for (const auto &reason : sum.why)
      if (printed >= 0)
        printed = std::printf ("  %s: %llu\n", reason.first.c_str (), reason.second);
    if (printed >= 0)
      printed = std::printf ("refused:     %llu\n"
                             "not routed:  %llu\n"
                             "suspended:   %llu\n"
                             "bad lines:   %llu\n"
                             "elapsed:     %.3f s\n"
                             "alerts/s:    %.0f\n",
                             sum.refused, sum.notRouted, sum.suspended, sum.bad, run.elapsed,
                             run.elapsed > 0 ? alerts / run.elapsed : 0.0);
    int status = 0;
    if (printed < 0 || std::fflush (stdout) != 0 || std::ferror (stdout))
      {
        std::cerr << "tolm-host: writing the summary failed: " << std::strerror (errno) << "\n";
        status |= OUTPUT_ERROR;
      }
    if (sum.bad != 0)
      status |= BAD_LINES;
    if (sum.undelivered != 0)
      status |= UNDELIVERED;
    if (sum.suspended != 0)
      status |= SUSPENDED;
    return status;
  }

  /// Empty if standard input can be read from, else why not.
  std::string
  standard_input_unreadable ()
  {
#if defined (_WIN32)
    if (_get_osfhandle (0) < 0)
      return "it is closed";
#else
    const int flags = ::fcntl (0, F_GETFL);
    if (flags < 0)
      return "it is closed";
    if ((flags & O_ACCMODE) == O_WRONLY)
      return "it is open for writing only";
#endif
    return std::string ();
  }

  /// Whether the service @a name is active: an svc.conf may suspend it (and resume it).
  bool
  active (const std::string &name)
  {
    const ACE_Service_Type *type = nullptr;
    return ACE_Service_Repository::instance ()->find (name.c_str (), &type, false) == 0 && type != nullptr
           && type->active ();
  }

  int
  run (const Options &o)
  {
    std::ifstream file;
    if (o.input != "-")
      {
        const std::string why = unreadable (o.input);
        if (!why.empty ())
          {
            std::cerr << "tolm-host: cannot read " << o.input << ": " << why << "\n";
            return SETUP_ERROR;
          }
        file.open (o.input, std::ios::binary);
      }

    std::istream &in = o.input == "-" ? std::cin : file;
    const std::string source = o.input == "-" ? "stdin" : o.input;

    EventHandler *handler = load (o);
    if (handler == nullptr)
      return SETUP_ERROR;
    const bool routing = active (o.service);
    if (!routing)
      std::cerr << "tolm-host: " << o.config << " leaves " << o.service
                << " suspended: its messages are counted as suspended, none is handed to it\n";
    const Run done = route (o, *handler, routing, in, source);  // the filter is gone before the module
    int status = report (done);
    if (done.readFailed)
      {
        std::cerr << "tolm-host: reading " << source << " failed: " << std::strerror (errno) << "\n";
        status |= SETUP_ERROR;
      }
    if (ACE_Service_Config::remove (o.service.c_str ()) != 0)
      {
        std::cerr << "tolm-host: removing " << o.service << " failed\n";
        status |= SETUP_ERROR;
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
      return SETUP_ERROR;
    }
  // Before anything opens a file that a closed descriptor 0 would become.
  if (options.input == "-")
    {
      const std::string why = standard_input_unreadable ();
      if (!why.empty ())
        {
          std::cerr << "tolm-host: cannot read standard input: " << why << "\n";
          return SETUP_ERROR;
        }
    }
  ACE::init ();
  ACE_TCHAR *ace_argv[] = { argv[0], nullptr };
  if (ACE_Service_Config::open (1, ace_argv, ACE_DEFAULT_LOGGER_KEY, true, true) != 0)
    {
      std::cerr << "tolm-host: ACE's service configurator did not open\n";
      return SETUP_ERROR;
    }
  // Each host thread hears what the handler logs (run: LastLine).
  ACE_LOG_MSG->set_flags (ACE_Log_Msg::MSG_CALLBACK);
  const int status = run (options);
  ACE_Service_Config::close ();
  ACE::fini ();
  return status;
}
