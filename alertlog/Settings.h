// -*- C++ -*-
// Where the alert log is and how it is written: one record that each server
// form fills from its own source (the DLL from its host's environment, the
// executable from its registration) and the writer takes.
#ifndef ALERTLOG_SETTINGS_H
#define ALERTLOG_SETTINGS_H

#include "Diagnostics.h"

#include <cstddef>
#include <string>

namespace alertlog
{
  /// The log's name where none is given: in the working folder (the DLL) or
  /// beside the executable.
  constexpr const char DEFAULT_FILE_NAME[] = "alertlog.jsonl";

  /// Lines kept in memory while the file cannot take them, at the most.
  constexpr std::size_t BACKLOG_BYTES = 64u * 1024 * 1024;

  struct Settings
  {
    std::string path = DEFAULT_FILE_NAME;    ///< UTF-8
    bool sync = false;                       ///< durable on disk before a line counts as written
    std::size_t backlogBytes = BACKLOG_BYTES;
    Diagnostics diagnostics = toStandardError;  ///< what failed, what waits, what was written again
  };
}

#endif /* ALERTLOG_SETTINGS_H */
