/*
 * Lets the service manager start and stop the loading. serve () hands the process's main thread to
 * the dispatcher, which runs serviceMain () on another; that one reads the registry, turns the
 * settings into command-line options and calls the loading. A stop request arrives in control (),
 * which only raises a flag that the loading asks for. The exit status goes back both to the
 * service manager and through theStatus to serve ()'s caller.
 */
#include "LoaderService.h"
#include "Messages.h"
#include "Utf.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>

namespace store
{
  namespace
  {
    const wchar_t NAME[] = L"AlertLoader";
    const wchar_t KEY[] = L"SOFTWARE\\COMEventHandler\\AlertLoader";
    // The alert log server's own key: its LogFile is used when the loader's key has none.
    const wchar_t SERVER_KEY[] = L"SOFTWARE\\COMEventHandler\\AlertLog";

    // What the service manager's threads share with the loading.
    const Loading *theLoading = nullptr;
    int theStatus = 0;
    SERVICE_STATUS_HANDLE theHandle = nullptr;
    // Atomic because control () sets it on the dispatcher's thread while the loading reads it on
    // the service's.
    std::atomic<bool> stopping{ false };

    /// A text value of HKLM\@a key (environment variables in it expanded).
    bool
    text (const wchar_t *key, const wchar_t *name, std::wstring &out)
    {
      DWORD bytes = 0;
      if (RegGetValueW (HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return false;
      std::wstring w (bytes / sizeof (wchar_t) + 1, L'\0');
      if (RegGetValueW (HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, &w[0], &bytes) != ERROR_SUCCESS)
        return false;
      w.resize (std::wcslen (w.c_str ()));
      out = w;
      return !out.empty ();
    }

    bool
    number (const wchar_t *key, const wchar_t *name, DWORD &out)
    {
      DWORD bytes = sizeof out;
      return RegGetValueW (HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &out, &bytes) == ERROR_SUCCESS;
    }

    // Stop and shutdown are accepted only while running. A status of 2 is sent as the service's
    // specific code, with the Win32 code saying to look there; 0 is a plain success. The wait
    // hint, in milliseconds, goes only with the pending states.
    void
    report (DWORD state, int status = 0)
    {
      SERVICE_STATUS s{};
      s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      s.dwCurrentState = state;
      s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
      s.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
      s.dwServiceSpecificExitCode = static_cast<DWORD> (status);
      s.dwWaitHint = state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING ? 10000 : 0;
      SetServiceStatus (theHandle, &s);
    }

    DWORD WINAPI
    control (DWORD code, DWORD, void *, void *)
    {
      if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN)
        {
          // Only asks: the loading ends when it next checks the flag, and serviceMain () then
          // reports the stop. Until then the state is pending.
          stopping = true;
          report (SERVICE_STOP_PENDING);
        }
      return NO_ERROR;
    }

    /// What the service says goes to Messages of its key, else
    /// %ProgramData%\COMEventHandler\alert-loader.log: appended, never replaced.
    void
    messagesToTheirFile ()
    {
      std::wstring file;
      if (!text (KEY, L"Messages", file))
        {
          wchar_t data[MAX_PATH];
          const DWORD n = GetEnvironmentVariableW (L"ProgramData", data, MAX_PATH);
          // The call gives 0 when the variable is not set and the size needed when the buffer is
          // too small; in both cases data is not usable. The result of making the folder is not
          // looked at, since it fails when the folder exists.
          std::wstring folder = n > 0 && n < MAX_PATH ? std::wstring (data) : std::wstring (L"C:\\ProgramData");
          folder += L"\\COMEventHandler";
          CreateDirectoryW (folder.c_str (), nullptr);
          file = folder + L"\\alert-loader.log";
        }
      if (std::FILE *f = _wfopen (file.c_str (), L"a"))
        {
          // Unbuffered, so each message is handed to the system at once and is not lost in a
          // buffer if the process ends abruptly.
          std::setvbuf (f, nullptr, _IONBF, 0);
          messages () = f;
        }
    }

    // The order matters: report () needs the handle, so the handler is registered first, and the
    // messages get their file before the settings are read, so that a missing setting is told
    // there.
    void WINAPI
    serviceMain (DWORD, wchar_t **)
    {
      theHandle = RegisterServiceCtrlHandlerExW (NAME, control, nullptr);
      if (theHandle == nullptr)
        return;
      report (SERVICE_START_PENDING);
      messagesToTheirFile ();
      std::wstring connection, log;
      DWORD every = 0;
      if (!text (KEY, L"Connection", connection))
        {
          std::fputs ("alert-loader: no connection to the store: set Connection (a libpq connection string) in "
                      "HKLM\\SOFTWARE\\COMEventHandler\\AlertLoader\n",
                      store::messages ());
          report (SERVICE_STOPPED, 2);
          return;
        }
      if (!text (KEY, L"LogFile", log) && !text (SERVER_KEY, L"LogFile", log))
        {
          std::fputs ("alert-loader: no alert log to load: set LogFile in HKLM\\SOFTWARE\\COMEventHandler\\AlertLoader "
                      "(or the alert log server's in HKLM\\SOFTWARE\\COMEventHandler\\AlertLog)\n",
                      store::messages ());
          report (SERVICE_STOPPED, 2);
          return;
        }
      std::vector<std::string> args = { "--db", utf8 (connection.c_str ()), "--log", utf8 (log.c_str ()) };
      if (number (KEY, L"Every", every))
        args.insert (args.end (), { "--every", std::to_string (every) });
      std::fprintf (store::messages (), "alert-loader: the service loads %s\n", utf8 (log.c_str ()).c_str ());
      // Reported only once the settings are complete. From here a stop can arrive, and the lambda
      // below passes it on.
      report (SERVICE_RUNNING);
      theStatus = (*theLoading) (args, [] { return stopping.load (); });
      std::fprintf (store::messages (), "alert-loader: the service stops (%d)\n", theStatus);
      report (SERVICE_STOPPED, theStatus);
    }
  }

  // The dispatcher returns only once the service has stopped, so the pointer to the parameter
  // stays good while the loading runs and theStatus is set by then. It fails at once when the
  // process was not started by the service manager.
  int
  serve (Loading loading)
  {
    theLoading = &loading;
    SERVICE_TABLE_ENTRYW table[] = { { const_cast<wchar_t *> (NAME), serviceMain }, { nullptr, nullptr } };
    if (!StartServiceCtrlDispatcherW (table))
      {
        std::fputs ("alert-loader: --service is the service manager's (sc start AlertLoader)\n", store::messages ());
        return 1;
      }
    return theStatus;
  }
}
