// -*- C++ -*-
// Where alert-loader says what it has to say: its standard error, or the
// file of its own a Windows service has (a service has no standard error).
#ifndef STORE_MESSAGES_H
#define STORE_MESSAGES_H

#include <cstdio>

namespace store
{
  std::FILE *&messages ();
}

#endif /* STORE_MESSAGES_H */
