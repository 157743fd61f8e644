// The alert log server's objects: IAlertLog::LogAlert appends each alert to
// the log as one JSON line, with the operating system before it returns (so
// an alert it accepted survives the death of the process), or on disk when
// the settings ask for it.
#include "Server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

namespace
{
  std::atomic<long> live_objects{ 0 };
  std::atomic<long> in_use{ 0 };
  void (*use_watcher) () = nullptr;

  void
  use_more ()
  {
    ++in_use;
    if (use_watcher != nullptr)
      use_watcher ();
  }

  void
  use_less ()
  {
    --in_use;
    if (use_watcher != nullptr)
      use_watcher ();
  }

  /// UTF-16 to UTF-8 through the platform (an unpaired surrogate becomes
  /// U+FFFD); a null BSTR reads as empty.
  std::string
  utf8 (BSTR text)
  {
    const int n = static_cast<int> (SysStringLen (text));
    if (n == 0)
      return std::string ();
    const int bytes = WideCharToMultiByte (CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
    std::string out (static_cast<size_t> (bytes), '\0');
    WideCharToMultiByte (CP_UTF8, 0, text, n, &out[0], bytes, nullptr, nullptr);
    return out;
  }

  /// UTC, to the millisecond: 2026-12-20T21:49:44.123Z
  std::string
  timestamp ()
  {
    const auto now = std::chrono::system_clock::now ();
    const std::time_t seconds = std::chrono::system_clock::to_time_t (now);
    const long ms = static_cast<long> (
      std::chrono::duration_cast<std::chrono::milliseconds> (now.time_since_epoch ()).count () % 1000);
    std::tm utc;
#if defined (_WIN32)
    gmtime_s (&utc, &seconds);
#else
    gmtime_r (&seconds, &utc);
#endif
    char text[64];
    std::snprintf (text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                   utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                   utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
  }

  /// @a text as a JSON string, as nlohmann::json writes it: quotes,
  /// backslashes and control characters escaped, so one alert is one line.
  void
  append_string (std::string &out, const std::string &text)
  {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char c : text)
      switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (static_cast<unsigned char> (c) < 0x20)
            {
              out += "\\u00";
              out += HEX[(c >> 4) & 0xF];
              out += HEX[c & 0xF];
            }
          else
            out += c;
        }
    out += '"';
  }

  /// One alert as one JSON line, newline included. The texts are valid UTF-8:
  /// the platform's conversion replaces what is not.
  std::string
  format_line (const std::string &time, long shortValue, long longValue,
               const std::string &firstText, const std::string &secondText,
               const std::string &thirdText, const std::string &listText)
  {
    std::string line;
    line.reserve (128 + firstText.size () + secondText.size () + thirdText.size () + listText.size ());
    line += "{\"time\":";
    append_string (line, time);
    line += ",\"shortValue\":" + std::to_string (shortValue);
    line += ",\"longValue\":" + std::to_string (longValue);
    line += ",\"firstText\":";
    append_string (line, firstText);
    line += ",\"secondText\":";
    append_string (line, secondText);
    line += ",\"thirdText\":";
    append_string (line, thirdText);
    line += ",\"listText\":";
    append_string (line, listText);
    line += "}\n";
    return line;
  }

  /// The one log file of the process, named once, at the first alert.
  alertlog::LogFile &
  log_file ()
  {
    static alertlog::LogFile file (alertlog::logSettings ());
    return file;
  }

  class AlertLog final : public IAlertLog
  {
  public:
    AlertLog ()
    {
      ++live_objects;
      use_more ();
    }
    AlertLog (const AlertLog &) = delete;
    AlertLog &operator= (const AlertLog &) = delete;

    HRESULT STDMETHODCALLTYPE
    QueryInterface (REFIID riid, void **ppv) override
    {
      if (ppv == nullptr)
        return E_POINTER;
      if (IsEqualGUID (riid, IID_IUnknown) || IsEqualGUID (riid, IID_IDispatch)
          || IsEqualGUID (riid, IID_IAlertLog))
        {
          *ppv = static_cast<IAlertLog *> (this);
          this->AddRef ();
          return S_OK;
        }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef () override { return ++this->refs_; }

    ULONG STDMETHODCALLTYPE
    Release () override
    {
      const ULONG left = --this->refs_;
      if (left == 0)
        delete this;
      return left;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR *, UINT, LCID, DISPID *) override
    {
      return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke (DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *,
                                      EXCEPINFO *, UINT *) override
    {
      return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE
    LogAlert (LONG shortValue, LONG longValue, BSTR thirdText, BSTR listText,
              BSTR secondText, BSTR firstText) override
    {
      try
        {
          const alertlog::Written written
            = log_file ().append (format_line (timestamp (), shortValue, longValue, utf8 (firstText),
                                               utf8 (secondText), utf8 (thirdText), utf8 (listText)));
          // Not yet in the file (kept, and reported on stderr) or not made durable.
          return written == alertlog::Written::Now ? S_OK : E_FAIL;
        }
      catch (const std::bad_alloc &)
        {
          return E_OUTOFMEMORY;
        }
    }

  private:
    ~AlertLog ()
    {
      if (--live_objects == 0)
        log_file ().retry ();
      use_less ();
    }

    std::atomic<ULONG> refs_{ 1 };
  };

  /// The one class object; it lives as long as the library.
  class Factory final : public IClassFactory
  {
  public:
    HRESULT STDMETHODCALLTYPE
    QueryInterface (REFIID riid, void **ppv) override
    {
      if (ppv == nullptr)
        return E_POINTER;
      if (IsEqualGUID (riid, IID_IUnknown) || IsEqualGUID (riid, IID_IClassFactory))
        {
          *ppv = static_cast<IClassFactory *> (this);
          return S_OK;
        }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef () override { return 2; }
    ULONG STDMETHODCALLTYPE Release () override { return 1; }

    HRESULT STDMETHODCALLTYPE
    CreateInstance (IUnknown *outer, REFIID riid, void **ppv) override
    {
      if (ppv == nullptr)
        return E_POINTER;
      *ppv = nullptr;
      if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
      AlertLog *object = new (std::nothrow) AlertLog;
      if (object == nullptr)
        return E_OUTOFMEMORY;
      const HRESULT hr = object->QueryInterface (riid, ppv);
      object->Release ();
      return hr;
    }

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
  watchUse (void (*watcher) ())
  {
    use_watcher = watcher;
  }
}

