/*
 * Holds the one stream, which callers replace through the reference.
 */
#include "Messages.h"

namespace store
{
  std::FILE *&
  messages ()
  {
    static std::FILE *out = stderr;
    return out;
  }
}
