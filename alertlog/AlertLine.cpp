#include "AlertLine.h"

#include <cstdio>
#include <ctime>

namespace alertlog
{
  std::string
  timestamp (std::chrono::system_clock::time_point when)
  {
    const std::time_t seconds = std::chrono::system_clock::to_time_t (when);
    long ms = static_cast<long> (
      std::chrono::duration_cast<std::chrono::milliseconds> (when.time_since_epoch ()).count () % 1000);
    if (ms < 0)
      ms += 1000;  // before 1970: to_time_t rounded towards zero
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
  alertLine (const Alert &alert, std::chrono::system_clock::time_point when)
  {
    std::string line;
    line.reserve (128 + alert.firstText.size () + alert.secondText.size () + alert.thirdText.size ()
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
    line += "}\n";
    return line;
  }
}
