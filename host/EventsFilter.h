// -*- C++ -*-
#ifndef TOLM_EVENTSFILTER_H
#define TOLM_EVENTSFILTER_H

#include "TolmCommon_export.h"
#include <memory>

class ACE_Message_Block;

/// What the host asks of a handler's filter: whether a message is to be routed to it.
class TolmCommon_Export EventsFilter
{
public:
  virtual ~EventsFilter ();
  virtual bool toSubscribe (std::shared_ptr<ACE_Message_Block> message) const = 0;
};

#endif /* TOLM_EVENTSFILTER_H */
