// -*- C++ -*-
// Export macro of the TolmCommon library, in the form ACE's generate_export_file.pl gives.
#ifndef TOLMCOMMON_EXPORT_H
#define TOLMCOMMON_EXPORT_H

#include "ace/config-all.h"

#if defined (ACE_AS_STATIC_LIBS) && !defined (TOLMCOMMON_HAS_DLL)
#  define TOLMCOMMON_HAS_DLL 0
#endif

#if !defined (TOLMCOMMON_HAS_DLL)
#  define TOLMCOMMON_HAS_DLL 1
#endif

#if defined (TOLMCOMMON_HAS_DLL) && (TOLMCOMMON_HAS_DLL == 1)
#  if defined (TOLMCOMMON_BUILD_DLL)
#    define TolmCommon_Export ACE_Proper_Export_Flag
#  else
#    define TolmCommon_Export ACE_Proper_Import_Flag
#  endif
#else
#  define TolmCommon_Export
#endif

#endif /* TOLMCOMMON_EXPORT_H */
