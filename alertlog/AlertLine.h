// -*- C++ -*-
// One alert as the log holds it: one JSON line, its keys AlertFields.def's
// rows in their order.
//
//   {"time":"2026-12-20T21:49:44.123Z","shortValue":65535,"longValue":-1,
//    "firstText":"...","secondText":"...","thirdText":"...","listText":"...",
//    "writer":"5f0c2a9e1b7d4c38","seq":1}
#ifndef ALERTLOG_ALERTLINE_H
#define ALERTLOG_ALERTLINE_H

#include <chrono>
#include <cstdint>
#include <string>

namespace alertlog
{
  struct Alert
  {
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) std::int32_t Name = 0;
#define ALERT_TEXT(Name, Column, Place, Interface) std::string Name;  /* UTF-8 */
#include "AlertFields.def"
  };

  /// Who wrote a line: the writer, drawn at random by each process that opens
  /// the log, and the line's number among that writer's lines, from 1.
  /// Together they name the line wherever copies of it travel, so a reader
  /// downstream can drop a repeat and see a gap.
  struct Origin
  {
    std::uint64_t writer = 0;
    std::uint64_t seq = 0;
  };

  /// A writer id unlike any other process's, also where random_device is not random.
  std::uint64_t newWriter ();

  /// UTC, to the millisecond: 2026-12-20T21:49:44.123Z
  std::string timestamp (std::chrono::system_clock::time_point when);

  /// @a text as a JSON string onto @a out, as nlohmann::json writes it:
  /// quotes, backslashes and control characters escaped, so that a line
  /// never holds a raw newline.
  void appendJsonString (std::string &out, const std::string &text);

  /// The alert's line, its newline included, stamped @a when and @a origin.
  std::string alertLine (const Alert &alert, std::chrono::system_clock::time_point when, Origin origin);
}

#endif /* ALERTLOG_ALERTLINE_H */
