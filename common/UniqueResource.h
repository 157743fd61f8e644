// -*- C++ -*-
// One owner for every kind of the platform's resources, after WIL's
// unique_any: get () the value, put () the out-parameter (what was held is
// freed first), reset () to free now or hold another, release () to hand it
// on. Moved, never copied. A Traits gives the Value, invalid () and close ().
#ifndef COMMON_UNIQUERESOURCE_H
#define COMMON_UNIQUERESOURCE_H

#include <utility>

template <typename Traits>
class UniqueResource
{
public:
  typedef typename Traits::Value Value;

  UniqueResource () noexcept = default;
  explicit UniqueResource (Value v) noexcept : v_ (v) {}
  UniqueResource (UniqueResource &&other) noexcept : v_ (other.release ()) {}
  UniqueResource &
  operator= (UniqueResource &&other) noexcept
  {
    if (this != &other)
      this->reset (other.release ());
    return *this;
  }
  UniqueResource (const UniqueResource &) = delete;
  UniqueResource &operator= (const UniqueResource &) = delete;
  ~UniqueResource () { this->reset (); }

  Value get () const noexcept { return this->v_; }
  explicit operator bool () const noexcept { return this->v_ != Traits::invalid (); }

  Value *
  put () noexcept
  {
    this->reset ();
    return &this->v_;
  }

  void
  reset (Value v = Traits::invalid ()) noexcept
  {
    const Value old = this->v_;
    this->v_ = v;
    if (old != Traits::invalid ())
      Traits::close (old);
  }

  Value
  release () noexcept
  {
    const Value v = this->v_;
    this->v_ = Traits::invalid ();
    return v;
  }

  void swap (UniqueResource &other) noexcept { std::swap (this->v_, other.v_); }

private:
  Value v_ = Traits::invalid ();
};

/// What is none when null, freed by @a Close.
template <typename T, auto Close>
struct NullIsNoneTraits
{
  typedef T Value;
  static T invalid () noexcept { return nullptr; }
  static void close (T v) noexcept { Close (v); }
};

#endif /* COMMON_UNIQUERESOURCE_H */
