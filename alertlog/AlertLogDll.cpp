// The alert log server in process: the DLL's entry points.
//
// ALERTLOG_FILE names the log (default: alertlog.jsonl in the working
// directory), ALERTLOG_SYNC=1 makes each line durable; both are read once,
// at the first creation. ALERTLOG_API is the build's: it exports from a
// shared object; Windows exports through AlertLog.def instead, as its SDK
// headers already declare these entries without dllexport.
#include "AlertLogDll.h"
#include "Server.h"
#include "Version.h"

COMEH_VERSION_MARK;

extern "C" ALERTLOG_API HRESULT STDAPICALLTYPE
DllGetClassObject (REFCLSID clsid, REFIID riid, LPVOID *ppv)
{
  if (ppv == nullptr)
    return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualGUID (clsid, CLSID_AlertLog))
    return CLASS_E_CLASSNOTAVAILABLE;
  static const bool settled = (alertlog::useSettings (alertlog::hostSettings ()), true);
  (void) settled;
  return alertlog::classObject ()->QueryInterface (riid, ppv);
}

extern "C" ALERTLOG_API HRESULT STDAPICALLTYPE
DllCanUnloadNow ()
{
  return alertlog::inUse () == 0 ? S_OK : S_FALSE;
}
