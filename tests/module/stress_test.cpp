// Many host threads through the module as ACE loads it, into the real alert
// log server: every alert logged exactly once, on one whole line.
// STRESS_SCALE divides the size (the sanitizer runs use it).
#include "Alerts.h"
#include "Hresult.h"
#include "EventHandler.h"
#include "ComObjects.h"
#include "TempDir.h"

#include "ace/Dynamic_Service.h"
#include "ace/Log_Msg.h"
#include "ace/Service_Config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
  // An even number, which keeps the total even whatever the scale; the test with failing creations
  // needs that to split the alerts into equal halves.
  const int THREADS = 16;

  int
  alerts_per_thread ()
  {
    const char *scale = std::getenv ("STRESS_SCALE");
    // atoi gives 0 for text that is not a number, and raising that to 1 avoids a division by zero.
    // A scale of 10 gives 2000 alerts per thread.
    const int divisor = scale ? std::max (1, std::atoi (scale)) : 1;
    return 20000 / divisor;
  }

  /// The real server's class object, failing every other creation.
  class EveryOtherFails final : public StaticFactory
  {
  public:
    // The real factory is borrowed and no reference is taken, so it must outlive this object.
    explicit EveryOtherFails (IClassFactory *real) : real_ (real) {}
    HRESULT STDMETHODCALLTYPE
    CreateInstance (IUnknown *outer, REFIID riid, void **ppv) override
    {
      // fetch_add returns the count before the addition, so calls 0, 2 and 4 pass through and 1, 3
      // and 5 fail. Being atomic, it gives each of several simultaneous calls its own number.
      if (this->count_.fetch_add (1) % 2 == 1)
        {
          *ppv = nullptr;
          return E_OUTOFMEMORY;
        }
      return this->real_->CreateInstance (outer, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer (BOOL lock) override { return this->real_->LockServer (lock); }

  private:
    IClassFactory *real_;
    std::atomic<unsigned int> count_{ 0 };
  };

  class Stress : public ::testing::Test
  {
  protected:
    void SetUp () override
    {
      this->log_ = this->dir_.path ("alerts.jsonl");
      // Done before the module is loaded and before any host thread starts, as setenv must not run
      // alongside reads of the environment in other threads.
      setenv ("ALERTLOG_FILE", this->log_.c_str (), 1);
      ACE_TCHAR program[] = ACE_TEXT ("stress_test");
      ACE_TCHAR *argv[] = { program, nullptr };
      ASSERT_EQ (ACE_Service_Config::open (1, argv, ACE_DEFAULT_LOGGER_KEY, true, true), 0);
      ASSERT_EQ (ACE_Service_Config::process_directive (
                   ACE_TEXT ("dynamic COMEventHandler Service_Object * COMEventHandler:_make_COMEventHandler() \"\"")), 0);
      // ACE keeps ownership, so this pointer is valid only until TearDown removes the service.
      this->handler_ = ACE_Dynamic_Service<EventHandler>::instance ("COMEventHandler");
      ASSERT_NE (this->handler_, nullptr);
    }

    void TearDown () override
    {
      ACE_Service_Config::remove ("COMEventHandler");
      ACE_Service_Config::close ();
    }

    /// Sends every alert; results[t][i] is the result for id "t-i".
    std::vector<std::vector<int>>
    send_all ()
    {
      const int each = alerts_per_thread ();
      // The filler 9 is not a result the tests accept, so a slot that no thread wrote would fail
      // their checks. Full sizing up front means that no vector moves while threads write.
      std::vector<std::vector<int>> results (THREADS, std::vector<int> (each, 9));
      std::vector<std::thread> hosts;
      // The thread number is copied into the lambda because the loop goes on to change it. The
      // other locals are captured by reference and stay alive until the joins below.
      for (int t = 0; t < THREADS; ++t)
        hosts.emplace_back ([&, t] {
          for (int i = 0; i < each; ++i)
            {
              AlertFields f;
              f.firstText = std::to_string (t) + "-" + std::to_string (i);
              f.secondText = std::string (200, 'x');  // long enough for a torn write to show
              // Each thread writes only to its own row, so the results need no lock.
              results[t][i] = this->handler_->handle_event (makeAlert (f));
            }
        });
      // All threads must finish before the results are returned or the log is read.
      for (std::thread &h : hosts)
        h.join ();
      return results;
    }

    /// Logged ids, each line parsed whole; a second sight of an id fails.
    std::set<std::string>
    logged ()
    {
      std::set<std::string> ids;
      std::ifstream in (this->log_);
      for (std::string line; std::getline (in, line);)
        {
          // The last argument turns exceptions off, so a torn line gives a discarded value that
          // can be reported while the remaining lines are still read.
          const nlohmann::json j = nlohmann::json::parse (line, nullptr, false);
          EXPECT_FALSE (j.is_discarded ()) << "torn line: " << line.substr (0, 80);
          if (j.is_discarded ())
            continue;
          EXPECT_EQ (j["secondText"].get<std::string> ().size (), 200u);
          // insert reports false in second when the id is already in the set, which is how a
          // repeated alert shows up.
          EXPECT_TRUE (ids.insert (j["firstText"].get<std::string> ()).second) << "logged twice";
        }
      return ids;
    }

    EventHandler *handler_ = nullptr;
    TempDir dir_{ "stress_test" };
    std::string log_;
  };
}

TEST_F (Stress, EveryAlertOfEveryThreadIsLoggedOnce)
{
  const std::vector<std::vector<int>> results = this->send_all ();
  for (const auto &thread : results)
    for (int r : thread)
      ASSERT_EQ (r, 1);
  const std::set<std::string> ids = this->logged ();
  // At full size this is 16 * 20000 = 320000. As repeats fail in logged, an equal count means that
  // no alert was lost.
  EXPECT_EQ (ids.size (), size_t (THREADS) * alerts_per_thread ());
  std::cout << "sent " << THREADS * alerts_per_thread () << ", logged " << ids.size () << "\n";
}

TEST_F (Stress, ResultsAndLogAgreeWhenEveryOtherCreationFails)
{
  // Opened directly to get the real class object from the library itself, before the failing one
  // is registered for the same class.
  void *server = dlopen ("libAlertLog.so", RTLD_NOW);
  ASSERT_NE (server, nullptr) << dlerror ();
  auto get_class_object = reinterpret_cast<LPFNGETCLASSOBJECT> (dlsym (server, "DllGetClassObject"));
  void *real = nullptr;
  ASSERT_HR (get_class_object (CLSID_AlertLog, IID_IClassFactory, &real), S_OK);
  EveryOtherFails failing (static_cast<IClassFactory *> (real));
  // S_OK also shows that this thread had not initialised COM before, since a repeated call would
  // return S_FALSE.
  ASSERT_HR (CoInitializeEx (nullptr, COINIT_MULTITHREADED), S_OK);
  // 160,000 creation lines would only slow the run down.
  const u_long mask = ACE_Log_Msg::instance ()->priority_mask (LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                                                ACE_Log_Msg::PROCESS);
  DWORD cookie = 0;
  // REGCLS_MULTIPLEUSE lets one registration serve every creation; a single-use one would be gone
  // after the first.
  ASSERT_HR (CoRegisterClassObject (CLSID_AlertLog, &failing, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

  const std::vector<std::vector<int>> results = this->send_all ();
  // Revoked once the threads have joined, while COM is still initialised and before the local
  // class object goes out of scope.
  CoRevokeClassObject (cookie);
  CoUninitialize ();
  // The mask is set for the whole process, so the old one is put back for later tests.
  ACE_Log_Msg::instance ()->priority_mask (mask, ACE_Log_Msg::PROCESS);

  std::set<std::string> delivered;
  size_t failed = 0;
  for (size_t t = 0; t < results.size (); ++t)
    for (size_t i = 0; i < results[t].size (); ++i)
      {
        // A refused creation must give 0. A -1 would mean that a genuine alert was taken for an
        // invalid message.
        ASSERT_TRUE (results[t][i] == 0 || results[t][i] == 1);
        if (results[t][i] == 1)
          delivered.insert (std::to_string (t) + "-" + std::to_string (i));
        else
          ++failed;
      }
  // Comparing the sets checks both directions: each alert reported as delivered is in the log, and
  // none reported as failed is.
  EXPECT_EQ (this->logged (), delivered);
  // Holds because each alert asks for one creation and the total is even: 320000 alerts at full
  // size give 160000 of each.
  EXPECT_EQ (failed, delivered.size ());
  std::cout << "sent " << failed + delivered.size () << ", delivered " << delivered.size ()
            << ", refused by the server " << failed << "\n";
}
