// Our libraries loaded and unloaded again and again in one process, as ACE
// does with the module and COM with an in-process server (on Windows, each
// time the last apartment of the process closes): nothing may build up per
// load.
#include "ComOwners.h"
#include "Hresult.h"
#include "IAlertLog.h"
#include "Platform.h"
#include "ScopedApartment.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#if defined (_WIN32)
#  include "WindowsOwners.h"
#else
#  include <dlfcn.h>
#endif

namespace
{
  constexpr int ROUNDS = 2000;  // the TLS indices of a process run out after about 1,088

  /// What a load may leave behind: on Windows the lowest free TLS index
  /// (MinGW's static threads runtime takes one at each load), on Linux the
  /// process's mappings.
  long
  residue ()
  {
#if defined (_WIN32)
    const DWORD index = TlsAlloc ();
    TlsFree (index);
    return static_cast<long> (index);
#else
    std::ifstream maps ("/proc/self/maps");
    return static_cast<long> (std::count (std::istreambuf_iterator<char> (maps),
                                          std::istreambuf_iterator<char> (), '\n'));
#endif
  }

  /// Loads and unloads @a name once; false if it did not load.
  bool
  loadAndUnload (const std::string &name)
  {
#if defined (_WIN32)
    HMODULE module = LoadLibraryA (platform::library (name).c_str ());
    return module != nullptr && FreeLibrary (module);
#else
    void *module = dlopen (platform::library (name).c_str (), RTLD_NOW | RTLD_LOCAL);
    return module != nullptr && dlclose (module) == 0;
#endif
  }

  class Unload : public ::testing::TestWithParam<const char *> {};

  TEST_P (Unload, LeavesNothingBehind)
  {
    ASSERT_TRUE (loadAndUnload (GetParam ())) << GetParam () << " does not load";
    const long before = residue ();
    for (int i = 0; i < ROUNDS; ++i)
      ASSERT_TRUE (loadAndUnload (GetParam ())) << "load " << i + 1;
    // No more than before (a sanitizer's allocator may even give mappings back).
    EXPECT_LE (residue (), before) << "after " << ROUNDS << " loads";
    const bool pinned = std::string (GetParam ()) == "AlertLog";  // stays for the process's life
    EXPECT_EQ (pinned, platform::loaded (GetParam ()) != nullptr) << "still loaded after its last unload";
  }

  INSTANTIATE_TEST_SUITE_P (OurLibraries, Unload, ::testing::Values ("COMEventHandler", "AlertLog"),
                           [] (const ::testing::TestParamInfo<const char *> &i) { return std::string (i.param); });

#if defined (_WIN32)
  /// The server registered for the test only, as regsvr32 would, but
  /// without loading it: COM is the first to.
  class UserRegistration
  {
  public:
    UserRegistration ()
    {
      char path[MAX_PATH];
      const DWORD n = GetModuleFileNameA (nullptr, path, MAX_PATH);
      std::string dll (path, n);
      dll = dll.substr (0, dll.find_last_of ("\\/") + 1) + "AlertLog.dll";
      UniqueKey key;
      this->ok_ = RegCreateKeyExA (HKEY_CLASSES_ROOT, (std::string (KEY) + "\\InprocServer32").c_str (), 0,
                                   nullptr, 0, KEY_WRITE, nullptr, key.put (), nullptr) == ERROR_SUCCESS
        && RegSetValueExA (key.get (), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *> (dll.c_str ()),
                           static_cast<DWORD> (dll.size () + 1)) == ERROR_SUCCESS
        && RegSetValueExA (key.get (), "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE *> ("Both"), 5)
             == ERROR_SUCCESS;
    }
    ~UserRegistration () { RegDeleteTreeA (HKEY_CLASSES_ROOT, KEY); }
    bool ok () const { return this->ok_; }

  private:
    static constexpr const char *KEY = "CLSID\\" ALERTLOG_CLSID_TEXT;
    bool ok_ = false;
  };

  /// A host thread outside COM: each alert opens COM, and closing it again
  /// ends COM in the process, which unloads the server.
  TEST (Unload, ServerActivatedAsTheOnlyApartment)
  {
    UserRegistration registration;
    ASSERT_TRUE (registration.ok ());
    TempDir dir ("unload");
    platform::setEnvironment ("ALERTLOG_FILE", dir.path ("alerts.jsonl"));
    long before = 0;
    for (int i = 0; i <= ROUNDS; ++i)
      {
        HRESULT hr = S_OK;
        {
          const ScopedApartment mta (COINIT_MULTITHREADED);
          ASSERT_HR (mta.result (), S_OK);
          ComPtr<IAlertLog> server;
          hr = CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IAlertLog, server.put_void ());
          // A call, so that the server's runtime sets itself up as it does for the host.
          if (server)
            hr = server->LogAlert (1, i, nullptr, nullptr, nullptr, nullptr);
        }
        ASSERT_HR (hr, S_OK) << "alert " << i + 1 << ": " << std::hex << hr;
        if (i == 0)
          before = residue ();
      }
    EXPECT_LE (residue (), before) << "after " << ROUNDS << " activations";
    std::ifstream log (dir.path ("alerts.jsonl"));
    EXPECT_EQ (ROUNDS + 1, std::count (std::istreambuf_iterator<char> (log), std::istreambuf_iterator<char> (), '\n'));
  }
#endif
}
