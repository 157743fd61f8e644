// -*- C++ -*-
// What the alert log server's two forms share: the class object and its
// objects. The in-process DLL and the local server executable each add their
// entry points and say where the log is.
#ifndef ALERTLOG_SERVER_H
#define ALERTLOG_SERVER_H

#include "IAlertLog.h"
#include "Settings.h"

namespace alertlog
{
  /// The one class object; it lives as long as the program.
  IClassFactory *classObject ();

  /// Objects alive plus server locks.
  long inUse ();

  /// LogAlert calls being served.
  long callsInFlight ();

  /// @a watcher runs, on the thread that made the change, whenever inUse()
  /// changes. Set it before the class object is handed out.
  void watchUse (void (*watcher) ());

  /// Where the log is and how it is written: each form defines it from its
  /// own source, and it is read at the first alert.
  Settings logSettings ();

  /// The log taken afresh from logSettings() for the alerts after this one,
  /// once it has been opened; lines on their way go on into the old one.
  void reopenLog ();
}

#endif /* ALERTLOG_SERVER_H */
