#include "RecordingServer.h"

namespace
{
  class Instance final : public IAlertLog
  {
  public:
    explicit Instance (RecordingServer &server) : server_ (server) { server.born (); }
    Instance (const Instance &) = delete;
    Instance &operator= (const Instance &) = delete;

    HRESULT STDMETHODCALLTYPE
    QueryInterface (REFIID riid, void **ppv) override
    {
      if (ppv == nullptr)
        return E_POINTER;
      *ppv = nullptr;
      if (IsEqualGUID (riid, IID_IAlertLog))
        {
          if (this->server_.behaviour.queryNull)
            return S_OK;
          if (!this->server_.behaviour.offersAlertLog)
            return E_NOINTERFACE;
        }
      else if (!IsEqualGUID (riid, IID_IUnknown) && !IsEqualGUID (riid, IID_IDispatch))
        return E_NOINTERFACE;
      *ppv = static_cast<IAlertLog *> (this);
      this->AddRef ();
      return S_OK;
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
    LogAlert (LONG shortValue, LONG longValue, BSTR thirdText, BSTR listText, BSTR secondText,
              BSTR firstText) override
    {
      auto text = [] (BSTR s) { return s ? std::optional<std::u16string> (u16 (s)) : std::nullopt; };
      this->server_.record ({ shortValue, longValue, text (thirdText), text (listText),
                              text (secondText), text (firstText) });
      if (this->server_.behaviour.duringCall)
        this->server_.behaviour.duringCall ();
      return this->server_.behaviour.logResult;
    }

  private:
    ~Instance () { this->server_.died (); }

    RecordingServer &server_;
    std::atomic<ULONG> refs_{ 1 };
  };
}

class RecordingServer::Factory final : public IClassFactory
{
public:
  explicit Factory (RecordingServer &server) : server_ (server) {}

  HRESULT STDMETHODCALLTYPE
  QueryInterface (REFIID riid, void **ppv) override
  {
    if (ppv == nullptr)
      return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID (riid, IID_IUnknown) && !IsEqualGUID (riid, IID_IClassFactory))
      return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory *> (this);
    return S_OK;
  }
  // Owned by the server, which outlives every registration of it.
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
    const Behaviour &b = this->server_.behaviour;
    if (b.createNull)
      return b.create;
    Instance *object = new Instance (this->server_);
    const HRESULT hr = object->QueryInterface (riid, ppv);
    object->Release ();
    if (hr != S_OK)
      return hr;
    if (FAILED (b.create))
      {
        static_cast<IUnknown *> (*ppv)->Release ();
        *ppv = nullptr;
      }
    return b.create;
  }

  HRESULT STDMETHODCALLTYPE LockServer (BOOL) override { return S_OK; }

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
    this->changed_.wait (guard, [this] { return this->stop_; });
    if (SUCCEEDED (hr))
      CoRevokeClassObject (cookie);
    CoUninitialize ();
  });
  std::unique_lock<std::mutex> guard (this->lock_);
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
  return std::u16string (reinterpret_cast<const char16_t *> (s), SysStringLen (s));
}
