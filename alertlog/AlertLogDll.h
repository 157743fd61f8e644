// -*- C++ -*-
// The in-process server's platform half: where its host says the log is.
#ifndef ALERTLOG_ALERTLOGDLL_H
#define ALERTLOG_ALERTLOGDLL_H

#include "Settings.h"

namespace alertlog
{
  /// The host's environment: ALERTLOG_FILE names the log (UTF-8; on Windows
  /// read from the wide environment), ALERTLOG_SYNC=1 makes each line durable.
  Settings hostSettings ();
}

#endif /* ALERTLOG_ALERTLOGDLL_H */
