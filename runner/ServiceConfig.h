// -*- C++ -*-
// The svc.conf, loaded as the host loads it, after a look for what ACE's
// configurator would fail on without a word or crash on.
#ifndef RUNNER_SERVICECONFIG_H
#define RUNNER_SERVICECONFIG_H

#include <string>

class EventHandler;

namespace runner
{
  /// Empty if @a path names a regular file this process can read, else why not.
  std::string unreadable (const std::string &path);

  /// The services of @a config loaded, and the event handler @a service of
  /// them; null, having said why on stderr, when that fails.
  EventHandler *loadServices (const std::string &config, const std::string &service);

  /// Whether the service @a name is active: an svc.conf may suspend it (and resume it).
  bool active (const std::string &name);
}

#endif /* RUNNER_SERVICECONFIG_H */
