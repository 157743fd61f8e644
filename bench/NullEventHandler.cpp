// A handler that takes every alert and does nothing with it: the runner's own
// cost, to set the module's against.
#include "EventHandler.h"
#include "SimpleFilter.h"
#include "TOLM_AlertIndication.h"
#include "ace/Global_Macros.h"
#include "ace/Service_Object.h"

#define NullEventHandler_Export ACE_Proper_Export_Flag

class NullEventHandler : public EventHandler
{
public:
  NullEventHandler () : filter_ (std::make_shared<SimpleFilter> (250))
  {
    SimpleFilter::defaultInitialization (this->filter_);
  }

protected:
  const ACE_CString name () override { return "NullEventHandler"; }
  int
  handle_event (std::shared_ptr<ACE_Message_Block> message) override
  {
    return message->msg_type () == ALERT_INDICATION_TYPE ? 1 : -1;
  }
  std::shared_ptr<EventsFilter> getFilter () override { return this->filter_; }

private:
  std::shared_ptr<SimpleFilter> filter_;
};

ACE_FACTORY_DECLARE (NullEventHandler, NullEventHandler)
ACE_FACTORY_DEFINE (NullEventHandler, NullEventHandler)
