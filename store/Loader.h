// -*- C++ -*-
// The collector's folder read into the store: each file from where its
// record says it was loaded to, its whole lines in batches, each batch and
// the file's new position committed together, so that a line is stored once
// whatever stops the loader or the database in between.
#ifndef STORE_LOADER_H
#define STORE_LOADER_H

#include "Store.h"

#include <cstddef>
#include <string>

namespace store
{
  class Loader
  {
  public:
    /// Lines of the files named SENDER.jsonl (and their rotated SENDER.jsonl.*)
    /// in @a folder, @a batch lines a transaction at the most.
    Loader (std::string folder, Store &store, std::size_t batch);

    /// One look at every file: what is new stored. Returns the lines stored
    /// (alerts and lines kept apart); throws Error when the database fails.
    std::size_t pass ();

  private:
    std::size_t load (const std::string &name);

    const std::string folder_;
    Store &store_;
    const std::size_t batch_;
  };

  /// The sender a file's name gives (its name up to ".jsonl"), empty when it
  /// is none of the collector's.
  std::string senderOf (const std::string &name);
}

#endif /* STORE_LOADER_H */
