// -*- C++ -*-
#ifndef TOLM_EVENTHANDLER_H
#define TOLM_EVENTHANDLER_H

#include "TolmSubService.h"
#include "EventsFilter.h"
#include "ace/SString.h"
#include <map>
#include <memory>
#include <string>

/// Base of every event handler the host routes messages to.
class TolmCommon_Export EventHandler : public TolmSubService
{
public:
  EventHandler ();
  virtual ~EventHandler ();

  /// Ready for output only while running; -1 asks the reactor to drop it.
  int handle_output (ACE_HANDLE fd) override;

  /// Accepts settings, each argument of the form name=value with a name of
  /// letters, digits, '_', '-' or '.'. Any other argument, a second init
  /// or an init after fini gives -1 and leaves the service as it was.
  int init (int argc, ACE_TCHAR *argv[]) override;

  /// The value init() was given for @a key, or empty.
  std::string setting (const std::string &key) const;

private:
  std::map<std::string, std::string> settings_;
};

#endif /* TOLM_EVENTHANDLER_H */
