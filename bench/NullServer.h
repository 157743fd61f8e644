// An alert log server that does nothing, so that only the delivery is measured.
#ifndef BENCH_NULLSERVER_H
#define BENCH_NULLSERVER_H

#include "ComObjects.h"

class NullAlertLog final : public AlertLogServant<NullAlertLog>
{
public:
  HRESULT logAlert (const AlertArguments &) { return S_OK; }
};

class NullFactory final : public StaticFactory
{
public:
  HRESULT STDMETHODCALLTYPE
  CreateInstance (IUnknown *outer, REFIID riid, void **ppv) override
  {
    *ppv = nullptr;
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    return hand_out (new NullAlertLog, riid, ppv);
  }
};

#endif /* BENCH_NULLSERVER_H */
