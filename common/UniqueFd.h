// -*- C++ -*-
// POSIX: a file descriptor's owner.
#ifndef COMMON_UNIQUEFD_H
#define COMMON_UNIQUEFD_H

#include "UniqueResource.h"

#include <unistd.h>

struct FdTraits
{
  typedef int Value;
  static constexpr int invalid () noexcept { return -1; }
  static void close (int fd) noexcept { ::close (fd); }
};
typedef UniqueResource<FdTraits> UniqueFd;

#endif /* COMMON_UNIQUEFD_H */
