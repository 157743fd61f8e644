// The IDL's IAlertLog as widl (or midl) declares it, kept out of the test's
// own translation unit, which sees the module's declaration of the same name.
#include <initguid.h>

#include "AlertLog_h.h"

#include "generated_alertlog.h"

namespace
{
  // Notes a LogAlert in the caller's GeneratedCall, which must outlive this object.
  class Generated final : public ::IAlertLog
  {
  public:
    explicit Generated (GeneratedCall &call) : call_ (call) {}

    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID, void **ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    // Fixed numbers, no counting: Release never deletes, and freeGeneratedAlertLog ends the
    // object.
    ULONG STDMETHODCALLTYPE AddRef () override { return 2; }
    ULONG STDMETHODCALLTYPE Release () override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount (UINT *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo (UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames (REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke (DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
    {
      return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE
    LogAlert (LONG shortValue, LONG longValue, BSTR thirdText, BSTR listText, BSTR secondText, BSTR firstText) override
    {
      this->call_ = GeneratedCall{ true, shortValue, longValue, thirdText, listText, secondText, firstText };
      // A success code other than S_OK, so that a caller can tell this answer from a plain
      // default.
      return S_FALSE;
    }

  private:
    GeneratedCall &call_;
  };
}

void *
makeGeneratedAlertLog (GeneratedCall &call)
{
  // Cast to the interface first, so that the void pointer holds the interface's address, which can
  // be used as a COM pointer.
  return static_cast<::IAlertLog *> (new Generated (call));
}

void
freeGeneratedAlertLog (void *object)
{
  // Undoes the casts in reverse order, and deletes as Generated because COM interfaces have no
  // virtual destructor.
  delete static_cast<Generated *> (static_cast<::IAlertLog *> (object));
}

GeneratedIdentifiers
generatedIdentifiers ()
{
  return GeneratedIdentifiers{ IID_IAlertLog, CLSID_AlertLog, LIBID_AlertLogLib };
}
