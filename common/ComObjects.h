// -*- C++ -*-
// The COM plumbing that the alert log server and our test and benchmark
// servers share: IAlertLog's IUnknown and IDispatch parts, and a class object.
#ifndef COMMON_COMOBJECTS_H
#define COMMON_COMOBJECTS_H

#include "AlertCall.h"
#include <atomic>
#include <new>
#include <utility>

/// IAlertLog's IUnknown and IDispatch parts, for one object per alert;
/// LogAlert is the server's (AlertLogServant below).
class AlertLogObject : public IAlertLog
{
public:
  AlertLogObject () = default;
  AlertLogObject (const AlertLogObject &) = delete;
  AlertLogObject &operator= (const AlertLogObject &) = delete;

  HRESULT STDMETHODCALLTYPE
  QueryInterface (REFIID riid, void **ppv) override
  {
    if (ppv == nullptr)
      return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID (riid, IID_IUnknown) && !IsEqualGUID (riid, IID_IDispatch) && !IsEqualGUID (riid, IID_IAlertLog))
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
  HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke (DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
  {
    return E_NOTIMPL;
  }

protected:
  virtual ~AlertLogObject () = default;

private:
  std::atomic<ULONG> refs_{ 1 };
};

/// An AlertLogObject that takes LogAlert's arguments by name: @a Server has
/// HRESULT logAlert (const AlertArguments &).
template <class Server>
class AlertLogServant : public AlertLogObject
{
public:
  HRESULT STDMETHODCALLTYPE
  LogAlert (LONG a1, LONG a2, BSTR a3, BSTR a4, BSTR a5, BSTR a6) final
  {
    return static_cast<Server *> (this)->logAlert (alertArguments (a1, a2, a3, a4, a5, a6));
  }
};

/// A class object that lives as long as its owner, which outlives every
/// registration of it: no shared count for host threads to fight over.
class StaticFactory : public IClassFactory
{
public:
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
  ULONG STDMETHODCALLTYPE AddRef () override { return 2; }
  ULONG STDMETHODCALLTYPE Release () override { return 1; }
  HRESULT STDMETHODCALLTYPE LockServer (BOOL) override { return S_OK; }

protected:
  ~StaticFactory () = default;

  /// What every CreateInstance checks first: @a ppv nulled, no aggregation.
  /// S_OK to go on, else what to return.
  static HRESULT
  may_create (IUnknown *outer, void **ppv)
  {
    if (ppv == nullptr)
      return E_POINTER;
    *ppv = nullptr;
    return outer != nullptr ? CLASS_E_NOAGGREGATION : S_OK;
  }

  /// A new @a Object's interface @a riid into @a ppv, as CreateInstance gives it.
  template <class Object, class... Arguments>
  static HRESULT
  create (IUnknown *outer, REFIID riid, void **ppv, Arguments &&...arguments)
  {
    const HRESULT may = may_create (outer, ppv);
    if (may != S_OK)
      return may;
    Object *object = new (std::nothrow) Object (std::forward<Arguments> (arguments)...);
    return object != nullptr ? hand_out (object, riid, ppv) : E_OUTOFMEMORY;
  }

  /// @a object's interface @a riid into @a ppv, and the creator's reference dropped.
  static HRESULT
  hand_out (IUnknown *object, REFIID riid, void **ppv)
  {
    const HRESULT hr = object->QueryInterface (riid, ppv);
    object->Release ();
    return hr;
  }
};

#endif /* COMMON_COMOBJECTS_H */
