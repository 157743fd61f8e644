// The handler's life as the host drives it, with the module linked in.
#include "COMEventHandler.h"
#include "SimpleFilter.h"
#include "TOLM_AlertIndication.h"

#include "MadeHandler.h"
#include "Platform.h"
#include "StateRecorder.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
  // initFilter is private and exported only as part of the class: reach it
  // the one way the language allows, through an explicit instantiation.
  template <typename Tag, typename Tag::type Member>
  struct Expose
  {
    // Access checks do not apply to the arguments of an explicit instantiation, so Member may name
    // a private function. Instantiating the template defines this friend, which hands the pointer
    // out.
    friend typename Tag::type get (Tag) { return Member; }
  };
  // Tag that ties the member pointer's type to one overload of get. The friend declaration lets
  // argument-dependent lookup find get when it is called with an InitFilter.
  struct InitFilter
  {
    typedef void (COMEventHandler::*type) ();
    friend type get (InitFilter);
  };
  // Instantiates the template for initFilter; this is what gives get (InitFilter) its body.
  template struct Expose<InitFilter, &COMEventHandler::initFilter>;

  class Lifecycle : public ::testing::Test
  {
  protected:
    // The default events are static and so outlive a test. Restoring them keeps a test that
    // replaces them from changing the filters that later tests create.
    void TearDown () override { SimpleFilter::defaultEvents ({ ALERT_INDICATION_TYPE }); }

    const std::vector<TolmSubService::State> &states () const { return this->recorder_.states (); }

  private:
    // GoogleTest builds a new fixture for each test, so the list of states starts empty and is
    // recording before the test body makes a handler.
    StateRecorder recorder_;
  };
}

TEST_F (Lifecycle, FactoryWithNullOutParameterStillMakesAHandler)
{
  ACE_Service_Object *object = _make_COMEventHandler (nullptr);
  ASSERT_NE (object, nullptr);
  EXPECT_NE (dynamic_cast<COMEventHandler *> (object), nullptr);
  delete object;  // what the gobbler would do; none was handed out
}

TEST_F (Lifecycle, FactoryStoresTheGobblerThatDestroysTheHandler)
{
  // A marker that is neither null nor a usable function, so the checks below can tell an untouched
  // parameter from one that was set to null.
  ACE_Service_Object_Exterminator gobbler = reinterpret_cast<ACE_Service_Object_Exterminator> (0x1);
  ACE_Service_Object *object = _make_COMEventHandler (&gobbler);
  ASSERT_NE (object, nullptr);
  ASSERT_NE (gobbler, reinterpret_cast<ACE_Service_Object_Exterminator> (0x1));
  ASSERT_NE (gobbler, nullptr);
  gobbler (object);
  // The handler was never initialised, so destruction is the only state change on record.
  EXPECT_EQ (this->states (), std::vector<TolmSubService::State>{ TolmSubService::DESTROYED });
}

TEST_F (Lifecycle, EachHandlerOwnsAFilterOfItsOwn)
{
  // Both handlers are alive together, so different addresses really mean different objects and not
  // reused memory.
  MadeHandler a, b;
  ASSERT_NE (a.object (), b.object ());
  std::shared_ptr<EventsFilter> fa = a.handler ().getFilter ();
  std::shared_ptr<EventsFilter> fb = b.handler ().getFilter ();
  ASSERT_TRUE (fa && fb);
  EXPECT_NE (fa.get (), fb.get ());
}

TEST_F (Lifecycle, NewFilterHoldsTheAlertTypeWithCapacity250)
{
  MadeHandler m;
  auto filter = std::dynamic_pointer_cast<SimpleFilter> (m.handler ().getFilter ());
  ASSERT_TRUE (filter);
  EXPECT_EQ (filter->capacity (), 250u);
  EXPECT_TRUE (filter->subscribes (ALERT_INDICATION_TYPE));
  EXPECT_EQ (filter->size (), 1u);
  // Making the handler has already run the default initialisation once, which later tests use as
  // their starting count.
  EXPECT_EQ (filter->defaultInitializations (), 1u);
}

TEST_F (Lifecycle, GetFilterResultsShareTheHandlersFilter)
{
  MadeHandler m;
  std::shared_ptr<EventsFilter> first = m.handler ().getFilter ();
  // getFilter returns a shared_ptr by value, so each result that is kept adds one owner: 2 with
  // first, 3 with second, and 2 again after the reset.
  EXPECT_EQ (first.use_count (), 2);  // filter_ and first
  std::shared_ptr<EventsFilter> second = m.handler ().getFilter ();
  EXPECT_EQ (first.get (), second.get ());
  EXPECT_NE (dynamic_cast<SimpleFilter *> (first.get ()), nullptr);
  EXPECT_EQ (first.use_count (), 3);
  second.reset ();
  EXPECT_EQ (first.use_count (), 2);
}

TEST_F (Lifecycle, FilterKeptPastTheGobblerLivesUntilDropped)
{
  MadeHandler m;
  std::shared_ptr<EventsFilter> kept = m.handler ().getFilter ();
  // A weak pointer watches the filter without counting as an owner.
  std::weak_ptr<EventsFilter> watch = kept;
  m.gobble ();
  ASSERT_EQ (this->states ().back (), TolmSubService::DESTROYED);
  // The handler's own share went with it, so kept is now the sole owner and the filter must still
  // be usable.
  ASSERT_EQ (kept.use_count (), 1);
  EXPECT_TRUE (static_cast<SimpleFilter &> (*kept).subscribes (ALERT_INDICATION_TYPE));
  kept.reset ();
  EXPECT_TRUE (watch.expired ());
}

TEST_F (Lifecycle, GobblerDeletesHandlerAndFilterWhenNothingElseHoldsIt)
{
  MadeHandler m;
  // The shared_ptr that getFilter returns is a temporary and dies at the end of this statement,
  // which leaves the handler as the only owner.
  std::weak_ptr<EventsFilter> watch = m.handler ().getFilter ();
  // Shows that the filter is alive before the gobbler runs, so that the expiry below can only come
  // from it.
  ASSERT_FALSE (watch.expired ());
  m.gobble ();
  EXPECT_TRUE (watch.expired ());
  EXPECT_EQ (this->states (), std::vector<TolmSubService::State>{ TolmSubService::DESTROYED });
}

TEST_F (Lifecycle, InitFilterDefaultsTheSameFilterOncePerCall)
{
  MadeHandler m;
  COMEventHandler &handler = *dynamic_cast<COMEventHandler *> (m.object ());
  std::shared_ptr<EventsFilter> before = m.handler ().getFilter ();
  auto filter = std::dynamic_pointer_cast<SimpleFilter> (before);
  ASSERT_EQ (filter->defaultInitializations (), 1u);
  // Counting starts at 2 because making the handler accounted for the first initialisation. Three
  // more calls take it to 4, on the same filter object.
  for (unsigned int calls = 2; calls <= 4; ++calls)
    {
      (handler.*get (InitFilter ())) ();
      EXPECT_EQ (filter->defaultInitializations (), calls);
      EXPECT_EQ (m.handler ().getFilter ().get (), before.get ());
    }
  // Four initialisations still leave one entry, so subscribing a type again does not add a
  // duplicate.
  EXPECT_EQ (filter->size (), 1u);
}

TEST_F (Lifecycle, DefaultInitializationFailingStillGivesACompleteHandler)
{
  // More default types than a filter of 250 holds: the host's call fails.
  std::vector<unsigned int> too_many;
  // Gives 251 distinct types, 0x1000 to 0x10fa, one more than the capacity.
  for (unsigned int t = 0x1000; t < 0x1000 + 251; ++t)
    too_many.push_back (t);
  SimpleFilter::defaultEvents (too_many);
  // Proves on a separate filter that these defaults do make the host's call fail, so the handler
  // below is really made under that failure.
  ASSERT_FALSE (SimpleFilter::defaultInitialization (std::make_shared<SimpleFilter> (250)));

  MadeHandler m;
  ASSERT_NE (m.object (), nullptr);
  EXPECT_EQ (m.handler ().name (), "COMEventHandler");
  auto filter = std::dynamic_pointer_cast<SimpleFilter> (m.handler ().getFilter ());
  ASSERT_TRUE (filter);
  // The first 250 types fit and the last does not; the handler keeps the partly filled filter.
  EXPECT_EQ (filter->size (), 250u);
  EXPECT_EQ (filter->defaultInitializations (), 1u);
  char arg[] = "a=b";
  char *argv[] = { arg };
  EXPECT_EQ (m.handler ().init (1, argv), 0);
}

TEST_F (Lifecycle, NameIsTheServiceNameBeforeAndAfterInit)
{
  MadeHandler m;
  const ACE_CString before = m.handler ().name ();
  EXPECT_EQ (m.handler ().init (0, nullptr), 0);
  const ACE_CString after = m.handler ().name ();
  EXPECT_STREQ (before.c_str (), "COMEventHandler");
  EXPECT_EQ (before.length (), 15u);
  EXPECT_EQ (before, after);
  // Equal text at different addresses: each call returns a string with storage of its own.
  EXPECT_NE (before.c_str (), after.c_str ());
}

struct InitCase
{
  // Also used as the suffix of the test name, so it may hold only letters and digits and must be
  // unique.
  const char *name;
  std::vector<std::string> args;
  int result;
};

class InitPassesThrough : public ::testing::TestWithParam<InitCase>
{
};

TEST_P (InitPassesThrough, ReturnsWhatTheHostReturns)
{
  // A local copy, because init takes writable char pointers. The argv entries point into these
  // strings, so args must not be changed or resized while argv is in use.
  std::vector<std::string> args = GetParam ().args;
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back (&a[0]);

  MadeHandler module_made;
  struct HostOnly : EventHandler
  {
    // These two overrides only make the class complete; init is left alone, so calls to it run the
    // host's own code.
    const ACE_CString name () override { return "HostOnly"; }
    std::shared_ptr<EventsFilter> getFilter () override { return nullptr; }
  } host_only;

  const int expected = host_only.init (static_cast<int> (argv.size ()), argv.data ());
  // Pins the host's result to the table as well, so that the two handlers cannot pass by being
  // wrong in the same way.
  EXPECT_EQ (expected, GetParam ().result);
  EXPECT_EQ (module_made.handler ().init (static_cast<int> (argv.size ()), argv.data ()), expected);
  if (expected == 0 && !args.empty ())
    {
      // The key is the text before the first equals sign, so "level=debug" gives "level". Only the
      // first argument's setting is compared.
      const std::string key = args.front ().substr (0, args.front ().find ('='));
      EXPECT_EQ (module_made.handler ().setting (key), host_only.setting (key));
    }
}

// The last case puts a good setting before a bad one, to show that a single bad argument fails the
// whole call.
INSTANTIATE_TEST_SUITE_P (Arguments, InitPassesThrough,
  ::testing::Values (InitCase{ "None", {}, 0 },
                     InitCase{ "OneSetting", { "level=debug" }, 0 },
                     InitCase{ "AnEmptyValue", { "a=1", "b=" }, 0 },
                     InitCase{ "NoEquals", { "positional" }, -1 },
                     InitCase{ "NoKey", { "=value" }, -1 },
                     InitCase{ "AKeyWithASpace", { "a=1", "bad key=2" }, -1 }),
  [] (const ::testing::TestParamInfo<InitCase> &i) { return std::string (i.param.name); });

TEST_F (Lifecycle, SecondInitAndInitAfterFiniFailLikeTheHost)
{
  MadeHandler m;
  EXPECT_EQ (m.handler ().init (0, nullptr), 0);
  // A handler can be initialised once only, and fini does not make it ready for another init.
  EXPECT_EQ (m.handler ().init (0, nullptr), -1);
  EXPECT_EQ (m.handler ().fini (), 0);
  EXPECT_EQ (m.handler ().init (0, nullptr), -1);
}

TEST (LifecycleDeathTest, GobblerGivenNullFailsACEsAssertion)
{
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  ACE_Service_Object_Exterminator gobbler = nullptr;
  ACE_Service_Object *object = _make_COMEventHandler (&gobbler);
  // The statement runs in a child process and the assertion ends only that child. The handler in
  // this process is untouched and is destroyed normally below.
  EXPECT_DEATH (gobbler (nullptr),
                "ACE_ASSERT: file .*COMEventHandler\\.cpp, line .+ assertion failed for '_p != 0'");
  gobbler (object);
}

TEST (Exports, FactoryIsExportedUnmangledAndTheGobblerIsNot)
{
  void *module = platform::loaded ("COMEventHandler");
  ASSERT_NE (module, nullptr);
  // Looking up the plain C name must give the very function this test is linked to.
  EXPECT_EQ (platform::symbol (module, "_make_COMEventHandler"), reinterpret_cast<void *> (&_make_COMEventHandler));
  // Neither the plain nor the mangled name may be found; hosts get the gobbler only through the
  // factory's out parameter.
  EXPECT_EQ (platform::symbol (module, "_gobble_COMEventHandler"), nullptr);
  EXPECT_EQ (platform::symbol (module, "_Z23_gobble_COMEventHandlerPv"), nullptr);
}
