// -*- C++ -*-
// COM, BSTRs and code pages: Windows' own, or our stand-in elsewhere.
#ifndef COMMON_COM_PLATFORM_H
#define COMMON_COM_PLATFORM_H

#if defined (_WIN32)
#  include <objbase.h>
#  include <oleauto.h>
#else
#  include "comstandin/com.h"
#endif

#endif /* COMMON_COM_PLATFORM_H */
