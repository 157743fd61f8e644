// -*- C++ -*-
// What a run prints at its end, and the exit status that says the same.
#ifndef RUNNER_SUMMARY_H
#define RUNNER_SUMMARY_H

#include "Routing.h"

#include <cstdio>
#include <string>

namespace runner
{
  /// The summary of @a run onto @a out; false when it could not be written.
  bool writeSummary (std::FILE *out, const Run &run);

  /// The exit status of a run: the bits of its counts, SETUP_ERROR when
  /// @a setupFailed (its input unread, the service not removed), OUTPUT_ERROR
  /// when its summary was not written, STOPPED when it was @a stopped.
  int exitStatus (const Tally &sum, bool summaryWritten, bool setupFailed, bool stopped = false);

  /// The usage's lines on the exit status, wrapped at @a width.
  std::string statusUsage (std::size_t width);
}

#endif /* RUNNER_SUMMARY_H */
