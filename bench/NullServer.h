// An alert log server that does nothing, so that only the delivery is measured.
#ifndef BENCH_NULLSERVER_H
#define BENCH_NULLSERVER_H

#include "IAlertLog.h"
#include <atomic>

class NullAlertLog final : public IAlertLog
{
public:
  HRESULT STDMETHODCALLTYPE
  QueryInterface (REFIID riid, void **ppv) override
  {
    if (IsEqualGUID (riid, IID_IUnknown) || IsEqualGUID (riid, IID_IDispatch) || IsEqualGUID (riid, IID_IAlertLog))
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
  HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke (DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
  {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LogAlert (LONG, LONG, BSTR, BSTR, BSTR, BSTR) override { return S_OK; }

private:
  std::atomic<ULONG> refs_{ 1 };
};

class NullFactory final : public IClassFactory
{
public:
  HRESULT STDMETHODCALLTYPE
  QueryInterface (REFIID riid, void **ppv) override
  {
    if (IsEqualGUID (riid, IID_IUnknown) || IsEqualGUID (riid, IID_IClassFactory))
      {
        *ppv = static_cast<IClassFactory *> (this);
        return S_OK;
      }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Static lifetime: no shared count for the host threads to fight over.
  ULONG STDMETHODCALLTYPE AddRef () override { return 2; }
  ULONG STDMETHODCALLTYPE Release () override { return 1; }
  HRESULT STDMETHODCALLTYPE
  CreateInstance (IUnknown *outer, REFIID riid, void **ppv) override
  {
    *ppv = nullptr;
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    NullAlertLog *object = new NullAlertLog;
    const HRESULT hr = object->QueryInterface (riid, ppv);
    object->Release ();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer (BOOL) override { return S_OK; }
};

#endif /* BENCH_NULLSERVER_H */
