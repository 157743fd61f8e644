// The in-process server's Windows half: its settings from the wide
// environment, its pin, its registration.
#include "AlertLogDll.h"
#include "Registration_win.h"
#include "Server.h"
#include "Utf.h"

#include <cstdlib>
#include <cstring>
#include <olectl.h>
#include <windows.h>

alertlog::Settings
alertlog::hostSettings ()
{
  Settings s;
  const wchar_t *path = _wgetenv (L"ALERTLOG_FILE");
  if (path != nullptr && *path != L'\0')
    s.path = utf8 (path);
  const char *sync = std::getenv ("ALERTLOG_SYNC");
  s.sync = sync != nullptr && std::strcmp (sync, "1") == 0;
  return s;
}

/// Stays loaded from its first load to the end of the process. COM unloads
/// in-process servers whenever the last apartment of a process closes (for a
/// host outside COM: after every alert), and the static threads runtime linked
/// in takes a TLS index at every load that it never gives back: after about a
/// thousand loads the process runs out of them.
extern "C" BOOL WINAPI
DllMain (HINSTANCE instance, DWORD reason, LPVOID)
{
  if (reason == DLL_PROCESS_ATTACH)
    alertlog::pinModule (instance);
  return TRUE;
}

/// HKCR\CLSID\{...}\InprocServer32 = this DLL, ThreadingModel Both: callers
/// in the MTA and in an STA get the object in their own apartment.
extern "C" ALERTLOG_API HRESULT STDAPICALLTYPE
DllRegisterServer ()
{
  const std::wstring path = alertlog::thisModulePath ();
  return path.empty () ? SELFREG_E_CLASS : alertlog::registerInProcess (path);
}

extern "C" ALERTLOG_API HRESULT STDAPICALLTYPE
DllUnregisterServer ()
{
  return alertlog::unregisterInProcess ();
}
