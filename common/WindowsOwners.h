// -*- C++ -*-
// Windows: owners of handles (those a failed open gives as
// INVALID_HANDLE_VALUE, and those it gives as null), registry keys, mapped
// views and loaded libraries, in one vocabulary (UniqueResource.h).
#ifndef COMMON_WINDOWSOWNERS_H
#define COMMON_WINDOWSOWNERS_H

#include "UniqueResource.h"

#include <windows.h>

/// CreateFile's: INVALID_HANDLE_VALUE when none.
struct FileHandleTraits
{
  typedef HANDLE Value;
  static HANDLE invalid () noexcept { return INVALID_HANDLE_VALUE; }
  static void close (HANDLE h) noexcept { CloseHandle (h); }
};
typedef UniqueResource<FileHandleTraits> UniqueFileHandle;

/// Processes, events, sections.
typedef UniqueResource<NullIsNoneTraits<HANDLE, &CloseHandle>> UniqueHandle;
typedef UniqueResource<NullIsNoneTraits<HKEY, &RegCloseKey>> UniqueKey;
/// MapViewOfFile's.
typedef UniqueResource<NullIsNoneTraits<void *, &UnmapViewOfFile>> UniqueView;
/// LoadLibrary's.
typedef UniqueResource<NullIsNoneTraits<HMODULE, &FreeLibrary>> UniqueLibrary;

#endif /* COMMON_WINDOWSOWNERS_H */
