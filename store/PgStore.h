// -*- C++ -*-
// The store in PostgreSQL, through libpq: one connection; the alerts' SQL
// beside the schema's (deploy/store/schema.sql), the columns from the field table.
#ifndef STORE_PGSTORE_H
#define STORE_PGSTORE_H

#include "Store.h"
#include "UniqueResource.h"

#include <libpq-fe.h>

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
    std::map<std::string, std::string> problems () override;
    void problem (const std::string &name, const std::string &reason) override;

    /// The days of alerts made ahead, those no longer kept dropped
    /// (alerts_maintain in the schema).
    void maintain () { this->exec ("SELECT alerts_maintain ()"); }

    /// Lines that went in one by one, their batch refused for a value.
    std::size_t oneByOne () const { return this->oneByOne_; }
    /// Lines kept apart as conflicts with the store.
    std::size_t conflicts () const { return this->conflicts_; }

  private:
    void exec (const char *sql);
    void copy (const char *sql, const std::string &data);
    std::size_t lineByLine (std::int64_t id, const std::string &sender, std::vector<Line> &lines);
    /// alerts_in into alerts, what disagrees with the store into
    /// alert_conflicts instead; how many disagreed. @a twice: some alert is
    /// in alerts_in more than once.
    std::size_t mergeIn (bool twice);
    /// declarations_in into the hosts' and writers' declarations, what
    /// disagrees with the store into alert_conflicts; how many disagreed.
    std::size_t declareIn ();
    std::size_t count (const char *sql);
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
    std::size_t oneByOne_ = 0, conflicts_ = 0;
  };
}

#endif /* STORE_PGSTORE_H */
