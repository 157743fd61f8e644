// -*- C++ -*-
// Who is logged in to the board: each session is a reader's own connection
// to the store, made with their PostgreSQL role and password over TLS, so
// that the store decides what they may read. The password is used once, to
// connect, and kept nowhere; the browser holds a random token.
#ifndef BOARD_SESSIONS_H
#define BOARD_SESSIONS_H

#include "UniqueResource.h"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace board
{
  typedef UniqueResource<NullIsNoneTraits<PGconn *, &PQfinish>> UniqueConnection;
  typedef UniqueResource<NullIsNoneTraits<PGresult *, &PQclear>> UniqueResult;

  /// One reader's connection; one query at a time (lock it).
  struct Session
  {
    std::string user;
    std::mutex lock;
    UniqueConnection db;
    std::chrono::steady_clock::time_point used;
    /// What the store said on alerts_added, numbered from 1: the last 200
    /// (a live view looks four times a second, and says when it missed some).
    std::deque<std::pair<std::uint64_t, std::string>> heard;
    std::uint64_t lastHeard = 0;
    /// The store's server is a standby: it hears no commits, and what it
    /// has may be behind the primary's.
    std::atomic<bool> standby{ false };

    /// The notifications the connection has received, into heard (lock held).
    void listen ();
    /// The connection made (again): a primary's commits listened to, a
    /// standby marked; false, with @a why, when that failed.
    bool attend (std::string &why);
    /// Whether the store's server is still what the session says
    /// (a standby may have been promoted since); false when it is gone.
    bool recheck ();
    /// A lost connection made again, to whichever server of the conninfo
    /// answers (libpq keeps what it connected with; the board does not).
    bool reconnect ();
  };

  class Sessions
  {
  public:
    /// @a store: libpq's conninfo of the store without a user; @a idle: how
    /// long a session lasts unused; @a timeout: each query's at the most.
    Sessions (std::string store, std::chrono::seconds idle, std::string timeout);

    /// A session of @a user, its token in @a token; null with @a why (the
    /// store's word) when the store refuses the login.
    std::shared_ptr<Session> open (const std::string &user, const std::string &password, std::string &token,
                                   std::string &why);
    /// The session of @a token, if it is one and still lasts.
    std::shared_ptr<Session> find (const std::string &token);
    void close (const std::string &token);

  private:
    std::string store_, timeout_;
    std::chrono::seconds idle_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
  };
}

#endif /* BOARD_SESSIONS_H */
