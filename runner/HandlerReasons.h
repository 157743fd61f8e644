// -*- C++ -*-
// Why the handler did not deliver an alert: it says so only in its ACE log
// line, which a host thread hears through ACE's callback (the line still goes
// to stderr too).
#ifndef RUNNER_HANDLERREASONS_H
#define RUNNER_HANDLERREASONS_H

#include "ace/Log_Msg_Callback.h"
#include "ace/Log_Record.h"

#include <string>

namespace runner
{
  /// What an ACE log line says, without ACE's prefix: of
  ///   "(thread)[time] [LM_DEBUG]  what\n"
  /// the "what", or the whole line where it has no "[LM_" priority.
  std::string whatItSays (std::string line);

  /// The last line the handler logged on the thread that installed it.
  class LastLogLine : public ACE_Log_Msg_Callback
  {
  public:
    void log (ACE_Log_Record &record) override;

    std::string line;
  };
}

#endif /* RUNNER_HANDLERREASONS_H */
