// -*- C++ -*-
// The calling thread's membership of a COM apartment, for one scope: the
// module's, the server's, the runner's and the tests' one way to join and
// leave.
#ifndef COMMON_SCOPEDAPARTMENT_H
#define COMMON_SCOPEDAPARTMENT_H

#include "com_platform.h"

/// Joins on construction; leaves at the end only if the join succeeded (S_OK
/// or S_FALSE, each to be balanced): leaving after RPC_E_CHANGED_MODE would
/// take the thread's own apartment from it. Bound to its thread: neither
/// copied nor moved.
class ScopedApartment
{
public:
  explicit ScopedApartment (DWORD model) : result_ (CoInitializeEx (nullptr, model)) {}
  ScopedApartment (const ScopedApartment &) = delete;
  ScopedApartment &operator= (const ScopedApartment &) = delete;
  ~ScopedApartment ()
  {
    if (this->joined ())
      CoUninitialize ();
  }

  /// What CoInitializeEx said.
  HRESULT result () const { return this->result_; }
  bool joined () const { return this->result_ == S_OK || this->result_ == S_FALSE; }

private:
  const HRESULT result_;
};

#endif /* COMMON_SCOPEDAPARTMENT_H */
