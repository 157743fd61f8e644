// tolm-host: loads services from an svc.conf as the host does, and routes the
// messages of a JSON-lines file to one of them on a pool of host threads.
#include "Options.h"
#include "Routing.h"
#include "ServiceConfig.h"
#include "Stop.h"
#include "Summary.h"
#include "Version.h"

#include "ace/ACE.h"
#include "ace/Init_ACE.h"
#include "ace/Log_Msg.h"
#include "ace/Service_Config.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#if defined (_WIN32)
#  include <io.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

COMEH_VERSION_MARK;

using namespace runner;

namespace
{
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

#if defined (_WIN32)
  /// The run's input: a file, or standard input ("-").
  class Input
  {
  public:
    bool
    open (const std::string &name)
    {
      if (name != "-")
        this->file_.open (name, std::ios::binary);
      this->in_ = name == "-" ? static_cast<std::istream *> (&std::cin) : &this->file_;
      return !!*this->in_;
    }
    std::istream &stream () { return *this->in_; }

  private:
    std::ifstream file_;
    std::istream *in_ = &std::cin;
  };
#else
  /// The run's input: a file, or standard input ("-"), read so that a stop
  /// asked for ends a read that waits.
  class Input
  {
  public:
    Input () = default;
    Input (const Input &) = delete;
    Input &operator= (const Input &) = delete;
    ~Input ()
    {
      if (this->fd_ > 0)
        ::close (this->fd_);
    }

    bool
    open (const std::string &name)
    {
      this->fd_ = name == "-" ? 0 : ::open (name.c_str (), O_RDONLY | O_CLOEXEC);
      if (this->fd_ < 0)
        return false;
      this->buffer_.emplace (this->fd_);
      this->stream_.rdbuf (&*this->buffer_);
      return true;
    }
    std::istream &stream () { return this->stream_; }

  private:
    int fd_ = -1;
    std::optional<InputBuf> buffer_;
    std::istream stream_{ nullptr };
  };
#endif

  /// The input named, open: opened once, since a FIFO gives its data to
  /// one opener only; false, having said why, when it cannot be read.
  /// @a stdinWhy: why standard input cannot be read, as it was at the start.
  bool
  open_input (const Options &o, Input &file, const std::string &stdinWhy)
  {
    std::string why = o.input == "-" ? stdinWhy : unopenable (o.input);
    if (why.empty () && !file.open (o.input))
      why = std::strerror (errno);
    if (!why.empty ())
      {
        std::cerr << "tolm-host: cannot read " << (o.input == "-" ? "standard input" : o.input) << ": " << why << "\n";
        return false;
      }
    return true;
  }

  /// Descriptors 0, 1 and 2 held, so that nothing opened later (ACE's
  /// notification pipe) becomes one of them and takes what is meant for
  /// them. Held on /dev/null read-only: writing the summary to a closed
  /// standard output still fails, as it should.
  void
  hold_standard_descriptors ()
  {
#if !defined (_WIN32)
    for (int fd = 0; fd <= 2; ++fd)
      if (::fcntl (fd, F_GETFD) < 0 && errno == EBADF)
        {
          const int held = ::open ("/dev/null", O_RDONLY);
          if (held >= 0 && held != fd)
            {
              ::dup2 (held, fd);
              ::close (held);
            }
        }
#endif
  }

  /// @a text on standard output; exit status 0, or OUTPUT_ERROR having said why.
  int
  say (const char *text)
  {
    if (std::fputs (text, stdout) >= 0 && std::fflush (stdout) == 0)
      return 0;
    const int error = errno;
    std::cerr << "tolm-host: writing to standard output failed: " << std::strerror (error) << "\n";
    return OUTPUT_ERROR;
  }

  int
  run (const Options &o, std::istream &in)
  {
    const std::string source = o.input == "-" ? "stdin" : o.input;
    EventHandler *handler = loadServices (o.config, o.service);
    if (handler == nullptr)
      return SETUP_ERROR;
    const bool routing = active (o.service);
    if (!routing)
      std::cerr << "tolm-host: " << o.config << " leaves " << o.service
                << " suspended: its messages are counted as suspended, none is handed to it\n";
    const Run done = route (o, *handler, routing, in, source);  // the filter is gone before the module
    if (done.hostThreads != o.threads)
      {
        ACE_Service_Config::remove (o.service.c_str ());
        return SETUP_ERROR;
      }
    if (done.stopped != 0)
      std::cerr << "tolm-host: stopped by " << (done.stopped == SIGINT ? "SIGINT" : "SIGTERM") << " with "
                << done.linesRead << " lines of " << source << " read: each host thread finished the message in "
                << "hand and took no other; the summary counts what was done\n";
    const bool written = writeSummary (stdout, done);
    if (!written)
      std::cerr << "tolm-host: writing the summary failed: " << std::strerror (errno) << "\n";
    if (done.readFailed)
      std::cerr << "tolm-host: reading " << source << " failed: " << std::strerror (done.readErrno) << "\n";
    const bool removed = ACE_Service_Config::remove (o.service.c_str ()) == 0;
    if (!removed)
      std::cerr << "tolm-host: removing " << o.service << " failed\n";
    return exitStatus (done.sum, written, done.readFailed || !removed, done.stopped != 0);
  }
}

int
main (int argc, char *argv[])
{
  // Before anything opens a file that a closed descriptor would become;
  // a closed standard input is looked at first.
  Input input;
  const std::string stdin_why = standard_input_unreadable ();
  hold_standard_descriptors ();
  stopOnSignals ();
  Options options;
  std::string error;
  if (!parseOptions (argc, argv, options, error))
    {
      if (error.empty ())  // asked for
        return say (usage ().c_str ());
      std::cerr << "tolm-host: " << error << "\n" << usage ();
      return SETUP_ERROR;
    }
  if (options.version)
    return say ("tolm-host (" COMEH_VERSION_TEXT ")\n");
  if (!open_input (options, input, stdin_why))
    return SETUP_ERROR;
  ACE::init ();
  ACE_TCHAR *ace_argv[] = { argv[0], nullptr };
  if (ACE_Service_Config::open (1, ace_argv, ACE_DEFAULT_LOGGER_KEY, true, true) != 0)
    {
      std::cerr << "tolm-host: ACE's service configurator did not open\n";
      return SETUP_ERROR;
    }
  // Each host thread hears what the handler logs (HandlerReasons.h).
  ACE_LOG_MSG->set_flags (ACE_Log_Msg::MSG_CALLBACK);
  const int status = run (options, input.stream ());
  ACE_Service_Config::close ();
  ACE::fini ();
  return status;
}
