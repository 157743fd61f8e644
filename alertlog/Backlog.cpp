/*
 * Queues lines in memory up to a byte bound, dropping the oldest first, and passes them on in
 * order, removing only those taken whole.
 */
#include "Backlog.h"

namespace alertlog
{
  void
  Backlog::keep (std::string line)
  {
    this->bytes_ += line.size ();
    this->lines_.push_back (std::move (line));
    // The newest line stays even when it alone exceeds the bound: at 10, lines of 6 and 12 bytes
    // leave the 12.
    while (this->bytes_ > this->bound_ && this->lines_.size () > 1)
      {
        this->bytes_ -= this->lines_.front ().size ();
        this->lines_.pop_front ();
        ++this->dropped_;
      }
  }

  bool
  Backlog::writeOut (const std::function<std::size_t (const std::string &chunk)> &write, std::size_t chunkBytes,
                     std::size_t firstBytes)
  {
    std::string chunk;
    for (std::size_t most = firstBytes; !this->lines_.empty (); most = chunkBytes)
      {
        std::size_t count = 0;
        chunk.clear ();
        for (const std::string &line : this->lines_)
          {
            // A chunk's first line goes in whatever its size, or an overlong one would never
            // leave.
            if (count > 0 && chunk.size () + line.size () > most)
              break;
            chunk += line;
            ++count;
          }
        std::size_t taken = write (chunk);
        // Of lines of 5 and 7 bytes with 8 taken, the first goes; the 3 left over don't cover the
        // second.
        for (; count > 0 && taken >= this->lines_.front ().size (); --count)
          {
            taken -= this->lines_.front ().size ();
            this->bytes_ -= this->lines_.front ().size ();
            this->lines_.pop_front ();
          }
        if (count > 0)
          return false;  // part of a line is not in: it goes again whole
      }
    return true;
  }
}
