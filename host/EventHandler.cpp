/*
 * Turns "name=value" arguments into a handler's settings and ties its place in the reactor to its
 * state. A successful init() fills the map that setting() reads and moves the service from CREATED
 * to RUNNING, the one state in which handle_output() returns 0.
 */
#include "EventHandler.h"
#include "ace/Log_Msg.h"
#include <cstring>

namespace
{
  bool
  is_name_char (char c)
  {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
      || c == '_' || c == '-' || c == '.';
  }

  /// Splits "name=value"; false for anything else.
  bool
  parse_setting (const char *arg, std::string &name, std::string &value)
  {
    if (arg == 0)
      return false;
    const char *eq = std::strchr (arg, '=');
    // Splits at the first '=': "a=b=c" has the value "b=c", "a=" an empty one, and "=b" is
    // refused.
    if (eq == 0 || eq == arg)
      return false;
    for (const char *p = arg; p != eq; ++p)
      if (!is_name_char (*p))
        return false;
    name.assign (arg, eq);
    value.assign (eq + 1);
    return true;
  }
}

EventHandler::EventHandler () = default;

EventHandler::~EventHandler () = default;

int
EventHandler::handle_output (ACE_HANDLE)
{
  return this->state () == RUNNING ? 0 : -1;
}

int
EventHandler::init (int argc, ACE_TCHAR *argv[])
{
  if (this->state () != CREATED || argc < 0 || (argc > 0 && argv == 0))
    return -1;

  // Filled aside, so a bad later argument leaves settings_ untouched.
  std::map<std::string, std::string> settings;
  for (int i = 0; i < argc; ++i)
    {
      std::string name, value;
      if (!parse_setting (argv[i], name, value))
        ACE_ERROR_RETURN ((LM_ERROR,
                           ACE_TEXT ("EventHandler: argument %d is not name=value\n"),
                           i),
                          -1);
      // A repeated name keeps its last value.
      settings[name] = value;
    }
  this->settings_ = std::move (settings);
  this->state (RUNNING);
  return 0;
}

std::string
EventHandler::setting (const std::string &key) const
{
  auto it = this->settings_.find (key);
  return it == this->settings_.end () ? std::string () : it->second;
}

