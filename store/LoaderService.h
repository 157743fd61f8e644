// -*- C++ -*-
// alert-loader as a Windows service ("AlertLoader"): its settings from the
// registry (HKLM\SOFTWARE\COMEventHandler\AlertLoader), what it says into a
// file of its own, its stop asked by the service manager.
#ifndef STORE_LOADERSERVICE_H
#define STORE_LOADERSERVICE_H

#ifdef _WIN32
#  include <functional>
#  include <string>
#  include <vector>

namespace store
{
  /// The loading, given its options as a command line would give them and
  /// what says when to stop; returns its exit status.
  typedef std::function<int (const std::vector<std::string> &, const std::function<bool ()> &)> Loading;

  /// Runs @a loading as the service the service manager started; its exit
  /// status (the service's), or 1 when this is no service's start.
  int serve (Loading loading);
}
#endif

#endif /* STORE_LOADERSERVICE_H */
