// The alert log server's own pieces, shared with its tests.
#ifndef ALERTLOG_H
#define ALERTLOG_H

#include <string>

#if defined (_WIN32)
#  define ALERTLOG_API __declspec (dllexport)
#else
#  define ALERTLOG_API __attribute__ ((visibility ("default")))
#endif

namespace alertlog
{
  /// One alert as one JSON line, newline included.
  ALERTLOG_API std::string formatLine (const std::string &time, long shortValue, long longValue,
                                       const std::string &firstText, const std::string &secondText,
                                       const std::string &thirdText, const std::string &listText);
}

#endif /* ALERTLOG_H */
