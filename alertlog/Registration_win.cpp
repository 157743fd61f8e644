#include "Registration_win.h"

#include "ComOwners.h"
#include "IAlertLog.h"
#include "Settings.h"
#include "WindowsOwners.h"

#include <olectl.h>
#include <oleauto.h>

namespace
{
#define WIDE_(text) L##text
#define WIDE(text) WIDE_ (text)
  const wchar_t CLASS_KEY[] = L"CLSID\\" WIDE (ALERTLOG_CLSID_TEXT);
  const wchar_t IN_PROCESS_KEY[] = L"CLSID\\" WIDE (ALERTLOG_CLSID_TEXT) L"\\InprocServer32";
  const wchar_t LOCAL_SERVER_KEY[] = L"CLSID\\" WIDE (ALERTLOG_CLSID_TEXT) L"\\LocalServer32";
  // The executable's own settings; COM starts it with the environment of
  // whichever client came first, so they cannot come from there.
  const wchar_t LOG_FILE_VALUE[] = L"LogFile";
  const wchar_t SYNC_VALUE[] = L"Sync";

  bool
  set_value (HKEY key, const wchar_t *name, const std::wstring &value)
  {
    const DWORD bytes = static_cast<DWORD> ((value.size () + 1) * sizeof (wchar_t));
    return RegSetValueExW (key, name, 0, REG_SZ, reinterpret_cast<const BYTE *> (value.c_str ()), bytes)
           == ERROR_SUCCESS;
  }

  bool
  gone (LONG rc)
  {
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }

  /// @a key with its values and subkeys, then the class key if nothing else is left in it.
  HRESULT
  remove_form (const wchar_t *key)
  {
    if (!gone (RegDeleteTreeW (HKEY_CLASSES_ROOT, key)))
      return SELFREG_E_CLASS;
    // Fails, and must, while the other form's key is still there.
    RegDeleteKeyW (HKEY_CLASSES_ROOT, CLASS_KEY);
    return S_OK;
  }

  /// @a key = @a server, with one named value; the other form's key removed.
  HRESULT
  write_form (const wchar_t *key, const wchar_t *other, const std::wstring &server, const wchar_t *name,
              const std::wstring &value)
  {
    if (!gone (RegDeleteTreeW (HKEY_CLASSES_ROOT, other)))
      return SELFREG_E_CLASS;
    UniqueKey k;
    if (RegCreateKeyExW (HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, k.put (), nullptr)
        != ERROR_SUCCESS)
      return SELFREG_E_CLASS;
    const bool ok = set_value (k.get (), nullptr, server) && set_value (k.get (), name, value);
    return ok ? S_OK : SELFREG_E_CLASS;
  }
}

namespace alertlog
{
  void
  pinModule (HINSTANCE instance)
  {
    HMODULE pinned = nullptr;
    GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                        reinterpret_cast<LPCWSTR> (instance), &pinned);
  }

  std::wstring
  thisModulePath ()
  {
    HMODULE module = nullptr;
    GetModuleHandleExW (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                        reinterpret_cast<LPCWSTR> (&thisModulePath), &module);
    std::wstring path (MAX_PATH, L'\0');
    for (;;)
      {
        const DWORD n = GetModuleFileNameW (module, &path[0], static_cast<DWORD> (path.size ()));
        if (n == 0)
          return std::wstring ();
        if (n < path.size ())
          {
            path.resize (n);
            return path;
          }
        path.resize (path.size () * 2);
      }
  }

  HRESULT
  registerInProcess (const std::wstring &dll)
  {
    return write_form (IN_PROCESS_KEY, LOCAL_SERVER_KEY, dll, L"ThreadingModel", L"Both");
  }

  HRESULT
  unregisterInProcess ()
  {
    return remove_form (IN_PROCESS_KEY);
  }

  HRESULT
  registerLocalServer (const std::wstring &exe, const LocalSettings &settings)
  {
    // The type library is the executable's resource 1; registered, it is let go.
    HRESULT hr = LoadTypeLibEx (exe.c_str (), REGKIND_REGISTER, ComPtr<ITypeLib> ().put ());
    if (FAILED (hr))
      return hr;
    // Quoted: the path may hold spaces, and COM adds -Embedding after it.
    // ServerExecutable names it unambiguously (and lets an installer find it).
    hr = write_form (LOCAL_SERVER_KEY, IN_PROCESS_KEY, L"\"" + exe + L"\"", L"ServerExecutable", exe);
    if (FAILED (hr))
      return hr;
    // Settings rewritten in place, value by value: a running server follows
    // them, and must never see them missing in between.
    UniqueKey k;
    if (RegCreateKeyExW (HKEY_LOCAL_MACHINE, SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, k.put (), nullptr)
        != ERROR_SUCCESS)
      return SELFREG_E_CLASS;
    const DWORD sync = settings.sync ? 1 : 0;
    const bool ok = (settings.logFile.empty () ? gone (RegDeleteValueW (k.get (), LOG_FILE_VALUE))
                                               : set_value (k.get (), LOG_FILE_VALUE, settings.logFile))
                    && RegSetValueExW (k.get (), SYNC_VALUE, 0, REG_DWORD, reinterpret_cast<const BYTE *> (&sync),
                                       sizeof sync)
                         == ERROR_SUCCESS;
    return ok ? S_OK : SELFREG_E_CLASS;
  }

  HRESULT
  unregisterLocalServer ()
  {
    // Asked to remove a type library that is not there, Wine says E_INVALIDARG.
    bool registered = false;
    {
      UniqueKey library;
      registered = RegOpenKeyExW (HKEY_CLASSES_ROOT, L"TypeLib\\" WIDE (ALERTLOG_LIBID_TEXT) L"\\1.0", 0,
                                  KEY_READ, library.put ())
                   == ERROR_SUCCESS;
    }
    if (registered)
      {
        const HRESULT types = UnRegisterTypeLib (LIBID_AlertLog, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
        if (FAILED (types))
          return types;
      }
    if (!gone (RegDeleteTreeW (HKEY_LOCAL_MACHINE, SETTINGS_KEY)))
      return SELFREG_E_CLASS;
    RegDeleteKeyW (HKEY_LOCAL_MACHINE, PRODUCT_KEY);
    return remove_form (LOCAL_SERVER_KEY);
  }

  const wchar_t *
  classKey ()
  {
    return CLASS_KEY;
  }

  bool
  isLocalServer (const std::wstring &exe)
  {
    wchar_t text[MAX_PATH * 2] = L"";
    DWORD bytes = sizeof text;
    return RegGetValueW (HKEY_CLASSES_ROOT, LOCAL_SERVER_KEY, L"ServerExecutable", RRF_RT_REG_SZ, nullptr, text, &bytes)
             == ERROR_SUCCESS
           && _wcsicmp (text, exe.c_str ()) == 0;
  }

  LocalSettings
  registeredSettings ()
  {
    LocalSettings settings;
    DWORD sync = 0, size = sizeof sync;
    if (RegGetValueW (HKEY_LOCAL_MACHINE, SETTINGS_KEY, SYNC_VALUE, RRF_RT_REG_DWORD, nullptr, &sync, &size)
        == ERROR_SUCCESS)
      settings.sync = sync != 0;
    const DWORD types = RRF_RT_REG_SZ;  // REG_EXPAND_SZ too, expanded
    DWORD bytes = 0;
    if (RegGetValueW (HKEY_LOCAL_MACHINE, SETTINGS_KEY, LOG_FILE_VALUE, types, nullptr, nullptr, &bytes)
        != ERROR_SUCCESS)
      return settings;
    std::wstring value (bytes / sizeof (wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD> (value.size () * sizeof (wchar_t));
    if (RegGetValueW (HKEY_LOCAL_MACHINE, SETTINGS_KEY, LOG_FILE_VALUE, types, nullptr, &value[0], &bytes)
        == ERROR_SUCCESS)
      {
        value.resize (wcslen (value.c_str ()));
        settings.logFile = value;
      }
    return settings;
  }
}
