/*
 * Builds one line of JSON from an alert, a time and an origin. alertLine expands the rows of
 * AlertFields.def twice, first to size the string and then to write each row's key and value in
 * row order. Texts pass through appendJsonString, and stamp rows go by name to the stamp_
 * functions, where the time takes its date from civil. newWriter stands apart and draws the id
 * that an Origin carries.
 */
#include "AlertLine.h"
#include "Hex.h"
#include "Process.h"

#include <cstdio>
#include <exception>
#include <random>

namespace
{
  // splitmix64's finaliser: every input bit moves every output bit.
  std::uint64_t
  mix (std::uint64_t x)
  {
    // Each step can be undone (a shifted xor, or an odd factor modulo 2^64), so different inputs
    // never give the same result; 0 stays 0.
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
}

namespace alertlog
{
  std::uint64_t
  newWriter ()
  {
    std::uint64_t seed = 0;
    try
      {
        std::random_device random;
        // Two 32-bit draws fill the 64 bits; if either throws, seed is still 0.
        seed = (std::uint64_t (random ()) << 32) ^ random ();
      }
    catch (const std::exception &)
      {
        // No entropy source: the process and the clocks still tell writers apart.
      }
    const auto now = std::chrono::system_clock::now ().time_since_epoch ().count ();
    const auto tick = std::chrono::steady_clock::now ().time_since_epoch ().count ();
    // Each value is mixed before the next is xored in, so that similar numbers, such as two clock
    // readings, cannot simply cancel out.
    return mix (seed ^ mix (processId () ^ mix (std::uint64_t (now) ^ mix (std::uint64_t (tick)))));
  }

  namespace
  {
    /// The proleptic Gregorian date @a days after 1970-01-01 (before it when
    /// negative), after Howard Hinnant's civil_from_days: no C library's
    /// calendar, which on Windows refuses any time before 1970.
    void
    civil (long long days, long long &year, unsigned &month, unsigned &day)
    {
      days += 719468;  // from 0000-03-01
      // An era is 400 years, 146097 days. The subtraction rounds down below zero: day -1 gives era
      // -1 and dayOfEra 146096, never a negative remainder.
      const long long era = (days >= 0 ? days : days - 146096) / 146097;
      const unsigned dayOfEra = static_cast<unsigned> (days - era * 146097);
      // Takes out the leap days before dividing by 365: the era's last day, 146096, gives 145999 /
      // 365 = 399, not 400.
      const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
      const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
      // Months count from March, so the leap day ends the year. For 1970-01-01 dayOfYear is 306,
      // fromMarch 10, day 1 and month 1.
      const unsigned fromMarch = (5 * dayOfYear + 2) / 153;
      day = dayOfYear - (153 * fromMarch + 2) / 5 + 1;
      month = fromMarch < 10 ? fromMarch + 3 : fromMarch - 9;
      // January and February belong to the year that began the March before, hence the extra one.
      year = static_cast<long long> (yearOfEra) + era * 400 + (month <= 2);
    }
  }

  std::string
  timestamp (std::chrono::system_clock::time_point when)
  {
    // Floored, not truncated: before 1970 a millisecond belongs to the second before.
    constexpr long long MS_A_DAY = 86400000;
    const long long total = std::chrono::floor<std::chrono::milliseconds> (when.time_since_epoch ()).count ();
    // One millisecond before 1970, total -1, gives day -1 and ms 86399999:
    // 1969-12-31T23:59:59.999Z.
    const long long days = (total >= 0 ? total : total - (MS_A_DAY - 1)) / MS_A_DAY;
    const long long ms = total - days * MS_A_DAY;  // of the day
    long long year = 0;
    unsigned month = 0, day = 0;
    civil (days, year, month, day);
    char text[64];
    std::snprintf (text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", year, month, day,
                   ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    return text;
  }

  void
  appendJsonString (std::string &out, const std::string &text)
  {
    out += '"';
    for (const char c : text)
      switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they
          // would be escaped as control characters.
          if (static_cast<unsigned char> (c) < 0x20)
            {
              out += "\\u00";
              appendHex (out, static_cast<unsigned char> (c));
            }
          else
            out += c;
        }
    out += '"';
  }

  namespace
  {
    // The stamps, by the names of their rows.
    void
    stamp_time (std::string &line, std::chrono::system_clock::time_point when, Origin)
    {
      appendJsonString (line, timestamp (when));
    }

    void
    stamp_writer (std::string &line, std::chrono::system_clock::time_point, Origin origin)
    {
      char text[24];
      // Quoted, as readers that keep numbers as doubles lose digits above 2^53.
      std::snprintf (text, sizeof text, "\"%016llx\"", static_cast<unsigned long long> (origin.writer));
      line += text;
    }

    void
    stamp_seq (std::string &line, std::chrono::system_clock::time_point, Origin origin)
    {
      line += std::to_string (origin.seq);
    }
  }

  std::string
  alertLine (const Alert &alert, std::chrono::system_clock::time_point when, Origin origin)
  {
    std::size_t texts = 0;
#define ALERT_TEXT(Name, Column, Place, Interface) texts += alert.Name.size ();
#include "AlertFields.def"
    std::string line;
    line.reserve (176 + texts);
    line += '{';
// A size of 1 means only the brace is there, so the first key gets no comma.
#define KEY(Name) line += line.size () == 1 ? "\"" #Name "\":" : ",\"" #Name "\":"
// A new stamp row needs a stamp_ function of its name with these parameters, or this does not
// compile.
#define ALERT_STAMP(Name, Column, SqlType) KEY (Name); stamp_##Name (line, when, origin);
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) KEY (Name); line += std::to_string (alert.Name);
#define ALERT_TEXT(Name, Column, Place, Interface) KEY (Name); appendJsonString (line, alert.Name);
#include "AlertFields.def"
#undef KEY
    line += "}\n";
    return line;
  }
}
