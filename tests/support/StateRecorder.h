// The states the host framework's sub-services go through, recorded while
// one of these lives (the framework's one state hook).
#ifndef TESTS_STATERECORDER_H
#define TESTS_STATERECORDER_H

#include "TolmSubService.h"

#include <vector>

class StateRecorder
{
public:
  StateRecorder ()
  {
    seen ().clear ();
    TolmSubService::stateHook (&record);
  }
  StateRecorder (const StateRecorder &) = delete;
  StateRecorder &operator= (const StateRecorder &) = delete;
  ~StateRecorder () { TolmSubService::stateHook (nullptr); }

  /// Every state reported so far, in order.
  const std::vector<TolmSubService::State> &states () const { return seen (); }

private:
  static std::vector<TolmSubService::State> &
  seen ()
  {
    static std::vector<TolmSubService::State> states;
    return states;
  }
  static void record (const TolmSubService *, TolmSubService::State s) { seen ().push_back (s); }
};

#endif /* TESTS_STATERECORDER_H */
