#include "PgStore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace store
{
  namespace
  {
    const std::string &text (const std::string &s) { return s; }
    std::string text (std::int64_t n) { return std::to_string (n); }
    std::string text (std::int32_t n) { return std::to_string (n); }

    // COPY's text format: a backslash, newline, carriage return or tab in a
    // value would end it or the row; each goes as its escape.
    void
    field (std::string &out, const std::string &value)
    {
      for (const char c : value)
        switch (c)
          {
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default: out += c;
          }
    }

    // bytea in hex, its own backslash escaped for COPY.
    void
    bytes (std::string &out, const std::string &value)
    {
      static const char hex[] = "0123456789abcdef";
      out += "\\\\x";
      for (const char c : value)
        {
          out += hex[static_cast<unsigned char> (c) >> 4];
          out += hex[static_cast<unsigned char> (c) & 15];
        }
    }

    // The alert's columns, then where it came from and the line as it came.
    const char ALERT_COLUMNS[] =
#define ALERT_STAMP(Name, Column, SqlType) #Column ", "
#define ALERT_VALUE(Name, Column, Low, High, Place) #Column ", "
#define ALERT_TEXT(Name, Column, Place) #Column ", "
#include "AlertFields.def"
      "sender, line";

    /// declarations_in's row of declaration @a l from @a sender, as COPY
    /// takes it: no writer nor last seq (\\N) where the host declares itself alone.
    void
    declarationRow (std::string &out, const std::string &sender, const Line &l)
    {
      const Declaration &d = l.declared;
      field (out, sender);
      out += '\t' + d.declared + '\t' + std::to_string (d.every) + '\t';
      out += d.writer.empty () ? "\\N\t\\N\t" : d.writer + '\t' + std::to_string (d.last) + '\t';
      field (out, l.text);
      out += '\n';
    }

    /// @a put with each column's value of an alert from @a sender, its line as
    /// it came last, in ALERT_COLUMNS' order.
    template <class Put>
    void
    eachColumn (const AlertRow &a, const std::string &sender, const std::string &line, Put put)
    {
#define ALERT_STAMP(Name, Column, SqlType) put (a.Name);
#define ALERT_VALUE(Name, Column, Low, High, Place) put (a.Name);
#define ALERT_TEXT(Name, Column, Place) put (a.Name);
#include "AlertFields.def"
      put (sender);
      put (line);
    }
  }

  PgStore::PgStore (const std::string &conninfo) : db_ (PQconnectdb (conninfo.c_str ()))
  {
    if (!this->db_ || PQstatus (this->db_.get ()) != CONNECTION_OK)
      throw Refused (this->db_ ? PQerrorMessage (this->db_.get ()) : "out of memory", false);
    // COPY takes the lines' bytes as they are: UTF-8.
    if (PQsetClientEncoding (this->db_.get (), "UTF8") != 0)
      throw Refused (PQerrorMessage (this->db_.get ()), false);
    {
      const UniqueResult r (PQexec (this->db_.get (), "SELECT pg_encoding_to_char (encoding), current_database () "
                                                      "FROM pg_database WHERE datname = current_database ()"));
      if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK || PQntuples (r.get ()) != 1)
        throw this->error ("reading the database's encoding", r.get ());
      const std::string encoding = PQgetvalue (r.get (), 0, 0);
      if (encoding != "UTF8")
        throw Unfit ("the database " + std::string (PQgetvalue (r.get (), 0, 1)) + " is " + encoding
                     + ", not UTF8: it cannot hold every text an alert may have (make it with createdb -E UTF8 -T template0)");
    }
    this->exec ("CREATE TEMPORARY TABLE alerts_in (LIKE alerts INCLUDING DEFAULTS) ON COMMIT DELETE ROWS");
    this->exec ("CREATE TEMPORARY TABLE rejected_in (LIKE rejected_lines INCLUDING DEFAULTS) ON COMMIT DELETE ROWS");
    this->exec ("CREATE TEMPORARY TABLE declarations_in (sender text, declared timestamptz, every interval, writer text, "
                "last_seq bigint, line text) ON COMMIT DELETE ROWS");
    this->exec ("CREATE TEMPORARY TABLE positions_in (id bigint, position bigint, name text) ON COMMIT DELETE ROWS");
  }

  Refused
  PgStore::error (const char *what, const PGresult *result) const
  {
    const char *state = result != nullptr ? PQresultErrorField (result, PG_DIAG_SQLSTATE) : nullptr;
    const bool data = state != nullptr && (std::strncmp (state, "22", 2) == 0 || std::strncmp (state, "23", 2) == 0);
    // The primary message alone: the rest (COPY's CONTEXT above all) quotes
    // the lines, which are no text for the loader's log.
    const char *primary = result != nullptr ? PQresultErrorField (result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = primary != nullptr ? primary : PQerrorMessage (this->db_.get ());
    while (!message.empty () && message.back () == '\n')
      message.pop_back ();
    return Refused (std::string (what) + ": " + message, data, state != nullptr ? state : "");
  }

  void
  PgStore::exec (const char *sql)
  {
    const UniqueResult r (PQexec (this->db_.get (), sql));
    const ExecStatusType s = PQresultStatus (r.get ());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
      throw this->error (sql, r.get ());
  }

  void
  PgStore::copy (const char *sql, const std::string &data)
  {
    {
      const UniqueResult r (PQexec (this->db_.get (), sql));
      if (PQresultStatus (r.get ()) != PGRES_COPY_IN)
        throw this->error (sql, r.get ());
    }
    const bool sent = PQputCopyData (this->db_.get (), data.data (), static_cast<int> (data.size ())) == 1;
    if (PQputCopyEnd (this->db_.get (), sent ? nullptr : "the data could not be sent") != 1)
      throw this->error (sql, nullptr);
    const UniqueResult r (PQgetResult (this->db_.get ()));
    if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
      {
        const Refused e = this->error (sql, r.get ());
        while (UniqueResult (PQgetResult (this->db_.get ())))
          ;
        throw e;
      }
  }

  bool
  PgStore::claim (const std::string &folder, std::string &holder, bool &loader)
  {
    const char *values[] = { folder.c_str () };
    const UniqueResult key (PQexecParams (this->db_.get (),
                                          "SELECT hashtextextended (salt || $1, 0) FROM loader_secret", 1, nullptr,
                                          values, nullptr, nullptr, 0));
    if (PQresultStatus (key.get ()) != PGRES_TUPLES_OK || PQntuples (key.get ()) != 1)
      throw this->error ("claiming the folder", key.get ());
    const std::string k = PQgetvalue (key.get (), 0, 0);
    const char *keys[] = { k.c_str () };
    const UniqueResult r (PQexecParams (this->db_.get (), "SELECT pg_try_advisory_lock ($1::bigint)", 1, nullptr, keys,
                                        nullptr, nullptr, 0));
    if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK)
      throw this->error ("claiming the folder", r.get ());
    if (std::strcmp (PQgetvalue (r.get (), 0, 0), "t") == 0)
      return true;
    const UniqueResult who (PQexecParams (
      this->db_.get (),
      "SELECT a.usename, a.pid, pg_has_role (a.usesysid, 'alert_loader', 'MEMBER') "
      "FROM pg_locks l JOIN pg_stat_activity a USING (pid) "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
      "AND l.classid::bigint = (($1::bigint >> 32) & 4294967295) AND l.objid::bigint = ($1::bigint & 4294967295)",
      1, nullptr, keys, nullptr, nullptr, 0));
    loader = true;  // unless it is seen to be another
    holder = "another session";
    if (PQresultStatus (who.get ()) == PGRES_TUPLES_OK && PQntuples (who.get ()) >= 1)
      {
        holder = std::string ("role ") + PQgetvalue (who.get (), 0, 0) + " (pid " + PQgetvalue (who.get (), 0, 1) + ")";
        loader = std::strcmp (PQgetvalue (who.get (), 0, 2), "t") == 0;
      }
    return false;
  }

  FileRecord
  PgStore::file (std::uint64_t device, std::uint64_t inode, const std::string &head, const std::string &name)
  {
    // Every record read once: a loader's first look over tens of thousands
    // of files asks the database nothing more. Its commits keep them.
    if (!this->filesRead_)
      {
        const UniqueResult r (PQexecParams (this->db_.get (), "SELECT device, inode, head, id, position FROM loader_files",
                                            0, nullptr, nullptr, nullptr, nullptr, 1));
        if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK)
          throw this->error ("reading the files' records", r.get ());
        const auto number = [&r] (int row, int column) {
          std::uint64_t n = 0;
          for (int i = 0; i < 8; ++i)
            n = n << 8 | static_cast<unsigned char> (PQgetvalue (r.get (), row, column)[i]);
          return n;
        };
        for (int i = 0; i < PQntuples (r.get ()); ++i)
          this->files_[Identity (number (i, 0), number (i, 1), std::string (PQgetvalue (r.get (), i, 2), PQgetlength (r.get (), i, 2)))]
            = FileRecord{ static_cast<std::int64_t> (number (i, 3)), static_cast<std::int64_t> (number (i, 4)) };
        this->filesRead_ = true;
      }
    const auto known = this->files_.find (Identity (device, inode, head));
    if (known != this->files_.end ())
      return known->second;
    // Loaders up to 1.2.0 kept no head when the first line was longer than
    // the head: such a record is this file's, given its head.
    const auto headless = this->files_.find (Identity (device, inode, std::string ()));
    if (headless == this->files_.end () || head.size () != 64)
      return FileRecord{};
    const FileRecord found = headless->second;
    const std::string id = std::to_string (found.id);
    const char *values[] = { id.c_str (), head.data () };
    const int lengths[] = { 0, static_cast<int> (head.size ()) };
    const int formats[] = { 0, 1 };
    const UniqueResult u (PQexecParams (this->db_.get (), "UPDATE loader_files SET head = $2::bytea WHERE id = $1", 2,
                                        nullptr, values, lengths, formats, 0));
    if (PQresultStatus (u.get ()) != PGRES_COMMAND_OK)
      throw this->error (("giving " + name + " its head").c_str (), u.get ());
    this->files_.erase (headless);
    return this->files_[Identity (device, inode, head)] = found;
  }

  void
  PgStore::record (Piece &piece)
  {
    const std::string dev = std::to_string (static_cast<std::int64_t> (piece.device));
    const std::string ino = std::to_string (static_cast<std::int64_t> (piece.inode));
    const char *values[] = { dev.c_str (), ino.c_str (), piece.head.data (), piece.name.c_str () };
    const int lengths[] = { 0, 0, static_cast<int> (piece.head.size ()), 0 };
    const int formats[] = { 0, 0, 1, 0 };
    // A new one, else the one another piece of this commit made.
    static const struct
    {
      const char *sql;
      int values;
    } queries[] = {
      { "INSERT INTO loader_files (device, inode, head, name) VALUES ($1, $2, $3::bytea, $4) "
        "ON CONFLICT DO NOTHING RETURNING id", 4 },
      { "SELECT id FROM loader_files WHERE device = $1 AND inode = $2 AND head = $3::bytea", 3 },
    };
    for (const auto &q : queries)
      {
        const UniqueResult r (PQexecParams (this->db_.get (), q.sql, q.values, nullptr, values, lengths, formats, 0));
        if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK)
          throw this->error (("keeping a record of " + piece.name).c_str (), r.get ());
        if (PQntuples (r.get ()) == 1)
          {
            piece.id = std::stoll (PQgetvalue (r.get (), 0, 0));
            return;
          }
      }
    throw Refused ("keeping a record of " + piece.name + ": none made", false);
  }

  void
  PgStore::moveTo (const std::vector<Piece> &pieces)
  {
    std::string positions;
    for (const Piece &p : pieces)
      {
        positions += std::to_string (p.id) + '\t' + std::to_string (p.end) + '\t';
        field (positions, p.name);
        positions += '\n';
      }
    this->copy ("COPY positions_in FROM STDIN", positions);
    // A file's last piece is the furthest.
    this->exec ("UPDATE loader_files f SET position = p.position, name = p.name, seen = now () "
                "FROM (SELECT DISTINCT ON (id) * FROM positions_in ORDER BY id, position DESC) AS p WHERE f.id = p.id");
  }

  void
  PgStore::commit (std::vector<Piece> &pieces)
  {
    std::vector<bool> made (pieces.size ());
    const auto records = [&] {
      for (std::size_t i = 0; i < pieces.size (); ++i)
        if (pieces[i].id == 0 || made[i])
          {
            made[i] = true;
            this->record (pieces[i]);
          }
    };
    std::size_t lines = 0;
    for (const Piece &p : pieces)
      lines += p.lines.size ();
    const std::string what = pieces.size () == 1 ? pieces[0].name : std::to_string (pieces.size ()) + " files";
    std::size_t conflicts = 0;
    try
      {
        this->exec ("BEGIN");
        records ();
        std::string alerts, rejected, declarations;
        // Whether an alert comes twice in the batch (the repeats of a resend).
        std::unordered_set<std::string> keys;
        bool twice = false;
        for (const Piece &p : pieces)
          {
            const std::string file = std::to_string (p.id);
            for (const Line &l : p.lines)
              if (l.declaration)
                declarationRow (declarations, p.sender, l);
              else if (l.alert)
                {
                  twice = !keys.insert (l.row.writer + std::to_string (l.row.seq)).second || twice;
                  eachColumn (l.row, p.sender, l.text, [&alerts] (const auto &value) {
                    field (alerts, text (value));
                    alerts += '\t';
                  });
                  alerts.back () = '\n';
                }
              else
                {
                  rejected += file + '\t' + std::to_string (l.position) + '\t';
                  field (rejected, p.sender);
                  rejected += '\t';
                  field (rejected, l.reason);
                  rejected += '\t';
                  bytes (rejected, l.text);
                  rejected += '\n';
                }
          }
        if (!alerts.empty ())
          {
            this->copy ((std::string ("COPY alerts_in (") + ALERT_COLUMNS + ") FROM STDIN").c_str (), alerts);
            conflicts = this->mergeIn (twice);
          }
        if (!declarations.empty ())
          {
            this->copy ("COPY declarations_in FROM STDIN", declarations);
            conflicts += this->declareIn ();
          }
        if (!rejected.empty ())
          {
            this->copy ("COPY rejected_in (file, position, sender, reason, line) FROM STDIN", rejected);
            this->exec ("INSERT INTO rejected_lines SELECT * FROM rejected_in ON CONFLICT DO NOTHING");
          }
        this->moveTo (pieces);
        this->exec ("COMMIT");
        this->committed (pieces);
        this->sayConflicts (what, conflicts);
      }
    catch (const Refused &e)
      {
        UniqueResult (PQexec (this->db_.get (), "ROLLBACK"));
        if (!e.data)
          throw;
        // A value the checks above let through and the database refuses:
        // the batch again, line by line, each refused one kept apart.
        std::fprintf (stderr, "alert-loader: %s: a batch of %zu lines refused (SQLSTATE %s); stored line by line\n",
                      what.c_str (), lines, e.state.c_str ());
        this->oneByOne_ += lines;
        this->exec ("BEGIN");
        records ();
        for (Piece &p : pieces)
          conflicts += this->lineByLine (p.id, p.sender, p.lines);
        this->moveTo (pieces);
        this->exec ("COMMIT");
        this->committed (pieces);
        this->sayConflicts (what, conflicts);
      }
  }

  void
  PgStore::committed (const std::vector<Piece> &pieces)
  {
    for (const Piece &p : pieces)
      {
        FileRecord &r = this->files_[Identity (p.device, p.inode, p.head)];
        r.id = p.id;
        r.position = std::max (r.position, p.end);
      }
  }

  void
  PgStore::sayConflicts (const std::string &what, std::size_t conflicts)
  {
    this->conflicts_ += conflicts;
    if (conflicts != 0)
      std::fprintf (stderr, "alert-loader: %s: %zu line(s) disagree with the store, kept apart (SELECT * FROM conflicts)\n",
                    what.c_str (), conflicts);
  }

  std::size_t
  PgStore::count (const char *sql)
  {
    const UniqueResult r (PQexec (this->db_.get (), sql));
    if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
      throw this->error (sql, r.get ());
    return std::strtoul (PQcmdTuples (r.get ()), nullptr, 10);
  }

  std::size_t
  PgStore::mergeIn (bool twice)
  {
    // A writer is its first sender's; a seq beyond its writer's last by more
    // than a day of alerts at 10,000 a second is none a host wrote.
    this->exec ("INSERT INTO writer_senders (writer, sender) SELECT DISTINCT ON (writer) writer, sender FROM alerts_in "
                "ORDER BY writer, seq ON CONFLICT DO NOTHING");
    // (Only a seq beyond that is looked at.)
    std::size_t kept = this->count (
      "WITH far AS (DELETE FROM alerts_in i WHERE i.seq > 1000000000 AND i.seq - coalesce ((SELECT max (r.last_seq) "
      "             FROM writer_runs r WHERE r.writer = i.writer), 0) > 1000000000 RETURNING i.*) "
      "INSERT INTO alert_conflicts (writer, seq, sender, line, reason) "
      "SELECT writer, seq, sender, line, 'a seq far beyond its writer''s last' FROM far ON CONFLICT DO NOTHING");
    kept += this->count (
      "WITH foreign_lines AS (DELETE FROM alerts_in i USING writer_senders w "
      "                       WHERE w.writer = i.writer AND w.sender <> i.sender RETURNING i.*) "
      "INSERT INTO alert_conflicts (writer, seq, sender, line, reason) "
      "SELECT writer, seq, sender, line, 'a writer of another sender' FROM foreign_lines ON CONFLICT DO NOTHING");
    // A repeat, of a seq the store took or in the batch, adds nothing; with
    // other bytes than the stored line it is a conflict. Only the repeats are
    // looked up in alerts (a row of a day no longer kept is found in none).
    kept += this->count (
      "WITH repeats AS (DELETE FROM alerts_in i WHERE EXISTS (SELECT FROM writer_runs r WHERE r.writer = i.writer "
      "                 AND r.first_seq <= i.seq AND r.last_seq >= i.seq) RETURNING i.*) "
      "INSERT INTO alert_conflicts (writer, seq, sender, line, reason) "
      "SELECT i.writer, i.seq, i.sender, i.line, 'another line under a stored writer and seq' FROM repeats i "
      "WHERE (SELECT a.line FROM alerts a WHERE a.writer = i.writer AND a.seq = i.seq LIMIT 1) <> i.line "
      "ON CONFLICT DO NOTHING");
    if (twice)
      kept += this->count (
        "WITH twice AS (DELETE FROM alerts_in a USING alerts_in b WHERE a.writer = b.writer AND a.seq = b.seq "
        "               AND a.ctid > b.ctid RETURNING a.*, a.line <> b.line AS differs) "
        "INSERT INTO alert_conflicts (writer, seq, sender, line, reason) "
        "SELECT writer, seq, sender, line, 'another line under a stored writer and seq' FROM twice WHERE differs "
        "ON CONFLICT DO NOTHING");
    const std::size_t added = this->count ("INSERT INTO alerts SELECT * FROM alerts_in ON CONFLICT DO NOTHING");
    // Rows put in by hand, in no run: looked for only when some were not added.
    const UniqueResult in (PQexec (this->db_.get (), "SELECT count (*) FROM alerts_in"));
    if (PQresultStatus (in.get ()) != PGRES_TUPLES_OK)
      throw this->error ("counting a batch", in.get ());
    if (added < std::strtoul (PQgetvalue (in.get (), 0, 0), nullptr, 10))
      kept += this->count (
        "INSERT INTO alert_conflicts (writer, seq, sender, line, reason) "
        "SELECT i.writer, i.seq, i.sender, i.line, 'another line under a stored writer and seq' FROM alerts_in i "
        "WHERE (SELECT a.line FROM alerts a WHERE a.writer = i.writer AND a.seq = i.seq LIMIT 1) <> i.line "
        "ON CONFLICT DO NOTHING");
    // The batch's seqs, as runs of their writers, joined to the runs they
    // touch or overlap (a repeat is in a run already; a row deleted by hand
    // and loaded again is in one again).
    this->exec (
      "WITH runs AS (SELECT writer, min (seq) AS first_seq, max (seq) AS last_seq "
      "              FROM (SELECT writer, seq, seq - row_number () OVER (PARTITION BY writer ORDER BY seq) AS run "
      "                    FROM alerts_in) AS a GROUP BY writer, run), "
      "     touched AS (DELETE FROM writer_runs w USING runs r WHERE w.writer = r.writer "
      "                 AND w.first_seq <= r.last_seq + 1 AND w.last_seq >= r.first_seq - 1 RETURNING w.*), "
      "     pieces AS (SELECT writer, first_seq, last_seq, "
      "                       first_seq > max (last_seq) OVER (PARTITION BY writer ORDER BY first_seq "
      "                                                        ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) + 1 "
      "                       IS NOT FALSE AS starts "
      "                FROM (SELECT * FROM runs UNION ALL SELECT * FROM touched) AS p), "
      "     joined AS (SELECT writer, first_seq, last_seq, "
      "                       count (*) FILTER (WHERE starts) OVER (PARTITION BY writer ORDER BY first_seq) AS run "
      "                FROM pieces) "
      "INSERT INTO writer_runs SELECT writer, min (first_seq), max (last_seq) FROM joined GROUP BY writer, run");
    return kept;
  }

  std::size_t
  PgStore::declareIn ()
  {
    // The newest of each host and writer; a writer nobody sent yet becomes
    // its declarer's; a writer of another sender, or a last seq no host could
    // have reached, is a conflict, as its alerts would be.
    this->exec ("INSERT INTO declaring_hosts (sender, declared, every) "
                "SELECT DISTINCT ON (sender) sender, declared, every FROM declarations_in ORDER BY sender, declared DESC "
                "ON CONFLICT (sender) DO UPDATE SET declared = excluded.declared, every = excluded.every, received = now () "
                "WHERE excluded.declared > declaring_hosts.declared");
    this->exec ("INSERT INTO writer_senders (writer, sender) SELECT DISTINCT ON (writer) writer, sender "
                "FROM declarations_in WHERE writer IS NOT NULL ORDER BY writer, declared ON CONFLICT DO NOTHING");
    const std::size_t kept = this->count (
      "WITH bad AS (DELETE FROM declarations_in d USING writer_senders w WHERE w.writer = d.writer "
      "             AND (w.sender <> d.sender OR d.last_seq - coalesce ((SELECT max (r.last_seq) FROM writer_runs r "
      "                                                                   WHERE r.writer = d.writer), 0) > 1000000000) "
      "             RETURNING d.*, w.sender <> d.sender AS foreign_writer) "
      "INSERT INTO alert_conflicts (writer, seq, sender, line, reason) "
      "SELECT writer, last_seq, sender, line, CASE WHEN foreign_writer THEN 'a declaration of another sender''s writer' "
      "ELSE 'a declared seq far beyond its writer''s last' END FROM bad ON CONFLICT DO NOTHING");
    this->exec ("INSERT INTO writer_declarations (writer, sender, last_seq, declared) "
                "SELECT DISTINCT ON (writer) writer, sender, last_seq, declared FROM declarations_in "
                "WHERE writer IS NOT NULL ORDER BY writer, declared DESC, last_seq DESC "
                "ON CONFLICT (writer) DO UPDATE SET sender = excluded.sender, last_seq = excluded.last_seq, "
                "declared = excluded.declared, received = now () WHERE excluded.declared > writer_declarations.declared");
    this->exec ("DELETE FROM declarations_in");
    return kept;
  }

  std::size_t
  PgStore::lineByLine (std::int64_t id, const std::string &sender, std::vector<Line> &lines)
  {
    const std::string file = std::to_string (id);
    std::size_t conflicts = 0;
    for (Line &l : lines)
      {
        if (l.alert || l.declaration)
          {
            std::vector<std::string> columns;
            std::string sql;
            if (l.alert)
              {
                eachColumn (l.row, sender, l.text, [&columns] (const auto &value) { columns.push_back (text (value)); });
                sql = std::string ("INSERT INTO alerts_in (") + ALERT_COLUMNS + ") VALUES (";
              }
            else
              {
                const Declaration &d = l.declared;
                columns = { sender, d.declared, std::to_string (d.every), d.writer, std::to_string (d.last), l.text };
                sql = "INSERT INTO declarations_in VALUES (";
              }
            std::vector<const char *> pointers;
            for (const std::string &c : columns)
              {
                sql += (pointers.empty () ? "$" : ", $") + std::to_string (pointers.size () + 1);
                pointers.push_back (c.c_str ());
              }
            if (l.declaration && l.declared.writer.empty ())
              pointers[3] = pointers[4] = nullptr;  // the host alone
            this->exec ("SAVEPOINT line");
            const UniqueResult r (PQexecParams (this->db_.get (), (sql + ")").c_str (),
                                                static_cast<int> (pointers.size ()), nullptr, pointers.data (), nullptr,
                                                nullptr, 0));
            std::optional<Refused> refused;
            if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
              refused.emplace (this->error ("refused by the database", r.get ()));
            else
              try
                {
                  conflicts += l.alert ? this->mergeIn (false) : this->declareIn ();
                  this->exec ("DELETE FROM alerts_in");
                  this->exec ("RELEASE SAVEPOINT line");
                  continue;
                }
              catch (const Refused &e)
                {
                  refused.emplace (e);
                }
            const Refused e = *refused;
            if (!e.data)
              throw e;
            this->exec ("ROLLBACK TO SAVEPOINT line");
            l.alert = l.declaration = false;
            l.reason = e.what ();
          }
        const std::string position = std::to_string (l.position);
        const char *values[] = { file.c_str (), position.c_str (), sender.c_str (), l.reason.c_str (), l.text.data () };
        const int lengths[] = { 0, 0, 0, 0, static_cast<int> (l.text.size ()) };
        const int formats[] = { 0, 0, 0, 0, 1 };
        const UniqueResult r (PQexecParams (this->db_.get (),
                                            "INSERT INTO rejected_lines (file, position, sender, reason, line) "
                                            "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                                            5, nullptr, values, lengths, formats, 0));
        if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
          throw this->error ("keeping a line apart", r.get ());
      }
    return conflicts;
  }

  std::map<std::string, std::string>
  PgStore::problems ()
  {
    const UniqueResult r (PQexec (this->db_.get (), "SELECT name, reason FROM loader_problems"));
    if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK)
      throw this->error ("reading the files not loaded", r.get ());
    std::map<std::string, std::string> out;
    for (int i = 0; i < PQntuples (r.get ()); ++i)
      out[PQgetvalue (r.get (), i, 0)] = PQgetvalue (r.get (), i, 1);
    return out;
  }

  void
  PgStore::problem (const std::string &name, const std::string &reason)
  {
    const char *values[] = { name.c_str (), reason.c_str () };
    const UniqueResult r (PQexecParams (
      this->db_.get (),
      reason.empty () ? "DELETE FROM loader_problems WHERE name = $1"
                      : "INSERT INTO loader_problems (name, reason) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE "
                        "SET reason = excluded.reason, since = CASE WHEN loader_problems.reason = excluded.reason "
                        "THEN loader_problems.since ELSE now () END",
      reason.empty () ? 1 : 2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
      throw this->error ("noting a file not loaded", r.get ());
  }
}
