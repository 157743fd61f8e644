// -*- C++ -*-
// What the host threads count, and what each count means for the run's exit
// status: one table, which the threads fill, the summary prints and the exit
// status is computed from.
#ifndef RUNNER_TALLY_H
#define RUNNER_TALLY_H

#include <map>
#include <string>

namespace runner
{
  /// Exit status: bits, so that a run with bad lines and undelivered alerts says both.
  enum Status
  {
    SETUP_ERROR = 1,
    BAD_LINES = 2,
    UNDELIVERED = 4,
    OUTPUT_ERROR = 8,
    SUSPENDED = 16,
    STOPPED = 32,
  };

  /// Each bit as the usage says it.
  struct StatusBit
  {
    Status bit;
    const char *meaning;
  };
  constexpr StatusBit STATUS_BITS[] = {
    { SETUP_ERROR, "a setup error, or removing the service failed" },
    { BAD_LINES, "bad lines skipped" },
    { UNDELIVERED, "undelivered alerts" },
    { OUTPUT_ERROR, "the summary unwritten" },
    { SUSPENDED, "the handler left suspended" },
    { STOPPED, "stopped by SIGTERM or SIGINT before the input's end" },
  };

  struct Tally
  {
    unsigned long long delivered = 0, undelivered = 0, refused = 0, notRouted = 0, suspended = 0, bad = 0;
    unsigned long long lossy = 0;       ///< texts that lost characters to the code page
    unsigned long long firstLossy = 0;  ///< the first line with one (0: none)
    std::map<std::string, unsigned long long> why;  ///< undelivered alerts by the handler's reason

    /// @a other's counts added to these.
    void add (const Tally &other);
  };

  /// A count as the summary prints it, and the exit bit it sets when not zero.
  struct Counter
  {
    const char *label;
    unsigned long long Tally::*count;
    int status;
  };
  /// In the summary's order; the handler's reasons follow "undelivered".
  constexpr Counter COUNTERS[] = {
    { "delivered", &Tally::delivered, 0 },
    { "undelivered", &Tally::undelivered, UNDELIVERED },
    { "refused", &Tally::refused, 0 },
    { "not routed", &Tally::notRouted, 0 },
    { "suspended", &Tally::suspended, SUSPENDED },
    { "bad lines", &Tally::bad, BAD_LINES },
    { "texts with '?'", &Tally::lossy, 0 },
  };
}

#endif /* RUNNER_TALLY_H */
