// -*- C++ -*-
// COM: owners of an interface pointer and of a BSTR, in the vocabulary of
// UniqueResource.h.
#ifndef COMMON_COMOWNERS_H
#define COMMON_COMOWNERS_H

#include "UniqueResource.h"
#include "com_platform.h"

template <typename Interface>
struct ComTraits
{
  typedef Interface *Value;
  static Interface *invalid () noexcept { return nullptr; }
  static void close (Interface *p) noexcept { p->Release (); }
};

/// One reference to @a Interface, released when it ends.
template <typename Interface>
class ComPtr : public UniqueResource<ComTraits<Interface>>
{
public:
  using UniqueResource<ComTraits<Interface>>::UniqueResource;

  Interface *operator-> () const noexcept { return this->get (); }

  /// put () for the calls that hand the new reference out as a void **.
  void **put_void () noexcept { return reinterpret_cast<void **> (this->put ()); }
};

typedef UniqueResource<NullIsNoneTraits<BSTR, &SysFreeString>> UniqueBstr;

#endif /* COMMON_COMOWNERS_H */
