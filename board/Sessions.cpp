/*
 * Opens, finds and drops logins, each one a libpq connection made as the reader. open connects,
 * lets attend learn whether the server is a standby and LISTEN if it is not, then files the
 * session under a fresh token; find turns that token back into the session and renews its time.
 * lock_ guards the map, while a session's own lock is for its connection. Idle sessions go when
 * they are looked up or when another login succeeds.
 */
#include "Sessions.h"
#include "Hex.h"
#include "StoreConnection.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace board
{
  namespace
  {
    /// 32 bytes from the system's random source, in hex.
    std::string
    newToken ()
    {
      unsigned char bytes[32];
      std::ifstream random ("/dev/urandom", std::ios::binary);
      if (!random.read (reinterpret_cast<char *> (bytes), sizeof bytes))
        throw std::runtime_error ("cannot read /dev/urandom");
      return hexOf (std::string (reinterpret_cast<const char *> (bytes), sizeof bytes));
    }

    /// libpq's message on one line.
    std::string
    said (PGconn *db)
    {
      // A null connection is what libpq gives when it cannot allocate one, so there is no message
      // to ask it for.
      std::string text = db != nullptr ? PQerrorMessage (db) : "out of memory";
      for (char &c : text)
        if (c == '\n' || c == '\r')
          c = ' ';
      while (!text.empty () && text.back () == ' ')
        text.pop_back ();
      return text;
    }
  }

  void
  Session::listen ()
  {
    PQconsumeInput (this->db.get ());
    while (PGnotify *n = PQnotifies (this->db.get ()))
      {
        // Numbers keep rising while old entries fall off: after the 201st notification the front
        // is number 2, and a reader who had seen none can tell that one is missed.
        this->heard.emplace_back (++this->lastHeard, n->extra);
        PQfreemem (n);
        if (this->heard.size () > 200)
          this->heard.pop_front ();
      }
  }

  bool
  Session::attend (std::string &why)
  {
    const UniqueResult r (PQexec (this->db.get (), "SELECT pg_is_in_recovery ()"));
    if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK || PQntuples (r.get ()) != 1)
      {
        why = said (this->db.get ());
        return false;
      }
    // (A standby refuses LISTEN: nothing is committed there to hear.)
    this->standby = std::string (PQgetvalue (r.get (), 0, 0)) == "t";
    if (this->standby)
      return true;
    // LISTEN belongs to the server connection, so it has to be issued again after each reconnect.
    const UniqueResult l (PQexec (this->db.get (), "LISTEN alerts_added"));
    if (PQresultStatus (l.get ()) == PGRES_COMMAND_OK)
      return true;
    why = said (this->db.get ());
    return false;
  }

  bool
  Session::recheck ()
  {
    if (!this->standby)
      return true;
    std::string why;
    return this->attend (why) || this->reconnect ();
  }

  bool
  Session::reconnect ()
  {
    // PQreset closes the connection and makes it again with the same parameters, password
    // included; heard and its numbering carry on.
    PQreset (this->db.get ());
    std::string why;
    return PQstatus (this->db.get ()) == CONNECTION_OK && this->attend (why);
  }

  Sessions::Sessions (std::string store, std::chrono::seconds idle, std::string timeout)
    : store_ (std::move (store)), timeout_ (std::move (timeout)), idle_ (idle)
  {
  }

  std::shared_ptr<Session>
  Sessions::open (const std::string &user, const std::string &password, std::string &token, std::string &why)
  {
    // The defaults, the site's conninfo, then who logs in: libpq takes the
    // last of a key.
    std::vector<const char *> keys, values;
    for (const store_connection::Setting &d : store_connection::defaults ())
      {
        keys.push_back (d.key);
        values.push_back (d.value);
      }
    const std::string options = "-c default_transaction_read_only=on -c statement_timeout=" + this->timeout_;
    keys.insert (keys.end (), { "dbname", "user", "password", "application_name", "options", nullptr });
    values.insert (values.end (),
                   { this->store_.c_str (), user.c_str (), password.c_str (), "alert-board", options.c_str (), nullptr });
    auto session = std::make_shared<Session> ();
    session->user = user;
    // The final 1 lets libpq expand dbname as a whole conninfo string. The user and password come
    // after it, so they win over any in the store's setting.
    session->db.reset (PQconnectdbParams (keys.data (), values.data (), 1));
    if (!session->db || PQstatus (session->db.get ()) != CONNECTION_OK)
      {
        why = said (session->db.get ());
        return nullptr;
      }
    if (!session->attend (why))
      return nullptr;
    session->used = std::chrono::steady_clock::now ();
    token = newToken ();
    // Taken only after connecting, so a slow login does not hold up find and close for everyone
    // else.
    const std::lock_guard<std::mutex> guard (this->lock_);
    // Sessions no longer lasting go as another comes.
    for (auto it = this->sessions_.begin (); it != this->sessions_.end ();)
      if (std::unique_lock<std::mutex> held{ it->second->lock, std::try_to_lock }; held
          && session->used - it->second->used > this->idle_)
        {
          // Unlocked before the erase, which may destroy the session and its mutex with it. A
          // session whose lock is taken is busy and stays.
          held.unlock ();
          it = this->sessions_.erase (it);
        }
      else
        ++it;
    this->sessions_[token] = session;
    return session;
  }

  std::shared_ptr<Session>
  Sessions::find (const std::string &token)
  {
    const std::lock_guard<std::mutex> guard (this->lock_);
    const auto it = this->sessions_.find (token);
    if (it == this->sessions_.end ())
      return nullptr;
    const auto now = std::chrono::steady_clock::now ();
    if (now - it->second->used > this->idle_)
      {
        // Only the map's reference goes: a caller still holding the session keeps its connection
        // open until it lets go.
        this->sessions_.erase (it);
        return nullptr;
      }
    it->second->used = now;
    return it->second;
  }

  void
  Sessions::close (const std::string &token)
  {
    const std::lock_guard<std::mutex> guard (this->lock_);
    this->sessions_.erase (token);
  }
}
