// The module's own declaration of IAlertLog against the IDL's: the generated
// header and the type library that marshals the interface.
#include "ComOwners.h"
#include "Hresult.h"
#include "IAlertLog.h"

#include "generated_alertlog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace
{
  // The length comes from the BSTR itself, so text after an embedded NUL still counts; a null BSTR
  // reads as "(null)" and so can't pass for an empty text.
  std::wstring
  text (BSTR b)
  {
    return b == nullptr ? L"(null)" : std::wstring (b, SysStringLen (b));
  }

  TEST (Idl, HasTheModulesIdentifiers)
  {
    const GeneratedIdentifiers g = generatedIdentifiers ();
    EXPECT_TRUE (IsEqualGUID (g.iid, IID_IAlertLog));
    EXPECT_TRUE (IsEqualGUID (g.clsid, CLSID_AlertLog));
    EXPECT_TRUE (IsEqualGUID (g.libid, LIBID_AlertLog));
  }

  // A call through the module's declaration lands in the generated one's
  // LogAlert, each argument in the parameter of its name.
  TEST (Idl, LogAlertIsTheSameEntryWithTheSameParameters)
  {
    GeneratedCall call;
    void *object = makeGeneratedAlertLog (call);
    const UniqueBstr third (SysAllocString (L"third")), list (SysAllocString (L"list"));
    const UniqueBstr second (SysAllocString (L"second")), first (SysAllocString (L"first"));
    // These casts only reinterpret the pointer, with no QueryInterface, so the call is bound
    // purely by its position in the vtable.
    const HRESULT hr = static_cast<IAlertLog *> (static_cast<IDispatch *> (object))
                         ->LogAlert (65535, -7, third.get (), list.get (), second.get (), first.get ());
    EXPECT_HR (hr, S_FALSE);
    ASSERT_TRUE (call.made) << "another entry was called";
    // 65535 would come back as -1 through a signed 16-bit parameter. The two numbers and the four
    // texts all differ, so swapped arguments show.
    EXPECT_EQ (call.shortValue, 65535);
    EXPECT_EQ (call.longValue, -7);
    EXPECT_EQ (text (call.thirdText), L"third");
    EXPECT_EQ (text (call.listText), L"list");
    EXPECT_EQ (text (call.secondText), L"second");
    EXPECT_EQ (text (call.firstText), L"first");
    freeGeneratedAlertLog (object);
  }

  /// The type library in AlertLog.exe, as oleaut32's marshaller reads it.
  class TypeLibrary : public ::testing::Test
  {
  protected:
    void
    SetUp () override
    {
      // With a null module this is the path of the test program itself, so AlertLog.exe must stand
      // in the same folder.
      wchar_t self[MAX_PATH];
      GetModuleFileNameW (nullptr, self, MAX_PATH);
      const std::wstring exe = (std::filesystem::path (self).parent_path () / L"AlertLog.exe").wstring ();
      // REGKIND_NONE loads the library without registering it. A failure here is fatal, and the
      // test body is then not run.
      ASSERT_HR (LoadTypeLibEx (exe.c_str (), REGKIND_NONE, this->library.put ()), S_OK);
    }
    ComPtr<ITypeLib> library;
  };

  TEST_F (TypeLibrary, DescribesLogAlertAsTheEighthEntry)
  {
    ComPtr<ITypeInfo> info;
    ASSERT_HR (this->library->GetTypeInfoOfGuid (IID_IAlertLog, info.put ()), S_OK);
    TYPEATTR *attr = nullptr;
    ASSERT_HR (info->GetTypeAttr (&attr), S_OK);
    EXPECT_EQ (attr->typekind, TKIND_INTERFACE);
    EXPECT_TRUE (attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION) << "the marshaller serves only automation interfaces";
    EXPECT_EQ (attr->cFuncs, 1);
    info->ReleaseTypeAttr (attr);

    FUNCDESC *f = nullptr;
    ASSERT_HR (info->GetFuncDesc (0, &f), S_OK);
    // oVft is a byte offset: three IUnknown entries and four of IDispatch come first, so LogAlert
    // is at 7 * 8 = 56 in a 64-bit build.
    EXPECT_EQ (f->oVft, 7 * static_cast<SHORT> (sizeof (void *)));
    EXPECT_EQ (f->funckind, FUNC_PUREVIRTUAL);
    // Fatal, because the loop below indexes six parameter descriptions.
    ASSERT_EQ (f->cParams, 6);
    const VARTYPE types[] = { VT_I4, VT_I4, VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR };
    for (int i = 0; i < 6; ++i)
      {
        EXPECT_EQ (f->lprgelemdescParam[i].tdesc.vt, types[i]) << "parameter " << i;
        EXPECT_TRUE (f->lprgelemdescParam[i].paramdesc.wParamFlags & PARAMFLAG_FIN) << "parameter " << i;
      }
    // One slot for the method's name, which GetNames puts first, and six for its parameters in
    // order.
    BSTR names[7] = {};
    UINT count = 0;
    ASSERT_HR (info->GetNames (f->memid, names, 7, &count), S_OK);
    ASSERT_EQ (count, 7u);
    const wchar_t *expected[] = { L"LogAlert", L"shortValue", L"longValue", L"thirdText",
                                  L"listText", L"secondText", L"firstText" };
    // Each name is the caller's to free: the temporary owner does so at the end of the statement,
    // after text has copied it.
    for (UINT i = 0; i < count; ++i)
      EXPECT_EQ (text (UniqueBstr (names[i]).get ()), expected[i]);
    // Released only now, since GetNames needed its memid.
    info->ReleaseFuncDesc (f);
  }

  TEST_F (TypeLibrary, NamesTheServersClass)
  {
    ComPtr<ITypeInfo> info;
    ASSERT_HR (this->library->GetTypeInfoOfGuid (CLSID_AlertLog, info.put ()), S_OK);
    TYPEATTR *attr = nullptr;
    ASSERT_HR (info->GetTypeAttr (&attr), S_OK);
    // The CLSID must name a coclass here, not an interface.
    EXPECT_EQ (attr->typekind, TKIND_COCLASS);
    info->ReleaseTypeAttr (attr);
  }
}
