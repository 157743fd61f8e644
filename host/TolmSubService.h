// -*- C++ -*-
#ifndef TOLM_SUBSERVICE_H
#define TOLM_SUBSERVICE_H

#include "TolmCommon_export.h"
#include "EventsFilter.h"
#include "ace/SString.h"
#include "ace/Task.h"
#include <atomic>
#include <memory>

class ACE_Message_Block;

/// A service of the host: keeps the state the host drives it through.
class TolmCommon_Export TolmSubService : public ACE_Task<ACE_MT_SYNCH>
{
public:
  enum State { CREATED, RUNNING, SUSPENDED, FINALISED, DESTROYED };

  /// Told of every state a sub-service enters, its destruction included, so
  /// that a host can follow services it does not hold (e.g. ones ACE loaded).
  typedef void (*StateHook) (const TolmSubService *service, State state);
  static void stateHook (StateHook hook);

  TolmSubService ();
  virtual ~TolmSubService ();

  /// RUNNING -> SUSPENDED; -1 from any other state.
  int suspend () override;
  /// SUSPENDED -> RUNNING; -1 from any other state.
  int resume () override;
  // A concrete handler's three operations. Declared here, before fini: an
  // override of a function of the second base (ACE_Shared_Object) takes a new
  // slot in the primary function table where it is declared, and hosts expect
  // these three right after ACE_Task's own.
  virtual const ACE_CString name () = 0;
  /// A handler that takes no messages refuses every one (-1).
  virtual int handle_event (std::shared_ptr<ACE_Message_Block> message);
  virtual std::shared_ptr<EventsFilter> getFilter () = 0;

  /// Any state -> FINALISED; -1 when it already was.
  int fini () override;

  State state () const;

protected:
  void state (State s);

private:
  std::atomic<State> state_;
};

#endif /* TOLM_SUBSERVICE_H */
