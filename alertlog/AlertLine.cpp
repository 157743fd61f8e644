#include "AlertLine.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <random>

#if defined (_WIN32)
#  include <process.h>
#  define ALERTLOG_PID _getpid ()
#else
#  include <unistd.h>
#  define ALERTLOG_PID getpid ()
#endif

namespace
{
  // splitmix64's finaliser: every input bit moves every output bit.
  std::uint64_t
  mix (std::uint64_t x)
  {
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
        seed = (std::uint64_t (random ()) << 32) ^ random ();
      }
    catch (const std::exception &)
      {
        // No entropy source: the process and the clocks still tell writers apart.
      }
    const auto now = std::chrono::system_clock::now ().time_since_epoch ().count ();
    const auto tick = std::chrono::steady_clock::now ().time_since_epoch ().count ();
    return mix (seed ^ mix (std::uint64_t (ALERTLOG_PID) ^ mix (std::uint64_t (now) ^ mix (std::uint64_t (tick)))));
  }

  std::string
  timestamp (std::chrono::system_clock::time_point when)
  {
    // Floored, not truncated: before 1970 a millisecond belongs to the second before.
    const long long total = std::chrono::floor<std::chrono::milliseconds> (when.time_since_epoch ()).count ();
    const long ms = static_cast<long> ((total % 1000 + 1000) % 1000);
    const std::time_t seconds = static_cast<std::time_t> ((total - ms) / 1000);
    std::tm utc{};
#if defined (_WIN32)
    gmtime_s (&utc, &seconds);
#else
    gmtime_r (&seconds, &utc);
#endif
    char text[64];
    std::snprintf (text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                   utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
  }

  void
  appendJsonString (std::string &out, const std::string &text)
  {
    static const char HEX[] = "0123456789abcdef";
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
          if (static_cast<unsigned char> (c) < 0x20)
            {
              out += "\\u00";
              out += HEX[(c >> 4) & 0xF];
              out += HEX[c & 0xF];
            }
          else
            out += c;
        }
    out += '"';
  }

  std::string
  alertLine (const Alert &alert, std::chrono::system_clock::time_point when, Origin origin)
  {
    std::string line;
    line.reserve (176 + alert.firstText.size () + alert.secondText.size () + alert.thirdText.size ()
                  + alert.listText.size ());
    line += "{\"time\":";
    appendJsonString (line, timestamp (when));
    line += ",\"shortValue\":" + std::to_string (alert.shortValue);
    line += ",\"longValue\":" + std::to_string (alert.longValue);
    line += ",\"firstText\":";
    appendJsonString (line, alert.firstText);
    line += ",\"secondText\":";
    appendJsonString (line, alert.secondText);
    line += ",\"thirdText\":";
    appendJsonString (line, alert.thirdText);
    line += ",\"listText\":";
    appendJsonString (line, alert.listText);
    char tail[64];
    std::snprintf (tail, sizeof tail, ",\"writer\":\"%016llx\",\"seq\":%llu}\n",
                   static_cast<unsigned long long> (origin.writer), static_cast<unsigned long long> (origin.seq));
    line += tail;
    return line;
  }
}
