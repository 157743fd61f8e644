/*
 * Turns one JSON line into an alert row or a declaration, and builds the line for a declaration.
 * Both parsers work alike: parse without exceptions, pull each key through the typed readers, then
 * check the form of writer and time stamp. The first check that fails sets the reason and ends the
 * parse, so the output may be partly filled and counts only when true is returned. No state is
 * shared between calls.
 */
#include "AlertRow.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace store
{
  namespace
  {
    using nlohmann::json;

    /// The server's own stamp, to the character: anything else would fail
    /// the whole batch in the database, or mean another time than it says.
    bool
    isTimeStamp (const std::string &t)
    {
      // A d stands for a digit, any other character for itself. The array counts its closing NUL,
      // hence the 1 taken off: 24 characters.
      static const char shape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
      if (t.size () != sizeof shape - 1)
        return false;
      for (std::size_t i = 0; i < t.size (); ++i)
        if (shape[i] == 'd' ? !std::isdigit (static_cast<unsigned char> (t[i])) : t[i] != shape[i])
          return false;
      // Reads two digits as a number, so it may run only after the loop has proved them digits:
      // the month of 2024-03-09 starts at 5 and gives 0 * 10 + 3 = 3.
      const auto two = [&t] (std::size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
      return two (5) >= 1 && two (5) <= 12 && two (8) >= 1 && two (8) <= 31 && two (11) <= 23 && two (14) <= 59
             && two (17) <= 59;
    }

    // Sixteen hex digits in lower case only: an upper case A to F is refused.
    bool
    isWriter (const std::string &w)
    {
      if (w.size () != 16)
        return false;
      for (const char c : w)
        if (!std::isdigit (static_cast<unsigned char> (c)) && (c < 'a' || c > 'f'))
          return false;
      return true;
    }

    // Each NUL, which a JSON string can carry as an escape, becomes the three UTF-8 bytes of
    // U+FFFD. The replacement holds no NUL, so searching again from the same place moves on; a,
    // NUL, b grows from 3 bytes to 5.
    std::string
    withoutNul (std::string text)
    {
      for (std::size_t at = text.find ('\0'); at != std::string::npos; at = text.find ('\0', at))
        text.replace (at, 1, "\xef\xbf\xbd");
      return text;
    }

    bool
    text (const json &j, const char *key, std::string &out, std::string &reason)
    {
      const auto it = j.find (key);
      if (it == j.end () || !it->is_string ())
        {
          reason = std::string ("no text ") + key;
          return false;
        }
      out = withoutNul (it->get<std::string> ());
      return true;
    }

    // Only whole JSON numbers pass: 5.0 is a float to the parser and gets the "no integer" reason.
    // On a range failure out may already hold the refused value.
    bool
    integer (const json &j, const char *key, std::int64_t low, std::int64_t high, std::int64_t &out,
             std::string &reason)
    {
      const auto it = j.find (key);
      if (it == j.end () || !it->is_number_integer ())
        {
          reason = std::string ("no integer ") + key;
          return false;
        }
      // A number beyond int64 is unsigned here.
      if (it->is_number_unsigned () && it->get<std::uint64_t> () > std::uint64_t (high))
        {
          reason = std::string (key) + " out of range";
          return false;
        }
      out = it->get<std::int64_t> ();
      if (out < low || out > high)
        {
          reason = std::string (key) + " out of range";
          return false;
        }
      return true;
    }
  }

  namespace
  {
    // The stamps, by the names of their rows.
    bool
    stamp_time (const json &j, AlertRow &row, std::string &reason)
    {
      return text (j, "time", row.time, reason);
    }

    bool
    stamp_writer (const json &j, AlertRow &row, std::string &reason)
    {
      return text (j, "writer", row.writer, reason);
    }

    bool
    stamp_seq (const json &j, AlertRow &row, std::string &reason)
    {
      return integer (j, "seq", 1, std::numeric_limits<std::int64_t>::max (), row.seq, reason);
    }
  }

  // The fields come from AlertFields.def, expanded in place through the three macros below, so a
  // row's position there decides which fault is reported first. Writer and time are checked for
  // form after all keys are read.
  bool
  parseAlert (const std::string &line, AlertRow &row, std::string &reason)
  {
    // Invalid UTF-8 and lone surrogates fail the parse: text columns get valid UTF-8 only.
    const json j = json::parse (line, nullptr, false);
    // A failed parse gives a discarded value here, not an exception.
    if (j.is_discarded () || !j.is_object ())
      {
        reason = "not a JSON object";
        return false;
      }
    // Each key the line should have, in the table's order: the reason names
    // the first missing. A field of a later interface than IAlertLog's is
    // one that an older server's lines lack.
    std::int64_t number = 0;
// A stamp in the table needs a stamp_ function of its name above, or this does not compile.
#define ALERT_STAMP(Name, Column, SqlType) if (!stamp_##Name (j, row, reason)) return false;
// An absent key of a later interface leaves the row's member as the caller passed it; one present
// with a wrong type or range still fails the line. The cast checks nothing, so Low and High must
// fit 32 bits.
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface)                                                   \
    if (Interface == 1 || j.contains (#Name))                                                                    \
      {                                                                                                          \
        if (!integer (j, #Name, Low, High, number, reason))                                                      \
          return false;                                                                                          \
        row.Name = static_cast<std::int32_t> (number);                                                           \
      }
#define ALERT_TEXT(Name, Column, Place, Interface)                                                               \
    if ((Interface == 1 || j.contains (#Name)) && !text (j, #Name, row.Name, reason))                            \
      return false;
#include "AlertFields.def"
    if (!isWriter (row.writer))
      {
        reason = "writer is not 16 hex digits";
        return false;
      }
    if (!isTimeStamp (row.time))
      {
        reason = "time is not the server's stamp";
        return false;
      }
    return true;
  }

  namespace
  {
    /// A host declares at most once a second and at least once a day.
    const std::int64_t MOST_SECONDS = 86400;
  }

  // Looks at the start of the line only, without parsing it; a line shorter than the start
  // compares unequal.
  bool
  isDeclaration (const std::string &line)
  {
    return line.compare (0, sizeof DECLARATION_START - 1, DECLARATION_START) == 0;
  }

  bool
  parseDeclaration (const std::string &line, Declaration &d, std::string &reason)
  {
    const json j = json::parse (line, nullptr, false);
    if (j.is_discarded () || !j.is_object ())
      {
        reason = "not a JSON object";
        return false;
      }
    if (!text (j, "declared", d.declared, reason) || !integer (j, "every", 1, MOST_SECONDS, d.every, reason))
      return false;
    if (!isTimeStamp (d.declared))
      {
        reason = "declared is not the server's stamp";
        return false;
      }
    // Cleared first, so that a Declaration used again keeps no writer or last of an earlier line.
    d.writer.clear ();
    d.last = 0;
    // Writer and last come together or not at all: with one alone, the reads below fail and name
    // the other.
    if (!j.contains ("writer") && !j.contains ("last"))
      return true;
    if (!text (j, "writer", d.writer, reason)
        || !integer (j, "last", 1, std::numeric_limits<std::int64_t>::max (), d.last, reason))
      return false;
    if (!isWriter (d.writer))
      {
        reason = "writer is not 16 hex digits";
        return false;
      }
    return true;
  }

  // Nothing is escaped, so declared and writer must have the forms parseDeclaration accepts. An
  // empty writer drops last too, which gives a line that parses back to an empty writer and 0.
  std::string
  declarationLine (const Declaration &d)
  {
    std::string line = DECLARATION_START;
    line += '"' + d.declared + "\",\"every\":" + std::to_string (d.every);
    if (!d.writer.empty ())
      line += ",\"writer\":\"" + d.writer + "\",\"last\":" + std::to_string (d.last);
    return line + '}';
  }

  std::string
  stampNow ()
  {
    const auto now = std::chrono::system_clock::now ();
    const std::time_t seconds = std::chrono::system_clock::to_time_t (now);
    // Taken from the same clock reading as the seconds, so that both belong to one instant:
    // 1700000000123 ms leaves 123 and is written 2023-11-14T22:13:20.123Z.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (now.time_since_epoch ()).count () % 1000;
    std::tm tm{};
#if defined (_WIN32)
    gmtime_s (&tm, &seconds);
#else
    gmtime_r (&seconds, &tm);
#endif
    char text[64];  // room for any int the format could take
    std::snprintf (text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int> (ms));
    return text;
  }
}
