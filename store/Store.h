// -*- C++ -*-
// The store as the loader writes it: what one batch of a file's lines does
// to it, in one transaction, whatever database holds it (PgStore.h: PostgreSQL).
#ifndef STORE_STORE_H
#define STORE_STORE_H

#include "AlertRow.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace store
{
  /// What stops the loading for a while: the loader says it and tries again.
  struct Error : std::runtime_error
  {
    using std::runtime_error::runtime_error;
  };

  /// What the database refused; @a data when it was a value's fault (SQLSTATE
  /// classes 22 and 23), which the lines one by one can find.
  struct Refused : Error
  {
    Refused (const std::string &what, bool data, std::string state = std::string ())
      : Error (what), data (data), state (std::move (state))
    {
    }
    const bool data;
    const std::string state;  ///< the SQLSTATE, when the database gave one
  };

  /// The collector's folder that cannot be read.
  struct Unreadable : Error
  {
    using Error::Error;
  };

  /// A store that no retry mends (a database that cannot hold UTF-8): the loader ends.
  struct Unfit : Error
  {
    using Error::Error;
  };

  /// A file as it was last loaded.
  struct FileRecord
  {
    std::int64_t id = 0;
    std::int64_t position = 0;
  };

  /// One line of a batch: an alert, a host's declaration, or a line kept apart.
  struct Line
  {
    std::int64_t position = 0;  ///< where it starts in its file
    std::string text;           ///< without its newline
    bool alert = false;
    AlertRow row;
    bool declaration = false;
    Declaration declared;
    std::string reason;  ///< why it is neither
  };

  /// A file's lines for one transaction, and where the file is loaded to
  /// after them.
  struct Piece
  {
    std::int64_t id = 0;  ///< the file's record; 0: none yet, made with these lines
    std::uint64_t device = 0, inode = 0;
    std::string head;  ///< with device and inode, the file's identity
    std::string name, sender;
    std::vector<Line> lines;
    std::int64_t start = 0;  ///< where its file was loaded to before it
    std::int64_t end = 0;
  };

  class Store
  {
  public:
    virtual ~Store () = default;

    /// Whether this loader is the only one of @a folder (its real path);
    /// held while the store is. When another holds it, @a holder says who,
    /// and @a loader whether that is a loader at all.
    virtual bool claim (const std::string &folder, std::string &holder, bool &loader) = 0;

    /// The record of the file with this identity; id 0 and position 0 when
    /// there is none yet (the commit of its first lines makes it).
    virtual FileRecord file (std::uint64_t device, std::uint64_t inode, const std::string &head,
                             const std::string &name)
      = 0;

    /// The @a pieces' lines stored (repeats of stored alerts are no-ops, a
    /// declaration older than the one stored too), and each file's position
    /// moved to its piece's end, in one transaction; a new file's record
    /// made, its id set in its pieces. A value the database refuses takes its
    /// line to rejected_lines, with its reason.
    virtual void commit (std::vector<Piece> &pieces) = 0;

    /// The folder's files not loaded, each with why.
    virtual std::map<std::string, std::string> problems () = 0;

    /// File @a name not loaded for @a reason (since now, unless it was for
    /// the same reason already); loaded again when @a reason is empty.
    virtual void problem (const std::string &name, const std::string &reason) = 0;
  };
}

#endif /* STORE_STORE_H */
