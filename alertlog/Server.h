// -*- C++ -*-
// What the alert log server's two forms share: the class object and its
// objects. The in-process DLL and the local server executable each add their
// entry points and hand it the log's settings.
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
  /// changes, with the change (1 or -1). Set it before the class object is
  /// handed out.
  void watchUse (void (*watcher) (int change));

  /// Where the log is and how it is written, from each form's own source,
  /// given before the class object is first handed out: the log opens with
  /// them at the first alert.
  void useSettings (Settings settings);

  /// The log opened afresh with @a settings for the alerts after this one,
  /// once it has been opened; lines on their way go on into the old one.
  void reopenLog (Settings settings);
}

#endif /* ALERTLOG_SERVER_H */
