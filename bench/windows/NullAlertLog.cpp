// A do-nothing alert log server in process, for the whole alert's floor: the
// runner, the module and COM as with AlertLog.dll, and a LogAlert that returns.
// Registered and pinned as AlertLog.dll is.
#include "NullServer.h"
#include "Registration_win.h"

#include <olectl.h>
#include <windows.h>

namespace
{
  NullFactory factory;
}

extern "C" BOOL WINAPI
DllMain (HINSTANCE instance, DWORD reason, LPVOID)
{
  // No reload per alert on threads outside COM.
  if (reason == DLL_PROCESS_ATTACH)
    alertlog::pinModule (instance);
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE
DllGetClassObject (REFCLSID clsid, REFIID riid, LPVOID *ppv)
{
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID (clsid, CLSID_AlertLog))
    return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface (riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE
DllCanUnloadNow ()
{
  return S_FALSE;
}

extern "C" HRESULT STDAPICALLTYPE
DllRegisterServer ()
{
  const std::wstring path = alertlog::thisModulePath ();
  return path.empty () ? SELFREG_E_CLASS : alertlog::registerInProcess (path);
}

extern "C" HRESULT STDAPICALLTYPE
DllUnregisterServer ()
{
  return alertlog::unregisterInProcess ();
}
