// -*- C++ -*-
// What a run prints at its end, and the exit status that says the same.
#ifndef RUNNER_SUMMARY_H
#define RUNNER_SUMMARY_H

#include "Routing.h"

namespace runner
{
  // Exit status: bits, so that a run with bad lines and undelivered alerts says both.
  enum Status
  {
    SETUP_ERROR = 1,    ///< options, svc.conf, the input, the handler; or removing it failed
    BAD_LINES = 2,      ///< lines that are no message were skipped
    UNDELIVERED = 4,    ///< alerts the handler could not hand to the alert log server
    OUTPUT_ERROR = 8,   ///< the summary could not be written
    SUSPENDED = 16,     ///< messages held back from a suspended handler
  };

  /// The summary of @a run on standard output; the exit status's bits for what it says.
  int report (const Run &run);
}

#endif /* RUNNER_SUMMARY_H */
