/*
 * Takes the log's path and durability from environment variables; an empty path counts as unset.
 */
#include "AlertLogDll.h"

#include <cstdlib>
#include <cstring>

alertlog::Settings
alertlog::hostSettings ()
{
  Settings s;
  const char *path = std::getenv ("ALERTLOG_FILE");
  if (path != nullptr && *path != '\0')
    s.path = path;
  const char *sync = std::getenv ("ALERTLOG_SYNC");
  s.sync = sync != nullptr && std::strcmp (sync, "1") == 0;
  return s;
}
