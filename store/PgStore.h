// -*- C++ -*-
// The store in PostgreSQL, through libpq: one connection; the alerts' SQL
// beside the schema's (deploy/store/schema.sql), the columns from the field table.
#ifndef STORE_PGSTORE_H
#define STORE_PGSTORE_H

#include "Store.h"
#include "UniqueResource.h"

#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <tuple>

namespace store
{
  typedef UniqueResource<NullIsNoneTraits<PGconn *, &PQfinish>> UniqueConnection;
  typedef UniqueResource<NullIsNoneTraits<PGresult *, &PQclear>> UniqueResult;

  class PgStore final : public Store
  {
  public:
    /// Connects with @a conninfo (libpq's: empty takes PGHOST, PGDATABASE and
    /// the rest from the environment); throws Refused when it cannot, Unfit
    /// when the database's encoding is not UTF8 (its texts would lose characters).
    explicit PgStore (const std::string &conninfo);

    /// As a host that loads its own log: the database's role is the host's
    /// (its certificate's name), which is the sender of every line, and its
    /// loads go through the store's host functions; each commit says the
    /// host is there, @a every apart at the most (beat () when idle).
    struct AsHost
    {
      std::chrono::seconds every;
    };
    PgStore (const std::string &conninfo, AsHost host);

    /// The server this connection went to, of those the conninfo names: its
    /// host (or socket folder) and port.
    std::string server () const;

    /// The host heard from, with nothing to load.
    void beat ();

    bool claim (const std::string &folder, std::string &holder, bool &loader) override;
    bool
    claim (const std::string &folder)
    {
      std::string holder;
      bool loader = false;
      return this->claim (folder, holder, loader);
    }
    FileRecord file (std::uint64_t device, std::uint64_t inode, const std::string &head,
                     const std::string &name) override;
    void commit (std::vector<Piece> &pieces) override;
    /// A host's @a declarations of what its log held, in a transaction of
    /// their own: what its loader saw of files that may go before their
    /// lines are stored (a rotated file deleted while the store was away).
    void declare (const std::vector<Declaration> &declarations);
    std::map<std::string, std::string> problems () override;
    void problem (const std::string &name, const std::string &reason) override;

    /// The days of alerts made ahead, those no longer kept dropped
    /// (alerts_maintain in the schema); a host leaves it to the store's loader.
    void
    maintain ()
    {
      if (!this->host_)
        this->exec ("SELECT alerts_maintain ()");
    }

    /// Lines that went in one by one, their batch refused for a value.
    std::size_t oneByOne () const { return this->oneByOne_; }
    /// Lines kept apart as conflicts with the store.
    std::size_t conflicts () const { return this->conflicts_; }

  private:
    PgStore (const std::string &conninfo, bool host, std::string every);
    void exec (const char *sql);
    void copy (const char *sql, const std::string &data);
    std::size_t lineByLine (std::int64_t id, const std::string &sender, std::vector<Line> &lines);
    /// alerts_in into alerts, what disagrees with the store into
    /// alert_conflicts instead; how many disagreed. @a twice: some alert is
    /// in alerts_in more than once
    /// (and declarations_in into the hosts' and writers' declarations,
    /// rejected_in into rejected_lines: what @a kinds says the batch has).
    std::size_t merge (bool twice, unsigned kinds);
    static const unsigned ALERTS = 1, DECLARATIONS = 2, REJECTED = 4;
    /// A transaction begun (a host's with its lock and batch tables).
    void begin ();
    std::size_t number (const char *sql, const std::string &value = std::string ());
    void sayConflicts (const std::string &what, std::size_t conflicts);
    /// The file of @a piece given a record, its id in @a piece.
    void record (Piece &piece);
    void moveTo (const std::vector<Piece> &pieces);
    /// The records of @a pieces' files as their commit left them.
    void committed (const std::vector<Piece> &pieces);
    Refused error (const char *what, const PGresult *result) const;

    typedef std::tuple<std::uint64_t, std::uint64_t, std::string> Identity;  ///< device, inode, head
    std::map<Identity, FileRecord> files_;
    bool filesRead_ = false;
    UniqueConnection db_;
    const bool host_ = false;
    const std::string every_;  ///< the host's interval, as SQL takes it
    std::size_t oneByOne_ = 0, conflicts_ = 0;
  };
}

#endif /* STORE_PGSTORE_H */
