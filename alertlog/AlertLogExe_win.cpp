// The alert log server out of process: AlertLog.exe, a COM local server.
//
//   AlertLog.exe /RegServer [/LogFile PATH] [/Sync]   register this form
//   AlertLog.exe /UnregServer                         remove it
//   AlertLog.exe -Embedding                           serve (COM starts it so)
//
// One process serves every client of the machine and writes the one log:
// PATH as registered, else alertlog.jsonl beside the executable, and what
// it has to say about it into the log's path with .errors added. It exits a
// few seconds after its last object and lock are gone; the linger spares a
// host that creates an instance per alert a new process each time. It
// follows its registration while it runs: new settings take effect at the
// next alert, and once the class is no longer its own (/UnregServer, or the
// DLL registered instead) it takes no new clients and ends when idle.
#include "Version.h"
#include "ComOwners.h"
#include "Registration_win.h"
#include "ScopedApartment.h"
#include "Server.h"
#include "Utf.h"
#include "WindowsOwners.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

COMEH_VERSION_MARK;

namespace
{
  const std::chrono::seconds LINGER (3), GRACE (1);

  /// The log as registered, else alertlog.jsonl beside the executable.
  std::wstring
  log_path (const alertlog::LocalSettings &registered)
  {
    if (!registered.logFile.empty ())
      return registered.logFile;
    std::wstring path = alertlog::thisModulePath ();
    path.erase (path.find_last_of (L"\\/") + 1);
    return path + alertlog::DEFAULT_FILE_NAME_W;
  }

  alertlog::Settings
  log_settings ()
  {
    const alertlog::LocalSettings registered = alertlog::registeredSettings ();
    alertlog::Settings settings;
    const std::wstring path = log_path (registered);
    settings.path = utf8 (path.c_str ());
    settings.sync = registered.sync;
    // COM starts the server without a console (and with no standard error to
    // reopen): what it has to say about its log goes beside the log, or, where
    // that volume refuses it (full, gone), into the temporary folder.
    const auto open = [] (const std::wstring &place) {
      std::FILE *file = _wfopen (place.c_str (), L"a");
      if (file != nullptr)
        setvbuf (file, nullptr, _IONBF, 0);
      return file;
    };
    const std::wstring errors = path + L".errors";
    settings.diagnostics = alertlog::FallbackDiagnostics::use (std::make_shared<alertlog::FallbackDiagnostics> (
      open (errors), utf8 (errors.c_str ()), [open] {
        wchar_t temp[MAX_PATH + 1] = L"";
        GetTempPathW (MAX_PATH + 1, temp);
        return open (std::wstring (temp) + L"AlertLog.errors");
      }));
    return settings;
  }

  std::mutex use_lock;
  std::condition_variable use_changed;

  /// Each object and lock holds the process as COM counts it too: the
  /// count's last release suspends the class, so that a client coming as
  /// the server ends is sent to a new one (COM's race-free shutdown).
  void
  use_watcher (int change)
  {
    if (change > 0)
      CoAddRefServerProcess ();
    else
      CoReleaseServerProcess ();
    std::lock_guard<std::mutex> guard (use_lock);
    use_changed.notify_all ();
  }

  /// An interface of @a object marshalled for as long as this lives: its
  /// stub, and the interface's RPC registration with it, stay.
  class Marshalled
  {
  public:
    Marshalled (IUnknown *object, REFIID iid)
    {
      if (object != nullptr && SUCCEEDED (CreateStreamOnHGlobal (nullptr, TRUE, this->stream_.put ()))
          && FAILED (CoMarshalInterface (this->stream_.get (), iid, object, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG)))
        this->stream_.reset ();
    }
    Marshalled (const Marshalled &) = delete;
    Marshalled &operator= (const Marshalled &) = delete;
    ~Marshalled ()
    {
      if (!this->stream_)
        return;
      LARGE_INTEGER start{};
      this->stream_->Seek (start, STREAM_SEEK_SET, nullptr);
      CoReleaseMarshalData (this->stream_.get ());
    }
    bool held () const { return !!this->stream_; }

  private:
    ComPtr<IStream> stream_;
  };

  /// One object of our own, marshalled for the server's life. Its stub keeps
  /// IAlertLog's RPC interface registered: otherwise the release of each
  /// client's object unregisters it, and Wine, waiting there for calls to
  /// complete, now and then never returns (the client then hangs in its
  /// release). It also spares each alert that registration. The class
  /// object is held so too: an activation that reached it as the class was
  /// revoked finds its stub and is served (under Wine, where the count's
  /// last release does not keep such a client away, it failed 800706b5).
  class Keeper
  {
  public:
    Keeper () : object_ (made ().get (), IID_IAlertLog) { this->factory_.emplace (alertlog::classObject (), IID_IClassFactory); }
    /// What inUse() counts of its own.
    long uses () const { return alertlog::inUse () > 0 && this->object_.held () ? 1 : 0; }
    /// The class object's stub let go: no client reaches it any more.
    void disconnectFactory () { this->factory_.reset (); }

  private:
    static ComPtr<IUnknown>
    made ()
    {
      ComPtr<IUnknown> object;
      alertlog::classObject ()->CreateInstance (nullptr, IID_IUnknown, object.put_void ());
      return object;
    }

    std::optional<Marshalled> factory_;
    Marshalled object_;
  };

  std::atomic<bool> disowned{ false };  // the class is no longer this server's

  /// Signals its event when the server's settings or the class's form change.
  class RegistrationWatch
  {
  public:
    RegistrationWatch () : changed_ (CreateEventW (nullptr, FALSE, FALSE, nullptr)) {}
    RegistrationWatch (const RegistrationWatch &) = delete;
    RegistrationWatch &operator= (const RegistrationWatch &) = delete;

    HANDLE changed () const { return this->changed_.get (); }

    /// Asks for the next change. A key that was removed is opened again by
    /// its name, when it is there again. Call it from the thread that waits:
    /// a request ends with the thread that made it.
    void
    arm ()
    {
      for (Watched &w : this->keys_)
        {
          if (w.key
              && RegNotifyChangeKeyValue (w.key.get (), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                          this->changed_.get (), TRUE)
                   == ERROR_SUCCESS)
            continue;
          if (RegOpenKeyExW (w.root, w.name, 0, KEY_NOTIFY, w.key.put ()) == ERROR_SUCCESS)
            RegNotifyChangeKeyValue (w.key.get (), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                     this->changed_.get (), TRUE);
        }
    }

  private:
    struct Watched
    {
      HKEY root;
      const wchar_t *name;
      UniqueKey key;
    };
    const UniqueHandle changed_;
    Watched keys_[2] = { { HKEY_LOCAL_MACHINE, alertlog::PRODUCT_KEY, UniqueKey () },
                         { HKEY_CLASSES_ROOT, alertlog::classKey (), UniqueKey () } };
  };

  /// Until @a stop is signalled: the log follows the registered settings, and
  /// the server is told when the class is no longer its own.
  void
  follow_registration (HANDLE stop)
  {
    const std::wstring exe = alertlog::thisModulePath ();
    alertlog::LocalSettings now = alertlog::registeredSettings ();
    RegistrationWatch watch;
    watch.arm ();
    const HANDLE events[] = { watch.changed (), stop };
    // Checked once before the first change too: COM may start a server for
    // an activation that raced with the unregistration.
    for (bool first = true;; first = false)
      {
        if (!first)
          {
            if (watch.changed () == nullptr || WaitForMultipleObjects (2, events, FALSE, INFINITE) != WAIT_OBJECT_0)
              return;
            // A registration writes a few values; take them once it is done.
            Sleep (200);
            watch.arm ();
          }
        if (!alertlog::isLocalServer (exe))
          {
            std::lock_guard<std::mutex> guard (use_lock);
            disowned = true;
            use_changed.notify_all ();
            return;
          }
        const alertlog::LocalSettings registered = alertlog::registeredSettings ();
        if (!(registered == now))
          {
            now = registered;
            alertlog::reopenLog (log_settings ());
          }
      }
  }

  int
  serve ()
  {
    const ScopedApartment mta (COINIT_MULTITHREADED);
    if (!mta.joined ())
      {
        std::fprintf (stderr, "AlertLog: CoInitializeEx failed: 0x%08lx\n", static_cast<unsigned long> (mta.result ()));
        return 1;
      }
    alertlog::useSettings (log_settings ());
    Keeper keeper;
    const long own = keeper.uses ();
    // The clients' objects and locks from here, and the server's own hold
    // while it lingers (the keeper's object is not counted).
    alertlog::watchUse (&use_watcher);
    CoAddRefServerProcess ();
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject (CLSID_AlertLog, alertlog::classObject (), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    if (SUCCEEDED (hr))
      hr = CoResumeClassObjects ();
    if (FAILED (hr))
      {
        std::fprintf (stderr, "AlertLog: CoRegisterClassObject failed: 0x%08lx\n", static_cast<unsigned long> (hr));
        return 1;
      }
    const UniqueHandle stop (CreateEventW (nullptr, TRUE, FALSE, nullptr));
    std::thread follower (follow_registration, stop.get ());
    std::unique_lock<std::mutex> lock (use_lock);
    const auto idle = [own] { return alertlog::inUse () == own; };
    // Serve until idle for the linger, or, once disowned, until idle. The
    // server's hold released last: a client that came meanwhile holds the
    // process, and it serves on; else the class is suspended as the count
    // reaches 0 and every later client goes to a new server.
    for (;;)
      {
        use_changed.wait (lock, [&] { return idle () || disowned; });
        if (!disowned && use_changed.wait_for (lock, LINGER, [&] { return !idle () || disowned; }))
          continue;
        if (CoReleaseServerProcess () == 0 || disowned)
          break;
        CoAddRefServerProcess ();
      }
    lock.unlock ();
    CoRevokeClassObject (cookie);
    SetEvent (stop.get ());
    follower.join ();
    // Objects made just before the class went away are served to their end,
    // and so is a client that found the class just before: its activation
    // reaches the class object's stub, which the keeper holds, within the
    // grace.
    lock.lock ();
    if (!disowned)
      do
        use_changed.wait (lock, idle);
      while (use_changed.wait_for (lock, GRACE, [&] { return !idle (); }));
    else
      {
        // No client may come any more, not even one that holds the class
        // object already. One whose activation raced with the revocation may
        // leave an object that nobody releases (Wine never collects it):
        // once no call has been in flight for the linger, end.
        lock.unlock ();
        keeper.disconnectFactory ();
        lock.lock ();
        while (!use_changed.wait_for (lock, LINGER, idle) && alertlog::callsInFlight () > 0)
          ;
      }
    lock.unlock ();
    alertlog::watchUse (nullptr);  // the keeper's object goes uncounted, as it came
    return 0;
  }

  int
  usage ()
  {
    std::fprintf (stderr, "usage: AlertLog.exe /RegServer [/LogFile PATH] [/Sync] | /UnregServer | -Embedding\n");
    return 2;
  }

  /// "/Name" or "-Name", any case.
  bool
  is (const wchar_t *arg, const wchar_t *name)
  {
    return (arg[0] == L'/' || arg[0] == L'-') && _wcsicmp (arg + 1, name) == 0;
  }

  int
  report (const char *what, HRESULT hr)
  {
    if (SUCCEEDED (hr))
      return 0;
    std::fprintf (stderr, "AlertLog: %s failed: 0x%08lx\n", what, static_cast<unsigned long> (hr));
    return 1;
  }
}

int
wmain (int argc, wchar_t **argv)
{
  if (argc == 2 && (is (argv[1], L"Embedding") || is (argv[1], L"Automation")))
    return serve ();
  if (argc == 2 && is (argv[1], L"UnregServer"))
    return report ("unregistering", alertlog::unregisterLocalServer ());
  if (argc < 2 || !is (argv[1], L"RegServer"))
    return usage ();
  alertlog::LocalSettings settings;
  for (int i = 2; i < argc; ++i)
    if (is (argv[i], L"LogFile") && i + 1 < argc && argv[i + 1][0] != L'\0')
      {
        // The server runs in another folder than this command.
        wchar_t full[MAX_PATH];
        const DWORD n = GetFullPathNameW (argv[++i], MAX_PATH, full, nullptr);
        if (n == 0 || n >= MAX_PATH)
          return usage ();
        settings.logFile = full;
      }
    else if (is (argv[i], L"Sync"))
      settings.sync = true;
    else
      return usage ();
  const std::wstring exe = alertlog::thisModulePath ();
  if (exe.empty ())
    return report ("finding the executable", HRESULT_FROM_WIN32 (GetLastError ()));
  return report ("registering", alertlog::registerLocalServer (exe, settings));
}
