#include "TolmSubService.h"

TolmSubService::TolmSubService ()
  : state_ (CREATED)
{
}

TolmSubService::~TolmSubService () = default;

int
TolmSubService::suspend ()
{
  State expected = RUNNING;
  return this->state_.compare_exchange_strong (expected, SUSPENDED) ? 0 : -1;
}

int
TolmSubService::resume ()
{
  State expected = SUSPENDED;
  return this->state_.compare_exchange_strong (expected, RUNNING) ? 0 : -1;
}

int
TolmSubService::fini ()
{
  return this->state_.exchange (FINALISED) == FINALISED ? -1 : 0;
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
}
