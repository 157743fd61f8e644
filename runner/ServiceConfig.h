// -*- C++ -*-
// The svc.conf, loaded as the host loads it, one directive at a time, so that
// the one that fails is named with its line and why; after a look for what
// ACE's configurator would fail on without a word or crash on.
#ifndef RUNNER_SERVICECONFIG_H
#define RUNNER_SERVICECONFIG_H

#include <string>

class EventHandler;

namespace runner
{
  /// Empty if @a path names something that can be opened to be read (a
  /// regular file, a FIFO, a device), else why not; nothing is opened.
  std::string unopenable (const std::string &path);

  /// The services of @a config loaded, and the event handler @a service of
  /// them; null, having said why on stderr, when that fails.
  EventHandler *loadServices (const std::string &config, const std::string &service);

  /// Whether the service @a name is active: an svc.conf may suspend it (and resume it).
  bool active (const std::string &name);
}

#endif /* RUNNER_SERVICECONFIG_H */
