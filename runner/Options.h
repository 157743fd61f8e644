// -*- C++ -*-
// tolm-host's command line: what a run is asked to do.
#ifndef RUNNER_OPTIONS_H
#define RUNNER_OPTIONS_H

#include <string>

namespace runner
{
  struct Options
  {
    std::string config = "svc.conf";
    std::string service;  ///< the event handler routed to; COMEventHandler unless -s
    std::string input = "-";
    unsigned int threads;  ///< host threads; the number of cores unless -t
    enum { NONE, MTA, STA } apartment = NONE;
    bool routeAll = false;
    bool quiet = false;
    bool version = false;  ///< --version: say it and do nothing else

    Options ();
  };

  /// What --help prints.
  std::string usage ();

  /// Reads @a argv into @a o; false, with @a error naming the bad option or
  /// value (empty for -h), when the usage should be shown instead.
  bool parseOptions (int argc, char *argv[], Options &o, std::string &error);
}

#endif /* RUNNER_OPTIONS_H */
