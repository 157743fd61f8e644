// What the tests need to see of the platform, on Linux (the COM stand-in) and
// on Windows (the real COM runtime, under Wine in CI).
#ifndef TESTS_PLATFORM_H
#define TESTS_PLATFORM_H

#include "com_platform.h"

#include <optional>
#include <string>

#if defined (_WIN32)
#  include <windows.h>
#else
#  include "comstandin/testing.h"
#  include <dlfcn.h>
#endif

namespace platform
{
#if defined (_WIN32)
  constexpr bool WINDOWS = true;
  /// Fault injection exists in the stand-in only.
  constexpr bool FAULT_INJECTION = false;
#else
  constexpr bool WINDOWS = false;
  constexpr bool FAULT_INJECTION = true;
#endif

  /// Wine rather than Windows itself.
  inline bool
  underWine ()
  {
#if defined (_WIN32)
    return GetProcAddress (GetModuleHandleA ("ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
  }

  /// The file name of one of our libraries: libX.so, X.dll.
  inline std::string
  library (const std::string &name)
  {
#if defined (_WIN32)
    return name + ".dll";
#else
    return "lib" + name + ".so";
#endif
  }

  /// The library if it is loaded, else null; nothing is loaded or counted.
  inline void *
  loaded (const std::string &name)
  {
#if defined (_WIN32)
    return reinterpret_cast<void *> (GetModuleHandleA (library (name).c_str ()));
#else
    void *handle = dlopen (library (name).c_str (), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
      dlclose (handle);  // still loaded by whoever loaded it
    return handle;
#endif
  }

  inline void *
  symbol (void *library, const char *name)
  {
#if defined (_WIN32)
    return reinterpret_cast<void *> (GetProcAddress (static_cast<HMODULE> (library), name));
#else
    return dlsym (library, name);
#endif
  }

  enum class Apartment { None, MTA, STA };

  struct ApartmentState
  {
    Apartment type;
    unsigned int inits;
  };
  inline bool
  operator== (const ApartmentState &a, const ApartmentState &b)
  {
    return a.type == b.type && a.inits == b.inits;
  }

  /// The calling thread's apartment and its unbalanced CoInitializeEx calls.
  inline ApartmentState
  apartment ()
  {
#if defined (_WIN32)
    // Windows tells the type, not the count: leave COM one call at a time,
    // counting, then join again as often.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    auto joined = [&] {
      return CoGetApartmentType (&type, &qualifier) == S_OK && qualifier != APTTYPEQUALIFIER_IMPLICIT_MTA;
    };
    if (!joined ())
      return { Apartment::None, 0 };
    const bool sta = type == APTTYPE_STA || type == APTTYPE_MAINSTA;
    unsigned int inits = 0;
    while (joined () && inits < 1000)
      {
        CoUninitialize ();
        ++inits;
      }
    for (unsigned int i = 0; i < inits; ++i)
      CoInitializeEx (nullptr, sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    return { sta ? Apartment::STA : Apartment::MTA, inits };
#else
    const comstandin::ApartmentState s = comstandin::apartment ();
    return { s.type == comstandin::Apartment::None ? Apartment::None
             : s.type == comstandin::Apartment::MTA ? Apartment::MTA : Apartment::STA,
             s.inits };
#endif
  }

  /// What a server sees of its caller's apartment, without changing it: on
  /// Windows the type only (inits 0), where the stand-in tells the count too.
  inline ApartmentState
  apartmentSeen ()
  {
#if defined (_WIN32)
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (CoGetApartmentType (&type, &qualifier) != S_OK || qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA)
      return { Apartment::None, 0 };
    return { type == APTTYPE_STA || type == APTTYPE_MAINSTA ? Apartment::STA : Apartment::MTA, 0 };
#else
    return apartment ();
#endif
  }

  struct BstrCounts
  {
    unsigned long long allocated, freed;
  };

  /// Strings allocated and freed on this thread so far, where the platform tells.
  inline std::optional<BstrCounts>
  bstrCounts ()
  {
#if defined (_WIN32)
    return std::nullopt;
#else
    const comstandin::BstrCounts c = comstandin::bstrCounts ();
    return BstrCounts{ c.allocated, c.freed };
#endif
  }

  /// Two ANSI code pages for the calling thread, and back to its default (0).
  /// The stand-in has Windows-1252 and UTF-8; Windows sets them through the
  /// thread's locale, where Windows-1251 stands in for the second.
  enum class CodePage { Default, Western, Other };
  inline bool
  threadCodePage (CodePage cp)
  {
#if defined (_WIN32)
    const LCID lcid = cp == CodePage::Western ? 0x0409 : cp == CodePage::Other ? 0x0419 : GetUserDefaultLCID ();
    return SetThreadLocale (lcid) != 0;
#else
    return comstandin::setThreadCodePage (cp == CodePage::Western ? 1252 : cp == CodePage::Other ? CP_UTF8 : 0)
           || cp == CodePage::Default;
#endif
  }

  /// Stand-in only (see FAULT_INJECTION): the nth string allocation fails; the
  /// nth conversion into a target returns its count plus delta. 0 disarms.
  inline void
  failAllocation (unsigned int nth)
  {
#if !defined (_WIN32)
    comstandin::failAllocation (nth);
#else
    static_cast<void> (nth);
#endif
  }

  inline void
  skewConversion (unsigned int nth, int delta)
  {
#if !defined (_WIN32)
    comstandin::skewConversion (nth, delta);
#else
    static_cast<void> (nth);
    static_cast<void> (delta);
#endif
  }

  inline void
  overrideNextCreation (HRESULT hr)
  {
#if !defined (_WIN32)
    comstandin::overrideNextCreation (hr);
#else
    static_cast<void> (hr);
#endif
  }

  inline void
  setEnvironment (const char *name, const std::string &value)
  {
#if defined (_WIN32)
    _putenv_s (name, value.c_str ());
#else
    setenv (name, value.c_str (), 1);
#endif
  }
}

/// A check of what Windows does, where one platform is known to answer
/// otherwise: there the check must still fail, so that a difference that goes
/// away is noticed and the list of differences stays true.
#define EXPECT_WINDOWS_EQ(differs_here, windows, actual)                                      \
  do                                                                                            \
    {                                                                                           \
      if (differs_here)                                                                         \
        EXPECT_NE (windows, actual) << "known difference no longer seen: " #actual;             \
      else                                                                                      \
        EXPECT_EQ (windows, actual);                                                            \
    }                                                                                           \
  while (0)

#endif /* TESTS_PLATFORM_H */
