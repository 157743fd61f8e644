// -*- C++ -*-
// IAlertLog::LogAlert's arguments by name, and the call made and taken in the
// places AlertFields.def gives: callers and servers name fields, never places.
#ifndef COMMON_ALERTCALL_H
#define COMMON_ALERTCALL_H

#include "IAlertLog.h"

#include <array>
#include <cstddef>
#include <utility>

/// One LogAlert's arguments; the texts are the caller's (no owner here).
struct AlertArguments
{
#define ALERT_VALUE(Name, Column, Low, High, Place) LONG Name = 0;
#define ALERT_TEXT(Name, Column, Place) BSTR Name = nullptr;
#include "AlertFields.def"
};

namespace alertcall_detail
{
  /// The argument at @a Place, from 1. A place said twice or not at all fails to compile.
  template <int Place> struct At;
#define ALERT_VALUE(Name, Column, Low, High, Place)                                                                    \
  template <> struct At<Place>                                                                                          \
  {                                                                                                                     \
    static constexpr LONG AlertArguments::*member = &AlertArguments::Name;                                             \
  };
#define ALERT_TEXT(Name, Column, Place)                                                                                 \
  template <> struct At<Place>                                                                                          \
  {                                                                                                                     \
    static constexpr BSTR AlertArguments::*member = &AlertArguments::Name;                                             \
  };
#include "AlertFields.def"

  struct Text
  {
    int place;
    BSTR AlertArguments::*member;
  };
  constexpr Text TEXTS[] = {
#define ALERT_TEXT(Name, Column, Place) { Place, &AlertArguments::Name },
#include "AlertFields.def"
  };
  constexpr int VALUES = 0
#define ALERT_VALUE(Name, Column, Low, High, Place) +1
#include "AlertFields.def"
    ;
  constexpr std::size_t TEXT_COUNT = sizeof TEXTS / sizeof TEXTS[0];

  constexpr std::array<BSTR AlertArguments::*, TEXT_COUNT>
  byPlace ()
  {
    std::array<BSTR AlertArguments::*, TEXT_COUNT> out{};
    for (const Text &t : TEXTS)
      {
        std::size_t before = 0;
        for (const Text &u : TEXTS)
          before += u.place < t.place;
        out[before] = t.member;
      }
    return out;
  }

  template <int... P>
  HRESULT
  call (IAlertLog &log, const AlertArguments &a, std::integer_sequence<int, P...>)
  {
    return log.LogAlert (a.*At<P + 1>::member...);
  }

  template <int... P, class... A>
  AlertArguments
  take (std::integer_sequence<int, P...>, A... values)
  {
    AlertArguments a;
    ((a.*At<P + 1>::member = values), ...);
    return a;
  }
}

/// How many arguments LogAlert takes.
constexpr int ALERT_ARGUMENTS = alertcall_detail::VALUES + static_cast<int> (alertcall_detail::TEXT_COUNT);

/// The texts in the order the call takes them.
constexpr std::array<BSTR AlertArguments::*, alertcall_detail::TEXT_COUNT> ALERT_TEXTS_IN_CALL
  = alertcall_detail::byPlace ();

/// @a log's LogAlert with @a a, each argument in its place.
inline HRESULT
logAlert (IAlertLog &log, const AlertArguments &a)
{
  return alertcall_detail::call (log, a, std::make_integer_sequence<int, ALERT_ARGUMENTS> ());
}

/// A LogAlert call's arguments, as a server's LogAlert was given them, by name.
template <class... A>
AlertArguments
alertArguments (A... values)
{
  static_assert (sizeof... (A) == ALERT_ARGUMENTS, "LogAlert's arguments are AlertFields.def's");
  return alertcall_detail::take (std::make_integer_sequence<int, ALERT_ARGUMENTS> (), values...);
}

#endif /* COMMON_ALERTCALL_H */
