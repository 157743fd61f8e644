// -*- C++ -*-
// A line of the collector's files as the store takes it: an alert with the
// values its columns hold, or why it is none.
#ifndef STORE_ALERTROW_H
#define STORE_ALERTROW_H

#include <cstdint>
#include <string>

namespace store
{
  struct AlertRow
  {
    std::string writer;
    std::int64_t seq = 0;
    std::string time;  ///< as the line has it: YYYY-MM-DDTHH:MM:SS.mmmZ
    std::int32_t shortValue = 0, longValue = 0;
    std::string firstText, secondText, thirdText, listText;
  };

  /// @a line (without its newline) as an alert into @a row; false with
  /// @a reason set when it is none. Texts come out as UTF-8 with U+0000 as
  /// U+FFFD: the database's text holds no NUL (the raw line keeps it escaped).
  bool parseAlert (const std::string &line, AlertRow &row, std::string &reason);
}

#endif /* STORE_ALERTROW_H */
