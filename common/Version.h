// -*- C++ -*-
// Which release a binary is, found in the file itself
// (`grep -a "COMEventHandler 1.2.0" lib/libAlertLog.so`, `strings`), whatever
// its name or SONAME. One mark in one source of each binary.
#ifndef COMMON_VERSION_H
#define COMMON_VERSION_H

#define COMEH_VERSION_TEXT "COMEventHandler " COMEH_VERSION

#if defined (__GNUC__)
#  define COMEH_VERSION_MARK \
     [[maybe_unused]] __attribute__ ((used)) static const char comeh_version_mark[] = COMEH_VERSION_TEXT
#else
#  define COMEH_VERSION_MARK \
     [[maybe_unused]] static const char comeh_version_mark[] = COMEH_VERSION_TEXT
#endif

#endif /* COMMON_VERSION_H */
