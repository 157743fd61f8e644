/*
 * Gives the process id from POSIX getpid, widened to 64 bits.
 */
#include "Process.h"

#include <unistd.h>

std::uint64_t
alertlog::processId ()
{
  return static_cast<std::uint64_t> (getpid ());
}
