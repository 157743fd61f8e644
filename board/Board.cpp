/*
 * Serves the alert board over HTTPS: the page's files, login and logout, JSON answers and a live
 * event stream, all read from a PostgreSQL store. A request's cookie leads through tokenOf to a
 * Session, Parameters checks what was asked, and query runs the SQL and turns rows or an error
 * into JSON and an HTTP status. One browser's requests and live views share the session's single
 * connection, so whoever queries it holds the session's lock. The constructor sets up the server
 * and its routes; bind must then succeed before serve, which blocks until stop is called from
 * another thread.
 */
#include "Board.h"
#include "Page.h"
#include "Sessions.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace board
{
  namespace
  {
    using nlohmann::json;

    // Nothing but the board's own files runs or loads in its page.
    const httplib::Headers SAFE = {
      { "Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                   "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'" },
      { "X-Content-Type-Options", "nosniff" },
      { "Referrer-Policy", "no-referrer" },
      { "X-Frame-Options", "DENY" },
      { "Cache-Control", "no-store" },
    };

    // Login sets this name, logout clears it and tokenOf looks for it; a changed name leaves
    // browsers that are logged in without a session.
    const char COOKIE[] = "alert_board";
    // New alerts a live view is sent at once, at the most.
    const std::size_t LIVE_MOST = 500;

    void
    answer (httplib::Response &res, int status, const json &body)
    {
      res.status = status;
      // Bytes that are not valid UTF-8 become U+FFFD. With its default handler dump throws on
      // them, and one odd alert text would cost the whole answer.
      res.set_content (body.dump (-1, ' ', false, json::error_handler_t::replace), "application/json");
    }
    // The inner braces are a key and its value, so the body is the object {"error": "..."}, the
    // same shape for every refusal.
    void failed (httplib::Response &res, int status, const std::string &why) { answer (res, status, { { "error", why } }); }

    /// A request's parameter, checked; a bad one is answered with 400.
    struct Parameters
    {
      // Both are references into the running handler. Whatever outlives the handler, such as a
      // live view, must copy the values it read and not keep the Parameters.
      const httplib::Request &req;
      httplib::Response &res;
      // Set by the first refusal and never cleared. A handler reads all its parameters, tests this
      // once, and returns without a further answer, since the 400 is already written.
      bool bad = false;

      void
      refuse (const std::string &name, const std::string &why)
      {
        // Only the first fault is answered; later ones would overwrite its message.
        if (!this->bad)
          failed (this->res, 400, "\"" + name + "\" " + why);
        this->bad = true;
      }

      /// A text of @a most bytes at the most, absent or empty: none.
      std::optional<std::string>
      text (const char *name, std::size_t most = 4096)
      {
        if (!this->req.has_param (name))
          return std::nullopt;
        // A refused value is still returned, so a caller may use it only after it has found bad
        // unset.
        std::string v = this->req.get_param_value (name);
        if (v.size () > most)
          this->refuse (name, "is longer than " + std::to_string (most) + " bytes");
        // The values reach libpq as C strings, which end at the first NUL: the store would
        // silently be asked for a shorter text.
        if (v.find ('\0') != std::string::npos)
          this->refuse (name, "holds a NUL");
        // A filter left blank in a form arrives as an empty text and thus means no filter, the
        // same as one not sent.
        return v.empty () ? std::nullopt : std::optional<std::string> (v);
      }

      /// A time as ISO 8601 with its offset (2027-01-02T08:00:00Z,
      /// 2027-01-02T13:30+05:30); the store reads it.
      std::optional<std::string>
      time (const char *name)
      {
        const std::optional<std::string> v = this->text (name, 40);
        if (!v)
          return v;
        const std::string &t = *v;
        // The shortest form let through is 2027-01-02T08:00Z, 17 characters. The length is tested
        // first, so the fixed places 4, 7 and 10 are read only where they exist.
        bool shaped = t.size () >= 17 && t[4] == '-' && t[7] == '-' && t[10] == 'T';
        for (const char c : t)
          shaped = shaped && (std::isdigit (static_cast<unsigned char> (c)) || std::string ("-:T.Z+").find (c) != std::string::npos);
        // The search for a sign starts at place 10, behind the date, whose own hyphens would
        // otherwise pass for a negative offset. Only the shape is checked: 2027-13-45T08:00:00Z
        // gets through here, and the store's error for it becomes a 400 in query.
        if (!shaped || (t.back () != 'Z' && t.find ('+', 10) == std::string::npos && t.find ('-', 10) == std::string::npos))
          this->refuse (name, "is no time with its offset (2027-01-02T08:00:00Z)");
        return v;
      }

      // Digits only, so a sign or a blank is refused. An absent parameter gives OTHERWISE, which
      // is not held against the range; a value outside LOW to HIGH is refused.
      int
      number (const char *name, int low, int high, int otherwise)
      {
        const std::optional<std::string> v = this->text (name, 9);
        if (!v)
          return otherwise;
        int n = 0;
        for (const char c : *v)
          if (!std::isdigit (static_cast<unsigned char> (c)))
            {
              this->refuse (name, "is no number");
              return otherwise;
            }
          else
            n = n * 10 + (c - '0');
        if (n < low || n > high)
          this->refuse (name, "is not from " + std::to_string (low) + " to " + std::to_string (high));
        return n;
      }
    };

    /// A query's rows as JSON objects, or why not as an HTTP status.
    struct Rows
    {
      // The defaults stand for a statement that succeeded with no rows. The live view relies on
      // this when it had nothing to ask, and the load answer when its last part failed.
      int status = 200;
      std::string why;
      json rows = json::array ();
    };

    // Runs one statement and never throws for an SQL error: the caller must look at status before
    // it uses the rows. The caller holds the session's lock, as the statement, the reconnection
    // and the reading of errors all work on the same connection.
    Rows
    query (Session &s, const char *sql, const std::vector<std::optional<std::string>> &params)
    {
      std::vector<const char *> values;
      // An absent parameter goes as a null pointer, SQL NULL, which the filters' "IS NULL OR" lets
      // pass. The pointers lead into PARAMS, which must stay unchanged until the last run.
      for (const auto &p : params)
        values.push_back (p ? p->c_str () : nullptr);
      const auto run = [&] {
        return UniqueResult (PQexecParams (s.db.get (), sql, static_cast<int> (values.size ()), nullptr, values.data (),
                                           nullptr, nullptr, 0));
      };
      // A server gone between two statements (its store failed over) is
      // found again; one gone inside a transaction fails the answer.
      // (A standby's session finds out at once when it was promoted.)
      if (PQtransactionStatus (s.db.get ()) == PQTRANS_IDLE)
        s.recheck ();
      // Taken before the statement, because a lost connection changes the status. UNKNOWN is
      // libpq's word for a connection that was already bad, which holds no transaction to lose.
      const PGTransactionStatusType before = PQtransactionStatus (s.db.get ());
      const bool between = before == PQTRANS_IDLE || before == PQTRANS_UNKNOWN;
      UniqueResult r = run ();
      // Tried once more only if the connection itself broke outside a transaction. After a BEGIN
      // the new connection would know nothing of it, and the statement would run without its
      // settings. A null result counts as a fatal error in libpq, so it comes this way too.
      if (PQresultStatus (r.get ()) == PGRES_FATAL_ERROR && PQstatus (s.db.get ()) != CONNECTION_OK && between
          && s.reconnect ())
        r = run ();
      s.listen ();
      Rows out;
      if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK && PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
        {
          const char *state = PQresultErrorField (r.get (), PG_DIAG_SQLSTATE);
          const char *primary = PQresultErrorField (r.get (), PG_DIAG_MESSAGE_PRIMARY);
          const std::string code = state != nullptr ? state : "";
          out.why = primary != nullptr ? primary : "the store's connection was lost";
          // (A server none of the conninfo's answers in place of: the session
          // stays, and its next answer tries them again.)
          const bool lost = PQstatus (s.db.get ()) != CONNECTION_OK;
          // A lost connection comes first, as it may leave no code at all. 57014 is a cancelled
          // query, which a statement timeout raises, and class 22 is bad data: a time with month
          // 13 gives 22008 and so 400. 42501 is a missing privilege; anything else is 500.
          out.status = lost || code == "57014"          ? 503
                       : code.compare (0, 2, "22") == 0 ? 400
                       : code == "42501"                ? 403
                                                        : 500;
          if (lost)
            out.why = "the store cannot be reached now";
          return out;
        }
      for (int i = 0; i < PQntuples (r.get ()); ++i)
        {
          json row = json::object ();
          for (int j = 0; j < PQnfields (r.get ()); ++j)
            {
              const char *name = PQfname (r.get (), j);
              // Tested before the type: libpq gives a null's value as an empty text, on which
              // stoll and stod would throw.
              if (PQgetisnull (r.get (), i, j))
                {
                  row[name] = nullptr;
                  continue;
                }
              const std::string v = PQgetvalue (r.get (), i, j);
              switch (PQftype (r.get (), j))
                {
                // Results come in text form, so the column's type decides what is a JSON number or
                // boolean. A count (*) is an int8 and arrives as 12, not "12"; types not listed
                // here, such as a timestamp, stay text.
                case 20:  // int8
                case 21:  // int2
                case 23:  // int4
                  row[name] = std::stoll (v);
                  break;
                case 1700:  // numeric
                  row[name] = std::stod (v);
                  break;
                case 16:  // bool
                  row[name] = v == "t";
                  break;
                default:
                  row[name] = v;
                }
            }
          out.rows.push_back (std::move (row));
        }
      return out;
    }

    // An alert as the board shows it: its texts cut to 1,000 characters
    // (the whole in the store), its time in UTC to the millisecond.
    const char ALERT_COLUMNS[]
      = "to_char (a.time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS time, a.sender AS host, "
        "alarm_plant (a.first_text, a.second_text, a.third_text, a.list_text) AS plant, "
        "alarm_area (a.first_text, a.second_text, a.third_text, a.list_text) AS area, a.short_value, a.long_value, "
        "left (a.first_text, 1000) AS first_text, left (a.second_text, 1000) AS second_text, "
        "left (a.third_text, 1000) AS third_text, left (a.list_text, 1000) AS list_text, "
        "greatest (length (a.first_text), length (a.second_text), length (a.third_text), length (a.list_text)) > 1000 AS cut, "
        "a.writer, a.seq";
    // The filters, $1 to $4: host, plant, area, a text any of the four holds.
    const char ALERT_FILTERS[]
      = "($1::text IS NULL OR a.sender = $1) "
        "AND ($2::text IS NULL OR alarm_plant (a.first_text, a.second_text, a.third_text, a.list_text) = $2) "
        "AND ($3::text IS NULL OR alarm_area (a.first_text, a.second_text, a.third_text, a.list_text) = $3) "
        "AND ($4::text IS NULL OR strpos (lower (a.first_text), lower ($4)) > 0 OR strpos (lower (a.second_text), lower ($4)) > 0 "
        "OR strpos (lower (a.third_text), lower ($4)) > 0 OR strpos (lower (a.list_text), lower ($4)) > 0)";
  }

  // The members' order matters: they are destroyed from the last to the first, so the server,
  // whose handlers use the sessions, goes before them. The settings are a copy, which lets the
  // caller's own go.
  struct Board::Parts
  {
    Settings settings;
    Sessions sessions;
    httplib::SSLServer server;
    // Written by stop on one thread and read by each live view on its own, hence atomic.
    std::atomic<bool> stopping{ false };

    explicit Parts (const Settings &s)
      : settings (s), sessions (s.store, s.idle, s.timeout), server (s.cert.c_str (), s.key.c_str ())
    {
    }

    /// The token the browser's cookie holds, or none.
    static std::string
    tokenOf (const httplib::Request &req)
    {
      // With "a=1; alert_board=xyz", the first piece ends at 3 and does not match; the next starts
      // at 4, skips the blank to 5, matches, and yields the 3 characters from 17. The name must
      // stand at a piece's start, so "my_alert_board=" is passed over.
      const std::string cookies = req.get_header_value ("Cookie");
      const std::string key = std::string (COOKIE) + "=";
      for (std::size_t at = 0; at < cookies.size ();)
        {
          std::size_t end = cookies.find (';', at);
          if (end == std::string::npos)
            end = cookies.size ();
          while (at < end && cookies[at] == ' ')
            ++at;
          if (cookies.compare (at, key.size (), key) == 0)
            return cookies.substr (at + key.size (), end - at - key.size ());
          at = end + 1;
        }
      return std::string ();
    }

    /// The request's session; none answered with 401.
    std::shared_ptr<Session>
    session (const httplib::Request &req, httplib::Response &res)
    {
      // The shared pointer keeps the session alive for its holder, even if a logout closes it
      // meanwhile. On nullptr the answer is already written and the handler just returns.
      if (auto s = this->sessions.find (tokenOf (req)))
        return s;
      failed (res, 401, "log in");
      return nullptr;
    }

    /// A POST from another site's page is refused (its Origin is not ours).
    bool
    sameOrigin (const httplib::Request &req, httplib::Response &res)
    {
      const std::string origin = req.get_header_value ("Origin");
      if (origin.empty () || origin == "https://" + req.get_header_value ("Host"))
        return true;
      failed (res, 403, "a request from another site's page");
      return false;
    }

    // Runs one statement and answers with its rows: under KEY as {"alerts": [...]}, or as a bare
    // array without one.
    void
    send (httplib::Response &res, Session &s, const char *sql, const std::vector<std::optional<std::string>> &params,
          const char *key = nullptr)
    {
      // A libpq connection must not be used by two threads at once, and a browser's requests run
      // on several threads of the pool.
      const std::lock_guard<std::mutex> guard (s.lock);
      Rows r = query (s, sql, params);
      if (r.status != 200)
        failed (res, r.status, r.why);
      else
        answer (res, 200, key != nullptr ? json{ { key, std::move (r.rows) } } : std::move (r.rows));
    }

    void routes ();
  };

  void
  Board::Parts::routes ()
  {
    // Said with every answer from a standby: its figures may be behind.
    this->server.set_post_routing_handler ([this] (const httplib::Request &req, httplib::Response &res) {
      if (const auto s = this->sessions.find (tokenOf (req)); s && s->standby)
        res.set_header ("X-Store-Standby", "yes");
    });
    // The handler keeps a reference to the entry in PAGE, not a copy, so the table must last as
    // long as the server.
    for (const PageFile &f : PAGE)
      this->server.Get (f.path, [&f] (const httplib::Request &, httplib::Response &res) {
        res.set_content (f.text, f.type);
      });
    // The first entry of PAGE has to be the start page.
    this->server.Get ("/", [] (const httplib::Request &, httplib::Response &res) {
      res.set_content (PAGE[0].text, PAGE[0].type);
    });
    // Browsers ask for this by themselves; an empty 204 spares them a 404.
    this->server.Get ("/favicon.ico", [] (const httplib::Request &, httplib::Response &res) { res.status = 204; });

    this->server.Post ("/login", [this] (const httplib::Request &req, httplib::Response &res) {
      if (!this->sameOrigin (req, res))
        return;
      Parameters p{ req, res };
      const std::optional<std::string> user = p.text ("user", 63), password = p.text ("password", 1024);
      if (p.bad)
        return;
      // An empty user or password counts as absent and is refused here, before the store is asked.
      if (!user || !password)
        return failed (res, 400, "a login is a user and a password");
      std::string token, why;
      if (!this->sessions.open (*user, *password, token, why))
        {
          // The store's reason stays in the board's log; the browser is told no more than "refused".
          std::fprintf (stderr, "alert-board: %s could not log in: %s\n", user->c_str (), why.c_str ());
          return failed (res, 401, "the store refused the login");
        }
      // HttpOnly keeps the token from scripts, Secure from plain HTTP. With no Max-Age the browser
      // forgets it when its own session ends.
      res.set_header ("Set-Cookie", std::string (COOKIE) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
      answer (res, 200, { { "user", *user } });
    });
    this->server.Post ("/logout", [this] (const httplib::Request &req, httplib::Response &res) {
      if (!this->sameOrigin (req, res))
        return;
      if (auto s = this->session (req, res))
        {
          this->sessions.close (tokenOf (req));
          // The browser drops the cookie at Max-Age=0, but only if name and Path are those it was
          // set with.
          res.set_header ("Set-Cookie", std::string (COOKIE) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
          answer (res, 200, json::object ());
        }
    });
    this->server.Get ("/api/me", [this] (const httplib::Request &req, httplib::Response &res) {
      if (auto s = this->session (req, res))
        answer (res, 200, { { "user", s->user } });
    });

    // The last alerts, newest first; BEFORE (time writer seq of the last
    // shown) pages back.
    this->server.Get ("/api/alerts", [this] (const httplib::Request &req, httplib::Response &res) {
      const auto s = this->session (req, res);
      if (!s)
        return;
      Parameters p{ req, res };
      const auto host = p.text ("host"), plant = p.text ("plant"), area = p.text ("area"), q = p.text ("q", 200);
      const auto before = p.time ("before");
      const auto writer = p.text ("writer", 16), seq = p.text ("seq", 19);
      const int limit = p.number ("limit", 1, 200, 50);
      if (p.bad)
        return;
      // Several alerts can bear the same time, so a time alone does not say where the last page
      // ended.
      if (before && (!writer || !seq))
        return failed (res, 400, "\"before\" is a time with the writer and seq of the alert there");
      // The three compare as one key, in the order of ORDER BY: after (12:00, w1, 7) come alerts
      // before 12:00, those of 12:00 with a smaller writer, and those of w1 with a seq below 7. A
      // seq that is no bigint fails the cast in the store and ends as a 400.
      const std::string sql = std::string ("SELECT ") + ALERT_COLUMNS + " FROM alerts a WHERE " + ALERT_FILTERS
                              + " AND ($5::timestamptz IS NULL OR (a.time, a.writer, a.seq) < ($5, $6, $7::bigint))"
                                " ORDER BY a.time DESC, a.writer DESC, a.seq DESC LIMIT $8";
      this->send (res, *s, sql.c_str (), { host, plant, area, q, before, writer, seq, std::to_string (limit) }, "alerts");
    });

    // New alerts as they are committed, as server-sent events.
    this->server.Get ("/api/live", [this] (const httplib::Request &req, httplib::Response &res) {
      const auto s = this->session (req, res);
      if (!s)
        return;
      Parameters p{ req, res };
      const auto host = p.text ("host"), plant = p.text ("plant"), area = p.text ("area"), q = p.text ("q", 200);
      if (p.bad)
        return;
      std::uint64_t seen;
      {
        const std::lock_guard<std::mutex> guard (s->lock);
        s->listen ();
        // The view starts from what the session has heard by now; alerts from before come through
        // /api/alerts.
        seen = s->lastHeard;
      }
      // The commits heard since the last look, at once: where their alerts
      // lie in time, and when the store took them ($5, a JSON array).
      const std::string sql
        = std::string ("WITH heard AS (SELECT (n ->> 'received')::timestamptz AS received, (n ->> 'first')::timestamptz AS first, "
                       "(n ->> 'last')::timestamptz AS last FROM json_array_elements ($5::json) AS n) SELECT ")
          + ALERT_COLUMNS + " FROM alerts a WHERE " + ALERT_FILTERS
          + " AND a.time BETWEEN (SELECT min (first) FROM heard) AND (SELECT max (last) FROM heard)"
            " AND a.received = ANY (ARRAY (SELECT received FROM heard)) ORDER BY a.time, a.writer, a.seq LIMIT "
          + std::to_string (LIVE_MOST);
      // Asks a reverse proxy that honours this header to pass each event on at once instead of
      // collecting them.
      res.set_header ("X-Accel-Buffering", "no");
      // The provider runs after this handler has returned, so it captures copies, and its shared
      // pointer holds the session. One call lasts as long as the view and keeps a pool thread all
      // that time.
      res.set_chunked_content_provider (
        "text/event-stream",
        [this, s, seen, sql, host, plant, area, q] (std::size_t, httplib::DataSink &sink) mutable {
          auto quiet = std::chrono::steady_clock::now (), looked = quiet;
          while (!this->stopping && sink.is_writable ())
            {
              json heard = json::array ();
              // Commits are numbered in the order heard. With seen at 10, an oldest kept commit of
              // 11 means none was lost; if it is 13, then 11 and 12 were dropped and the page must
              // read again.
              bool behind = false;
              Rows r;
              {
                const std::lock_guard<std::mutex> guard (s->lock);
                s->listen ();
                // More commits than the session keeps since the last look: some are not heard.
                behind = !s->heard.empty () && s->heard.front ().first > seen + 1;
                // A standby hears nothing: the page reads the newest every
                // 2 s, and the session finds out when its server is promoted.
                // A server gone (the store failed over) is found again, and
                // what it committed meanwhile read; none found ends the view,
                // which the browser opens again.
                const auto now = std::chrono::steady_clock::now ();
                if (PQstatus (s->db.get ()) != CONNECTION_OK || (s->standby && now - looked >= std::chrono::seconds (2)))
                  {
                    looked = now;
                    // A live connection is only rechecked, a broken one replaced. Either failing
                    // ends the stream.
                    if (!(PQstatus (s->db.get ()) == CONNECTION_OK ? s->recheck () : s->reconnect ()))
                      return false;
                    behind = true;
                  }
                for (const auto &h : s->heard)
                  if (h.first > seen)
                    heard.push_back (json::parse (h.second, nullptr, false));
                // Moved on under the same lock that guarded the reading, so no commit slips in
                // between and none is sent twice.
                seen = s->lastHeard;
                if (!heard.empty ())
                  r = query (*s, sql.c_str (), { host, plant, area, q, heard.dump () });
              }
              // With nothing heard no query ran, and the status is still the 200 it began with.
              if (r.status != 200)
                {
                  const std::string event = "event: failed\ndata: " + json{ { "error", r.why } }.dump () + "\n\n";
                  sink.write (event.data (), event.size ());
                  return false;
                }
              const auto now = std::chrono::steady_clock::now ();
              std::string event;
              if (behind || r.rows.size () >= LIVE_MOST)
                event = "event: behind\ndata: {}\n\n";  // more than a view shows: the page reads the newest again
              else if (!r.rows.empty ())
                event = "data: " + r.rows.dump (-1, ' ', false, json::error_handler_t::replace) + "\n\n";
              else if (now - quiet > std::chrono::seconds (15))
                event = ": still here\n\n";  // a closed view is found out by writing to it
              if (!event.empty ())
                {
                  // Any write counts, the sign of life too, so that one is sent only after more
                  // than 15 s without another event.
                  quiet = now;
                  if (!sink.write (event.data (), event.size ()))
                    return false;
                }
              // Sleeps and writes happen outside the lock, so a slow browser or an idle view does
              // not hold up the session's other requests. A commit is looked for about four times
              // a second.
              std::this_thread::sleep_for (std::chrono::milliseconds (250));
            }
          return false;
        });
    });

    // The alarm load of a range (the last 24 h unless said) and plant.
    this->server.Get ("/api/load", [this] (const httplib::Request &req, httplib::Response &res) {
      const auto s = this->session (req, res);
      if (!s)
        return;
      Parameters p{ req, res };
      const auto since = p.time ("since"), until = p.time ("until"), plant = p.text ("plant");
      if (p.bad)
        return;
      const std::vector<std::optional<std::string>> params{ since, until, plant };
      const char *range = "coalesce ($1::timestamptz, now () - interval '24 hours'), coalesce ($2::timestamptz, now ()), $3";
      // All parts get the same three parameters, and PostgreSQL refuses a statement that takes
      // fewer than it is given. That is why "range" names $3 as plant, though it selects nothing
      // from it.
      const std::pair<const char *, std::string> parts[] = {
        { "periods", std::string ("SELECT slot, alerts FROM alarm_load (") + range + ")" },
        { "figures", std::string ("SELECT * FROM alarm_load_figures (") + range + ")" },
        { "floods", std::string ("SELECT * FROM alarm_floods (") + range + ") LIMIT 1000" },
        { "top", std::string ("SELECT * FROM alarm_top (") + range + ")" },
        { "range", std::string ("SELECT alarm_slot (since) AS since, alarm_range_end (until) AS until FROM (SELECT ")
                     + "coalesce ($1::timestamptz, now () - interval '24 hours') AS since, coalesce ($2::timestamptz, now ()) AS until, "
                       "$3::text AS plant) AS r" },
      };
      json out = json::object ();
      // Held to the end: another request of this session could otherwise put its statement inside
      // the transaction below, under its short timeout.
      const std::lock_guard<std::mutex> guard (s->lock);
      for (const auto &part : parts)
        {
          Rows r = query (*s, part.second.c_str (), params);
          if (r.status != 200)
            return failed (res, r.status, r.why);
          out[part.first] = std::move (r.rows);
        }
      // Chattering alarms are read from the rows themselves: a range where
      // they take too long says so, and the other figures stand.
      Rows chatter = query (*s, "BEGIN", {});
      // SET LOCAL ends with the transaction, so the 2000 ms apply to this query alone. Each step
      // runs only if the one before succeeded.
      if (chatter.status == 200)
        chatter = query (*s, "SET LOCAL statement_timeout = 2000", {});
      if (chatter.status == 200)
        chatter = query (*s, (std::string ("SELECT * FROM alarm_chatter (") + range + ") LIMIT 100").c_str (), params);
      // Sent on every path, or the session would stay in the transaction and its later queries
      // would fail. After an error PostgreSQL takes nothing but its end.
      query (*s, chatter.status == 200 ? "COMMIT" : "ROLLBACK", {});
      if (chatter.status == 503)
        out["chatter_said"] = "the store took longer than 2 s for this range's chattering alarms: choose a shorter range or a plant";
      else if (chatter.status != 200)
        return failed (res, chatter.status, chatter.why);
      // After a 503 this is the empty array Rows starts with, so the page finds "chatter" there in
      // either case.
      out["chatter"] = std::move (chatter.rows);
      answer (res, 200, out);
    });

    // What the store lacks, beside the alerts.
    this->server.Get ("/api/lacks", [this] (const httplib::Request &req, httplib::Response &res) {
      const auto s = this->session (req, res);
      if (!s)
        return;
      // The two counts give one row even when there is nothing to count: lines is 0 and last is
      // null.
      const std::pair<const char *, const char *> parts[] = {
        { "silent", "SELECT sender AS host, declared, every::text AS every, clock_ahead::text AS clock_ahead FROM hosts "
                    "WHERE silent ORDER BY declared LIMIT 100" },
        { "gaps", "SELECT writer, first_missing, last_missing, missing, sender AS host FROM writer_gaps "
                  "ORDER BY missing DESC, writer LIMIT 100" },
        { "conflicts", "SELECT count (*) AS lines, max (received) AS last FROM alert_conflicts" },
        { "files", "SELECT name, reason, since, host FROM files_not_loaded LIMIT 100" },
        { "rejected", "SELECT count (*) AS lines, max (received) AS last FROM rejected_lines" },
      };
      json out = json::object ();
      const std::lock_guard<std::mutex> guard (s->lock);
      for (const auto &part : parts)
        {
          Rows r = query (*s, part.second, {});
          // One part that fails fails the whole answer, so the page never takes a missing part for
          // an empty one.
          if (r.status != 200)
            return failed (res, r.status, r.why);
          out[part.first] = std::move (r.rows);
        }
      answer (res, 200, out);
    });

    this->server.Get ("/api/plants", [this] (const httplib::Request &req, httplib::Response &res) {
      if (const auto s = this->session (req, res))
        this->send (res, *s, "SELECT plant, alerts, last_period FROM alarm_plants ORDER BY plant LIMIT 1000", {}, "plants");
    });
  }

  Board::Board (const Settings &settings) : parts_ (std::make_unique<Parts> (settings))
  {
    httplib::SSLServer &s = this->parts_->server;
    // A live view occupies its thread while it is open. With settings.views at 20 the pool has 28
    // threads, and 20 open views leave 8 for other requests.
    const unsigned threads = settings.views + 8;
    // The server takes over the pool and deletes it when it stops listening.
    s.new_task_queue = [threads] { return new httplib::ThreadPool (threads); };
    // These go with every answer, so no handler has to set them.
    s.set_default_headers (SAFE);
    s.set_payload_max_length (64 * 1024);
    s.set_read_timeout (10, 0);
    this->parts_->routes ();
  }

  // Defined here, where Parts is complete, as the unique_ptr needs its full type to delete it.
  Board::~Board () = default;

  bool
  Board::bind (std::string &why)
  {
    httplib::SSLServer &s = this->parts_->server;
    // The server has read both files in its constructor but tells only whether they were usable.
    // Opening them again names the file and the system's reason; errno is read before another call
    // can change it.
    for (const std::string &file : { this->parts_->settings.cert, this->parts_->settings.key })
      if (FILE *f = std::fopen (file.c_str (), "r"))
        std::fclose (f);
      else
        {
          why = "cannot read " + file + ": " + std::strerror (errno);
          return false;
        }
    if (!s.is_valid ())
      {
        why = "cannot use the certificate " + this->parts_->settings.cert + " with the key " + this->parts_->settings.key;
        return false;
      }
    if (!s.bind_to_port (this->parts_->settings.listen.c_str (), this->parts_->settings.port))
      {
        why = "cannot listen on " + this->parts_->settings.listen + " port " + std::to_string (this->parts_->settings.port);
        return false;
      }
    return true;
  }

  // Needs a bind that returned true; returns once stop has ended the listening.
  void Board::serve () { this->parts_->server.listen_after_bind (); }

  void
  Board::stop ()
  {
    // The flag goes first: the server waits for its pool's threads when it ends, and a live view
    // leaves its loop only when it sees the flag, after its sleep of 250 ms.
    this->parts_->stopping = true;
    this->parts_->server.stop ();
  }
}
