#include "Backlog.h"

namespace alertlog
{
  void
  Backlog::keep (std::string line)
  {
    this->bytes_ += line.size ();
    this->lines_.push_back (std::move (line));
    while (this->bytes_ > this->bound_ && this->lines_.size () > 1)
      {
        this->bytes_ -= this->lines_.front ().size ();
        this->lines_.pop_front ();
        ++this->dropped_;
      }
  }

  bool
  Backlog::writeOut (const std::function<bool (const std::string &chunk)> &write, std::size_t chunkBytes)
  {
    std::string chunk;
    while (!this->lines_.empty ())
      {
        std::size_t count = 0;
        chunk.clear ();
        for (const std::string &line : this->lines_)
          {
            if (count > 0 && chunk.size () + line.size () > chunkBytes)
              break;
            chunk += line;
            ++count;
          }
        if (!write (chunk))
          return false;
        for (; count > 0; --count)
          {
            this->bytes_ -= this->lines_.front ().size ();
            this->lines_.pop_front ();
          }
      }
    return true;
  }
}
