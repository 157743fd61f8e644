// What tests can see and change in the COM stand-in; Windows has none of it.
// Everything here is per thread, so tests on several threads do not meet.
#ifndef COMSTANDIN_TESTING_H
#define COMSTANDIN_TESTING_H

#include "comstandin/com.h"

namespace comstandin
{
  enum class Apartment { None, MTA, STA };

  struct ApartmentState
  {
    Apartment type;
    unsigned int inits;  ///< CoInitializeEx calls not yet balanced
  };
  inline bool
  operator== (const ApartmentState &a, const ApartmentState &b)
  {
    return a.type == b.type && a.inits == b.inits;
  }

  /// The calling thread's apartment.
  COMSTANDIN_API ApartmentState apartment ();

  /// The next CoCreateInstance on this thread that creates an object returns
  /// @a hr instead of S_OK, with the object (Windows never does: for the
  /// module's S_FALSE branch).
  COMSTANDIN_API void overrideNextCreation (HRESULT hr);

  /// The calling thread's ANSI code page (CP_THREAD_ACP): 1252 or 65001, or 0 for
  /// the process's again; false for others.
  COMSTANDIN_API bool setThreadCodePage (UINT codePage);
  COMSTANDIN_API UINT threadCodePage ();

  /// Strings allocated and freed on this thread so far.
  struct BstrCounts
  {
    unsigned long long allocated;
    unsigned long long freed;
  };
  COMSTANDIN_API BstrCounts bstrCounts ();

  /// The @a nth SysAllocStringLen from now on (1: the next) returns null; 0 disarms.
  COMSTANDIN_API void failAllocation (unsigned int nth);
  /// The @a nth MultiByteToWideChar with a target from now on writes as usual
  /// but returns its count plus @a delta; 0 disarms.
  COMSTANDIN_API void skewConversion (unsigned int nth, int delta);
}

#endif /* COMSTANDIN_TESTING_H */
