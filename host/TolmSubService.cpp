/*
 * Keeps a service's state in one atomic and reports transitions to a single hook shared by all
 * services. The state changes first and the hook hears of it afterwards, so when two threads race
 * to suspend, one gets 0 and the other -1.
 */
#include "TolmSubService.h"

namespace
{
  std::atomic<TolmSubService::StateHook> state_hook{ nullptr };

  void
  tell (const TolmSubService *service, TolmSubService::State state)
  {
    // Loaded once into a local, so a hook cleared between the test and the call cannot become a
    // null call.
    if (TolmSubService::StateHook hook = state_hook.load ())
      hook (service, state);
  }
}

TolmSubService::TolmSubService ()
  : state_ (CREATED)
{
}

TolmSubService::~TolmSubService ()
{
  // The derived part is already destroyed here, so a hook may compare the pointer but must not
  // call the pure virtual functions through it.
  tell (this, DESTROYED);
}

void
TolmSubService::stateHook (StateHook hook)
{
  state_hook.store (hook);
}

int
TolmSubService::suspend ()
{
  State expected = RUNNING;
  if (!this->state_.compare_exchange_strong (expected, SUSPENDED))
    return -1;
  tell (this, SUSPENDED);
  return 0;
}

int
TolmSubService::resume ()
{
  State expected = SUSPENDED;
  if (!this->state_.compare_exchange_strong (expected, RUNNING))
    return -1;
  tell (this, RUNNING);
  return 0;
}

int
TolmSubService::fini ()
{
  if (this->state_.exchange (FINALISED) == FINALISED)
    return -1;
  tell (this, FINALISED);
  return 0;
}

TolmSubService::State
TolmSubService::state () const
{
  return this->state_.load ();
}

void
TolmSubService::state (State s)
{
  this->state_.store (s);
  tell (this, s);
}

int
TolmSubService::handle_event (std::shared_ptr<ACE_Message_Block>)
{
  return -1;
}
