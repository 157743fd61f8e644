// -*- C++ -*-
// A line of the collector's files as the store takes it: an alert with the
// values its columns hold, a host's declaration of what its log holds, or
// why it is neither.
#ifndef STORE_ALERTROW_H
#define STORE_ALERTROW_H

#include <cstdint>
#include <string>

namespace store
{
  /// AlertFields.def's rows; the stamps as the line has them (time:
  /// YYYY-MM-DDTHH:MM:SS.mmmZ, writer: 16 hex digits).
  struct AlertRow
  {
    std::string time, writer;
    std::int64_t seq = 0;
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) std::int32_t Name = 0;
#define ALERT_TEXT(Name, Column, Place, Interface) std::string Name;
#include "AlertFields.def"
  };

  /// @a line (without its newline) as an alert into @a row; false with
  /// @a reason set when it is none. Texts come out as UTF-8 with U+0000 as
  /// U+FFFD: the database's text holds no NUL (the raw line keeps it escaped).
  bool parseAlert (const std::string &line, AlertRow &row, std::string &reason);

  /// What a host says its log holds, a line a writer: the writer's last seq
  /// there, when the host looked and how often it does. A host whose log
  /// holds no writer declares itself alone (writer empty).
  struct Declaration
  {
    std::string declared;  ///< the host's stamp, as an alert's time
    std::int64_t every = 0;  ///< seconds
    std::string writer;
    std::int64_t last = 0;
  };

  /// How a declaration's line begins: its first key.
  constexpr char DECLARATION_START[] = "{\"declared\":";
  /// Whether @a line is meant as a declaration.
  bool isDeclaration (const std::string &line);
  bool parseDeclaration (const std::string &line, Declaration &d, std::string &reason);
  /// @a d as its line, without the newline.
  std::string declarationLine (const Declaration &d);
  /// Now, in the server's stamp (2026-12-25T08:00:00.000Z).
  std::string stampNow ();
}

#endif /* STORE_ALERTROW_H */
