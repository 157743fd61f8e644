// The alert log server's objects: IAlertLog::LogAlert appends each alert to
// the log as one JSON line, with the operating system before it returns (so
// an alert it accepted survives the death of the process), or on disk when
// the settings ask for it.
#include "Server.h"

#include "AlertLine.h"
#include "ComObjects.h"
#include "LogFile.h"
#include "Utf.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace
{
  std::atomic<long> live_objects{ 0 };
  std::atomic<long> in_use{ 0 };
  std::atomic<long> calls{ 0 };
  std::atomic<void (*) (int)> use_watcher{ nullptr };

  void
  use_more ()
  {
    ++in_use;
    if (void (*const watcher) (int) = use_watcher.load ())
      watcher (1);
  }

  void
  use_less ()
  {
    --in_use;
    if (void (*const watcher) (int) = use_watcher.load ())
      watcher (-1);
  }

  /// A BSTR as UTF-8 (the platform replaces what is not valid UTF-16); a
  /// null BSTR reads as empty.
  std::string
  text (BSTR s)
  {
    return utf8 (s, SysStringLen (s));
  }

  /// This process's lines: its writer id and the number of the last line.
  struct Lines
  {
    const std::uint64_t writer = alertlog::newWriter ();
    std::atomic<std::uint64_t> last{ 0 };

    alertlog::Origin next () { return { this->writer, ++this->last }; }
  };

  Lines &
  lines ()
  {
    static Lines all;
    return all;
  }

  /// The process's log file, opened at the first alert; a local server
  /// replaces it when its registration changes.
  std::shared_ptr<alertlog::LogFile> current_log;
  std::mutex opening;
  alertlog::Settings given;  // under opening, until the log opens with them

  std::shared_ptr<alertlog::LogFile>
  log_file ()
  {
    std::shared_ptr<alertlog::LogFile> file = std::atomic_load (&current_log);
    if (file != nullptr)
      return file;
    std::lock_guard<std::mutex> guard (opening);
    file = std::atomic_load (&current_log);
    if (file == nullptr)
      {
        file = std::make_shared<alertlog::LogFile> (given);
        std::atomic_store (&current_log, file);
      }
    return file;
  }

  class AlertLog final : public AlertLogServant<AlertLog>
  {
  public:
    AlertLog ()
    {
      ++live_objects;
      use_more ();
    }

    HRESULT
    logAlert (const AlertArguments &call)
    {
      const struct InFlight
      {
        InFlight () { ++calls; }
        ~InFlight () { --calls; }
      } in_flight;
      try
        {
          alertlog::Alert alert;
#define ALERT_VALUE(Name, Column, Low, High, Place, Interface) alert.Name = call.Name;
#define ALERT_TEXT(Name, Column, Place, Interface) alert.Name = text (call.Name);
#include "AlertFields.def"
          const alertlog::Written written
            = log_file ()->append (alertlog::alertLine (alert, std::chrono::system_clock::now (), lines ().next ()));
          // Not yet in the file (kept, and reported on stderr) or not made durable.
          return written == alertlog::Written::Now ? S_OK : E_FAIL;
        }
      catch (const std::bad_alloc &)
        {
          return E_OUTOFMEMORY;
        }
    }

  private:
    ~AlertLog () override
    {
      if (--live_objects == 0)
        log_file ()->retry ();
      use_less ();
    }
  };

  /// The one class object; it lives as long as the library.
  class Factory final : public StaticFactory
  {
  public:
    HRESULT STDMETHODCALLTYPE
    CreateInstance (IUnknown *outer, REFIID riid, void **ppv) override
    {
      return create<AlertLog> (outer, riid, ppv);
    }

    /// Locks keep the server in use, as its objects do.
    HRESULT STDMETHODCALLTYPE
    LockServer (BOOL lock) override
    {
      if (lock)
        use_more ();
      else
        use_less ();
      return S_OK;
    }
  };

  Factory factory;
}

namespace alertlog
{
  IClassFactory *
  classObject ()
  {
    return &factory;
  }

  long
  inUse ()
  {
    return in_use;
  }

  void
  watchUse (void (*watcher) (int))
  {
    use_watcher = watcher;
  }

  long
  callsInFlight ()
  {
    return calls;
  }

  void
  useSettings (Settings settings)
  {
    std::lock_guard<std::mutex> guard (opening);
    given = std::move (settings);
    given.diagnostics = namingRelease (std::move (given.diagnostics));
  }

  void
  reopenLog (Settings settings)
  {
    std::lock_guard<std::mutex> guard (opening);
    given = std::move (settings);
    given.diagnostics = namingRelease (std::move (given.diagnostics));
    if (std::atomic_load (&current_log) != nullptr)
      std::atomic_store (&current_log, std::make_shared<LogFile> (given));
  }
}

