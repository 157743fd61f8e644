// -*- C++ -*-
// How the store's clients connect. Left to itself libpq waits on a server
// that stopped answering for as long as the system's TCP does (hours): a
// store that fails over is back in seconds, on another machine, and a
// loader or a reader stuck on the old one would miss it. So they give up on
// a silent server within seconds; a site's conninfo that names one of these
// keeps its own.
#ifndef COMMON_STORECONNECTION_H
#define COMMON_STORECONNECTION_H

#include <cstdlib>
#include <vector>

namespace store_connection
{
  struct Setting
  {
    const char *key, *value;
  };

  /// Ahead of the site's conninfo in PQconnectdbParams' keys (which takes
  /// the last of a key): connect_timeout only when PGCONNECT_TIMEOUT says
  /// nothing, since an explicit key would hide it.
  inline std::vector<Setting>
  defaults ()
  {
    std::vector<Setting> s{ { "keepalives_idle", "5" }, { "keepalives_interval", "2" }, { "keepalives_count", "3" },
                            { "tcp_user_timeout", "15000" } };
    if (std::getenv ("PGCONNECT_TIMEOUT") == nullptr)
      s.push_back ({ "connect_timeout", "5" });
    return s;
  }
}

#endif /* COMMON_STORECONNECTION_H */
