// -*- C++ -*-
// The alert log server's registry entries (Windows). The class has one form
// at a time: registering the DLL takes away the executable's LocalServer32,
// and the other way round; unregistering a form removes only its own keys.
#ifndef ALERTLOG_REGISTRATION_WIN_H
#define ALERTLOG_REGISTRATION_WIN_H

#include <windows.h>

#include <cwchar>
#include <string>

namespace alertlog
{
  /// The executable's log where none is registered, beside it.
  constexpr const wchar_t DEFAULT_FILE_NAME_W[] = L"alertlog.jsonl";

  /// The executable's settings under HKEY_LOCAL_MACHINE (values LogFile, Sync),
  /// in the product's own key.
#define ALERTLOG_PRODUCT_KEY L"SOFTWARE\\COMEventHandler"
  constexpr const wchar_t PRODUCT_KEY[] = ALERTLOG_PRODUCT_KEY;
  constexpr const wchar_t SETTINGS_KEY[] = ALERTLOG_PRODUCT_KEY L"\\AlertLog";

  /// The path of the module (DLL or executable) that holds this code.
  std::wstring thisModulePath ();

  /// Keeps the DLL @a instance loaded to the end of the process (from its DllMain).
  void pinModule (HINSTANCE instance);

  /// InprocServer32 = @a dll, ThreadingModel Both.
  HRESULT registerInProcess (const std::wstring &dll);
  HRESULT unregisterInProcess ();

  /// The local server's own settings.
  struct LocalSettings
  {
    std::wstring logFile;  ///< empty: alertlog.jsonl beside the executable
    bool sync = false;     ///< each line durable on disk before LogAlert returns
  };

  /// LocalServer32 = @a exe, its type library (the marshaller of IAlertLog)
  /// and its settings.
  HRESULT registerLocalServer (const std::wstring &exe, const LocalSettings &settings);
  HRESULT unregisterLocalServer ();

  /// CLSID\{the class}, under HKEY_CLASSES_ROOT.
  const wchar_t *classKey ();

  /// Whether the class's server is @a exe (the local server form, that file).
  bool isLocalServer (const std::wstring &exe);

  LocalSettings registeredSettings ();

  inline bool
  operator== (const LocalSettings &a, const LocalSettings &b)
  {
    return a.sync == b.sync && _wcsicmp (a.logFile.c_str (), b.logFile.c_str ()) == 0;
  }
}

#endif /* ALERTLOG_REGISTRATION_WIN_H */
