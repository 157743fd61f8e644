// -*- C++ -*-
// What the log takes of the process it runs in.
#ifndef ALERTLOG_PROCESS_H
#define ALERTLOG_PROCESS_H

#include <cstdint>

namespace alertlog
{
  /// This process's id.
  std::uint64_t processId ();
}

#endif /* ALERTLOG_PROCESS_H */
