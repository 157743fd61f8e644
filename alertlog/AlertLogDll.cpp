// The alert log server in process: the DLL's entry points.
//
// ALERTLOG_FILE names the log (default: alertlog.jsonl in the working
// directory), ALERTLOG_SYNC=1 makes each line durable; both are read once.
#include "Server.h"
#include "Utf.h"

#include <cstdlib>
#include <cstring>

#if defined (_WIN32)
#  include "Registration.h"
#  include <olectl.h>
#  include <windows.h>
#endif

// Windows exports the entry points through AlertLog.def: the SDK headers
// already declare them, without dllexport.
#if defined (_WIN32)
#  define ALERTLOG_API
#else
#  define ALERTLOG_API __attribute__ ((visibility ("default")))
#endif

/// The host's environment: ALERTLOG_FILE (UTF-8; on Windows the wide
/// environment), ALERTLOG_SYNC=1.
alertlog::Settings
alertlog::logSettings ()
{
  Settings s;
#if defined (_WIN32)
  const wchar_t *path = _wgetenv (L"ALERTLOG_FILE");
  if (path != nullptr && *path != L'\0')
    s.path = utf8 (path);
#else
  const char *path = std::getenv ("ALERTLOG_FILE");
  if (path != nullptr && *path != '\0')
    s.path = path;
#endif
  const char *sync = std::getenv ("ALERTLOG_SYNC");
  s.sync = sync != nullptr && std::strcmp (sync, "1") == 0;
  return s;
}

extern "C" ALERTLOG_API HRESULT STDAPICALLTYPE
DllGetClassObject (REFCLSID clsid, REFIID riid, LPVOID *ppv)
{
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID (clsid, CLSID_AlertLog))
    return CLASS_E_CLASSNOTAVAILABLE;
  return alertlog::classObject ()->QueryInterface (riid, ppv);
}

extern "C" ALERTLOG_API HRESULT STDAPICALLTYPE
DllCanUnloadNow ()
{
  return alertlog::inUse () == 0 ? S_OK : S_FALSE;
}

#if defined (_WIN32)
/// Stays loaded from its first load to the end of the process. COM unloads
/// in-process servers whenever the last apartment of a process closes (for a
/// host outside COM: after every alert), and the static threads runtime linked
/// in takes a TLS index at every load that it never gives back: after about a
/// thousand loads the process runs out of them.
extern "C" BOOL WINAPI
DllMain (HINSTANCE instance, DWORD reason, LPVOID)
{
  if (reason == DLL_PROCESS_ATTACH)
    {
      HMODULE pinned = nullptr;
      GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR> (instance), &pinned);
    }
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
#endif
