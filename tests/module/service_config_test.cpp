// The module as ACE's service configurator loads it from a dynamic directive;
// this test does not link it.
#include "EventHandler.h"
#include "ServiceNames.h"
#include "SimpleFilter.h"
#include "TOLM_AlertIndication.h"

#include "ace/ACE.h"
#include "ace/Dynamic_Service.h"
#include "ace/Service_Config.h"

#include "Platform.h"
#include "StateRecorder.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{
  // The test is not linked to the module, so this turns true only once ACE has loaded the library.
  bool
  module_loaded ()
  {
    return platform::loaded ("COMEventHandler") != nullptr;
  }

  class ServiceConfig : public ::testing::Test
  {
  protected:
    void SetUp () override
    {
      ACE_TCHAR program[] = ACE_TEXT ("service_config_test");
      ACE_TCHAR *argv[] = { program, nullptr };
      // The two true arguments skip static services and the default svc.conf file, so the only
      // services present are those that a test's own directive names.
      ASSERT_EQ (ACE_Service_Config::open (1, argv, ACE_DEFAULT_LOGGER_KEY, true, true), 0);
    }
    void TearDown () override
    {
      ACE_Service_Config::close ();
    }

    const std::vector<TolmSubService::State> &states () const { return this->recorder_.states (); }

  private:
    // Members are destroyed after TearDown, so the recorder is still listening while ACE closes
    // its services.
    StateRecorder recorder_;
  };
}

TEST_F (ServiceConfig, DynamicDirectiveLoadsAndInitialisesRemoveFinalisesAndDestroys)
{
  // Must hold first, or the check after the directive would not show that the directive did the
  // loading.
  ASSERT_FALSE (module_loaded ());
  // process_directive returns the number of errors, so 0 is success. ACE splits the quoted text at
  // the space and init receives "site=north" and "level=2" as separate arguments.
  ASSERT_EQ (ACE_Service_Config::process_directive (
               ACE_TEXT ("dynamic COMEventHandler Service_Object * "
                         "COMEventHandler:_make_COMEventHandler() \"site=north level=2\"")),
             0);
  EXPECT_TRUE (module_loaded ());
  EventHandler *handler = ACE_Dynamic_Service<EventHandler>::instance (COM_EVENT_HANDLER_SERVICE_NAME.c_str ());
  ASSERT_NE (handler, nullptr);
  EXPECT_EQ (handler->name (), COM_EVENT_HANDLER_SERVICE_NAME);
  EXPECT_EQ (handler->state (), TolmSubService::RUNNING);
  EXPECT_EQ (handler->setting ("site"), "north");
  EXPECT_EQ (handler->setting ("level"), "2");
  {
    std::shared_ptr<EventsFilter> filter = handler->getFilter ();
    ASSERT_TRUE (filter);
    EXPECT_TRUE (static_cast<SimpleFilter &> (*filter).subscribes (ALERT_INDICATION_TYPE));
  }  // dropped before the module goes

  ASSERT_EQ (ACE_Service_Config::remove (ACE_TEXT ("COMEventHandler")), 0);
  // Compares the whole history in order: init once, then fini, then destruction, with nothing
  // repeated or left out.
  EXPECT_EQ (this->states (), (std::vector<TolmSubService::State>{
                        TolmSubService::RUNNING, TolmSubService::FINALISED, TolmSubService::DESTROYED }));
  EXPECT_EQ (ACE_Dynamic_Service<EventHandler>::instance ("COMEventHandler"), nullptr);
  // ACE's own unload policy is lazy: the library goes when ACE shuts down.
}

TEST_F (ServiceConfig, ArgumentsThatInitRejectsMakeTheDirectiveFail)
{
  // The argument has no equals sign, so init returns -1 and ACE reports it as a positive error
  // count.
  EXPECT_GT (ACE_Service_Config::process_directive (
               ACE_TEXT ("dynamic COMEventHandler Service_Object * "
                         "COMEventHandler:_make_COMEventHandler() \"not-a-setting\"")),
             0);
  // A service whose init failed must not stay in the repository under its name.
  EXPECT_EQ (ACE_Dynamic_Service<EventHandler>::instance ("COMEventHandler"), nullptr);
  // ACE destroyed what it made.
  ASSERT_FALSE (this->states ().empty ());
  // Only the last state matters here: the rejected handler was destroyed and not just dropped from
  // the repository.
  EXPECT_EQ (this->states ().back (), TolmSubService::DESTROYED);
}
