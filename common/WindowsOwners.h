// -*- C++ -*-
// Windows: owners of handles (those a failed open gives as
// INVALID_HANDLE_VALUE, and those it gives as null), registry keys and
// mapped views, in one vocabulary (UniqueResource.h).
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

/// Processes, events, sections: null when none.
struct HandleTraits
{
  typedef HANDLE Value;
  static HANDLE invalid () noexcept { return nullptr; }
  static void close (HANDLE h) noexcept { CloseHandle (h); }
};
typedef UniqueResource<HandleTraits> UniqueHandle;

struct KeyTraits
{
  typedef HKEY Value;
  static HKEY invalid () noexcept { return nullptr; }
  static void close (HKEY k) noexcept { RegCloseKey (k); }
};
typedef UniqueResource<KeyTraits> UniqueKey;

struct ViewTraits
{
  typedef void *Value;
  static void *invalid () noexcept { return nullptr; }
  static void close (void *view) noexcept { UnmapViewOfFile (view); }
};
typedef UniqueResource<ViewTraits> UniqueView;

#endif /* COMMON_WINDOWSOWNERS_H */
