// What both platforms' files share: torn lines.
#include "AppendFile.h"

#include <chrono>
#include <thread>

namespace alertlog
{
  bool
  AppendFile::tailStaysTorn (const std::function<bool (std::uint64_t &size, char &last)> &probe)
  {
    // A last byte that is not a newline may also be another process in the
    // middle of a write (the file grows a page at a time while it writes,
    // and a busy machine may hold that writer still for a while): that line
    // ends within moments, a torn one stays as it is. Torn is what stays for
    // every look in a row; a line ended after all is left alone.
    constexpr int STILL_LOOKS = 4, MOST_LOOKS = 12;
    std::uint64_t size = 0;
    char last = '\n';
    if (!probe (size, last) || size == 0 || last == '\n')
      return false;
    for (int look = 0, still = 0; look < MOST_LOOKS; ++look)
      {
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        std::uint64_t now = 0;
        if (!probe (now, last) || last == '\n')
          return false;
        still = now == size ? still + 1 : 0;
        if (still == STILL_LOOKS)
          return true;
        size = now;
      }
    return false;  // busy with other writers, whose lines end themselves
  }

  void
  AppendFile::endTornLineFirst (const char *&data, std::size_t &size, std::string &buffer)
  {
    // A write that stopped part of the way left its line unended: end it in
    // the same write as what follows, so nothing is glued to it.
    if (!this->torn_.exchange (false))
      return;
    buffer.reserve (size + 1);
    buffer.append (1, '\n').append (data, size);
    data = buffer.data ();
    size = buffer.size ();
  }

  bool
  AppendFile::tornAfter (const char *data, std::size_t done, bool wasTorn)
  {
    // A write that failed before its first byte leaves the line it was to
    // end unended still; one cut short, unless it stopped right after a newline.
    return done == 0 ? wasTorn : data[done - 1] != '\n';
  }
}
