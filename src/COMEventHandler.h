// -*- C++ -*-
#ifndef COMEVENTHANDLER_H
#define COMEVENTHANDLER_H

#include "COMEventHandler_export.h"
#include "EventHandler.h"
#include "SimpleFilter.h"
#include "ace/Global_Macros.h"
#include "ace/Service_Object.h"
#include <memory>

class TOLM_AlertIndication;

/// Hands every alert indication it is given to the alert log server, in one
/// COM call, and refuses every other message.
class COMEventHandler_Export COMEventHandler : public EventHandler
{
public:
  COMEventHandler ();
  virtual ~COMEventHandler ();

protected:
  virtual int init (int argc, ACE_TCHAR *argv[]) override;
  virtual const ACE_CString name () override;
  /// 1: the alert log server logged the alert (LogAlert succeeded); 0: it
  /// did not (no server, no IAlertLog, or LogAlert failed), with one debug
  /// line saying which; -1: not an alert indication.
  virtual int handle_event (std::shared_ptr<ACE_Message_Block> message) override;
  virtual std::shared_ptr<EventsFilter> getFilter () override;

private:
  /// The filter's default subscriptions again. Nothing in the module calls it:
  /// it is part of the class's layout and exports as the host's contract has
  /// them, so it stays.
  void initFilter ();
  int COMLogging (TOLM_AlertIndication *alert);

  std::shared_ptr<SimpleFilter> filter_;
};

ACE_FACTORY_DECLARE (COMEventHandler, COMEventHandler)

#endif /* COMEVENTHANDLER_H */
