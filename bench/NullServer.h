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
    return create<NullAlertLog> (outer, riid, ppv);
  }
};

#endif /* BENCH_NULLSERVER_H */
