// The behaviour of Windows that our code relies on. On Linux this holds the COM
// stand-in to it; the Windows leg runs the same checks against Wine's COM, so
// that where the two differ, a test says so. Checks of the stand-in's own
// hooks are Linux only.
#include "IAlertLog.h"
#include "Hresult.h"
#include "Platform.h"
#include "RecordingServer.h"
#include "ScopedApartment.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
  using platform::Apartment;
  using platform::ApartmentState;

  // A recognisable non-null value. Out pointers start with it, so a check for null afterwards
  // proves that the call itself wrote the null.
  void *const JUNK = reinterpret_cast<void *> (0xdeadbeef);

  // {C0FFEE00-0000-4000-8000-000000000001}, registered nowhere.
  const CLSID CLSID_Nowhere = { 0xC0FFEE00, 0, 0x4000, { 0x80, 0, 0, 0, 0, 0, 0, 1 } };
  // Classes of the test registry file: a library that is not there, and one without DllGetClassObject.
  const CLSID CLSID_MissingLibrary = { 0xC0FFEE00, 0, 0x4000, { 0x80, 0, 0, 0, 0, 0, 0, 2 } };
  const CLSID CLSID_NotAServer = { 0xC0FFEE00, 0, 0x4000, { 0x80, 0, 0, 0, 0, 0, 0, 3 } };


  /// OLECHAR is char16_t here and wchar_t on Windows: both UTF-16.
  typedef std::basic_string<OLECHAR> Wide;
  // Copies unit by unit. A surrogate pair stays two units, and an embedded null is kept because
  // the range, not a terminator, sets the length.
  Wide
  wide (const std::u16string &s)
  {
    return Wide (s.begin (), s.end ());
  }

  // Decodes in two passes: the first call measures, the second fills a buffer of just that size
  // and must report the same count. The length is passed explicitly, so no terminator is counted:
  // the bytes C3 A9 as UTF-8 measure 1. A failed measurement gives an empty string rather than a
  // test failure.
  std::u16string
  widen (UINT cp, const std::string &bytes, DWORD flags = 0)
  {
    const int n = MultiByteToWideChar (cp, flags, bytes.data (), static_cast<int> (bytes.size ()), nullptr, 0);
    Wide out (static_cast<size_t> (n), 0);
    if (n > 0)
      {
        EXPECT_EQ (MultiByteToWideChar (cp, flags, bytes.data (), static_cast<int> (bytes.size ()), &out[0], n), n);
      }
    return std::u16string (out.begin (), out.end ());
  }
}

TEST (Apartments, FirstJoinIsOkRepeatIsFalseEachBalanced)
{
  // The state pairs the apartment type with the number of joins still to be balanced. The test
  // relies on the thread starting outside COM, and steps that number 0, 1, 2, 1, 0.
  EXPECT_EQ (platform::apartment (), (ApartmentState{ Apartment::None, 0 }));
  EXPECT_HR (CoInitializeEx (nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE is a success and counts as a join, so it needs a CoUninitialize of its own.
  EXPECT_HR (CoInitializeEx (nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ (platform::apartment (), (ApartmentState{ Apartment::MTA, 2 }));
  CoUninitialize ();
  EXPECT_EQ (platform::apartment (), (ApartmentState{ Apartment::MTA, 1 }));
  CoUninitialize ();
  EXPECT_EQ (platform::apartment (), (ApartmentState{ Apartment::None, 0 }));
  CoUninitialize ();  // unbalanced: nothing happens
  EXPECT_EQ (platform::apartment (), (ApartmentState{ Apartment::None, 0 }));
}

TEST (Apartments, OtherModelOnAJoinedThreadChangesNothing)
{
  // Both orders are tried, multithreaded first and then apartment-threaded, so a refusal that
  // worked in one direction alone would show.
  for (DWORD first : { DWORD (COINIT_MULTITHREADED), DWORD (COINIT_APARTMENTTHREADED) })
    {
      const DWORD other = first == COINIT_MULTITHREADED ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
      ASSERT_HR (CoInitializeEx (nullptr, first), S_OK);
      const ApartmentState joined = platform::apartment ();
      // A refused join adds nothing to the count. That is why the single CoUninitialize below is
      // enough to bring the thread back to None.
      EXPECT_HR (CoInitializeEx (nullptr, other), RPC_E_CHANGED_MODE);
      EXPECT_EQ (platform::apartment (), joined);
      CoUninitialize ();
      EXPECT_EQ (platform::apartment ().type, Apartment::None);
    }
  // CoInitialize takes no model: it joins as apartment-threaded.
  EXPECT_HR (CoInitialize (nullptr), S_OK);
  EXPECT_EQ (platform::apartment ().type, Apartment::STA);
  CoUninitialize ();
  // Known difference: Wine takes a reserved pointer and joins; Windows documents E_INVALIDARG.
  int reserved = 0;
  const HRESULT hr = CoInitializeEx (&reserved, COINIT_MULTITHREADED);
  // Balanced only if the call did join. Otherwise the thread would stay in the apartment and upset
  // later tests that expect to start outside COM.
  if (SUCCEEDED (hr))
    CoUninitialize ();
  EXPECT_WINDOWS_EQ (platform::underWine (), E_INVALIDARG, hr);
}

TEST (Apartments, AreThreadsOwn)
{
  const ScopedApartment mta (COINIT_MULTITHREADED);
  ASSERT_HR (mta.result (), S_OK);
  // Starts as a state the new thread should not report, so the check fails if the assignment does
  // not happen. The join comes before the read, so the two threads do not race on it.
  ApartmentState seen{ Apartment::MTA, 99 };
  std::thread ([&] { seen = platform::apartment (); }).join ();
  EXPECT_EQ (seen, (ApartmentState{ Apartment::None, 0 }));
}

TEST (Activation, NeedsAnApartmentAndNullsTheOutPointer)
{
  void *p = JUNK;
  // The thread has joined no apartment yet, and the result must say that rather than anything
  // about the class.
  EXPECT_HR (CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
  EXPECT_EQ (p, nullptr);
  RecordingServer server;
  ClassRegistration registration (CLSID_AlertLog, server.factory ());
  ASSERT_HR (registration.result (), S_OK);
  {
    const ScopedApartment mta (COINIT_MULTITHREADED);
    ASSERT_HR (mta.result (), S_OK);
    p = JUNK;
    ASSERT_HR (CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
    ASSERT_NE (p, nullptr);
    // Released inside the block, while the thread is still in its apartment.
    static_cast<IUnknown *> (p)->Release ();
  }
  // Outside COM again. Known difference: while another thread holds the MTA,
  // Windows lets this thread use it implicitly; the stand-in has no implicit MTA.
  p = JUNK;
  const HRESULT implicit = CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, &p);
  // Either outcome is tidied up here: an object that was made is released, so that the live count
  // below can reach 0, and a refusal must have nulled the pointer.
  if (implicit == S_OK)
    static_cast<IUnknown *> (p)->Release ();
  else
    EXPECT_EQ (p, nullptr);
  EXPECT_WINDOWS_EQ (!platform::WINDOWS, S_OK, implicit);
  // Objects made on either path have been released by now, so a count above 0 means a leaked
  // reference.
  EXPECT_EQ (server.live (), 0);
}

TEST (Activation, FailuresOfTheRuntime)
{
  RecordingServer server;
  ClassRegistration registration (CLSID_AlertLog, server.factory ());
  ASSERT_HR (registration.result (), S_OK);
  const ScopedApartment mta (COINIT_MULTITHREADED);
  ASSERT_HR (mta.result (), S_OK);
  // The class with a working registration appears only with contexts that leave out in-process
  // servers, so a runtime that ignored the context would return S_OK and fail the row.
  struct Row
  {
    const char *what;
    const CLSID *clsid;
    DWORD context;
    HRESULT expected;
  } rows[] = {
    { "unknown class", &CLSID_Nowhere, CLSCTX_ALL, REGDB_E_CLASSNOTREG },
    { "local server only", &CLSID_AlertLog, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG },
    { "remote server only", &CLSID_AlertLog, CLSCTX_REMOTE_SERVER, REGDB_E_CLASSNOTREG },
#if !defined (_WIN32)
    // Entries of the stand-in's registry file.
    { "library not there", &CLSID_MissingLibrary, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND },
    { "library without DllGetClassObject", &CLSID_NotAServer, CLSCTX_INPROC_SERVER, CO_E_ERRORINDLL },
#endif
  };
  for (const Row &row : rows)
    {
      // Reset for each row, as the previous call has left it null.
      void *p = JUNK;
      EXPECT_EQ (CoCreateInstance (*row.clsid, nullptr, row.context, IID_IUnknown, &p), row.expected)
        << row.what;
      EXPECT_EQ (p, nullptr) << row.what;
    }
  // With no place to put the object, the call must fail even though the class, context and
  // apartment are all in order.
  EXPECT_HR (CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
  // The failures above must come before the factory is asked for an object, including the one with
  // the null out pointer.
  EXPECT_EQ (server.created (), 0);
}

TEST (Activation, RegistrationLastsUntilRevokedAndTheFirstWins)
{
  const ScopedApartment mta (COINIT_MULTITHREADED);
  ASSERT_HR (mta.result (), S_OK);
  RecordingServer first, second;
  DWORD cookie = 0, other = 0;
  // This class has no registry entry to fall back on. Once both registrations are gone, activation
  // has to fail instead of finding a server another way.
  ASSERT_HR (CoRegisterClassObject (CLSID_Nowhere, first.factory (), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ASSERT_HR (CoRegisterClassObject (CLSID_Nowhere, second.factory (), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &other), S_OK);

  // Reports the result of one activation and releases the object at once, so that only the
  // servers' created counts tell which factory was used.
  auto create = [] {
    void *p = JUNK;
    const HRESULT hr = CoCreateInstance (CLSID_Nowhere, nullptr, CLSCTX_ALL, IID_IUnknown, &p);
    if (hr == S_OK)
      static_cast<IUnknown *> (p)->Release ();
    return hr;
  };
  EXPECT_HR (create (), S_OK);
  // With both registrations in force, the one creation must have gone to the earlier factory: 1
  // against 0.
  EXPECT_EQ (first.created (), 1);
  EXPECT_EQ (second.created (), 0);
  EXPECT_HR (CoRevokeClassObject (cookie), S_OK);
  if (other != 0)  // Wine hands out no cookie for the second registration
    CoRevokeClassObject (other);
  EXPECT_HR (create (), REGDB_E_CLASSNOTREG);
  // A cookie is good for one revocation. Using it again is an error, as is a number that was not
  // handed out.
  EXPECT_HR (CoRevokeClassObject (cookie), E_INVALIDARG);
  EXPECT_HR (CoRevokeClassObject (12345), E_INVALIDARG);
}

namespace
{
  /// A class object that counts its references and makes nothing.
  class CountedFactory final : public IClassFactory
  {
  public:
    HRESULT STDMETHODCALLTYPE
    QueryInterface (REFIID riid, void **ppv) override
    {
      *ppv = nullptr;
      // A class object answers to these two interfaces. For others the out pointer stays null, as
      // COM requires of a failed QueryInterface.
      if (!IsEqualGUID (riid, IID_IUnknown) && !IsEqualGUID (riid, IID_IClassFactory))
        return E_NOINTERFACE;
      *ppv = this;
      this->AddRef ();
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef () override { return ++this->refs; }
    // Does not delete at zero: the test keeps this object on its stack, and deleting it here would
    // free memory that was not allocated with new.
    ULONG STDMETHODCALLTYPE Release () override { return --this->refs; }
    HRESULT STDMETHODCALLTYPE CreateInstance (IUnknown *, REFIID, void **ppv) override
    {
      *ppv = nullptr;
      return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE LockServer (BOOL) override { return S_OK; }

    // Atomic, so that references may be taken and dropped on different threads. It starts at 1 for
    // the test's own reference, hence anything above 1 is held by the runtime.
    std::atomic<ULONG> refs{ 1 };  // ours
  };
}

TEST (Activation, ARegisteredClassObjectIsHeldUntilRevoked)
{
  const ScopedApartment mta (COINIT_MULTITHREADED);
  ASSERT_HR (mta.result (), S_OK);
  CountedFactory factory;
  DWORD cookie = 0;
  ASSERT_HR (CoRegisterClassObject (CLSID_Nowhere, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // How many references the runtime takes is left open: 2 or 3 would both pass. After the
  // revocation the count must be exactly 1 again.
  EXPECT_GT (factory.refs.load (), 1u) << "registered without a reference";
  EXPECT_HR (CoRevokeClassObject (cookie), S_OK);
  EXPECT_EQ (factory.refs.load (), 1u) << "the runtime's reference outlived the registration";
}

#if !defined (_WIN32)
TEST (Activation, FindsTheAlertLogServerThroughTheRegistryFile)
{
  const ScopedApartment mta (COINIT_MULTITHREADED);
  ASSERT_HR (mta.result (), S_OK);
  IUnknown *unknown = nullptr;
  // No class object is registered in this test, so the runtime has to load the server's library to
  // answer.
  ASSERT_HR (CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **> (&unknown)), S_OK);
  IAlertLog *log = nullptr;
  // A successful QueryInterface adds a reference of its own, so both pointers are released below.
  EXPECT_HR (unknown->QueryInterface (IID_IAlertLog, reinterpret_cast<void **> (&log)), S_OK);
  ASSERT_NE (log, nullptr);
  log->Release ();
  unknown->Release ();

  void *p = JUNK;
  EXPECT_HR (CoCreateInstance (CLSID_AlertLog, unknown, CLSCTX_ALL, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ (p, nullptr);
}

#endif

#if !defined (_WIN32)
TEST (Activation, AForcedCreationResultIsTheNextOnesAlone)
{
  const ScopedApartment mta (COINIT_MULTITHREADED);
  ASSERT_HR (mta.result (), S_OK);
  RecordingServer server;
  DWORD cookie = 0;
  ASSERT_HR (CoRegisterClassObject (CLSID_Nowhere, server.factory (), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // S_FALSE is still a success, so the object must be made and handed over along with the forced
  // result. The list below shows the override used up by the first creation: S_FALSE, then S_OK
  // twice.
  comstandin::overrideNextCreation (S_FALSE);
  for (const HRESULT expected : { S_FALSE, S_OK, S_OK })
    {
      void *p = JUNK;
      EXPECT_EQ (CoCreateInstance (CLSID_Nowhere, nullptr, CLSCTX_ALL, IID_IUnknown, &p), expected);
      ASSERT_NE (p, nullptr);
      static_cast<IUnknown *> (p)->Release ();
    }
  EXPECT_HR (CoRevokeClassObject (cookie), S_OK);
}
#endif

TEST (Bstr, HasALengthPrefixAndATerminator)
{
  // A null source allocates without copying, so the five characters have no defined content. Just
  // the lengths and the terminator are checked.
  BSTR s = SysAllocStringLen (nullptr, 5);
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (SysStringLen (s), 5u);
  EXPECT_EQ (SysStringByteLen (s), 10u);
  std::uint32_t prefix;
  // The prefix is the four bytes before the first character. It holds bytes, not characters, and
  // leaves out the terminator: 5 characters of 2 bytes make 10. memcpy avoids reading the memory
  // through a pointer of the wrong type.
  std::memcpy (&prefix, reinterpret_cast<char *> (s) - 4, 4);
  EXPECT_EQ (prefix, 10u);
  EXPECT_EQ (s[5], 0);
  SysFreeString (s);

  // The length 3 is given explicitly both times, since measuring up to the first null would keep
  // only the "a". A BSTR may hold nulls inside.
  const Wide text = wide (std::u16string (u"a\0b", 3));
  s = SysAllocStringLen (text.data (), 3);
  EXPECT_EQ (SysStringLen (s), 3u);
  EXPECT_EQ (Wide (s, 3), text);
  SysFreeString (s);

  s = SysAllocString (wide (u"hello").c_str ());
  EXPECT_EQ (SysStringLen (s), 5u);
  SysFreeString (s);

  // Null stands for an empty BSTR: freeing it does nothing and its length is 0. Copying from a
  // null string gives null again.
  SysFreeString (nullptr);
  EXPECT_EQ (SysStringLen (nullptr), 0u);
  EXPECT_EQ (SysAllocString (nullptr), nullptr);
}

#if !defined (_WIN32)
TEST (Bstr, ChosenAllocationFailsAndIsCountedNeither)
{
  // The counts run on from earlier tests, so only the differences from this start mean anything.
  const comstandin::BstrCounts start = comstandin::bstrCounts ();
  // Picks the second allocation from here. Of the three, a and c succeed and b is null, and
  // freeing the null b is not counted: 2 allocated, 2 freed.
  comstandin::failAllocation (2);
  BSTR a = SysAllocStringLen (nullptr, 1);
  BSTR b = SysAllocStringLen (nullptr, 1);
  BSTR c = SysAllocStringLen (nullptr, 1);
  EXPECT_NE (a, nullptr);
  EXPECT_EQ (b, nullptr);
  EXPECT_NE (c, nullptr);
  SysFreeString (a);
  SysFreeString (b);
  SysFreeString (c);
  const comstandin::BstrCounts end = comstandin::bstrCounts ();
  EXPECT_EQ (end.allocated - start.allocated, 2u);
  EXPECT_EQ (end.freed - start.freed, 2u);
}

#endif

TEST (CodePages, MinusOneCountsTheTerminator)
{
  // A length of -1 means the text ends at its terminator, which is converted and counted as well:
  // 6 letters and 1 make 7.
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "foobar", -1, nullptr, 0), 7);
  WCHAR exact[7];
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "foobar", -1, exact, 7), 7);
  EXPECT_EQ (Wide (exact), wide (u"foobar"));
  WCHAR small[6];
  // Cleared first, so that the error read below must come from this call. The buffer of 6 is one
  // short of the 7 needed.
  SetLastError (0);
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "foobar", -1, small, 6), 0);
  EXPECT_EQ (GetLastError (), ERROR_INSUFFICIENT_BUFFER);
  // With an explicit length the terminator is neither looked for nor counted. With -1, even an
  // empty text counts 1.
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "foobar", 3, nullptr, 0), 3);
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "", -1, nullptr, 0), 1);
}

TEST (CodePages, BadArgumentsFail)
{
  struct Row
  {
    UINT cp;
    DWORD flags;
    const char *text;
    int length;
    DWORD error;
    // Marks a row where Wine's result may depart from the documented one. It matters only when the
    // test runs under Wine.
    bool wineDiffers;
  } rows[] = {
    { 4242, 0, "x", -1, ERROR_INVALID_PARAMETER, false },  // no such code page
    { CP_UTF8, 0, nullptr, -1, ERROR_INVALID_PARAMETER, false },
    { CP_UTF8, 0, "x", 0, ERROR_INVALID_PARAMETER, false },
    // Known difference: Wine lets the flag pass.
    { CP_UTF8, MB_PRECOMPOSED, "x", -1, ERROR_INVALID_FLAGS, true },
    { CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", -1, ERROR_NO_UNICODE_TRANSLATION, false },
  };
  for (const Row &r : rows)
    {
      SCOPED_TRACE (::testing::Message () << r.cp << " " << r.flags);
      SetLastError (0);
      // Measuring is enough, because bad arguments and invalid bytes are found without a buffer.
      const int n = MultiByteToWideChar (r.cp, r.flags, r.text, r.length, nullptr, 0);
      // Read straight after the call, before the checks can run anything that changes the thread's
      // last error.
      const DWORD error = GetLastError ();
      const bool differs = r.wineDiffers && platform::underWine ();
      EXPECT_WINDOWS_EQ (differs, 0, n);
      EXPECT_WINDOWS_EQ (differs, r.error, error);
    }
}

TEST (CodePages, DecodeLikeWindows)
{
  // How bad UTF-8 is cut matters, since it sets the length of the result. A truncated E2 82 is one
  // bad part and gives one replacement, but E0 80 80 gives two and F4 90 80 80 gives three. So the
  // count follows neither the bytes nor the sequences alone.
  struct Row
  {
    UINT cp;
    std::string bytes;
    std::u16string chars;
  } rows[] = {
    { 1252, "\x80\x8A\x9F\xA0\xE9\xFF", u"\u20AC\u0160\u0178\u00A0\u00E9\u00FF" },
    { 1252, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D" },
    { CP_UTF8, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"\u00E9\u4E2D\U0001F600" },
    // Invalid parts, one replacement character each, cut as Windows cuts them.
    { CP_UTF8, "a\xFF" "b", u"a\uFFFDb" },
    { CP_UTF8, "\xE2\x82", u"\uFFFD" },
    { CP_UTF8, "\xE2\x82z", u"\uFFFDz" },
    { CP_UTF8, "\xE2\x82\xE2\x82\xAC", u"\uFFFD\u20AC" },
    { CP_UTF8, "\xF0\x9F\x98", u"\uFFFD" },
    { CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD" },
    { CP_UTF8, "\xC2", u"\uFFFD" },
    { CP_UTF8, "\x80\x80", u"\uFFFD\uFFFD" },
    { CP_UTF8, "\xF5\x80", u"\uFFFD\uFFFD" },
    { CP_UTF8, "\xE1\x80\xC0", u"\uFFFD\uFFFD" },
    { CP_UTF8, "\xE0\x80\x80", u"\uFFFD\uFFFD" },           // overlong
    { CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD" },           // a surrogate
    { CP_UTF8, "\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD" },   // overlong
    { CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD" },   // past U+10FFFF
  };
  // No flags are passed, so invalid bytes are replaced. With MB_ERR_INVALID_CHARS the same input
  // would be refused.
  for (const Row &r : rows)
    EXPECT_EQ (widen (r.cp, r.bytes), r.chars) << r.cp << " " << r.bytes;
}

TEST (CodePages, EncodeLikeWindows)
{
  struct Row
  {
    UINT cp;
    std::u16string chars;
    std::string bytes;
    // Whether some character had no place in the code page and became "?". It stays false for
    // UTF-8, where the flag is not asked for.
    bool defaulted;
  } rows[] = {
    { 1252, u"caf\u00E9 \u20AC\u0178", "caf\xE9 \x80\x9F", false },
    { 1252, u"\u4E2D!", "?!", true },
    // No look-alikes: Windows' best fit would give "Lodz", "A", "e\xB4".
    { 1252, u"\u0141\u00F3d\u017A", "?\xF3" "d?", true },
    { 1252, u"\uFF21", "?", true },
    { 1252, u"e\u0301", "e?", true },
    { CP_UTF8, u"\u00E9\u4E2D\U0001F600", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", false },
    // Each width at its edges.
    { CP_UTF8, u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", false },
    { CP_UTF8, u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", false },
    { CP_UTF8, std::u16string (1, char16_t (0xDC00)) + u"x", "\xEF\xBF\xBDx", false },
  };
  for (const Row &r : rows)
    {
      BOOL defaulted = FALSE;
      // UTF-8 accepts neither this pointer nor the no-best-fit flag, as the checks after the loop
      // show, so both are left out for it.
      BOOL *used = r.cp == CP_UTF8 ? nullptr : &defaulted;
      const Wide chars = wide (r.chars);
      // Counted in UTF-16 units, so U+1F600 counts as 2. Being explicit, it also keeps a
      // terminator out of the output, which can then be compared whole with the expected bytes.
      const int size = static_cast<int> (chars.size ());
      const DWORD flags = r.cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
      const int n = WideCharToMultiByte (r.cp, flags, chars.data (), size, nullptr, 0, nullptr, used);
      std::string out (static_cast<size_t> (n), '\0');
      EXPECT_EQ (WideCharToMultiByte (r.cp, flags, chars.data (), size, &out[0], n, nullptr, used), n);
      EXPECT_EQ (out, r.bytes) << r.cp;
      // Both the measuring and the filling call write the flag. It is read after the second.
      EXPECT_EQ (defaulted != FALSE, r.defaulted) << r.cp;
    }
  const Wide abc = wide (u"abc");
  // Three letters and the terminator make 4 bytes, so the buffer of 2 below is too small and the
  // call returns 0.
  EXPECT_EQ (WideCharToMultiByte (CP_UTF8, 0, abc.c_str (), -1, nullptr, 0, nullptr, nullptr), 4);
  char small[2];
  EXPECT_EQ (WideCharToMultiByte (CP_UTF8, 0, abc.c_str (), -1, small, 2, nullptr, nullptr), 0);
  EXPECT_EQ (GetLastError (), ERROR_INSUFFICIENT_BUFFER);
  // Known difference: Wine lets the flag pass with UTF-8; Windows documents an error.
  SetLastError (0);
  const int flagged = WideCharToMultiByte (CP_UTF8, WC_NO_BEST_FIT_CHARS, abc.c_str (), -1, nullptr, 0, nullptr, nullptr);
  // Kept in a variable before the next check, which could otherwise disturb the last error.
  const DWORD refused = GetLastError ();
  EXPECT_WINDOWS_EQ (platform::underWine (), 0, flagged);
  EXPECT_WINDOWS_EQ (platform::underWine (), static_cast<DWORD> (ERROR_INVALID_FLAGS), refused);
  // Known difference: Wine takes the pointer and ignores it; Windows documents an error.
  BOOL used = FALSE;
  SetLastError (0);
  const int n = WideCharToMultiByte (CP_UTF8, 0, abc.c_str (), -1, nullptr, 0, nullptr, &used);
  const DWORD error = GetLastError ();
  EXPECT_WINDOWS_EQ (platform::underWine (), 0, n);
  EXPECT_WINDOWS_EQ (platform::underWine (), static_cast<DWORD> (ERROR_INVALID_PARAMETER), error);
}

#if !defined (_WIN32)
TEST (CodePages, TheThreadCodePageIsPerThread)
{
  ASSERT_TRUE (comstandin::setThreadCodePage (CP_UTF8));
  UINT other = 0;
  // The other thread chooses a different code page and reads it back. Joining before the checks
  // makes its value of other visible here, and this thread must still have UTF-8.
  std::thread ([&] {
    comstandin::setThreadCodePage (1252);
    other = comstandin::threadCodePage ();
  }).join ();
  EXPECT_EQ (other, 1252u);
  EXPECT_EQ (comstandin::threadCodePage (), CP_UTF8);
  // CP_THREAD_ACP must resolve to this thread's choice. As UTF-8 the two bytes make one character;
  // as 1252 they would make two.
  EXPECT_EQ (widen (CP_THREAD_ACP, "\xC3\xA9"), u"\u00E9");
  // An unsupported code page is refused. Setting 0 then drops the thread's choice, so it follows
  // the process code page again and later tests are not affected.
  EXPECT_FALSE (comstandin::setThreadCodePage (437));
  comstandin::setThreadCodePage (0);
  EXPECT_EQ (comstandin::threadCodePage (), GetACP ());
}

TEST (CodePages, ChosenConversionReturnsASkewedCount)
{
  // The second conversion that fills a buffer reports one more than it should: 4 becomes 5. The
  // one after it reports 4 again, so the skew is spent once used.
  comstandin::skewConversion (2, 1);
  WCHAR out[4];
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "abc", -1, nullptr, 0), 4);  // measuring: not counted
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "abc", -1, out, 4), 4);
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "abc", -1, out, 4), 5);
  EXPECT_EQ (MultiByteToWideChar (CP_UTF8, 0, "abc", -1, out, 4), 4);
}

struct LocaleCase
{
  // Becomes the last part of the test's name, so googletest needs it unique and made of letters,
  // digits or underscores.
  const char *name;
  const char *acp;     // COMSTANDIN_ACP, or null
  const char *locale;  // LC_ALL, or null
  UINT expected;
  const char *says;    // on stderr (a regular expression)
};

// Needs no set-up of its own: it only carries the LocaleCase to the test.
class ProcessCodePage : public ::testing::TestWithParam<LocaleCase>
{
};

// The threadsafe style runs the test program anew for the child, so no earlier test has already
// fixed the code page there. Clearing the four variables in the child keeps the caller's
// environment out and leaves the parent's alone. The extra GetACP call would repeat the message if
// it were not said once, and the patterns anchored at both ends would then fail. The exit code
// tells whether process and thread agree on the expected page.
TEST_P (ProcessCodePage, ComesFromTheEnvironment)
{
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A fresh process: the code page is read once, at its first use, and said once.
  EXPECT_EXIT (
    {
      unsetenv ("COMSTANDIN_ACP");
      unsetenv ("LC_ALL");
      unsetenv ("LC_CTYPE");
      unsetenv ("LANG");
      if (GetParam ().acp)
        setenv ("COMSTANDIN_ACP", GetParam ().acp, 1);
      if (GetParam ().locale)
        setenv ("LC_ALL", GetParam ().locale, 1);
      const bool chosen = GetACP () == GetParam ().expected && comstandin::threadCodePage () == GetParam ().expected;
      GetACP ();
      std::exit (chosen ? 0 : 1);
    },
    ::testing::ExitedWithCode (0), GetParam ().says);
}

// Anchored at both ends, so it must match the whole of stderr: a second message would fail it. The
// parentheses are escaped because this is a regular expression.
const char NO_CODE_SET[] = "^comstandin: the locale names no code set: the ANSI code page is 65001 \\(UTF-8\\); "
                           "COMSTANDIN_ACP=1252 chooses Windows-1252\n$";

// COMSTANDIN_ACP wins over the locale if it is exactly 1252 or 65001; " 1252" and "65001x" are
// refused whole, not trimmed or cut. Otherwise the locale decides: no code set or UTF-8 gives
// 65001, and the other code sets here give 1252. So "932" with ja_JP.SJIS ends at 1252, with one
// message about the variable and none about the locale. The pattern "^$" demands silence.
INSTANTIATE_TEST_SUITE_P (Environments, ProcessCodePage, ::testing::Values (
  LocaleCase{ "NoLocale", nullptr, nullptr, CP_UTF8, NO_CODE_SET },
  LocaleCase{ "C", nullptr, "C", CP_UTF8, NO_CODE_SET },
  LocaleCase{ "POSIX", nullptr, "POSIX", CP_UTF8, NO_CODE_SET },
  LocaleCase{ "CUtf8", nullptr, "C.UTF-8", CP_UTF8, "^$" },
  LocaleCase{ "EnUsUtf8", nullptr, "en_US.utf8", CP_UTF8, "^$" },
  LocaleCase{ "Latin1", nullptr, "de_DE.ISO-8859-1@euro", 1252,
              "^comstandin: the locale's code set iso-8859-1 is not one of ours: the ANSI code page is 1252 "
              "\\(Windows-1252\\); COMSTANDIN_ACP=65001 chooses UTF-8\n$" },
  LocaleCase{ "Acp65001OverC", "65001", "C", CP_UTF8, "^$" },
  LocaleCase{ "Acp1252OverUtf8", "1252", "C.UTF-8", 1252, "^$" },
  // A value that is not one of ours is said once, with what is taken.
  LocaleCase{ "UnsupportedAcpTakesTheLocale", "932", "C.UTF-8", CP_UTF8,
              "^comstandin: COMSTANDIN_ACP=932 is not a code page of ours \\(1252 or 65001\\): the ANSI code page "
              "is 65001, from the locale\n$" },
  LocaleCase{ "UnsupportedAcpOverAnUnsupportedLocale", "932", "ja_JP.SJIS", 1252,
              "^comstandin: COMSTANDIN_ACP=932 is not a code page of ours \\(1252 or 65001\\): the ANSI code page "
              "is 1252, from the locale\n$" },
  LocaleCase{ "WordAcp", "abc", "C.UTF-8", CP_UTF8, "^comstandin: COMSTANDIN_ACP=abc is not a code page of ours" },
  LocaleCase{ "NegativeAcp", "-1", "C.UTF-8", CP_UTF8, "^comstandin: COMSTANDIN_ACP=-1 is not a code page of ours" },
  LocaleCase{ "TrailingAcp", "65001x", "de_DE.ISO-8859-1", 1252,
              "^comstandin: COMSTANDIN_ACP=65001x is not a code page of ours" },
  LocaleCase{ "PaddedAcp", " 1252", "C.UTF-8", CP_UTF8, "^comstandin: COMSTANDIN_ACP= 1252 is not a code page of ours" },
  LocaleCase{ "EmptyAcpIsNone", "", "C.UTF-8", CP_UTF8, "^$" }),
  [] (const ::testing::TestParamInfo<LocaleCase> &info) { return std::string (info.param.name); });
#endif
