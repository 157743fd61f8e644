// -*- C++ -*-
#ifndef TOLM_SUBSERVICE_H
#define TOLM_SUBSERVICE_H

#include "TolmCommon_export.h"
#include "ace/Task.h"
#include <atomic>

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
  /// Any state -> FINALISED; -1 when it already was.
  int fini () override;

  State state () const;

protected:
  void state (State s);

private:
  std::atomic<State> state_;
};

#endif /* TOLM_SUBSERVICE_H */
