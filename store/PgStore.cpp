/*
 * Stores alerts, declarations and refused lines in PostgreSQL over one libpq connection, moving
 * each file's position in the same transaction as its lines. begin readies the batch tables, COPY
 * fills them, merge carries them into the store, and moveTo records how far each file got; the
 * order matters, as the tables last no longer than the transaction. A batch refused for a value in
 * it is rolled back and stored again line by line. host_ chooses between plain SQL on the tables
 * and the database's host_ functions. files_ mirrors the file records, and commit updates it only
 * after COMMIT.
 */
#include "PgStore.h"
#include "Hex.h"
#include "StoreConnection.h"

#include "Messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

namespace store
{
  namespace
  {
    /// libpq's message on one line: it ends its own with a newline, and
    /// puts a hint on a line of its own ("\tIs the server running ...").
    std::string
    oneLine (const char *message)
    {
      // A run of newlines and tabs becomes one space, and none is left at either end from them:
      // "a\n\tb\n" gives "a b".
      std::string line;
      for (const char *c = message; *c != '\0'; ++c)
        if (*c != '\n' && *c != '\t')
          line += *c;
        else if (!line.empty () && line.back () != ' ')
          line += ' ';
      while (!line.empty () && line.back () == ' ')
        line.pop_back ();
      return line;
    }

    // The caller tests the status: a failed attempt still gives a connection object, which holds
    // the message.
    PGconn *
    connect (const std::string &conninfo)
    {
      std::vector<const char *> keys, values;
      for (const store_connection::Setting &s : store_connection::defaults ())
        {
          keys.push_back (s.key);
          values.push_back (s.value);
        }
      // libpq keeps the last value of a repeated keyword, so conninfo stands after the defaults
      // and overrides them. The null pair ends both arrays.
      keys.insert (keys.end (), { "dbname", nullptr });
      values.insert (values.end (), { conninfo.c_str (), nullptr });
      // The final 1 lets dbname hold a whole connection string, which libpq then takes apart, and
      // not just a database's name.
      return PQconnectdbParams (keys.data (), values.data (), 1);
    }

    // One name for every column type, so that the generic lambdas given to eachColumn can write
    // text (value) whatever the field is.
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
      // COPY turns the two backslashes into one, and bytea's input then sees \x and the digits:
      // the bytes of "AB" arrive as \x4142.
      out += "\\\\x";
      appendHex (out, value);
    }

    // The alert's columns, then where it came from and the line as it came.
    const char ALERT_COLUMNS[] =
#define ALERT_FIELD(Name, Column) #Column ", "
#include "AlertFields.def"
      "sender, line";

    /// declarations_in's row of declaration @a l from @a sender, as COPY
    /// takes it: no writer nor last seq (\\N) where the host declares itself alone.
    void
    declarationRow (std::string &out, const std::string &sender, const Line &l)
    {
      // The order is that of declarations_in's columns as begin creates them, since its COPY names
      // none. declared and writer go in unescaped, so they must hold no tab, newline or backslash.
      // A bare number such as 60 is read by interval as seconds.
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
// The same list made ALERT_COLUMNS, so a field added to it appears in the names and the values at
// the same place; sender and line stay last in both.
#define ALERT_FIELD(Name, Column) put (a.Name);
#include "AlertFields.def"
      put (sender);
      put (line);
    }
  }

  PgStore::PgStore (const std::string &conninfo) : PgStore (conninfo, false, std::string ()) {}

  // A count of 30 becomes "30 s", the text that host_commit's query casts to an interval.
  PgStore::PgStore (const std::string &conninfo, AsHost host)
    : PgStore (conninfo, true, std::to_string (host.every.count ()) + " s")
  {
  }

  // The other constructors end here. It throws when the connection fails or the database is unfit,
  // so an object that exists has had a working connection to a UTF8 database.
  PgStore::PgStore (const std::string &conninfo, bool host, std::string every)
    : db_ (connect (conninfo)), host_ (host), every_ (std::move (every))
  {
    // A null connection means libpq could not even allocate the object, so there is no message to
    // ask it for.
    if (!this->db_ || PQstatus (this->db_.get ()) != CONNECTION_OK)
      throw Refused (this->db_ ? oneLine (PQerrorMessage (this->db_.get ())) : "out of memory", false);
    // What the server warns of (a commit it could not replicate, above all)
    // in the loader's messages, on one line.
    PQsetNoticeProcessor (
      this->db_.get (),
      [] (void *, const char *message) {
        std::fprintf (messages (), "alert-loader: the store says: %s\n", oneLine (message).c_str ());
      },
      nullptr);
    // COPY takes the lines' bytes as they are: UTF-8.
    if (PQsetClientEncoding (this->db_.get (), "UTF8") != 0)
      throw Refused (oneLine (PQerrorMessage (this->db_.get ())), false);
    {
      // This asks for the encoding the database stores in; the client encoding set above says only
      // how text travels, and the server converts between the two.
      const UniqueResult r (PQexec (this->db_.get (), "SELECT pg_encoding_to_char (encoding), current_database () "
                                                      "FROM pg_database WHERE datname = current_database ()"));
      if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK || PQntuples (r.get ()) != 1)
        throw this->error ("reading the database's encoding", r.get ());
      const std::string encoding = PQgetvalue (r.get (), 0, 0);
      if (encoding != "UTF8")
        throw Unfit ("the database " + std::string (PQgetvalue (r.get (), 0, 1)) + " is " + encoding
                     + ", not UTF8: it cannot hold every text an alert may have (make it with createdb -E UTF8 -T template0)");
    }
  }

  std::string
  PgStore::server () const
  {
    return std::string (PQhost (this->db_.get ())) + ":" + PQport (this->db_.get ());
  }

  // Runs a transaction with no lines and no files, so that host_commit is called with every_ even
  // when there is nothing to store. Without host_ there is nothing to tell, and it returns at
  // once.
  void
  PgStore::beat ()
  {
    if (!this->host_)
      return;
    try
      {
        this->begin ();
        this->moveTo ({});
        this->exec ("COMMIT");
      }
    catch (const Refused &)
      {
        // The session must leave the failed transaction before the next BEGIN. The result is freed
        // unread, as the first error is the one to report.
        UniqueResult (PQexec (this->db_.get (), "ROLLBACK"));
        throw;
      }
  }

  // Builds the exception and leaves the throwing to the caller. With no result, as when a COPY
  // could not be ended, the message comes from the connection and the state is empty.
  Refused
  PgStore::error (const char *what, const PGresult *result) const
  {
    const char *state = result != nullptr ? PQresultErrorField (result, PG_DIAG_SQLSTATE) : nullptr;
    // SQLSTATE classes 22 (data exception) and 23 (constraint violation) blame a value, and commit
    // then tries line by line. 22P02 sets data; 40001, a serialization failure, does not.
    const bool data = state != nullptr && (std::strncmp (state, "22", 2) == 0 || std::strncmp (state, "23", 2) == 0);
    // The primary message alone: the rest (COPY's CONTEXT above all) quotes
    // the lines, which are no text for the loader's log.
    const char *primary = result != nullptr ? PQresultErrorField (result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const std::string message = oneLine (primary != nullptr ? primary : PQerrorMessage (this->db_.get ()));
    return Refused (std::string (what) + ": " + message, data, state != nullptr ? state : "");
  }

  void
  PgStore::exec (const char *sql)
  {
    // Both outcomes are good ones: BEGIN ends in PGRES_COMMAND_OK, SELECT host_begin () in
    // PGRES_TUPLES_OK. On failure the statement itself opens the error's message.
    const UniqueResult r (PQexec (this->db_.get (), sql));
    const ExecStatusType s = PQresultStatus (r.get ());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
      throw this->error (sql, r.get ());
  }

  // Sends rows already in COPY's text format, each ended by a newline. The statement must be a
  // COPY ... FROM STDIN, and its batch table must exist, so begin comes first.
  void
  PgStore::copy (const char *sql, const std::string &data)
  {
    {
      const UniqueResult r (PQexec (this->db_.get (), sql));
      if (PQresultStatus (r.get ()) != PGRES_COPY_IN)
        throw this->error (sql, r.get ());
    }
    const bool sent = PQputCopyData (this->db_.get (), data.data (), static_cast<int> (data.size ())) == 1;
    // A message in place of null makes the server fail the COPY, so that rows sent in part are not
    // taken as the whole.
    if (PQputCopyEnd (this->db_.get (), sent ? nullptr : "the data could not be sent") != 1)
      throw this->error (sql, nullptr);
    // PQputCopyEnd tells only that the end was sent; whether the server took the rows is in this
    // result.
    const UniqueResult r (PQgetResult (this->db_.get ()));
    if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
      {
        // The error is built before the remaining results are read. Reading until null takes the
        // connection out of the COPY, ready for the caller's ROLLBACK.
        const Refused e = this->error (sql, r.get ());
        while (UniqueResult (PQgetResult (this->db_.get ())))
          ;
        throw e;
      }
  }

  // Takes a session advisory lock on a key derived from the folder, so the claim outlasts each
  // commit and ends with the connection. When another session has it, returns false with holder
  // and loader filled in; on true they are left alone.
  bool
  PgStore::claim (const std::string &folder, std::string &holder, bool &loader)
  {
    const char *values[] = { folder.c_str () };
    // Every claimant must reach the same 64-bit key for the same folder text, so the salt comes
    // from the database. loader_secret has to hold exactly one row.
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
    // pg_locks shows a bigint key in halves, the high one in classid and the low one in objid,
    // with objsubid 1. Key 4294967298 is classid 1 and objid 2; the mask also strips the sign bits
    // that shifting a negative key brings in.
    const UniqueResult who (PQexecParams (
      this->db_.get (),
      "SELECT a.usename, a.pid, pg_has_role (a.usesysid, 'alert_loader', 'MEMBER') "
      "FROM pg_locks l JOIN pg_stat_activity a USING (pid) "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
      "AND l.classid::bigint = (($1::bigint >> 32) & 4294967295) AND l.objid::bigint = ($1::bigint & 4294967295)",
      1, nullptr, keys, nullptr, nullptr, 0));
    // These answers stand when the query fails or the holder has ended its session in between: the
    // claim has failed either way, and not knowing by whom is no error.
    loader = true;  // unless it is seen to be another
    holder = "another session";
    if (PQresultStatus (who.get ()) == PGRES_TUPLES_OK && PQntuples (who.get ()) >= 1)
      {
        holder = std::string ("role ") + PQgetvalue (who.get (), 0, 0) + " (pid " + PQgetvalue (who.get (), 0, 1) + ")";
        loader = std::strcmp (PQgetvalue (who.get (), 0, 2), "t") == 0;
      }
    return false;
  }

  // Finds what is known of a file by device, inode and head together, so a reused inode with
  // another head is another file. One never seen gets a default FileRecord.
  FileRecord
  PgStore::file (std::uint64_t device, std::uint64_t inode, const std::string &head, const std::string &name)
  {
    // Every record read once: a loader's first look over tens of thousands
    // of files asks the database nothing more. Its commits keep them.
    if (!this->filesRead_)
      {
        // The last argument asks for binary results: integers as 8 bytes, high byte first, and
        // head as its raw bytes rather than hex.
        const UniqueResult r (PQexecParams (this->db_.get (),
                                            this->host_ ? "SELECT device, inode, head, id, position FROM host_files ()"
                                                        : "SELECT device, inode, head, id, position FROM loader_files "
                                                          "WHERE sender IS NULL",
                                            0, nullptr, nullptr, nullptr, nullptr, 1));
        if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK)
          throw this->error ("reading the files' records", r.get ());
        // Puts the bytes together from the highest: 00 00 00 00 00 00 01 02 gives 258. The columns
        // must be 8 bytes wide, as the loop reads that many whatever the length.
        const auto number = [&r] (int row, int column) {
          std::uint64_t n = 0;
          for (int i = 0; i < 8; ++i)
            n = n << 8 | static_cast<unsigned char> (PQgetvalue (r.get (), row, column)[i]);
          return n;
        };
        // The head's length is passed along, as a zero byte in it would otherwise end the string
        // early.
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
    // Only a head of the full 64 bytes may take over a headless record; with a shorter one the
    // file counts as unknown.
    if (headless == this->files_.end () || head.size () != 64)
      return FileRecord{};
    const FileRecord found = headless->second;
    const std::string id = std::to_string (found.id);
    const char *values[] = { id.c_str (), head.data () };
    // The length counts only for the binary parameter, the head, which may hold zero bytes; the id
    // goes as text and ends at its null.
    const int lengths[] = { 0, static_cast<int> (head.size ()) };
    const int formats[] = { 0, 1 };
    const UniqueResult u (PQexecParams (this->db_.get (), "UPDATE loader_files SET head = $2::bytea WHERE id = $1", 2,
                                        nullptr, values, lengths, formats, 0));
    if (PQresultStatus (u.get ()) != PGRES_COMMAND_OK)
      throw this->error (("giving " + name + " its head").c_str (), u.get ());
    // files_ changes only once the database has taken the head, and found was copied out
    // beforehand, as erasing ends the iterator's life.
    this->files_.erase (headless);
    return this->files_[Identity (device, inode, head)] = found;
  }

  // Gives the piece the id of its file's record, making the record if there is none. It runs
  // inside commit's transaction, so a rollback takes a new record away again.
  void
  PgStore::record (Piece &piece)
  {
    // The values travel as signed 64-bit numbers: 18446744073709551615 goes as -1, and the
    // unsigned reading in file gives it back.
    const std::string dev = std::to_string (static_cast<std::int64_t> (piece.device));
    const std::string ino = std::to_string (static_cast<std::int64_t> (piece.inode));
    const char *values[] = { dev.c_str (), ino.c_str (), piece.head.data (), piece.name.c_str () };
    const int lengths[] = { 0, 0, static_cast<int> (piece.head.size ()), 0 };
    const int formats[] = { 0, 0, 1, 0 };
    // A new one, else the one another piece of this commit made.
    struct Query
    {
      const char *sql;
      int values;
    };
    // On a conflict the INSERT returns no row instead of failing, which leads the loop below on to
    // the SELECT.
    static const Query collector[] = {
      { "INSERT INTO loader_files (device, inode, head, name) VALUES ($1, $2, $3::bytea, $4) "
        "ON CONFLICT DO NOTHING RETURNING id", 4 },
      { "SELECT id FROM loader_files WHERE device = $1 AND inode = $2 AND head = $3::bytea AND sender IS NULL", 3 },
    };
    static const Query host[] = { { "SELECT host_file ($1, $2, $3::bytea, $4)", 4 } };
    const Query *const first = this->host_ ? std::begin (host) : std::begin (collector);
    const Query *const last = this->host_ ? std::end (host) : std::end (collector);
    for (const Query *q = first; q != last; ++q)
      {
        // q->values is how many of the four parameters this query mentions; the SELECT has no use
        // for the name and is sent three.
        const UniqueResult r (PQexecParams (this->db_.get (), q->sql, q->values, nullptr, values, lengths, formats, 0));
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

  // Records each piece's end as its file's new position. The pieces must have their ids by now,
  // and it must run between begin and COMMIT, where positions_in exists.
  void
  PgStore::moveTo (const std::vector<Piece> &pieces)
  {
    std::string positions;
    for (const Piece &p : pieces)
      {
        positions += std::to_string (p.id) + '\t' + std::to_string (p.end) + '\t';
        field (positions, p.name);
        positions += '\t' + std::to_string (p.start) + '\n';
      }
    // beat passes no pieces, and then there is nothing to copy; the host's call below is still
    // made.
    if (!positions.empty ())
      this->copy ("COPY positions_in (id, position, name, start) FROM STDIN", positions);
    // DISTINCT ON keeps the first row of each id, and position DESC puts the highest first: pieces
    // of one file ending at 100 and 250 leave it at 250.
    if (this->host_)
      this->number ("SELECT host_commit ($1::interval)", this->every_);
    else  // a file's last piece is the furthest
      this->exec ("UPDATE loader_files f SET position = p.position, name = p.name, seen = now () "
                  "FROM (SELECT DISTINCT ON (id) * FROM positions_in ORDER BY id, position DESC) AS p WHERE f.id = p.id");
  }

  // Stores all the pieces in one transaction, or none of them. It fills in the ids of new pieces,
  // and on the second attempt may turn a refused alert or declaration in them into a rejected
  // line.
  void
  PgStore::commit (std::vector<Piece> &pieces)
  {
    // Marks the pieces whose id was asked for here. After a rollback such an id may name a record
    // that is gone, so records asks again for these, while ids that came with the pieces are kept.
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
        this->begin ();
        // Before the rows are built, because each rejected line carries the id of its file's
        // record.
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
                  // insert reports false for a key already in the set, and once that has happened
                  // twice stays true for the rest of the batch.
                  twice = !keys.insert (l.row.writer + std::to_string (l.row.seq)).second || twice;
                  eachColumn (l.row, p.sender, l.text, [&alerts] (const auto &value) {
                    field (alerts, text (value));
                    alerts += '\t';
                  });
                  // Each value was followed by a tab, so the last tab becomes the end of the row.
                  alerts.back () = '\n';
                }
              else
                {
                  // The line goes as bytea, since a rejected one may hold bytes that are not valid
                  // UTF-8 and that a text column would refuse.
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
          this->copy ((std::string ("COPY alerts_in (") + ALERT_COLUMNS + ") FROM STDIN").c_str (), alerts);
        if (!declarations.empty ())
          this->copy ("COPY declarations_in FROM STDIN", declarations);
        if (!rejected.empty ())
          this->copy ("COPY rejected_in (file, position, sender, reason, line) FROM STDIN", rejected);
        // The mask names the kinds that were copied, so merge runs no statement for an empty
        // table.
        conflicts = this->merge (twice, (alerts.empty () ? 0 : ALERTS) | (declarations.empty () ? 0 : DECLARATIONS)
                                          | (rejected.empty () ? 0 : REJECTED));
        // In the same transaction as the lines: if it fails before COMMIT, neither lines nor
        // positions are kept, and the same stretch can be read again.
        this->moveTo (pieces);
        this->exec ("COMMIT");
        this->committed (pieces);
        this->sayConflicts (what, conflicts);
      }
    catch (const Refused &e)
      {
        UniqueResult (PQexec (this->db_.get (), "ROLLBACK"));
        // Anything not blamed on a value, such as a lost connection, would meet the lines one by
        // one as well, so it goes to the caller.
        if (!e.data)
          throw;
        // A value the checks above let through and the database refuses:
        // the batch again, line by line, each refused one kept apart.
        std::fprintf (store::messages (), "alert-loader: %s: a batch of %zu lines refused (SQLSTATE %s); stored line by line\n",
                      what.c_str (), lines, e.state.c_str ());
        this->oneByOne_ += lines;
        // The rollback took the batch tables with it, so a new transaction makes them again before
        // any line is tried.
        this->begin ();
        records ();
        for (Piece &p : pieces)
          conflicts += this->lineByLine (p.id, p.sender, p.lines);
        this->moveTo (pieces);
        this->exec ("COMMIT");
        this->committed (pieces);
        this->sayConflicts (what, conflicts);
      }
  }

  // Stores declarations that come from no file: the same table and merge as in commit, but no
  // positions to move.
  void
  PgStore::declare (const std::vector<Declaration> &declarations)
  {
    std::string rows;
    Line l;
    for (const Declaration &d : declarations)
      {
        l.declared = d;
        l.text = declarationLine (d);
        declarationRow (rows, std::string (), l);  // the host's functions name the sender
      }
    try
      {
        this->begin ();
        this->copy ("COPY declarations_in FROM STDIN", rows);
        this->sayConflicts ("declarations", this->merge (false, DECLARATIONS));
        // moveTo is not used here, so the host's commit call, which otherwise comes with it, is
        // made directly.
        if (this->host_)
          this->number ("SELECT host_commit ($1::interval)", this->every_);
        this->exec ("COMMIT");
      }
    catch (const Error &)
      {
        UniqueResult (PQexec (this->db_.get (), "ROLLBACK"));
        throw;
      }
  }

  void
  PgStore::committed (const std::vector<Piece> &pieces)
  {
    for (const Piece &p : pieces)
      {
        // A file stored for the first time gets its entry here, under the identity that file looks
        // up.
        FileRecord &r = this->files_[Identity (p.device, p.inode, p.head)];
        r.id = p.id;
        // Pieces of one file may come in any order: ends of 250 and then 100 leave 250.
        r.position = std::max (r.position, p.end);
      }
  }

  void
  PgStore::sayConflicts (const std::string &what, std::size_t conflicts)
  {
    // Called after COMMIT, so the running total counts only conflicts that were really kept.
    this->conflicts_ += conflicts;
    if (conflicts != 0)
      std::fprintf (store::messages (), "alert-loader: %s: %zu line(s) disagree with the store, kept apart (SELECT * FROM conflicts)\n",
                    what.c_str (), conflicts);
  }

  // Runs a query that gives one row and reads its first column as a count. An empty value means
  // the query has no $1, and none is sent. A null or void result reads as 0.
  std::size_t
  PgStore::number (const char *sql, const std::string &value)
  {
    const char *values[] = { value.c_str () };
    const UniqueResult r (PQexecParams (this->db_.get (), sql, value.empty () ? 0 : 1, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK || PQntuples (r.get ()) != 1)
      throw this->error (sql, r.get ());
    return std::strtoul (PQgetvalue (r.get (), 0, 0), nullptr, 10);
  }

  void
  PgStore::begin ()
  {
    this->exec ("BEGIN");
    if (this->host_)
      {
        this->exec ("SELECT host_begin ()");
        return;
      }
    // The batch tables, each transaction's own: a session that kept one
    // would drop it as it ends, a commit that waits on a synchronous
    // standby, which holds up the server's shutdown while the standby is
    // away (and so a failed primary's coming back as the standby).
    this->exec ("CREATE TEMPORARY TABLE alerts_in (LIKE alerts INCLUDING DEFAULTS) ON COMMIT DROP");
    // LIKE copies the columns and here their defaults, but no unique index, so a line repeated
    // within a batch can still be copied in.
    this->exec ("CREATE TEMPORARY TABLE rejected_in (LIKE rejected_lines INCLUDING DEFAULTS) ON COMMIT DROP");
    this->exec ("CREATE TEMPORARY TABLE declarations_in (sender text, declared timestamptz, every interval, writer text, "
                "last_seq bigint, line text) ON COMMIT DROP");
    this->exec ("CREATE TEMPORARY TABLE positions_in (id bigint, position bigint, name text, start bigint) ON COMMIT DROP");
  }

  // Moves the filled batch tables into the store and returns how many lines disagreed with it.
  // twice tells alerts_merge whether an alert may be repeated in the batch; the host's function is
  // not told.
  std::size_t
  PgStore::merge (bool twice, unsigned kinds)
  {
    // A host's lines are its own whatever they say: the store's functions see to it.
    if (this->host_)
      return kinds == 0 ? 0 : this->number ("SELECT host_merge ()");
    std::size_t kept = 0;
    if ((kinds & ALERTS) != 0)
      kept += this->number (twice ? "SELECT alerts_merge (true)" : "SELECT alerts_merge (false)");
    if ((kinds & DECLARATIONS) != 0)
      kept += this->number ("SELECT declarations_merge ()");
    // SELECT * works because rejected_in was made LIKE rejected_lines, with the same columns in
    // the same order. A line already kept is passed over and not counted as a conflict.
    if ((kinds & REJECTED) != 0)
      this->exec ("INSERT INTO rejected_lines SELECT * FROM rejected_in ON CONFLICT DO NOTHING");
    return kept;
  }

  // Stores one piece's lines within commit's open transaction, each alert or declaration behind a
  // savepoint of its own, so that one the database refuses costs only itself. Returns the
  // conflicts among the lines that got through.
  std::size_t
  PgStore::lineByLine (std::int64_t id, const std::string &sender, std::vector<Line> &lines)
  {
    const std::string file = std::to_string (id);
    std::size_t conflicts = 0;
    for (Line &l : lines)
      {
        if (l.alert || l.declaration)
          {
            // Owns the text that pointers refers to, so it is filled completely before the first
            // address is taken.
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
                // Numbers the placeholders from 1 as the pointers are added: three columns give
                // "$1, $2, $3".
                sql += (pointers.empty () ? "$" : ", $") + std::to_string (pointers.size () + 1);
                pointers.push_back (c.c_str ());
              }
            // A null pointer is sent as NULL. Places 3 and 4 are writer and last_seq, the two that
            // declarationRow gives as \N in the same case.
            if (l.declaration && l.declared.writer.empty ())
              pointers[3] = pointers[4] = nullptr;  // the host alone
            // After an error PostgreSQL refuses everything else in the transaction until it is
            // rolled back, at least to a savepoint.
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
                  // Merged at once, inside the savepoint, so a refusal that comes only from the
                  // merge is still pinned on this line.
                  conflicts += this->merge (false, l.alert ? ALERTS : DECLARATIONS);
                  this->exec ("RELEASE SAVEPOINT line");
                  continue;
                }
              catch (const Refused &e)
                {
                  refused.emplace (e);
                }
            const Refused e = *refused;
            // Not the line's fault, so it must not be marked as rejected for it; the whole commit
            // fails instead.
            if (!e.data)
              throw e;
            // Also takes the row back out of the batch table, so that the next line's merge does
            // not meet it again.
            this->exec ("ROLLBACK TO SAVEPOINT line");
            // From here it is a rejected line like those that came as such, with the database's
            // message as its reason, and is kept by the insert below.
            l.alert = l.declaration = false;
            l.reason = e.what ();
          }
        const std::string position = std::to_string (l.position);
        const char *values[] = { file.c_str (), position.c_str (), sender.c_str (), l.reason.c_str (), l.text.data () };
        const int lengths[] = { 0, 0, 0, 0, static_cast<int> (l.text.size ()) };
        const int formats[] = { 0, 0, 0, 0, 1 };
        // Without host_ the line goes straight to rejected_lines, where one already kept is no
        // error. A host fills rejected_in and has it merged right after.
        const UniqueResult r (PQexecParams (this->db_.get (),
                                            this->host_ ? "INSERT INTO rejected_in (file, position, sender, reason, line) "
                                                          "VALUES ($1, $2, $3, $4, $5)"
                                                        : "INSERT INTO rejected_lines (file, position, sender, reason, line) "
                                                          "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                                            5, nullptr, values, lengths, formats, 0));
        if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK)
          throw this->error ("keeping a line apart", r.get ());
        if (this->host_)
          this->merge (false, REJECTED);
      }
    return conflicts;
  }

  std::map<std::string, std::string>
  PgStore::problems ()
  {
    const UniqueResult r (PQexec (this->db_.get (), this->host_ ? "SELECT name, reason FROM host_problems ()"
                                                                : "SELECT name, reason FROM loader_problems WHERE sender = ''"));
    if (PQresultStatus (r.get ()) != PGRES_TUPLES_OK)
      throw this->error ("reading the files not loaded", r.get ());
    std::map<std::string, std::string> out;
    for (int i = 0; i < PQntuples (r.get ()); ++i)
      out[PQgetvalue (r.get (), i, 0)] = PQgetvalue (r.get (), i, 1);
    return out;
  }

  // Notes why a file is not loaded, or with an empty reason clears the note. Without host_,
  // repeating the same reason keeps the time it was first noted, and a different one starts it
  // anew.
  void
  PgStore::problem (const std::string &name, const std::string &reason)
  {
    const char *values[] = { name.c_str (), reason.c_str () };
    const UniqueResult r (PQexecParams (
      this->db_.get (),
      this->host_       ? "SELECT host_problem ($1, $2)"
      : reason.empty () ? "DELETE FROM loader_problems WHERE sender = '' AND name = $1"
                        : "INSERT INTO loader_problems (name, reason) VALUES ($1, $2) ON CONFLICT (sender, name) DO UPDATE "
                          "SET reason = excluded.reason, since = CASE WHEN loader_problems.reason = excluded.reason "
                          "THEN loader_problems.since ELSE now () END",
      reason.empty () && !this->host_ ? 1 : 2, nullptr, values, nullptr, nullptr, 0));
    // The host's SELECT ends with a row, the DELETE and INSERT with a plain completion, so either
    // status is success.
    if (PQresultStatus (r.get ()) != PGRES_COMMAND_OK && PQresultStatus (r.get ()) != PGRES_TUPLES_OK)
      throw this->error ("noting a file not loaded", r.get ());
  }
}
