// -*- C++ -*-
// Lines the file could not take yet, oldest first, bounded in bytes: beyond
// the bound the oldest go, counted, and the newest always stays. Not locked:
// its owner serialises.
#ifndef ALERTLOG_BACKLOG_H
#define ALERTLOG_BACKLOG_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace alertlog
{
  class Backlog
  {
  public:
    explicit Backlog (std::size_t boundBytes) : bound_ (boundBytes) {}

    void keep (std::string line);

    /// Hands the lines, oldest first, to @a write in chunks of whole lines of
    /// up to @a chunkBytes (one line may be larger), the first chunk of up to
    /// @a firstBytes, dropping the lines it took whole (it says how many bytes
    /// it took); stops at the first chunk it did not take whole. True when
    /// nothing is left.
    bool writeOut (const std::function<std::size_t (const std::string &chunk)> &write, std::size_t chunkBytes,
                   std::size_t firstBytes);

    bool empty () const { return this->lines_.empty (); }
    std::size_t lines () const { return this->lines_.size (); }
    std::size_t bytes () const { return this->bytes_; }
    /// Lines dropped since the last forgetDropped ().
    std::uint64_t dropped () const { return this->dropped_; }
    void forgetDropped () { this->dropped_ = 0; }

  private:
    const std::size_t bound_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
  };
}

#endif /* ALERTLOG_BACKLOG_H */
