/*
 * Reduces an ACE log record to its bare message and keeps it until the next record overwrites it.
 */
#include "HandlerReasons.h"

namespace runner
{
  std::string
  whatItSays (std::string text)
  {
    const std::string::size_type priority = text.find ("[LM_");
    // With no ']' after the priority, find gives npos, and npos + 1 wraps to 0, so nothing is
    // erased.
    if (priority != std::string::npos)
      text.erase (0, text.find (']', priority) + 1);
    text.erase (0, text.find_first_not_of (' '));
    while (!text.empty () && (text.back () == '\n' || text.back () == '\r'))
      text.pop_back ();
    return text;
  }

  void
  LastLogLine::log (ACE_Log_Record &record)
  {
    this->line = whatItSays (ACE_TEXT_ALWAYS_CHAR (record.msg_data ()));
  }
}
