/*
 * Records a stop signal in an atomic flag and, except on Windows, writes a byte to a pipe, so that
 * a reader waiting in poll wakes at once. The signal handler does both through askStop. The reader
 * looks at the flag before each wait and, once it is set, reports end of input. stopOnSignals
 * makes the pipe before it installs the handlers that write to it.
 */
#include "Stop.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#if !defined (_WIN32)
#  include <fcntl.h>
#  include <poll.h>
#  include <unistd.h>
#endif

namespace runner
{
  namespace
  {
    std::atomic<int> asked{ 0 };
    static_assert (std::atomic<int>::is_always_lock_free, "set from a signal handler");
#if !defined (_WIN32)
    int wake[2] = { -1, -1 };  // readable once a stop is asked
#endif

    extern "C" void
    onSignal (int signal)
    {
      askStop (signal);
    }
  }

  void
  askStop (int signal)
  {
    asked.store (signal);
#if !defined (_WIN32)
    // Clearing a stop also empties the pipe: a byte left there would make every poll return at
    // once, and the reader would spin.
    if (signal == 0 && wake[0] >= 0)
      for (char drained; ::read (wake[0], &drained, 1) == 1;)
        ;
    if (signal != 0 && wake[1] >= 0)
      {
        const int saved = errno;  // a handler's write must leave the thread's errno as it was
        const ssize_t ignored = ::write (wake[1], "", 1);
        (void) ignored;
        errno = saved;
      }
#endif
  }

  int
  stopAsked ()
  {
    return asked.load ();
  }

  void
  stopOnSignals ()
  {
#if defined (_WIN32)
    std::signal (SIGINT, onSignal);
    std::signal (SIGTERM, onSignal);
#else
    if (::pipe (wake) == 0)  // once, at the start
      for (int fd : wake)
        ::fcntl (fd, F_SETFD, FD_CLOEXEC), ::fcntl (fd, F_SETFL, O_NONBLOCK);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction (SIGPIPE, &action, nullptr);
#endif
  }

#if !defined (_WIN32)
  InputBuf::int_type
  InputBuf::underflow ()
  {
    if (this->gptr () < this->egptr ())
      return traits_type::to_int_type (*this->gptr ());
    for (;;)
      {
        if (stopAsked () != 0)
          return traits_type::eof ();
        // The wake byte is not read here, so a stop that lands between the check above and poll
        // still ends the wait. Without a pipe, only the input is polled.
        pollfd ready[2] = { { this->fd_, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
        if (::poll (ready, wake[0] >= 0 ? 2 : 1, -1) < 0)
          {
            if (errno == EINTR)
              continue;
            throw std::system_error (errno, std::generic_category ());
          }
        if (ready[0].revents == 0)
          continue;  // woken: the stop is looked at above
        const ssize_t n = ::read (this->fd_, this->block_.data (), this->block_.size ());
        // A descriptor set not to block may have nothing to give after all; that means another
        // wait, not a failure.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
          continue;
        if (n < 0)
          throw std::system_error (errno, std::generic_category ());
        if (n == 0)
          return traits_type::eof ();
        this->setg (this->block_.data (), this->block_.data (), this->block_.data () + n);
        return traits_type::to_int_type (*this->gptr ());
      }
  }
#endif
}
