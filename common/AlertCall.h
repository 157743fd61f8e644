// -*- C++ -*-
// IAlertLog::LogAlert's arguments by name, and the call made and taken in the
// places AlertFields.def gives: callers and servers name fields, never places.
// The call is interface 1's rows (IAlertLog's), whatever later rows come.
#ifndef COMMON_ALERTCALL_H
#define COMMON_ALERTCALL_H

#include "IAlertLog.h"

#include <array>
#include <cstddef>
#include <utility>

/// One alert's arguments, of every interface; the texts are the caller's (no owner here).
struct AlertArguments
{
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) LONG Name = 0;
#define ALERT_TEXT(Name, Column, Place, Interface) BSTR Name = nullptr;
#include "AlertFields.def"
};

namespace alertcall_detail
{
  /// The argument at @a Place, from 1, of interface @a Interface's call. A
  /// place said twice or not at all fails to compile.
  template <int Place, int Interface> struct At;
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface)                                                   \
  template <> struct At<Place, Interface>                                                                        \
  {                                                                                                              \
    static constexpr LONG AlertArguments::*member = &AlertArguments::Name;                                      \
  };
#define ALERT_TEXT(Name, Column, Place, Interface)                                                               \
  template <> struct At<Place, Interface>                                                                        \
  {                                                                                                              \
    static constexpr BSTR AlertArguments::*member = &AlertArguments::Name;                                      \
  };
#include "AlertFields.def"

  struct Text
  {
    int place, version;  // version: its interface's number in the table (1, IAlertLog)
    BSTR AlertArguments::*member;
  };
  constexpr Text TEXTS[] = {
#define ALERT_TEXT(Name, Column, Place, Interface) { Place, Interface, &AlertArguments::Name },
#include "AlertFields.def"
  };
  constexpr int VALUES = 0
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) + (Interface == 1)
#include "AlertFields.def"
    ;
  constexpr std::size_t
  textCount ()
  {
    std::size_t n = 0;
    for (const Text &t : TEXTS)
      n += t.version == 1;
    return n;
  }
  constexpr std::size_t TEXT_COUNT = textCount ();

  constexpr std::array<BSTR AlertArguments::*, TEXT_COUNT>
  byPlace ()
  {
    std::array<BSTR AlertArguments::*, TEXT_COUNT> out{};
    for (const Text &t : TEXTS)
      if (t.version == 1)
        {
          std::size_t before = 0;
          for (const Text &u : TEXTS)
            before += u.version == 1 && u.place < t.place;
          out[before] = t.member;
        }
    return out;
  }

  template <int... P>
  HRESULT
  call (IAlertLog &log, const AlertArguments &a, std::integer_sequence<int, P...>)
  {
    return log.LogAlert (a.*At<P + 1, 1>::member...);
  }

  template <int... P, class... A>
  AlertArguments
  take (std::integer_sequence<int, P...>, A... values)
  {
    AlertArguments a;
    ((a.*At<P + 1, 1>::member = values), ...);
    return a;
  }
}

/// How many arguments IAlertLog's LogAlert takes.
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
