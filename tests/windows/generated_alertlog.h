// -*- C++ -*-
// What the IDL's generated declaration of IAlertLog gives, in terms that do
// not name it.
#ifndef TESTS_GENERATED_ALERTLOG_H
#define TESTS_GENERATED_ALERTLOG_H

#include <windows.h>

/// What the generated LogAlert received, by its parameters' names.
struct GeneratedCall
{
  bool made = false;
  LONG shortValue = 0, longValue = 0;
  BSTR thirdText = nullptr, listText = nullptr, secondText = nullptr, firstText = nullptr;
};

/// An object of the generated interface, as its IUnknown pointer; it records
/// into @a call and is freed with freeGeneratedAlertLog.
void *makeGeneratedAlertLog (GeneratedCall &call);
void freeGeneratedAlertLog (void *object);

struct GeneratedIdentifiers
{
  IID iid;
  CLSID clsid;
  GUID libid;
};
GeneratedIdentifiers generatedIdentifiers ();

#endif /* TESTS_GENERATED_ALERTLOG_H */
