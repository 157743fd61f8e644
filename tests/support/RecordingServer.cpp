/*
 * Plays an alert log COM server whose answers a test sets through behaviour and whose calls it
 * reads back. A creation request reaches Factory, which makes an Instance; logAlert on that object
 * stores its arguments in the server, under lock_. Both classes hold plain references to the
 * server, so it must outlive them.
 */
#include "RecordingServer.h"

namespace
{
  class Instance final : public AlertLogServant<Instance>
  {
  public:
    explicit Instance (RecordingServer &server) : server_ (server) { server.born (); }

    HRESULT STDMETHODCALLTYPE
    QueryInterface (REFIID riid, void **ppv) override
    {
      if (ppv != nullptr && IsEqualGUID (riid, IID_IAlertLog))
        {
          *ppv = nullptr;
          if (this->server_.behaviour.queryNull)
            return S_OK;
          if (this->server_.behaviour.queryFalse)
            {
              // S_FALSE is a success code, so the pointer carries a counted reference that the
              // caller has to release.
              this->AddRef ();
              *ppv = static_cast<IAlertLog *> (this);
              return S_FALSE;
            }
          if (!this->server_.behaviour.offersAlertLog)
            return E_NOINTERFACE;
        }
      return AlertLogObject::QueryInterface (riid, ppv);
    }

    HRESULT
    logAlert (const AlertArguments &a)
    {
      // A null BSTR is recorded as no value, distinct from an empty string.
      auto text = [] (BSTR s) { return s ? std::optional<std::u16string> (u16 (s)) : std::nullopt; };
      this->server_.record ({ a.shortValue, a.longValue, text (a.thirdText), text (a.listText),
                              text (a.secondText), text (a.firstText), platform::apartmentSeen () });
      // Runs after record has dropped the lock, so the hook can use calls () without deadlock.
      if (this->server_.behaviour.duringCall)
        this->server_.behaviour.duringCall ();
      return this->server_.behaviour.logResult;
    }

  private:
    ~Instance () override { this->server_.died (); }

    RecordingServer &server_;
  };
}

class RecordingServer::Factory final : public StaticFactory
{
public:
  explicit Factory (RecordingServer &server) : server_ (server) {}

  HRESULT STDMETHODCALLTYPE
  CreateInstance (IUnknown *outer, REFIID riid, void **ppv) override
  {
    const HRESULT may = may_create (outer, ppv);
    if (may != S_OK)
      return may;
    const Behaviour &b = this->server_.behaviour;
    if (b.createNull)
      return b.create;
    const HRESULT hr = hand_out (new Instance (this->server_), riid, ppv);
    if (hr != S_OK)
      return hr;
    // With create at E_FAIL the new object is released and *ppv nulled; S_FALSE is no failure, so
    // the caller gets the object along with S_FALSE.
    if (FAILED (b.create))
      {
        static_cast<IUnknown *> (*ppv)->Release ();
        *ppv = nullptr;
      }
    return b.create;
  }

private:
  RecordingServer &server_;
};

IClassFactory *
RecordingServer::factory ()
{
  if (!this->factory_)
    this->factory_ = std::make_shared<Factory> (*this);
  return this->factory_.get ();
}

std::vector<Call>
RecordingServer::calls () const
{
  std::lock_guard<std::mutex> guard (this->lock_);
  return this->calls_;
}

void
RecordingServer::forget ()
{
  std::lock_guard<std::mutex> guard (this->lock_);
  this->calls_.clear ();
}

void
RecordingServer::died ()
{
  const platform::ApartmentState now = platform::apartmentSeen ();
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    this->lastEnd_ = now;
  }
  --this->live_;
}

platform::ApartmentState
RecordingServer::lastEnd () const
{
  std::lock_guard<std::mutex> guard (this->lock_);
  return this->lastEnd_;
}

void
RecordingServer::record (Call call)
{
  std::lock_guard<std::mutex> guard (this->lock_);
  this->calls_.push_back (std::move (call));
}

ClassRegistration::ClassRegistration (REFCLSID clsid, IUnknown *object)
{
  const CLSID id = clsid;
  this->thread_ = std::thread ([this, id, object] {
    CoInitializeEx (nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject (id, object, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    std::unique_lock<std::mutex> guard (this->lock_);
    this->result_ = hr;
    this->registered_ = true;
    this->changed_.notify_all ();
    // Waiting gives up the lock, which lets the constructor return, and keeps this thread in COM
    // until the destructor sets stop_; the thread that registered then revokes.
    this->changed_.wait (guard, [this] { return this->stop_; });
    if (SUCCEEDED (hr))
      CoRevokeClassObject (cookie);
    CoUninitialize ();
  });
  std::unique_lock<std::mutex> guard (this->lock_);
  // The predicate covers a notification sent before this wait begins; result_ is set by then, even
  // when registering failed.
  this->changed_.wait (guard, [this] { return this->registered_; });
}

ClassRegistration::~ClassRegistration ()
{
  {
    std::lock_guard<std::mutex> guard (this->lock_);
    this->stop_ = true;
    this->changed_.notify_all ();
  }
  this->thread_.join ();
}

std::u16string
u16 (BSTR s)
{
  // The length comes from the BSTR itself, not from a terminator: a, NUL, b gives three units, not
  // one.
  return std::u16string (reinterpret_cast<const char16_t *> (s), SysStringLen (s));
}
