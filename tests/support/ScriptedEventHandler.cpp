// A handler that does what each alert's firstText tells it, for what the
// runner makes of a handler's answers:
//   "deliver"       1
//   "say:TEXT"      logs TEXT (as it stands, a CR included), then 0
//   "silent"        0, logging nothing
//   "apartment"     0, logging the calling thread's apartment: "in none", "in mta", "in sta"
//   anything else   -1
#include "EventHandler.h"
#include "SimpleFilter.h"
#include "TOLM_AlertIndication.h"
#include "com_platform.h"

#include "ace/Global_Macros.h"
#include "ace/Log_Msg.h"
#include "ace/Service_Object.h"

#define ScriptedEventHandler_Export ACE_Proper_Export_Flag

namespace
{
  /// The apartment the calling thread is in, asked without changing it.
  const char *
  apartment ()
  {
    const HRESULT rc = CoInitializeEx (nullptr, COINIT_MULTITHREADED);
    if (rc == RPC_E_CHANGED_MODE)
      return "in sta";
    CoUninitialize ();  // S_OK (it was in none) and S_FALSE (in the MTA) both count
    return rc == S_OK ? "in none" : "in mta";
  }
}

class ScriptedEventHandler : public EventHandler
{
public:
  ScriptedEventHandler () : filter_ (std::make_shared<SimpleFilter> (250))
  {
    SimpleFilter::defaultInitialization (this->filter_);
  }

protected:
  const ACE_CString name () override { return "ScriptedEventHandler"; }

  int
  handle_event (std::shared_ptr<ACE_Message_Block> message) override
  {
    ACE_Data_Block *block = message ? message->data_block () : nullptr;
    if (block == nullptr || block->msg_type () != ALERT_INDICATION_TYPE)
      return -1;
    const ACE_CString &what = static_cast<TOLM_AlertIndication *> (block)->firstText;
    if (what == "deliver")
      return 1;
    if (what == "silent")
      return 0;
    if (what == "apartment")
      {
        ACE_DEBUG ((LM_DEBUG, ACE_TEXT ("%C\n"), apartment ()));
        return 0;
      }
    if (what.length () > 4 && what.substr (0, 4) == "say:")
      {
        ACE_DEBUG ((LM_DEBUG, ACE_TEXT ("%C\n"), what.substr (4).c_str ()));
        return 0;
      }
    return -1;
  }

  std::shared_ptr<EventsFilter> getFilter () override { return this->filter_; }

private:
  std::shared_ptr<SimpleFilter> filter_;
};

ACE_FACTORY_DECLARE (ScriptedEventHandler, ScriptedEventHandler)
ACE_FACTORY_DEFINE (ScriptedEventHandler, ScriptedEventHandler)
