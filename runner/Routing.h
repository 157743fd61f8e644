// -*- C++ -*-
// The input's messages routed to the handler on a pool of host threads, each
// in its COM apartment, as a host's event threads hand them over; and what
// came of each.
#ifndef RUNNER_ROUTING_H
#define RUNNER_ROUTING_H

#include "Options.h"
#include "Tally.h"

#include <istream>
#include <string>

class EventHandler;

namespace runner
{
  /// What the host threads did with the input, and how long it took.
  struct Run
  {
    Tally sum;
    double elapsed = 0;
    bool readFailed = false;
    int readErrno = 0;  ///< why, when it failed
    unsigned int hostThreads = 0;    ///< the host threads made; fewer than asked for, and nothing was read, where the system refused
    int stopped = 0;                 ///< the signal that stopped the run before its input's end
    unsigned long long linesRead = 0;
  };

  /// The lines of @a in (named @a source in messages), read here in batches
  /// and handed to @a o.threads host threads, each in its apartment, each
  /// routing to @a handler, or, while it is not @a active, holding back.
  Run route (const Options &o, EventHandler &handler, bool active, std::istream &in, const std::string &source);
}

#endif /* RUNNER_ROUTING_H */
