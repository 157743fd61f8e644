// -*- C++ -*-
// What a host's alert log holds, as the host declares it to the store: each
// writer of the log and its rotated files with its last seq, read on from
// where the last look ended, so that a look costs what was written since.
#ifndef STORE_DECLARER_H
#define STORE_DECLARER_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace store
{
  class HeldWriters
  {
  public:
    /// What an earlier look left (state ()); empty, or not such a text:
    /// the files are read from their start.
    explicit HeldWriters (const std::string &state = std::string ());

    /// The files named like @a log (log itself and log* beside it, as the
    /// agent follows them) read on to their last whole line; a file gone is
    /// forgotten, with its writers. Throws std::runtime_error when the
    /// folder cannot be read.
    void look (const std::string &log);

    /// Each writer of the files and its last seq there.
    std::map<std::string, std::int64_t> writers () const;

    /// What the next look goes on from.
    std::string state () const;

  private:
    struct File
    {
      std::string head;  ///< as Loader.h's fileHead, in hex
      std::int64_t offset = 0;
      std::map<std::string, std::int64_t> last;
    };
    typedef std::pair<std::uint64_t, std::uint64_t> Identity;  ///< device, inode

    std::map<Identity, File> files_;
  };

  /// The line's writer and seq, when it is an alert line.
  bool writerAndSeq (const std::string &line, std::string &writer, std::int64_t &seq);
}

#endif /* STORE_DECLARER_H */
