#include "Summary.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace runner
{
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
                             "texts with '?': %llu\n"
                             "elapsed:     %.3f s\n"
                             "alerts/s:    %.0f\n",
                             sum.refused, sum.notRouted, sum.suspended, sum.bad, sum.lossy, run.elapsed,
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
}
