// A do-nothing alert log server in process, for the whole alert's floor: the
// runner, the module and COM as with AlertLog.dll, and a LogAlert that returns.
#include "NullServer.h"

#include <olectl.h>
#include <windows.h>

#include <string>

namespace
{
#define WIDE_(text) L##text
#define WIDE(text) WIDE_ (text)
  NullFactory factory;
  const wchar_t CLASS_KEY[] = L"CLSID\\" WIDE (ALERTLOG_CLSID_TEXT);

  std::wstring
  self ()
  {
    HMODULE module = nullptr;
    GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                        reinterpret_cast<LPCWSTR> (&self), &module);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW (module, path, MAX_PATH);
    return std::wstring (path, n);
  }
}

extern "C" BOOL WINAPI
DllMain (HINSTANCE instance, DWORD reason, LPVOID)
{
  // Stays loaded, as AlertLog.dll does: no reload per alert on threads outside COM.
  if (reason == DLL_PROCESS_ATTACH)
    {
      HMODULE pinned = nullptr;
      GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR> (instance), &pinned);
    }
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
  const std::wstring key = std::wstring (CLASS_KEY) + L"\\InprocServer32";
  const std::wstring path = self ();
  RegDeleteTreeW (HKEY_CLASSES_ROOT, (std::wstring (CLASS_KEY) + L"\\LocalServer32").c_str ());
  const bool ok = RegSetKeyValueW (HKEY_CLASSES_ROOT, key.c_str (), nullptr, REG_SZ, path.c_str (),
                                   static_cast<DWORD> ((path.size () + 1) * sizeof (wchar_t))) == ERROR_SUCCESS
                  && RegSetKeyValueW (HKEY_CLASSES_ROOT, key.c_str (), L"ThreadingModel", REG_SZ, L"Both",
                                      sizeof L"Both") == ERROR_SUCCESS;
  return ok ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT STDAPICALLTYPE
DllUnregisterServer ()
{
  RegDeleteTreeW (HKEY_CLASSES_ROOT, CLASS_KEY);
  return S_OK;
}
