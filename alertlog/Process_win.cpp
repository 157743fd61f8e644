/*
 * Gives the process id from the Windows API, widened to 64 bits.
 */
#include "Process.h"

#include <windows.h>

std::uint64_t
alertlog::processId ()
{
  return GetCurrentProcessId ();
}
