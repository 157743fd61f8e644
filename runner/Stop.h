// -*- C++ -*-
// A run stopped from outside, as a service manager stops a host (SIGTERM) or
// a user does (SIGINT): the reader stops reading, each host thread finishes
// the message in hand, and the run ends as it would at its input's end.
#ifndef RUNNER_STOP_H
#define RUNNER_STOP_H

#include <streambuf>
#include <vector>

namespace runner
{
  /// SIGTERM and SIGINT ask for a stop; SIGPIPE is ignored, so that an
  /// output whose reader went away is a write that fails, and is said.
  void stopOnSignals ();

  /// The signal that asked for a stop, or 0.
  int stopAsked ();

  /// A stop asked for as @a signal would (0: none asked, as at the start).
  void askStop (int signal);

#if !defined (_WIN32)
  /// The bytes of descriptor @a fd, read in blocks; a read that would wait
  /// gives up once a stop is asked, as if the input had ended. A failed read
  /// throws, which an istream takes as bad().
  class InputBuf : public std::streambuf
  {
  public:
    explicit InputBuf (int fd) : fd_ (fd), block_ (1u << 16) {}

  protected:
    int_type underflow () override;

  private:
    const int fd_;
    std::vector<char> block_;
  };
#endif
}

#endif /* RUNNER_STOP_H */
