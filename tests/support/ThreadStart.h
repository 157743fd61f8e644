// The apartments a host thread may be in when it calls the handler: the
// three every delivery test runs in.
#ifndef TESTS_THREADSTART_H
#define TESTS_THREADSTART_H

#include "Platform.h"
#include "ScopedApartment.h"

#include <optional>

enum class ThreadStart { Outside, InMTA, InSTA };

inline const char *
name (ThreadStart s)
{
  return s == ThreadStart::Outside ? "OutsideCOM" : s == ThreadStart::InMTA ? "InMTA" : "InSTA";
}

/// The calling thread in @a start's apartment for one scope (outside COM: none).
class StartedIn
{
public:
  explicit StartedIn (ThreadStart start)
  {
    if (start != ThreadStart::Outside)
      this->apartment_.emplace (start == ThreadStart::InMTA ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED);
  }
  /// S_OK where it joined, S_FALSE outside COM.
  HRESULT result () const { return this->apartment_ ? this->apartment_->result () : S_FALSE; }

private:
  std::optional<ScopedApartment> apartment_;
};

#endif /* TESTS_THREADSTART_H */
