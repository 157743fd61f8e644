// -*- C++ -*-
// The database the loader writes: one connection, and what one batch of a
// file's lines does to it, in one transaction.
#ifndef STORE_STORE_H
#define STORE_STORE_H

#include "AlertRow.h"
#include "UniqueResource.h"

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace store
{
  typedef UniqueResource<NullIsNoneTraits<PGconn *, &PQfinish>> UniqueConnection;
  typedef UniqueResource<NullIsNoneTraits<PGresult *, &PQclear>> UniqueResult;

  /// What the database refused; @a data when it was a value's fault (SQLSTATE
  /// classes 22 and 23), which the lines one by one can find.
  struct Error : std::runtime_error
  {
    Error (const std::string &what, bool data) : std::runtime_error (what), data (data) {}
    const bool data;
  };

  /// A file as it was last loaded.
  struct FileRecord
  {
    std::int64_t id = 0;
    std::int64_t position = 0;
  };

  /// One line of a batch: an alert, or a line kept apart.
  struct Line
  {
    std::int64_t position = 0;  ///< where it starts in its file
    std::string text;           ///< without its newline
    bool alert = false;
    AlertRow row;
    std::string reason;  ///< why it is no alert
  };

  class Store
  {
  public:
    /// Connects with @a conninfo (libpq's: empty takes PGHOST, PGDATABASE and
    /// the rest from the environment); throws Error when it cannot.
    explicit Store (const std::string &conninfo);

    /// Whether this loader is the only one of @a folder; held until the connection ends.
    bool claim (const std::string &folder);

    /// The record of the file with this identity, made at position 0 when new.
    FileRecord file (std::uint64_t device, std::uint64_t inode, const std::string &head, const std::string &name);

    /// @a lines of file @a id stored (repeats of stored alerts are no-ops),
    /// and the file's position moved to @a end, in one transaction. A value
    /// the database refuses takes its line to rejected_lines, with its reason.
    void commit (std::int64_t id, const std::string &name, const std::string &sender, std::vector<Line> &lines,
                 std::int64_t end);

    /// Lines that went in one by one, their batch refused for a value.
    std::size_t oneByOne () const { return this->oneByOne_; }

  private:
    void exec (const char *sql);
    void copy (const char *sql, const std::string &data);
    void lineByLine (std::int64_t id, const std::string &sender, std::vector<Line> &lines);
    void moveTo (std::int64_t id, const std::string &name, std::int64_t end);
    Error error (const char *what, const PGresult *result) const;

    UniqueConnection db_;
    std::size_t oneByOne_ = 0;
  };
}

#endif /* STORE_STORE_H */
