// -*- C++ -*-
// The collector's folder read into the store: each file from where its
// record says it was loaded to, its whole lines in batches, each batch and
// the file's new position committed together, so that a line is stored once
// whatever stops the loader or the database in between.
#ifndef STORE_LOADER_H
#define STORE_LOADER_H

#include "FolderWatch.h"
#include "LogFile.h"
#include "Store.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace store
{
  class Loader
  {
  public:
    /// Lines of the files named SENDER.jsonl (and their rotated SENDER.jsonl.*)
    /// in @a folder, @a batch lines a transaction at the most; with @a log,
    /// a host's own: the files named @a log and those it was rotated into
    /// (@a log followed by anything), whose sender the store knows.
    Loader (std::string folder, Store &store, std::size_t batch, std::string log = std::string ());

    /// One look at every file that changed since the last (every file at
    /// the first, and once a minute): what is new stored. Returns the lines
    /// stored (alerts, declarations and lines kept apart); throws Error when
    /// the database fails. A file it cannot load is said once on stderr and
    /// noted in the store (files_not_loaded) until it loads again; the
    /// others load on.
    std::size_t pass ();

  private:
    /// File @a name's new lines stored, into @a stored, unless it is as it
    /// was at the last look; what keeps it from loading, or empty.
    std::string load (const std::string &name, std::size_t &stored);
    std::string loadFile (const std::string &name, std::size_t &stored);
    /// @a piece to the next transaction, which begins once it holds a batch
    /// of lines (or at the end of the pass): many small files, one commit.
    /// Returns the piece's file's id, made when its transaction has run.
    std::int64_t queue (Piece piece);
    void flush ();
    void note (const std::string &name, const std::string &reason);
    /// Whether file @a name is one to load.
    bool ours (const std::string &name) const;

    /// A file as this loader last looked at it, and what its load said:
    /// unchanged since, it has nothing new.
    struct Seen
    {
      FileState state;
      std::string result;
    };

    const std::string folder_;
    Store &store_;
    const std::size_t batch_;
    const std::string log_;
    std::map<std::string, std::string> problems_;  ///< as the store has them
    FolderWatch watch_;
    std::map<std::string, Seen> seen_;
    std::vector<Piece> pending_;
    std::size_t pendingLines_ = 0;
    std::int64_t flushedId_ = 0;  ///< the last piece's of the last transaction
  };

  /// @a line, no alert, split where an alert or a declaration begins inside
  /// it (a torn line that the next was written onto, as a full disk leaves
  /// them): the fragment stays in @a line, kept apart, the alert or
  /// declaration goes to @a glued. False, both unchanged, when none ends it.
  bool salvage (Line &line, Line &glued);

  /// What tells @a file from another with its device and inode (a new
  /// file with a reused inode) and follows it across renames: its first
  /// line's first bytes, into @a head; empty while that line is not whole.
  /// False when it cannot be read.
  bool fileHead (LogFile &file, std::string &head);

  /// The sender a file's name gives (its name up to ".jsonl"), empty when it
  /// is none of the collector's.
  std::string senderOf (const std::string &name);
}

#endif /* STORE_LOADER_H */
