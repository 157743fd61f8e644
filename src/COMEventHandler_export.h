// -*- C++ -*-
// Export macro of the COMEventHandler module, in the form ACE's generate_export_file.pl gives.
#ifndef COMEVENTHANDLER_EXPORT_H
#define COMEVENTHANDLER_EXPORT_H

#include "ace/config-all.h"

#if defined (ACE_AS_STATIC_LIBS) && !defined (COMEVENTHANDLER_HAS_DLL)
#  define COMEVENTHANDLER_HAS_DLL 0
#endif

#if !defined (COMEVENTHANDLER_HAS_DLL)
#  define COMEVENTHANDLER_HAS_DLL 1
#endif

#if defined (COMEVENTHANDLER_HAS_DLL) && (COMEVENTHANDLER_HAS_DLL == 1)
#  if defined (COMEVENTHANDLER_BUILD_DLL)
#    define COMEventHandler_Export ACE_Proper_Export_Flag
#  else
#    define COMEventHandler_Export ACE_Proper_Import_Flag
#  endif
#else
#  define COMEventHandler_Export
#endif

#endif /* COMEVENTHANDLER_EXPORT_H */
